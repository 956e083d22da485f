// The built program under a file-size limit: a write that crosses it is an error the run reports
// ("File too large"), never the end of the program by a signal, and it leaves no half-made file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/headless_fixture.h"

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;
using test_support::sse_reply;
using ::testing::HasSubstr;

constexpr rlim_t kFileSizeLimit = 40000;

class FileSizeLimitBinary : public HeadlessBinary {
 protected:
  // Started under the limit; the test process keeps its own.
  testing::ProgramResult run_limited(std::vector<std::string> args) {
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limit = saved;
    limit.rlim_cur = kFileSizeLimit;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    testing::RunningProgram child = start(std::move(args));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    return child.finish();
  }

  static bool holds_temporary_file(const fs::path& folder) {
    if (!fs::exists(folder)) return false;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.path().filename().string().find(".tmp-") != std::string::npos) return true;
    }
    return false;
  }
};

// A small edit that takes a file past the limit: the call's own line fits, the file does not.
TEST_F(FileSizeLimitBinary, AFileWrittenPastTheLimitIsAToolErrorTheModelSees) {
  const std::string before = std::string(kFileSizeLimit - 10, 'b') + "MARK";
  std::ofstream(work_ / "big.txt") << before;
  provider_.enqueue(sse_reply(tool_reply(
      {{"call_e",
        "edit_file",
        {{"path", "big.txt"}, {"old_string", "MARK"}, {"new_string", std::string(100, 'n')}}}})));
  provider_.enqueue(sse_reply(text_reply("Could not write it.")));
  const auto result = run_limited({"--yes", "-p", "edit big.txt"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("Could not write it."));
  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[1].json["messages"].back()["content"].dump(), HasSubstr("File too large"));
  std::ifstream in(work_ / "big.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
  EXPECT_FALSE(holds_temporary_file(work_));
  const auto lines = records();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1]["event"]["data"]["tool_calls"][0]["id"], "call_e");
}

TEST_F(FileSizeLimitBinary, AResultPastTheLimitEndsTheRunWithTheRealCause) {
  // A result too long to stay in the history goes to a blob, which the limit cuts short.
  std::ofstream(work_ / "long.txt") << std::string(60000, 'r');
  provider_.enqueue(sse_reply(tool_reply({{"call_r", "read_file", {{"path", "long.txt"}}}})));
  provider_.enqueue(sse_reply(text_reply("Read it.")));
  const auto result = run_limited({"--yes", "-p", "read long.txt"});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_THAT(result.err, HasSubstr("File too large"));
  EXPECT_THAT(result.err, ::testing::Not(HasSubstr("No space left on device")));
  // The call is recorded; neither the blob folder nor the records keep a fragment.
  const auto lines = records();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1]["event"]["data"]["tool_calls"][0]["id"], "call_r");
  EXPECT_FALSE(holds_temporary_file(config_folder()));
  std::ifstream in(records_file(), std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_TRUE(text.ends_with("\n"));
}

}  // namespace
}  // namespace quorvel::cli
