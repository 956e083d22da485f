/*
 * Cuts a URL down to scheme, host and path by slicing views, then replaces invalid UTF-8 in what
 * is kept.
 */
#include "platform/net/url_display.h"

#include <algorithm>

#include "platform/utf8.h"

namespace quorvel::platform {

std::string url_for_display(std::string_view url) {
  const auto scheme_end = url.find("://");
  // Without "://" nothing counts as scheme, and the whole text is searched for the authority.
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::string_view rest = url.substr(start);
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  // The last '@' ends user info, so "u:p@x@host" shows "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view path = rest.substr(authority_end);
  path = path.substr(0, path.find_first_of("?#"));
  std::string shown(url.substr(0, start));
  shown += authority;
  shown += path;
  return lossy_utf8(shown);
}

}  // namespace quorvel::platform
