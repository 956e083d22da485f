/*
 * Starts the fake provider program as a child process and talks to it over real HTTP. The program
 * gets a script file of replies and a record path, and prints its base URL as the first line of
 * its stdout. It serves the scripted SSE body, writes each request it receives as one JSON line in
 * the record file, and ends once its stdin is closed. The second test checks the JSON-to-reply
 * conversion directly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lm_bridge/provider_core.h"
#include "platform/process.h"
#include "support/fake_provider.h"

namespace quorvel::lm_bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads one byte at a time and stops at the newline, so nothing past the first line is taken from
// the pipe; the newline itself is dropped.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') {
    line.push_back(c);
  }
  return line;
}

TEST(FakeProviderProgramTest, ServesAScriptAndRecordsRequests) {
  // The process id keeps concurrent runs from sharing one directory.
  fs::path dir = fs::temp_directory_path() / ("fake-provider-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string body = test_support::sse_body({test_support::text_chunk("scripted")});
  {
    std::ofstream script(dir / "script.json");
    // piece_size 3 makes the program write the body in 3-byte pieces, so the SSE events reach the
    // client split across many writes.
    script << nlohmann::json{{"replies", {{{"body", body}, {"piece_size", 3}}}}}.dump();
  }
  platform::ProcessOptions options;
  options.program = QUORVEL_FAKE_PROVIDER;
  options.arguments = {(dir / "script.json").string(), "--record",
                       (dir / "requests.jsonl").string()};
  // Stdin is a pipe so the test can close it later to end the program.
  options.stdin_mode = platform::StdioMode::Pipe;
  auto process = platform::SystemProcessLauncher().start(options);
  ASSERT_TRUE(process) << process.error().message;
  auto input = process->take_stdin();
  auto output = process->take_stdout();
  const std::string base_url = read_line(output.get());
  // rfind at position 0 only tests that the line starts with the loopback prefix.
  ASSERT_EQ(base_url.rfind("http://127.0.0.1:", 0), 0u) << base_url;

  {
    // Scoped so the client lets go of its kept-alive connection before the program ends.
    auto core = ProviderCore::create("openai", "m", base_url, "k", 10s);
    ASSERT_TRUE(core);
    auto stream = send_chat_request(*core, {{"model", "m"}}, true, nullptr);
    ASSERT_TRUE(stream) << stream.error().display();
    std::string text;
    while (auto item = stream->next()) {
      ASSERT_TRUE(*item);
      if (const auto* content = (*item)->get_if<StreamEvent::Content>()) {
        text += *content->part.as_text();
      }
    }
    EXPECT_EQ(text, "scripted");
  }

  input = platform::UniqueFd();  // end of input ends the program
  auto outcome = process->wait(platform::deadline_after(10s));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, platform::WaitOutcome::Kind::Exited);
  EXPECT_EQ(outcome->exit_code, 0);

  std::ifstream record(dir / "requests.jsonl");
  std::string line;
  // Each recorded request holds its path and its raw body as a string, which is parsed again to
  // compare it as JSON.
  ASSERT_TRUE(std::getline(record, line));
  auto request = nlohmann::json::parse(line);
  EXPECT_EQ(request["path"], "/v1/chat/completions");
  EXPECT_EQ(nlohmann::json::parse(request["body"].get<std::string>()),
            (nlohmann::json{{"model", "m"}}));
  fs::remove_all(dir);
}

TEST(FakeProviderProgramTest, ReplyFromJson) {
  auto reply = test_support::scripted_reply_from_json({{"status", 429},
                                                       {"headers", {{"Retry-After", "3"}}},
                                                       {"body", "abcdef"},
                                                       {"piece_size", 4},
                                                       {"cut_short", true}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 429);
  // "abcdef" with piece_size 4 gives one 4-byte piece followed by the 2 bytes that remain.
  EXPECT_EQ(reply->pieces, (std::vector<std::string>{"abcd", "ef"}));
  EXPECT_TRUE(reply->cut_short);
  // A status that is not a number makes the conversion fail.
  EXPECT_FALSE(test_support::scripted_reply_from_json({{"status", "x"}}));
}

}  // namespace
}  // namespace quorvel::lm_bridge
