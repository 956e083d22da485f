#include "platform/net/address_guard.h"

#include <arpa/inet.h>

#include <cstring>

namespace quorvel::platform::net {
namespace {

bool is_private_v4(std::uint8_t a, std::uint8_t b) {
  return a == 0 ||                             // this network, 0.0.0.0 included
         a == 10 ||                            // private
         a == 127 ||                           // loopback
         (a == 169 && b == 254) ||             // link-local
         (a == 172 && b >= 16 && b <= 31) ||   // private
         (a == 192 && b == 168) ||             // private
         (a == 100 && b >= 64 && b <= 127) ||  // shared address space
         a >= 224;                             // multicast, reserved and limited broadcast
}

bool is_private_v4_at(const std::array<std::uint8_t, 16>& bytes, std::size_t first,
                      std::size_t second) {
  return is_private_v4(bytes[first], bytes[second]);
}

bool all_zero(const std::array<std::uint8_t, 16>& bytes, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// The local-use NAT64 prefix may be 48 to 96 bits long, and the IPv4 address sits in a different
// place for each length (RFC 6052, with byte 8 always skipped). Any placement that names a
// refused address refuses the whole address.
bool local_nat64_is_private(const std::array<std::uint8_t, 16>& b) {
  return is_private_v4_at(b, 6, 7) ||   // /48: bytes 6, 7, 9, 10
         is_private_v4_at(b, 7, 9) ||   // /56: bytes 7, 9, 10, 11
         is_private_v4_at(b, 9, 10) ||  // /64: bytes 9 to 12
         is_private_v4_at(b, 12, 13);   // /96: bytes 12 to 15
}

bool is_private_v6(const std::array<std::uint8_t, 16>& b) {
  const unsigned first_group = (unsigned{b[0]} << 8) | b[1];
  if (all_zero(b, 0, 10) && b[10] == 0xff && b[11] == 0xff) {
    return is_private_v4_at(b, 12, 13);  // IPv4-mapped
  }
  if (all_zero(b, 0, 15) && (b[15] == 0 || b[15] == 1)) return true;  // all-zero, loopback
  if ((first_group & 0xfe00) == 0xfc00) return true;                  // unique local
  if ((first_group & 0xffc0) == 0xfe80) return true;                  // link-local
  if (b[0] == 0xff) return true;                                      // multicast
  if (first_group == 0x0064 && b[2] == 0xff && b[3] == 0x9b) {
    if (all_zero(b, 4, 12)) return is_private_v4_at(b, 12, 13);    // 64:ff9b::/96
    if (b[4] == 0 && b[5] == 1) return local_nat64_is_private(b);  // 64:ff9b:1::/48
  }
  if (first_group == 0x2002) return is_private_v4_at(b, 2, 3);  // 6to4
  return false;
}

}  // namespace

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress address;
  address.family = Family::V4;
  address.bytes[0] = a;
  address.bytes[1] = b;
  address.bytes[2] = c;
  address.bytes[3] = d;
  return address;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress address;
  address.family = Family::V6;
  address.bytes = bytes;
  return address;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  const std::string terminated(text);
  if (terminated.find('\0') != std::string::npos) return std::nullopt;
  IpAddress address;
  if (::inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) {
    address.family = IpAddress::Family::V4;
    return address;
  }
  if (::inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) {
    address.family = IpAddress::Family::V6;
    return address;
  }
  return std::nullopt;
}

std::string to_string(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  const int family = address.family == IpAddress::Family::V4 ? AF_INET : AF_INET6;
  if (::inet_ntop(family, address.bytes.data(), text, sizeof text) == nullptr) return {};
  return text;
}

bool is_private_address(const IpAddress& address) {
  if (address.family == IpAddress::Family::V4) {
    return is_private_v4(address.bytes[0], address.bytes[1]);
  }
  return is_private_v6(address.bytes);
}

}  // namespace quorvel::platform::net
