#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::lm_bridge {

// One dispatched server-sent event.
struct SseEvent {
  std::string event;
  std::string data;
  std::string id;
  std::optional<std::uint64_t> retry;

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// A failure of the event stream; display() gives "UTF8 error: ...", "Parse error: ..." or
// "Transport error: ...".
struct SseError {
  enum class Kind { Utf8, Parse, Transport };
  Kind kind = Kind::Parse;
  std::string message;

  std::string display() const;
};

using SseItem = std::variant<SseEvent, SseError>;

// Splits a body into events as its bytes arrive, in chunks cut anywhere. Lines end with LF, CR
// or CRLF (a CRLF may be split between chunks); a leading BOM is dropped; ":" lines are comments;
// "data" lines join with LF. A line that is not valid UTF-8 gives a Utf8 error and is dropped;
// a line or an event longer than `max_event_bytes` gives a Parse error and is dropped.
class SseParser {
 public:
  static constexpr std::size_t kDefaultMaxEventBytes = 32u << 20;

  explicit SseParser(std::size_t max_event_bytes = kDefaultMaxEventBytes)
      : max_event_bytes_(max_event_bytes) {}

  // Appends the items that `bytes` completes.
  void feed(std::string_view bytes, std::vector<SseItem>& out);

  // The body ended cleanly: an unterminated last line still counts, and an event with data that
  // lacks its closing blank line is dispatched rather than lost.
  void finish(std::vector<SseItem>& out);

 private:
  void end_line(std::vector<SseItem>& out);
  void process_line(std::string_view line, std::vector<SseItem>& out);
  void dispatch(std::vector<SseItem>& out);
  void reset_event();

  std::size_t max_event_bytes_;
  std::string line_;
  bool line_too_long_ = false;
  bool after_cr_ = false;
  bool at_start_ = true;
  std::string data_;
  bool has_data_ = false;
  bool event_too_long_ = false;
  std::string event_;
  std::string last_id_;
  std::optional<std::uint64_t> retry_;
};

}  // namespace quorvel::lm_bridge
