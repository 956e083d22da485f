#include "platform/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/cancel_flag.h"
#include "platform/child_watchdog.h"
#include "platform/debug_text.h"

extern char** environ;

namespace quorvel::platform {

namespace {

[[maybe_unused]] const bool sigpipe_ignored_at_load = (ignore_sigpipe(), true);

ProcessError error_from_errno(int code, std::string_view what = {}) {
  if (what.empty()) return {system_error_text(code), code};
  return {fmt::format("{}: {}", what, system_error_text(code)), code};
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

// A pipe whose two ends are close-on-exec and numbered 3 or above: a child end that happened to
// be 0, 1 or 2 would be dup2'ed onto itself and so keep its close-on-exec flag.
tl::expected<std::pair<UniqueFd, UniqueFd>, ProcessError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(error_from_errno(errno, "pipe"));
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (auto& end : ends) {
    if (end.get() > 2) continue;
    const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return tl::unexpected(error_from_errno(errno, "pipe"));
    end.reset(moved);
  }
  return std::pair{std::move(ends[0]), std::move(ends[1])};
}

bool valid_c_string(std::string_view text) {
  return text.find('\0') == std::string_view::npos;
}

tl::expected<std::vector<std::string>, ProcessError> merged_environment(
    const std::vector<std::string>& removals,
    const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (std::find(removals.begin(), removals.end(), name) != removals.end()) continue;
    entries.emplace_back(text);
  }
  for (const auto& [name, value] : additions) {
    if (name.empty() || name.find('=') != std::string::npos || !valid_c_string(name) ||
        !valid_c_string(value)) {
      return tl::unexpected(ProcessError{
          fmt::format("invalid environment variable name {}", debug_quote(name)), EINVAL});
    }
    const std::string prefix = name + "=";
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const std::string& e) { return e.starts_with(prefix); });
    if (same != entries.end()) {
      *same = prefix + value;
    } else {
      entries.push_back(prefix + value);
    }
  }
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

// posix_spawn's attribute and file-action objects, released on every road out.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The soft descriptor limit at start, once prepare_process_limits has raised ours above it;
// RLIM_INFINITY while children simply inherit ours.
std::atomic<rlim_t> process_start_descriptor_limit{RLIM_INFINITY};

// What a child started by fork needs, all prepared before the fork: between fork and exec a
// threaded program may only make system calls.
struct ForkPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  bool search_path = false;
  int null_flags[3] = {-1, -1, -1};  // open flags of /dev/null for the stream, or -1
  int dup_from[3] = {-1, -1, -1};    // the pipe end for the stream, or -1
  const char* working_dir = nullptr;
  rlimit descriptors{};
};

[[noreturn]] void forked_child_failed(int report_fd, int code) {
  [[maybe_unused]] const ssize_t sent = ::write(report_fd, &code, sizeof code);
  ::_exit(127);
}

[[noreturn]] void run_forked_child(const ForkPlan& plan, int report_fd) {
  const auto fail = [report_fd](int code) { forked_child_failed(report_fd, code); };
  // As posix_spawn does: every disposition back to its default (an ignored SIGPIPE or SIGXFSZ is
  // ours, not the command's), the mask emptied last, once nothing of ours can run any more.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &default_action, nullptr);
  }
  if (::setpgid(0, 0) != 0) fail(errno);
  if (::setrlimit(RLIMIT_NOFILE, &plan.descriptors) != 0) fail(errno);
  for (int stream = 0; stream < 3; ++stream) {
    if (plan.null_flags[stream] >= 0) {
      const int fd = ::open("/dev/null", plan.null_flags[stream]);
      if (fd < 0) fail(errno);
      if (fd != stream) {
        if (::dup2(fd, stream) < 0) fail(errno);
        ::close(fd);
      }
    } else if (plan.dup_from[stream] >= 0) {
      if (::dup2(plan.dup_from[stream], stream) < 0) fail(errno);
    }
  }
  if (report_fd > 3) ::close_range(3, static_cast<unsigned>(report_fd) - 1, 0);
  ::close_range(static_cast<unsigned>(report_fd) + 1, ~0U, 0);
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) fail(errno);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
  if (plan.search_path) {
    ::execvpe(plan.program, plan.argv, plan.envp);
  } else {
    ::execve(plan.program, plan.argv, plan.envp);
  }
  forked_child_failed(report_fd, errno);
}

// Starts a child as posix_spawn would, but with the descriptor limit set in between, which
// posix_spawn has no attribute for. The child says why it could not exec through a close-on-exec
// pipe, so a missing program is still an error here and not an exit status.
tl::expected<pid_t, int> fork_child(const ForkPlan& plan) {
  auto report = make_pipe();
  if (!report) return tl::unexpected(report.error().code);
  auto& [report_read, report_write] = *report;
  // No handler of ours may run in the child before its dispositions are reset.
  sigset_t all_signals;
  sigset_t saved;
  sigfillset(&all_signals);
  ::pthread_sigmask(SIG_SETMASK, &all_signals, &saved);
  // _Fork: no fork handlers run, so no library lock is taken in the child.
  const pid_t pid = ::_Fork();
  if (pid == 0) run_forked_child(plan, report_write.get());
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return tl::unexpected(fork_error);
  report_write.reset();
  int code = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof code)) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return tl::unexpected(code);
}

}  // namespace

void prepare_process_limits() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, nullptr);

  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t start = limit.rlim_cur;
  if (start != RLIM_INFINITY && start >= kMaxRaisedDescriptorLimit) return;
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY
                            ? kMaxRaisedDescriptorLimit
                            : std::min<rlim_t>(limit.rlim_max, kMaxRaisedDescriptorLimit);
  if (wanted <= start) return;
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t unset = RLIM_INFINITY;
  process_start_descriptor_limit.compare_exchange_strong(unset, start);
}

std::uint64_t children_descriptor_limit() {
  const rlim_t start = process_start_descriptor_limit.load();
  if (start != RLIM_INFINITY) return start;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur;
}

namespace {

// The children started and not yet dropped, for an exit that cannot wait for their owners.
struct LiveChildren {
  std::mutex mutex;
  std::set<Process::State*> states;
};

LiveChildren& live_children() {
  // Never destroyed: a Process may still be dropped by another thread while the program exits.
  static auto* live = new LiveChildren;
  return *live;
}

}  // namespace

struct Process::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    auto& live = live_children();
    std::lock_guard lock(live.mutex);
    live.states.erase(this);
  }

  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
  std::mutex mutex;
  bool reaped = false;
  int exit_code = 0;

  // Under `mutex`. True once the child has been reaped, by this call or an earlier one.
  tl::expected<bool, ProcessError> reap_locked(bool block) {
    if (reaped) return true;
    // The exit is seen before the child is reaped, so the watchdog forgets the group while its
    // id still cannot belong to anyone else.
    siginfo_t info{};
    int seen;
    do {
      seen =
          ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (seen < 0 && errno == EINTR);
    if (seen == 0 && info.si_pid == 0) return false;
    forget_child_group(pid);
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      // Someone else reaped it (SIGCHLD set to be ignored, say): the child is gone either way,
      // and its group must not be signalled any more.
      const int code = errno;
      reaped = true;
      exit_code = -1;
      return tl::unexpected(error_from_errno(code, "waitpid"));
    }
    reaped = true;
    exit_code = exit_code_of(status);
    pidfd.reset();
    return true;
  }
};

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&& other) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  auto ended = state_->reap_locked(false);
  if (ended && *ended) return;
  if (!state_->reaped) {
    ::kill(-state_->pid, SIGKILL);
    (void)state_->reap_locked(true);
  }
}

pid_t Process::pid() const {
  return state_ ? state_->pid : -1;
}

UniqueFd Process::take_stdin() {
  return state_ ? std::move(state_->stdin_fd) : UniqueFd();
}
UniqueFd Process::take_stdout() {
  return state_ ? std::move(state_->stdout_fd) : UniqueFd();
}
UniqueFd Process::take_stderr() {
  return state_ ? std::move(state_->stderr_fd) : UniqueFd();
}

void Process::kill_group() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // A zombie leader still holds its group id, so signalling is safe until it is reaped.
  if (!state_->reaped) ::kill(-state_->pid, SIGKILL);
}

tl::expected<std::optional<int>, ProcessError> Process::try_wait() {
  if (!state_) return tl::unexpected(ProcessError{"no process", ECHILD});
  std::lock_guard lock(state_->mutex);
  auto ended = state_->reap_locked(false);
  if (!ended) return tl::unexpected(ended.error());
  if (!*ended) return std::nullopt;
  return state_->exit_code;
}

tl::expected<WaitOutcome, ProcessError> Process::wait(const Deadline& deadline,
                                                      const CancelFlag* cancel) {
  if (!state_) return tl::unexpected(ProcessError{"no process", ECHILD});
  // Without a pidfd the child's end is found by looking again after short, growing naps.
  int nap_ms = 1;
  for (;;) {
    int pidfd;
    {
      std::lock_guard lock(state_->mutex);
      auto ended = state_->reap_locked(false);
      if (!ended) return tl::unexpected(ended.error());
      if (*ended) return WaitOutcome{WaitOutcome::Kind::Exited, state_->exit_code};
      pidfd = state_->pidfd.get();
    }
    if (cancel != nullptr && cancel->is_set()) return WaitOutcome{WaitOutcome::Kind::Cancelled, 0};
    int timeout = poll_timeout_ms(deadline);
    if (timeout == 0) return WaitOutcome{WaitOutcome::Kind::TimedOut, 0};
    if (pidfd < 0) {
      timeout = timeout < 0 ? nap_ms : std::min(timeout, nap_ms);
      nap_ms = std::min(nap_ms * 2, 50);
    }
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {-1, POLLIN, 0}};
    if (cancel != nullptr) fds[1].fd = cancel->wait_fd();
    // A negative descriptor is skipped by poll, so both slots can always be passed.
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
      return tl::unexpected(error_from_errno(errno, "poll"));
    }
  }
}

tl::expected<int, ProcessError> Process::kill_and_wait() {
  if (!state_) return tl::unexpected(ProcessError{"no process", ECHILD});
  std::lock_guard lock(state_->mutex);
  if (!state_->reaped) ::kill(-state_->pid, SIGKILL);
  auto ended = state_->reap_locked(true);
  if (!ended) return tl::unexpected(ended.error());
  return state_->exit_code;
}

std::optional<int> Process::peek_exit(const Deadline& deadline) {
  if (!state_) return std::nullopt;
  int nap_ms = 1;
  for (;;) {
    siginfo_t info{};
    int pidfd;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->reaped) return state_->exit_code;
      if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
              0 &&
          info.si_pid == state_->pid) {
        return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
      }
      pidfd = state_->pidfd.get();
    }
    int timeout = poll_timeout_ms(deadline);
    if (timeout == 0) return std::nullopt;
    if (pidfd < 0) {
      timeout = timeout < 0 ? nap_ms : std::min(timeout, nap_ms);
      nap_ms = std::min(nap_ms * 2, 50);
    }
    pollfd fd{pidfd, POLLIN, 0};
    ::poll(&fd, 1, timeout);
  }
}

tl::expected<int, ProcessError> Process::end_group(std::chrono::milliseconds grace) {
  if (!state_) return tl::unexpected(ProcessError{"no process", ECHILD});
  {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) return state_->exit_code;
    ::kill(-state_->pid, SIGTERM);
  }
  // The exit is awaited without reaping, so the group id stays ours for the SIGKILL.
  (void)peek_exit(deadline_after(grace));
  return kill_and_wait();
}

tl::expected<Process, ProcessError> SystemProcessLauncher::start(
    const ProcessOptions& options) const {
  if (options.program.empty() || !valid_c_string(options.program)) {
    return tl::unexpected(ProcessError{"invalid program name", EINVAL});
  }
  for (const auto& argument : options.arguments) {
    if (!valid_c_string(argument)) {
      return tl::unexpected(ProcessError{"an argument contains a NUL byte", EINVAL});
    }
  }
  // posix_spawn cannot tell a missing working directory from a missing program, so the
  // directory is looked at first to name the right one.
  if (!options.working_dir.empty()) {
    struct stat info {};
    if (::stat(options.working_dir.c_str(), &info) != 0) {
      return tl::unexpected(error_from_errno(errno, options.working_dir.string()));
    }
    if (!S_ISDIR(info.st_mode)) {
      return tl::unexpected(error_from_errno(ENOTDIR, options.working_dir.string()));
    }
  }
  auto environment = merged_environment(options.unset_environment, options.environment);
  if (!environment) return tl::unexpected(environment.error());

  auto state = std::make_unique<Process::State>();
  SpawnSetup setup;
  UniqueFd child_ends[3];
  const StdioMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  UniqueFd* parent_ends[3] = {&state->stdin_fd, &state->stdout_fd, &state->stderr_fd};
  for (int stream = 0; stream < 3; ++stream) {
    switch (modes[stream]) {
      case StdioMode::Inherit:
        break;
      case StdioMode::Null:
        posix_spawn_file_actions_addopen(&setup.actions, stream, "/dev/null",
                                         stream == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case StdioMode::Pipe: {
        auto pipe = make_pipe();
        if (!pipe) return tl::unexpected(pipe.error());
        auto& [read_end, write_end] = *pipe;
        if (stream == 0) {
          child_ends[stream] = std::move(read_end);
          *parent_ends[stream] = std::move(write_end);
        } else {
          child_ends[stream] = std::move(write_end);
          *parent_ends[stream] = std::move(read_end);
        }
        posix_spawn_file_actions_adddup2(&setup.actions, child_ends[stream].get(), stream);
        break;
      }
    }
  }
  // Libraries open descriptors without close-on-exec (libcurl's connection to the provider, for
  // one): a command must reach none of them, so everything past the three streams is closed.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir.c_str());
  }

  // Own process group, so a time-out or a stop can kill everything the command started. Signal
  // dispositions and the mask go back to their defaults: an ignored SIGPIPE (ours) or a mask
  // set by one of our threads would otherwise be inherited across exec.
  sigset_t all_signals;
  sigset_t no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setsigdefault(&setup.attributes, &all_signals);
  posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_texts;
  argv_texts.reserve(options.arguments.size() + 1);
  argv_texts.push_back(options.program);
  argv_texts.insert(argv_texts.end(), options.arguments.begin(), options.arguments.end());
  auto argv = pointers_to(argv_texts);
  auto envp = pointers_to(*environment);

  pid_t pid = -1;
  const bool search_path = options.program.find('/') == std::string::npos;
  const rlim_t start_limit = process_start_descriptor_limit.load();
  if (start_limit != RLIM_INFINITY) {
    ForkPlan plan;
    plan.program = options.program.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.search_path = search_path;
    for (int stream = 0; stream < 3; ++stream) {
      if (modes[stream] == StdioMode::Null)
        plan.null_flags[stream] = stream == 0 ? O_RDONLY : O_WRONLY;
      plan.dup_from[stream] = child_ends[stream].get();
    }
    if (!options.working_dir.empty()) plan.working_dir = options.working_dir.c_str();
    ::getrlimit(RLIMIT_NOFILE, &plan.descriptors);
    plan.descriptors.rlim_cur = start_limit;
    auto forked = fork_child(plan);
    if (!forked) return tl::unexpected(error_from_errno(forked.error(), options.program));
    pid = *forked;
  } else {
    const int rc = search_path ? ::posix_spawnp(&pid, options.program.c_str(), &setup.actions,
                                                &setup.attributes, argv.data(), envp.data())
                               : ::posix_spawn(&pid, options.program.c_str(), &setup.actions,
                                               &setup.attributes, argv.data(), envp.data());
    if (rc != 0) return tl::unexpected(error_from_errno(rc, options.program));
  }

  // At once: until the watchdog has it, a sudden end of this program would leave the new group
  // to nobody.
  watch_child_group(pid);
  state->pid = pid;
  state->pidfd.reset(open_pidfd(pid));
  {
    auto& live = live_children();
    std::lock_guard lock(live.mutex);
    live.states.insert(state.get());
  }
  return Process(std::move(state));
}

void kill_child_groups() {
  auto& live = live_children();
  std::lock_guard lock(live.mutex);
  for (Process::State* state : live.states) {
    std::lock_guard state_lock(state->mutex);
    if (!state->reaped) ::kill(-state->pid, SIGKILL);
  }
}

std::shared_ptr<const ProcessLauncher> system_process_launcher() {
  static const auto launcher = std::make_shared<const SystemProcessLauncher>();
  return launcher;
}

const std::string& shell_program() {
  static const std::string program =
      ::access("/bin/bash", X_OK) == 0 ? std::string("/bin/bash") : std::string("/bin/sh");
  return program;
}

ProcessOptions shell_command(std::string command) {
  ProcessOptions options;
  options.program = shell_program();
  options.arguments = {"-c", std::move(command)};
  return options;
}

tl::expected<void, ProcessError> write_all(int fd, std::string_view data, int stop_fd) {
  while (!data.empty()) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
    int ready;
    do {
      ready = ::poll(fds, 2, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return tl::unexpected(error_from_errno(errno));
    if (fds[1].revents & POLLIN) return tl::unexpected(error_from_errno(ECANCELED));
    if (fds[0].revents & (POLLERR | POLLNVAL) && !(fds[0].revents & POLLOUT)) {
      return tl::unexpected(error_from_errno(fds[0].revents & POLLNVAL ? EBADF : EPIPE));
    }
    // Never more than a pipe's atomic size at once on a blocking descriptor, so a write cannot
    // sit in the kernel past a stop request.
    const std::size_t chunk = std::min<std::size_t>(data.size(), PIPE_BUF);
    const ssize_t n = ::write(fd, data.data(), chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return tl::unexpected(error_from_errno(errno));
    }
    if (n == 0) return tl::unexpected(error_from_errno(EPIPE));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

std::string system_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : fmt::format("error {}", code);
}

}  // namespace quorvel::platform
