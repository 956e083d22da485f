#include "platform/folder_entries.h"

#include <algorithm>

namespace quorvel::platform {

namespace fs = std::filesystem;

tl::expected<std::vector<fs::path>, std::error_code> folder_entries(
    const fs::path& folder, const std::function<bool(const fs::path&)>& wanted) {
  std::vector<fs::path> entries;
  std::error_code error;
  // Only whether the metadata can be read matters: a folder that is not there is no failure.
  [[maybe_unused]] const auto status = fs::status(folder, error);
  if (error) return entries;
  fs::directory_iterator it(folder, error);
  if (error) return tl::unexpected(error);
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    fs::path path = folder / it->path().filename();
    if (wanted(path)) entries.push_back(std::move(path));
  }
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return entries;
}

}  // namespace quorvel::platform
