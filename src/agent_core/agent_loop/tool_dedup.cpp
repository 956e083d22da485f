/*
 * Tracks repeated tool calls for the agent loop. ToolDedup::record gives each call of a batch its
 * position and, through a map from signature to first position, the earlier identical call it
 * repeats; a signature is the tool name plus the canonical compact arguments. apply_repeat_guard
 * reads the run of identical consecutive calls carried from earlier batches, extends a copy of it
 * through the current call, and appends an escalating reminder or asks to stop the turn.
 * run_length then folds the whole batch into the carried run, so reset comes before each batch and
 * run_length once after its guards.
 */
#include "agent_core/agent_loop/tool_dedup.h"

#include <fmt/format.h>

#include "platform/log.h"

namespace quorvel::agent_core {

namespace {

constexpr std::string_view kToolDedupLog = "agent_core::agent_loop::tool_dedup";

// Appended at a run count of 3 or 4.
constexpr std::string_view kReminder1 =
    "\n\n<system-reminder>\nThe same tool call has been repeated several times in a row. Before "
    "making your next call, write one sentence stating what new information you expect it to "
    "produce. Then act on that sentence: if it names something this result does not already give "
    "you, choose the action that best provides it; otherwise, continue with the evidence you "
    "already have.\n</system-reminder>";

// Used at counts 5 to 7; fmt::runtime formats the count into its placeholder.
constexpr std::string_view kReminder2Template =
    "\n\n<system-reminder>\nThe same tool call has now been issued {} times in a row. Choose "
    "exactly one of the following and state your choice before acting:\n(1) Falsification "
    "check: run the cheapest test that could conclusively disprove your current approach, if "
    "such a test exists.\n(2) Missing input: tell the user precisely what information or "
    "decision you need to proceed, and ask for it.\n(3) Conclude: deliver your best result based "
    "on the evidence already gathered, listing anything that remains uncertain.\n"
    "</system-reminder>";

// Used at counts 8 to 11, and again from 12 on together with stop_turn.
constexpr std::string_view kReminder3 =
    "\n\n<system-reminder>\nWrite your final response now, without any further tool calls. "
    "Cover: the current blocker, each approach you have tried and what it established, and the "
    "specific information or decision you need from the user to unblock progress. Text only.\n"
    "</system-reminder>";

// Folds one signature into a run of identical consecutive signatures.
void fold(std::optional<std::string>& last, std::uint64_t& count, const std::string& signature) {
  // With last "A" and count 2, signature "A" makes the count 3, while "B" restarts the run as last
  // "B" with count 1.
  if (last.has_value() && *last == signature) {
    ++count;
  } else {
    last = signature;
    count = 1;
  }
}

}  // namespace

void ToolDedup::reset() {
  // last_signature_ and run_count_ are kept, so a run can span batches.
  signatures_.clear();
  first_positions_.clear();
}

DedupRecord ToolDedup::record(std::string_view tool_name, const nlohmann::json& arguments) {
  std::string signature = tool_dedup::signature(tool_name, arguments);
  // The position is the number of calls recorded since reset. For calls A, B, A the positions are
  // 0, 1 and 2, and the third gets first_position 0 because try_emplace keeps the first position
  // stored.
  const std::size_t position = signatures_.size();
  auto [it, inserted] = first_positions_.try_emplace(signature, position);
  signatures_.push_back(std::move(signature));
  if (inserted) {
    return DedupRecord{std::nullopt, position};
  }
  return DedupRecord{it->second, position};
}

std::uint64_t ToolDedup::run_length() {
  // Each call folds every signature of the batch again, so calling it twice for one batch would
  // count that batch twice.
  for (const auto& signature : signatures_) {
    fold(last_signature_, run_count_, signature);
  }
  return run_count_;
}

namespace tool_dedup {

nlohmann::json canonical_args(const nlohmann::json& arguments) {
  if (arguments.is_object()) {
    // nlohmann's object map already orders keys by their bytes; rebuilding keeps that explicit
    // and independent of the container the value came from.
    nlohmann::json result = nlohmann::json::object();
    for (const auto& [key, value] : arguments.items()) {
      result[key] = canonical_args(value);
    }
    return result;
  }
  if (arguments.is_array()) {
    nlohmann::json result = nlohmann::json::array();
    for (const auto& element : arguments) {
      result.push_back(canonical_args(element));
    }
    return result;
  }
  return arguments;
}

std::string signature(std::string_view tool_name, const nlohmann::json& arguments) {
  // The replace handler keeps dumping from throwing on bytes that are not valid UTF-8, and two
  // argument objects that differ only in key order give the same signature.
  return fmt::format(
      "{} {}", tool_name,
      canonical_args(arguments).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

ToolOutput append_text(ToolOutput output, std::string_view text) {
  if (!output.content.empty()) {
    // The text joins the last text part, so the reminder reads as the end of the tool's text
    // rather than as a separate part.
    if (auto* last = std::get_if<conversation::ContentPart::Text>(&output.content.back().value)) {
      last->text.append(text);
      return output;
    }
  }
  output.content.push_back(conversation::ContentPart::text(std::string(text)));
  return output;
}

ToolOutput apply_repeat_guard(const ToolDedup& dedup, const DedupRecord& record,
                              std::string_view tool_name, ToolOutput output) {
  // Works on copies of the carried run, leaving dedup unchanged.
  std::optional<std::string> last = dedup.last_signature();
  std::uint64_t count = dedup.run_count();
  const auto& signatures = dedup.signatures();
  // With carried last X and count 2 and batch signatures X, X, Y, position 1 folds to 3 and then
  // 4, so r1 is chosen. The bound on signatures.size() stops the fold at the end of the recorded
  // list.
  for (std::size_t i = 0; i <= record.position && i < signatures.size(); ++i) {
    fold(last, count, signatures[i]);
  }

  std::string_view action = "none";
  if (count >= 12) {
    action = "stop";
  } else if (count >= 8) {
    action = "r3";
  } else if (count >= 5) {
    action = "r2";
  } else if (count >= 3) {
    action = "r1";
  }
  // Logged from the second identical call on, before any reminder applies.
  if (count >= 2) {
    platform::log_debug(kToolDedupLog, "repeated tool call tool={} repeat_count={} action={}",
                        tool_name, count, action);
  }

  if (action == "r1") {
    return append_text(std::move(output), kReminder1);
  }
  if (action == "r2") {
    return append_text(std::move(output), fmt::format(fmt::runtime(kReminder2Template), count));
  }
  if (action == "r3") {
    return append_text(std::move(output), kReminder3);
  }
  if (action == "stop") {
    output = append_text(std::move(output), kReminder3);
    output.stop_turn = true;
  }
  return output;
}

}  // namespace tool_dedup

}  // namespace quorvel::agent_core
