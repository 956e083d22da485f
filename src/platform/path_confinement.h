#pragma once

#include <filesystem>

namespace quorvel::platform {

// Whether `path`, with every link on the way followed, is `folder` (links followed too) or lies
// below it. A file that came with a repository and leads anywhere else (a link into the user's
// home folder, "../..") is not to be read on its behalf. A link is judged by where it points,
// whether or not anything is there; a part of the path that does not exist is taken as spelled.
// A folder that cannot be resolved contains nothing, and neither does a loop of links.
[[nodiscard]] bool stays_inside(const std::filesystem::path& path,
                                const std::filesystem::path& folder);

}  // namespace quorvel::platform
