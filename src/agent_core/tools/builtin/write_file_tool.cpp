#include "agent_core/tools/builtin/write_file_tool.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <system_error>
#include <vector>

#include "agent_core/tools/builtin/tool_arguments.h"
#include "agent_core/tools/path_resolution.h"
#include "platform/files.h"

namespace quorvel::agent_core {
namespace fs = std::filesystem;
namespace {

// New files in the working tree get the mode any other program would give them, so the umask is
// read without changing it (umask() would set it for every thread for a moment).
mode_t new_file_mode() {
  mode_t mask = 022;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
      } catch (const std::exception&) {
      }
      break;
    }
  }
  return 0666 & ~mask;
}

std::vector<std::string> components(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

bool exists_no_follow(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

tl::expected<fs::path, std::string> resolve_new_file_path(const ToolContext& context,
                                                          std::string_view path) {
  auto resolved = resolve_tool_path(context, path);
  if (resolved || path.empty() || path.find('\0') != std::string_view::npos) return resolved;

  const std::string joined = path.front() == '/'
                                 ? std::string(path)
                                 : (context.working_dir / fs::path(std::string(path))).native();
  const std::vector<std::string> parts = components(joined);
  const bool absolute = !joined.empty() && joined.front() == '/';
  // The deepest ancestor that exists; everything below it is created.
  std::size_t existing = parts.size();
  fs::path ancestor;
  while (existing > 0) {
    --existing;
    ancestor = absolute ? fs::path("/") : fs::path();
    for (std::size_t i = 0; i < existing; ++i) ancestor /= parts[i];
    if (ancestor.empty() || exists_no_follow(ancestor)) break;
  }
  // Only a missing parent is mended here; a ".." below a missing folder cannot be resolved.
  if (parts.size() - existing < 2) return resolved;
  for (std::size_t i = existing; i < parts.size(); ++i) {
    if (parts[i] == "..") return resolved;
  }
  auto base = resolve_tool_path(context, ancestor.native());
  if (!base) return resolved;
  fs::path target = *base;
  for (std::size_t i = existing; i < parts.size(); ++i) target /= parts[i];
  return target;
}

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
                               const platform::CancelFlag& /*cancel*/) const {
  const std::string content = string_argument(arguments, "content");
  auto resolved = resolve_new_file_path(context, string_argument(arguments, "path"));
  if (!resolved) return ToolOutput::error(resolved.error());
  const std::string shown = platform::display_path(*resolved);

  if (resolved->has_parent_path() && *resolved != resolved->parent_path()) {
    std::error_code error;
    fs::create_directories(resolved->parent_path(), error);
    if (error) {
      return ToolOutput::error(
          fmt::format("Failed to create directories for {}: {}", shown, error.message()));
    }
  }
  // Replaced whole through a temporary file, so a failed write leaves the old content intact.
  if (auto written = platform::write_file_atomic(*resolved, content, new_file_mode()); !written) {
    return ToolOutput::error(fmt::format("Failed to write {}: {}", shown,
                                         std::system_category().message(written.error().code)));
  }
  return ToolOutput::success(fmt::format("Wrote {}", shown));
}

}  // namespace quorvel::agent_core
