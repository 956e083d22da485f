#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

// What one call of a batch ends with.
struct CallResult {
  std::string call_id;
  ToolOutput output;

  friend bool operator==(const CallResult&, const CallResult&) = default;
};

// A call's result that is produced when driven: an admitted call runs then, a refused call's
// result is already there. Driven once, on a thread of its own.
using PendingCall = std::function<CallResult()>;

namespace tool_scheduler {

// How many calls of one batch run at once, and how many of those may be subagent calls (each of
// which runs a whole agent with batches of its own). Places belong to one batch: a subagent's
// batch has its own, so a parent holding a place while it waits for its children never holds
// one they need.
inline constexpr std::size_t kMaxRunningCalls = 16;
inline constexpr std::size_t kMaxRunningSubagents = 8;

// Whether calls of the tool named run subagents, and so take a subagent place.
[[nodiscard]] bool runs_subagents(std::string_view tool_name);

// One non-duplicate call of a batch, in call order.
struct Entry {
  std::vector<PathAccess> accesses;
  // Answers for the call if its task cannot run at all.
  std::string call_id;
  PendingCall pending;
  bool subagent = false;
};

// Two accesses overlap when at least one of them is not a read and one path lies at or below the
// other, compared component by component on canonical forms. A path that does not exist is
// compared by its canonical parent plus its name, so two writes of one new file overlap; a path
// whose parent cannot be resolved either is compared as declared.
[[nodiscard]] bool overlaps(const PathAccess& a, const PathAccess& b);

// Whether some access of the member and some access of the candidate overlap.
[[nodiscard]] bool conflicts(const std::vector<PathAccess>& member,
                             const std::vector<PathAccess>& candidate);

struct WaveSplit {
  std::vector<std::size_t> wave;
  std::vector<std::size_t> deferred;
};

// The next wave out of the pending entry indexes: in order, every entry that conflicts with no
// entry already in the wave joins it; the others are deferred. A deferred entry holds nothing
// back. Formed just before the wave runs, since earlier waves may create the files compared.
[[nodiscard]] WaveSplit form_wave(const std::vector<std::size_t>& pending,
                                  const std::vector<std::vector<PathAccess>>& accesses);

// Runs the entries wave by wave, every wave joined before the next starts. A running call has a
// thread of its own; at most kMaxRunningCalls run at once, kMaxRunningSubagents of them subagent
// calls, and the others wait, holding no thread, until a place is free: each start goes to the
// earliest waiting call that may take it. One result per entry, in entry order. A call whose
// task fails gets an error result; nothing escapes.
[[nodiscard]] std::vector<CallResult> run_waves(std::vector<Entry> entries);

}  // namespace tool_scheduler

}  // namespace quorvel::agent_core
