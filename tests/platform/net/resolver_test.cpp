/*
 * Exercises SystemResolver, which turns a host and port into a list of addresses or an error text,
 * and form_urlencode.
 */
#include "platform/net/resolver.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/net/form_urlencode.h"

namespace quorvel::platform::net {
namespace {

TEST(SystemResolverTest, AnswersLiteralsWithoutALookup) {
  SystemResolver resolver;
  // A literal comes back as the one address it names.
  auto v4 = resolver.resolve("198.51.100.7", 80);
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(*v4, std::vector<IpAddress>{IpAddress::v4(198, 51, 100, 7)});
  auto v6 = resolver.resolve("::1", 443);
  ASSERT_TRUE(v6.has_value());
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_EQ(to_string(v6->front()), "::1");
}

TEST(SystemResolverTest, ResolvesLocalhostToLoopbackOnly) {
  auto found = SystemResolver().resolve("localhost", 80);
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_FALSE(found->empty());
  // This depends on the host's name configuration, and every address it gives must be one the
  // address guard refuses.
  EXPECT_TRUE(std::all_of(found->begin(), found->end(),
                          [](const IpAddress& a) { return is_private_address(a); }));
}

TEST(SystemResolverTest, ReportsAnUnknownNameWithAText) {
  // The .invalid top-level domain never resolves.
  auto found = SystemResolver().resolve("no-such-host.invalid", 80);
  ASSERT_FALSE(found.has_value());
  EXPECT_FALSE(found.error().empty());
}

TEST(FormUrlencodeTest, EncodesBytesAsTheFormSerializerDoes) {
  // Letters, digits and *-._ stay as they are and a space becomes +. Every other byte, ~ and NUL
  // included, becomes % followed by two upper-case hex digits.
  EXPECT_EQ(form_urlencode("a b&\xC3\xA9"), "a+b%26%C3%A9");
  EXPECT_EQ(form_urlencode("AZaz09*-._"), "AZaz09*-._");
  EXPECT_EQ(form_urlencode("~/?=+%"), "%7E%2F%3F%3D%2B%25");
  EXPECT_EQ(form_urlencode(std::string("\0\xff", 2)), "%00%FF");
  EXPECT_EQ(form_urlencode(""), "");
}

}  // namespace
}  // namespace quorvel::platform::net
