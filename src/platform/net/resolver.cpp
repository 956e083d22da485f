/*
 * Resolves a host to addresses. A literal is returned at once; any other name goes through
 * getaddrinfo for stream sockets of either family. The results are copied into IpAddress values in
 * the order given, dropping repeats and entries of any other family.
 */
#include "platform/net/resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace quorvel::platform::net {

tl::expected<std::vector<IpAddress>, std::string> SystemResolver::resolve(
    std::string_view host, std::uint16_t port) const {
  // A literal skips the name checks and the lookup, so a one-element list comes back.
  if (auto literal = parse_ip_address(host)) return std::vector<IpAddress>{*literal};
  const std::string name(host);
  // An embedded NUL would cut the name short at c_str(), so such text is refused.
  if (name.empty() || name.find('\0') != std::string::npos) {
    return tl::unexpected(std::string("invalid host name"));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  // With EAI_SYSTEM the reason is in errno, not in the getaddrinfo code.
  if (rc != 0) {
    return tl::unexpected(std::string(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  }
  // The list is owned from here, so every return below frees it.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::vector<IpAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    IpAddress address;
    // The length check keeps the memcpy from reading past a shorter address structure.
    if (entry->ai_family == AF_INET &&
        entry->ai_addrlen >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
      sockaddr_in v4{};
      std::memcpy(&v4, entry->ai_addr, sizeof v4);
      address.family = IpAddress::Family::V4;
      std::memcpy(address.bytes.data(), &v4.sin_addr, 4);
    } else if (entry->ai_family == AF_INET6 &&
               entry->ai_addrlen >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
      sockaddr_in6 v6{};
      std::memcpy(&v6, entry->ai_addr, sizeof v6);
      address.family = IpAddress::Family::V6;
      std::memcpy(address.bytes.data(), &v6.sin6_addr, 16);
    } else {
      continue;
    }
    // Linear search keeps the first occurrence, so an address returned twice is listed once, in
    // its first place.
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(address);
    }
  }
  // May be empty when no entry was IPv4 or IPv6.
  return addresses;
}

}  // namespace quorvel::platform::net
