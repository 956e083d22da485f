#include <array>

#include "conversation/message.h"
#include "conversation/message_reading.h"
#include "conversation/strict_json.h"

namespace quorvel::conversation {
namespace {

using strict_json::Reader;
using strict_json::SeenKeys;
using strict_json::TokenKind;

template <class T>
bool read_media(Reader& reader, std::size_t i, std::size_t depth, T& out) {
  SeenKeys<2> keys({"url", "id"});
  const bool ok =
      reader.members(i, depth, "struct with url and id", [&](std::size_t k, std::size_t v) {
        switch (keys.claim(reader, k)) {
          case 0: {
            auto url = reader.read_string(v);
            if (!url) return false;
            out.url = std::move(*url);
            return true;
          }
          case 1: {
            auto id = reader.read_optional_string(v);
            if (!id) return false;
            out.id = std::move(*id);
            return true;
          }
          case 2:
            return true;
          default:
            return false;
        }
      });
  if (!ok) return false;
  if (!keys.seen(0)) return reader.fail_missing(i, "url");
  return true;
}

bool read_content_part_at(Reader& reader, std::size_t i, std::size_t depth, ContentPart& out) {
  static constexpr std::array<std::string_view, 5> kTags = {"text", "think", "image_url",
                                                            "audio_url", "video_url"};
  // The tag may follow its payload, so find it first and read the payload afterwards.
  std::optional<std::size_t> type_value;
  bool ok = reader.members(i, depth, "internally tagged enum ContentPart",
                           [&](std::size_t k, std::size_t v) {
                             if (reader.at(k).text != "type") return true;
                             if (type_value) return reader.fail_duplicate(k);
                             type_value = v;
                             return true;
                           });
  if (!ok) return false;
  if (!type_value) return reader.fail_missing(i, "type");
  auto tag = reader.read_string(*type_value);
  if (!tag) return false;
  std::size_t variant = 0;
  while (variant < kTags.size() && kTags[variant] != *tag) ++variant;
  if (variant == kTags.size()) {
    return reader.fail(reader.at(*type_value).end,
                       strict_json::unknown_variant(
                           *tag, {"text", "think", "image_url", "audio_url", "video_url"}));
  }
  std::optional<std::size_t> payload;
  ok = reader.members(i, depth, "internally tagged enum ContentPart",
                      [&](std::size_t k, std::size_t v) {
                        if (reader.at(k).text != kTags[variant]) return true;
                        if (payload) return reader.fail_duplicate(k);
                        payload = v;
                        return true;
                      });
  if (!ok) return false;
  if (!payload) return reader.fail_missing(i, kTags[variant]);
  switch (variant) {
    case 0:
    case 1: {
      auto text = reader.read_string(*payload);
      if (!text) return false;
      out =
          variant == 0 ? ContentPart::text(std::move(*text)) : ContentPart::think(std::move(*text));
      return true;
    }
    case 2: {
      ContentPart::ImageUrl part;
      if (!read_media(reader, *payload, depth + 1, part.image_url)) return false;
      out.value = std::move(part);
      return true;
    }
    case 3: {
      ContentPart::AudioUrl part;
      if (!read_media(reader, *payload, depth + 1, part.audio_url)) return false;
      out.value = std::move(part);
      return true;
    }
    default: {
      ContentPart::VideoUrl part;
      if (!read_media(reader, *payload, depth + 1, part.video_url)) return false;
      out.value = std::move(part);
      return true;
    }
  }
}

bool read_tool_call_at(Reader& reader, std::size_t i, std::size_t depth, ToolCall& out) {
  SeenKeys<5> keys({"id", "type", "name", "arguments", "extras"});
  const bool ok = reader.members(i, depth, "struct ToolCall", [&](std::size_t k, std::size_t v) {
    switch (keys.claim(reader, k)) {
      case 0: {
        auto id = reader.read_string(v);
        if (!id) return false;
        out.id = std::move(*id);
        return true;
      }
      case 1: {
        auto kind = reader.read_enum(v, depth + 1, {"function", "builtin_function"});
        if (!kind) return false;
        out.type = *kind == 0 ? ToolCallKind::Function : ToolCallKind::BuiltinFunction;
        return true;
      }
      case 2: {
        auto name = reader.read_string(v);
        if (!name) return false;
        out.name = std::move(*name);
        return true;
      }
      case 3: {
        auto arguments = reader.read_optional_string(v);
        if (!arguments) return false;
        out.arguments = std::move(*arguments);
        return true;
      }
      case 4: {
        if (reader.at(v).kind == TokenKind::Null) {
          out.extras.reset();
          return true;
        }
        if (reader.at(v).kind != TokenKind::BeginObject) return reader.fail_type(v, "a map");
        auto extras = reader.read_value(v, depth + 1);
        if (!extras) return false;
        out.extras = std::move(*extras);
        return true;
      }
      case 5:
        return true;
      default:
        return false;
    }
  });
  if (!ok) return false;
  if (!keys.seen(0)) return reader.fail_missing(i, "id");
  if (!keys.seen(1)) return reader.fail_missing(i, "type");
  if (!keys.seen(2)) return reader.fail_missing(i, "name");
  return true;
}

bool read_tool_at(Reader& reader, std::size_t i, std::size_t depth, Tool& out) {
  SeenKeys<3> keys({"name", "description", "parameters"});
  const bool ok = reader.members(i, depth, "struct Tool", [&](std::size_t k, std::size_t v) {
    switch (keys.claim(reader, k)) {
      case 0:
      case 1: {
        auto text = reader.read_string(v);
        if (!text) return false;
        (reader.at(k).text == "name" ? out.name : out.description) = std::move(*text);
        return true;
      }
      case 2: {
        auto parameters = reader.read_value(v, depth + 1);
        if (!parameters) return false;
        out.parameters = std::move(*parameters);
        return true;
      }
      case 3:
        return true;
      default:
        return false;
    }
  });
  if (!ok) return false;
  if (!keys.seen(0)) return reader.fail_missing(i, "name");
  if (!keys.seen(1)) return reader.fail_missing(i, "description");
  if (!keys.seen(2)) return reader.fail_missing(i, "parameters");
  return true;
}

template <class T, class F>
bool read_list(Reader& reader, std::size_t i, std::size_t depth, std::vector<T>& out, F read_item) {
  out.clear();
  return reader.elements(i, depth, [&](std::size_t e) {
    T item;
    if (!read_item(reader, e, depth + 1, item)) return false;
    out.push_back(std::move(item));
    return true;
  });
}

template <class T, class F>
tl::expected<T, ReadError> read_whole(std::string_view json_text, F read_at) {
  auto doc = strict_json::tokenize(json_text);
  if (!doc) return tl::unexpected(std::move(doc.error()));
  Reader reader(*doc);
  T out;
  if (!read_at(reader, 0, 1, out)) return tl::unexpected(reader.error());
  return out;
}

}  // namespace

bool read_message_at(Reader& reader, std::size_t i, std::size_t depth, Message& out) {
  SeenKeys<5> keys({"role", "content", "tool_calls", "tool_call_id", "tools"});
  const bool ok = reader.members(i, depth, "struct Message", [&](std::size_t k, std::size_t v) {
    switch (keys.claim(reader, k)) {
      case 0: {
        auto role = reader.read_enum(v, depth + 1, {"system", "user", "assistant", "tool"});
        if (!role) return false;
        out.role = static_cast<Role>(*role);
        return true;
      }
      case 1:
        return read_list(reader, v, depth + 1, out.content, read_content_part_at);
      case 2:
        return read_list(reader, v, depth + 1, out.tool_calls, read_tool_call_at);
      case 3: {
        auto id = reader.read_optional_string(v);
        if (!id) return false;
        out.tool_call_id = std::move(*id);
        return true;
      }
      case 4:
        return read_list(reader, v, depth + 1, out.tools, read_tool_at);
      case 5:
        return true;
      default:
        return false;
    }
  });
  if (!ok) return false;
  if (!keys.seen(0)) return reader.fail_missing(i, "role");
  out.hidden = false;
  return true;
}

tl::expected<Message, ReadError> read_message(std::string_view json_text) {
  return read_whole<Message>(json_text, read_message_at);
}

tl::expected<ContentPart, ReadError> read_content_part(std::string_view json_text) {
  return read_whole<ContentPart>(json_text, read_content_part_at);
}

tl::expected<ToolCall, ReadError> read_tool_call(std::string_view json_text) {
  return read_whole<ToolCall>(json_text, read_tool_call_at);
}

tl::expected<Tool, ReadError> read_tool(std::string_view json_text) {
  return read_whole<Tool>(json_text, read_tool_at);
}

}  // namespace quorvel::conversation
