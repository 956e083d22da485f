#include "conversation/records_line.h"

#include <limits>
#include <type_traits>
#include <variant>

#include "conversation/message_reading.h"
#include "conversation/strict_json.h"

namespace quorvel::conversation::records {
namespace {

using strict_json::Reader;

bool read_event(Reader& reader, std::size_t i, Message& out) {
  std::optional<std::size_t> type;
  std::optional<std::size_t> data;
  const bool ok =
      reader.members(i, 2, "adjacently tagged enum RecordEvent", [&](std::size_t k, std::size_t v) {
        const std::string_view key = reader.text(k);
        auto* slot = key == "type" ? &type : key == "data" ? &data : nullptr;
        if (!slot) return true;
        if (*slot) return reader.fail_duplicate(k);
        *slot = v;
        return true;
      });
  if (!ok) return false;
  if (!type) return reader.fail_missing(i, "type");
  if (!reader.read_enum(*type, 3, {"Message"})) return false;
  if (!data) return reader.fail_missing(i, "data");
  return read_message_at(reader, *data, 3, out);
}

bool read_envelope(Reader& reader, Message& out) {
  bool seen_version = false;
  bool seen_event = false;
  const bool ok = reader.members(0, 1, "struct RecordEnvelope", [&](std::size_t k, std::size_t v) {
    const std::string_view key = reader.text(k);
    if (key == "version") {
      if (seen_version) return reader.fail_duplicate(k);
      seen_version = true;
      return reader.read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32").has_value();
    }
    if (key == "event") {
      if (seen_event) return reader.fail_duplicate(k);
      seen_event = true;
      return read_event(reader, v, out);
    }
    return true;
  });
  if (!ok) return false;
  if (!seen_version) return reader.fail_missing(0, "version");
  if (!seen_event) return reader.fail_missing(0, "event");
  return true;
}

void write_line(std::uint32_t version, const Message& message, std::string& out) {
  out += "{\"version\":";
  out += std::to_string(version);
  out += ",\"event\":{\"type\":\"Message\",\"data\":";
  write_message(message, out);
  out += "}}";
}

// Room for the line of `message`: its strings as they stand, an eighth more for what JSON escapes
// in them (line breaks, quotes) and a little for the keys, the envelope and a line feed. A short
// guess costs one more growth of the line, never a wrong one.
std::size_t line_size_hint(const Message& message) {
  std::size_t size = 256;
  for (const ContentPart& part : message.content) {
    size += 64 + std::visit(
                     [](const auto& value) -> std::size_t {
                       using T = std::decay_t<decltype(value)>;
                       if constexpr (std::is_same_v<T, ContentPart::Text>) {
                         return value.text.size();
                       } else if constexpr (std::is_same_v<T, ContentPart::Think>) {
                         return value.think.size();
                       } else if constexpr (std::is_same_v<T, ContentPart::ImageUrl>) {
                         return value.image_url.url.size();
                       } else if constexpr (std::is_same_v<T, ContentPart::AudioUrl>) {
                         return value.audio_url.url.size();
                       } else {
                         return value.video_url.url.size();
                       }
                     },
                     part.value);
  }
  for (const ToolCall& call : message.tool_calls) {
    size += 128 + call.id.size() + call.name.size() + (call.arguments ? call.arguments->size() : 0);
  }
  for (const Tool& tool : message.tools) size += 1024 + tool.name.size() + tool.description.size();
  if (message.tool_call_id) size += message.tool_call_id->size();
  return size + size / 8;
}

// Counts what a stored JSON value adds to a line, stopping once `count` passes `limit`.
void records_line_count_json(const nlohmann::json& value, std::size_t limit, std::size_t& count) {
  if (++count > limit) return;
  if (!value.is_structured()) return;
  for (const auto& item : value) {
    records_line_count_json(item, limit, count);
    if (count > limit) return;
  }
}

std::size_t records_line_media_values(const std::optional<std::string>& id) {
  // The part's object and tag, the media object and its url, and the id when there is one.
  return 4 + (id ? 1 : 0);
}

}  // namespace

std::size_t line_values(const Message& message, std::size_t limit) {
  // The envelope's object, version, event object and tag, the message's object and its role.
  std::size_t count = 6;
  if (!message.content.empty()) {
    count += 1;
    for (const ContentPart& part : message.content) {
      if (const auto* image = std::get_if<ContentPart::ImageUrl>(&part.value)) {
        count += records_line_media_values(image->image_url.id);
      } else if (const auto* audio = std::get_if<ContentPart::AudioUrl>(&part.value)) {
        count += records_line_media_values(audio->audio_url.id);
      } else if (const auto* video = std::get_if<ContentPart::VideoUrl>(&part.value)) {
        count += records_line_media_values(video->video_url.id);
      } else {
        count += 3;
      }
    }
  }
  if (!message.tool_calls.empty()) {
    count += 1;
    for (const ToolCall& call : message.tool_calls) {
      // Its object, id, type, name and arguments (a text or null).
      count += 5;
      if (call.extras) records_line_count_json(*call.extras, limit, count);
      if (count > limit) return count;
    }
  }
  if (message.tool_call_id) count += 1;
  if (!message.tools.empty()) {
    count += 1;
    for (const Tool& tool : message.tools) {
      count += 3;
      records_line_count_json(tool.parameters, limit, count);
      if (count > limit) return count;
    }
  }
  return count;
}

void encode_envelope(const RecordEnvelope& envelope, std::string& out) {
  write_line(envelope.version, envelope.event.message, out);
}

void append_message_line(const Message& message, std::string& out) {
  out.reserve(out.size() + line_size_hint(message));
  write_line(1, message, out);
}

std::string encode_message_line(const Message& message) {
  std::string out;
  append_message_line(message, out);
  return out;
}

tl::expected<Message, RecordError> parse_envelope(std::string_view line) {
  auto doc = strict_json::tokenize(line, {.max_values = kMaxLineValues});
  if (!doc) return tl::unexpected(RecordError{doc.error().text()});
  {
    Reader reader(*doc);
    Message message;
    if (read_envelope(reader, message)) return message;
  }
  // Lines that hold a bare Message are read too; only this attempt's error is reported.
  Reader reader(*doc);
  Message message;
  if (read_message_at(reader, 0, 1, message)) return message;
  return tl::unexpected(RecordError{reader.error().text()});
}

}  // namespace quorvel::conversation::records
