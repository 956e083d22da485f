#include "cli/base/endpoint_url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

#include "platform/unicode_text.h"

namespace quorvel::cli {

namespace {

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

// Where the authority begins: after "scheme://", else at the start.
std::size_t authority_start(std::string_view url) {
  // With no "://", the whole string is treated as the authority.
  const auto scheme_end = url.find("://");
  return scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
}

}  // namespace

std::string_view url_host(std::string_view url) {
  std::string_view rest = url.substr(authority_start(url));
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // rfind drops everything up to the last '@', so "u:p@ss@host" yields "host".
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed IPv6 host is returned without its brackets: "[::1]:8080" gives "::1". With no ']',
  // the rest after '[' is returned.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    return rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  }
  // The first ':' starts the port.
  return rest.substr(0, rest.find(':'));
}

bool is_loopback_host(std::string_view host) {
  std::string lowered = platform::to_lower(host);
  if (lowered == "localhost" || lowered.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, lowered.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, lowered.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool is_plain_http(std::string_view url) {
  return starts_with_ascii_nocase(url, "http://");
}

bool exposes_key(std::string_view url) {
  return is_plain_http(url) && !is_loopback_host(url_host(url));
}

}  // namespace quorvel::cli
