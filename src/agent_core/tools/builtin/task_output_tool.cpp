#include "agent_core/tools/builtin/task_output_tool.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "agent_core/background/background_task_manager.h"
#include "agent_core/background/task_files.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace quorvel::agent_core {

namespace {

// Captured files stop at the output cap plus the marker; anything far beyond that was not
// written by a task and is not read.
constexpr std::size_t kReadCap = 2 * kTaskOutputCap;

nlohmann::json output_property(std::string_view type, std::string_view description) {
  return {{"description", description}, {"type", type}};
}

// Only a non-negative JSON integer counts; -1, 2.0 and "2" are absent.
std::optional<std::uint64_t> whole_number(const nlohmann::json& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

// A missing or unreadable file reads as empty; bytes that are not UTF-8 are shown as U+FFFD.
std::string read_output_file(const std::filesystem::path& path) {
  auto text = platform::read_file_if_exists(path, kReadCap);
  if (!text || !*text) return {};
  return platform::lossy_utf8(**text);
}

}  // namespace

std::optional<std::string> task_id_argument(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find("id");
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  std::string id = it->get<std::string>();
  if (id.empty()) return std::nullopt;
  return id;
}

std::string task_output_listing(std::string_view stdout_text, std::string_view stderr_text,
                                std::uint64_t offset, std::optional<std::uint64_t> limit) {
  const auto out_lines = split_output_lines(stdout_text);
  const auto err_lines = split_output_lines(stderr_text);
  const std::uint64_t stdout_count = out_lines.size();
  std::vector<std::string> entries;
  auto full = [&] { return limit && entries.size() >= *limit; };
  if (!out_lines.empty() && !full()) {
    entries.emplace_back("stdout:");
    for (std::uint64_t i = offset; i < stdout_count && !full(); ++i) {
      entries.push_back(fmt::format("  {}: {}", i, out_lines[i]));
    }
  }
  if (!err_lines.empty() && !full()) {
    entries.emplace_back("stderr:");
    const std::uint64_t first = offset > stdout_count ? offset - stdout_count : 0;
    for (std::uint64_t j = first; j < err_lines.size() && !full(); ++j) {
      entries.push_back(fmt::format("  {}: {}", stdout_count + j, err_lines[j]));
    }
  }
  return fmt::format("{}", fmt::join(entries, "\n"));
}

TaskOutputTool::TaskOutputTool()
    : ToolHandler(conversation::Tool::make(
          "task_output", "Return the captured stdout/stderr of a background task.",
          {{"properties",
            {{"id", output_property("string", "Task id")},
             {"limit", output_property("integer", "Maximum lines to return")},
             {"offset", output_property("integer", "0-based line offset")}}},
           {"required", {"id"}},
           {"type", "object"}})) {}

ToolOutput TaskOutputTool::call(nlohmann::json arguments, const ToolContext& context,
                                const std::string& /*call_id*/,
                                const platform::CancelFlag& /*cancel*/) const {
  const auto id = task_id_argument(arguments);
  if (!id) return ToolOutput::error("id is required");
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> paths;
  if (context.background) paths = context.background->output_paths(*id);
  if (!paths) return ToolOutput::error(fmt::format("Task {} not found", *id));
  const std::string stdout_text = read_output_file(paths->first);
  const std::string stderr_text = read_output_file(paths->second);
  return ToolOutput::success(task_output_listing(stdout_text, stderr_text,
                                                 whole_number(arguments, "offset").value_or(0),
                                                 whole_number(arguments, "limit")));
}

}  // namespace quorvel::agent_core
