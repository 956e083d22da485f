#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agent_core {

// Match records ("path:line:text"), held in one piece: a search that matches every line of a
// big tree makes one allocation per growth, not one per record.
class GrepRecords {
 public:
  void add(std::string_view display_path, std::uint64_t line_number, std::string_view line);
  // Appends `other`'s records while this holds fewer than `max_count`.
  void append(const GrepRecords& other, std::size_t max_count);
  // Keeps the first `count` records.
  void truncate(std::size_t count);

  [[nodiscard]] std::size_t size() const { return ends_.size(); }
  // Records [start, end) joined with "\n", without a trailing one.
  [[nodiscard]] std::string join(std::size_t start, std::size_t end) const;

 private:
  [[nodiscard]] std::size_t begin_of(std::size_t index) const {
    return index == 0 ? 0 : ends_[index - 1];
  }

  std::string text_;
  std::vector<std::size_t> ends_;
};

}  // namespace quorvel::agent_core
