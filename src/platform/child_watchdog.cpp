#include "platform/child_watchdog.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>

#include "platform/log.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace quorvel::platform {

namespace {

// How the watchdog is started: the binary at /proc/self/exe under this name and with this
// argument, its standard input the pipe. Any binary of ours that starts children can be one.
constexpr const char* kWatchdogName = "quorvel-watchdog";
constexpr const char* kWatchdogArgument = "--end-child-groups-when-input-ends";

// One record per change, written in one piece so records from several threads never mix: the
// group's id to watch it, its negation to forget it.
using Record = std::int32_t;

[[noreturn]] void run_watchdog() {
  // Ours are the only signals it should heed; a terminal's are not meant for it.
  for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) {
    ::signal(signal, SIG_IGN);
  }
  ::prctl(PR_SET_NAME, kWatchdogName);
  // No folder of the user's stays busy for its sake; failing that, it merely stays busy.
  [[maybe_unused]] const int moved = ::chdir("/");
  std::unordered_set<pid_t> groups;
  Record records[1024];
  std::size_t filled = 0;  // bytes in `records`
  for (;;) {
    const ssize_t n = ::read(0, reinterpret_cast<char*>(records) + filled, sizeof records - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
    const std::size_t whole = filled / sizeof(Record);
    for (std::size_t i = 0; i < whole; ++i) {
      if (records[i] > 0) {
        groups.insert(records[i]);
      } else if (records[i] < 0) {
        groups.erase(-records[i]);
      }
    }
    filled -= whole * sizeof(Record);
    std::memmove(records, records + whole, filled);
  }
  for (const pid_t group : groups) ::kill(-group, SIGKILL);
  ::_exit(0);
}

// Runs before main in every binary that holds this file, so a watchdog never starts the
// program it was built into. glibc hands the arguments to constructors.
[[gnu::constructor(101)]] void become_watchdog_when_asked(int argc, char** argv, char**) {
  if (argc == 2 && argv != nullptr && std::strcmp(argv[0], kWatchdogName) == 0 &&
      std::strcmp(argv[1], kWatchdogArgument) == 0) {
    run_watchdog();
  }
}

// A watchdog that ends this soon after its start counts as one that cannot run (a library
// gone since this program started, say); a few of those in a row and the monitor stops starting
// new ones, which would otherwise die as fast as it starts them.
constexpr auto kQuickDeath = std::chrono::seconds(1);
constexpr int kQuickDeathsBeforeGivingUp = 5;

constexpr const char* kCannotStartWatchdog =
    "cannot start the watchdog of child processes: they will outlive this program if it is "
    "killed";
constexpr const char* kWatchdogKeepsEnding =
    "the watchdog of child processes keeps ending as soon as it starts: a new one is started "
    "only when a command starts or ends";
constexpr const char* kCannotMonitorWatchdog =
    "cannot watch the watchdog of child processes: one that ends is replaced only when a "
    "command starts or ends";

struct Watchdog {
  std::mutex mutex;
  pid_t pid = -1;
  UniqueFd pipe;  // the write end
  // Changes whenever `pipe` does, so the monitor never acts on a pipe it did not poll.
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point started;
  // Watchdogs in a row that ended within kQuickDeath of their start.
  int quick_deaths = 0;
  // What it watches, for a replacement to learn at once.
  std::set<pid_t> groups;
  // The list came with a fork from the parent process: none of it is ours to end.
  bool groups_inherited = false;
  // Could not be started; not tried again.
  bool unavailable = false;

  // The thread that replaces a watchdog as soon as it ends, and what wakes it. Started with the
  // first watchdog, joined when the program exits. A bare POSIX thread rather than a
  // std::thread: a forked child, which has no such thread, must be able to drop its handle.
  pthread_t monitor{};
  bool monitor_running = false;
  UniqueFd wake;
  bool monitor_ended = false;
  bool exit_hook_set = false;
};

Watchdog& watchdog() {
  // Never destroyed: a child may still be reaped by another thread while the program exits.
  static auto* state = new Watchdog;
  return *state;
}

bool write_record(int fd, Record record) {
  for (;;) {
    const ssize_t n = ::write(fd, &record, sizeof record);
    if (n == static_cast<ssize_t>(sizeof record)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// A pipe whose read end is 3 or above, so moving it onto standard input drops its close-on-exec
// flag; both ends are close-on-exec, so no child but the watchdog holds either.
bool make_watch_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  if (read_end.get() <= 2) {
    const int moved = ::fcntl(read_end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    read_end.reset(moved);
  }
  return true;
}

void wake_monitor_locked(Watchdog& w) {
  if (!w.wake.valid()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(w.wake.get(), &one, sizeof one);
}

// Under the lock. The watchdog there was has closed its end of the pipe, so it has ended or is
// ending (closing ours first would have told a live one to end every group): it is reaped, and
// how soon it ended is noted.
void bury_locked(Watchdog& w) {
  w.pipe.reset();
  ++w.generation;
  if (w.pid <= 0) return;
  while (::waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  w.pid = -1;
  if (std::chrono::steady_clock::now() - w.started < kQuickDeath) {
    ++w.quick_deaths;
  } else {
    w.quick_deaths = 0;
  }
}

void* run_monitor(void* wake_fd);
void end_monitor_at_exit();

// Under the lock: the monitor, unless there is one or the program is exiting. Gives a warning
// to log once the lock is released when it cannot be had.
const char* start_monitor_locked(Watchdog& w) {
  if (w.monitor_running || w.monitor_ended) return nullptr;
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return kCannotMonitorWatchdog;
  if (!w.exit_hook_set) {
    // Exit hooks and static objects end in the reverse order of their making: the log's state,
    // made now if no line was logged yet, must outlive the hook, as the monitor may still log.
    [[maybe_unused]] const bool logs = log_enabled("quorvel", LogLevel::Warn);
    if (std::atexit(end_monitor_at_exit) != 0) return kCannotMonitorWatchdog;
    w.exit_hook_set = true;
  }
  // No signal of the program's is handled on the monitor: it has nothing to do with them, and
  // its waits are not cut short.
  sigset_t all_signals;
  sigset_t previous;
  sigfillset(&all_signals);
  ::pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
  const int created =
      ::pthread_create(&w.monitor, nullptr, run_monitor,
                       reinterpret_cast<void*>(static_cast<std::intptr_t>(wake.get())));
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (created != 0) return kCannotMonitorWatchdog;
  w.monitor_running = true;
  w.wake = std::move(wake);
  return nullptr;
}

// Under the lock: a new watchdog, told every group on the list. False when none could be
// started; `warning` is set when something less is missing.
bool start_locked(Watchdog& w, const char*& warning) {
  if (w.pid > 0) bury_locked(w);
  UniqueFd read_end;
  UniqueFd write_end;
  if (!make_watch_pipe(read_end, write_end)) return false;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, read_end.get(), 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // It outlives us: a connection or file of ours left open in it would stay open until it ends.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t all_signals;
  sigset_t no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigdefault(&attributes, &all_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {const_cast<char*>(kWatchdogName), const_cast<char*>(kWatchdogArgument), nullptr};
  pid_t pid = -1;
  // posix_spawn starts the child without fork's handlers, so the lock held here does not stop
  // it, and the child touches nothing of ours before its exec.
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return false;

  w.pid = pid;
  w.pipe = std::move(write_end);
  ++w.generation;
  w.started = std::chrono::steady_clock::now();
  // One that ends before it has heard everything is found ended like any other, by the monitor
  // or by the next change.
  for (const pid_t group : w.groups) {
    if (!write_record(w.pipe.get(), static_cast<Record>(group))) break;
  }
  if (const char* missing = start_monitor_locked(w)) warning = missing;
  wake_monitor_locked(w);
  return true;
}

// Under the lock: the pipe the monitor polled has lost its reader.
const char* replace_ended_locked(Watchdog& w) {
  bury_locked(w);
  if (w.quick_deaths >= kQuickDeathsBeforeGivingUp) {
    return w.quick_deaths == kQuickDeathsBeforeGivingUp ? kWatchdogKeepsEnding : nullptr;
  }
  const char* warning = nullptr;
  if (!start_locked(w, warning)) {
    w.unavailable = true;
    return kCannotStartWatchdog;
  }
  return warning;
}

// The watchdog's end shows on our end of its pipe as soon as its standard input is closed,
// which the kernel does as it ends, however it ends.
void* run_monitor(void* wake) {
  const int wake_fd = static_cast<int>(reinterpret_cast<std::intptr_t>(wake));
  auto& w = watchdog();
  std::unique_lock lock(w.mutex);
  while (!w.monitor_ended) {
    const int pipe_fd = w.pipe.valid() ? w.pipe.get() : -1;
    const std::uint64_t generation = w.generation;
    lock.unlock();
    // A negative descriptor is left out by poll: with no watchdog, only a wake-up is awaited.
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {pipe_fd, 0, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t got = ::read(wake_fd, &count, sizeof count);
    }
    const char* warning = nullptr;
    lock.lock();
    if (ready > 0 && !w.monitor_ended && pipe_fd >= 0 && generation == w.generation &&
        (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      warning = replace_ended_locked(w);
    }
    if (warning != nullptr) {
      lock.unlock();
      log_warn("quorvel", "{}", warning);
      lock.lock();
    }
  }
  return nullptr;
}

// A thread must not outlive the exit of its program. The watchdog itself stays: it ends what
// is left when this process is gone.
void end_monitor_at_exit() {
  auto& w = watchdog();
  pthread_t monitor{};
  {
    std::lock_guard lock(w.mutex);
    w.monitor_ended = true;
    if (!std::exchange(w.monitor_running, false)) return;
    monitor = w.monitor;
    wake_monitor_locked(w);
  }
  ::pthread_join(monitor, nullptr);
}

// A process forked from this one shares the watchdog's pipe and the monitor's wake-up, but not
// the monitor, and the groups are not its children. The lock is held across the fork, so the
// state is whole in the child, where only what is safe between fork and exec is done: closing
// descriptors and setting fields. Its own first child brings it a watchdog of its own.
void before_fork() {
  watchdog().mutex.lock();
}

void after_fork_in_parent() {
  watchdog().mutex.unlock();
}

void after_fork_in_child() {
  auto& w = watchdog();
  // Held open here, our end would keep the parent's watchdog from seeing the parent end.
  if (w.pipe.valid()) ::close(w.pipe.release());
  if (w.wake.valid()) ::close(w.wake.release());
  w.pid = -1;
  ++w.generation;
  w.quick_deaths = 0;
  // The thread did not come along.
  w.monitor_running = false;
  w.monitor_ended = false;
  // Emptied at the next change: freeing memory is not safe here either.
  w.groups_inherited = true;
  w.mutex.unlock();
}

void change(pid_t group, bool watch) {
  if (group <= 0) return;
  static std::once_flag fork_handlers;
  std::call_once(fork_handlers,
                 [] { ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
  auto& w = watchdog();
  const char* warning = nullptr;
  {
    std::lock_guard lock(w.mutex);
    if (w.groups_inherited) {
      w.groups.clear();
      w.groups_inherited = false;
    }
    if (watch) {
      w.groups.insert(group);
    } else if (w.groups.erase(group) == 0) {
      return;
    }
    if (w.unavailable) return;
    if (w.pipe.valid() && write_record(w.pipe.get(), static_cast<Record>(watch ? group : -group))) {
      return;
    }
    // None yet, or the one there was has gone before the monitor saw it: a new one learns the
    // whole list.
    if (!start_locked(w, warning)) {
      w.unavailable = true;
      warning = kCannotStartWatchdog;
    }
  }
  if (warning != nullptr) log_warn("quorvel", "{}", warning);
}

}  // namespace

void watch_child_group(pid_t group) {
  change(group, true);
}

void forget_child_group(pid_t group) {
  change(group, false);
}

}  // namespace quorvel::platform
