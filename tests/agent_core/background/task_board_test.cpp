#include "agent_core/background/task_board.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "agent_core/background/task_files.h"
#include "platform/cancel_flag.h"
#include "platform/log.h"

namespace quorvel::agent_core {
namespace {

using namespace std::chrono_literals;

class TaskBoardTest : public ::testing::Test {
 protected:
  // Task `n` registered n seconds after the epoch, so a lower number is older.
  void add(std::uint64_t n, TaskStatus status, TaskKind kind = TaskKind::Shell) {
    BackgroundTask task;
    task.id = shell_task_id(n);
    task.kind = kind;
    task.command = fmt::format("cmd {}", n);
    task.cwd = "/w";
    task.status = status;
    task.started_at = std::chrono::system_clock::time_point(std::chrono::seconds(n));
    task.sequence = n;
    task.stdout_path = board_->tasks_root() / task.id / "stdout.txt";
    task.stderr_path = board_->tasks_root() / task.id / "stderr.txt";
    task.stop_signal = std::make_shared<platform::CancelFlag>();
    board_->insert(std::move(task));
  }

  // `finished` of `total` tasks are finished, with their notices queued and taken; the finished
  // ones are the tasks whose numbers `is_finished_task` picks.
  template <class Pick>
  void fill(std::uint64_t total, Pick is_finished_task) {
    for (std::uint64_t n = 1; n <= total; ++n) {
      const bool done = is_finished_task(n);
      add(n, done ? TaskStatus::Completed : TaskStatus::Running);
      if (done) board_->notify_finished(shell_task_id(n));
    }
    (void)board_->drain_notifications();
  }

  std::vector<std::string> remaining_ids() {
    std::vector<std::string> ids;
    for (const auto& line : board_->snapshot()) ids.push_back(line.substr(0, line.find(' ')));
    return ids;
  }

  void reset() {
    owned_ = std::make_unique<TaskBoard>("/tasks-root");
    board_ = owned_.get();
  }

  std::unique_ptr<TaskBoard> owned_ = std::make_unique<TaskBoard>("/tasks-root");
  TaskBoard* board_ = owned_.get();
};

TEST_F(TaskBoardTest, PruneKeepsTheRetainedCountAndRemovesOldestFinished) {
  struct Case {
    std::uint64_t total;
    std::uint64_t finished;  // tasks 1..finished, the oldest
    std::uint64_t keep;
    std::size_t removed;
  };
  const Case cases[] = {
      {100, 100, 100, 0},  // at the retention count nothing goes
      {103, 2, 100, 2},    // fewer finished than the excess: all of them, 101 stay
      {103, 10, 100, 3},   // the 3 oldest finished
      {150, 30, 100, 30}, {103, 103, 0, 0},  // keep 0 removes nothing
  };
  for (const auto& c : cases) {
    reset();
    fill(c.total, [&](std::uint64_t n) { return n <= c.finished; });
    const auto folders = board_->prune(c.keep);
    ASSERT_EQ(folders.size(), c.removed) << c.total << "/" << c.finished;
    const auto ids = remaining_ids();
    EXPECT_EQ(ids.size(), c.total - c.removed);
    for (std::size_t i = 0; i < c.removed; ++i) {
      EXPECT_EQ(folders[i], std::filesystem::path("/tasks-root") / shell_task_id(i + 1));
      EXPECT_EQ(std::count(ids.begin(), ids.end(), shell_task_id(i + 1)), 0);
    }
  }
}

TEST_F(TaskBoardTest, PruneNeverTakesATaskBeforeItsNoticeIsTaken) {
  // 101 tasks: task-1 has just finished (no notice yet), task-2 has a notice not yet drained,
  // task-3 is finished and drained.
  fill(101, [](std::uint64_t n) { return n == 3; });
  board_->set_status("task-1", TaskStatus::Failed);
  board_->set_status("task-2", TaskStatus::Completed);
  board_->notify_finished("task-2");

  auto folders = board_->prune(99);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].filename(), "task-3");

  board_->notify_finished("task-1");
  EXPECT_EQ(board_->drain_notifications().size(), 2u);
  folders = board_->prune(99);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].filename(), "task-1");
}

TEST_F(TaskBoardTest, NotifyFinishedQueuesOneNoticeAndLogsIt) {
  platform::testing::LogCapture log;
  add(3, TaskStatus::Completed);
  board_->notify_finished("task-3");
  board_->notify_finished("task-3");
  board_->notify_finished("task-404");
  EXPECT_EQ(board_->pending_count(), 1u);
  const auto texts = board_->drain_notifications();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], completion_notice("task-3", TaskStatus::Completed, "cmd 3"));
  EXPECT_TRUE(board_->drain_notifications().empty());
  EXPECT_EQ(board_->pending_count(), 0u);

  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "agent_core::background");
  EXPECT_EQ(records[0].level, platform::LogLevel::Info);
  EXPECT_EQ(records[0].text, "[background] task task-3 finished with status completed");
}

TEST_F(TaskBoardTest, StopSetsTheSignalOfAnyKnownTaskAndChangesNoStatus) {
  add(1, TaskStatus::Completed);
  EXPECT_FALSE(board_->stop("task-9"));
  EXPECT_TRUE(board_->stop("task-1"));
  EXPECT_EQ(board_->status("task-1"), TaskStatus::Completed);
}

TEST_F(TaskBoardTest, ActiveSubagentsCountsSubagentsUntilTheirNoticeIsQueued) {
  add(1, TaskStatus::Running);
  add(2, TaskStatus::Queued, TaskKind::Subagent);
  add(3, TaskStatus::Running, TaskKind::Subagent);
  add(4, TaskStatus::Failed, TaskKind::Subagent);
  // Finished, but a held turn that stopped waiting now would find no notice yet.
  EXPECT_EQ(board_->active_subagents(), 3u);
  board_->notify_finished("task-4");
  EXPECT_EQ(board_->active_subagents(), 2u);
}

TEST_F(TaskBoardTest, OutputCapCountsBothStreamsAndMarksOnce) {
  add(1, TaskStatus::Running);
  const std::string id = "task-1";
  // Exactly the cap is accepted: 2 lines of (cap/2 - 1) bytes plus their line feeds.
  const std::size_t half = kTaskOutputCap / 2 - 1;
  using Action = TaskBoard::LineAction;
  EXPECT_EQ(board_->account_line(id, half, OutputStream::Stdout), Action::Write);
  EXPECT_EQ(board_->account_line(id, half, OutputStream::Stderr), Action::Write);
  EXPECT_EQ(board_->account_line(id, 0, OutputStream::Stderr), Action::Marker);
  EXPECT_EQ(board_->account_line(id, 0, OutputStream::Stdout), Action::Drop);
  EXPECT_EQ(board_->account_line("task-404", 1, OutputStream::Stdout), Action::Drop);

  // A line the reader had to cut crosses the cap whatever its kept length.
  add(2, TaskStatus::Running);
  EXPECT_EQ(board_->account_line("task-2", 10, OutputStream::Stdout, true), Action::Marker);
}

TEST_F(TaskBoardTest, SnapshotInRegistrationOrderWithLossyFolder) {
  EXPECT_TRUE(board_->snapshot().empty());
  add(10, TaskStatus::Running);
  add(2, TaskStatus::Queued);
  BackgroundTask odd;
  odd.id = "task-11";
  odd.command = "ls";
  odd.cwd = std::string("/w/\xff");
  odd.sequence = 11;
  odd.stop_signal = std::make_shared<platform::CancelFlag>();
  board_->insert(odd);
  EXPECT_EQ(board_->snapshot(), (std::vector<std::string>{"task-2 [queued] cmd 2 (cwd: /w)",
                                                          "task-10 [running] cmd 10 (cwd: /w)",
                                                          "task-11 [queued] ls (cwd: /w/\uFFFD)"}));
}

}  // namespace
}  // namespace quorvel::agent_core
