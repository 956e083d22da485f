/*
 * Tests the write_file tool against a temporary working directory provided by FileToolFixture,
 * where put seeds a file, get reads it back, run calls the tool and at gives the resolved path
 * text. The tests cover the tool's fixed definition and declared path, byte-exact whole-file
 * replacement, file modes, and parent folders created only inside the allowed roots. They also
 * check symlinks judged by their targets and failures on directories or file parents. The last two
 * tests show that a write cut short by a size limit or a cancel leaves the old file and no stray
 * entries behind.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <vector>

#include "agent_core/tools/builtin/edit_file_tool.h"
#include "agent_core/tools/builtin/file_tool_fixture.h"
#include "agent_core/tools/builtin/write_file_tool.h"
#include "platform/files.h"

namespace quorvel::agent_core::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The definition is compared as an exact JSON dump, so key order and wording are part of the
// contract. affected_paths returns the raw "path" text without normalising it ("a/../b.txt" stays
// as is), and a non-string path is declared as the empty path.
TEST(WriteFileDefinition, SchemaApprovalAndDeclaredPath) {
  const WriteFileTool tool;
  EXPECT_EQ(tool.definition().name, "write_file");
  EXPECT_EQ(tool.definition().description,
            "Write content to a file. Creates parent directories as needed.");
  EXPECT_EQ(
      tool.definition().parameters.dump(),
      R"({"properties":{"content":{"description":"File content","type":"string"},"path":{"description":"Absolute or relative file path","type":"string"}},"required":["path","content"],"type":"object"})");
  EXPECT_EQ(tool.approval_kind(json::object()), "write_file");
  EXPECT_EQ(tool.affected_paths({{"path", "a/../b.txt"}, {"content", "x"}}),
            (std::vector<PathAccess>{{PathAccessKind::Write, "a/../b.txt"}}));
  EXPECT_EQ(tool.affected_paths({{"path", nullptr}}),
            (std::vector<PathAccess>{{PathAccessKind::Write, ""}}));
}

class WriteFileTest : public FileToolFixture {
 protected:
  WriteFileTool tool_;
};

// Every case overwrites the same file, starting from a longer old content, so any stale tail would
// show if the file were not truncated. CRLF endings and a missing final newline must pass through
// untouched.
TEST_F(WriteFileTest, WritesBytesExactlyAndReplacesWholeContent) {
  const struct {
    std::string content;
  } cases[] = {{"a\r\nb\r\n"}, {"no final feed"}, {""}, {"short"}};
  put("f.txt", "a much longer old content\n");
  for (const auto& c : cases) {
    EXPECT_EQ(run(tool_, {{"path", "f.txt"}, {"content", c.content}}),
              ToolOutput::success("Wrote " + at("f.txt")));
    EXPECT_EQ(get("f.txt"), c.content);
  }
  // A call with no "content" still succeeds and creates an empty file.
  EXPECT_EQ(run(tool_, {{"path", "new.txt"}}), ToolOutput::success("Wrote " + at("new.txt")));
  EXPECT_EQ(get("new.txt"), "");
}

// A replaced file keeps its existing 0750 mode. A new file gets 0666 masked by the umask, so umask
// 027 gives 0666 & ~027 = 0640.
TEST_F(WriteFileTest, KeepsModeOfExistingFileAndGivesNewFilesTheUmaskMode) {
  put("script.sh", "old");
  fs::permissions(work() / "script.sh", fs::perms(0750));
  ASSERT_FALSE(run(tool_, {{"path", "script.sh"}, {"content", "new"}}).is_error);
  EXPECT_EQ(fs::status(work() / "script.sh").permissions(), fs::perms(0750));

  // The umask is process-wide, so it is restored right after the one call that needs it.
  const mode_t old_mask = ::umask(027);
  ASSERT_FALSE(run(tool_, {{"path", "fresh.txt"}, {"content", "x"}}).is_error);
  ::umask(old_mask);
  EXPECT_EQ(fs::status(work() / "fresh.txt").permissions(), fs::perms(0640));
}

// Nested missing folders are created under the working directory. Three ways out must fail and
// create nothing outside: plain "..", a "m/.." that climbs past the start, and a symlinked folder.
TEST_F(WriteFileTest, CreatesMissingParentFoldersInsideTheRootsOnly) {
  EXPECT_EQ(run(tool_, {{"path", "a/b/c.txt"}, {"content", "deep"}}),
            ToolOutput::success("Wrote " + at("a/b/c.txt")));
  EXPECT_EQ(get("a/b/c.txt"), "deep");

  const ToolOutput outside = run(tool_, {{"path", "../outside/x/y.txt"}, {"content", "no"}});
  EXPECT_TRUE(outside.is_error);
  // rfind(prefix, 0) == 0 tests that the text starts with the prefix; the rest is the OS error
  // text.
  EXPECT_EQ(outside.text().rfind("Failed to resolve ", 0), 0u) << outside.text();
  const ToolOutput climbing = run(tool_, {{"path", "m/../../outside/z.txt"}, {"content", "no"}});
  EXPECT_TRUE(climbing.is_error);
  fs::create_symlink(root_ / "outside", work() / "out_link");
  EXPECT_TRUE(run(tool_, {{"path", "out_link/new/z.txt"}, {"content", "no"}}).is_error);
  EXPECT_FALSE(fs::exists(root_ / "outside" / "x"));
  EXPECT_FALSE(fs::exists(root_ / "outside" / "new"));
  EXPECT_FALSE(fs::exists(root_ / "outside" / "z.txt"));
}

// The success text names the link's resolved target, and the link itself stays a link. A link
// pointing outside is refused with the target's path in the message, and the target is not
// created.
TEST_F(WriteFileTest, LinkIsJudgedByItsTarget) {
  put("real.txt", "old");
  fs::create_symlink("real.txt", work() / "link.txt");
  EXPECT_EQ(run(tool_, {{"path", "link.txt"}, {"content", "new"}}),
            ToolOutput::success("Wrote " + at("real.txt")));
  EXPECT_EQ(get("real.txt"), "new");
  EXPECT_TRUE(fs::is_symlink(work() / "link.txt"));

  fs::create_symlink(root_ / "outside" / "planted.txt", work() / "escape.txt");
  EXPECT_EQ(run(tool_, {{"path", "escape.txt"}, {"content", "x"}}),
            ToolOutput::error("Path " + (root_ / "outside" / "planted.txt").string() +
                              " is outside allowed directories (cwd and --allow-path)"));
  EXPECT_FALSE(fs::exists(root_ / "outside" / "planted.txt"));
}

// Writing onto a directory fails with the OS "Is a directory" text. A path below a regular file
// fails while creating parents, and that file keeps its content.
TEST_F(WriteFileTest, DirectoryTargetsAndFileParentsFail) {
  fs::create_directories(work() / "dir");
  EXPECT_EQ(run(tool_, {{"path", "dir"}, {"content", "x"}}),
            ToolOutput::error("Failed to write " + at("dir") + ": Is a directory"));
  put("file.txt", "keep");
  const ToolOutput below_file = run(tool_, {{"path", "file.txt/x.txt"}, {"content", "x"}});
  EXPECT_TRUE(below_file.is_error);
  EXPECT_EQ(
      below_file.text().rfind("Failed to create directories for " + at("file.txt/x.txt") + ": ", 0),
      0u)
      << below_file.text();
  EXPECT_EQ(get("file.txt"), "keep");
}

// A write cut short by the file-size limit must leave the old content in place, not a stub.
TEST_F(WriteFileTest, WriteCutShortLeavesOldContentIntact) {
  put("big.txt", "old content");
  // The size limit is set only in a forked child, so the test process never runs under it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With SIGXFSZ ignored, a write past the 4-byte RLIMIT_FSIZE fails with an error instead of
    // killing the child. The child exits 0 only if the tool reported "Failed to write".
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const ToolOutput output =
        run(tool_, {{"path", "big.txt"}, {"content", std::string(100000, 'n')}});
    const bool reported =
        output.is_error && output.text().rfind("Failed to write " + at("big.txt") + ": ", 0) == 0;
    ::_exit(reported ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was not reported";
  // The parent then checks that the old content is intact and that big.txt is the only entry, so
  // no temporary file was left.
  EXPECT_EQ(get("big.txt"), "old content");
  for (const auto& entry : fs::directory_iterator(work())) {
    EXPECT_EQ(entry.path().filename(), "big.txt") << "left behind: " << entry.path();
  }
}

// A cancel that comes while a write or an edit is under way keeps the old file as long as it has
// not been replaced yet; one that came before the call leaves no trace at all.
TEST_F(WriteFileTest, ACancelBeforeTheFileIsReplacedKeepsTheOldFile) {
  const WriteFileTool write;
  const EditFileTool edit;
  struct Case {
    const ToolHandler& tool;
    json arguments;
    bool during;  // set while the new content is written, else before the call
  };
  // In the "during" cases the flag is set by the hook that runs just before the rename that would
  // replace the file. The other cases set it before the call; one of them writes into a missing
  // folder, which must not be created either.
  const std::vector<Case> cases = {
      {write, {{"path", "file.txt"}, {"content", "new"}}, true},
      {edit, {{"path", "file.txt"}, {"old_string", "old"}, {"new_string", "new"}}, true},
      {write, {{"path", "folder/file.txt"}, {"content", "new"}}, false},
      {edit, {{"path", "file.txt"}, {"old_string", "old"}, {"new_string", "new"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    put("file.txt", "old");
    platform::CancelFlag cancel;
    if (c.during) {
      platform::testing::set_before_rename_hook([&cancel] { cancel.set(); });
    } else {
      cancel.set();
    }
    const ToolOutput output = c.tool.call(c.arguments, context_, "call-1", cancel);
    // The hook is cleared after every call so it cannot fire in a later case.
    platform::testing::set_before_rename_hook({});
    EXPECT_EQ(output, ToolOutput::error("Tool execution cancelled"));
    EXPECT_EQ(get("file.txt"), "old");
    // Only file.txt may remain, so neither a temporary file nor "folder" was left behind.
    for (const auto& entry : fs::directory_iterator(work())) {
      EXPECT_EQ(entry.path().filename(), "file.txt") << "left behind: " << entry.path();
    }
  }
}

}  // namespace
}  // namespace quorvel::agent_core::testing
