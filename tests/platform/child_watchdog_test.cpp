// The watchdog that ends our child process groups when the program is killed. "The program" in
// most of these tests is a child forked from the test, so it can be killed as a user would kill
// quorvel, and so its watchdog can be killed without leaving the test uncovered.
#include "platform/child_watchdog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/deadline.h"
#include "platform/process.h"
#include "support/process_group.h"

namespace quorvel::platform {
namespace child_watchdog_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Process start_sleeper() {
  auto started = SystemProcessLauncher().start(shell_command("exec sleep 100"));
  if (!started) {
    ADD_FAILURE() << started.error().message;
    std::_Exit(2);
  }
  return std::move(*started);
}

bool exists(pid_t pid) {
  return fs::exists("/proc/" + std::to_string(pid));
}

std::size_t thread_count(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    ++count;
  }
  return count;
}

// Every open file of `pid`, as /proc names them ("pipe:[1234]", a path, ...).
std::vector<std::string> open_files(pid_t pid) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unreadable;
    const auto target = fs::read_symlink(entry.path(), unreadable);
    if (!unreadable) files.push_back(target.string());
  }
  return files;
}

// The watchdog of `program` once it runs and reads, other than `previous`; none within `limit`.
std::optional<pid_t> watchdog_running(pid_t program, std::optional<pid_t> previous = std::nullopt,
                                      std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const auto found = test_support::watchdog_of(program);
    if (found && found != previous) {
      if (test_support::watchdog_ready(*found,
                                       std::chrono::duration_cast<std::chrono::milliseconds>(
                                           until - std::chrono::steady_clock::now()))) {
        return found;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// A child forked from the test that runs `body` and then obeys one-letter orders; its groups
// and it are killed at the end of the test whatever happened.
class ForkedProgram {
 public:
  // `body` runs in the child; it tells the test numbers through `report` and is handed every
  // order but the last, 'x' (exit through `std::exit`, as a program ends) or the end of the test.
  template <class Body>
  explicit ForkedProgram(Body body) {
    int reports[2];
    int orders[2];
    if (::pipe2(reports, O_CLOEXEC) != 0 || ::pipe2(orders, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(reports[0]);
      ::close(orders[1]);
      report_fd_ = reports[1];
      order_fd_ = orders[0];
      body(*this);
      for (;;) {
        const char order = next_order();
        if (order == 'x') std::exit(0);
        if (order == 0) std::_Exit(1);
      }
    }
    ::close(reports[1]);
    ::close(orders[0]);
    report_fd_ = reports[0];
    order_fd_ = orders[1];
  }
  ForkedProgram(const ForkedProgram&) = delete;
  ForkedProgram& operator=(const ForkedProgram&) = delete;
  ~ForkedProgram() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (const pid_t group : reported_) ::kill(-group, SIGKILL);
    ::close(report_fd_);
    ::close(order_fd_);
  }

  pid_t pid() const { return pid_; }

  // In the child.
  void report(pid_t value) {
    if (::write(report_fd_, &value, sizeof value) != sizeof value) std::_Exit(1);
  }
  char next_order() {
    char order = 0;
    return ::read(order_fd_, &order, 1) == 1 ? order : 0;
  }

  // In the test. Every number reported is taken for a process group, to kill at the end.
  std::optional<pid_t> read_report() {
    pollfd ready{report_fd_, POLLIN, 0};
    pid_t value = 0;
    if (::poll(&ready, 1, 30'000) != 1 ||
        ::read(report_fd_, &value, sizeof value) != sizeof value) {
      return std::nullopt;
    }
    reported_.push_back(value);
    return value;
  }
  void order(char letter) { ASSERT_EQ(::write(order_fd_, &letter, 1), 1); }

  // The child's wait status once it has ended within `limit`.
  std::optional<int> ended(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return status;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  pid_t pid_ = -1;
  int report_fd_ = -1;
  int order_fd_ = -1;
  bool reaped_ = false;
  std::vector<pid_t> reported_;
};

// Nothing of ours may end the watchdog before its time.
TEST(ChildWatchdog, StandsApartFromTheGroupsItEnds) {
  auto child = start_sleeper();
  const auto watchdog = test_support::watchdog_of(::getpid());
  ASSERT_TRUE(watchdog);
  // A group of its own: neither a Ctrl-C at the terminal (sent to our group) nor our own ending
  // of every child group reaches it.
  EXPECT_EQ(::getpgid(*watchdog), *watchdog);
  kill_child_groups();
  auto waited = child.wait(deadline_after(20s));
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->exit_code, 128 + SIGKILL);
  EXPECT_EQ(test_support::watchdog_of(::getpid()), watchdog);
}

// A watchdog killed while nothing starts or ends is replaced all the same, as often as it is
// killed, and the last one ends every group still running when the program is killed.
TEST(ChildWatchdog, OneThatIsKilledIsReplacedAtOnceAndToldEveryGroup) {
  ForkedProgram program([](ForkedProgram& self) {
    static auto first = start_sleeper();
    static auto second = start_sleeper();
    // Started and ended before the watchdogs are killed: off the list a replacement learns.
    auto ended = SystemProcessLauncher().start(shell_command("true"));
    if (!ended || !ended->wait(deadline_after(20s))) std::_Exit(2);
    self.report(first.pid());
    self.report(second.pid());
  });
  ASSERT_GT(program.pid(), 0);
  const auto first = program.read_report();
  const auto second = program.read_report();
  ASSERT_TRUE(first && second);
  auto watchdog = watchdog_running(program.pid());
  ASSERT_TRUE(watchdog);
  const std::size_t threads = thread_count(program.pid());

  for (int round = 0; round < 3; ++round) {
    ::kill(*watchdog, SIGKILL);
    const auto next = watchdog_running(program.pid(), watchdog);
    ASSERT_TRUE(next) << "round " << round;
    // The one killed is reaped, not left a zombie.
    const pid_t killed = *watchdog;
    for (int i = 0; i < 1000 && exists(killed); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(exists(killed)) << "round " << round;
    watchdog = next;
  }
  // One thread watches every watchdog there has been.
  EXPECT_EQ(thread_count(program.pid()), threads);

  ::kill(program.pid(), SIGKILL);
  EXPECT_TRUE(test_support::group_stops(*first, 2s));
  EXPECT_TRUE(test_support::group_stops(*second, 2s));
  for (int i = 0; i < 200 && exists(*watchdog); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(exists(*watchdog));
}

// A process forked from one with a watchdog has nothing of it: it neither holds the parent's
// watchdog open nor hands its own the parent's groups, and it exits as a program does.
TEST(ChildWatchdog, AForkedProcessHasAWatchdogOfItsOwn) {
  auto ours = start_sleeper();
  const auto our_watchdog = watchdog_running(::getpid());
  ASSERT_TRUE(our_watchdog);
  const std::string our_pipe =
      fs::read_symlink("/proc/" + std::to_string(*our_watchdog) + "/fd/0").string();
  ASSERT_TRUE(our_pipe.starts_with("pipe:")) << our_pipe;

  ForkedProgram program([](ForkedProgram& self) {
    static auto theirs = start_sleeper();
    self.report(theirs.pid());
  });
  ASSERT_GT(program.pid(), 0);
  const auto theirs = program.read_report();
  ASSERT_TRUE(theirs);
  const auto their_watchdog = watchdog_running(program.pid());
  ASSERT_TRUE(their_watchdog);
  EXPECT_NE(their_watchdog, our_watchdog);
  for (const auto& file : open_files(program.pid())) EXPECT_NE(file, our_pipe);
  // It has a monitor of its own too: ours did not come along with the fork.
  ::kill(*their_watchdog, SIGKILL);
  EXPECT_TRUE(watchdog_running(program.pid(), their_watchdog));

  // Its exit waits for no thread it does not have; its watchdog then ends only its group.
  program.order('x');
  const auto status = program.ended(30s);
  ASSERT_TRUE(status) << "the forked program did not exit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(test_support::group_stops(*theirs, 2s));
  EXPECT_TRUE(test_support::group_runs(ours.pid()));

  // Our own watchdog still has its monitor.
  ::kill(*our_watchdog, SIGKILL);
  EXPECT_TRUE(watchdog_running(::getpid(), our_watchdog));
  EXPECT_EQ(ours.kill_and_wait(), 128 + SIGKILL);
}

// A watchdog that cannot live is not started again and again without end: after a few quick
// deaths a new one comes only with the next child, and it learns every group.
TEST(ChildWatchdog, OnesThatKeepDyingAsTheyStartWaitForTheNextChild) {
  ForkedProgram program([](ForkedProgram& self) {
    static auto first = start_sleeper();
    self.report(first.pid());
    while (self.next_order() == 's') {
      static auto second = start_sleeper();
      self.report(second.pid());
    }
    std::_Exit(1);
  });
  ASSERT_GT(program.pid(), 0);
  const auto first = program.read_report();
  ASSERT_TRUE(first);

  // The next watchdog of the program, not yet ready perhaps; none within three seconds.
  const auto next_watchdog = [&](std::optional<pid_t> previous) -> std::optional<pid_t> {
    const auto until = std::chrono::steady_clock::now() + 3s;
    do {
      const auto found = test_support::watchdog_of(program.pid());
      if (found && found != previous) return found;
      std::this_thread::sleep_for(1ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  };
  std::vector<pid_t> killed;
  // Each one is killed as soon as it shows; they stop coming after a handful.
  for (auto watchdog = next_watchdog(std::nullopt); watchdog && killed.size() < 20;
       watchdog = next_watchdog(watchdog)) {
    ::kill(*watchdog, SIGKILL);
    killed.push_back(*watchdog);
  }
  EXPECT_GE(killed.size(), 5u);
  EXPECT_LE(killed.size(), 6u);
  for (const pid_t pid : killed) EXPECT_FALSE(exists(pid)) << pid;

  program.order('s');
  const auto second = program.read_report();
  ASSERT_TRUE(second);
  ASSERT_TRUE(watchdog_running(program.pid()));
  ::kill(program.pid(), SIGKILL);
  EXPECT_TRUE(test_support::group_stops(*first, 2s));
  EXPECT_TRUE(test_support::group_stops(*second, 2s));
}

}  // namespace child_watchdog_test
}  // namespace quorvel::platform
