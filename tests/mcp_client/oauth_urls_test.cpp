// The addresses of a sign-in: the authorisation request, which endpoints may be used, and the
// origin a stored token is tied to.
#include "mcp_client/oauth_urls.h"

#include <gtest/gtest.h>

namespace quorvel::mcp_client {
namespace {

McpServerConfig with_scopes(const std::string& scopes) {
  McpServerConfig config;
  config.oauth = McpOAuthConfig{};
  config.oauth->scopes = scopes;
  return config;
}

TEST(OAuthUrlsTest, TheAuthorizationRequestFollowsTheQueryAndFragmentItHas) {
  EXPECT_EQ(loopback_redirect_uri(8765), "http://127.0.0.1:8765");
  auto url = authorization_url("https://auth.example/authorize?tenant=a%20b#top", "client id",
                               loopback_redirect_uri(8765), "CH", "ST",
                               oauth_scopes(with_scopes("read  write")));
  ASSERT_TRUE(url) << url.error().display();
  EXPECT_EQ(*url,
            "https://auth.example/authorize?tenant=a%20b&response_type=code&client_id=client+id&"
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A8765&code_challenge=CH&code_challenge_method="
            "S256&state=ST&scope=read+write#top");
  auto bare = authorization_url("https://auth.example/a", "c", "r", "CH", "ST", {});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->find("scope="), std::string::npos) << *bare;
  EXPECT_EQ(authorization_url("not a url", "c", "r", "CH", "ST", {}).error().kind,
            OAuthError::Kind::Url);
}

TEST(OAuthUrlsTest, ScopesAreSplitAtWhiteSpace) {
  const struct {
    const char* text;
    std::vector<std::string> scopes;
  } cases[] = {{"", {}}, {" \t ", {}}, {"read", {"read"}}, {" read \n write  ", {"read", "write"}}};
  for (const auto& c : cases) EXPECT_EQ(oauth_scopes(with_scopes(c.text)), c.scopes) << c.text;
  EXPECT_TRUE(oauth_scopes(McpServerConfig{}).empty());
}

TEST(OAuthUrlsTest, EndpointsUseHttpsUnlessTheyAreOnThisMachine) {
  const struct {
    const char* url;
    bool usable;
  } cases[] = {
      {"https://auth.example/token", true},
      {"HTTPS://Auth.Example/token", true},
      {"http://127.0.0.1:9000/token", true},
      {"http://127.9.8.7/token", true},
      {"http://localhost:9000/token", true},
      {"http://[::1]:9000/token", true},
      {"http://auth.example/token", false},
      {"http://127.0.0.1.nip.io/token", false},
      {"http://10.0.0.1/token", false},
      {"ftp://auth.example/token", false},
      {"/token", false},
  };
  for (const auto& c : cases) {
    auto checked = check_endpoint_url(c.url, "token_url");
    EXPECT_EQ(checked.has_value(), c.usable) << c.url;
  }
  EXPECT_EQ(check_endpoint_url("http://auth.example/token", "token_url").error().display(),
            "URL error: token_url must use https unless its host is this machine (loopback)");
}

TEST(OAuthUrlsTest, ATokenIsBoundToSchemeHostPortAndPath) {
  const struct {
    const char* url;
    std::optional<std::string> bound;
  } cases[] = {
      {"https://MCP.Example/mcp?x=1#f", "https://mcp.example:443/mcp"},
      {"https://user:secret@mcp.example/mcp", "https://mcp.example:443/mcp"},
      {"http://127.0.0.1:8080/mcp/other", "http://127.0.0.1:8080/mcp/other"},
      {"http://host", "http://host:80/"},
      {"http://host/", "http://host:80/"},
      {"ftp://host/mcp", std::nullopt},
      {"nothing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(token_binding_url(c.url), c.bound) << c.url;
}

}  // namespace
}  // namespace quorvel::mcp_client
