/*
 * Parses a server-sent-events byte stream in steps. feed splits chunks into lines across chunk
 * boundaries, process_line applies the field rules, and dispatch emits an event at each blank
 * line. Over-long lines and events are reported once as Parse errors and then skipped until the
 * next blank line. finish must be called at the end of input to flush the last line and event.
 */
#include "lm_bridge/sse_parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "platform/utf8.h"

namespace quorvel::lm_bridge {
namespace {

// The UTF-8 byte order mark, removed only from the very first line of the stream.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

std::string SseError::display() const {
  switch (kind) {
    case Kind::Utf8:
      return fmt::format("UTF8 error: {}", message);
    case Kind::Parse:
      return fmt::format("Parse error: {}", message);
    case Kind::Transport:
      return fmt::format("Transport error: {}", message);
  }
  return message;
}

void SseParser::feed(std::string_view bytes, std::vector<SseItem>& out) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c != '\n' && c != '\r') {
      continue;
    }
    // A CR, an LF or a CRLF each ends a line. after_cr_ carries over between calls, so a CRLF
    // split across two chunks still ends only one line.
    if (c == '\n' && after_cr_ && i == start && line_.empty() && !line_too_long_) {
      // The LF of a CRLF whose CR ended the previous line.
      after_cr_ = false;
      start = i + 1;
      continue;
    }
    if (!line_too_long_) {
      line_.append(bytes.substr(start, i - start));
    }
    end_line(out);
    after_cr_ = c == '\r';
    start = i + 1;
  }
  // A partial line stays in line_ until a later chunk ends it. Only this carried-over part is
  // measured: with a cap of 10, a 12-byte remainder is reported and its later bytes are dropped.
  if (start < bytes.size()) {
    after_cr_ = false;
    if (!line_too_long_) {
      line_.append(bytes.substr(start));
      if (line_.size() > max_event_bytes_) {
        out.push_back(SseError{SseError::Kind::Parse,
                               fmt::format("line longer than {} bytes", max_event_bytes_)});
        line_.clear();
        line_.shrink_to_fit();
        line_too_long_ = true;
      }
    }
  }
}

void SseParser::finish(std::vector<SseItem>& out) {
  if (!line_.empty() || line_too_long_) {
    end_line(out);
  }
  if (has_data_) {
    dispatch(out);
  }
  reset_event();
}

void SseParser::end_line(std::vector<SseItem>& out) {
  if (line_too_long_) {
    // The rest of an over-long line: its event cannot be whole any more.
    line_too_long_ = false;
    event_too_long_ = true;
    return;
  }
  std::string_view line = line_;
  if (at_start_) {
    at_start_ = false;
    if (line.starts_with(kBom)) {
      line.remove_prefix(kBom.size());
    }
  }
  // A line that is not valid UTF-8 is reported and then ignored; the rest of its event still
  // counts.
  if (!platform::is_valid_utf8(line)) {
    out.push_back(SseError{SseError::Kind::Utf8, "the event stream is not valid UTF-8"});
  } else {
    process_line(line, out);
  }
  line_.clear();
}

void SseParser::process_line(std::string_view line, std::vector<SseItem>& out) {
  if (line.empty()) {
    if (event_too_long_) {
      reset_event();
      return;
    }
    if (has_data_) {
      dispatch(out);
    }
    reset_event();
    return;
  }
  if (line.front() == ':') {
    return;
  }
  std::string_view field = line;
  std::string_view value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    // Only one leading space is removed, so "data:  x" keeps " x".
    if (!value.empty() && value.front() == ' ') {
      value.remove_prefix(1);
    }
  }
  if (field == "data") {
    if (event_too_long_) {
      return;
    }
    // The +1 counts the newline added after each data line. With a cap of 10, data_ at 6 bytes
    // plus a 4-byte value gives 11, and the event is dropped.
    if (data_.size() + value.size() + 1 > max_event_bytes_) {
      out.push_back(SseError{SseError::Kind::Parse,
                             fmt::format("event longer than {} bytes", max_event_bytes_)});
      data_.clear();
      data_.shrink_to_fit();
      has_data_ = false;
      event_too_long_ = true;
      return;
    }
    data_.append(value);
    data_.push_back('\n');
    has_data_ = true;
  } else if (field == "event") {
    event_.assign(value);
  } else if (field == "id") {
    // An id containing NUL is ignored. last_id_ and retry_ are not cleared by reset_event, so they
    // carry over to later events.
    if (value.find('\0') == std::string_view::npos) {
      last_id_.assign(value);
    }
  } else if (field == "retry") {
    std::uint64_t ms = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // Only a value made entirely of ASCII digits that fits in 64 bits is taken; any other value
    // leaves retry_ unchanged.
    if (!value.empty() && ec == std::errc() && end == value.data() + value.size() &&
        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      retry_ = ms;
    }
  }
}

void SseParser::dispatch(std::vector<SseItem>& out) {
  // Each data line added a newline, and only the last one is removed here, so the data lines "a"
  // and "b" give "a\nb".
  if (!data_.empty() && data_.back() == '\n') {
    data_.pop_back();
  }
  out.push_back(SseEvent{event_.empty() ? std::string("message") : event_, std::move(data_),
                         last_id_, retry_});
}

void SseParser::reset_event() {
  data_.clear();
  has_data_ = false;
  event_too_long_ = false;
  event_.clear();
}

}  // namespace quorvel::lm_bridge
