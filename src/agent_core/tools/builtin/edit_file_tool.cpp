/*
 * Implements "edit_file". call resolves the path argument, reads the file as text, replaces the
 * first exact byte occurrence of old_string with new_string, and writes the whole result back
 * through an atomic write. Cancellation is checked once before any work; the write also receives
 * the flag and reports a stop as ECANCELED.
 */
#include "agent_core/tools/builtin/edit_file_tool.h"

#include <fmt/format.h>
#include <string.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "agent_core/agent_loop/single_call.h"
#include "agent_core/tools/builtin/regular_file_read.h"
#include "agent_core/tools/builtin/tool_arguments.h"
#include "agent_core/tools/path_resolution.h"
#include "platform/cancel_flag.h"
#include "platform/files.h"

namespace quorvel::agent_core {
namespace {

// The first occurrence of `needle`, or npos. std::string::find compares at every start and is
// quadratic when long runs of the text nearly match; glibc's memmem is linear in the worst case.
std::size_t edit_file_find(std::string_view text, std::string_view needle) {
  // An empty old_string matches at offset 0, so the edit inserts new_string at the start of the
  // file: old "" and new "x" turn "abc" into "xabc".
  if (needle.empty()) return 0;
  const void* found = ::memmem(text.data(), text.size(), needle.data(), needle.size());
  if (found == nullptr) return std::string::npos;
  // The match pointer becomes a byte offset from the start of text, ready for
  // std::string::replace.
  return static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
}

}  // namespace

EditFileTool::EditFileTool()
    : ToolHandler(conversation::Tool::make(
          "edit_file", "Apply a search/replace edit to a file.",
          {{"properties",
            {{"new_string", {{"description", "Replacement text"}, {"type", "string"}}},
             {"old_string", {{"description", "Text to replace"}, {"type", "string"}}},
             {"path", {{"description", "File path"}, {"type", "string"}}}}},
           {"required", {"path", "old_string", "new_string"}},
           {"type", "object"}})) {}

std::vector<PathAccess> EditFileTool::affected_paths(const nlohmann::json& arguments) const {
  return {path_argument_access(arguments, PathAccessKind::Write)};
}

std::string EditFileTool::approval_kind(const nlohmann::json& /*arguments*/) const {
  return std::string(kApprovalWriteFile);
}

ToolOutput EditFileTool::call(nlohmann::json arguments, const ToolContext& context,
                              const std::string& /*call_id*/,
                              const platform::CancelFlag& cancel) const {
  // A call cancelled before it starts reads and writes nothing.
  if (cancel.is_set()) return ToolOutput::error(std::string(tool_call::kCancelledText));
  const std::string old_string = string_argument(arguments, "old_string");
  const std::string new_string = string_argument(arguments, "new_string");
  // The error text from resolution is passed on unchanged.
  auto resolved = resolve_tool_path(context, string_argument(arguments, "path"));
  if (!resolved) return ToolOutput::error(resolved.error());
  const std::string shown = platform::display_path(*resolved);

  auto content = read_regular_text_file(*resolved);
  if (!content) {
    return ToolOutput::error(fmt::format("Failed to read {}: {}", shown, content.error()));
  }
  // Only the first match is replaced and later occurrences stay. When old_string is not found, the
  // call returns before writing, so the file is left as it was.
  const std::size_t at = edit_file_find(*content, old_string);
  if (at == std::string::npos) return ToolOutput::error("old_string not found in file");
  content->replace(at, old_string.size(), new_string);

  // Replaced whole through a temporary file, so a failed write leaves the old content intact.
  if (auto written = platform::write_file_atomic(*resolved, *content, 0600, &cancel); !written) {
    // ECANCELED means the cancel flag stopped the write. It is reported with the same text as the
    // early check, not as a write failure.
    if (written.error().code == ECANCELED) {
      return ToolOutput::error(std::string(tool_call::kCancelledText));
    }
    // Any other error code is turned into the system's message for that code.
    return ToolOutput::error(fmt::format("Failed to write {}: {}", shown,
                                         std::system_category().message(written.error().code)));
  }
  return ToolOutput::success(fmt::format("Edited {}", shown));
}

}  // namespace quorvel::agent_core
