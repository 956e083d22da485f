/*
 * Keeps a vector of tool handles with a name-to-slot index, plus a separate set of deferred names
 * that is not tied to registration. register_tool replaces a tool of the same name in its slot or
 * appends a new one. remove fills the gap with the last tool and updates that tool's index entry.
 * The listings walk the vector in slot order and split it by membership in the deferred set.
 */
#include "agent_core/tools/tool_registry.h"

namespace quorvel::agent_core {

void ToolRegistry::register_tool(ToolHandle tool) {
  // The name is copied now because the handle is moved away below, and emplace still needs the
  // key.
  std::string name = tool->definition().name;
  if (auto it = index_.find(name); it != index_.end()) {
    tools_[it->second] = std::move(tool);
    return;
  }
  // The index recorded is the size before push_back, so it is the slot the tool lands in: with
  // three tools, the new one gets 3.
  index_.emplace(std::move(name), tools_.size());
  tools_.push_back(std::move(tool));
}

ToolHandle ToolRegistry::remove(std::string_view name) {
  auto it = index_.find(name);
  if (it == index_.end()) {
    return nullptr;
  }
  // Copied before the erase, which invalidates `it`.
  const std::size_t position = it->second;
  index_.erase(it);
  if (auto deferred = deferred_.find(name); deferred != deferred_.end()) {
    deferred_.erase(deferred);
  }
  ToolHandle removed = std::move(tools_[position]);
  // Example: with tools [a, b, c], removing a moves c into slot 0, sets c's index to 0 and leaves
  // [c, b]. Removing the last tool skips the self-move.
  if (position + 1 != tools_.size()) {
    tools_[position] = std::move(tools_.back());
    // This relies on the moved tool's name still being a key in index_.
    index_.find(tools_[position]->definition().name)->second = position;
  }
  tools_.pop_back();
  return removed;
}

ToolHandle ToolRegistry::get(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : tools_[it->second];
}

std::vector<std::reference_wrapper<const conversation::Tool>> ToolRegistry::listed(
    bool deferred) const {
  std::vector<std::reference_wrapper<const conversation::Tool>> definitions;
  for (const auto& tool : tools_) {
    // Deferred names with no registered tool never appear in either listing.
    if (is_deferred(tool->definition().name) == deferred) {
      definitions.emplace_back(tool->definition());
    }
  }
  return definitions;
}

std::vector<std::reference_wrapper<const conversation::Tool>> ToolRegistry::visible_tools() const {
  return listed(false);
}

std::vector<std::reference_wrapper<const conversation::Tool>> ToolRegistry::deferred_tools() const {
  return listed(true);
}

std::vector<std::string> ToolRegistry::deferred_names() const {
  // The order follows the hash set, not registration, and it can include names with no tool.
  return {deferred_.begin(), deferred_.end()};
}

void ToolRegistry::defer(std::string name) {
  deferred_.insert(std::move(name));
}

bool ToolRegistry::undefer(std::string_view name) {
  auto it = deferred_.find(name);
  if (it == deferred_.end()) {
    return false;
  }
  deferred_.erase(it);
  return true;
}

bool ToolRegistry::is_deferred(std::string_view name) const {
  return deferred_.find(name) != deferred_.end();
}

std::optional<std::size_t> ToolRegistry::position(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) {
    return std::nullopt;
  }
  return it->second;
}

}  // namespace quorvel::agent_core
