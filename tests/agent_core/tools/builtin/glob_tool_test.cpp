/*
 * Tests the glob tool: matching relative to the working directory, the result limit, pattern
 * validation and size limits, a CPU check on a long pattern, and ignore-file handling. Results are
 * compared as sets of lines through lines_of, so order does not matter and the tool's output can
 * be checked against fdfind's listing.
 */
#include "agent_core/tools/builtin/glob_tool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "file_tool_fixture.h"
#include "support/child_usage.h"

namespace quorvel::agent_core {
namespace {

using testing::FileToolFixture;

// Splits on newlines into a set; drops a leading "./" and a trailing slash (not on a lone "/") and
// skips empty lines, which hides the empty first line a bare "**" produces.
std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.starts_with("./")) line = line.substr(2);
    if (line.size() > 1 && line.back() == '/') line.pop_back();
    if (!line.empty()) lines.insert(line);
    start = end + 1;
  }
  return lines;
}

// Runs command through the shell and returns its stdout; a failed popen yields an empty string.
std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

class GlobToolTest : public FileToolFixture {
 protected:
  GlobTool tool_;
};

TEST_F(GlobToolTest, DefinitionListsItsParametersInKeyOrder) {
  EXPECT_EQ(tool_.name(), "glob");
  EXPECT_EQ(tool_.definition().parameters.dump(),
            R"({"properties":{"limit":{"description":"Max results","type":"integer"},)"
            R"("pattern":{"description":"Glob pattern relative to cwd","type":"string"}},)"
            R"("required":["pattern"],"type":"object"})");
  EXPECT_EQ(tool_.affected_paths({{"pattern", "/etc/*"}}),
            (std::vector<PathAccess>{{PathAccessKind::Read, "."}}));
  EXPECT_EQ(tool_.approval_kind({}), "silent");
}

TEST_F(GlobToolTest, MatchesRelativePathsAcrossSeparators) {
  put("main.rs", "");
  put("src/lib.rs", "");
  put("src/notes.txt", "");
  put(".hidden/x.rs", "");
  struct Case {
    nlohmann::json arguments;
    std::set<std::string> expected;
  };
  // "*.rs" matches across separators (src/lib.rs) but nothing in .hidden; matching is
  // case-sensitive; a pattern reaching outside work or given as an absolute path matches nothing;
  // limit -1 and 5.0 are accepted and still return both files.
  const Case cases[] = {
      {{{"pattern", "*.rs"}}, {"main.rs", "src/lib.rs"}},
      {{{"pattern", "*.RS"}}, {}},
      {{{"pattern", "**"}}, {"main.rs", "src", "src/lib.rs", "src/notes.txt"}},
      {{{"pattern", "src/{lib,notes}.*"}}, {"src/lib.rs", "src/notes.txt"}},
      {{{"pattern", "../work/*.rs"}}, {}},
      {{{"pattern", at("main.rs")}}, {}},
      {{{"pattern", "*.rs"}, {"limit", -1}}, {"main.rs", "src/lib.rs"}},
      {{{"pattern", "*.rs"}, {"limit", 5.0}}, {"main.rs", "src/lib.rs"}},
  };
  for (const Case& c : cases) {
    const ToolOutput output = run(tool_, c.arguments);
    EXPECT_FALSE(output.is_error);
    if (c.expected.empty()) {
      EXPECT_EQ(output.text(), "No files matched.") << c.arguments.dump();
    } else {
      EXPECT_EQ(lines_of(output.text()), c.expected) << c.arguments.dump();
    }
  }
  // A double star alone starts with the working directory's empty path.
  EXPECT_TRUE(run(tool_, {{"pattern", "**"}}).text().starts_with("\n"));
}

TEST_F(GlobToolTest, LimitStopsTheWalk) {
  for (int i = 0; i < 5; ++i) put(fmt::format("f{}.txt", i), "");
  // Limit 0 still yields one file, and a limit of 10 over five files returns all five.
  for (const auto& [limit, count] : {std::pair{0, 1}, {1, 1}, {3, 3}, {10, 5}}) {
    EXPECT_EQ(lines_of(run(tool_, {{"pattern", "*.txt"}, {"limit", limit}}).text()).size(),
              static_cast<std::size_t>(count))
        << limit;
  }
}

TEST_F(GlobToolTest, InvalidPatternsAndEmptyFolders) {
  // An unclosed character class and an unclosed brace group are both errors.
  for (const char* pattern : {"[abc", "{a,b"}) {
    const ToolOutput output = run(tool_, {{"pattern", pattern}});
    EXPECT_TRUE(output.is_error);
    EXPECT_TRUE(output.text().starts_with("Invalid glob: ")) << output.text();
  }
  EXPECT_EQ(run(tool_, {{"pattern", "*.txt"}}).text(), "No files matched.");
  // A star matches the empty path of the working directory itself.
  EXPECT_EQ(run(tool_, {{"pattern", "*"}}).text(), "");
  // "**" in an empty folder is not an error and gives empty text, unlike "*.txt".
  const ToolOutput everything = run(tool_, {{"pattern", "**"}});
  EXPECT_FALSE(everything.is_error);
  EXPECT_EQ(everything.text(), "");
}

std::string glob_repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(GlobToolTest, PatternsTooLongOrWithTooManyAlternativesAreRefused) {
  put("a.txt", "");
  // 40003 is 10,000 copies of the four-byte "*{,}" plus "zzz", refused on length though its groups
  // also exceed the alternative limit, so length is checked first. 512 copies of "{a,b}" hold 1024
  // alternatives, and "{c}" makes 1025. 600 groups place "[" at offset 3000 (600 x 5).
  const struct {
    std::string pattern;
    std::string error;  // empty: accepted
  } cases[] = {
      {glob_repeat("*{,}", 10'000) + "zzz",
       "Invalid glob: pattern is 40003 bytes long; at most 4096 allowed"},
      {glob_repeat("*", 4096), ""},
      {glob_repeat("*", 4097), "Invalid glob: pattern is 4097 bytes long; at most 4096 allowed"},
      // Counted summed over the groups, not multiplied: 512 groups of two are 1,024.
      {glob_repeat("{a,b}", 512), ""},
      {glob_repeat("{a,b}", 512) + "{c}",
       "Invalid glob: brace groups hold 1025 alternatives in all; at most 1024 allowed"},
      {"{" + glob_repeat("x,", 1024) + "y}",
       "Invalid glob: brace groups hold 1025 alternatives in all; at most 1024 allowed"},
      // A broken pattern's own error comes first.
      {glob_repeat("{a,b}", 600) + "[",
       "Invalid glob: unclosed character class: '[' at offset 3000 has no matching ']'"},
  };
  for (const auto& c : cases) {
    const ToolOutput output = run(tool_, {{"pattern", c.pattern}});
    if (c.error.empty()) {
      EXPECT_FALSE(output.is_error) << output.text();
    } else {
      EXPECT_EQ(output, ToolOutput::error(c.error)) << c.pattern.substr(0, 40);
    }
  }
}

class GlobToolHeavy : public GlobToolTest {};

// Builds 10,000 files in 100 folders and runs a 4000-byte pattern of 2000 "*a" pieces, which
// matches none of them; the CPU limit is checked only outside AddressSanitizer builds.
TEST_F(GlobToolHeavy, LongestAllowedPatternOverManyFiles) {
  for (int d = 0; d < 100; ++d) {
    std::filesystem::create_directories(work() / fmt::format("area{}", d));
    for (int f = 0; f < 100; ++f) put(fmt::format("area{}/data-a{}.txt", d, f), "");
  }
  const std::string pattern = glob_repeat("*a", 2000);
  ASSERT_EQ(pattern.size(), 4000U);
  const auto usage = quorvel::testing::run_measured([&] {
    return run(tool_, {{"pattern", pattern}}) == ToolOutput::success("No files matched.");
  });
  ASSERT_TRUE(usage);
  EXPECT_TRUE(usage->succeeded);
  usage->print("*a x 2000");
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(usage->cpu_seconds, 2.0);
#endif
}

TEST_F(GlobToolTest, GitignoreCountsOnlyInsideARepositoryAndMatchesTheReferenceTool) {
  put(".gitignore", "*.log\nbuild/\n");
  put(".ignore", "*.tmp\n");
  put("a.log", "");
  put("b.tmp", "");
  put("build/out.rs", "");
  put("src/main.rs", "");
  put("src/deep/x.rs", "");
  // A symlink in work, so the comparison with fdfind also covers links.
  std::filesystem::create_symlink(work() / "src/main.rs", work() / "link.rs");
  // Outside a repository .gitignore is ignored and .ignore applies, so only b.tmp is hidden.
  EXPECT_EQ(lines_of(run(tool_, {{"pattern", "*.{log,tmp}"}}).text()),
            (std::set<std::string>{"a.log"}));
  // After git init the same .gitignore applies, so a.log disappears too.
  ASSERT_EQ(std::system(("git init -q '" + work().string() + "'").c_str()), 0);
  EXPECT_EQ(run(tool_, {{"pattern", "*.{log,tmp}"}}).text(), "No files matched.");

  for (const char* pattern : {"**/*.rs", "**/src/**", "**/*", "**/[ab].*", "**/{src,build}"}) {
    const std::string reference =
        command_output("cd '" + work().string() + "' && fdfind -j1 -p --glob '" + pattern + "'");
    const std::set<std::string> expected = lines_of(reference);
    const std::string text = run(tool_, {{"pattern", pattern}, {"limit", 1000}}).text();
    if (expected.empty()) {
      EXPECT_EQ(text, "No files matched.") << pattern;
    } else {
      EXPECT_EQ(lines_of(text), expected) << pattern;
    }
  }
}

}  // namespace
}  // namespace quorvel::agent_core
