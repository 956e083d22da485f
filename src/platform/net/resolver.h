#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/net/address_guard.h"

namespace quorvel::platform::net {

// Turns a host name into the addresses a connection to it may use.
class Resolver {
 public:
  virtual ~Resolver() = default;

  // Every address of `host` (a name or an address literal without brackets) for a stream
  // connection to `port`, in the order the name service gave them, without repeats. An error
  // carries a text for the user; an empty list is not an error.
  [[nodiscard]] virtual tl::expected<std::vector<IpAddress>, std::string> resolve(
      std::string_view host, std::uint16_t port) const = 0;
};

// The system's name service (getaddrinfo). An address literal is answered without a lookup.
class SystemResolver final : public Resolver {
 public:
  [[nodiscard]] tl::expected<std::vector<IpAddress>, std::string> resolve(
      std::string_view host, std::uint16_t port) const override;
};

}  // namespace quorvel::platform::net
