/*
 * Turns stored-form JSON text into Message, ContentPart, ToolCall and Tool values, checking their
 * shape strictly. read_whole tokenizes the text once and hands token 0 at depth 1 to one of the
 * *_at readers. These walk down by token index and depth through one shared Reader, which records
 * the failure so read_whole can return it. Records with fixed keys go through read_record with a
 * static table of fields, while content parts are tagged and are read by hand in two passes over
 * their members. read_message_at sits outside the anonymous namespace so that a reader of a larger
 * value can read a nested Message.
 */
#include <array>

#include "conversation/message.h"
#include "conversation/message_reading.h"
#include "conversation/strict_record.h"

namespace quorvel::conversation {
namespace {

using strict_json::Field;
using strict_json::json_value;
using strict_json::kRequired;
using strict_json::list_into;
using strict_json::optional_string_value;
using strict_json::read_record;
using strict_json::Reader;
using strict_json::string_value;
using strict_json::TokenKind;
using strict_json::value_into;

// An image, audio or video reference: the payload of a media content part.
template <class T>
bool read_media(Reader& reader, std::size_t i, std::size_t depth, T& out) {
  // T is ImageUrl or UrlRef, whose member names match, so one table serves all three media parts;
  // only url is kRequired.
  static constexpr std::array<Field<T>, 2> kFields = {{
      {"url", value_into<&T::url, string_value>, kRequired},
      {"id", value_into<&T::id, optional_string_value>},
  }};
  return read_record(reader, i, depth, "struct with url and id", kFields, out);
}

bool read_content_part_at(Reader& reader, std::size_t i, std::size_t depth, ContentPart& out) {
  static constexpr std::array<std::string_view, 5> kTags = {"text", "think", "image_url",
                                                            "audio_url", "video_url"};
  // The tag may follow its payload, so find it first and read the payload afterwards.
  std::optional<std::size_t> type_value;
  // First pass: the callback returns true to go on past every key but "type" and records only
  // where the tag's value is; a second "type" key fails as a duplicate.
  bool ok = reader.members(i, depth, "internally tagged enum ContentPart",
                           [&](std::size_t k, std::size_t v) {
                             if (reader.text(k) != "type") return true;
                             if (type_value) return reader.fail_duplicate(k);
                             type_value = v;
                             return true;
                           });
  if (!ok) return false;
  if (!type_value) return reader.fail_missing(i, "type");
  // read_string reports its own error when the tag's token is not a string, so only false is
  // passed up.
  auto tag = reader.read_string(*type_value);
  if (!tag) return false;
  // The index found is the position in kTags, which follows the order of ContentPart::Value; the
  // switch below relies on it, e.g. "audio_url" gives 3.
  std::size_t variant = 0;
  while (variant < kTags.size() && kTags[variant] != *tag) ++variant;
  if (variant == kTags.size()) {
    // The error points at the end of the tag's token and lists the five accepted tags.
    return reader.fail(reader.at(*type_value).end,
                       strict_json::unknown_variant(
                           *tag, {"text", "think", "image_url", "audio_url", "video_url"}));
  }
  std::optional<std::size_t> payload;
  // Second pass: only the member keyed by the tag itself is the payload. Other keys, such as
  // "think" on a "text" part, are skipped, and a repeated payload key fails as a duplicate.
  ok = reader.members(i, depth, "internally tagged enum ContentPart",
                      [&](std::size_t k, std::size_t v) {
                        if (reader.text(k) != kTags[variant]) return true;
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
      // Text and Think both carry a bare JSON string, so one branch reads both and picks the
      // alternative by index.
      out =
          variant == 0 ? ContentPart::text(std::move(*text)) : ContentPart::think(std::move(*text));
      return true;
    }
    case 2: {
      ContentPart::ImageUrl part;
      // depth + 1 because the payload object is nested one level inside the part's object.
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
    // Only index 4 reaches here, because any tag not in kTags was refused above.
    default: {
      ContentPart::VideoUrl part;
      if (!read_media(reader, *payload, depth + 1, part.video_url)) return false;
      out.value = std::move(part);
      return true;
    }
  }
}

std::optional<ToolCallKind> tool_call_kind(Reader& reader, std::size_t i, std::size_t depth) {
  // read_enum gives the index in the list: 0 becomes Function and any other index becomes
  // BuiltinFunction.
  auto kind = reader.read_enum(i, depth, {"function", "builtin_function"});
  if (!kind) return std::nullopt;
  return *kind == 0 ? ToolCallKind::Function : ToolCallKind::BuiltinFunction;
}

// A map, or null for none.
bool read_extras(Reader& reader, std::size_t i, std::size_t depth, ToolCall& out) {
  if (reader.at(i).kind == TokenKind::Null) {
    out.extras.reset();
    return true;
  }
  // A value that is neither null nor an object, such as an array, fails as a wrong type; an object
  // is kept whole as a json value.
  if (reader.at(i).kind != TokenKind::BeginObject) return reader.fail_type(i, "a map");
  auto extras = reader.read_value(i, depth);
  if (!extras) return false;
  out.extras = std::move(*extras);
  return true;
}

bool read_tool_call_at(Reader& reader, std::size_t i, std::size_t depth, ToolCall& out) {
  // No entry reads "index", so an index key is skipped like any unknown key and the field stays
  // empty.
  static constexpr std::array<Field<ToolCall>, 5> kFields = {{
      {"id", value_into<&ToolCall::id, string_value>, kRequired},
      {"type", value_into<&ToolCall::type, tool_call_kind>, kRequired},
      {"name", value_into<&ToolCall::name, string_value>, kRequired},
      {"arguments", value_into<&ToolCall::arguments, optional_string_value>},
      {"extras", read_extras},
  }};
  return read_record(reader, i, depth, "struct ToolCall", kFields, out);
}

bool read_tool_at(Reader& reader, std::size_t i, std::size_t depth, Tool& out) {
  static constexpr std::array<Field<Tool>, 3> kFields = {{
      {"name", value_into<&Tool::name, string_value>, kRequired},
      {"description", value_into<&Tool::description, string_value>, kRequired},
      {"parameters", value_into<&Tool::parameters, json_value>, kRequired},
  }};
  return read_record(reader, i, depth, "struct Tool", kFields, out);
}

std::optional<Role> message_role(Reader& reader, std::size_t i, std::size_t depth) {
  auto role = reader.read_enum(i, depth, {"system", "user", "assistant", "tool"});
  if (!role) return std::nullopt;
  // The cast relies on the list order matching Role's enumerators, so "tool" gives index 3, which
  // is Role::Tool.
  return static_cast<Role>(*role);
}

template <class T, class F>
tl::expected<T, ReadError> read_whole(std::string_view json_text, F read_at) {
  auto doc = strict_json::tokenize(json_text);
  if (!doc) return tl::unexpected(std::move(doc.error()));
  Reader reader(*doc);
  T out;
  // The error is the one the Reader recorded; out is dropped, so a partly filled value is never
  // returned.
  if (!read_at(reader, 0, 1, out)) return tl::unexpected(reader.error());
  return out;
}

}  // namespace

bool read_message_at(Reader& reader, std::size_t i, std::size_t depth, Message& out) {
  // Only role is required; absent list keys leave their vectors empty, as the writer drops empty
  // lists.
  static constexpr std::array<Field<Message>, 5> kFields = {{
      {"role", value_into<&Message::role, message_role>, kRequired},
      {"content", list_into<&Message::content, read_content_part_at>},
      {"tool_calls", list_into<&Message::tool_calls, read_tool_call_at>},
      {"tool_call_id", value_into<&Message::tool_call_id, optional_string_value>},
      {"tools", list_into<&Message::tools, read_tool_at>},
  }};
  if (!read_record(reader, i, depth, "struct Message", kFields, out)) return false;
  // Reset after reading because hidden is never stored, so a message that is read back is always
  // shown.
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
