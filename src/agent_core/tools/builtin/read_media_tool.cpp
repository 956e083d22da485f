/*
 * Wraps run_read_media as the "read_media" tool handler. The constructor registers the tool's
 * name, description and JSON schema, in which path is required and full_resolution is an optional
 * boolean. call passes the arguments, context and cancel flag on, together with the stored
 * environment lookup. The default constructor binds that lookup to the process environment through
 * getenv. The other constructor takes any lookup, so the image size limit can be set without the
 * real environment.
 */
#include "agent_core/tools/builtin/read_media_tool.h"

#include <cstdlib>

#include "agent_core/tools/builtin/tool_arguments.h"

namespace quorvel::agent_core {
namespace {

std::optional<std::string> process_environment(std::string_view name) {
  // getenv needs a terminated name; a name with a NUL inside can never be set.
  const std::string key(name);
  if (key.find('\0') != std::string::npos) return std::nullopt;
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  // The value is copied into a string at once rather than kept as getenv's pointer.
  return std::string(value);
}

}  // namespace

ReadMediaTool::ReadMediaTool() : ReadMediaTool(process_environment) {}

ReadMediaTool::ReadMediaTool(EnvironmentLookup environment)
    : ToolHandler(conversation::Tool::make(
          "read_media",
          "Read an image, video, or audio file and return it as a content part suitable for "
          "multimodal models.",
          {{"properties",
            {{"full_resolution",
              {{"description",
                "Skip image downscaling and return the file at native resolution. Fails "
                "implicitly if it exceeds model limits."},
               {"type", "boolean"}}},
             {"path", {{"description", "Path to the media file"}, {"type", "string"}}}}},
           {"required", {"path"}},
           {"type", "object"}})),
      environment_(std::move(environment)) {}

std::vector<PathAccess> ReadMediaTool::affected_paths(const nlohmann::json& arguments) const {
  // Reports the "path" argument as a read; a missing or non-string path gives an empty path.
  return {path_argument_access(arguments, PathAccessKind::Read)};
}

std::string ReadMediaTool::approval_kind(const nlohmann::json& /*arguments*/) const {
  // Every call is silent, whatever its arguments.
  return std::string(kApprovalSilent);
}

ToolOutput ReadMediaTool::call(nlohmann::json arguments, const ToolContext& context,
                               const std::string& /*call_id*/,
                               const platform::CancelFlag& cancel) const {
  return run_read_media(arguments, context, cancel, environment_);
}

}  // namespace quorvel::agent_core
