/*
 * Serves read_file. call resolves the path, checks that it exists, reads it through
 * read_regular_text_file and returns the slice of lines picked by offset and limit. line_window
 * computes that slice in one forward pass that stops once the window is full.
 */
#include "agent_core/tools/builtin/read_file_tool.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <limits>

#include "agent_core/tools/builtin/regular_file_read.h"
#include "agent_core/tools/builtin/tool_arguments.h"
#include "agent_core/tools/path_resolution.h"
#include "platform/files.h"

namespace quorvel::agent_core {

ReadFileTool::ReadFileTool()
    : ToolHandler(conversation::Tool::make(
          "read_file", "Read the contents of a file at a given path.",
          {{"properties",
            {{"limit", {{"description", "Maximum number of lines to read"}, {"type", "integer"}}},
             {"offset", {{"description", "1-based starting line"}, {"type", "integer"}}},
             {"path", {{"description", "Absolute or relative file path"}, {"type", "string"}}}}},
           {"required", {"path"}},
           {"type", "object"}})) {}

std::vector<PathAccess> ReadFileTool::affected_paths(const nlohmann::json& arguments) const {
  return {path_argument_access(arguments, PathAccessKind::Read)};
}

// Scans line by line and stops at end, so text past the window is never searched for line feeds.
std::string line_window(std::string_view text, std::optional<std::uint64_t> offset,
                        std::optional<std::uint64_t> limit) {
  // Absent or 0 gives start 0. Offset 3 gives start 2, the third line.
  const std::uint64_t start = offset.value_or(0) == 0 ? 0 : *offset - 1;
  std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
  if (limit) {
    // Saturating: a limit that would overflow start + limit leaves end at the maximum, meaning
    // read to the end.
    end = *limit > end - start ? end : start + *limit;
  }
  std::string out;
  std::uint64_t index = 0;
  std::size_t pos = 0;
  while (pos < text.size() && index < end) {
    std::size_t feed = text.find('\n', pos);
    // next lies past the line feed, or at the text's end for a last line without one.
    const std::size_t next = feed == std::string_view::npos ? text.size() : feed + 1;
    if (index >= start) {
      std::string_view line =
          text.substr(pos, (feed == std::string_view::npos ? text.size() : feed) - pos);
      // The "\r" is dropped only when a "\n" follows. A final "abc\r" with no line feed keeps it.
      if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      }
      // Line feeds go only between lines, so there is no trailing one. A text ending in "\n" adds
      // no empty last line, because the loop stops at its end. For example, "a\r\nb\nc" with
      // offset 2 and limit 1 gives "b".
      if (index > start) out.push_back('\n');
      out.append(line);
    }
    pos = next;
    ++index;
  }
  return out;
}

ToolOutput ReadFileTool::call(nlohmann::json arguments, const ToolContext& context,
                              const std::string& /*call_id*/,
                              const platform::CancelFlag& /*cancel*/) const {
  auto resolved = resolve_tool_path(context, string_argument(arguments, "path"));
  if (!resolved) return ToolOutput::error(resolved.error());
  const std::string shown = platform::display_path(*resolved);

  struct stat info {};
  // Checked first so that a missing path reads "File not found" rather than a read failure.
  if (::stat(resolved->c_str(), &info) != 0) {
    return ToolOutput::error(fmt::format("File not found: {}", shown));
  }
  auto text = read_regular_text_file(*resolved);
  if (!text) return ToolOutput::error(fmt::format("Failed to read {}: {}", shown, text.error()));
  return ToolOutput::success(
      line_window(*text, count_argument(arguments, "offset"), count_argument(arguments, "limit")));
}

}  // namespace quorvel::agent_core
