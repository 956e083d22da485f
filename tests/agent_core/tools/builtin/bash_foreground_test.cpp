#include "agent_core/tools/builtin/bash_foreground.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/cancel_flag.h"
#include "platform/process.h"
#include "support/process_group.h"

namespace quorvel::agent_core {
namespace {

using namespace std::chrono_literals;
using Kind = bash::ForegroundOutcome::Kind;

using test_support::group_runs;
using test_support::group_stops;

TEST(BashForegroundHeavy, CommandsThatKeepThePipesBusyStopOnCancelAndTimeOut) {
  struct Case {
    std::string command;
    bool cancel;  // else a deadline
    bool writes;  // to our pipe
    std::optional<std::string> input;
  };
  // The first writes to our pipe without pause, so it is never quiet; the second keeps its
  // pipeline busy elsewhere while our pipes stay open. Input it leaves untaken, whether still
  // being written or already given up, spares no command from either.
  const std::string input(std::size_t{1} << 20, 'x');
  const std::vector<Case> cases = {
      {"exec yes", true, true, std::nullopt},
      {"exec yes", false, true, std::nullopt},
      {"yes | head -c 100000000000 > /dev/null", true, false, std::nullopt},
      {"yes | head -c 100000000000 > /dev/null", false, false, std::nullopt},
      {"exec yes", true, true, input},
      {"sleep 100", true, false, input},
      {"sleep 100", false, false, input},
      {"exec 0<&-; sleep 100", true, false, input},
      {"exec 0<&-; sleep 100", false, false, input},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + (c.cancel ? " (cancel)" : " (deadline)") +
                 (c.input ? " with input" : ""));
    platform::ProcessOptions options = platform::shell_command(c.command);
    if (c.input) options.stdin_mode = platform::StdioMode::Pipe;
    auto started = platform::system_process_launcher()->start(options);
    ASSERT_TRUE(started) << started.error().message;
    const pid_t group = started->pid();
    platform::CancelFlag cancel;
    platform::Deadline deadline =
        c.cancel || c.writes ? platform::Deadline{} : platform::deadline_after(300ms);
    // A writer that never pauses is stopped from among its lines, a thousand lines in: stopped
    // after a fixed time instead, it can fill the output budget first when the machine is busy,
    // and then ends as a truncated command. The sink only counts, so the lines are still taken
    // as fast as the reader can, the hardest case to interrupt.
    std::size_t lines = 0;
    const bash::LiveOutput count_lines = [&](bash::Stream, const std::string&) {
      if (!c.writes || ++lines != 1000) return;
      if (c.cancel) {
        cancel.set();
      } else {
        deadline = std::chrono::steady_clock::now();
      }
    };
    std::thread canceller([&] {
      if (!c.cancel || c.writes) return;
      std::this_thread::sleep_for(300ms);
      cancel.set();
    });
    [[maybe_unused]] const auto begun = std::chrono::steady_clock::now();
    bash::ForegroundOutcome outcome =
        bash::run_foreground(std::move(*started), c.input, deadline, cancel, count_lines);
    canceller.join();
    // Far below the time an endless writer takes to fill the output budget or end.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
#endif
    EXPECT_FALSE(outcome.truncated);
    if (c.cancel) {
      // Killed and reaped, its whole group with it.
      EXPECT_EQ(outcome.kind, Kind::Cancelled);
      EXPECT_TRUE(group_stops(group));
    } else {
      // Still running, for the caller to kill or move to the background.
      ASSERT_EQ(outcome.kind, Kind::TimedOut);
      ASSERT_TRUE(outcome.process.has_value());
      EXPECT_TRUE(group_runs(group));
      EXPECT_TRUE(outcome.process->kill_and_wait().has_value());
      EXPECT_TRUE(group_stops(group));
    }
  }
}

}  // namespace
}  // namespace quorvel::agent_core
