#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "conversation/message.h"
#include "conversation/outside_json.h"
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

// The values (objects, arrays, strings, numbers and literals; keys aside) a records line may hold:
// the budget of any JSON from outside, since that is what a line is once it is read back.
inline constexpr std::size_t kMaxLineValues = kMaxStoredNodes;

// The values the version 1 line of `message` holds, counted no further than `limit` + 1: a
// message past the budget would make a line no reader takes back.
[[nodiscard]] std::size_t line_values(const Message& message, std::size_t limit = kMaxLineValues);

// Reads one line (without its line end) as an envelope, or else as a bare Message. When both
// fail, the error is the bare-Message one: "{description} at line 1 column {n}". A line of more
// than kMaxLineValues values fails as "more than {} values at line 1 column {n}" before its
// values are taken.
[[nodiscard]] tl::expected<Message, RecordError> parse_envelope(std::string_view line);

}  // namespace records
}  // namespace quorvel::conversation
