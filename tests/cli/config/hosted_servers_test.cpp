// The hosted Z.ai services in a GLM run: the provider and key they are set up with, the entries
// that join the configured servers, and (only where the pinned vision package is installed) the
// vision server's start.
#include "cli/config/hosted_servers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "mcp_client/hosted_services.h"
#include "mcp_client/mcp_manager.h"

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

Cli options(std::vector<std::string> words) {
  words.insert(words.begin(), "quorvel");
  return *Cli::try_parse(words, MapEnvironment{});
}

std::vector<std::string> names_of(const std::vector<McpServerConfig>& servers) {
  std::vector<std::string> names;
  for (const auto& server : servers) names.push_back(server.name);
  return names;
}

TEST(HostedServersTest, ProviderGlmWithAKeyAddsTheHostedEntries) {
  char pattern[] = "/tmp/quorvel-hosted-XXXXXX";
  const fs::path root = mkdtemp(pattern);
  const fs::path app = root / "config" / "quorvel";
  McpServerConfig mine;
  mine.name = "mine";
  mine.command = "my-server";
  std::vector<McpServerConfig> servers = {mine};

  const MapEnvironment env;
  const HostedAccess access = hosted_access(options({"--provider", "glm", "--api-key", "k1"}), env);
  EXPECT_EQ(access.provider, "glm");
  EXPECT_EQ(access.key, "k1");
  add_hosted_servers(access, env, app, servers);
  EXPECT_THAT(names_of(servers),
              ElementsAre("mine", "zai_web_search", "zai_web_reader", "zai_vision"));
  EXPECT_EQ(servers[1].token, "k1");
  // The vision package starts in the program's own folder, made private, not in the repository.
  EXPECT_EQ(servers[3].working_directory, app);
  struct stat info {};
  ASSERT_EQ(::stat(app.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  fs::remove_all(root);
}

TEST(HostedServersTest, TheKeyAndProviderComeFromTheEnvironmentWhenTheOptionsHaveNone) {
  const struct {
    std::map<std::string, std::string, std::less<>> env;
    std::string provider;
    std::optional<std::string> key;
  } cases[] = {
      {{{"QUORVEL_PROVIDER", " glm "}, {"ZAI_API_KEY", " z "}}, "glm", "z"},
      {{{"QUORVEL_PROVIDER", "zai"}, {"QUORVEL_ZAI_API_KEY", "q"}, {"ZAI_API_KEY", "z"}},
       "zai",
       "q"},
      {{{"QUORVEL_ZAI_API_KEY", "  "}, {"QUORVEL_API_KEY", "a"}}, "kimi", "a"},
      {{{"KIMI_API_KEY", "k"}}, "kimi", std::nullopt},
  };
  for (const auto& c : cases) {
    const HostedAccess access = hosted_access(options({}), MapEnvironment(c.env));
    EXPECT_EQ(access.provider, c.provider);
    EXPECT_EQ(access.key, c.key) << c.provider;
  }
  std::vector<McpServerConfig> servers;
  MapEnvironment vision_env;
  vision_env.set("Z_AI_VISION_MCP_URL", "");
  add_hosted_servers({"glm", std::nullopt}, vision_env, std::nullopt, servers);
  ASSERT_THAT(names_of(servers), ElementsAre("zai_vision"));
  EXPECT_EQ(servers[0].url, "");
}

// The pinned package is the GLM provider's, fetched by npx from the npm registry; this machine
// does not install it, so its start is tried only where it is installed already.
TEST(HostedServersTest, ThePinnedVisionPackageStartsWhereItIsInstalled) {
  const std::string pinned(mcp_client::kHostedVisionPackage);
  const std::string package = pinned.substr(0, pinned.rfind('@'));
  bool installed = false;
  for (const char* root : {"/usr/local/lib/node_modules", "/usr/lib/node_modules"}) {
    installed |= fs::exists(fs::path(root) / package / "package.json");
  }
  if (!installed) GTEST_SKIP() << pinned << " is not installed here";
  std::vector<McpServerConfig> servers;
  add_hosted_servers({"glm", "test-key"}, MapEnvironment{}, std::nullopt, servers);
  mcp_client::McpManager manager({servers.back()});
  manager.start();
  const auto kind = [&] { return manager.server("zai_vision")->status().kind; };
  for (int i = 0; i < 1200 && kind() == mcp_client::ServerStatus::Kind::Pending; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(kind(), mcp_client::ServerStatus::Kind::Connected);
}

}  // namespace
}  // namespace quorvel::cli
