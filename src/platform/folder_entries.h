#pragma once

#include <filesystem>
#include <functional>
#include <system_error>
#include <tl/expected.hpp>
#include <vector>

namespace quorvel::platform {

// The entries directly inside `folder` whose paths `wanted` accepts, each as `folder` joined with
// its name, in byte order of the names. A folder whose metadata cannot be read (it is not there)
// has none; one that exists but cannot be listed (a file, say) is the error. Entries that cannot
// be read while listing are passed over.
[[nodiscard]] tl::expected<std::vector<std::filesystem::path>, std::error_code> folder_entries(
    const std::filesystem::path& folder,
    const std::function<bool(const std::filesystem::path&)>& wanted);

}  // namespace quorvel::platform
