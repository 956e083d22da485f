#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace quorvel::agent_core {

// What the model has been told of the deferred tools, and which of them select_tools has loaded.
struct ToolSelection {
  // Deferred tool names announced so far (kept by the tool catalogue).
  std::set<std::string, std::less<>> announced;
  // Deferred tool names that select_tools has loaded; only ever grows.
  std::set<std::string, std::less<>> loaded;
};

// The selection behind the one mutex that the turn loop, the tool catalogue and select_tools
// share. Held only for a lookup or an update; never together with the registry's lock except
// when the registry's was taken first.
class ToolSelectionState {
 public:
  ToolSelectionState() = default;
  explicit ToolSelectionState(ToolSelection selection) : selection_(std::move(selection)) {}

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(selection_);
  }

 private:
  std::mutex mutex_;
  ToolSelection selection_;
};

}  // namespace quorvel::agent_core
