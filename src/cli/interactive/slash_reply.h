#pragma once

#include <string>

namespace quorvel::cli {

// What an interactive command answers: the text the loop prints behind the marker glyph, on
// standard error when `is_error` is set.
struct SlashReply {
  bool is_error = false;
  std::string text;

  friend bool operator==(const SlashReply&, const SlashReply&) = default;
};

[[nodiscard]] inline SlashReply reply_ok(std::string text) {
  return {false, std::move(text)};
}
[[nodiscard]] inline SlashReply reply_error(std::string text) {
  return {true, std::move(text)};
}

}  // namespace quorvel::cli
