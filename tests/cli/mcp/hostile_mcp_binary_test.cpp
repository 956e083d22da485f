// The built program with MCP servers whose messages hold millions of values: a 66 MB line over
// standard streams, a 64 KB gzip body that decodes to 66 MB over streamable HTTP. The run goes on
// without the server's tools, within a bounded peak of memory, and a stop signal that comes while
// such a body is read ends the program at once. And a server whose tools have schemas of a
// quarter of a mebibyte of empty objects: they are announced, offered and checked as any, within
// a peak bounded by their text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "cli/headless_fixture.h"
#include "mcp_client/fake_mcp_server.h"
#include "support/bulky_json.h"

namespace quorvel::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The peak a run may reach while it refuses such a message (it was 2.4 GB before values were
// counted).
constexpr long kPeakLimitKib = 500 * 1024;

// An MCP server over HTTP whose tools/list answer is 22 million empty objects before the answer:
// some 64 KB gzip-encoded, 66 MB decoded. `answered` is set each time it sends that answer.
class GzipFloodServer {
 public:
  GzipFloodServer() {
    const std::string body = test_support::gzip(test_support::empty_objects(
        22'000'000, R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}}])"));
    server_.on("tools/list",
               [body, answered = answered_](const nlohmann::json&, httplib::Response& res) {
                 res.status = 200;
                 res.set_header("Content-Encoding", "gzip");
                 res.set_content(body, "application/json");
                 answered->store(true);
               });
  }
  std::string url() const { return server_.url(); }
  bool answered() const { return answered_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> answered_ = std::make_shared<std::atomic<bool>>(false);
  mcp_client::testing::FakeMcpServer server_;
};

class HostileMcpBinaryHeavy : public HeadlessBinary {
 protected:
  void write_config(const std::string& entry) {
    std::filesystem::create_directories(config_folder());
    std::ofstream(config_folder() / "config.toml") << "[[mcp_servers]]\nname = \"hostile\"\n"
                                                   << entry;
  }
  // With the warnings that say why the server failed.
  testing::ProgramResult run_logged(std::vector<std::string> args) {
    auto environment = env();
    environment["QUORVEL_LOG"] = "warn";
    args.insert(args.begin(), QUORVEL_BINARY);
    return testing::RunningProgram(args, environment, work_).finish();
  }
};

TEST_F(HostileMcpBinaryHeavy, AMessageOfTooManyValuesIsRefusedWithinABoundedPeak) {
  GzipFloodServer http;
  struct Case {
    const char* label;
    std::string entry;
  };
  const Case cases[] = {
      {"a 66 MB line over standard streams", "command = \"" +
                                                 std::string(QUORVEL_HOSTILE_MCP_SERVER) +
                                                 "\"\nargs = [\"--empties\", \"22000000\"]\n"},
      {"a 64 KB gzip body over HTTP", "url = \"" + http.url() + "\"\n"},
  };
  for (const auto& c : cases) {
    write_config(c.entry);
    provider_.enqueue(test_support::sse_reply(text_reply("All done.")));
    const auto result = run_logged({"-p", "hello"});
    EXPECT_EQ(result.status, 0) << c.label << ": " << result.err;
    EXPECT_THAT(result.out, HasSubstr("All done.")) << c.label;
    EXPECT_THAT(result.err, HasSubstr("message holds more than 1048576 values")) << c.label;
#if !defined(__SANITIZE_ADDRESS__)
    // A sanitized build keeps freed memory aside on purpose: its peak says nothing.
    EXPECT_LT(result.max_rss_kib, kPeakLimitKib) << c.label;
#endif
  }
}

TEST_F(HostileMcpBinaryHeavy, AStopSignalWhileABodyIsDecodedEndsTheProgramAtOnce) {
  for (const int signal : {SIGINT, SIGTERM}) {
    GzipFloodServer http;
    write_config("url = \"" + http.url() + "\"\n");
    auto child = start({"-p", "hello"});
    for (int i = 0; i < 3000 && !http.answered(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(http.answered());
    // By now the body has come and is being read (it took the whole tree of 22 million objects
    // and many seconds before values were counted and the reading saw the stop).
    std::this_thread::sleep_for(2s);
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(child.pid(), signal);
    const auto result = child.finish();
    const auto took = std::chrono::steady_clock::now() - signalled;
#if !defined(__SANITIZE_ADDRESS__)
    // Before the five seconds after which a stop signal ends the program by force, with room
    // for a machine four times busier than this one.
    EXPECT_LT(took, 4s) << "signal " << signal << ": " << result.err;
#else
    (void)took;
#endif
    if (signal == SIGTERM) {
      EXPECT_EQ(result.status, 128 + SIGTERM) << result.err;
    }
    EXPECT_THAT(result.err, ::testing::Not(HasSubstr("ending it now"))) << signal;
  }
}

TEST_F(HostileMcpBinaryHeavy, TwentyToolsOfQuarterMebibyteSchemasCostWhatTheirTextCosts) {
  // 20 schemas of 255 KiB, {"type":"object","x":[{},{},...]}, ten tools to a page so that no
  // page holds more values than a message may.
  write_config("command = \"" + std::string(QUORVEL_HOSTILE_MCP_SERVER) +
               "\"\nargs = [\"--tools\", \"20\", \"--schema-bytes\", \"261120\", \"--page\", "
               "\"10\"]\n");
  provider_.enqueue(test_support::sse_reply(
      tool_reply({{"c1", "select_tools", {{"names", {"mcp__hostile__tool_3"}}}}})));
  provider_.enqueue(test_support::sse_reply(
      tool_reply({{"c2", "mcp__hostile__tool_3", {{"note", "an object"}}},
                  {"c3", "mcp__hostile__tool_3", nlohmann::json::array({1})}})));
  provider_.enqueue(test_support::sse_reply(text_reply("All done.")));
  const auto result = run_logged({"--yes", "-p", "hello"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("All done."));

  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 3u) << result.err;
  // Every tool is announced; the loaded one is offered with its whole schema.
  std::string catalogue;
  for (const auto& message : requests[0].json["messages"]) {
    if (message["content"].is_string()) catalogue += message["content"].get<std::string>();
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_THAT(catalogue, HasSubstr("\nmcp__hostile__tool_" + std::to_string(i) + " ")) << i;
  }
  bool offered = false;
  for (const auto& tool : requests[1].json["tools"]) {
    if (tool["function"]["name"] != "mcp__hostile__tool_3") continue;
    offered = true;
    const auto& parameters = tool["function"]["parameters"];
    EXPECT_EQ(parameters["type"], "object");
    EXPECT_GT(parameters["x"].size(), 80'000u);
    EXPECT_GT(parameters.dump().size(), 250u * 1024);
  }
  EXPECT_TRUE(offered);
  // The call with an object reaches the server; the one with an array is refused by the schema.
  std::string results;
  for (const auto& message : requests[2].json["messages"]) {
    if (message["role"] == "tool") results += message["content"].dump() + "\n";
  }
  EXPECT_THAT(results, HasSubstr("called tool_3"));
  EXPECT_THAT(results, HasSubstr("Invalid arguments"));
#if !defined(__SANITIZE_ADDRESS__)
  // It was 830 MiB before schemas were kept as text.
  EXPECT_LT(result.max_rss_kib, 250 * 1024);
#endif
}

}  // namespace
}  // namespace quorvel::cli
