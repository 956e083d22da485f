/*
 * Packs grep records into one string, each written as path:line:text. ends_ holds the offset just
 * past each record, so records can be added, taken from another set, cut back and joined without
 * one string per record.
 */
#include "agent_core/tools/builtin/grep_records.h"

#include <algorithm>
#include <charconv>

namespace quorvel::agent_core {

void GrepRecords::add(std::string_view display_path, std::uint64_t line_number,
                      std::string_view line) {
  // 24 bytes hold any 64-bit count, which has at most 20 digits.
  char number[24];
  const auto written = std::to_chars(number, number + sizeof number, line_number);
  text_.append(display_path);
  text_ += ':';
  text_.append(number, written.ptr);
  text_ += ':';
  text_.append(line);
  ends_.push_back(text_.size());
}

void GrepRecords::append(const GrepRecords& other, std::size_t max_count) {
  if (size() >= max_count || other.size() == 0) return;
  // For example, with 3 held, a cap of 5 and 4 offered, 2 are taken. Their text is copied up to
  // the end of the second, and their ends are shifted by the old length.
  const std::size_t taken = std::min(other.size(), max_count - size());
  const std::size_t base = text_.size();
  text_.append(other.text_, 0, other.ends_[taken - 1]);
  for (std::size_t i = 0; i < taken; ++i) ends_.push_back(base + other.ends_[i]);
}

void GrepRecords::truncate(std::size_t count) {
  if (count >= size()) return;
  text_.resize(begin_of(count));
  ends_.resize(count);
}

std::string GrepRecords::join(std::size_t start, std::size_t end) const {
  std::string out;
  if (start >= end) return out;
  // Room for the record bytes plus one byte per record for the line breaks, which is one more than
  // needed.
  out.reserve(ends_[end - 1] - begin_of(start) + (end - start));
  for (std::size_t i = start; i < end; ++i) {
    if (i != start) out += '\n';
    out.append(text_, begin_of(i), ends_[i] - begin_of(i));
  }
  return out;
}

}  // namespace quorvel::agent_core
