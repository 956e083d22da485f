#pragma once

#include <string>
#include <string_view>

namespace quorvel::platform::net {

// The application/x-www-form-urlencoded byte serializer of the WHATWG URL standard over the
// text's bytes: A-Z, a-z, 0-9 and "*-._" stay, a blank becomes "+", every other byte "%XX" with
// upper-case digits.
[[nodiscard]] std::string form_urlencode(std::string_view text);

}  // namespace quorvel::platform::net
