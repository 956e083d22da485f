/*
 * Checks the helpers behind background-task files: how task ids are formed, how a completion
 * notice wraps its command, how captured output is split into lines, and how per-task folders are
 * created, removed and swept at start. Every folder test gets its own fresh temporary directory
 * from the fixture, and that directory is deleted afterwards, so no test sees another's files. The
 * sweep test builds folders with chosen owner files and modification times, then checks exactly
 * which ones the sweep deletes and which it must leave alone.
 */
#include "agent_core/background/task_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/process_identity.h"

namespace quorvel::agent_core {
namespace {

namespace fs = std::filesystem;

// The cases show an agent id is "agent-", the label, a dash and the number, with slash, backslash
// and NUL each turned into a dash while dots and tabs stay; for example "a/b\\c" with 3 gives
// "agent-a-b-c-3", and an empty label leaves two dashes.
TEST(TaskIds, ShellAndAgentForms) {
  struct Case {
    std::string label;
    std::uint64_t number;
    std::string id;
  };
  const Case cases[] = {
      {"code review", 2, "agent-code-review-2"},
      {"", 7, "agent--7"},
      {"a/b\\c", 3, "agent-a-b-c-3"},
      {"..", 4, "agent-..-4"},
      {std::string("x\0y", 3), 5, "agent-x-y-5"},
      {"tab\tkept", 6, "agent-tab\tkept-6"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_task_id(c.label, c.number), c.id) << c.label;
  EXPECT_EQ(shell_task_id(1), "task-1");
}

TEST(CompletionNotice, SeverityTitleAndACommandThatCannotCloseItsSection) {
  struct Case {
    TaskStatus status;
    std::string_view severity;
  };
  // Each status maps to one severity, the title repeats the task id and the status name, and the
  // command is placed as-is inside a CDATA body.
  const Case cases[] = {{TaskStatus::Completed, "info"},
                        {TaskStatus::Failed, "error"},
                        {TaskStatus::Stopped, "warning"}};
  for (const auto& c : cases) {
    EXPECT_EQ(completion_notice("task-3", c.status, "npm test"),
              fmt::format("<notification category=\"task\" source_kind=\"background_task\" "
                          "severity=\"{}\" title=\"Background task task-3 {}\"><body><![CDATA[npm "
                          "test]]></body></notification>",
                          c.severity, task_status_name(c.status)));
  }
  // Quotes and angle brackets stand as they are; the one sequence that ends a section is split.
  EXPECT_NE(completion_notice("task-1", TaskStatus::Completed, "echo ']]></body>' \"<&>\"")
                .find("<body><![CDATA[echo ']]]]><![CDATA[></body>' \"<&>\"]]></body>"),
            std::string::npos);
}

// Lines end at "\n" or "\r\n", a final line end adds no empty line, and empty input gives no lines
// at all.
TEST(SplitOutputLines, LineEnds) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(split_output_lines(""), Lines{});
  EXPECT_EQ(split_output_lines("\n"), Lines{""});
  EXPECT_EQ(split_output_lines("a\r\nb"), (Lines{"a", "b"}));
  EXPECT_EQ(split_output_lines("x\ny\n"), (Lines{"x", "y"}));
  // "a\r\r\n\n" splits as "a\r" (only the "\r" right before "\n" is part of the line end) and then
  // an empty line ended by the last "\n"; a "\r" with no "\n" after it stays as text.
  EXPECT_EQ(split_output_lines("a\r\r\n\n"), (Lines{"a\r", ""}));
  EXPECT_EQ(split_output_lines("lone\r"), Lines{"lone\r"});
}

// Gives each test a private, freshly made directory under the system temp path, and TearDown
// deletes the whole tree so folders never leak between tests.
class TaskDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quorvel-dir-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place inside the string's buffer, so pattern holds the real
    // directory name only when the call succeeds, which the assert checks first.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(TaskDirTest, CreatedPrivatelyOnceThenTaken) {
  const fs::path root = dir_ / "app" / "tasks";
  // The tasks root "app/tasks" does not exist yet, so creation has to make the missing parents
  // too.
  ASSERT_EQ(create_task_dir(root, "task-1"), TaskDirCreation::Created);
  struct stat info {};
  ASSERT_EQ(::stat((root / "task-1").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The folder names the process that made it.
  const auto owner = platform::read_file(root / "task-1" / kTaskOwnerFile, 256);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(platform::parse_identity_text(*owner), platform::current_process_identity());
  // Asking again for an existing id reports Taken instead of reusing the folder.
  EXPECT_EQ(create_task_dir(root, "task-1"), TaskDirCreation::Taken);
  // A plain file of that name takes the id too.
  { std::ofstream(root / "task-2") << "x"; }
  EXPECT_EQ(create_task_dir(root, "task-2"), TaskDirCreation::Taken);
  EXPECT_EQ(create_task_dir(dir_ / "deep" / "er", "task-1"), TaskDirCreation::Created);
  { std::ofstream(dir_ / "blocker") << "x"; }
  // A regular file standing where the tasks root should be makes creation fail outright rather
  // than report the id as taken.
  EXPECT_EQ(create_task_dir(dir_ / "blocker", "task-1"), TaskDirCreation::Failed);
}

TEST_F(TaskDirTest, RemovalStaysInsideTheTasksFolder) {
  const fs::path root = dir_ / "tasks";
  const fs::path outside = dir_ / "keep";
  fs::create_directories(outside);
  { std::ofstream(outside / "f") << "x"; }
  fs::create_directories(root / "task-1");
  { std::ofstream(root / "task-1" / "stdout.txt") << "x"; }
  // A task folder replaced by a link: only the link goes, not what it points at.
  fs::create_directory_symlink(outside, root / "task-2");

  // Each of these three calls names a path that is not a direct child of the root, so none of them
  // may delete anything.
  remove_task_dir(root, outside);                 // not below the tasks folder
  remove_task_dir(root, root);                    // the tasks folder itself
  remove_task_dir(root, root / "task-1" / "..");  // not a direct child by name
  EXPECT_TRUE(fs::exists(outside / "f"));
  EXPECT_TRUE(fs::exists(root / "task-1"));

  remove_task_dir(root, root / "task-1");
  remove_task_dir(root, root / "task-2");
  EXPECT_FALSE(fs::exists(root / "task-1"));
  // symlink_status is used because exists would follow the link to "keep", which is still there;
  // not_found shows the link itself is gone.
  EXPECT_EQ(fs::symlink_status(root / "task-2").type(), fs::file_type::not_found);
  EXPECT_TRUE(fs::exists(outside / "f"));
}

// At start, folders that nothing changed for a week and whose owner is gone make room; a quiet
// task of a live process keeps its folder.
TEST_F(TaskDirTest, StaleFoldersOfEndedProcessesAreRemovedAtStart) {
  const fs::path root = dir_ / "tasks";
  const fs::path outside = dir_ / "elsewhere";
  fs::create_directories(outside);
  const auto now = fs::file_time_type::clock::now();
  const auto old = now - std::chrono::hours(8 * 24);
  const auto self = platform::current_process_identity();
  ASSERT_TRUE(self.has_value());
  // Bumping start_ticks gives an identity with this process's pid that matches no running process,
  // so an owner file holding it counts as ended.
  platform::ProcessIdentity reused = *self;
  ++reused.start_ticks;

  struct Case {
    std::string name;
    std::optional<std::string> owner;  // none: no owner file
    bool old_folder;
    bool old_output;
    bool removed;
  };
  // Only the first three are removed: each has an old folder, old files and an owner that is not
  // live (other start ticks, no owner file, unreadable text). task-4 stays because its owner is
  // this process, task-5 because its folder is recent, task-6 because its files are recent, and
  // "notes" because its name has no task-id form.
  const std::vector<Case> cases = {
      {"task-1", platform::identity_text(reused), true, true, true},
      {"agent-review-2", std::nullopt, true, true, true},
      {"task-3", "not an identity", true, true, true},
      {"task-4", platform::identity_text(*self), true, true, false},  // quiet, owner alive
      {"task-5", platform::identity_text(reused), false, true, false},
      {"task-6", platform::identity_text(reused), true, false, false},  // output still growing
      {"notes", std::nullopt, true, true, false},
  };
  for (const Case& c : cases) {
    const fs::path folder = root / c.name;
    fs::create_directories(folder);
    { std::ofstream(folder / kTaskStdoutFile) << "line\n"; }
    if (c.owner) std::ofstream(folder / kTaskOwnerFile) << *c.owner << "\n";
    // Times are set only after the files are written, because writing them would refresh the times
    // again.
    for (const auto& entry : fs::directory_iterator(folder)) {
      fs::last_write_time(entry.path(), c.old_output ? old : now);
    }
    // The folder's own time is set last, because creating files inside it updates the folder's
    // modification time.
    fs::last_write_time(folder, c.old_folder ? old : now);
  }
  // A link named like a task is never followed or removed.
  fs::create_directory_symlink(outside, root / "task-7");
  // The link's target is made old too, so only the rule against following links keeps task-7.
  fs::last_write_time(outside, old);

  // The return value is the number of folders removed, here the three stale ones.
  EXPECT_EQ(remove_stale_task_dirs(root, now), 3U);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(root / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(root / "task-7"));
  EXPECT_TRUE(fs::exists(outside));
  // A tasks root that does not exist yields zero rather than an error.
  EXPECT_EQ(remove_stale_task_dirs(dir_ / "missing", now), 0U);
}

}  // namespace
}  // namespace quorvel::agent_core
