// Long `extends` chains of profile files, as a repository or the user's folder may hold them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/headless_fixture.h"

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;
using test_support::sse_reply;
using ::testing::HasSubstr;

// Files c0 … c{links-1}, each extending the next; the last holds the only system prompt.
void write_profile_chain(const fs::path& folder, int links) {
  fs::create_directories(folder);
  for (int i = 0; i < links; ++i) {
    std::ofstream file(folder / ("c" + std::to_string(i) + ".yaml"));
    file << "name: c" << i << "\n";
    if (i + 1 < links) {
      file << "extends: c" << i + 1 << "\n";
    } else {
      file << "system_prompt: end\n";
    }
  }
}

// A call per link overflowed the stack: the run ended with SIGSEGV, printing nothing.
TEST_F(HeadlessBinary, AModelsSubagentOfARepositorysLongProfileChainRuns) {
  write_profile_chain(work_ / ".quorvel" / "profiles", 12'000);
  provider_.enqueue(sse_reply(
      tool_reply({{"call1", "agent", nlohmann::json{{"prompt", "look"}, {"profile", "c0"}}}})));
  provider_.enqueue(sse_reply(text_reply("looked")));
  provider_.enqueue(sse_reply(text_reply("all done")));
  const auto result = run({"--permission-mode", "bypass_permissions", "-p", "go"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("all done"));
  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The subagent runs under the prompt of the chain's root.
  EXPECT_EQ(requests[1].json["messages"][0]["content"], "end");
  EXPECT_THAT(requests[2].json.dump(), HasSubstr("looked"));
}

TEST_F(HeadlessBinary, TheUsersLongProfileChainGivesTheMainPrompt) {
  write_profile_chain(config_folder() / "profiles", 10'000);
  provider_.enqueue(sse_reply(text_reply("Hello.")));
  const auto result = run({"--profile", "c0", "-p", "hi"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("Hello."));
  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string system = requests[0].json["messages"][0]["content"].get<std::string>();
  EXPECT_EQ(system.rfind("end", 0), 0u) << system.substr(0, 200);
}

}  // namespace
}  // namespace quorvel::cli
