// The GLM family's hosted services as entries of the server list: when they are added, in what
// form, and that a configured entry of the same name always wins.
#include "mcp_client/hosted_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvel::mcp_client {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> names_of(const std::vector<McpServerConfig>& servers) {
  std::vector<std::string> names;
  for (const auto& server : servers) names.push_back(server.name);
  return names;
}

// Runs the web adder and then the vision adder on `servers`, so added entries come in that order
// after any configured ones; the configuration directory is fixed so tests can see it reach the
// vision entry.
std::vector<McpServerConfig> hosted(const std::string& provider, std::optional<std::string> key,
                                    std::optional<std::string> vision_url,
                                    std::vector<McpServerConfig> servers = {}) {
  add_hosted_web_servers(provider, key, servers);
  add_hosted_vision_server(provider, key, servers, vision_url, "/home/u/.config/quorvel");
  return servers;
}

// A key, even an empty one, adds all three entries for "glm" and "zai"; with no key only a vision
// address adds anything; names match with their case, so "GLM" adds nothing, and other providers
// add nothing even with an address.
TEST(HostedServicesTest, WhichEntriesAreAdded) {
  const struct {
    const char* provider;
    std::optional<std::string> key;
    std::optional<std::string> vision_url;
    std::vector<std::string> names;
  } cases[] = {
      {"glm", "k", std::nullopt, {"zai_web_search", "zai_web_reader", "zai_vision"}},
      {"zai", "", std::nullopt, {"zai_web_search", "zai_web_reader", "zai_vision"}},
      {"glm", std::nullopt, std::nullopt, {}},
      {"glm", std::nullopt, "https://vision.example/mcp", {"zai_vision"}},
      {"GLM", "k", "https://vision.example/mcp", {}},
      {"kimi", "k", "https://vision.example/mcp", {}},
      {"openai", "k", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names_of(hosted(c.provider, c.key, c.vision_url)), c.names) << c.provider;
  }
}

TEST(HostedServicesTest, TheEntriesCarryTheKeyWhereTheirServerReadsIt) {
  const auto servers = hosted("glm", "the-key", std::nullopt);
  ASSERT_EQ(servers.size(), 3u);
  // Both web entries are addresses that carry the key as their bearer token, with a 30-second
  // start and a 60-second tool limit.
  EXPECT_EQ(servers[0].url, "https://api.z.ai/api/mcp/web_search_prime/mcp");
  EXPECT_EQ(servers[1].url, "https://api.z.ai/api/mcp/web_reader/mcp");
  for (const auto& web : {servers[0], servers[1]}) {
    EXPECT_EQ(web.token, "the-key");
    EXPECT_EQ(web.startup_timeout_ms, 30000u);
    EXPECT_EQ(web.tool_timeout_ms, 60000u);
  }
  const McpServerConfig& vision = servers[2];
  // Without an address the vision entry is a command started through npx with a pinned package; it
  // gets the key in its environment, not as a token, and runs in the directory passed to the
  // adder.
  EXPECT_EQ(vision.command, "npx");
  EXPECT_THAT(vision.args, ElementsAre("-y", "@z_ai/mcp-server@0.1.5"));
  EXPECT_EQ(vision.env, (std::map<std::string, std::string>{{"Z_AI_API_KEY", "the-key"}}));
  EXPECT_EQ(vision.token, std::nullopt);
  EXPECT_EQ(vision.working_directory, "/home/u/.config/quorvel");
  EXPECT_EQ(vision.startup_timeout_ms, 120000u);
  EXPECT_EQ(vision.tool_timeout_ms, 120000u);

  // The address form takes the variable as it is, blanks and all.
  const auto by_url = hosted("glm", "the-key", " https://vision.example/mcp ");
  EXPECT_EQ(by_url[2].url, " https://vision.example/mcp ");
  EXPECT_EQ(by_url[2].token, "the-key");
  EXPECT_EQ(by_url[2].command, std::nullopt);
  EXPECT_EQ(by_url[2].tool_timeout_ms, 60000u);
  // An empty address still counts as given: the entry is added in address form, and with no key it
  // has no token.
  EXPECT_EQ(hosted("glm", std::nullopt, "")[0].url, "");
  EXPECT_EQ(hosted("glm", std::nullopt, "")[0].token, std::nullopt);
}

TEST(HostedServicesTest, AConfiguredEntryOfTheSameNameWins) {
  McpServerConfig reader;
  reader.name = "zai_web_reader";
  reader.command = "my-reader";
  reader.disabled = true;
  McpServerConfig vision;
  vision.name = "zai_vision";
  vision.url = "https://mine.example/mcp";
  const auto servers = hosted("glm", "k", std::nullopt, {reader, vision});
  // Configured entries keep their place and contents, the disabled one too, and only the missing
  // web search entry is appended.
  EXPECT_THAT(names_of(servers), ElementsAre("zai_web_reader", "zai_vision", "zai_web_search"));
  EXPECT_EQ(servers[0], reader);
  EXPECT_EQ(servers[1], vision);
}

}  // namespace
}  // namespace quorvel::mcp_client
