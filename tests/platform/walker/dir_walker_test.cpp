/*
 * Tests walk_directory in a fresh temporary folder that also holds the git configuration folders
 * that HOME and XDG_CONFIG_HOME point to when the reference tools run. The main case builds one
 * tree with ignore files, hidden entries and links. It walks that tree as a plain folder and as a
 * git repository and compares the results with rg and fd run in the same place. Other cases check
 * entry order, links, Stop, unreadable folders and where the global excludes file comes from.
 */
#include "platform/walker/dir_walker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

class DirWalkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvel-walker-XXXXXX";
    // mkdtemp replaces the Xs in place with a unique name, so base_ is read from the buffer only
    // after that succeeds.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    fs::create_directories(base_ / "xdg/git");
    fs::create_directories(base_ / "home");
  }
  void TearDown() override {
    std::error_code ignored;
    // Restores owner access to the base before removing it; errors are ignored so cleanup cannot
    // fail the test.
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(base_, ignored);
  }

  void write(const fs::path& relative, const std::string& text = "") {
    const fs::path path = base_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  // Built from xdg/git/ignore, the same file default_global_git_excludes falls back to in the last
  // test.
  WalkSettings settings() const { return {base_ / "xdg/git/ignore"}; }

  struct Seen {
    std::string relative;
    EntryKind kind;
  };

  // Records each entry relative to root, with the root itself as the empty string; every other
  // path is expected to begin with root and a slash.
  std::vector<Seen> walk(const fs::path& root) const {
    std::vector<Seen> seen;
    const std::string prefix = root.string() + "/";
    walk_directory(root, settings(), [&](const WalkEntry& entry) {
      seen.push_back(
          {entry.path == root.string() ? "" : entry.path.substr(prefix.size()), entry.kind});
      return WalkStep::Continue;
    });
    return seen;
  }

  // Lines of a command run in `dir` with the fixture's git configuration folders.
  std::set<std::string> run_lines(const fs::path& dir, const std::string& command) const {
    // HOME and XDG_CONFIG_HOME point into the fixture, so the tools read the same git
    // configuration as the walker and not the user's.
    const std::string full = "cd '" + dir.string() + "' && HOME='" + (base_ / "home").string() +
                             "' XDG_CONFIG_HOME='" + (base_ / "xdg").string() + "' " + command;
    std::set<std::string> lines;
    FILE* pipe = ::popen(full.c_str(), "r");
    if (pipe == nullptr) return lines;
    char buffer[4096];
    std::string out;
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    // Drops a leading "./" and a trailing "/" so that fd's folder lines compare equal to the
    // walker's relative paths; a final newline adds no empty line because start then equals the
    // size.
    std::size_t start = 0;
    while (start < out.size()) {
      std::size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      std::string line = out.substr(start, end - start);
      if (line.starts_with("./")) line = line.substr(2);
      if (line.size() > 1 && line.back() == '/') line.pop_back();
      lines.insert(line);
      start = end + 1;
    }
    return lines;
  }

  // The tree every parity case walks, below `top`: nested ignore files, negation, hidden
  // folders, links and a parent folder's ignore file.
  void build_tree(const fs::path& top) {
    // Here *.log is ignored except keep.log, build/ only as a folder, and anchored.txt only at
    // this level, so src/anchored.txt stays.
    write(top / ".gitignore", "*.log\n!keep.log\nbuild/\n/anchored.txt\n");
    write(top / ".ignore", "secret*\n");
    write(top / "a.log");
    write(top / "keep.log");
    write(top / "anchored.txt");
    write(top / "main.rs");
    write(top / "secret.key");
    write(top / "build/out.o");
    write(top / "src/anchored.txt");
    write(top / "src/lib.rs");
    write(top / "src/deep.log");
    write(top / "src/.gitignore", "gen/\n!deep.log\n");
    write(top / "src/gen/x.rs");
    write(top / "src/nested/.ignore", "*.tmp\n");
    write(top / "src/nested/a.tmp");
    write(top / "src/nested/b.txt");
    write(top / ".hidden/inner.txt");
    write(top / ".dotfile");
    write(top / "docs/.ignore", "!secret.md\n");
    write(top / "docs/secret.md");
    write(top / "docs/global.bak");
    fs::create_directory_symlink(base_ / top / "src", base_ / top / "link_dir");
    fs::create_symlink(base_ / top / "main.rs", base_ / top / "link_file");
  }

  fs::path base_;
};

TEST_F(DirWalkerTest, FilesMatchTheReferenceToolsInAPlainFolderAndARepository) {
  write("xdg/git/ignore", "*.bak\n");
  // An .ignore file in the folder above both tops, which walks of either top must still honour.
  write(".ignore", "parent_ignored.txt\n");
  for (const bool repository : {false, true}) {
    SCOPED_TRACE(repository ? "repository" : "plain folder");
    const fs::path top = repository ? "repo" : "plain";
    build_tree(top);
    write(top / "sub/parent_ignored.txt");
    if (repository) {
      ASSERT_EQ(std::system(("git init -q '" + (base_ / top).string() + "'").c_str()), 0);
      write(top / ".git/info/exclude", "excluded.txt\n");
      write(top / "excluded.txt");
    }
    const fs::path root = base_ / top;
    std::set<std::string> files;
    std::set<std::string> everything;
    for (const Seen& seen : walk(root)) {
      if (seen.relative.empty()) continue;
      everything.insert(seen.relative);
      if (seen.kind == EntryKind::File) files.insert(seen.relative);
    }
    EXPECT_TRUE(files.contains("main.rs") && files.contains("keep.log"));
    // a.log is ignored only in the repository pass, so the .gitignore rules take effect only
    // inside a git repository.
    EXPECT_EQ(files.contains("a.log"), !repository);
    EXPECT_EQ(files, run_lines(root, "rg --files"));
    // fd runs with one thread and lists folders and links too, so its output is compared with
    // every entry, not only files.
    EXPECT_EQ(everything, run_lines(root, "fdfind -j1 ."));
    // Walking a folder below the top still honours the ignore files above it.
    const fs::path src = root / "src";
    std::set<std::string> below;
    for (const Seen& seen : walk(src)) {
      if (seen.kind == EntryKind::File) below.insert(seen.relative);
    }
    EXPECT_EQ(below, run_lines(src, "rg --files"));
  }
}

// The hidden root is still walked. Four entries are expected: the root first, as a Directory, then
// a, a/b.txt and c.txt, with a/b.txt coming right after a.
TEST_F(DirWalkerTest, RootComesFirstAndFoldersPrecedeTheirContents) {
  write(".hidden_root/a/b.txt");
  write(".hidden_root/c.txt");
  const std::vector<Seen> seen = walk(base_ / ".hidden_root");
  ASSERT_EQ(seen.size(), 4U);
  EXPECT_EQ(seen[0].relative, "");
  EXPECT_EQ(seen[0].kind, EntryKind::Directory);
  std::vector<std::string> order;
  for (const Seen& s : seen) order.push_back(s.relative);
  const auto position = [&](const std::string& name) {
    return std::find(order.begin(), order.end(), name) - order.begin();
  };
  EXPECT_EQ(position("a/b.txt"), position("a") + 1);
}

// link points to real, yet nothing beneath link is listed and its kind is Symlink; a file given as
// the root is reported once, under the root path itself.
TEST_F(DirWalkerTest, LinksAreListedButNotFollowedAndAFileRootIsTheOnlyEntry) {
  write("tree/real/x.txt");
  fs::create_directory_symlink(base_ / "tree/real", base_ / "tree/link");
  std::set<std::string> names;
  for (const Seen& seen : walk(base_ / "tree")) {
    names.insert(seen.relative);
    if (seen.relative == "link") {
      EXPECT_EQ(seen.kind, EntryKind::Symlink);
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"", "real", "real/x.txt", "link"}));

  std::vector<std::string> paths;
  walk_directory(base_ / "tree/real/x.txt", settings(), [&](const WalkEntry& entry) {
    paths.push_back(entry.path);
    return WalkStep::Continue;
  });
  EXPECT_EQ(paths, std::vector<std::string>{(base_ / "tree/real/x.txt").string()});
}

// The callback returns Stop on its second call, and no third call follows. chmod 0 hides locked's
// contents from every user except root, hence the euid check. The final chmod restores access so
// TearDown can remove the folder.
TEST_F(DirWalkerTest, StopEndsTheWalkAndUnreadableFoldersAreSkipped) {
  write("tree/a.txt");
  write("tree/b.txt");
  write("tree/locked/c.txt");
  ::chmod((base_ / "tree/locked").c_str(), 0);
  std::size_t visits = 0;
  walk_directory(base_ / "tree", settings(), [&](const WalkEntry&) {
    ++visits;
    return visits == 2 ? WalkStep::Stop : WalkStep::Continue;
  });
  EXPECT_EQ(visits, 2U);
  std::set<std::string> names;
  for (const Seen& seen : walk(base_ / "tree")) names.insert(seen.relative);
  if (::geteuid() != 0) {
    EXPECT_FALSE(names.contains("locked/c.txt"));
  }
  EXPECT_TRUE(names.contains("a.txt"));
  ::chmod((base_ / "tree/locked").c_str(), 0700);
}

TEST_F(DirWalkerTest, GlobalExcludesComeFromTheGitConfiguration) {
  // Puts the variable back, or unsets it if it was absent, when the test ends.
  struct RestoreEnv {
    std::string name;
    std::optional<std::string> value;
    ~RestoreEnv() {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  };
  const auto saved = [](const char* name) {
    const char* value = std::getenv(name);
    return RestoreEnv{name, value ? std::optional<std::string>(value) : std::nullopt};
  };
  const RestoreEnv restore_xdg = saved("XDG_CONFIG_HOME");
  const RestoreEnv restore_home = saved("HOME");
  // The key is written in mixed case with a quoted ~ path. The expected result requires the key to
  // be read without regard to case, the quotes to be stripped and ~ to be expanded from HOME.
  write("xdg/git/config", "[user]\n  name = x\n[core]\n\texcludesFile = \"~/my-ignore\"\n");
  ::setenv("XDG_CONFIG_HOME", (base_ / "xdg").c_str(), 1);
  ::setenv("HOME", (base_ / "home").c_str(), 1);
  EXPECT_EQ(default_global_git_excludes(), base_ / "home/my-ignore");
  // ~/.gitconfig takes precedence over the XDG config; with neither file present, the result falls
  // back to git/ignore under XDG_CONFIG_HOME.
  write("home/.gitconfig", "[core]\nexcludesfile=/elsewhere\n");
  EXPECT_EQ(default_global_git_excludes(), fs::path("/elsewhere"));
  fs::remove(base_ / "home/.gitconfig");
  fs::remove(base_ / "xdg/git/config");
  EXPECT_EQ(default_global_git_excludes(), base_ / "xdg/git/ignore");
}

}  // namespace
}  // namespace quorvel::platform
