/*
 * Checks the grep tool's schema, declared read path, line-by-line matching, paging windows, file
 * skipping and error order. Outputs are compared with fixed expected text, with ripgrep's output
 * on the same tree, and between a tool built with 1 and one built with 4. Each test fills the
 * fixture's working folder with put() and calls run(), so every path in the results is relative to
 * that folder. Results that span several files are compared as sets of lines, because the order of
 * files is not fixed.
 */
#include "agent_core/tools/builtin/grep_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>

#include "agent_core/tools/builtin/grep_matcher.h"
#include "file_tool_fixture.h"

namespace quorvel::agent_core {
namespace {

using testing::FileToolFixture;

// Splits output into a set of lines, so results from several files compare without regard to order
// and duplicate lines collapse. A leading "./" is dropped so that the tool's lines and the
// reference tool's lines take the same form.
std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.starts_with("./")) line = line.substr(2);
    lines.insert(line);
    start = end + 1;
  }
  return lines;
}

class GrepToolTest : public FileToolFixture {
 protected:
  std::string grep(nlohmann::json arguments) { return run(tool_, std::move(arguments)).text(); }
  GrepTool tool_;
};

TEST_F(GrepToolTest, DefinitionAndAffectedPath) {
  // The dumped keys come out in sorted order, and "output_limit" sorts first, so it sits at index
  // 2, just after the opening brace and quote.
  EXPECT_EQ(tool_.definition().parameters["properties"].dump().find("output_limit"), 2U);
  EXPECT_EQ(tool_.affected_paths({{"path", "../x"}}),
            (std::vector<PathAccess>{{PathAccessKind::Read, "../x"}}));
  // Without a "path" argument the tool still declares one read, with an empty path.
  EXPECT_EQ(tool_.affected_paths({{"pattern", "x"}}),
            (std::vector<PathAccess>{{PathAccessKind::Read, ""}}));
}

TEST_F(GrepToolTest, LinesPagingAndFileKinds) {
  put("a.txt", "one\nhit two\r\nthree\nfour\nhit five\rX\n");
  // This file's non-text bytes keep it out of every result below.
  put("bin.dat", std::string("hit\xff\xfe\n", 6));
  std::filesystem::create_directories(work() / "sub");
  put("sub/b.txt", "hit six");
  // The hidden folders are not searched by default. Only naming ".hidden" as the path reaches
  // c.txt, and even then the nested hidden folder stays out.
  put(".hidden/c.txt", "hit hidden\n");
  put(".hidden/.deeper/d.txt", "hit deeper\n");
  struct Case {
    nlohmann::json arguments;
    std::string expected;
  };
  // These are the three records in the tree. The expected offsets count them from 1: on a.txt,
  // offset 2 with limit 1 skips the first record and keeps "hit five". Offset 4 falls past the
  // last record.
  const std::string all = "a.txt:2:hit two\na.txt:5:hit five\rX\nsub/b.txt:1:hit six";
  const Case cases[] = {
      {{{"pattern", "hit"}}, all},
      {{{"pattern", "hit"}, {"output_offset", 0}}, all},
      // Files come in directory order; paging within one file has a fixed order.
      {{{"pattern", "hit"}, {"path", "a.txt"}, {"output_offset", 2}, {"output_limit", 1}},
       "a.txt:5:hit five\rX"},
      {{{"pattern", "hit"}, {"output_offset", 4}}, "No matches found."},
      {{{"pattern", "hit"}, {"output_limit", 0}}, "No matches found."},
      {{{"pattern", "hit"},
        {"path", "a.txt"},
        {"output_offset", 2},
        {"output_limit", std::numeric_limits<std::int64_t>::max()}},
       "a.txt:5:hit five\rX"},
      {{{"pattern", "two$"}}, "a.txt:2:hit two"},
      {{{"pattern", "three\\nfour"}}, "No matches found."},
      {{{"pattern", "hit"}, {"path", "sub/b.txt"}}, "sub/b.txt:1:hit six"},
      {{{"pattern", "hit"}, {"path", ".hidden"}}, ".hidden/c.txt:1:hit hidden"},
      {{{"pattern", "(?<word>t[a-z]+)o$"}}, "a.txt:2:hit two"},
  };
  for (const Case& c : cases) {
    const ToolOutput output = run(tool_, c.arguments);
    EXPECT_FALSE(output.is_error);
    // A single expected line is compared exactly. Several lines come from files in directory
    // order, so they are compared as sets.
    if (c.expected.find('\n') == std::string::npos) {
      EXPECT_EQ(output.text(), c.expected) << c.arguments.dump();
    } else {
      EXPECT_EQ(lines_of(output.text()), lines_of(c.expected)) << c.arguments.dump();
    }
  }
}

TEST_F(GrepToolTest, ErrorsComeFromPathFirstThenPattern) {
  // The regex "(" is invalid, but the path outside the allowed folders is reported first.
  const ToolOutput outside = run(tool_, {{"pattern", "("}, {"path", "/etc"}});
  EXPECT_TRUE(outside.is_error);
  EXPECT_TRUE(outside.text().starts_with("Path ")) << outside.text();
  const ToolOutput bad = run(tool_, {{"pattern", "("}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_TRUE(bad.text().starts_with("Invalid regex: ")) << bad.text();
}

TEST_F(GrepToolTest, LinksLeavingTheAllowedFoldersAreNotRead) {
  // This file lies outside the working folder, which is the only allowed root at this point.
  std::ofstream(root_ / "outside/secret.txt") << "hit secret\n";
  put("inside.txt", "hit inside\n");
  // The link points outside, so its target is not read. The link made on the next line resolves
  // inside, and its hit is shown under the link's own name.
  std::filesystem::create_symlink(root_ / "outside/secret.txt", work() / "leak.txt");
  std::filesystem::create_symlink(work() / "inside.txt", work() / "alias.txt");
  EXPECT_EQ(lines_of(grep({{"pattern", "hit"}})),
            (std::set<std::string>{"inside.txt:1:hit inside", "alias.txt:1:hit inside"}));
  // Another allowed root is searched and shown with full paths.
  context_.allowed_dirs.push_back(root_ / "outside");
  // After the outside folder is added as a root, searching it by absolute path prints records with
  // absolute file names.
  EXPECT_EQ(grep({{"pattern", "hit"}, {"path", (root_ / "outside").string()}}),
            (root_ / "outside/secret.txt").string() + ":1:hit secret");
}

TEST_F(GrepToolTest, MatchesAgreeWithTheReferenceTool) {
  // The ignore files hide b.log and skip/. The git repository made below is needed so that ripgrep
  // applies .gitignore.
  put(".gitignore", "*.log\n");
  put(".ignore", "skip/\n");
  put("a.rs", "fn main() {\n    let x_1 = 42;\n}\n// TODO: more\n");
  put("b.log", "fn logged()\n");
  put("skip/c.rs", "fn skipped()\n");
  put("src/d.rs", "pub fn d() -> u8 { 7 }\nstruct Ünï;\n");
  put("src/e.txt", "tab\there\nTODO later\r\n");
  ASSERT_EQ(std::system(("git init -q '" + work().string() + "'").c_str()), 0);
  // "$" before a "\r\n" ending is left out: our lines lose the "\r", the reference keeps it.
  for (const char* pattern :
       {"fn", "^\\s+let", "\\d+", "TODO", "\\bd\\b", "[A-Z]{4}", "Ü.ï", "x_\\w", "here$", "TODO|fn",
        "(?i)todo", "let x_\\d+ = \\d+;", "[a-z]+\\(\\)", ""}) {
    std::string out;
    // The reference uses one thread, line numbers and a file name on every line, without headings.
    // Its stderr is discarded, and the pattern is quoted for the shell.
    const std::string command = "cd '" + work().string() + "' && rg -j1 -n -H --no-heading -e '" +
                                pattern + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    std::set<std::string> reference;
    // Trailing "\r" is removed from the reference lines to match the tool's stripped line endings.
    for (std::string line : lines_of(out)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      reference.insert(line);
    }
    // The limit of 1000 keeps paging from cutting off any records. The empty pattern in the list
    // matches every line of every searched file.
    EXPECT_EQ(lines_of(grep({{"pattern", pattern}, {"output_limit", 1000}})), reference) << pattern;
  }
}

// Files searched side by side still give their records in walk order, with the same windows,
// early stop and skipped non-text files as a search of one file after another.
TEST_F(GrepToolTest, ThreadsKeepTheWalkOrder) {
  for (int i = 0; i < 120; ++i) {
    std::string text;
    // File i gets i % 9 hit lines. Every 17th file also gets a non-text line, which must drop the
    // whole file.
    for (int line = 0; line < i % 9; ++line) text += "hit " + std::to_string(line) + "\nmiss\n";
    if (i % 17 == 0) text += "hit but not text \xff\n";
    // The 120 files spread over d0..d5 and s0..s3 subfolders, so the walk crosses many
    // directories.
    put("d" + std::to_string(i % 6) + "/s" + std::to_string(i % 4) + "/f" + std::to_string(i),
        text);
  }
  const GrepTool one(1);
  const GrepTool several(4);
  // The windows cover the default, a middle slice, everything, one record deep in the list, and an
  // offset past the end.
  const nlohmann::json windows[] = {
      {{"pattern", "hit"}},
      {{"pattern", "hit"}, {"output_offset", 37}, {"output_limit", 20}},
      {{"pattern", "hit"}, {"output_limit", 100000}},
      {{"pattern", "hit [0-3]"}, {"output_offset", 90}, {"output_limit", 1}},
      {{"pattern", "hit"}, {"output_offset", 100000}},
  };
  for (const nlohmann::json& window : windows) {
    const std::string expected = run(one, window).text();
    EXPECT_EQ(run(several, window).text(), expected) << window.dump();
  }
  // Every file's records, none from the files that are not text.
  const std::string all = run(several, windows[2]).text();
  // The hit lines total 471 over i in 0..119. The eight files with i % 17 == 0 hold
  // 0+8+7+6+5+4+3+2 = 35 of them, which leaves 436. The output has no trailing newline, hence the
  // +1.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n') + 1, 436);
  EXPECT_EQ(all.find("not text"), std::string::npos);
}

TEST(TranslateRegex, NamedGroupsOnly) {
  // Only a real named-group opener is rewritten. The escaped paren, the one inside a character
  // class and the lookbehind "(?<=" are all left alone.
  EXPECT_EQ(translate_regex("(?<n>a)"), "(?P<n>a)");
  EXPECT_EQ(translate_regex("\\(?<n>"), "\\(?<n>");
  EXPECT_EQ(translate_regex("[(?<n>]"), "[(?<n>]");
  EXPECT_EQ(translate_regex("(?<=a)"), "(?<=a)");
}

}  // namespace
}  // namespace quorvel::agent_core
