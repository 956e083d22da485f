/*
 * The select_tools handler marks deferred registry tools as loaded in a selection state shared
 * with the turn loop. A call collects the distinct requested names, then locks the registry and
 * the selection, in that order. Under both locks it sorts each name into newly loaded, already
 * loaded or unknown. It then reports every group, and fails only when no name was loadable. The
 * registry is held weakly, so calls can outlive it and then report it gone.
 */
#include "agent_core/planning/select_tools_tool.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>
#include <string>
#include <vector>

#include "agent_core/context/tool_selection_state.h"

namespace quorvel::agent_core {

// The schema asks for at least one name and forbids extra properties, but the call below still
// filters out non-text entries on its own.
SelectToolsTool::SelectToolsTool(std::weak_ptr<LockedToolRegistry> registry,
                                 std::shared_ptr<ToolSelectionState> selection)
    : ToolHandler(conversation::Tool::make(
          "select_tools",
          "Load one or more tools by name so you can call them. All available tool names are "
          "listed in the <tools_added>/<tools_removed> announcements in the system context \u2014 "
          "fold them in order to get the current list. Pass the exact name(s) you need; their "
          "full definitions become available immediately, so you can call them directly in your "
          "next tool call.",
          {{"additionalProperties", false},
           {"properties",
            {{"names",
              {{"description",
                "Exact tool names to load, taken from the latest announced tool list."},
               {"items", {{"type", "string"}}},
               {"minItems", 1},
               {"type", "array"}}}}},
           {"required", {"names"}},
           {"type", "object"}})),
      registry_(std::move(registry)),
      selection_(std::move(selection)) {}

// The same whole-tree execute access is declared whatever the arguments are.
std::vector<PathAccess> SelectToolsTool::affected_paths(const nlohmann::json& /*arguments*/) const {
  return {PathAccess{PathAccessKind::Execute, "/"}};
}

ToolOutput SelectToolsTool::call(nlohmann::json arguments, const ToolContext& /*context*/,
                                 const std::string& /*call_id*/,
                                 const platform::CancelFlag& /*cancel*/) const {
  // A std::set drops duplicates and orders the names, so ["b", "a", "a"] is handled as a, b and
  // each report line lists names alphabetically.
  std::set<std::string> requested;
  if (arguments.is_object()) {
    const auto names = arguments.find("names");
    if (names != arguments.end() && names->is_array()) {
      for (const auto& name : *names) {
        if (name.is_string()) requested.insert(name.get<std::string>());
      }
    }
  }
  // This catches a missing array, an empty array, and an array with no text entries, such as [1,
  // 2].
  if (requested.empty()) {
    return ToolOutput::error("Invalid input: 'names' must be a non-empty array of tool names.");
  }
  // lock() returns null once the registry has been destroyed, so the tool answers with an error
  // instead of touching freed state.
  const auto registry = registry_.lock();
  if (!registry) return ToolOutput::error("Tool registry is no longer available.");

  std::vector<std::string> loaded;
  std::vector<std::string> available;
  std::vector<std::string> unknown;
  // Registry first, then the selection: the order the turn loop takes them in.
  registry->with([&](ToolRegistry& tools) {
    selection_->with([&](ToolSelection& state) {
      for (const std::string& name : requested) {
        // A name must be both deferred and resolvable through get; a registered tool that is not
        // deferred is reported as unknown, because it never needs loading.
        if (!tools.is_deferred(name) || !tools.get(name)) {
          unknown.push_back(name);
        } else if (state.loaded.contains(name)) {
          available.push_back(name);
        } else {
          loaded.push_back(name);
          // The insert happens while both locks are held, so the turn loop never sees a
          // half-applied selection.
          state.loaded.insert(name);
        }
      }
    });
  });

  std::vector<std::string> lines;
  if (!loaded.empty()) lines.push_back(fmt::format("Loaded: {}", fmt::join(loaded, ", ")));
  if (!available.empty()) {
    lines.push_back(fmt::format("Already available: {}", fmt::join(available, ", ")));
  }
  for (const std::string& name : unknown) {
    lines.push_back(
        fmt::format("Unknown tool: {}. Pick from the latest announced tools list.", name));
  }
  std::string text = fmt::format("{}", fmt::join(lines, "\n"));
  // The call is an error only when every name was unknown; one loaded name and one unknown name
  // give a success listing both.
  if (loaded.empty() && available.empty()) return ToolOutput::error(std::move(text));
  return ToolOutput::success(std::move(text));
}

}  // namespace quorvel::agent_core
