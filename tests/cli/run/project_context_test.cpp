#include "cli/run/project_context.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "cli/base/environment.h"
#include "platform/log.h"
#include "platform/unicode_text.h"
#include "platform/utf8.h"

namespace quorvel::cli::project_context {
namespace {

namespace fs = std::filesystem;

class ProjectContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "project-context-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "work/app");
    env_ = std::make_unique<MapEnvironment>(std::map<std::string, std::string, std::less<>>{
        {"HOME", (root_ / "home").string()}, {"XDG_CONFIG_HOME", (root_ / "config").string()}});
  }
  void TearDown() override { fs::remove_all(root_); }

  void put(const fs::path& path, const std::string& text) const {
    fs::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path, std::ios::binary) << text;
  }
  FolderSources sources() const {
    return FolderSources{*env_, [] { return std::optional<fs::path>{}; }};
  }
  std::optional<std::string> build_for(Inputs inputs) const { return build(inputs, sources()); }

  fs::path root_;
  std::unique_ptr<MapEnvironment> env_;
};

TEST(EntrySize, UnitsAndOneDecimal) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {512, "512.0B"},       {1023, "1023.0B"},  {1024, "1.0KB"},          {1536, "1.5KB"},
      {1048575, "1024.0KB"}, {1048576, "1.0MB"}, {1ULL << 40, "1024.0GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_entry_size(bytes), text) << bytes;
}

TEST_F(ProjectContextTest, SourcesInOrderWithRepeatsDropped) {
  put("home/.agents/AGENTS.md", "home rules\n");
  put("config/quorvel/CLAUDE.md", "config rules");
  put("work/AGENTS.md", "  parent rules  \n");
  put("work/app/AGENTS.md", "app rules");
  put("work/app/CLAUDE.md", "   \n");
  put("work/app/.quorvel/agents.md", "hidden rules");
  put("extra/AGENTS.md", "extra rules");
  put("extra/data.bin", std::string(1536, 'x'));
  put("named.md", "named rules");
  const fs::path app = root_ / "work/app";
  const auto text = build_for({app,
                               {root_ / "named.md", app / "AGENTS.md"},
                               {root_ / "extra", root_ / "missing"},
                               1'000'000});
  ASSERT_TRUE(text);
  const std::string expected =
      "<!-- From: " + (root_ / "home/.agents/AGENTS.md").string() + " -->\nhome rules\n\n" +
      "<!-- From: " + (root_ / "config/quorvel/CLAUDE.md").string() + " -->\nconfig rules\n\n" +
      "<!-- From: " + (root_ / "work/AGENTS.md").string() + " -->\nparent rules\n\n" +
      "<!-- From: " + (app / "AGENTS.md").string() + " -->\napp rules\n\n" +
      "<!-- From: " + (app / ".quorvel/agents.md").string() + " -->\nhidden rules\n\n" +
      "<!-- From: " + (root_ / "extra/AGENTS.md").string() + " -->\nextra rules\n\n" +
      "<!-- From: " + (root_ / "extra").string() + " -->\n<additional_dir_listing path=\"" +
      (root_ / "extra").string() + "\">\nAGENTS.md (11.0B)\ndata.bin (1.5KB)\n" +
      "</additional_dir_listing>\n\n" + "<!-- From: " + app.string() +
      " -->\n<cwd_listing>\n.quorvel\nAGENTS.md (9.0B)\nCLAUDE.md (4.0B)\n</cwd_listing>\n\n" +
      "<!-- From: " + (root_ / "named.md").string() + " -->\nnamed rules";
  EXPECT_EQ(*text, expected);
}

TEST_F(ProjectContextTest, DefaultWorkingDirectoryIsSearchedOnce) {
  put("work/app/AGENTS.md", "rules");
  const fs::path old = fs::current_path();
  fs::current_path(root_ / "work/app");
  const auto text = build_for({".", {}, {}, std::nullopt});
  fs::current_path(old);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "<!-- From: AGENTS.md -->\nrules\n\n"
            "<!-- From: . -->\n<cwd_listing>\nAGENTS.md (5.0B)\n</cwd_listing>");
}

TEST_F(ProjectContextTest, RepositoryLinksLeadingOutAreSkippedAndTheUsersFilesRead) {
  fs::create_directories(root_ / "work/.git");  // the repository root is "work"
  put("home/private.md", "PRIVATE");
  put("home/agents.md", "HOME-BY-FOLDER-LINK");
  put("work/README.md", "SIBLING");
  put("work/app/sub/notes.md", "INSIDE");
  const fs::path app = root_ / "work/app";
  struct Link {
    fs::path at;
    fs::path to;
    bool read;
  };
  const Link links[] = {
      {app / "AGENTS.md", root_ / "home/private.md", false},
      {app / "CLAUDE.md", "../README.md", false},  // leaves the folder it was found in
      {app / ".quorvel", root_ / "home", false},
      {root_ / "work/extra/AGENTS.md", root_ / "home/private.md", false},
      {app / "agents.md", "sub/notes.md", true},
      {root_ / "AGENTS.md", root_ / "home/private.md", true},  // above the repository: the user's
  };
  for (const Link& link : links) {
    fs::create_directories(link.at.parent_path());
    fs::create_symlink(link.to, link.at);
  }
  std::ostringstream warnings;
  const auto text = build({app, {}, {root_ / "work/extra"}, 1'000'000}, sources(), warnings);
  ASSERT_TRUE(text);
  for (const Link& link : links) {
    EXPECT_EQ(text->find("From: " + link.at.string() + " -->") != std::string::npos, link.read)
        << link.at;
    EXPECT_EQ(warnings.str().find(link.at.string()) == std::string::npos, link.read) << link.at;
  }
  EXPECT_EQ(text->find("HOME-BY-FOLDER-LINK"), std::string::npos);
  EXPECT_NE(text->find("INSIDE"), std::string::npos);
}

// A submodule or a worktree has a ".git" file: the files of its superproject above it came with
// the same clone, so their links out are skipped as well.
TEST_F(ProjectContextTest, AGitFileDoesNotEndTheRepository) {
  struct Link {
    fs::path at;  // below the layout's folder
    bool read;
  };
  struct Layout {
    const char* name;
    std::vector<fs::path> git_folders;
    std::vector<fs::path> git_files;
    fs::path started_in;  // the process's directory, below the layout's folder
    fs::path cwd;         // as given: relative to `started_in`, or below the layout's folder
    bool absolute;
    std::vector<Link> links;
  };
  const Layout layouts[] = {
      {"submodule, absolute --cwd",
       {"repo/.git"},
       {"repo/sub/.git"},
       "",
       "repo/sub",
       true,
       {{"repo/AGENTS.md", false}, {"repo/sub/CLAUDE.md", false}, {"AGENTS.md", true}}},
      {"submodule, relative --cwd",
       {"repo/.git"},
       {"repo/sub/.git"},
       "repo",
       "sub",
       false,
       {{"repo/AGENTS.md", false}, {"repo/sub/CLAUDE.md", false}}},
      {"submodule of a submodule",
       {"repo/.git"},
       {"repo/sub/.git", "repo/sub/inner/.git"},
       "",
       "repo/sub/inner",
       true,
       {{"repo/AGENTS.md", false}, {"repo/sub/CLAUDE.md", false}, {"AGENTS.md", true}}},
      {"worktree without a superproject",
       {},
       {"wt/.git"},
       "",
       "wt/app",
       true,
       {{"wt/AGENTS.md", false}, {"wt/app/CLAUDE.md", false}, {"AGENTS.md", true}}},
      {"worktree, relative --cwd", {}, {"wt/.git"}, "wt", "app", false, {{"wt/AGENTS.md", false}}},
  };
  const fs::path old = fs::current_path();
  int layout_number = 0;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const fs::path base = root_ / fmt::format("layout{}", ++layout_number);
    for (const fs::path& folder : layout.git_folders) fs::create_directories(base / folder);
    for (const fs::path& file : layout.git_files) {
      put(base.lexically_relative(root_) / file, "gitdir: ../.git/modules/sub\n");
    }
    fs::create_directories(base / (layout.absolute ? layout.cwd : layout.started_in / layout.cwd));
    std::size_t secret = 0;
    for (const Link& link : layout.links) {
      const fs::path target =
          root_ / "home" / fmt::format("secret{}-{}.md", layout_number, ++secret);
      put(target.lexically_relative(root_), fmt::format("SECRET-{}-{}", layout_number, secret));
      fs::create_symlink(target, base / link.at);
    }
    fs::current_path(base / layout.started_in);
    std::ostringstream warnings;
    const auto text = build({layout.absolute ? base / layout.cwd : layout.cwd, {}, {}, 1'000'000},
                            sources(), warnings);
    fs::current_path(old);
    const std::string read = text.value_or("");
    secret = 0;
    long skipped = 0;
    const std::string warned = warnings.str();
    for (const Link& link : layout.links) {
      const std::string content = fmt::format("SECRET-{}-{}", layout_number, ++secret);
      EXPECT_EQ(read.find(content) != std::string::npos, link.read) << link.at;
      if (link.read) {
        EXPECT_EQ(warned.find((base / link.at).string()), std::string::npos) << warned;
      } else {
        ++skipped;
        EXPECT_NE(warned.find(link.at.filename().string()), std::string::npos) << warned;
      }
    }
    EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), skipped) << warned;
  }
}

TEST_F(ProjectContextTest, BudgetCutsAndNotes) {
  put("work/app/AGENTS.md", "0123456789");
  const fs::path app = root_ / "work/app";
  const std::string header = "<!-- From: " + (app / "AGENTS.md").string() + " -->\n";
  const std::string note =
      "<!-- Note: additional project context was omitted because the budget was exhausted. -->";
  EXPECT_FALSE(build_for({app, {}, {}, 0}));

  platform::testing::LogCapture log;
  const auto cut = build_for({app, {}, {}, 2});
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, header.substr(0, 8) + "\n\n" + note);
  bool warned = false;
  for (const auto& record : log.records()) {
    warned |= record.text.find("Project context exceeded the token budget") != std::string::npos;
  }
  EXPECT_TRUE(warned);

  // A budget that ends exactly after a section, with the listing still to come: the note
  // follows although nothing was cut.
  const std::string content(4 - header.size() % 4 + 4, 'a');
  put("work/app/AGENTS.md", content);
  const auto exact = build_for({app, {}, {}, (header.size() + content.size()) / 4});
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, header + content + "\n\n" + note);
}

// The files are read as streams, in pieces of 64 KiB, keeping only what the budget can take: what
// comes out must be what reading each file whole and then cutting it gives.
TEST_F(ProjectContextTest, StreamedFilesGiveWhatWholeFilesGave) {
  constexpr std::size_t kPiece = 64 * 1024;
  auto repeated = [](const std::string& text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
  };
  const std::string ideograph_space = "\u3000";  // white space of three bytes
  const std::string euro = "\u20ac";             // three bytes, not white space
  struct Case {
    const char* label;
    std::string text;
    std::uint64_t budget_tokens;
    // Whether the file is taken; when it is, its section is the whole-file reference.
    bool taken = true;
  };
  const std::vector<Case> cases = {
      {"a character across two pieces", std::string(kPiece - 1, 'a') + euro + "tail", 1'000'000},
      // Pieces end inside characters here; the cut falls in the second piece.
      {"cut between characters of three bytes", repeated(euro, 40000), 6000},
      {"white space of several bytes at both ends, across a piece",
       ideograph_space + "\n\t middle " + ideograph_space + std::string(kPiece, ' ') +
           "\u0085\u00a0" + ideograph_space,
       1'000'000},
      {"the budget ends in the trailing white space", "rules" + std::string(kPiece * 2, ' '), 100},
      {"white space only, over several pieces", std::string(3 * kPiece, ' ') + ideograph_space,
       1'000'000, false},
      {"a bad byte far past what the budget keeps", "rules" + std::string(3 * kPiece, 'c') + "\xff",
       30, false},
      {"a character cut short by the end of the file",
       "rules" + std::string(kPiece - 6, 'd') + euro.substr(0, 2), 30, false},
  };
  const fs::path app = root_ / "work/app";
  const std::string note =
      "<!-- Note: additional project context was omitted because the budget was exhausted. -->";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    put("work/app/AGENTS.md", c.text);
    const auto built = build_for({app, {}, {}, c.budget_tokens});
    ASSERT_TRUE(built);
    const std::string header = "<!-- From: " + (app / "AGENTS.md").string() + " -->\n";
    if (!c.taken) {
      EXPECT_EQ(built->find(header), std::string::npos);
      EXPECT_TRUE(built->starts_with("<!-- From: " + app.string() + " -->\n<cwd_listing>"));
      continue;
    }
    const std::string section = header + std::string(platform::trim_white_space(c.text));
    const std::size_t allowance = c.budget_tokens * 4;
    const std::string expected =
        platform::count_chars(section) >= allowance
            ? std::string(platform::first_chars(section, allowance)) + "\n\n" + note
            : section;
    EXPECT_EQ(built->substr(0, expected.size()), expected);
  }
  // The function on its own reads the whole trimmed text.
  put("whole.md", ideograph_space + std::string(kPiece, 'e') + euro + " \n");
  EXPECT_EQ(read_instruction_file(root_ / "whole.md"), std::string(kPiece, 'e') + euro);
}

TEST_F(ProjectContextTest, ListingSkipsGitAndCountsTheRest) {
  const fs::path dir = root_ / "many";
  fs::create_directories(dir / ".git");
  EXPECT_FALSE(dir_listing(dir));
  for (int i = 0; i < 101; ++i) put(fs::path("many") / fmt::format("f{:03}", i), "");
  fs::create_directories(dir / "Zdir");
  fs::create_symlink("f000", dir / "link");
  const auto listing = dir_listing(dir);
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->starts_with("Zdir\nf000\nf001\n"));
  EXPECT_TRUE(listing->ends_with("\nf098\n... and 3 more entries"));
  EXPECT_FALSE(dir_listing(root_ / "nothing-here"));
}

}  // namespace
}  // namespace quorvel::cli::project_context
