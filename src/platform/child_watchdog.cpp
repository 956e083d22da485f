#include "platform/child_watchdog.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_set>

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

struct Watchdog {
  std::mutex mutex;
  pid_t pid = -1;
  UniqueFd pipe;  // the write end
  // What it watches, for a replacement to learn at once.
  std::set<pid_t> groups;
  // Could not be started; not tried again.
  bool unavailable = false;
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

// Under the lock: a new watchdog, told every group on the list.
bool start_locked(Watchdog& w) {
  if (w.pid > 0) {
    // The one before closed its end: it has gone or is going.
    w.pipe.reset();
    while (::waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    w.pid = -1;
  }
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
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return false;

  w.pid = pid;
  w.pipe = std::move(write_end);
  for (const pid_t group : w.groups) {
    if (!write_record(w.pipe.get(), static_cast<Record>(group))) return false;
  }
  return true;
}

void change(pid_t group, bool watch) {
  if (group <= 0) return;
  auto& w = watchdog();
  std::lock_guard lock(w.mutex);
  if (watch) {
    w.groups.insert(group);
  } else if (w.groups.erase(group) == 0) {
    return;
  }
  if (w.unavailable) return;
  if (w.pipe.valid() && write_record(w.pipe.get(), static_cast<Record>(watch ? group : -group))) {
    return;
  }
  // None yet, or the one there was has gone: a new one learns the whole list.
  if (!start_locked(w)) {
    w.unavailable = true;
    log_warn("quorvel",
             "cannot start the watchdog of child processes: they will outlive this program if "
             "it is killed");
  }
}

}  // namespace

void watch_child_group(pid_t group) {
  change(group, true);
}

void forget_child_group(pid_t group) {
  change(group, false);
}

}  // namespace quorvel::platform
