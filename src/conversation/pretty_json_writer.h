#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::conversation {

// The pretty form of the planning stores' files: two spaces per level, a line feed before each
// member or element, ": " after keys, {} and [] when empty, nothing after the top value.
// Strings are escaped as in the compact form. Writing into memory cannot fail.
class PrettyJsonWriter {
 public:
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The key of the next member; its value follows with one of the value calls.
  void key(std::string_view key);

  void string(std::string_view text);
  void number(std::uint64_t value);
  void number(std::int64_t value);
  void null();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void open(char bracket);
  void close(char bracket);
  // Writes what stands before a member or an element at the current level.
  void separate();
  void before_value();

  std::string out_;
  std::vector<bool> level_has_items_;
  bool after_key_ = false;
};

}  // namespace quorvel::conversation
