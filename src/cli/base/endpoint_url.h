#pragma once

#include <string>
#include <string_view>

#include "platform/net/url_display.h"

namespace quorvel::cli {

// The host of a URL, without user info, port or the brackets of an IPv6 address.
[[nodiscard]] std::string_view url_host(std::string_view url);

// "localhost", a name under ".localhost", 127.0.0.0/8, ::1 or an IPv4-mapped 127 address.
[[nodiscard]] bool is_loopback_host(std::string_view host);

// The URL's scheme is "http" (any letter case).
[[nodiscard]] bool is_plain_http(std::string_view url);

// A key sent to this URL would cross the network unencrypted: plain http to a host that is not
// loopback.
[[nodiscard]] bool exposes_key(std::string_view url);

using platform::url_for_display;

}  // namespace quorvel::cli
