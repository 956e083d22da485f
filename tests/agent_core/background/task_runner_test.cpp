/*
 * Runs subagent jobs through the task runner against the fixture's task manager and checks the
 * final status, the error and output text, and the completion notice. The subagent_job helper puts
 * a queued Subagent record on the manager's board and creates its folder before building the job,
 * since the runner reports through that record. The last test drives TaskSlots directly with
 * threads to check queue order when one waiter is stopped.
 */
#include "agent_core/background/task_runner.h"

#include <gtest/gtest.h>

#include "agent_core/background/background_fixture.h"
#include "agent_core/background/task_files.h"
#include "agent_core/background/task_slots.h"
#include "platform/cancel_flag.h"

namespace quorvel::agent_core::testing {
namespace {

using namespace std::chrono_literals;

class RunnerTest : public BackgroundFixture {
 protected:
  // A queued subagent record on the manager's board, as spawn_agent makes it.
  SubagentTaskJob subagent_job(const std::string& id, SubagentRun run,
                               std::chrono::nanoseconds limit) {
    BackgroundTask task;
    task.id = id;
    task.kind = TaskKind::Subagent;
    task.command = "label";
    task.stdout_path = root_ / id / "stdout.txt";
    task.stderr_path = root_ / id / "stderr.txt";
    // The board record and the returned job share this one stop flag, so setting it through either
    // reaches the run callback.
    task.stop_signal = std::make_shared<platform::CancelFlag>();
    std::filesystem::create_directories(root_ / id);
    manager_->board()->insert(task);
    return SubagentTaskJob{id, std::move(run), limit, task.stop_signal, {}};
  }

  TaskRunnerShared shared() {
    return {manager_->board(), runtime_, platform::system_process_launcher(), 100};
  }
};

TEST_F(RunnerTest, SubagentPastItsTimeLimitIsStoppedAndFails) {
  auto stopped = std::make_shared<platform::CancelFlag>();
  auto job = subagent_job(
      "agent-x-1",
      [stopped](std::shared_ptr<platform::CancelFlag> stop) {
        // The run blocks until its stop flag is set, so it can only end early if the runner sets
        // the flag when the 1 s limit passes.
        stop->wait_for(std::chrono::hours(1));
        stopped->set();
        return SubagentOutcome{true, "too late"};
      },
      1s);
  run_subagent_task(shared(), std::move(job));
  EXPECT_EQ(manager_->status("agent-x-1"), TaskStatus::Failed);
  EXPECT_EQ(err("agent-x-1"), "sub-agent exceeded its 1 s time limit and was cancelled\n");
  EXPECT_EQ(out("agent-x-1"), "");
  // Waiting up to 5 s confirms the runner set the stop flag and that the abandoned callback did
  // wake up and reach its end.
  EXPECT_TRUE(stopped->wait_for(5s));
  EXPECT_EQ(manager_->drain_notifications(),
            std::vector<std::string>{completion_notice("agent-x-1", TaskStatus::Failed, "label")});
}

TEST_F(RunnerTest, SubagentStoppedWhileQueuedStillRunsWithItsStopSet) {
  // With zero slots no capacity is ever granted; because the stop flag is set before running, the
  // job still calls its run, which sees the flag, and the task fails with the run's own text.
  auto slots = std::make_shared<TaskSlots>(0);
  auto job = subagent_job(
      "agent-q-1",
      [](std::shared_ptr<platform::CancelFlag> stop) {
        return SubagentOutcome{false, stop->is_set() ? "subagent failed: interrupted" : "ran"};
      },
      10s);
  job.slot = {slots, slots->enqueue()};
  job.stop_signal->set();
  run_subagent_task(shared(), std::move(job));
  EXPECT_EQ(manager_->status("agent-q-1"), TaskStatus::Failed);
  EXPECT_EQ(err("agent-q-1"), "subagent failed: interrupted\n");
}

TEST_F(RunnerTest, CaptureOutputDropsLinesOfRemovedTasks) {
  // Output for an id that has no board record is dropped, and no folder is created for it.
  capture_output(*manager_->board(), "task-404", "lost", OutputStream::Stdout);
  EXPECT_FALSE(std::filesystem::exists(root_ / "task-404"));
}

// first holds the only slot while second and third queue; stopping second takes it out of the
// queue, so the next release goes straight to third, which is still waiting until then.
TEST(TaskSlots, StopLeavesTheQueueAndTheNextWaiterMovesUp) {
  TaskSlots slots(1);
  platform::CancelFlag never;
  const auto first = slots.enqueue();
  const auto second = slots.enqueue();
  const auto third = slots.enqueue();
  ASSERT_TRUE(slots.acquire(first, never));
  platform::CancelFlag stop_second;
  std::atomic<bool> third_granted{false};
  std::thread waiter([&] { third_granted = slots.acquire(third, never); });
  std::thread stopped([&] { EXPECT_FALSE(slots.acquire(second, stop_second)); });
  stop_second.set();
  stopped.join();
  EXPECT_FALSE(third_granted);
  slots.release();
  waiter.join();
  EXPECT_TRUE(third_granted);
}

}  // namespace
}  // namespace quorvel::agent_core::testing
