/*
 * Checks parse_ip_address, is_private_address and to_string. The table gives each address with
 * whether the guard refuses it, and the text test gives the written form of each parsed input or
 * expects the parse to fail.
 */
#include "platform/net/address_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::platform::net {
namespace {

struct GuardCase {
  const char* address;
  bool refused;
};

class AddressGuardTest : public ::testing::TestWithParam<GuardCase> {};

TEST_P(AddressGuardTest, JudgesTheAddress) {
  const auto address = parse_ip_address(GetParam().address);
  ASSERT_TRUE(address.has_value()) << GetParam().address;
  EXPECT_EQ(is_private_address(*address), GetParam().refused) << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddressGuardTest,
    ::testing::Values(
        // IPv4 refused
        GuardCase{"127.0.0.1", true}, GuardCase{"10.1.2.3", true}, GuardCase{"172.16.0.1", true},
        GuardCase{"172.31.255.255", true}, GuardCase{"192.168.1.1", true},
        GuardCase{"169.254.169.254", true}, GuardCase{"100.64.0.1", true},
        GuardCase{"100.127.255.255", true}, GuardCase{"0.0.0.0", true}, GuardCase{"0.1.2.3", true},
        GuardCase{"255.255.255.255", true}, GuardCase{"224.0.0.1", true},
        GuardCase{"239.255.255.250", true}, GuardCase{"240.0.0.1", true},
        // IPv4 passing
        GuardCase{"172.15.255.255", false}, GuardCase{"172.32.0.1", false},
        GuardCase{"100.63.255.255", false}, GuardCase{"100.128.0.1", false},
        GuardCase{"169.253.0.1", false}, GuardCase{"192.167.1.1", false},
        GuardCase{"8.8.8.8", false}, GuardCase{"198.51.100.7", false},
        GuardCase{"223.255.255.255", false},
        // IPv6 refused
        GuardCase{"::1", true}, GuardCase{"::", true}, GuardCase{"fc00::1", true},
        GuardCase{"fd12:3456::1", true}, GuardCase{"fe80::1", true}, GuardCase{"febf::1", true},
        GuardCase{"ff02::1", true}, GuardCase{"::ffff:127.0.0.1", true},
        GuardCase{"::ffff:10.0.0.1", true}, GuardCase{"64:ff9b::7f00:1", true},
        GuardCase{"64:ff9b::a9fe:a9fe", true}, GuardCase{"64:ff9b:1:a00:1::", true},
        GuardCase{"64:ff9b:1::c0a8:101", true}, GuardCase{"2002:7f00:1::", true},
        GuardCase{"2002:a00:1::1", true},
        // IPv6 passing
        GuardCase{"fec0::1", false}, GuardCase{"2001:db8::1", false},
        GuardCase{"::ffff:8.8.8.8", false}, GuardCase{"64:ff9b::808:808", false},
        GuardCase{"2002:808:808::1", false}, GuardCase{"2606:4700::1111", false},
        GuardCase{"::2", false}));

TEST(AddressTextTest, ParsesAndWritesStandardForms) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Output is lower case with the first longest zero run shortened to ::, so 2001:DB8:0:0:1:0:0:1
  // becomes 2001:db8::1:0:0:1. A single zero group stays as it is, and an IPv4-mapped address is
  // written dotted.
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"0:0:0:0:0:0:0:1", "::1"},
                        Case{"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
                        Case{"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
                        Case{"::FFFF:7F00:1", "::ffff:127.0.0.1"}}) {
    const auto address = parse_ip_address(c.in);
    ASSERT_TRUE(address.has_value()) << c.in;
    EXPECT_EQ(to_string(*address), c.out);
  }
  // Only bare numeric addresses parse: host names, brackets, a zone suffix, stray spaces, and
  // short or out-of-range IPv4 are all refused.
  for (const char* bad : {"", "localhost", "[::1]", "1.2.3", "1.2.3.256", "::1%lo", "fe80::1 "}) {
    EXPECT_FALSE(parse_ip_address(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quorvel::platform::net
