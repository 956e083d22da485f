/*
 * Tests the edit_file tool through FileToolFixture, whose put and get write and read files under
 * the work directory and whose run calls the tool. The cases cover replacing only the first exact
 * match, leaving the file unchanged when nothing matches, refusing unreadable or out-of-bounds
 * targets before any write, keeping content when the write fails, and bounding CPU time for
 * searches on nearly matching text. The last test pins the schema, approval kind and declared path
 * that callers see.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent_core/tools/builtin/edit_file_tool.h"
#include "agent_core/tools/builtin/file_tool_fixture.h"
#include "support/child_usage.h"

namespace quorvel::agent_core::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Each TEST_F builds a new fixture, so every test gets its own tool_ and nothing carries over
// between tests.
class EditFileTest : public FileToolFixture {
 protected:
  EditFileTool tool_;
};

TEST_F(EditFileTest, ReplacesFirstExactOccurrence) {
  struct Case {
    std::string before;
    json arguments;
    std::string after;
  };
  // An empty or missing old_string matches at offset 0, so new_string is put in front. Carriage
  // returns are matched byte for byte: "a\r\nb\r\n" with "a\r\nb" leaves "c\r\n".
  const Case cases[] = {
      {"x = 1; x = 1;", {{"old_string", "x = 1"}, {"new_string", "y = 2"}}, "y = 2; x = 1;"},
      {"abc", {{"old_string", ""}, {"new_string", "X"}}, "Xabc"},
      {"", {{"old_string", ""}, {"new_string", "X"}}, "X"},
      {"abc", {{"new_string", "X"}}, "Xabc"},
      {"whole", {{"old_string", "whole"}, {"new_string", "new"}}, "new"},
      {"same same", {{"old_string", "same"}, {"new_string", "same"}}, "same same"},
      {"keep-drop-keep", {{"old_string", "drop-"}, {"new_string", ""}}, "keep-keep"},
      {"a\r\nb\r\n", {{"old_string", "a\r\nb"}, {"new_string", "c"}}, "c\r\n"},
  };
  // put rewrites f.txt on every pass, so each case starts from its own before text, not from the
  // previous result.
  for (const Case& c : cases) {
    put("f.txt", c.before);
    json arguments = c.arguments;
    arguments["path"] = "f.txt";
    EXPECT_EQ(run(tool_, arguments), ToolOutput::success("Edited " + at("f.txt")))
        << arguments.dump();
    EXPECT_EQ(get("f.txt"), c.after) << arguments.dump();
  }
}

// Matching is exact. Line endings are not normalised, case is not folded and white space is not
// trimmed, and a miss must leave the bytes as they were.
TEST_F(EditFileTest, InexactTextIsNotFoundAndFileStaysAsItWas) {
  const struct {
    std::string before;
    std::string old_string;
  } cases[] = {
      {"a\r\nb\r\n", "a\nb"},
      {"Hello", "hello"},
      {"abc", "abcd"},
      {"  indented", "indented  "},
  };
  for (const auto& c : cases) {
    put("f.txt", c.before);
    EXPECT_EQ(run(tool_, {{"path", "f.txt"}, {"old_string", c.old_string}, {"new_string", "Z"}}),
              ToolOutput::error("old_string not found in file"))
        << c.old_string;
    EXPECT_EQ(get("f.txt"), c.before);
  }
}

// Each failure must come before any write: the missing file is not created and the invalid UTF-8
// file keeps its bytes.
TEST_F(EditFileTest, UnreadableTargetsFailBeforeAnythingIsWritten) {
  EXPECT_EQ(
      run(tool_, {{"path", "missing.txt"}, {"old_string", ""}, {"new_string", "x"}}),
      ToolOutput::error("Failed to read " + at("missing.txt") + ": No such file or directory"));
  EXPECT_FALSE(fs::exists(work() / "missing.txt"));

  put("bin.dat", "\xFF\xFEtext");
  EXPECT_EQ(run(tool_, {{"path", "bin.dat"}, {"old_string", "text"}, {"new_string", "x"}}),
            ToolOutput::error("Failed to read " + at("bin.dat") +
                              ": stream did not contain valid UTF-8"));
  EXPECT_EQ(get("bin.dat"), "\xFF\xFEtext");

  fs::create_directories(work() / "dir");
  EXPECT_EQ(run(tool_, {{"path", "dir"}, {"old_string", ""}, {"new_string", "x"}}),
            ToolOutput::error("Failed to read " + at("dir") + ": Is a directory"));

  // A FIFO is refused as not a regular file; opening it for reading would otherwise block until
  // some writer appeared.
  ASSERT_EQ(::mkfifo((work() / "pipe.py").c_str(), 0600), 0);
  EXPECT_EQ(run(tool_, {{"path", "pipe.py"}, {"old_string", ""}, {"new_string", "x"}}),
            ToolOutput::error("Failed to read " + at("pipe.py") + ": not a regular file"));

  // "../outside" resolves outside the work directory, so it is refused by the allowed-directory
  // check.
  std::ofstream(root_ / "outside" / "o.txt") << "abc";
  EXPECT_EQ(run(tool_, {{"path", "../outside/o.txt"}, {"old_string", "a"}, {"new_string", "x"}}),
            ToolOutput::error("Path " + (root_ / "outside" / "o.txt").string() +
                              " is outside allowed directories (cwd and --allow-path)"));

  // Without a path the working directory itself is the target, and it is no file.
  EXPECT_EQ(run(tool_, {{"old_string", "a"}, {"new_string", "x"}}),
            ToolOutput::error("Failed to read " + work().string() + ": Is a directory"));
}

TEST_F(EditFileTest, FailedWriteIsReportedAndKeepsContent) {
  put("locked/f.txt", "abc");
  // Mode 0500 removes write permission from the folder. Root ignores that, so access() detects
  // root and the test is skipped.
  fs::permissions(work() / "locked", fs::perms(0500));
  if (::access((work() / "locked").c_str(), W_OK) == 0) GTEST_SKIP() << "running as root";
  EXPECT_EQ(run(tool_, {{"path", "locked/f.txt"}, {"old_string", "a"}, {"new_string", "x"}}),
            ToolOutput::error("Failed to write " + at("locked/f.txt") + ": Permission denied"));
  EXPECT_EQ(get("locked/f.txt"), "abc");
}

// Texts that nearly match at every start: a search that compares afresh at each start costs the
// text's length times the needle's.
class EditFileHeavy : public EditFileTest {};

// A search that compares afresh at each start would cost about 10,000,000 × 100,000 = 10^12
// comparisons here, far over the 1-second CPU bound.
TEST_F(EditFileHeavy, SearchIsLinearOnNearlyMatchingText) {
  constexpr std::size_t kText = 10'000'000;
  constexpr std::size_t kNeedle = 100'000;
  std::string repeated_ab;
  for (std::size_t i = 0; i < kText / 2; ++i) repeated_ab += "ab";
  const struct {
    const char* name;
    std::string text;
    std::string old_string;
    bool found;
  } cases[] = {
      {"run then b, absent", std::string(kText, 'a'), std::string(kNeedle, 'a') + "b", false},
      {"b then run, absent", std::string(kText, 'a'), "b" + std::string(kNeedle, 'a'), false},
      {"run then b, at the end", std::string(kText, 'a') + "b", std::string(kNeedle, 'a') + "b",
       true},
      {"periodic, at the end", repeated_ab + "c", repeated_ab.substr(0, kNeedle) + "c", true},
      {"periodic, absent", repeated_ab, repeated_ab.substr(0, kNeedle) + "b", false},
  };
  for (const auto& c : cases) {
    put("big.txt", c.text);
    const auto usage = quorvel::testing::run_measured([&] {
      const ToolOutput out =
          run(tool_, {{"path", "big.txt"}, {"old_string", c.old_string}, {"new_string", "X"}});
      return out == (c.found ? ToolOutput::success("Edited " + at("big.txt"))
                             : ToolOutput::error("old_string not found in file"));
    });
    ASSERT_TRUE(usage) << c.name;
    EXPECT_TRUE(usage->succeeded) << c.name;
    const std::string after = get("big.txt");
    if (c.found) {
      // One match becomes a single "X". For "run then b, at the end" the size is 10,000,001 −
      // 100,001 + 1 = 9,900,001, and because the match ends the text, the last byte is X.
      EXPECT_EQ(after.size(), c.text.size() - c.old_string.size() + 1) << c.name;
      EXPECT_EQ(after.back(), 'X') << c.name;
    } else {
      // Plain == inside EXPECT_TRUE keeps a failure from printing two 10 MB strings, which
      // EXPECT_EQ would do.
      EXPECT_TRUE(after == c.text) << c.name;
    }
    usage->print(c.name);
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer slows the code too much for this bound, so the check is left out under it.
    EXPECT_LT(usage->cpu_seconds, 1.0) << c.name;
#endif
  }
}

TEST(EditFileDefinition, SchemaApprovalAndDeclaredPath) {
  const EditFileTool tool;
  EXPECT_EQ(tool.definition().name, "edit_file");
  EXPECT_EQ(tool.definition().description, "Apply a search/replace edit to a file.");
  // nlohmann::json keeps object keys in a sorted map by default, so dump() gives them in byte
  // order.
  EXPECT_EQ(
      tool.definition().parameters.dump(),
      R"({"properties":{"new_string":{"description":"Replacement text","type":"string"},"old_string":{"description":"Text to replace","type":"string"},"path":{"description":"File path","type":"string"}},"required":["path","old_string","new_string"],"type":"object"})");
  EXPECT_EQ(tool.approval_kind(json::object()), "write_file");
  EXPECT_EQ(tool.affected_paths({{"path", "src/x.cpp"}}),
            (std::vector<PathAccess>{{PathAccessKind::Write, "src/x.cpp"}}));
  // A path that is not a string gives an empty declared path rather than an error.
  EXPECT_EQ(tool.affected_paths({{"path", 3}}),
            (std::vector<PathAccess>{{PathAccessKind::Write, ""}}));
}

}  // namespace
}  // namespace quorvel::agent_core::testing
