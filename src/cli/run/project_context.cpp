#include "cli/run/project_context.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <limits>
#include <set>
#include <string_view>

#include "cli/base/mascot_glyph.h"
#include "cli/base/project_folder.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/path_confinement.h"
#include "platform/unicode_text.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"

namespace quorvel::cli::project_context {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kInstructionNames = {"AGENTS.md", "CLAUDE.md",
                                                               "agents.md", "claude.md"};
constexpr std::size_t kListedEntries = 100;
// Instruction files are meant to be read whole; this only stops a runaway file.
constexpr std::size_t kInstructionFileCap = 16 * 1024 * 1024;
constexpr std::uint64_t kDefaultBudgetTokens = 2048;

// One source that may give a section: read only when the assembly reaches it, and then no more
// of it kept than the budget can still take.
struct ContextCandidate {
  enum class Kind { File, AdditionalListing, CwdListing };
  Kind kind = Kind::File;
  fs::path path;
};

// What a source gives: its first `kept` characters, or all of it, and how many it has in all.
struct ContextText {
  std::string kept;
  std::uint64_t chars = 0;
};

struct ListingEntry {
  std::string name;
  std::uint64_t size = 0;
};

fs::path dedup_key(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path.empty() ? fs::path(".") : path, error);
  if (error) return path;
  return canonical;
}

// Where instruction files are looked for, and what decides whether one may be read.
struct InstructionSearch {
  // The repository root: folders inside it came with the repository.
  fs::path repository_root;
  std::ostream& warnings;
  // One folder can be reached twice (a relative project folder is searched as "" and "."): its
  // links are named once. The link itself, not where it leads, tells them apart.
  mutable std::set<fs::path> warned = {};

  // The four names in `dir`. When `dir` belongs to the repository, a file that leads out of
  // `found_in` (a committed link to the user's home folder) is skipped with a warning.
  void add_files(const fs::path& dir, const fs::path& found_in,
                 std::vector<ContextCandidate>& candidates) const {
    const bool from_repository = lies_within(found_in, repository_root);
    for (std::string_view name : kInstructionNames) {
      const fs::path path = dir / name;
      if (from_repository) {
        std::error_code error;
        if (!fs::exists(fs::symlink_status(path, error))) continue;
        if (!platform::stays_inside(path, found_in)) {
          if (warned.insert(dedup_key(dir) / name).second) {
            warnings << mascot_glyph(GlyphRole::Notice) << " warning: not reading "
                     << platform::display_path(path)
                     << ": it is a link in the repository that leads outside its folder\n";
          }
          continue;
        }
      }
      candidates.push_back({ContextCandidate::Kind::File, path});
    }
  }
};

// The working directory first, then each shorter path down to the empty path or the root.
std::vector<fs::path> directory_chain(const fs::path& working_dir) {
  std::vector<fs::path> chain{working_dir};
  fs::path current = working_dir;
  for (;;) {
    if (!current.has_relative_path()) break;
    fs::path shorter = current.parent_path();
    // "a/" has the parent "a": drop the empty last component as a removal of its own.
    if (shorter == current) break;
    current = std::move(shorter);
    chain.push_back(current);
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

bool context_is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return platform::is_white_space(c);
}

// Reads an instruction file as a stream: the whole of it is checked, as the file is taken only
// when all of it is UTF-8 and something is left once white space is trimmed from both ends, but
// of the trimmed text only the first `keep` characters stay in memory. None when the file gives
// no text (as read_instruction_file).
std::optional<ContextText> read_instruction_text(const fs::path& path, std::uint64_t keep) {
  // Opening a FIFO for reading waits for a writer unless it is opened without blocking.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  platform::UniqueFd file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(info.st_size) > kInstructionFileCap) return std::nullopt;
  const int status_flags = ::fcntl(file.get(), F_GETFL);
  if (status_flags < 0 || ::fcntl(file.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    return std::nullopt;
  }

  ContextText text;
  bool started = false;
  // Characters up to the last one that is not white space, and the bytes of `kept` they fill.
  std::uint64_t counted = 0;
  std::size_t trimmed_bytes = 0;
  std::size_t total = 0;
  // A character cut by the end of one read waits for the next.
  std::string pending;
  std::vector<char> buffer(64 * 1024);
  for (bool end = false; !end;) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    end = n == 0;
    total += static_cast<std::size_t>(n);
    // The size may change while the file is read: the cap holds for what is read.
    if (total > kInstructionFileCap) return std::nullopt;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    const std::string_view chunk = pending;
    std::size_t i = 0;
    // A sequence is at most four bytes: with four at hand, or at the end, each step is final.
    while (i < chunk.size() && (end || chunk.size() - i >= 4)) {
      const auto byte = static_cast<unsigned char>(chunk[i]);
      const platform::Utf8Char c = byte < 0x80 ? platform::Utf8Char{byte, 1, true}
                                               : platform::decode_utf8_char(chunk.substr(i));
      if (!c.valid) return std::nullopt;
      const std::string_view bytes = chunk.substr(i, c.size);
      i += c.size;
      const bool white = context_is_white_space(c.code_point);
      if (!started && white) continue;
      started = true;
      ++text.chars;
      if (text.chars <= keep) text.kept.append(bytes);
      if (!white) {
        counted = text.chars;
        trimmed_bytes = text.kept.size();
      }
    }
    pending.erase(0, i);
  }
  if (counted == 0) return std::nullopt;
  text.chars = counted;
  // Trailing white space kept before the end was known goes again.
  if (counted <= keep) text.kept.resize(trimmed_bytes);
  return text;
}

// Whether the folder's listing would hold a line, without building it.
bool has_listing(const fs::path& dir) {
  std::error_code error;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, error);
  if (error) return false;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    if (it->path().filename() == ".git") continue;
    std::error_code status_error;
    (void)it->symlink_status(status_error);
    if (!status_error) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> read_instruction_file(const fs::path& path) {
  auto text = read_instruction_text(path, std::numeric_limits<std::uint64_t>::max());
  if (!text) return std::nullopt;
  return std::move(text->kept);
}

std::string format_entry_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{:.1f}B", static_cast<double>(bytes));
  static constexpr std::array<std::string_view, 3> kUnits = {"KB", "MB", "GB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f}{}", value, kUnits[unit]);
}

std::optional<std::string> dir_listing(const fs::path& dir) {
  std::error_code error;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, error);
  if (error) return std::nullopt;
  std::vector<ListingEntry> entries;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    const fs::directory_entry& entry = *it;
    std::string name = platform::lossy_utf8(entry.path().filename().string());
    if (name == ".git") continue;
    std::error_code status_error;
    const fs::file_status status = entry.symlink_status(status_error);
    if (status_error) continue;
    std::uint64_t size = 0;
    if (!fs::is_directory(status) && !fs::is_symlink(status)) {
      size = entry.file_size(status_error);
      if (status_error) size = 0;
    }
    entries.push_back({std::move(name), size});
  }
  if (entries.empty()) return std::nullopt;
  std::sort(entries.begin(), entries.end(),
            [](const ListingEntry& a, const ListingEntry& b) { return a.name < b.name; });
  std::string out;
  const std::size_t shown = std::min(entries.size(), kListedEntries);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += '\n';
    out += entries[i].size == 0
               ? entries[i].name
               : fmt::format("{} ({})", entries[i].name, format_entry_size(entries[i].size));
  }
  if (entries.size() > kListedEntries) {
    out += fmt::format("\n... and {} more entries", entries.size() - kListedEntries);
  }
  return out;
}

std::optional<std::string> build(const Inputs& inputs, const FolderSources& sources) {
  return build(inputs, sources, std::cerr);
}

std::optional<std::string> build(const Inputs& inputs, const FolderSources& sources,
                                 std::ostream& warnings) {
  using Kind = ContextCandidate::Kind;
  const InstructionSearch search{repository_root(inputs.working_dir), warnings};
  // Every source is named first, so that each link passed over is told whatever the budget; the
  // files are read when the assembly reaches them.
  std::vector<ContextCandidate> candidates;
  if (auto home = user_profile_folder(sources)) {
    search.add_files(*home / ".agents", *home / ".agents", candidates);
  }
  if (auto config = application_folder(sources)) search.add_files(*config, *config, candidates);
  for (const fs::path& dir : directory_chain(inputs.working_dir)) {
    search.add_files(dir, dir, candidates);
    // A ".quorvel" that is itself a link out of the folder leads elsewhere as well.
    search.add_files(dir / ".quorvel", dir, candidates);
  }
  for (const fs::path& given : inputs.additional_dirs) {
    const fs::path dir = expand_tilde(given, sources.env);
    std::error_code error;
    if (!fs::is_directory(dir, error)) continue;
    search.add_files(dir, dir, candidates);
    candidates.push_back({Kind::AdditionalListing, dir});
  }
  candidates.push_back({Kind::CwdListing, inputs.working_dir});
  for (const fs::path& given : inputs.context_files) {
    candidates.push_back({Kind::File, expand_tilde(given, sources.env)});
  }

  // The text of a source, of which `keep` characters are wanted; with `listing_wanted` false, a
  // listing is only looked for, not built (its text then is empty).
  auto text_of = [](const ContextCandidate& candidate, std::uint64_t keep,
                    bool listing_wanted) -> std::optional<ContextText> {
    if (candidate.kind == Kind::File) return read_instruction_text(candidate.path, keep);
    if (!listing_wanted) {
      if (!has_listing(candidate.path)) return std::nullopt;
      return ContextText{};
    }
    auto listing = dir_listing(candidate.path);
    if (!listing) return std::nullopt;
    std::string content =
        candidate.kind == Kind::CwdListing
            ? fmt::format("<cwd_listing>\n{}\n</cwd_listing>", *listing)
            : fmt::format("<additional_dir_listing path=\"{}\">\n{}\n</additional_dir_listing>",
                          platform::display_path(candidate.path), *listing);
    const std::uint64_t chars = platform::count_chars(content);
    return ContextText{std::move(content), chars};
  };

  const std::uint64_t tokens = inputs.budget_tokens.value_or(kDefaultBudgetTokens);
  const std::uint64_t budget = tokens > std::numeric_limits<std::uint64_t>::max() / 4
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : tokens * 4;
  // Nothing fits: no section, and no note either.
  if (budget == 0) return std::nullopt;
  std::set<fs::path> seen;
  std::uint64_t used = 0;
  bool truncated = false;
  std::vector<std::string> sections;
  for (const ContextCandidate& candidate : candidates) {
    fs::path key = dedup_key(candidate.path);
    // A source already taken costs nothing, whether or not this form of it would give text.
    if (seen.contains(key)) continue;
    const std::uint64_t remaining = used >= budget ? 0 : budget - used;
    std::string header = fmt::format("<!-- From: {} -->\n", platform::display_path(candidate.path));
    const std::uint64_t header_chars = platform::count_chars(header);
    // Once the budget is spent, a source only has to show that it would give text: that is what
    // decides the note.
    const std::uint64_t keep = remaining > header_chars ? remaining - header_chars : 0;
    auto text = text_of(candidate, keep, remaining > 0);
    if (!text) continue;
    seen.insert(std::move(key));
    if (remaining == 0) {
      truncated = true;
      break;
    }
    const std::uint64_t cost = header_chars + text->chars;
    std::string section = std::move(header) + text->kept;
    if (cost <= remaining) {
      sections.push_back(std::move(section));
      used += cost;
      continue;
    }
    sections.emplace_back(platform::first_chars(section, static_cast<std::size_t>(remaining)));
    truncated = true;
    break;
  }
  if (sections.empty()) return std::nullopt;
  if (truncated) {
    platform::log_warn("quorvel::project_context",
                       "{} Project context exceeded the token budget and was truncated; consider "
                       "increasing project_context_budget_tokens",
                       mascot_glyph(GlyphRole::Notice));
    sections.emplace_back(
        "<!-- Note: additional project context was omitted because the budget was exhausted. "
        "-->");
  }
  std::string out;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += sections[i];
  }
  return out;
}

}  // namespace quorvel::cli::project_context
