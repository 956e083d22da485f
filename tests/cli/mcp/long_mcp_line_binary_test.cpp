// The built program with an MCP server whose tools/list answer is one 3 MB line of a million
// empty objects before the real answer, and which then keeps writing such lines: the run reads
// the answer, gives its own, and ends; a stop signal ends it as it ends any run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cli/headless_fixture.h"

namespace quorvel::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class LongMcpLineBinary : public HeadlessBinary {
 protected:
  void write_server_entry() {
    std::filesystem::create_directories(config_folder());
    std::ofstream(config_folder() / "config.toml")
        << "[[mcp_servers]]\nname = \"hostile\"\ncommand = \"" << QUORVEL_HOSTILE_MCP_SERVER
        << "\"\nargs = [\"--flood\"]\n";
  }
};

TEST_F(LongMcpLineBinary, TheRunEndsAsItWouldWithoutTheServer) {
  struct Case {
    const char* label;
    int signal;  // 0: the run ends by itself
  };
  write_server_entry();
  for (const Case c : {Case{"normal end", 0}, Case{"SIGTERM", SIGTERM}}) {
    auto asked = std::make_shared<std::atomic<bool>>(false);
    provider_.on_request([asked](const auto&) { *asked = true; });
    test_support::ScriptedReply reply = test_support::sse_reply(text_reply("All done."));
    if (c.signal != 0) reply.delay_before_head = 20s;
    provider_.enqueue(reply);

    auto child = start({"-p", "hello"});
    // The server is asked for its tools before the model is asked anything.
    for (int i = 0; i < 6000 && !*asked; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(*asked) << c.label;
    if (c.signal != 0) ::kill(child.pid(), c.signal);
    const auto result = child.finish();
    if (c.signal == 0) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_THAT(result.out, HasSubstr("All done."));
    } else {
      EXPECT_EQ(result.status, 128 + c.signal) << result.err;
    }
  }
}

}  // namespace
}  // namespace quorvel::cli
