/*
 * Resolves paths given to tools into canonical absolute paths and checks them against the working
 * directory and the allowed directories. canonical_tool_path joins a relative path to the working
 * directory and follows dangling links hop by hop. Otherwise it canonicalises the parent with
 * realpath and appends the last name, so a file not yet created still gets a resolved location.
 * The new-file variants fall back to below_missing_parents when parent folders are missing.
 * Existing roots are compared in canonical form, component by component.
 */
#include "agent_core/tools/path_resolution.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "agent_core/tools/tool_handler.h"
#include "platform/utf8.h"

namespace quorvel::agent_core {
namespace fs = std::filesystem;
namespace {

// Links followed for a path whose last component is a dangling link, as the system's own limit.
constexpr int kMaxLinkHops = 40;

std::string display(const fs::path& path) {
  return platform::lossy_utf8(path.native());
}

std::string failed(const fs::path& joined, std::string_view reason) {
  return fmt::format("Failed to resolve {}: {}", display(joined), reason);
}

std::string os_reason(int error) {
  return std::strerror(error);
}

bool exists_following_links(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool is_link(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// realpath with a null buffer allocates the result, which the unique_ptr frees; on failure errno
// is returned.
tl::expected<fs::path, int> real_path(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) {
    return tl::make_unexpected(errno);
  }
  return fs::path(resolved.get());
}

tl::expected<fs::path, int> read_link(const fs::path& path) {
  std::string buffer(256, '\0');
  while (true) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) {
      return tl::make_unexpected(errno);
    }
    // A result that fills the whole buffer may have been cut short, so the buffer doubles and
    // readlink runs again until the text fits with room to spare.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The path's components without empty and "." ones, which name nothing.
std::vector<std::string> components(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The loop also runs at start equal to the size, so a trailing '/' gives an empty last piece
  // that is dropped. Example: "a//./b/" gives a and b.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string part = text.substr(start, end - start);
    if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  return parts;
}

struct Split {
  std::optional<fs::path> parent;   // none: the path is a root or empty
  std::optional<std::string> name;  // none: the path ends in ".."
};

Split split_last(const fs::path& path) {
  const std::string& text = path.native();
  std::vector<std::string> parts = components(text);
  bool absolute = !text.empty() && text.front() == '/';
  if (parts.empty()) {
    return {};
  }
  Split split;
  // Examples: "/x/./y/z" gives parent "/x/y" and name "z"; "y/.." gives parent "y" and no name;
  // "/" gives neither.
  std::string parent = absolute ? "/" : "";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!parent.empty() && parent.back() != '/') {
      parent += '/';
    }
    parent += parts[i];
  }
  split.parent = fs::path(parent);
  if (parts.back() != "..") {
    split.name = parts.back();
  }
  return split;
}

fs::path join(const fs::path& working_dir, std::string_view path) {
  fs::path given{std::string(path)};
  if (!path.empty() && path.front() == '/') {
    return given;
  }
  return working_dir / given;
}

bool starts_with(const fs::path& path, const fs::path& root) {
  std::vector<std::string> path_parts = components(path.native());
  std::vector<std::string> root_parts = components(root.native());
  bool path_absolute = !path.native().empty() && path.native().front() == '/';
  bool root_absolute = !root.native().empty() && root.native().front() == '/';
  // Components are compared, not characters, so /a/b starts with /a but /ab does not. ".." is
  // compared literally.
  if (path_absolute != root_absolute || root_parts.size() > path_parts.size()) {
    return false;
  }
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (root_parts[i] != path_parts[i]) {
      return false;
    }
  }
  return true;
}

bool inside_roots(const fs::path& resolved, const fs::path& working_dir,
                  const std::vector<fs::path>& allowed_dirs) {
  // An existing root is canonicalised first, so both sides are compared in the same resolved form;
  // a missing root is compared as written.
  auto accepts = [&](const fs::path& root) {
    if (exists_following_links(root)) {
      auto canonical_root = real_path(root);
      return canonical_root && starts_with(resolved, *canonical_root);
    }
    return starts_with(resolved, root);
  };
  if (accepts(working_dir)) return true;
  for (const fs::path& root : allowed_dirs) {
    if (accepts(root)) return true;
  }
  return false;
}

bool exists_no_follow(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Where a file lands whose parent folders are still to be made: the deepest existing ancestor,
// resolved, with the missing names below it. None when only the last component is missing (the
// plain resolution covers that) or when the missing part holds a "..", which nothing can resolve.
std::optional<fs::path> below_missing_parents(const fs::path& working_dir, std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string joined = join(working_dir, path).native();
  const std::vector<std::string> parts = components(joined);
  const bool absolute = !joined.empty() && joined.front() == '/';
  std::size_t existing = parts.size();
  fs::path ancestor;
  // Walks back from the parent of the last name to the deepest ancestor that exists, without
  // following a final link. For a relative path whose parts are all missing, it stops at the empty
  // path.
  while (existing > 0) {
    --existing;
    ancestor = absolute ? fs::path("/") : fs::path();
    for (std::size_t i = 0; i < existing; ++i) ancestor /= parts[i];
    if (ancestor.empty() || exists_no_follow(ancestor)) break;
  }
  // Example: with /w existing, "/w/a/b/f.txt" leaves existing at 1 with three names missing,
  // giving the resolved /w plus a/b/f.txt. When only f.txt is missing, nothing is returned.
  if (parts.size() - existing < 2) return std::nullopt;
  for (std::size_t i = existing; i < parts.size(); ++i) {
    if (parts[i] == "..") return std::nullopt;
  }
  // The ancestor goes through the same resolution, so a link among the existing folders is
  // followed before the missing names are added.
  auto base = canonical_tool_path(working_dir, ancestor.native());
  if (!base) return std::nullopt;
  fs::path target = *base;
  for (std::size_t i = existing; i < parts.size(); ++i) target /= parts[i];
  return target;
}

}  // namespace

tl::expected<fs::path, std::string> canonical_tool_path(const fs::path& working_dir,
                                                        std::string_view path) {
  const fs::path joined = join(working_dir, path);
  // The system would read such a path only up to the NUL and so name another file.
  if (path.find('\0') != std::string_view::npos) {
    return tl::make_unexpected(failed(joined, "path contains a NUL byte"));
  }
  fs::path current = joined;
  // Each pass does one of three things. It returns the real path of an existing target, stops at a
  // path that neither exists nor is a link, or steps to the target of a dangling link.
  for (int hop = 0;; ++hop) {
    if (exists_following_links(current)) {
      auto resolved = real_path(current);
      if (!resolved) {
        return tl::make_unexpected(failed(joined, os_reason(resolved.error())));
      }
      return *resolved;
    }
    if (!is_link(current)) {
      break;
    }
    // A dangling link: whatever is created through it lands at its target.
    if (hop == kMaxLinkHops) {
      return tl::make_unexpected(failed(joined, os_reason(ELOOP)));
    }
    auto target = read_link(current);
    if (!target) {
      return tl::make_unexpected(failed(joined, os_reason(target.error())));
    }
    // A relative link target is read against the link's own folder, not the working directory.
    if (target->native().empty() || target->native().front() != '/') {
      Split split = split_last(current);
      *target = split.parent.value_or(fs::path()) / *target;
    }
    current = *target;
  }

  Split split = split_last(current);
  if (!split.parent) {
    return tl::make_unexpected(failed(joined, "invalid path"));
  }
  fs::path base;
  // An empty parent means a bare relative name, which lies in the process's current directory.
  if (split.parent->empty()) {
    std::error_code error;
    base = fs::current_path(error);
    if (error) {
      return tl::make_unexpected(failed(joined, os_reason(error.value())));
    }
  } else {
    auto parent = real_path(*split.parent);
    if (!parent) {
      return tl::make_unexpected(failed(joined, os_reason(parent.error())));
    }
    base = *parent;
  }
  // A path ending in ".." is refused only after its parent has resolved, so a missing parent
  // reports the system's reason first.
  if (!split.name) {
    return tl::make_unexpected(failed(joined, "no file name"));
  }
  return base / *split.name;
}

tl::expected<fs::path, std::string> resolve_tool_path(const fs::path& working_dir,
                                                      const std::vector<fs::path>& allowed_dirs,
                                                      std::string_view path) {
  auto resolved = canonical_tool_path(working_dir, path);
  // A failed resolution is returned unchanged; the root check applies only to a resolved path.
  if (!resolved || inside_roots(*resolved, working_dir, allowed_dirs)) {
    return resolved;
  }
  return tl::make_unexpected(fmt::format(
      "Path {} is outside allowed directories (cwd and --allow-path)", display(*resolved)));
}

tl::expected<fs::path, std::string> canonical_new_file_path(const fs::path& working_dir,
                                                            std::string_view path) {
  auto resolved = canonical_tool_path(working_dir, path);
  if (resolved) return resolved;
  // Used only when plain resolution failed, so missing parent folders do not stop a path whose
  // folders will be made.
  if (auto mended = below_missing_parents(working_dir, path)) return *mended;
  return resolved;
}

tl::expected<fs::path, std::string> resolve_new_file_path(const ToolContext& context,
                                                          std::string_view path) {
  auto resolved = resolve_tool_path(context, path);
  if (resolved) return resolved;
  auto mended = below_missing_parents(context.working_dir, path);
  // The mended path must pass the same root check. Otherwise the first error is returned, whether
  // it came from resolution or from the root check.
  if (!mended || !inside_roots(*mended, context.working_dir, context.allowed_dirs)) {
    return resolved;
  }
  return *mended;
}

tl::expected<fs::path, std::string> resolve_tool_path(const ToolContext& context,
                                                      std::string_view path) {
  return resolve_tool_path(context.working_dir, context.allowed_dirs, path);
}

}  // namespace quorvel::agent_core
