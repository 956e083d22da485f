/*
 * Lists the paths below the working directory that match a glob pattern. call reads the pattern
 * and limit, and refuses a pattern over the byte or brace-alternative bounds before any walking.
 * It then walks the directory with the default global git excludes. Each entry's path is cut to be
 * relative to the walk root and tested, and the walk stops at the limit or on cancel. The matches
 * are joined one per line.
 */
#include "agent_core/tools/builtin/glob_tool.h"

#include <fmt/format.h>

#include "agent_core/tools/builtin/tool_arguments.h"
#include "platform/cancel_flag.h"
#include "platform/glob_pattern.h"
#include "platform/utf8.h"
#include "platform/walker/dir_walker.h"

namespace quorvel::agent_core {
namespace {

constexpr std::uint64_t kDefaultGlobLimit = 100;
// A matcher's live states can reach the pattern's size on every character of every path walked,
// so what a call may ask for is bounded here. Permission rules share the matcher and are the
// user's own, so the bound belongs to the tool.
constexpr std::size_t kGlobMaxPatternBytes = 4096;
constexpr std::size_t kGlobMaxAlternatives = 1024;

nlohmann::json glob_parameters() {
  return {{"properties",
           {{"limit", {{"description", "Max results"}, {"type", "integer"}}},
            {"pattern", {{"description", "Glob pattern relative to cwd"}, {"type", "string"}}}}},
          {"required", {"pattern"}},
          {"type", "object"}};
}

}  // namespace

GlobTool::GlobTool()
    : ToolHandler(conversation::Tool::make("glob", "List files matching a glob pattern.",
                                           glob_parameters())) {}

// The permission check sees one read of the whole working directory, whatever the pattern.
std::vector<PathAccess> GlobTool::affected_paths(const nlohmann::json& /*arguments*/) const {
  return {PathAccess{PathAccessKind::Read, "."}};
}

ToolOutput GlobTool::call(nlohmann::json arguments, const ToolContext& context,
                          const std::string& /*call_id*/,
                          const platform::CancelFlag& cancel) const {
  const std::string pattern_text = string_argument(arguments, "pattern");
  // A limit of 0 acts as 1, because the stop test runs only after a match has been pushed.
  const std::uint64_t limit = count_argument(arguments, "limit").value_or(kDefaultGlobLimit);
  if (pattern_text.size() > kGlobMaxPatternBytes) {
    return ToolOutput::error(
        fmt::format("Invalid glob: pattern is {} bytes long; at most {} allowed",
                    pattern_text.size(), kGlobMaxPatternBytes));
  }
  auto pattern = platform::GlobPattern::compile(pattern_text);
  if (!pattern) return ToolOutput::error(fmt::format("Invalid glob: {}", pattern.error().message));
  // The alternative count is only known from the compiled pattern, so this bound is checked after
  // compiling.
  if (pattern->alternatives() > kGlobMaxAlternatives) {
    return ToolOutput::error(
        fmt::format("Invalid glob: brace groups hold {} alternatives in all; at most {} allowed",
                    pattern->alternatives(), kGlobMaxAlternatives));
  }

  std::vector<std::string> found;
  std::string root;
  platform::walk_directory(
      context.working_dir, {platform::default_global_git_excludes()},
      [&](const platform::WalkEntry& entry) {
        if (cancel.is_set()) return platform::WalkStep::Stop;
        // The depth-0 entry is the walk root, and its path is the prefix cut from every later
        // entry.
        if (entry.depth == 0) root = entry.path;
        std::string_view relative = entry.path;
        // For example, with root "/w", "/w/src/a.c" becomes "src/a.c". With root "/w/", no extra
        // byte is dropped. "/wx/b" is left whole because the byte after the root is not '/'. The
        // root itself becomes the empty path.
        if (relative == root) {
          relative = {};
        } else if (relative.starts_with(root) && relative.size() > root.size() &&
                   (root.back() == '/' || relative[root.size()] == '/')) {
          relative.remove_prefix(root.size() + (root.back() == '/' ? 0 : 1));
        }
        if (!pattern->matches(relative)) return platform::WalkStep::Continue;
        // lossy_utf8 turns names that are not UTF-8 into text the result can carry.
        found.push_back(platform::lossy_utf8(relative));
        return found.size() >= limit ? platform::WalkStep::Stop : platform::WalkStep::Continue;
      });

  if (found.empty()) return ToolOutput::success("No files matched.");
  std::string text;
  for (const std::string& path : found) {
    // A line break goes before every path except the first, which is found by comparing addresses.
    if (&path != found.data()) text += '\n';
    text += path;
  }
  return ToolOutput::success(std::move(text));
}

}  // namespace quorvel::agent_core
