/*
 * Defines the write_file tool. It declares one write access for the path argument and asks for
 * write-file approval. On a call it resolves the path inside the allowed roots, creates missing
 * parent folders, and replaces the file through platform::write_file_atomic, using the process
 * umask for the mode of new files. A cancel flag set before the work starts, or an ECANCELED from
 * the write, yields the shared cancelled text.
 */
#include "agent_core/tools/builtin/write_file_tool.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

#include "agent_core/agent_loop/single_call.h"
#include "agent_core/tools/builtin/tool_arguments.h"
#include "agent_core/tools/path_resolution.h"
#include "platform/cancel_flag.h"
#include "platform/files.h"

namespace quorvel::agent_core {
namespace fs = std::filesystem;
namespace {

// New files in the working tree get the mode any other program would give them, so the umask is
// read without changing it (umask() would set it for every thread for a moment).
mode_t new_file_mode() {
  // Falls back to 022 when the status file cannot be read, lacks the Umask line, or holds a value
  // stoul cannot parse.
  mode_t mask = 022;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        // The value is octal, so "Umask:\t0027" parses to 027 and new files get mode 0640.
        mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
      } catch (const std::exception&) {
      }
      break;
    }
  }
  return 0666 & ~mask;
}

}  // namespace

WriteFileTool::WriteFileTool()
    : ToolHandler(conversation::Tool::make(
          "write_file", "Write content to a file. Creates parent directories as needed.",
          {{"properties",
            {{"content", {{"description", "File content"}, {"type", "string"}}},
             {"path", {{"description", "Absolute or relative file path"}, {"type", "string"}}}}},
           {"required", {"path", "content"}},
           {"type", "object"}})) {}

std::vector<PathAccess> WriteFileTool::affected_paths(const nlohmann::json& arguments) const {
  return {path_argument_access(arguments, PathAccessKind::Write)};
}

std::string WriteFileTool::approval_kind(const nlohmann::json& /*arguments*/) const {
  return std::string(kApprovalWriteFile);
}

ToolOutput WriteFileTool::call(nlohmann::json arguments, const ToolContext& context,
                               const std::string& /*call_id*/,
                               const platform::CancelFlag& cancel) const {
  // Checked before any folder is made, so a cancelled call leaves the tree untouched.
  if (cancel.is_set()) return ToolOutput::error(std::string(tool_call::kCancelledText));
  // An absent or non-string content writes an empty file.
  const std::string content = string_argument(arguments, "content");
  auto resolved = resolve_new_file_path(context, string_argument(arguments, "path"));
  if (!resolved) return ToolOutput::error(resolved.error());
  const std::string shown = platform::display_path(*resolved);

  // A root path is its own parent, so no folders are made for it.
  if (resolved->has_parent_path() && *resolved != resolved->parent_path()) {
    std::error_code error;
    fs::create_directories(resolved->parent_path(), error);
    if (error) {
      return ToolOutput::error(
          fmt::format("Failed to create directories for {}: {}", shown, error.message()));
    }
  }
  // Replaced whole through a temporary file, so a failed write leaves the old content intact.
  if (auto written = platform::write_file_atomic(*resolved, content, new_file_mode(), &cancel);
      !written) {
    if (written.error().code == ECANCELED) {
      return ToolOutput::error(std::string(tool_call::kCancelledText));
    }
    return ToolOutput::error(fmt::format("Failed to write {}: {}", shown,
                                         std::system_category().message(written.error().code)));
  }
  return ToolOutput::success(fmt::format("Wrote {}", shown));
}

}  // namespace quorvel::agent_core
