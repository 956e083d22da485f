// A local server whose tools/list answer comes as the last element of a 3 MB batch line of a
// million empty objects (within the values a message may hold): the answer is read, and closing
// the client while the server keeps writing such lines ends the reading at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mcp_client/mcp_client.h"

namespace quorvel::mcp_client {
namespace {

using namespace std::chrono_literals;

class StdioLongLineTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvel-mcp-long-line-XXXXXX";
    root_ = mkdtemp(pattern);
    options_.log_folder = root_ / "logs";
    options_.stop_grace = 300ms;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
  ConnectOptions options_;
};

TEST_P(StdioLongLineTest, TheAnswerAtTheEndOfTheLineIsRead) {
  const bool flood = GetParam();
  std::vector<std::string> args;
  if (flood) args.push_back("--flood");
  auto client = McpClient::connect_stdio(QUORVEL_HOSTILE_MCP_SERVER, args, {}, "hostile", options_,
                                         60s, nullptr);
  ASSERT_TRUE(client) << client.error().display();
  auto tools = (*client)->list_tools("hostile", 60s, nullptr);
  ASSERT_TRUE(tools) << tools.error().display();
  EXPECT_TRUE(tools->empty());
  // With the flood the reader is busy with the next line by now; closing must not wait for it.
  (*client)->close();
}

INSTANTIATE_TEST_SUITE_P(OneLineOrAFlood, StdioLongLineTest, ::testing::Bool());

}  // namespace
}  // namespace quorvel::mcp_client
