#include "mcp_client/json_rpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace quorvel::mcp_client {
namespace {

std::string arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(JsonRpcParse, ReadsAPeersTextOrSaysWhyNot) {
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", ""},
      {arrays(json_rpc::kMaxDepth), ""},
      {arrays(json_rpc::kMaxDepth + 1), "message nested too deeply"},
      {R"({"jsonrpc":"2.0",)", "message is not valid JSON"},
      {"[{},{}] trailing", "message is not valid JSON"},
  };
  for (const auto& c : cases) {
    auto parsed = json_rpc::parse(c.text);
    EXPECT_EQ(parsed ? std::string() : parsed.error(), c.error) << c.text;
  }
  // Bytes that are not UTF-8 are replaced, not refused.
  auto replaced = json_rpc::parse("\"a\xff\"");
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(*replaced, "a\xef\xbf\xbd");
}

TEST(JsonRpcParse, GivesUpOnceStopped) {
  std::string batch = "[";
  for (int i = 0; i < 100'000; ++i) batch += "{},";
  batch += "{}]";
  std::atomic<bool> stop{true};
  auto parsed = json_rpc::parse(batch, &stop);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), "reading stopped");
}

}  // namespace
}  // namespace quorvel::mcp_client
