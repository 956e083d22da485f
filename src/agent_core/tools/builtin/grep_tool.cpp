#include "agent_core/tools/builtin/grep_tool.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <optional>

#include "agent_core/tools/builtin/regular_file_read.h"
#include "agent_core/tools/builtin/tool_arguments.h"
#include "agent_core/tools/path_resolution.h"
#include "platform/cancel_flag.h"
#include "platform/utf8.h"
#include "platform/walker/dir_walker.h"

namespace quorvel::agent_core {
namespace {

constexpr std::uint64_t kDefaultLimit = 50;
constexpr std::size_t kReadChunk = std::size_t{256} * 1024;

nlohmann::json parameters() {
  return {{"properties",
           {{"output_limit", {{"description", "Max matches"}, {"type", "integer"}}},
            {"output_offset", {{"description", "1-based starting match"}, {"type", "integer"}}},
            {"path",
             {{"description", "Directory or file to search (default cwd)"}, {"type", "string"}}},
            {"pattern", {{"description", "Regex pattern"}, {"type", "string"}}}}},
          {"required", {"pattern"}},
          {"type", "object"}};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

class Search {
 public:
  Search(const RE2& regex, std::uint64_t stop_count, std::string working_dir)
      : regex_(regex), stop_count_(stop_count), working_dir_(std::move(working_dir)) {
    if (!working_dir_.empty() && working_dir_.back() != '/') working_dir_ += '/';
  }

  bool done() const { return records_.size() >= stop_count_; }
  const std::vector<std::string>& records() const { return records_; }

  // Streams one file through the matcher. Its records count only when the whole file turns out
  // to be UTF-8 text, so the result is what reading it whole and then matching would give.
  void search_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    // Only regular files: a FIFO or device would hang or never end.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return;
    }
    const std::size_t before = records_.size();
    display_ = display_path(path);
    line_number_ = 0;
    matching_ = true;
    const bool ok = stream(fd);
    ::close(fd);
    if (!ok) records_.resize(before);
  }

 private:
  bool stream(int fd) {
    std::string buffer;
    std::vector<char> chunk(kReadChunk);
    for (;;) {
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      buffer.append(chunk.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos;
           start = end + 1) {
        if (!line(std::string_view(buffer).substr(start, end - start), true)) return false;
      }
      buffer.erase(0, start);
      // One line longer than any text file we would read whole: treat the file as not text.
      if (buffer.size() > kMaxTextFileBytes) return false;
    }
    return buffer.empty() || line(buffer, false);
  }

  // A UTF-8 sequence never holds a "\n" byte, so checking line by line checks the whole file.
  bool line(std::string_view text, bool ended) {
    if (!platform::is_valid_utf8(text)) return false;
    ++line_number_;
    if (!matching_) return true;
    if (ended && !text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (RE2::PartialMatch(text, regex_)) {
      records_.push_back(fmt::format("{}:{}:{}", display_, line_number_, text));
      if (done()) matching_ = false;
    }
    return true;
  }

  std::string display_path(const std::string& path) const {
    std::string_view shown = path;
    if (shown.starts_with(working_dir_)) shown.remove_prefix(working_dir_.size());
    return platform::lossy_utf8(shown);
  }

  const RE2& regex_;
  std::uint64_t stop_count_;
  std::string working_dir_;
  std::vector<std::string> records_;
  std::string display_;
  std::uint64_t line_number_ = 0;
  bool matching_ = true;
};

}  // namespace

std::string translate_regex(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 4);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      out += c;
      out += pattern[++i];
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      // A "]" (or "^]") right after the opening is a member, not the end.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (pattern.substr(i).starts_with("(?<") && i + 3 < pattern.size() && pattern[i + 3] != '=' &&
        pattern[i + 3] != '!') {
      out += "(?P<";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

GrepTool::GrepTool()
    : ToolHandler(conversation::Tool::make("grep", "Search file contents with a regex pattern.",
                                           parameters())) {}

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
  auto root = resolve_tool_path(context, path_text);
  if (!root) return ToolOutput::error(root.error());

  const std::uint64_t offset =
      std::max<std::uint64_t>(count_argument(arguments, "output_offset").value_or(1), 1);
  const std::uint64_t limit = count_argument(arguments, "output_limit").value_or(kDefaultLimit);

  // RE2's \b, \d, \w and \s are ASCII-only while . and classes work on code points; the
  // patterns models write for source code rarely notice the difference.
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 regex(translate_regex(pattern), options);
  if (!regex.ok()) return ToolOutput::error(fmt::format("Invalid regex: {}", regex.error()));

  const std::uint64_t stop_count = saturating_add(offset, limit) - 1;
  Search search(regex, stop_count, context.working_dir.string());
  if (stop_count > 0) {
    platform::walk_directory(
        *root, {platform::default_global_git_excludes()}, [&](const platform::WalkEntry& entry) {
          if (cancel.is_set()) return platform::WalkStep::Stop;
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
          search.search_file(entry.path);
          return search.done() ? platform::WalkStep::Stop : platform::WalkStep::Continue;
        });
  }

  const auto& records = search.records();
  const std::size_t start = std::min<std::uint64_t>(records.size(), offset - 1);
  const std::size_t end = std::min<std::uint64_t>(records.size(), saturating_add(start, limit));
  if (start >= end) return ToolOutput::success("No matches found.");
  std::string text;
  for (std::size_t i = start; i < end; ++i) {
    if (i != start) text += '\n';
    text += records[i];
  }
  return ToolOutput::success(std::move(text));
}

}  // namespace quorvel::agent_core
