#include "cli/signal_stop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "agent_core/context/context_fixture.h"
#include "cli/program_runner.h"
#include "platform/cancel_flag.h"
#include "platform/files.h"
#include "platform/process.h"

namespace quorvel::cli {
namespace {

using namespace std::chrono_literals;

// A main flow that never finishes after SIGTERM (a tool that does not heed the cancel flag): the
// listener ends the process itself, with the status SIGTERM asks for, and takes the commands'
// process groups with it.
TEST(SignalStopDeathTest, ASessionThatDoesNotEndIsEndedWithItsCommands) {
  agent_core::testing::TempDir dir;
  const auto group_file = dir.path() / "group";
  EXPECT_EXIT(
      {
        auto cancel = std::make_shared<platform::CancelFlag>();
        SignalStop stop(cancel, 100ms);
        if (!stop.listen()) ::_exit(1);
        auto started =
            platform::system_process_launcher()->start(platform::shell_command("sleep 100; true"));
        if (!started) ::_exit(2);
        if (!platform::write_file_atomic(group_file, std::to_string(started->pid()))) ::_exit(3);
        ::raise(SIGTERM);
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(128 + SIGTERM), "");
  const auto group = platform::read_file(group_file, 100);
  ASSERT_TRUE(group.has_value());
  EXPECT_TRUE(testing::group_gone(static_cast<pid_t>(std::stol(*group))));
}

}  // namespace
}  // namespace quorvel::cli
