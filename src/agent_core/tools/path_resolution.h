#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace quorvel::agent_core {

struct ToolContext;

// Turns a tool's path argument into one absolute, canonical path inside the directories the
// agent may use (its working directory and the --allow-path roots), or a refusal text for the
// model:
//   "Failed to resolve {}: {}"  (the joined path; the system's reason, "invalid path" or
//                                "no file name")
//   "Path {} is outside allowed directories (cwd and --allow-path)"  (the resolved path)
// Relative paths join the working directory. A path that does not exist yet resolves through its
// canonical parent, so only its last component may be missing; a last component that is a
// symbolic link is judged by what it points to, dangling or not, so a write cannot leave the
// roots through a link. Nothing is cached: every call looks at the file system afresh.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> resolve_tool_path(
    const ToolContext& context, std::string_view path);

[[nodiscard]] tl::expected<std::filesystem::path, std::string> resolve_tool_path(
    const std::filesystem::path& working_dir,
    const std::vector<std::filesystem::path>& allowed_dirs, std::string_view path);

// The same joining and canonicalisation without the root check: where the path would really
// lead.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> canonical_tool_path(
    const std::filesystem::path& working_dir, std::string_view path);

// Where a file to be created lands. Path resolution accepts a missing last component only; this
// also accepts missing parent folders, as long as the deepest existing ancestor resolves and the
// missing part holds no "..". resolve_new_file_path also wants the result inside the roots;
// otherwise both give the plain resolution's error text.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> resolve_new_file_path(
    const ToolContext& context, std::string_view path);
// Without the root check: where a policy rule judges a path to lead.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> canonical_new_file_path(
    const std::filesystem::path& working_dir, std::string_view path);

}  // namespace quorvel::agent_core
