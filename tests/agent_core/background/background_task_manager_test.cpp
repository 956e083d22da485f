/*
 * Tests BackgroundTaskManager end to end with real shell processes. It covers shared id numbering,
 * statuses and completion notices, stops and time limits that kill whole process groups, a
 * first-in-first-out queue under set_max_running, output capture, normalisation and the shared
 * output cap. It also covers adopting an already started process, subagent tasks, pruning of
 * drained tasks and runtime shutdown. Commands that print $$ first give the test the shell's pid,
 * which is used as the process group id. Waiting is done through eventually and notices, with time
 * limits rather than fixed sleeps.
 */
#include "agent_core/background/background_task_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "agent_core/background/background_fixture.h"
#include "agent_core/background/task_files.h"
#include "platform/cancel_flag.h"
#include "support/process_group.h"

namespace quorvel::agent_core::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Whether any process of the group still runs; a killed member waiting to be reaped (by the
// system's init, which may take its time) does not count.
bool group_alive(const std::string& pgid) {
  // The group id arrives as text from a task's stdout.
  return test_support::group_runs(static_cast<pid_t>(std::stol(pgid)));
}

bool group_gone(const std::string& pgid) {
  // Gives a killed group up to five seconds to disappear.
  return eventually([&] { return !group_alive(pgid); }, 5s);
}

class ManagerTest : public BackgroundFixture {
 protected:
  // The first stdout line of a task once it is there (the commands print $$ first).
  std::string first_line(const std::string& id) {
    // Stays empty if no full line arrives within the default 20 seconds; callers assert it is not
    // empty.
    std::string line;
    eventually([&] {
      const std::string text = out(id);
      const auto end = text.find('\n');
      if (end == std::string::npos) return false;
      line = text.substr(0, end);
      return true;
    });
    return line;
  }
};

// Its time figure is checked alone: a *Heavy suite takes the one lock of heavy tests.
using ManagerHeavy = ManagerTest;

TEST_F(ManagerTest, IdsShareOneCounterAndSkipFoldersThatAreTaken) {
  // Shell tasks are numbered task-N. The agent gets number 2 from the same counter, with its
  // description turned into code-review.
  EXPECT_EQ(shell("true"), "task-1");
  const std::string agent = manager_->spawn_agent("code review", [](auto) {
    return SubagentOutcome{true, "done"};
  });
  EXPECT_EQ(agent, "agent-code-review-2");
  // A folder left by an earlier run: its number is passed over and its content left alone.
  std::filesystem::create_directories(root_ / "task-3");
  { std::ofstream(root_ / "task-3" / "stdout.txt") << "old\n"; }
  // task-3's folder already exists, so the counter moves on to 4.
  EXPECT_EQ(shell("echo new"), "task-4");
  // Three notices, one each for task-1, the agent and task-4.
  notices(3);
  EXPECT_EQ(read(root_ / "task-3" / "stdout.txt"), "old\n");
  EXPECT_EQ(out("task-4"), "new\n");
  // spawn_agent takes no folder, and the snapshot shows the process's current directory as the
  // agent's cwd.
  EXPECT_THAT(manager_->snapshot(),
              ::testing::Contains("agent-code-review-2 [completed] code review (cwd: " +
                                  std::filesystem::current_path().string() + ")"));
}

TEST_F(ManagerTest, ExitCodeGivesStatusAndNotice) {
  struct Case {
    std::string command;
    TaskStatus status;
  };
  // Exit status 0 maps to Completed and any other code here to Failed.
  const Case cases[] = {{"exit 0", TaskStatus::Completed}, {"exit 3", TaskStatus::Failed}};
  for (const auto& c : cases) {
    const std::string id = shell(c.command);
    const auto texts = notices(1);
    ASSERT_EQ(texts.size(), 1u) << c.command;
    EXPECT_EQ(texts[0], completion_notice(id, c.status, c.command));
    EXPECT_EQ(manager_->status(id), c.status);
  }
}

TEST_F(ManagerTest, StopKillsTheWholeProcessGroup) {
  // The backgrounded sleep is a second member of the shell's group, so only killing the whole
  // group ends both sleeps.
  const std::string id = shell("echo $$; sleep 100 & sleep 100");
  const std::string pgid = first_line(id);
  ASSERT_FALSE(pgid.empty());
  EXPECT_TRUE(group_alive(pgid));
  EXPECT_TRUE(manager_->stop(id));
  const auto texts = notices(1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], completion_notice(id, TaskStatus::Stopped, "echo $$; sleep 100 & sleep 100"));
  EXPECT_TRUE(group_gone(pgid));

  // Stopping a finished task is accepted and changes nothing.
  EXPECT_TRUE(manager_->stop(id));
  // An unknown id is refused, while stopping a finished task above returns true.
  EXPECT_FALSE(manager_->stop("task-99"));
  EXPECT_EQ(manager_->status(id), TaskStatus::Stopped);
  EXPECT_EQ(manager_->pending_count(), 0u);
}

TEST_F(ManagerTest, TimeLimitKillsTheGroupAndFails) {
  // A zero limit can kill the shell before echo runs, which is why an empty pgid is tolerated
  // below.
  for (auto limit : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(1s)}) {
    const std::string id = shell("echo $$; sleep 5 & sleep 5", limit);
    const auto texts = notices(1);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_THAT(texts[0], HasSubstr("severity=\"error\""));
    EXPECT_EQ(manager_->status(id), TaskStatus::Failed);
    // A timed-out task has this line written to its stderr file.
    EXPECT_EQ(err(id), "task timed out\n");
    const std::string pgid = out(id).substr(0, out(id).find('\n'));
    if (!pgid.empty()) {
      EXPECT_TRUE(group_gone(pgid));
    }
  }
}

TEST_F(ManagerTest, WithOneSlotQueuedTasksStartFirstInFirstOut) {
  // One slot: each task appends its number and sleeps 0.1 s, so the fourth is still queued right
  // after it is spawned.
  manager_->set_max_running(1);
  const auto order = dir_ / "order";
  std::vector<std::string> ids;
  for (int n = 1; n <= 4; ++n) {
    ids.push_back(shell(fmt::format("echo {} >> {}; sleep 0.1", n, order.string())));
  }
  EXPECT_EQ(manager_->status(ids[3]), TaskStatus::Queued);
  const auto texts = notices(4);
  ASSERT_EQ(texts.size(), 4u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(texts[i],
              completion_notice(ids[i], TaskStatus::Completed,
                                fmt::format("echo {} >> {}; sleep 0.1", i + 1, order.string())));
  }
  // The file shows the commands ran in spawn order, one at a time.
  EXPECT_EQ(read(order), "1\n2\n3\n4\n");
}

TEST_F(ManagerTest, StopWhileQueuedNeverStartsTheCommand) {
  manager_->set_max_running(1);
  const std::string blocker = shell("sleep 100");
  const auto marker = dir_ / "ran";
  const std::string queued = shell("touch " + marker.string());
  // The blocker must hold the slot before the second task is checked as queued.
  ASSERT_TRUE(eventually([&] { return manager_->status(blocker) == TaskStatus::Running; }));
  EXPECT_EQ(manager_->status(queued), TaskStatus::Queued);
  EXPECT_TRUE(manager_->stop(queued));
  auto texts = notices(1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], completion_notice(queued, TaskStatus::Stopped, "touch " + marker.string()));
  EXPECT_EQ(manager_->status(blocker), TaskStatus::Running);
  EXPECT_TRUE(manager_->stop(blocker));
  texts = notices(1);
  // The blocker's notice has been taken, so its slot was free and a still-queued command would
  // have had time to start; the marker's absence shows it never did.
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The slot freed by the stopped blocker serves the next task.
  shell("true");
  EXPECT_EQ(notices(1).size(), 1u);
}

TEST_F(ManagerTest, NoLimitLetsEveryTaskRun) {
  // Zero means no limit, so all seven sleeps run at once.
  manager_->set_max_running(0);
  std::vector<std::string> ids;
  for (int n = 0; n < 7; ++n) ids.push_back(shell("sleep 100"));
  EXPECT_TRUE(eventually([&] {
    return std::all_of(ids.begin(), ids.end(),
                       [&](const auto& id) { return manager_->status(id) == TaskStatus::Running; });
  }));
  for (const auto& id : ids) EXPECT_TRUE(manager_->stop(id));
  EXPECT_EQ(notices(7).size(), 7u);
}

TEST_F(ManagerTest, SpawnFailureIsRecordedInTheTask) {
  // The working folder does not exist, so the start fails; the task is Failed, and stderr carries
  // the reason and names the folder.
  const std::string id = manager_->spawn_shell("true", dir_ / "missing", {}, std::nullopt);
  const auto texts = notices(1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], completion_notice(id, TaskStatus::Failed, "true"));
  EXPECT_THAT(err(id), ::testing::StartsWith("spawn failed: "));
  EXPECT_THAT(err(id), HasSubstr("missing"));
}

TEST_F(ManagerTest, CapturedLinesAndEnvironment) {
  struct Case {
    std::string command;
    std::string stdout_text;
    std::optional<std::string> stderr_text;  // none: no stderr file at all
  };
  const Case cases[] = {
      {"printf 'a\\r\\nb'", "a\nb\n", std::nullopt},
      // Bytes that are not UTF-8 are shown as U+FFFD and reading goes on.
      {"printf 'ok\\n\\377bad\\nafter\\n'; echo e >&2", "ok\n\uFFFDbad\nafter\n", "e\n"},
      {"echo $NO_COLOR $TERM $GIT_TERMINAL_PROMPT $EXTRA", "1 xterm 0 yes\n", std::nullopt},
      // Background commands get no console input.
      {"cat; echo end", "end\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string id =
        manager_->spawn_shell(c.command, dir_, {{"TERM", "xterm"}, {"EXTRA", "yes"}}, 10s);
    ASSERT_EQ(notices(1).size(), 1u) << c.command;
    EXPECT_EQ(out(id), c.stdout_text) << c.command;
    // The stderr file is created only when the command writes to stderr.
    EXPECT_EQ(std::filesystem::exists(root_ / id / "stderr.txt"), c.stderr_text.has_value());
    if (c.stderr_text) {
      EXPECT_EQ(err(id), *c.stderr_text);
    }
  }
}

TEST_F(ManagerTest, OutputFilesArePrivate) {
  const std::string id = shell("echo x");
  notices(1);
  struct stat info {};
  ASSERT_EQ(::stat((root_ / id / "stdout.txt").c_str(), &info), 0);
  // Output files are owner read/write only, and the task folder owner-only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ / id).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(ManagerTest, OutputStopsAtSixteenMebibytesWithOneMarker) {
  // 16-byte lines: "0123456789abcde\n".
  const std::string line = "0123456789abcde";
  struct Case {
    std::string command;
    std::uint64_t stdout_size;
    std::uint64_t stderr_size;
    bool marker_in_stderr;
  };
  const std::uint64_t cap = kTaskOutputCap;
  // Lines are 16 bytes and the cap is a multiple of 16, so kept text ends with a line feed and the
  // marker adds 32 bytes. Case one keeps cap bytes of its 20 MiB stdout, and the later stderr line
  // is dropped. Case two writes 10 MiB to stdout, then 7 MiB to stderr. The cap counts both
  // streams, so stderr keeps cap minus 10 MiB and takes the only marker.
  const Case cases[] = {
      {"yes " + line + " | head -c 20971520; echo late >&2", cap + 32, 0, false},
      {"yes " + line + " | head -c 10485760; yes " + line + " | head -c 7340032 >&2", 10485760,
       cap - 10485760 + 32, true},
  };
  for (const auto& c : cases) {
    const std::string id = shell(c.command);
    // Megabytes of output may take long under load, so the limit is 120 s.
    ASSERT_EQ(notices(1, 120s).size(), 1u);
    const std::string o = out(id);
    const std::string e = err(id);
    EXPECT_EQ(o.size(), c.stdout_size);
    EXPECT_EQ(e.size(), c.stderr_size);
    const std::string& marked = c.marker_in_stderr ? e : o;
    EXPECT_TRUE(marked.ends_with("\n[Output truncated after 16 MiB]\n"));
    EXPECT_EQ(o.find("[Output truncated"), c.marker_in_stderr ? std::string::npos : cap);
  }
}

TEST_F(ManagerHeavy, LeftoverChildKeepsWritingAfterTheNotice) {
  // The child holds only the stdout pipe open, so only that reader waits out its grace.
  const std::string id = shell("(sleep 3; echo late) 2>/dev/null & echo early");
  // The elapsed time is checked only in builds without AddressSanitizer.
  [[maybe_unused]] const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(notices(1).size(), 1u);
  // The notice waits out the reader's grace, not the leftover child.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2900ms);
#endif
  EXPECT_EQ(manager_->status(id), TaskStatus::Completed);
  // The leftover child's line still reaches the file after the notice.
  EXPECT_TRUE(eventually([&] { return out(id) == "early\nlate\n"; }));
}

TEST_F(ManagerTest, AdoptedProcessKeepsItsEarlierOutputAndIsStoppable) {
  platform::ProcessOptions options =
      platform::shell_command("echo $$; sleep 0.2; echo z; sleep 100");
  auto process = platform::SystemProcessLauncher().start(options);
  ASSERT_TRUE(process);
  platform::LineReader stdout_reader(process->take_stdout());
  platform::LineReader stderr_reader(process->take_stderr());
  // The test reads the pid line itself, so that line is not in the captured output.
  const auto pid_line = stdout_reader.next(1 << 20, platform::deadline_after(5s));
  ASSERT_EQ(pid_line.kind, platform::LineRead::Kind::Line);
  // Earlier output is handed over with the process: "x\ny" gets its missing line feed, and "w\r\n"
  // is normalised to "w\n" before the live output continues.
  const std::string id =
      manager_->adopt_running("long job", dir_, std::move(*process), std::move(stdout_reader),
                              std::move(stderr_reader), "x\ny", "w\r\n", 600s);
  EXPECT_EQ(manager_->status(id), TaskStatus::Running);
  ASSERT_TRUE(eventually([&] { return out(id) == "x\ny\nz\n"; }));
  EXPECT_EQ(err(id), "w\n");
  EXPECT_TRUE(manager_->stop(id));
  const auto texts = notices(1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], completion_notice(id, TaskStatus::Stopped, "long job"));
  EXPECT_TRUE(group_gone(pid_line.text));
}

TEST_F(ManagerTest, SubagentTasksCountAsRunningAndWriteTheirOutcome) {
  // A shell task keeps running beside the subagent for the checks of running_count below.
  shell("sleep 100");
  const std::string waiting =
      manager_->spawn_agent("waits", [](std::shared_ptr<platform::CancelFlag> stop) {
        // Waits on its stop flag, which stop() sets. Its outcome, not the stop, decides the
        // status: Failed, with the message written to stderr.
        stop->wait_for(std::chrono::hours(1));
        return SubagentOutcome{false, "subagent failed: Agent loop interrupted"};
      });
  EXPECT_EQ(manager_->running_count(), 1u);
  EXPECT_TRUE(eventually([&] { return manager_->status(waiting) == TaskStatus::Running; }));
  EXPECT_TRUE(manager_->stop(waiting));
  auto texts = notices(1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], completion_notice(waiting, TaskStatus::Failed, "waits"));
  EXPECT_EQ(err(waiting), "subagent failed: Agent loop interrupted\n");
  EXPECT_EQ(manager_->running_count(), 0u);

  struct Case {
    SubagentRun run;
    TaskStatus status;
    std::string stdout_text;
    std::string stderr_text;
  };
  // Output has CRLF normalised, a thrown exception becomes a task panicked error on stderr, and an
  // empty outcome leaves both files empty.
  const Case cases[] = {
      {[](auto) {
         return SubagentOutcome{true, "one\ntwo\r\nthree\n"};
       },
       TaskStatus::Completed, "one\ntwo\nthree\n", ""},
      {[](auto) -> SubagentOutcome { throw std::runtime_error("boom"); }, TaskStatus::Failed, "",
       "subagent failed: task panicked: boom\n"},
      {[](auto) {
         return SubagentOutcome{true, ""};
       },
       TaskStatus::Completed, "", ""},
  };
  for (const auto& c : cases) {
    const std::string id = manager_->spawn_agent("sub agent", c.run);
    ASSERT_EQ(notices(1).size(), 1u);
    EXPECT_EQ(manager_->status(id), c.status);
    EXPECT_EQ(out(id), c.stdout_text);
    EXPECT_EQ(err(id), c.stderr_text);
  }
}

TEST_F(ManagerTest, EveryTaskGetsOneNoticeAndOldDrainedTasksArePruned) {
  std::set<std::string> ids;
  // 105 tasks, more than the 100 that pruning keeps once notices are taken.
  for (int n = 0; n < 105; ++n) ids.insert(shell("true"));
  // Drained while others still end, early notices would let those ends prune in an order the
  // machine's load decides; all ended first, no task is prunable before the last one below.
  ASSERT_TRUE(eventually(
      [&] {
        return std::all_of(ids.begin(), ids.end(), [&](const auto& id) {
          const auto status = manager_->status(id);
          return status && is_finished(*status);
        });
      },
      std::chrono::seconds(120)));
  const auto texts = notices(105);
  ASSERT_EQ(texts.size(), 105u);
  std::set<std::string> noticed;
  for (const auto& text : texts) {
    // 16 is the length of "Background task ", so the substring is the task id up to the next
    // space.
    const auto start = text.find("Background task ") + 16;
    noticed.insert(text.substr(start, text.find(' ', start) - start));
  }
  EXPECT_EQ(noticed, ids);

  // Every earlier notice is taken, so the next task's end prunes the six oldest.
  const std::string last = shell("true");
  ASSERT_EQ(notices(1).size(), 1u);
  EXPECT_EQ(manager_->snapshot().size(), 100u);
  EXPECT_FALSE(manager_->output_paths("task-6"));
  EXPECT_TRUE(manager_->output_paths("task-7"));
  EXPECT_TRUE(manager_->output_paths(last));
  // The folder may be removed a little after the task leaves the board, so the check polls.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(root_ / "task-6"); }));
  EXPECT_TRUE(std::filesystem::exists(root_ / "task-7"));
}

TEST_F(ManagerTest, ShutdownKillsRunningGroupsWithoutNotices) {
  const std::string id = shell("echo $$; sleep 100");
  const std::string pgid = first_line(id);
  ASSERT_FALSE(pgid.empty());
  // Shutdown kills the group but queues no notice and leaves the recorded status at Running.
  runtime_->shutdown();
  EXPECT_TRUE(group_gone(pgid));
  EXPECT_EQ(manager_->pending_count(), 0u);
  EXPECT_EQ(manager_->status(id), TaskStatus::Running);
}

}  // namespace
}  // namespace quorvel::agent_core::testing
