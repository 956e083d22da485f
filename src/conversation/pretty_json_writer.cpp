/*
 * Builds indented JSON text in out_. level_has_items_ holds one flag per open object or array, set
 * once that level has an item. separate() uses the flag to choose "\n" or ",\n" and indents two
 * spaces per level. after_key_ keeps a member's value on its key's line.
 */
#include "conversation/pretty_json_writer.h"

#include "conversation/json_text.h"

namespace quorvel::conversation {

void PrettyJsonWriter::separate() {
  // At the top level nothing is written before the value.
  if (level_has_items_.empty()) return;
  out_ += level_has_items_.back() ? ",\n" : "\n";
  level_has_items_.back() = true;
  out_.append(2 * level_has_items_.size(), ' ');
}

void PrettyJsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  separate();
}

void PrettyJsonWriter::key(std::string_view key) {
  separate();
  append_json_string(out_, key);
  out_ += ": ";
  after_key_ = true;
}

void PrettyJsonWriter::open(char bracket) {
  before_value();
  out_ += bracket;
  level_has_items_.push_back(false);
}

void PrettyJsonWriter::close(char bracket) {
  const bool had_items = level_has_items_.back();
  level_has_items_.pop_back();
  // An empty level closes as {} or [] with no line break. Otherwise the bracket goes on its own
  // line at the parent's indent: closing a level whose parent is at depth 1 writes two spaces
  // before it.
  if (had_items) {
    out_ += '\n';
    out_.append(2 * level_has_items_.size(), ' ');
  }
  out_ += bracket;
}

void PrettyJsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

void PrettyJsonWriter::number(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void PrettyJsonWriter::number(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void PrettyJsonWriter::null() {
  before_value();
  out_ += "null";
}

}  // namespace quorvel::conversation
