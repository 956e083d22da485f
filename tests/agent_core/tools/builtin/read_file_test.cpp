/*
 * Tests read_file's line windowing through line_window(), then the tool itself: its schema,
 * declared path, how it handles offset and limit arguments, content checks and error texts.
 * Offsets count from 1, and 0 acts like 1. Both "\r\n" and "\n" end a line, and a single final
 * line feed adds no empty line. Tool tests run through FileToolFixture, whose at() gives the
 * resolved path that error messages name.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>

#include "agent_core/tools/builtin/file_tool_fixture.h"
#include "agent_core/tools/builtin/read_file_tool.h"

namespace quorvel::agent_core::testing {
namespace {

using nlohmann::json;

TEST(ReadFileLines, LineEndingsAndWindows) {
  // The maximum uint64 is used to check that offset plus limit does not wrap around.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string text;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
    std::string expected;
  };
  const std::string five = "1\n2\n3\n4\n5\n6\n";
  const Case cases[] = {
      {"", {}, {}, ""},
      {"\n", {}, {}, ""},
      {"a\r\nb\r\n", {}, {}, "a\nb"},
      {"a\rb", {}, {}, "a\rb"},
      {"a\r\r\nb", {}, {}, "a\r\nb"},
      {"x\n\n", {}, {}, "x\n"},
      {"no final feed", {}, {}, "no final feed"},
      {five, 0, {}, "1\n2\n3\n4\n5\n6"},
      {five, 1, {}, "1\n2\n3\n4\n5\n6"},
      {five, 3, 2, "3\n4"},
      {five, 6, {}, "6"},
      {five, 7, {}, ""},
      {five, 100, 5, ""},
      {five, {}, 0, ""},
      {five, 4, 100, "4\n5\n6"},
      {five, 5, kMax, "5\n6"},
      {five, kMax, kMax, ""},
  };
  for (const Case& c : cases) {
    // The 999 fallback only labels an absent value in the failure message.
    EXPECT_EQ(line_window(c.text, c.offset, c.limit), c.expected)
        << json(c.text).dump() << " offset " << c.offset.value_or(999) << " limit "
        << c.limit.value_or(999);
  }
}

TEST(ReadFileDefinition, SchemaAndDeclaredPath) {
  const ReadFileTool tool;
  EXPECT_EQ(tool.definition().name, "read_file");
  EXPECT_EQ(tool.definition().description, "Read the contents of a file at a given path.");
  EXPECT_EQ(
      tool.definition().parameters.dump(),
      R"({"properties":{"limit":{"description":"Maximum number of lines to read","type":"integer"},"offset":{"description":"1-based starting line","type":"integer"},"path":{"description":"Absolute or relative file path","type":"string"}},"required":["path"],"type":"object"})");
  EXPECT_EQ(tool.approval_kind(json::object()), "silent");
  // The declared path is passed through as given, without normalising.
  EXPECT_EQ(tool.affected_paths({{"path", "./src/../a.txt"}}),
            (std::vector<PathAccess>{{PathAccessKind::Read, "./src/../a.txt"}}));
  EXPECT_EQ(tool.affected_paths(json::object()),
            (std::vector<PathAccess>{{PathAccessKind::Read, ""}}));
  // A non-string path declares an empty path.
  EXPECT_EQ(tool.affected_paths({{"path", 7}}),
            (std::vector<PathAccess>{{PathAccessKind::Read, ""}}));
}

class ReadFileTest : public FileToolFixture {
 protected:
  ReadFileTool tool_;
};

TEST_F(ReadFileTest, ReadsWholeFileOrWindowByRelativeOrAbsolutePath) {
  put("src/a.txt", "one\r\ntwo\nthree\n");
  EXPECT_EQ(run(tool_, {{"path", "src/a.txt"}}), ToolOutput::success("one\ntwo\nthree"));
  EXPECT_EQ(run(tool_, {{"path", at("src/a.txt")}, {"offset", 2}, {"limit", 1}}),
            ToolOutput::success("two"));
}

TEST_F(ReadFileTest, ArgumentsThatAreNotNonNegativeIntegersCountAsAbsent) {
  put("a.txt", "1\n2\n3\n");
  // A negative number, floats (even whole ones like 2.0 and 2e0), a string and null are all
  // treated as if the argument were missing, so the whole file comes back.
  for (const json& bad : {json(-3), json::parse("2.0"), json::parse("2e0"), json("2"), json()}) {
    EXPECT_EQ(run(tool_, {{"path", "a.txt"}, {"offset", bad}}), ToolOutput::success("1\n2\n3"))
        << bad.dump();
    EXPECT_EQ(run(tool_, {{"path", "a.txt"}, {"limit", bad}}), ToolOutput::success("1\n2\n3"))
        << bad.dump();
  }
  // Parsed from the model's text, as the arguments really arrive.
  EXPECT_EQ(run(tool_, json::parse(R"({"path":"a.txt","offset":2,"limit":18446744073709551615})")),
            ToolOutput::success("2\n3"));
}

TEST_F(ReadFileTest, TextIsReturnedAsItIsWhileInvalidUtf8Fails) {
  // The literal holds 12 visible bytes, and the explicit length of 13 also takes in its
  // terminating NUL. Bytes that are not printable text are still returned unchanged.
  put("ctl.txt", std::string("\xEF\xBB\xBFnul\0here\x01", 13));
  EXPECT_EQ(run(tool_, {{"path", "ctl.txt"}}),
            ToolOutput::success(std::string("\xEF\xBB\xBFnul\0here\x01", 13)));
  // A lone 0xE9 byte is not valid UTF-8, so the read fails rather than passing the bytes on.
  put("latin1.txt", "caf\xE9\n");
  EXPECT_EQ(run(tool_, {{"path", "latin1.txt"}}),
            ToolOutput::error("Failed to read " + at("latin1.txt") +
                              ": stream did not contain valid UTF-8"));
}

TEST_F(ReadFileTest, FailuresNameTheResolvedPath) {
  std::filesystem::create_directories(work() / "dir");
  EXPECT_EQ(run(tool_, {{"path", "missing.txt"}}),
            ToolOutput::error("File not found: " + at("missing.txt")));
  EXPECT_EQ(run(tool_, {{"path", "dir"}}),
            ToolOutput::error("Failed to read " + at("dir") + ": Is a directory"));
  // A missing parent folder fails at path resolution. Only the message prefix is fixed, because
  // the system's reason follows it.
  const ToolOutput no_parent = run(tool_, {{"path", "nodir/missing.txt"}});
  EXPECT_TRUE(no_parent.is_error);
  EXPECT_EQ(no_parent.text().rfind("Failed to resolve " + at("nodir/missing.txt") + ": ", 0), 0u);
  std::ofstream(root_ / "outside" / "secret.txt") << "s";
  EXPECT_EQ(run(tool_, {{"path", "../outside/secret.txt"}}),
            ToolOutput::error("Path " + (root_ / "outside" / "secret.txt").string() +
                              " is outside allowed directories (cwd and --allow-path)"));
}

// A FIFO named like a source file must be refused by its type, or the read would block waiting for
// a writer.
TEST_F(ReadFileTest, FifoIsRefusedWithoutWaitingForAWriter) {
  ASSERT_EQ(::mkfifo((work() / "pipe.rs").c_str(), 0600), 0);
  EXPECT_EQ(run(tool_, {{"path", "pipe.rs"}}),
            ToolOutput::error("Failed to read " + at("pipe.rs") + ": not a regular file"));
}

}  // namespace
}  // namespace quorvel::agent_core::testing
