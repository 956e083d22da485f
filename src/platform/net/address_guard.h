#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform::net {

// One IP address. IPv4 addresses keep their four octets in the first four bytes.
struct IpAddress {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  std::array<std::uint8_t, 16> bytes{};

  [[nodiscard]] static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  [[nodiscard]] static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// An address literal: dotted IPv4 or IPv6 text without brackets or zone; none for anything else.
[[nodiscard]] std::optional<IpAddress> parse_ip_address(std::string_view text);

// Dotted IPv4, or the canonical IPv6 text of RFC 5952.
[[nodiscard]] std::string to_string(const IpAddress& address);

// True for an address that an outbound request on the model's behalf must not reach: this
// machine, the local networks, shared (carrier-grade NAT) space, link-local, multicast, reserved,
// broadcast and all-zero addresses. IPv6 forms that carry an IPv4 address (mapped, NAT64,
// 6to4) are judged by the IPv4 address inside them, since a gateway would deliver to it.
[[nodiscard]] bool is_private_address(const IpAddress& address);

}  // namespace quorvel::platform::net
