// The token request: its form, how the endpoint's answer is read, and the endpoints it refuses
// to send a code and a verifier to.
#include "mcp_client/token_exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_authorization_server.h"
#include "platform/cancel_flag.h"
#include "support/web_test_server.h"

namespace quorvel::mcp_client {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A fixed instant lets each expected expiry be written exactly: an `expires_in` of 3600 must give
// `kNow + 1h`.
const platform::UtcTime kNow = *platform::parse_rfc3339("2026-06-01T12:00:00Z");

// Both 200 and 201 are read as success. Members the token has no field for, such as "scope", are
// dropped. An `expires_in` of 0 gives an expiry equal to now rather than no expiry.
TEST(TokenAnswerTest, TheAnswerGivesTheTokenAndItsExpiry) {
  auto token =
      read_token_answer(200, R"({"access_token":"t","expires_in":3600,"scope":"x"})", kNow);
  ASSERT_TRUE(token);
  // The fields are access token, token type, refresh token, expiry and bound address. An answer
  // never fills the address.
  EXPECT_EQ(*token, (OAuthToken{"t", std::nullopt, std::nullopt, kNow + 1h, std::nullopt}));
  auto full = read_token_answer(
      201, R"({"access_token":"t","token_type":"Bearer","refresh_token":"r","expires_in":0})",
      kNow);
  EXPECT_EQ(*full, (OAuthToken{"t", "Bearer", "r", kNow, std::nullopt}));

  // Anything but a non-negative integer that a time can hold leaves the expiry out.
  for (const char* expires_in :
       {"\"3600\"", "-1", "3600.5", "1e3", "null", "18446744073709551615", "9223372036854775807"}) {
    // Each odd `expires_in` still yields a token, so only the expiry is discarded, never the whole
    // answer. The two largest values are integers whose seconds a time point cannot hold.
    auto answer = read_token_answer(
        200, std::string(R"({"access_token":"t","expires_in":)") + expires_in + "}", kNow);
    ASSERT_TRUE(answer) << expires_in;
    EXPECT_EQ(answer->expires_at, std::nullopt) << expires_in;
  }
}

// A status outside 2xx, redirects included, is reported with its reason phrase and body. A 2xx
// body fails as a JSON error when it is not JSON, or an authorization error when it has no string
// `access_token` at the top level.
TEST(TokenAnswerTest, FailuresSayWhatTheEndpointDid) {
  const struct {
    std::uint16_t status;
    std::string body;
    std::string error;
  } cases[] = {
      {400, "B", "authorization failed: token endpoint returned 400 Bad Request: B"},
      {302, "moved", "authorization failed: token endpoint returned 302 Found: moved"},
      {500, "line one\nline two",
       "authorization failed: token endpoint returned 500 Internal "
       "Server Error: line one line two"},
      {400, std::string(300, 'x'),
       "authorization failed: token endpoint returned 400 Bad "
       "Request: " +
           std::string(200, 'x') + "..."},
      {200, "<html>", "JSON error: the token endpoint's answer is not JSON"},
      {200, R"({"token_type":"Bearer"})", "authorization failed: missing access_token"},
      {200, R"({"access_token":5})", "authorization failed: missing access_token"},
      {200, R"(["access_token"])", "authorization failed: missing access_token"},
  };
  // The fourth case shows the body trimming: 300 'x' characters come back as the first 200
  // followed by "...". The third case shows line feeds turned into spaces.
  for (const auto& c : cases) {
    auto token = read_token_answer(c.status, c.body, kNow);
    ASSERT_FALSE(token) << c.body;
    EXPECT_EQ(token.error().display(), c.error);
  }
}

// Each request the endpoint sees is recorded, and the endpoint answers with a bare access token.
// That is enough for the exchange to succeed.
TEST(TokenRequestTest, ItPostsTheFormAndNothingElse) {
  test_support::WebTestServer endpoint;
  std::vector<testing::TokenRequest> seen;
  endpoint.server().Post("/token", [&](const httplib::Request& req, httplib::Response& res) {
    testing::TokenRequest request;
    request.content_type = req.get_header_value("Content-Type");
    request.had_authorization = req.has_header("Authorization");
    request.fields = testing::form_fields(req.body, &request.field_order);
    seen.push_back(request);
    res.set_content(R"({"access_token":"fresh"})", "application/json; charset=utf-8");
  });
  ASSERT_TRUE(endpoint.start());
  McpOAuthConfig oauth;
  oauth.client_id = "client id";
  oauth.token_url = endpoint.origin() + "/token";
  auto cancel = std::make_shared<platform::CancelFlag>();

  auto token = exchange_code(oauth, "the code", "the-verifier", "http://127.0.0.1:8765", cancel);
  ASSERT_TRUE(token) << token.error().display();
  EXPECT_EQ(token->access_token, "fresh");
  // The ampersand only survives as one field value if the form encoding escapes it. The server
  // decodes it back to "s&cret".
  oauth.client_secret = "s&cret";
  ASSERT_TRUE(exchange_code(oauth, "c", "v", "r", cancel));

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_FALSE(seen[0].had_authorization);
  // The field order is fixed. A client secret is added only when configured, as a last form field,
  // and never as an Authorization header.
  EXPECT_THAT(seen[0].field_order,
              ElementsAre("grant_type", "code", "redirect_uri", "code_verifier", "client_id"));
  EXPECT_EQ(seen[0].fields["grant_type"], "authorization_code");
  EXPECT_EQ(seen[0].fields["code"], "the code");
  EXPECT_EQ(seen[0].fields["redirect_uri"], "http://127.0.0.1:8765");
  EXPECT_EQ(seen[0].fields["client_id"], "client id");
  EXPECT_THAT(seen[1].field_order, ElementsAre("grant_type", "code", "redirect_uri",
                                               "code_verifier", "client_id", "client_secret"));
  EXPECT_EQ(seen[1].fields["client_secret"], "s&cret");
  EXPECT_FALSE(seen[1].had_authorization);
}

// The 307 answer is reported as a failure with its empty body after the colon. `followed` stays 0
// only if the client does not repeat the POST at the Location.
TEST(TokenRequestTest, ARedirectIsNotFollowedAndAPlainHttpEndpointElsewhereIsNotContacted) {
  test_support::WebTestServer endpoint;
  int followed = 0;
  endpoint.server().Post("/token", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/elsewhere");
  });
  endpoint.server().Post("/elsewhere",
                         [&](const httplib::Request&, httplib::Response&) { ++followed; });
  ASSERT_TRUE(endpoint.start());
  McpOAuthConfig oauth;
  oauth.token_url = endpoint.origin() + "/token";
  auto cancel = std::make_shared<platform::CancelFlag>();
  auto redirected = exchange_code(oauth, "c", "v", "r", cancel);
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().display(),
            "authorization failed: token endpoint returned 307 Temporary Redirect: ");
  EXPECT_EQ(followed, 0);

  // A non-loopback host over plain http fails with a URL error rather than a transport error, so
  // the address is checked before any request.
  oauth.token_url = "http://auth.example/token";
  auto refused = exchange_code(oauth, "c", "v", "r", cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "URL error: token_url must use https unless its host is this machine (loopback)");
}

}  // namespace
}  // namespace quorvel::mcp_client
