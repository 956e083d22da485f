#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/cancel_flag.h"
#include "platform/line_reader.h"
#include "support/process_group.h"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Finished {
  int exit_code = -1;
  std::vector<std::string> out;
  std::vector<std::string> err;
};

// Reads both streams to their end, then waits; enough for children that write little.
Finished run_to_end(Process& process) {
  Finished result;
  LineReader out(process.take_stdout());
  LineReader err(process.take_stderr());
  for (auto* reader : {&out, &err}) {
    auto& lines = reader == &out ? result.out : result.err;
    for (;;) {
      LineRead read = reader->next(LineReader::kDefaultMaxLine, deadline_after(20s));
      if (read.kind != LineRead::Kind::Line) break;
      lines.push_back(read.text);
    }
  }
  auto waited = process.wait(deadline_after(20s));
  if (waited && waited->kind == WaitOutcome::Kind::Exited) result.exit_code = waited->exit_code;
  return result;
}

Process start(ProcessOptions options) {
  auto started = SystemProcessLauncher().start(options);
  EXPECT_TRUE(started) << started.error().message;
  return std::move(*started);
}

Finished run_shell(const std::string& command) {
  auto process = start(shell_command(command));
  return run_to_end(process);
}

bool process_exists(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// A killed member waiting to be reaped does no more work, so it does not count.
bool group_exists(pid_t group) {
  return test_support::group_runs(group);
}

std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

template <class Predicate>
bool eventually(Predicate predicate) {
  for (int i = 0; i < 500; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

TEST(Process, ExitCodesAndSignalDeaths) {
  struct Case {
    std::string command;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_shell(c.command).exit_code, c.exit_code) << c.command;
  }
}

TEST(Process, ArgumentsEnvironmentAndWorkingDirectoryReachTheChild) {
  const fs::path dir = fs::canonical(fs::temp_directory_path());
  ProcessOptions options;
  options.program = "printf";  // found through PATH
  options.arguments = {"%s|%s\\n", "two words", "$HOME"};
  auto printed = start(options);
  EXPECT_EQ(run_to_end(printed).out, std::vector<std::string>{"two words|$HOME"});

  ::setenv("QUORVEL_PROCESS_TEST_KEPT", "kept", 1);
  ::setenv("QUORVEL_PROCESS_TEST_REPLACED", "old", 1);
  options = shell_command(
      "echo \"$QUORVEL_PROCESS_TEST_KEPT $QUORVEL_PROCESS_TEST_REPLACED $ADDED\"; pwd");
  options.environment = {{"QUORVEL_PROCESS_TEST_REPLACED", "first"},
                         {"ADDED", "a=b"},
                         {"QUORVEL_PROCESS_TEST_REPLACED", "new"}};
  options.working_dir = dir;
  auto shell = start(options);
  const auto finished = run_to_end(shell);
  EXPECT_EQ(finished.out, (std::vector<std::string>{"kept new a=b", dir.string()}));
  ::unsetenv("QUORVEL_PROCESS_TEST_KEPT");
  ::unsetenv("QUORVEL_PROCESS_TEST_REPLACED");
}

TEST(Process, StartFailuresNameWhatWasMissing) {
  ProcessOptions missing_program;
  missing_program.program = "/nonexistent/quorvel-no-such-program";
  auto failed = SystemProcessLauncher().start(missing_program);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ENOENT);
  EXPECT_EQ(failed.error().message,
            "/nonexistent/quorvel-no-such-program: No such file or directory");

  auto in_missing_dir = shell_command("true");
  in_missing_dir.working_dir = "/nonexistent/quorvel-dir";
  failed = SystemProcessLauncher().start(in_missing_dir);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "/nonexistent/quorvel-dir: No such file or directory");

  auto bad_env = shell_command("true");
  bad_env.environment = {{"A=B", "x"}};
  failed = SystemProcessLauncher().start(bad_env);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "invalid environment variable name \"A=B\"");

  auto nul_argument = shell_command(std::string("echo a\0b", 8));
  EXPECT_FALSE(SystemProcessLauncher().start(nul_argument));
}

TEST(Process, StandardInputIsDevNullUnlessPiped) {
  // A reader of standard input must see its end at once rather than hang on the console.
  EXPECT_EQ(run_shell("cat; echo done").out, std::vector<std::string>{"done"});

  auto options = shell_command("tr a-z A-Z");
  options.stdin_mode = StdioMode::Pipe;
  auto process = start(options);
  UniqueFd input = process.take_stdin();
  ASSERT_TRUE(input.valid());
  std::string big(1 << 20, 'x');
  big += "\nend\n";
  // The child echoes while we write, so the writer needs its own thread to avoid a full pipe
  // on both sides.
  std::thread writer([&] {
    EXPECT_TRUE(write_all(input.get(), big));
    input.reset();
  });
  const auto finished = run_to_end(process);
  writer.join();
  ASSERT_EQ(finished.out.size(), 2u);
  EXPECT_EQ(finished.out[0].size(), std::size_t{1} << 20);
  EXPECT_EQ(finished.out[1], "END");
}

TEST(Process, ChildOwnsItsGroupAndGetsDefaultSignals) {
  auto process = start(shell_command("sleep 30"));
  EXPECT_EQ(::getpgid(process.pid()), process.pid());

  // We ignore SIGPIPE; the child must not inherit that, or `yes` would complain of a broken
  // pipe instead of ending quietly.
  const auto finished = run_shell("yes | head -n 1");
  EXPECT_EQ(finished.out, std::vector<std::string>{"y"});
  EXPECT_TRUE(finished.err.empty()) << finished.err.front();

  // And our own writes to a closed pipe are an error, not the end of the test program.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  auto written = write_all(fds[1], "x");
  ::close(fds[1]);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, EPIPE);
}

TEST(Process, WaitEndsOnDeadlineOrCancelWithoutKilling) {
  auto process = start(shell_command("sleep 30"));
  auto waited = process.wait(deadline_after(50ms));
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->kind, WaitOutcome::Kind::TimedOut);

  CancelFlag cancel;
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    cancel.set();
  });
  waited = process.wait({}, &cancel);
  setter.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->kind, WaitOutcome::Kind::Cancelled);
  EXPECT_TRUE(process_exists(process.pid()));

  auto killed = process.kill_and_wait();
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, 128 + SIGKILL);
  // Once reaped, a kill must not reach whoever has the group id now.
  process.kill_group();
  EXPECT_EQ(*process.try_wait(), std::optional<int>(128 + SIGKILL));
}

TEST(Process, KillingTheGroupLeavesNothingBehind) {
  auto process = start(shell_command("sleep 100 & sleep 100"));
  const pid_t group = process.pid();
  ASSERT_TRUE(eventually([&] { return group_exists(group); }));
  process.kill_group();
  auto waited = process.wait(deadline_after(20s));
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->kind, WaitOutcome::Kind::Exited);
  EXPECT_TRUE(eventually([&] { return !group_exists(group); }));
}

// The last step of an exit that cannot wait for the children's owners.
TEST(Process, KillChildGroupsEndsEveryRunningChildsGroup) {
  auto first = start(shell_command("sleep 100 & sleep 100"));
  auto second = start(shell_command("sleep 100; true"));
  std::vector<pid_t> groups = {first.pid(), second.pid()};
  ASSERT_TRUE(eventually([&] { return group_exists(groups[0]) && group_exists(groups[1]); }));
  kill_child_groups();
  for (Process* process : {&first, &second}) {
    auto waited = process->wait(deadline_after(20s));
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->exit_code, 128 + SIGKILL);
  }
  for (const pid_t group : groups) EXPECT_TRUE(eventually([&] { return !group_exists(group); }));
  // Reaped children are forgotten: a later call signals no one.
  kill_child_groups();
}

TEST(Process, DroppingARunningProcessKillsItsGroupAndReaps) {
  pid_t group;
  {
    auto process = start(shell_command("sleep 100 & sleep 100"));
    group = process.pid();
    std::this_thread::sleep_for(50ms);
  }
  // Reaped by the destructor: the leader is gone, not a zombie of ours.
  EXPECT_EQ(::waitpid(group, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(eventually([&] { return !group_exists(group); }));
}

TEST(Process, ANaturalExitLeavesBackgroundChildrenRunning) {
  pid_t background = -1;
  {
    auto options = shell_command("sleep 30 >/dev/null 2>&1 & echo $!");
    auto process = start(options);
    auto finished = run_to_end(process);
    ASSERT_EQ(finished.exit_code, 0);
    ASSERT_EQ(finished.out.size(), 1u);
    background = std::stoi(finished.out[0]);
  }
  EXPECT_TRUE(process_exists(background));
  ::kill(background, SIGKILL);
}

TEST(Process, ChildrenSeeNoDescriptorsOfOurs) {
  // Another child's pipe ends are open in this process right now; none may reach the next child.
  auto other = start(shell_command("sleep 30"));
  UniqueFd other_out = other.take_stdout();
  const std::string other_pipe =
      fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(other_out.get())).string();
  ASSERT_TRUE(other_pipe.starts_with("pipe:")) << other_pipe;
  // A library's socket opened without close-on-exec, as libcurl's connections are.
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(socket);
  const std::string socket_name =
      fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(socket.get())).string();
  // "; true" keeps the shell from replacing itself with ls, so ls lists the shell's descriptors.
  const auto finished = run_shell("ls -l /proc/$$/fd; true");
  ASSERT_EQ(finished.exit_code, 0);
  std::string listing;
  for (const auto& line : finished.out) listing += line + "\n";
  EXPECT_EQ(listing.find(other_pipe), std::string::npos) << listing;
  EXPECT_EQ(listing.find(socket_name), std::string::npos) << listing;
  EXPECT_NE(listing.find(" 0 -> /dev/null"), std::string::npos) << listing;
}

// Once the program has raised its own descriptor limit, children are started another way (the
// limit has to be put back between fork and exec): they must still start, fail and look as
// before, with the limit and the signal dispositions the program was started with.
TEST(ProcessLimits, ChildrenGetTheLimitsTheProgramStartedWith) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 512) GTEST_SKIP() << "hard limit low";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  prepare_process_limits();
  rlimit raised{};
  ::getrlimit(RLIMIT_NOFILE, &raised);
  EXPECT_EQ(raised.rlim_cur, saved.rlim_max == RLIM_INFINITY
                                 ? kMaxRaisedDescriptorLimit
                                 : std::min<rlim_t>(saved.rlim_max, kMaxRaisedDescriptorLimit));
  EXPECT_EQ(children_descriptor_limit(), 256u);
  EXPECT_EQ(::signal(SIGXFSZ, SIG_IGN), SIG_IGN);

  // A descriptor of ours above the child's limit must neither reach it nor stop it starting.
  UniqueFd high(::fcntl(::open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD_CLOEXEC, 300));
  ASSERT_GE(high.get(), 300);

  const fs::path dir = fs::canonical(fs::temp_directory_path());
  auto options = shell_command(
      "ulimit -Sn; grep -E '^Sig(Ign|Blk)' /proc/self/status; cat; pwd; ls /proc/$$/fd | tr '\\n' "
      "' '; "
      "exit 7");
  options.working_dir = dir;
  auto process = start(options);
  EXPECT_EQ(::getpgid(process.pid()), process.pid());
  const auto finished = run_to_end(process);
  EXPECT_EQ(finished.exit_code, 7);
  ASSERT_EQ(finished.out.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(finished.out.begin(), finished.out.begin() + 4),
            (std::vector<std::string>{"256", "SigBlk:\t0000000000000000",
                                      "SigIgn:\t0000000000000000", dir.string()}));
  EXPECT_TRUE(finished.out[4].starts_with("0 1 2 ")) << finished.out[4];
  EXPECT_EQ(finished.out[4].find(std::to_string(high.get())), std::string::npos) << finished.out[4];
  EXPECT_TRUE(finished.err.empty());

  ProcessOptions missing;
  missing.program = "quorvel-no-such-program";  // looked up in PATH
  auto failed = SystemProcessLauncher().start(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "quorvel-no-such-program: No such file or directory");
  missing.program = "/nonexistent/quorvel-no-such-program";
  failed = SystemProcessLauncher().start(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ENOENT);

  ProcessOptions found;
  found.program = "printf";
  found.arguments = {"%s\\n", "via PATH"};
  auto printed = start(found);
  EXPECT_EQ(run_to_end(printed).out, std::vector<std::string>{"via PATH"});

  ::signal(SIGXFSZ, SIG_DFL);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(Process, ManyShortChildrenLeakNoDescriptorAndNoZombie) {
  // The first child of the program brings the watchdog's pipe, which stays.
  auto first = start(shell_command("true"));
  ASSERT_EQ(run_to_end(first).exit_code, 0);
  const std::size_t before = open_descriptor_count();
  std::vector<pid_t> pids;
  for (int i = 0; i < 200; ++i) {
    auto process = start(shell_command("echo x"));
    pids.push_back(process.pid());
    auto finished = run_to_end(process);
    ASSERT_EQ(finished.exit_code, 0);
  }
  EXPECT_EQ(open_descriptor_count(), before);
  for (pid_t pid : pids) {
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(WriteAll, StopsWhenTheStopDescriptorIsReady) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  std::thread stopper([&] {
    std::this_thread::sleep_for(30ms);
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(stop.get(), &one, sizeof one), 8);
  });
  // Nobody reads, so the pipe fills and only the stop request can end the write.
  auto written = write_all(write_end.get(), std::string(4 << 20, 'x'), stop.get());
  stopper.join();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, ECANCELED);
}

TEST(Deadline, HugeLimitsMeanNoDeadline) {
  EXPECT_FALSE(deadline_after(std::chrono::nanoseconds::max()).has_value());
  EXPECT_EQ(poll_timeout_ms(std::nullopt), -1);
  EXPECT_EQ(poll_timeout_ms(deadline_after(0s)), 0);
  EXPECT_TRUE(deadline_passed(deadline_after(0s)));
  const int later = poll_timeout_ms(deadline_after(1500ms));
  EXPECT_GT(later, 1400);
  EXPECT_LE(later, 1500);
}

// Feeds `input` through a pipe in small pieces and collects what the reader gives.
std::vector<LineRead> read_all(const std::string& input, std::size_t max_line,
                               std::size_t piece = 3) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd write_end(fds[1]);
  std::thread writer([&, fd = std::move(write_end)]() mutable {
    for (std::size_t at = 0; at < input.size(); at += piece) {
      EXPECT_TRUE(write_all(fd.get(), std::string_view(input).substr(at, piece)));
    }
  });
  LineReader reader{UniqueFd(fds[0])};
  std::vector<LineRead> reads;
  for (;;) {
    LineRead read = reader.next(max_line, deadline_after(20s));
    if (read.kind != LineRead::Kind::Line) {
      EXPECT_EQ(read.kind, LineRead::Kind::End);
      break;
    }
    reads.push_back(std::move(read));
  }
  writer.join();
  EXPECT_TRUE(reader.finished());
  return reads;
}

TEST(LineReader, SplitsLinesAsTheyCome) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"\n\n", {"", ""}},
      {"crlf\r\nlone\rcr\r\nlast\r", {"crlf", "lone\rcr", "last\r"}},
      {"bad \xff byte\n\xe2\x82", {"bad \xEF\xBF\xBD byte", "\xEF\xBF\xBD"}},
      {std::string(20000, 'x') + "\ny", {std::string(20000, 'x'), "y"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    for (auto& read : read_all(c.input, LineReader::kDefaultMaxLine)) {
      EXPECT_FALSE(read.cut);
      lines.push_back(read.text);
    }
    EXPECT_EQ(lines, c.lines) << c.input.substr(0, 40);
  }
}

TEST(LineReader, CutsLongLinesAndSkipsTheirRest) {
  // The rest of a cut line arrives in many reads and must all be skipped; a multi-byte character
  // at the cut is left out whole.
  const std::string long_line = "ab\xC3\xA9" + std::string(3 * LineReader::kChunk, 'z');
  auto reads = read_all("short\n" + long_line + "\nnext\n" + long_line, 3, 1000);
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[0].text, "sho");
  EXPECT_TRUE(reads[0].cut);
  EXPECT_EQ(reads[1].text, "ab");
  EXPECT_TRUE(reads[1].cut);
  EXPECT_EQ(reads[2].text, "nex");
  EXPECT_EQ(reads[3].text, "ab");
}

TEST(LineReader, NextGivesUpOnDeadlineOrCancel) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd write_end(fds[1]);
  LineReader reader{UniqueFd(fds[0])};
  ASSERT_EQ(::write(write_end.get(), "partial", 7), 7);
  EXPECT_EQ(reader.try_next().kind, LineRead::Kind::Pending);
  EXPECT_EQ(reader.next(100, deadline_after(20ms)).kind, LineRead::Kind::TimedOut);
  CancelFlag cancel;
  cancel.set();
  EXPECT_EQ(reader.next(100, {}, &cancel).kind, LineRead::Kind::Cancelled);
  // Nothing read so far is lost to the give-ups.
  write_end.reset();
  EXPECT_EQ(reader.next().text, "partial");
  EXPECT_EQ(reader.next().kind, LineRead::Kind::End);
}

}  // namespace
}  // namespace quorvel::platform
