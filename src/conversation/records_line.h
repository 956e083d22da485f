#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "conversation/message.h"
#include "conversation/record_error.h"

namespace quorvel::conversation {

// The event of one records line. "Message" is its only kind.
struct RecordEvent {
  Message message;

  friend bool operator==(const RecordEvent&, const RecordEvent&) = default;
};

// One line of a records file. Writers set version 1; readers accept any u32 and drop it.
struct RecordEnvelope {
  std::uint32_t version = 1;
  RecordEvent event;

  friend bool operator==(const RecordEnvelope&, const RecordEnvelope&) = default;
};

namespace records {

// Appends the line text of `envelope` to `out`:
// {"version":N,"event":{"type":"Message","data":MESSAGE}} with no line feed after it.
// Writing into memory cannot fail.
void encode_envelope(const RecordEnvelope& envelope, std::string& out);

// Appends the line text (without line feed) of `message` in a version 1 envelope to `out`, having
// first made room for about the whole line and a line feed after it: a long message is encoded
// without `out` outgrowing and copying itself on the way.
void append_message_line(const Message& message, std::string& out);

// The line text (without line feed) of `message` in a version 1 envelope.
std::string encode_message_line(const Message& message);

// Reads one line (without its line end) as an envelope, or else as a bare Message. When both
// fail, the error is the bare-Message one: "{description} at line 1 column {n}".
[[nodiscard]] tl::expected<Message, RecordError> parse_envelope(std::string_view line);

}  // namespace records
}  // namespace quorvel::conversation
