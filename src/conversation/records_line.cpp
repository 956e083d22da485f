#include "conversation/records_line.h"

#include <limits>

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
        const std::string& key = reader.at(k).text;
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
    const std::string& key = reader.at(k).text;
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

}  // namespace

void encode_envelope(const RecordEnvelope& envelope, std::string& out) {
  write_line(envelope.version, envelope.event.message, out);
}

std::string encode_message_line(const Message& message) {
  std::string out;
  write_line(1, message, out);
  return out;
}

tl::expected<Message, RecordError> parse_envelope(std::string_view line) {
  auto doc = strict_json::tokenize(line);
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
