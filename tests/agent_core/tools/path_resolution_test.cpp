/*
 * Tests resolve_tool_path, which joins a tool path to the working directory, follows links and
 * accepts the result only under the working directory or an allowed directory. It returns either
 * the resolved path or an error text. The fixture builds a fresh temporary root with work,
 * outside, extra and work2 folders. Inside work it plants links that stay in, leave, dangle,
 * chain, point at a folder and loop, so each way of escaping has a case. The second test checks
 * the ToolContext overload, which takes both directories from the context.
 */
#include "agent_core/tools/path_resolution.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {
namespace {

namespace fs = std::filesystem;

// root/work is the working directory; root/outside holds what must stay out of reach.
class PathResolutionTest : public ::testing::Test {
 protected:
  // canonical makes the expected paths compare equal to resolved ones even if the temporary folder
  // itself sits behind a link.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "paths-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
    for (const char* dir : {"work/sub", "outside", "extra", "work2"}) {
      fs::create_directories(root_ / dir);
    }
    std::ofstream(root_ / "work" / "file.txt") << "x";
    std::ofstream(root_ / "outside" / "secret.txt") << "x";
    fs::create_symlink(root_ / "outside" / "secret.txt", work() / "link_out");
    fs::create_symlink(root_ / "work" / "file.txt", work() / "link_in");
    fs::create_symlink("file.txt", work() / "rel_in");
    fs::create_symlink(root_ / "outside" / "new.txt", work() / "dangling_out");
    fs::create_symlink("dangling_out", work() / "chain_out");
    fs::create_symlink("new_inside.txt", work() / "dangling_in");
    fs::create_symlink(root_ / "outside", work() / "dir_out");
    fs::create_symlink("loop2", work() / "loop1");
    fs::create_symlink("loop1", work() / "loop2");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path work() const { return root_ / "work"; }
  std::string outside_text(const fs::path& resolved) const {
    return "Path " + resolved.string() + " is outside allowed directories (cwd and --allow-path)";
  }

  fs::path root_;
};

// An empty resolved means the case must be refused. An empty refusal then checks only that it
// fails, as for the path with an embedded NUL byte.
TEST_F(PathResolutionTest, OnlyPathsInsideTheRootsPass) {
  struct Case {
    std::string path;
    std::vector<fs::path> allowed;
    fs::path resolved;  // empty: refused with `refusal`
    std::string refusal;
  };
  const fs::path w = work();
  // A dangling link inside resolves to the file it would create. "work2" only shares a prefix with
  // "work" and must be refused. An allowed directory that does not exist yet, like "ghost", still
  // admits itself.
  const std::vector<Case> cases = {
      {"file.txt", {}, w / "file.txt", ""},
      {"new.txt", {}, w / "new.txt", ""},
      {"sub/../file.txt", {}, w / "file.txt", ""},
      {"./sub/", {}, w / "sub", ""},
      {"", {}, w, ""},
      {".", {}, w, ""},
      {(w / "sub" / "inner.txt").string(), {}, w / "sub" / "inner.txt", ""},
      // Links inside stay inside; a dangling link is judged by the file it would create.
      {"link_in", {}, w / "file.txt", ""},
      {"rel_in", {}, w / "file.txt", ""},
      {"dangling_in", {}, w / "new_inside.txt", ""},
      // Leaving through "..", a link, a dangling link, a chain of links or a linked folder.
      {"../outside/secret.txt", {}, {}, outside_text(root_ / "outside" / "secret.txt")},
      {"link_out", {}, {}, outside_text(root_ / "outside" / "secret.txt")},
      {"dangling_out", {}, {}, outside_text(root_ / "outside" / "new.txt")},
      {"chain_out", {}, {}, outside_text(root_ / "outside" / "new.txt")},
      {"dir_out/secret.txt", {}, {}, outside_text(root_ / "outside" / "secret.txt")},
      {"dir_out/brand_new.txt", {}, {}, outside_text(root_ / "outside" / "brand_new.txt")},
      // A sibling whose name only starts like the root is not under it.
      {"../work2/x", {}, {}, outside_text(root_ / "work2" / "x")},
      {"/", {}, {}, outside_text("/")},
      // Further roots.
      {(root_ / "extra" / "x.txt").string(), {root_ / "extra"}, root_ / "extra" / "x.txt", ""},
      {(root_ / "extra" / "x.txt").string(), {}, {}, outside_text(root_ / "extra" / "x.txt")},
      {(root_ / "outside" / "ghost").string(),
       {root_ / "outside" / "ghost"},
       root_ / "outside" / "ghost",
       ""},
      // What cannot be resolved at all.
      {"missing/new.txt",
       {},
       {},
       "Failed to resolve " + (w / "missing/new.txt").string() + ": No such file or directory"},
      {"file.txt/..",
       {},
       {},
       "Failed to resolve " + (w / "file.txt/..").string() + ": no file name"},
      {"loop1",
       {},
       {},
       "Failed to resolve " + (w / "loop1").string() + ": Too many levels of symbolic links"},
      {std::string("file.txt\0/../../x", 17), {}, {}, ""},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_tool_path(w, c.allowed, c.path);
    if (!c.resolved.empty()) {
      ASSERT_TRUE(resolved) << c.path << ": " << resolved.error();
      EXPECT_EQ(*resolved, c.resolved) << c.path;
    } else {
      ASSERT_FALSE(resolved) << c.path << " resolved to " << *resolved;
      if (!c.refusal.empty()) {
        EXPECT_EQ(resolved.error(), c.refusal) << c.path;
      }
    }
  }
  // Resolving "new.txt" must not create it.
  EXPECT_FALSE(fs::exists(w / "new.txt"));
}

// Relative paths join the context's working_dir, not the process's current directory, which the
// first assertion shows differ. The context's allowed_dirs admit "../extra".
TEST_F(PathResolutionTest, RelativePathsJoinTheContextsWorkingDirectory) {
  ASSERT_NE(fs::current_path(), work());
  ToolContext context;
  context.working_dir = work();
  context.allowed_dirs = {root_ / "extra"};
  auto resolved = resolve_tool_path(context, "sub/../file.txt");
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(*resolved, work() / "file.txt");
  EXPECT_FALSE(resolve_tool_path(context, "../outside/secret.txt"));
  EXPECT_TRUE(resolve_tool_path(context, "../extra/new.txt"));
}

}  // namespace
}  // namespace quorvel::agent_core
