#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

// The answer of ToolDedup::record for one call.
struct DedupRecord {
  // Position of the first identical call of this batch, when this call repeats one.
  std::optional<std::size_t> first_position;
  // This call's position in the batch, from 0.
  std::size_t position = 0;

  [[nodiscard]] bool duplicate() const { return first_position.has_value(); }
};

// The turn's record of tool-call signatures: which calls of the current batch repeat an earlier
// one, and how long the run of identical consecutive calls across the turn's batches is. One per
// turn, lent to one batch at a time, so it needs no lock.
class ToolDedup {
 public:
  // Forgets the current batch's signatures; the run carried from earlier batches stays.
  void reset();

  // Records a call and answers whether an identical call came earlier in this batch.
  DedupRecord record(std::string_view tool_name, const nlohmann::json& arguments);

  // Folds this batch's signatures, in order, into the run of identical consecutive calls.
  std::uint64_t run_length();

  [[nodiscard]] const std::vector<std::string>& signatures() const { return signatures_; }
  [[nodiscard]] const std::optional<std::string>& last_signature() const { return last_signature_; }
  [[nodiscard]] std::uint64_t run_count() const { return run_count_; }

 private:
  std::vector<std::string> signatures_;
  std::optional<std::string> last_signature_;
  std::uint64_t run_count_ = 0;
  std::unordered_map<std::string, std::size_t> first_positions_;
};

namespace tool_dedup {

// The same value with every object's keys in ascending byte order, at every depth.
[[nodiscard]] nlohmann::json canonical_args(const nlohmann::json& arguments);

// "{name} {canonical compact arguments}".
[[nodiscard]] std::string signature(std::string_view tool_name, const nlohmann::json& arguments);

// Appends to the last part when it is text, else adds a text part.
[[nodiscard]] ToolOutput append_text(ToolOutput output, std::string_view text);

// From the third identical consecutive call on, appends an escalating reminder; from the twelfth
// on, also sets stop_turn. `record` must come from the current batch.
[[nodiscard]] ToolOutput apply_repeat_guard(const ToolDedup& dedup, const DedupRecord& record,
                                            std::string_view tool_name, ToolOutput output);

}  // namespace tool_dedup

}  // namespace quorvel::agent_core
