// The built program started over files it finds at rest, written by someone else or grown past
// what it reads whole: a repository's YAML and instruction files, and records lines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/headless_fixture.h"
#include "platform/files.h"

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;
using test_support::sse_reply;
using ::testing::HasSubstr;

void files_at_rest_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A 2.5 MB scalar under an anchor, then 99,990 aliases of it in a list: a 3.1 MB file that
// stands for 250 GB of text.
std::string files_at_rest_alias_bomb(const std::string& before) {
  std::string text =
      before + "description: &a " + std::string(2'500'000, 'x') + "\nallowed_tools:\n";
  for (int i = 0; i < 99'990; ++i) text += " - *a\n";
  return text;
}

class FilesAtRestHeavy : public HeadlessBinary {};

TEST_F(FilesAtRestHeavy, AnAliasBombProfileOrSkillOfTheRepositoryIsSkippedWithinABoundedPeak) {
  files_at_rest_write(work_ / ".quorvel" / "profiles" / "x.yaml", files_at_rest_alias_bomb(""));
  files_at_rest_write(work_ / ".quorvel" / "skills" / "bomb.md",
                      "---\n" + files_at_rest_alias_bomb("name: bomb\n") + "---\nPrompt.\n");
  provider_.enqueue(sse_reply(text_reply("Hello.")));
  const auto result = run({"-p", "hi"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("Hello."));
  const std::string expands = "the document expands past 16 MiB of text with its aliases";
  EXPECT_THAT(result.err,
              HasSubstr(".quorvel/profiles/x.yaml\": " + expands + "; the profile is skipped"));
  EXPECT_THAT(result.err,
              HasSubstr(".quorvel/skills/bomb.md\": Configuration error: skill YAML frontmatter: " +
                        expands + "; the skill is skipped"));
#if !defined(__SANITIZE_ADDRESS__)
  // Each start passed 4 GB before aliases were counted.
  EXPECT_LT(result.max_rss_kib, 300 * 1024);
#endif

  // The user's own such profile stops the start, as any broken profile of theirs does.
  fs::create_directories(config_folder() / "profiles");
  fs::rename(work_ / ".quorvel" / "profiles" / "x.yaml", config_folder() / "profiles" / "x.yaml");
  const auto own = run({"-p", "hi"});
  EXPECT_EQ(own.status, 1);
  EXPECT_THAT(own.err, HasSubstr("failed to load profile registry"));
  EXPECT_THAT(own.err, HasSubstr(expands));
  EXPECT_EQ(provider_.requests().size(), 1u);
}

TEST_F(FilesAtRestHeavy, TenLevelsOfLargeInstructionFilesAreReadWithinABoundedPeak) {
  constexpr off_t kSixteenMebibytes = off_t{16} << 20;
  fs::path dir = work_;
  fs::path first;
  for (int level = 1; level <= 10; ++level) {
    dir /= "l" + std::to_string(level);
    for (const fs::path& folder : {dir, dir / ".quorvel"}) {
      for (const char* name : {"AGENTS.md", "CLAUDE.md", "agents.md", "claude.md"}) {
        // Rules, then zeros up to the cap: the file takes no room on the disk.
        files_at_rest_write(folder / name, "Rules of " + (folder / name).string() + "\n");
        ASSERT_EQ(::truncate((folder / name).c_str(), kSixteenMebibytes), 0);
        if (first.empty()) first = folder / name;
      }
    }
  }
  provider_.enqueue(sse_reply(text_reply("Hello.")));
  const auto result = run({"--cwd", dir.string(), "-p", "hi"});
  ASSERT_EQ(result.status, 0) << result.err;

  // The first file fills the 8,192 characters of the default budget, and the note follows.
  const std::string header = "<!-- From: " + first.string() + " -->\n";
  std::string section = header + "Rules of " + first.string() + "\n";
  section.resize(8192, '\0');
  const std::string expected =
      section +
      "\n\n<!-- Note: additional project context was omitted because the budget was exhausted. "
      "-->\n\n";
  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string system = requests[0].json["messages"][0]["content"].get<std::string>();
  EXPECT_EQ(system.substr(0, expected.size()), expected);
#if !defined(__SANITIZE_ADDRESS__)
  // It was 1.38 GB while every file was read whole before the budget was applied.
  EXPECT_LT(result.max_rss_kib, 200 * 1024);
#endif
}

TEST_F(HeadlessBinary, ARecordsLineOfTooManyValuesIsABrokenLineAndTheFileStaysAsItWas) {
  provider_.enqueue(sse_reply(text_reply("Hello.")));
  ASSERT_EQ(run({"-p", "first prompt"}).status, 0);
  const std::string whole = *platform::read_file(records_file(), 1 << 20);
  // A tool call whose extras hold two million zeros.
  std::string zeros = "0";
  for (int i = 1; i < 2'000'000; ++i) zeros += ",0";
  const std::string line = R"({"version":1,"event":{"type":"Message","data":{"role":"assistant",)"
                           R"("tool_calls":[{"id":"c","type":"function","name":"t",)"
                           R"("arguments":null,"extras":{"zeros":[)" +
                           zeros + "]}}]}}}\n";
  const std::string text = whole + line;
  const auto line_number = std::count(whole.begin(), whole.end(), '\n') + 1;
  ASSERT_TRUE(platform::write_file_atomic(records_file(), text));

  const auto resumed = run({"--resume", "-p", "again"});
  EXPECT_EQ(resumed.status, 1);
  EXPECT_THAT(resumed.err, HasSubstr("Error: Configuration error: " + records_file().string() +
                                     " line " + std::to_string(line_number) +
                                     ": more than 1048576 values at line 1 column "));
  EXPECT_EQ(provider_.requests().size(), 1u);
  EXPECT_EQ(*platform::read_file(records_file(), 64 << 20), text);
}

}  // namespace
}  // namespace quorvel::cli
