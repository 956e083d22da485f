/*
 * Runs the grep tool: it reads the pattern, path and paging arguments, compiles the regex, walks
 * the tree below the resolved root and hands each file to an OrderedGrep, which gives back records
 * in walk order. Only offset - 1 + limit records are gathered, because the requested page ends
 * there. The page is then cut out of them and joined. Cancellation ends the walk and is also
 * passed to the search.
 */
#include "agent_core/tools/builtin/grep_tool.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "agent_core/tools/builtin/grep_matcher.h"
#include "agent_core/tools/builtin/ordered_grep.h"
#include "agent_core/tools/builtin/tool_arguments.h"
#include "agent_core/tools/path_resolution.h"
#include "platform/cancel_flag.h"
#include "platform/walker/dir_walker.h"

namespace quorvel::agent_core {
namespace {

// Page size used when output_limit is absent. An explicit 0 is kept as given: start then equals
// end, so the reply is "No matches found."
constexpr std::uint64_t kDefaultGrepLimit = 50;

nlohmann::json grep_parameters() {
  return {{"properties",
           {{"output_limit", {{"description", "Max matches"}, {"type", "integer"}}},
            {"output_offset", {{"description", "1-based starting match"}, {"type", "integer"}}},
            {"path",
             {{"description", "Directory or file to search (default cwd)"}, {"type", "string"}}},
            {"pattern", {{"description", "Regex pattern"}, {"type", "string"}}}}},
          {"required", {"pattern"}},
          {"type", "object"}};
}

// Saturating addition: it gives the uint64 maximum instead of wrapping. For example, offset 5 with
// output_limit 2^64-1 yields the maximum, not 3, which would cut the search short.
std::uint64_t capped_sum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// One thread per core, the caller's included, but not so many that a big machine spends more on
// handing files around than on searching them.
std::size_t search_threads() {
  // hardware_concurrency may report 0 when the count is unknown. The clamp turns that into 1 and
  // limits a 64-core machine to 16.
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 1, 16);
}

}  // namespace

// Any nonzero value is used as given. With 1, OrderedGrep searches on the calling thread alone.
GrepTool::GrepTool(std::size_t threads)
    : ToolHandler(conversation::Tool::make("grep", "Search file contents with a regex pattern.",
                                           grep_parameters())),
      threads_(threads == 0 ? search_threads() : threads) {}

std::vector<PathAccess> GrepTool::affected_paths(const nlohmann::json& arguments) const {
  return {path_argument_access(arguments, PathAccessKind::Read)};
}

ToolOutput GrepTool::call(nlohmann::json arguments, const ToolContext& context,
                          const std::string& /*call_id*/,
                          const platform::CancelFlag& cancel) const {
  const std::string pattern = string_argument(arguments, "pattern");
  const std::string path_text =
      arguments.is_object() && arguments.contains("path") && arguments["path"].is_string()
          ? arguments["path"].get<std::string>()
          : std::string(".");
  // Path defaults to "." when absent or not a string. A resolution failure is returned as the
  // tool's error text.
  auto root = resolve_tool_path(context, path_text);
  if (!root) return ToolOutput::error(root.error());

  // Absent and 0 both become 1, so offset - 1 below never underflows.
  const std::uint64_t offset =
      std::max<std::uint64_t>(count_argument(arguments, "output_offset").value_or(1), 1);
  const std::uint64_t limit = count_argument(arguments, "output_limit").value_or(kDefaultGrepLimit);

  auto matcher = GrepMatcher::compile(pattern);
  if (!matcher) return ToolOutput::error(fmt::format("Invalid regex: {}", matcher.error()));

  // Records needed to fill the page: offset 11 and limit 50 give 60, and the page is records 10 to
  // 59. The - 1 cannot wrap because offset is at least 1.
  const std::uint64_t stop_count = capped_sum(offset, limit) - 1;
  GrepRecords records;
  // Offset 1 with limit 0 gives 0, and no walk runs at all.
  if (stop_count > 0) {
    OrderedGrep search(*matcher, stop_count, context.working_dir.string(), cancel, threads_);
    platform::walk_directory(
        *root, {platform::default_global_git_excludes()}, [&](const platform::WalkEntry& entry) {
          // Checked per entry, so a cancel stops the walk even while files are still queued.
          if (cancel.is_set()) return platform::WalkStep::Stop;
          // Entries of these kinds are not searched themselves.
          if (entry.kind == platform::EntryKind::Directory ||
              entry.kind == platform::EntryKind::Other) {
            return platform::WalkStep::Continue;
          }
          // A link is searched only when what it leads to lies inside the allowed folders, so
          // a link in the tree cannot expose a file from elsewhere.
          if (entry.kind == platform::EntryKind::Symlink &&
              !resolve_tool_path(context, entry.path)) {
            return platform::WalkStep::Continue;
          }
          // add returns false once stop_count records are in, which ends the walk early.
          return search.add(entry.path) ? platform::WalkStep::Continue : platform::WalkStep::Stop;
        });
    // Waits for every queued file and keeps at most stop_count records.
    records = search.finish();
  }

  // Start is clamped to what was found: 7 records with offset 11 give start 7, equal to end, hence
  // "No matches found."
  const std::size_t start = std::min<std::uint64_t>(records.size(), offset - 1);
  // For example, 60 records with offset 11 and limit 50 give start 10 and end 60.
  const std::size_t end = std::min<std::uint64_t>(records.size(), capped_sum(start, limit));
  if (start >= end) return ToolOutput::success("No matches found.");
  return ToolOutput::success(records.join(start, end));
}

}  // namespace quorvel::agent_core
