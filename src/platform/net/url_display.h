#pragma once

#include <string>
#include <string_view>

namespace quorvel::platform {

// The URL as it may be shown: without user info, query and fragment, which can carry secrets.
// Invalid UTF-8 is replaced.
[[nodiscard]] std::string url_for_display(std::string_view url);

}  // namespace quorvel::platform
