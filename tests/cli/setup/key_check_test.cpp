#include "cli/setup/key_check.h"

#include <gtest/gtest.h>

#include <mutex>

#include "support/web_test_server.h"

namespace quorvel::cli::onboarding {
namespace {

using Kind = KeyCheck::Kind;

TEST(VerifyKey, TheModelsListingJudgesTheKey) {
  test_support::WebTestServer server;
  std::mutex mutex;
  std::vector<std::string> seen;
  server.server().Get(R"(/(\d+)/v1/models)",
                      [&](const httplib::Request& request, httplib::Response& response) {
                        {
                          std::lock_guard lock(mutex);
                          seen.push_back(request.get_header_value("Authorization"));
                        }
                        response.status = std::stoi(request.matches[1]);
                        response.set_content("{\"data\":[]}", "application/json");
                      });
  ASSERT_TRUE(server.start());

  const std::pair<int, KeyCheck> cases[] = {
      {200, {Kind::Accepted, {}}},
      {204, {Kind::Accepted, {}}},
      {401, {Kind::Rejected, {}}},
      {403, {Kind::Rejected, {}}},
      {404, {Kind::Unchecked, "HTTP 404 Not Found"}},
      {500, {Kind::Unreachable, "HTTP 500 Internal Server Error"}},
      {302, {Kind::Unreachable, "HTTP 302 Found"}},
  };
  for (const auto& [status, expected] : cases) {
    const KeyCheck check =
        verify_key(server.origin() + "/" + std::to_string(status) + "/v1//", "sk-test");
    EXPECT_EQ(check.kind, expected.kind) << status;
    EXPECT_EQ(check.reason, expected.reason) << status;
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), std::size(cases));
  for (const auto& header : seen) EXPECT_EQ(header, "Bearer sk-test");
}

TEST(VerifyKey, TheListingOfABaseUrlWithAQueryKeepsTheQuery) {
  test_support::WebTestServer server;
  std::mutex mutex;
  std::string query;
  server.server().Get("/v1/models", [&](const httplib::Request& request, httplib::Response&) {
    std::lock_guard lock(mutex);
    query = request.get_param_value("api-version");
  });
  ASSERT_TRUE(server.start());
  EXPECT_EQ(verify_key(server.origin() + "/v1/?api-version=2", "sk").kind, Kind::Accepted);
  std::lock_guard lock(mutex);
  EXPECT_EQ(query, "2");
}

TEST(VerifyKey, NoServerIsUnreachableWithoutTheUrlsSecrets) {
  test_support::WebTestServer server;
  ASSERT_TRUE(server.start());
  const std::string origin = server.origin();
  server.stop();
  const std::string url = "http://user:pw@" + origin.substr(7) + "/v1";
  const KeyCheck check = verify_key(url + "?token=t", "sk");
  EXPECT_EQ(check.kind, Kind::Unreachable);
  EXPECT_FALSE(check.reason.empty());
  EXPECT_EQ(check.reason.find("pw"), std::string::npos) << check.reason;
  EXPECT_EQ(check.reason.find("token"), std::string::npos) << check.reason;
}

}  // namespace
}  // namespace quorvel::cli::onboarding
