#include "platform/path_confinement.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

namespace quorvel::platform {

namespace fs = std::filesystem;

namespace {

// Links followed one after another before a path counts as unresolvable, as the kernel does.
constexpr int kMaxLinkHops = 40;

// The absolute path with every link on the way replaced by its target, as the kernel would
// walk it. Unlike std::filesystem::weakly_canonical, a link whose target does not exist is
// still followed: where it points is what matters, not whether anything is there yet.
std::optional<fs::path> follow_links(const fs::path& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path.empty() ? fs::path(".") : path, error);
  if (error) return std::nullopt;
  fs::path resolved = absolute.root_path();
  // Components still to walk, the next one last.
  std::vector<fs::path> pending;
  auto push_components = [&pending](const fs::path& relative) {
    std::vector<fs::path> parts(relative.begin(), relative.end());
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push_components(absolute.relative_path());
  int hops = 0;
  while (!pending.empty()) {
    const fs::path part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      resolved = resolved.parent_path();
      continue;
    }
    fs::path next = resolved / part;
    if (!fs::is_symlink(fs::symlink_status(next, error))) {
      resolved = std::move(next);
      continue;
    }
    if (++hops > kMaxLinkHops) return std::nullopt;
    const fs::path target = fs::read_symlink(next, error);
    if (error) return std::nullopt;
    if (target.is_absolute()) resolved = target.root_path();
    push_components(target.relative_path());
  }
  return resolved;
}

}  // namespace

bool stays_inside(const fs::path& path, const fs::path& folder) {
  std::error_code error;
  const fs::path root = fs::canonical(folder.empty() ? fs::path(".") : folder, error);
  if (error) return false;
  const auto target = follow_links(path);
  if (!target) return false;
  // Compared by whole components, so "/work/app" does not contain "/work/application".
  const auto mismatch = std::mismatch(root.begin(), root.end(), target->begin(), target->end());
  return mismatch.first == root.end();
}

}  // namespace quorvel::platform
