/*
 * Checks how json_rpc::parse reads a peer's text. Nesting up to kMaxDepth is accepted, while
 * deeper nesting, malformed or trailing text and too many values are refused, each with its own
 * message. Bytes that are not UTF-8 are replaced, and a set cancel flag stops the read.
 */
#include "mcp_client/json_rpc.h"

#include <gtest/gtest.h>

#include <string>

#include "conversation/outside_json.h"
#include "platform/cancel_flag.h"

namespace quorvel::mcp_client {
namespace {

// `levels` nested empty arrays: 3 gives "[[[]]]".
std::string arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(JsonRpcParse, ReadsAPeersTextOrSaysWhyNot) {
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  std::string many = "[";
  // One outer array holding kMaxStoredNodes + 1 objects, which is more values than the limit
  // allows.
  for (std::size_t i = 0; i < conversation::kMaxStoredNodes; ++i) many += "{},";
  many += "{}]";
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", ""},
      {arrays(json_rpc::kMaxDepth), ""},
      {arrays(json_rpc::kMaxDepth + 1), "message nested too deeply"},
      {R"({"jsonrpc":"2.0",)", "message is not valid JSON"},
      {"[{},{}] trailing", "message is not valid JSON"},
      {many, "message holds more than 1048576 values"},
  };
  for (const auto& c : cases) {
    auto parsed = json_rpc::parse(c.text);
    EXPECT_EQ(parsed ? std::string() : parsed.error().text, c.error) << c.text.substr(0, 80);
  }
  // Bytes that are not UTF-8 are replaced, not refused.
  auto replaced = json_rpc::parse("\"a\xff\"");
  ASSERT_TRUE(replaced) << replaced.error().text;
  EXPECT_EQ(*replaced, "a\xef\xbf\xbd");
}

TEST(JsonRpcParse, GivesUpOnceStopped) {
  std::string batch = "[";
  for (int i = 0; i < 100'000; ++i) batch += "{},";
  batch += "{}]";
  platform::CancelFlag stop;
  // Already set before the call, the flag makes a parse of 100,001 objects fail with "reading
  // stopped".
  stop.set();
  auto parsed = json_rpc::parse(batch, &stop);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text, "reading stopped");
}

}  // namespace
}  // namespace quorvel::mcp_client
