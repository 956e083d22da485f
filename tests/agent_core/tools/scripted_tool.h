/*
 * A test double of ToolHandler whose declared paths, approval kind, schema and call body come from
 * an Options value. Unset options fall back to approval "silent", no paths, a plain object schema,
 * and a body that echoes the tool name and the dumped arguments. calls() counts every call.
 * path_argument builds the common callback that declares the "path" argument, and scripted_tool
 * wraps a new tool in a shared_ptr.
 */
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_core/tools/tool_handler.h"
#include "platform/cancel_flag.h"

namespace quorvel::agent_core::testing {

// A real tool object whose behaviour a test scripts: its declared accesses, approval kind,
// parameter schema and call body.
class ScriptedTool : public ToolHandler {
 public:
  using Body =
      std::function<ToolOutput(const nlohmann::json& arguments, const ToolContext& context,
                               const std::string& call_id, const platform::CancelFlag& cancel)>;
  using Paths = std::function<std::vector<PathAccess>(const nlohmann::json& arguments)>;

  struct Options {
    std::string name;
    Body body{};
    std::string approval_kind = "silent";
    Paths paths{};
    nlohmann::json schema = {{"type", "object"}};
  };

  // The base class is built before options_, so name and schema are read from options before it is
  // moved into the member.
  explicit ScriptedTool(Options options)
      : ToolHandler(conversation::Tool::make(options.name, "scripted", options.schema)),
        options_(std::move(options)) {}

  std::vector<PathAccess> affected_paths(const nlohmann::json& arguments) const override {
    return options_.paths ? options_.paths(arguments) : std::vector<PathAccess>{};
  }
  std::string approval_kind(const nlohmann::json& /*arguments*/) const override {
    return options_.approval_kind;
  }
  ToolOutput call(nlohmann::json arguments, const ToolContext& context, const std::string& call_id,
                  const platform::CancelFlag& cancel) const override {
    // The count is taken before the body runs, so it includes calls that use the default echo.
    ++calls_;
    if (!options_.body) {
      return ToolOutput::success(name() + " " + arguments.dump());
    }
    return options_.body(arguments, context, call_id, cancel);
  }

  int calls() const { return calls_.load(); }

 private:
  Options options_;
  mutable std::atomic<int> calls_{0};
};

// The one access of the "path" argument (the empty path when it is missing or not a string).
inline ScriptedTool::Paths path_argument(PathAccessKind kind) {
  return [kind](const nlohmann::json& arguments) {
    std::string path;
    if (arguments.is_object() && arguments.contains("path") && arguments["path"].is_string()) {
      path = arguments["path"].get<std::string>();
    }
    return std::vector<PathAccess>{{kind, path}};
  };
}

inline std::shared_ptr<ScriptedTool> scripted_tool(ScriptedTool::Options options) {
  return std::make_shared<ScriptedTool>(std::move(options));
}

}  // namespace quorvel::agent_core::testing
