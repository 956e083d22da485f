/*
 * Tests the list_dir tool: its schema, the kind and size shown for each entry, nesting by
 * indentation, how recursion and max_depth combine, the 500-entry cap and its truncation markers,
 * and path errors. FileToolFixture supplies work(), put(), at() and run(). Each nesting level in
 * the output adds two leading spaces, which depth_reached() turns back into a level number. Entry
 * order follows the file system, so checks either sort the lines or find a line and look at its
 * neighbour.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "agent_core/tools/builtin/file_tool_fixture.h"
#include "agent_core/tools/builtin/list_dir_tool.h"

namespace quorvel::agent_core::testing {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

// Each line of the output text becomes one element. The output has no trailing newline, so no
// empty last element is added.
std::vector<std::string> lines_of(const ToolOutput& output) {
  std::vector<std::string> lines;
  std::istringstream in(output.text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Entries come in the file system's order; nesting is what these tests check.
std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(ListDirDefinition, SchemaAndDeclaredPath) {
  const ListDirTool tool;
  EXPECT_EQ(tool.definition().name, "list_dir");
  EXPECT_EQ(tool.definition().description,
            "List directory entries with optional recursion depth and stat info.");
  // This is the full schema. max_depth says default 1 and max 5, which the depth cases below
  // confirm.
  const json expected_parameters = {
      {"type", "object"},
      {"properties",
       {{"path", {{"type", "string"}, {"description", "Directory path"}}},
        {"recursive", {{"type", "boolean"}, {"description", "List recursively"}}},
        {"max_depth",
         {{"type", "integer"}, {"description", "Maximum recursion depth (default 1, max 5)"}}}}},
      {"required", {"path"}}};
  EXPECT_EQ(tool.definition().parameters, expected_parameters);
  EXPECT_EQ(tool.approval_kind(json::object()), "silent");
  EXPECT_EQ(tool.affected_paths({{"path", "src"}}),
            (std::vector<PathAccess>{{PathAccessKind::Read, "src"}}));
  // With no path argument, one read with an empty path is declared.
  EXPECT_EQ(tool.affected_paths(json::object()),
            (std::vector<PathAccess>{{PathAccessKind::Read, ""}}));
}

class ListDirTest : public FileToolFixture {
 protected:
  // work/d1/d2/d3/d4/d5/d6/d7, one file "f" in each level.
  void make_chain() {
    // The chain is top/d1/.../d7, and each level holds a file "f".
    fs::path dir = work() / "top";
    for (int level = 1; level <= 7; ++level) {
      dir /= "d" + std::to_string(level);
      fs::create_directories(dir);
      std::ofstream(dir / "f") << "1";
    }
  }
  std::size_t depth_reached(const json& arguments) {
    const ToolOutput output = run(tool_, arguments);
    EXPECT_FALSE(output.is_error) << output.text();
    std::size_t deepest = 0;
    for (const std::string& line : lines_of(output)) {
      // Every nesting level indents by two spaces, so a line with four leading spaces counts as
      // level 2.
      deepest = std::max(deepest, line.find_first_not_of(' ') / 2);
    }
    return deepest;
  }

  ListDirTool tool_;
};

TEST_F(ListDirTest, EmptyDirectory) {
  fs::create_directories(work() / "empty");
  EXPECT_EQ(run(tool_, {{"path", "empty"}}), ToolOutput::success("Empty directory."));
  EXPECT_EQ(run(tool_, {{"path", "empty"}, {"recursive", true}}),
            ToolOutput::success("Empty directory."));
}

TEST_F(ListDirTest, KindsSizesHiddenNamesAndNesting) {
  put("top/.hidden", "abc");
  put("top/sub/inner.txt", "12345");
  fs::create_symlink(work() / "top" / "sub", work() / "top" / "link");
  // A directory's size depends on the file system, so it is read with lstat rather than fixed.
  struct stat sub_info {};
  ASSERT_EQ(::lstat((work() / "top" / "sub").c_str(), &sub_info), 0);
  const std::string sub_line = "sub [dir, " + std::to_string(sub_info.st_size) + " bytes]";
  // A symlink is shown with its own size, which is the length of its target path, not the size of
  // the folder it points to.
  const std::string link_size =
      std::to_string(fs::read_symlink(work() / "top" / "link").native().size());
  const ToolOutput output = run(tool_, {{"path", "top"}, {"recursive", true}});
  ASSERT_FALSE(output.is_error) << output.text();
  const std::vector<std::string> lines = lines_of(output);
  EXPECT_THAT(sorted(lines), ElementsAre("  inner.txt [file, 5 bytes]", ".hidden [file, 3 bytes]",
                                         "link [symlink, " + link_size + " bytes]", sub_line));
  // The nested file must come right after its folder, one level deeper.
  const auto sub = std::find(lines.begin(), lines.end(), sub_line);
  ASSERT_NE(sub, lines.end());
  EXPECT_EQ(*(sub + 1), "  inner.txt [file, 5 bytes]");
  // The output ends with the last entry's bracket, with no trailing newline.
  EXPECT_EQ(output.text().back(), ']');
}

TEST_F(ListDirTest, DepthFollowsRecursiveAndMaxDepth) {
  make_chain();
  // Without recursive=true the depth stays 0 whatever max_depth says. A max_depth that is
  // negative, fractional or a string falls back to 1, 9 is capped at 5, and recursive must be a
  // real boolean.
  const struct {
    json arguments;
    std::size_t depth;
  } cases[] = {
      {{{"path", "top"}}, 0},
      {{{"path", "top"}, {"max_depth", 3}}, 0},
      {{{"path", "top"}, {"recursive", true}}, 1},
      {{{"path", "top"}, {"recursive", true}, {"max_depth", 0}}, 0},
      {{{"path", "top"}, {"recursive", true}, {"max_depth", 3}}, 3},
      {{{"path", "top"}, {"recursive", true}, {"max_depth", 9}}, 5},
      {{{"path", "top"}, {"recursive", true}, {"max_depth", -1}}, 1},
      {{{"path", "top"}, {"recursive", true}, {"max_depth", json::parse("2.5")}}, 1},
      {{{"path", "top"}, {"recursive", true}, {"max_depth", "2"}}, 1},
      {{{"path", "top"}, {"recursive", "true"}, {"max_depth", 3}}, 0},
      {{{"path", "top"}, {"recursive", 1}, {"max_depth", 3}}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(depth_reached(c.arguments), c.depth) << c.arguments.dump();
  }
}

TEST_F(ListDirTest, CapsEntriesAndMarksEachLevelThatStillHadMore) {
  for (int i = 0; i < 600; ++i) put("many/f" + std::to_string(i), "");
  std::vector<std::string> lines = lines_of(run(tool_, {{"path", "many"}}));
  // 500 entries plus one marker line.
  ASSERT_EQ(lines.size(), 501u);
  EXPECT_EQ(lines.back(), "... (truncated)");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "... (truncated)"), 1);

  // All entries are empty folders, so whatever the order, the 500th entry is a folder with
  // further entries after it: its own level and the listed one each add a marker.
  for (int i = 0; i < 520; ++i) fs::create_directories(work() / "dirs" / std::to_string(i));
  // Entries fill indices 0..499, and the two markers follow at 500 and 501.
  lines = lines_of(run(tool_, {{"path", "dirs"}, {"recursive", true}}));
  ASSERT_EQ(lines.size(), 502u);
  EXPECT_NE(lines[499], "... (truncated)");
  EXPECT_EQ(lines[500], "... (truncated)");
  EXPECT_EQ(lines[501], "... (truncated)");
}

TEST_F(ListDirTest, UnreadableSubdirectoryFailsTheWholeCall) {
  put("top/ok.txt", "");
  fs::create_directories(work() / "top" / "closed");
  fs::permissions(work() / "top" / "closed", fs::perms::none);
  // Root can read the folder despite its permissions, so the test cannot show the failure there.
  if (::access((work() / "top" / "closed").c_str(), R_OK) == 0) GTEST_SKIP() << "running as root";
  EXPECT_EQ(run(tool_, {{"path", "top"}, {"recursive", true}}),
            ToolOutput::error("Failed to list directory " + at("top") + ": Permission denied"));
  // Without recursion the closed folder is only listed, never opened, so the call succeeds.
  EXPECT_FALSE(run(tool_, {{"path", "top"}}).is_error);
}

TEST_F(ListDirTest, PathErrorsAndDefaultPath) {
  put("file.txt", "x");
  EXPECT_EQ(run(tool_, {{"path", "file.txt"}}),
            ToolOutput::error("Failed to list directory " + at("file.txt") + ": Not a directory"));
  EXPECT_EQ(
      run(tool_, {{"path", "gone"}}),
      ToolOutput::error("Failed to list directory " + at("gone") + ": No such file or directory"));
  EXPECT_EQ(run(tool_, {{"path", "../outside"}}),
            ToolOutput::error("Path " + (root_ / "outside").string() +
                              " is outside allowed directories (cwd and --allow-path)"));
  // A path that is not a string is ignored, and the working folder is listed.
  EXPECT_EQ(run(tool_, {{"path", 5}}), ToolOutput::success("file.txt [file, 1 bytes]"));
}

TEST_F(ListDirTest, NamesThatAreNotUtf8AreShownLossily) {
  put(std::string("bad\xFFname"), "");
  // The invalid byte is replaced with a replacement sequence, and the rest of the name is kept.
  EXPECT_EQ(run(tool_, json::object()), ToolOutput::success("bad\xEF\xBF\xBDname [file, 0 bytes]"));
}

}  // namespace
}  // namespace quorvel::agent_core::testing
