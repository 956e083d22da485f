#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

// The tools of one agent by name, in registration order, with the names of the deferred tools
// that are offered to the model only once select_tools loads them. It has no lock of its own:
// it lives inside a LockedToolRegistry.
class ToolRegistry {
 public:
  // Registers under the definition's name; a tool of the same name is replaced in place and keeps
  // its position and deferred state.
  void register_tool(ToolHandle tool);

  // Swap-removes the tool (the last tool moves into its place) and clears its deferred mark.
  // None when no tool has that name; the deferred set is then untouched.
  ToolHandle remove(std::string_view name);

  // Exact, case-sensitive lookup.
  [[nodiscard]] ToolHandle get(std::string_view name) const;

  // Definitions of the tools that are not deferred / deferred, in registration order. They refer
  // to the tool objects and stay valid while the registry's lock is held.
  [[nodiscard]] std::vector<std::reference_wrapper<const conversation::Tool>> visible_tools() const;
  [[nodiscard]] std::vector<std::reference_wrapper<const conversation::Tool>> deferred_tools()
      const;
  [[nodiscard]] std::vector<std::string> deferred_names() const;

  // Marks a name deferred / offered again. The name need not belong to a registered tool.
  void defer(std::string name);
  bool undefer(std::string_view name);
  [[nodiscard]] bool is_deferred(std::string_view name) const;

  [[nodiscard]] const std::vector<ToolHandle>& tools() const { return tools_; }
  [[nodiscard]] std::size_t size() const { return tools_.size(); }
  // Position of a tool in the listing order.
  [[nodiscard]] std::optional<std::size_t> position(std::string_view name) const;

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

  [[nodiscard]] std::vector<std::reference_wrapper<const conversation::Tool>> listed(
      bool deferred) const;

  std::vector<ToolHandle> tools_;
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;
  NameSet deferred_;
};

// The registry behind the one exclusive lock that the agent, the turn loop, the batch and
// select_tools share. The lock is held only for a lookup, a listing or an update.
class LockedToolRegistry {
 public:
  LockedToolRegistry() = default;
  explicit LockedToolRegistry(ToolRegistry registry) : registry_(std::move(registry)) {}

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(registry_);
  }

 private:
  std::mutex mutex_;
  ToolRegistry registry_;
};

using SharedToolRegistry = std::shared_ptr<LockedToolRegistry>;

}  // namespace quorvel::agent_core
