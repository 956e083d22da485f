#include "agent_core/tools/builtin/task_output_tool.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>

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
  if (platform::is_valid_utf8(**text)) return std::move(**text);
  return platform::lossy_utf8(**text);
}

// Calls `line` for each line of `text` in order, from its `first` (0-based) on, while it returns
// true: a line ends at "\n" with one "\r" before it dropped, and a "\n" at the very end starts no
// further line. Returns false when `line` asked to stop.
template <class Line>
bool task_output_each_line(std::string_view text, std::uint64_t first, Line&& line) {
  std::uint64_t index = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (index >= first) {
      std::string_view piece = text.substr(0, end);
      if (end != std::string_view::npos && piece.ends_with('\r')) piece.remove_suffix(1);
      if (!line(index, piece)) return false;
    }
    ++index;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return true;
}

std::uint64_t task_output_line_count(std::string_view text) {
  if (text.empty()) return 0;
  const auto breaks = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return breaks + (text.back() == '\n' ? 0 : 1);
}

// The listing's entries in order, handed to `sink` as a header (`number` empty) or a numbered
// line; the sink joins them with "\n". Stops once `limit` entries are out.
template <class Sink>
void task_output_entries(std::string_view stdout_text, std::string_view stderr_text,
                         std::uint64_t offset, std::optional<std::uint64_t> limit, Sink& sink) {
  std::uint64_t entries = 0;
  auto emit = [&](std::optional<std::uint64_t> number, std::string_view text) {
    if (limit && entries >= *limit) return false;
    sink.entry(entries == 0, number, text);
    ++entries;
    return true;
  };
  const std::uint64_t stdout_count = task_output_line_count(stdout_text);
  if (stdout_count > 0) {
    if (!emit(std::nullopt, "stdout:")) return;
    const bool more = task_output_each_line(
        stdout_text, offset,
        [&](std::uint64_t index, std::string_view line) { return emit(index, line); });
    if (!more) return;
  }
  if (!stderr_text.empty()) {
    if (!emit(std::nullopt, "stderr:")) return;
    const std::uint64_t first = offset > stdout_count ? offset - stdout_count : 0;
    task_output_each_line(stderr_text, first, [&](std::uint64_t index, std::string_view line) {
      return emit(stdout_count + index, line);
    });
  }
}

// An entry is "  {n}: {line}" or a header alone.
struct TaskOutputMeasure {
  std::size_t bytes = 0;
  void entry(bool first, std::optional<std::uint64_t> number, std::string_view text) {
    bytes += (first ? 0 : 1) + text.size();
    if (!number) return;
    std::size_t digits = 1;
    for (std::uint64_t rest = *number; rest >= 10; rest /= 10) ++digits;
    bytes += 4 + digits;
  }
};

struct TaskOutputWriter {
  std::string text;
  void entry(bool first, std::optional<std::uint64_t> number, std::string_view line) {
    if (!first) text += '\n';
    if (number) {
      char digits[24];
      const auto end = std::to_chars(std::begin(digits), std::end(digits), *number).ptr;
      text += "  ";
      text.append(digits, end);
      text += ": ";
    }
    text += line;
  }
};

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
  // Measured first and then written into one buffer of that size: a kept output of 16 MiB of
  // short lines lists as about 100 MB, and a string per line or a growing buffer would cost
  // several times that.
  TaskOutputMeasure measure;
  task_output_entries(stdout_text, stderr_text, offset, limit, measure);
  TaskOutputWriter writer;
  writer.text.reserve(measure.bytes);
  task_output_entries(stdout_text, stderr_text, offset, limit, writer);
  return std::move(writer.text);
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
