/*
 * Checks that stays_inside judges whether a path lies within a folder by where symbolic links lead
 * and by whole path components rather than text prefixes. It builds a throwaway tree under a fresh
 * temporary directory: real files, links pointing in, out, sideways, to nothing and in a loop,
 * plus a link to the folder itself. Each case pairs a path and folder with the expected answer,
 * and the tree is removed afterwards.
 */
#include "platform/path_confinement.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

TEST(PathConfinement, LinksAreFollowedAndComponentsComparedWhole) {
  // mkdtemp fills in the trailing XXXXXX in place, so the string's own buffer is passed and then
  // reused as the root.
  std::string templ = (fs::temp_directory_path() / "quorvel-confine-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const fs::path root = templ;
  const fs::path app = root / "app";
  fs::create_directories(app / "sub");
  fs::create_directories(root / "application");
  std::ofstream(root / "secret") << "x";
  std::ofstream(app / "sub" / "inner") << "x";
  fs::create_symlink(root / "secret", app / "out");
  // A relative link target resolves against the link's own directory, here app, so this lands on
  // app/sub/inner.
  fs::create_symlink("sub/inner", app / "in");
  fs::create_symlink(root / "application", app / "sideways");
  fs::create_symlink(root / "nowhere", app / "dangling");
  // The target does not exist yet but would sit inside sub, so the case expects it to count as
  // inside.
  fs::create_symlink("sub/later", app / "pending");
  // loop-a and loop-b point at each other, so resolution never reaches a real path; the case
  // expects false.
  fs::create_symlink("loop-b", app / "loop-a");
  fs::create_symlink("loop-a", app / "loop-b");
  fs::create_symlink(app, root / "app-link");

  struct Case {
    fs::path path;
    fs::path folder;
    bool inside;
  };
  const Case cases[] = {
      {app / "sub" / "inner", app, true},
      {app, app, true},
      {app / "in", app, true},
      {app / "not-yet-there", app, true},
      {app / "out", app, false},
      {app / "sub" / ".." / ".." / "secret", app, false},
      {app / "sideways" / "x", app, false},  // "application" is not below "app"
      {app / "dangling", app, false},        // judged by where it points, though nothing is there
      {app / "pending", app, true},
      {app / "loop-a", app, false},
      {app / "sub" / "inner", root / "app-link", true},  // the folder's own link counts
      {root / "secret", root / "missing-folder", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stays_inside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace quorvel::platform
