#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::cli {

// Changes keys of a TOML document's root table by editing its text, so that every other byte
// (comments, blank lines, key order, tables and arrays of tables) stays as the user wrote it.
// The text must be valid TOML; the caller checks the result with a parser before using it.
class TomlTextEditor {
 public:
  explicit TomlTextEditor(std::string text) : text_(std::move(text)) {}

  // Replaces the value of a root key where it stands (its trailing comment stays), or adds
  // `key = "value"` after the last root key, before any table. `key` must be a bare key. False,
  // with the text unchanged, when `value` is not UTF-8 text.
  [[nodiscard]] bool set_string(std::string_view key, std::string_view value);
  // Deletes the whole line (or lines) of a root key; nothing when it is absent.
  void remove(std::string_view key);

  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// `value` as a TOML basic string with its quotes; nothing when it is not UTF-8 text.
[[nodiscard]] std::optional<std::string> toml_basic_string(std::string_view value);

}  // namespace quorvel::cli
