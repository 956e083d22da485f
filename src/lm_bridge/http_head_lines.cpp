/*
 * Small helpers for HTTP head lines: lower-casing and trimming text, checking that a request
 * header cannot end or split its line when sent, and parsing the status code and "Name: value"
 * lines of a response head into a HeaderMap.
 */
#include "lm_bridge/http_head_lines.h"

#include <algorithm>

namespace quorvel::lm_bridge {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    // Only the bytes A to Z change, so bytes of multibyte UTF-8 and all other characters pass
    // through as they are.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

std::string_view trim_http_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool breaks_header_line(std::string_view text) {
  // The explicit length of 3 keeps the NUL byte in the set; a plain literal would end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool is_sendable_header(std::string_view name, std::string_view value) {
  return !name.empty() && name.find(':') == std::string_view::npos && !breaks_header_line(name) &&
         !breaks_header_line(value);
}

std::uint16_t status_line_code(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  unsigned value = 0;
  // At most three characters after the first space are read: "HTTP/1.1 404 Not Found" yields 404,
  // and "HTTP/1.1 2x0" yields 0.
  for (const char c : trim_http_space(line.substr(space + 1)).substr(0, 3)) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return static_cast<std::uint16_t>(value);
}

void add_header_line(HeaderMap& headers, std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  // The name is trimmed before lower-casing, so "Content-Type : text/html\r" is added as
  // "content-type" with value "text/html".
  headers.emplace(lower_ascii(trim_http_space(line.substr(0, colon))),
                  std::string(trim_http_space(line.substr(colon + 1))));
}

}  // namespace quorvel::lm_bridge
