// The built program given a tool result far larger than the model's window: the next request
// still carries the user's prompt, and the result's beginning cut to fit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/headless_fixture.h"

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;
using test_support::sse_reply;
using ::testing::ElementsAre;

TEST_F(HeadlessBinary, ATwentyMegabyteResultKeepsThePromptAndIsSentCut) {
  // 20 MiB of numbered lines, without a final line end, so the result is the file itself.
  constexpr std::size_t kSize = std::size_t{20} << 20;
  std::string content;
  content.reserve(kSize + 64);
  for (std::size_t line = 0; content.size() < kSize; ++line) {
    content += "line " + std::to_string(line) + " of a very long log\n";
  }
  content.resize(kSize);
  content.back() = '.';
  std::ofstream(work_ / "huge.log", std::ios::binary) << content;

  provider_.enqueue(sse_reply(tool_reply({{"call_r", "read_file", {{"path", "huge.log"}}}})));
  provider_.enqueue(sse_reply(text_reply("Read it.")));
  const testing::ProgramResult result = run({"--yes", "-p", "what does huge.log say?"});
  ASSERT_EQ(result.status, 0) << result.err;

  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& sent = requests[1].json["messages"];
  std::vector<std::string> roles;
  for (const auto& message : sent) roles.push_back(message["role"].get<std::string>());
  ASSERT_THAT(roles, ElementsAre("system", "user", "assistant", "tool"));
  EXPECT_THAT(sent[1]["content"].dump(), ::testing::HasSubstr("what does huge.log say?"));

  const std::string tool_text = sent[3]["content"].get<std::string>();
  const std::string lead = "\n[Tool result cut to fit the context window: ";
  const std::size_t at = tool_text.rfind(lead);
  ASSERT_NE(at, std::string::npos) << tool_text.substr(0, 200);
  std::size_t kept = 0;
  std::size_t whole = 0;
  char end = 0;
  ASSERT_EQ(std::sscanf(tool_text.c_str() + at + lead.size(), "%zu of %zu bytes sent%c", &kept,
                        &whole, &end),
            3);
  EXPECT_EQ(end, ']');
  EXPECT_TRUE(tool_text.ends_with(" bytes sent]"));
  EXPECT_EQ(whole, kSize);
  EXPECT_EQ(at, kept);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, kSize / 8);
  EXPECT_EQ(tool_text.compare(0, kept, content, 0, kept), 0);

  // The records keep a reference to a blob that holds the whole result.
  const auto lines = records();
  ASSERT_EQ(lines.size(), 4u);
  const std::string reference = lines[2]["event"]["data"]["content"].dump();
  const std::string before_id = "<blob id=\\\"";
  const std::size_t id_at = reference.find(before_id);
  ASSERT_NE(id_at, std::string::npos) << reference;
  const std::string id = reference.substr(id_at + before_id.size(), 26);
  EXPECT_EQ(fs::file_size(records_file().parent_path() / "blobs" / id), kSize);
}

}  // namespace
}  // namespace quorvel::cli
