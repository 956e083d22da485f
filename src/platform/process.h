#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "platform/deadline.h"
#include "platform/unique_fd.h"

namespace quorvel::platform {

class CancelFlag;

// `message` is the system's reason, naming what failed where that helps ("/bin/nope: No such
// file or directory"); `code` is the errno value behind it (0 when there is none).
struct ProcessError {
  std::string message;
  int code = 0;
};

enum class StdioMode : std::uint8_t {
  Null,     // /dev/null
  Pipe,     // a pipe whose other end the Process holds
  Inherit,  // the same descriptor as this program's
};

struct ProcessOptions {
  // A name without "/" is looked up in PATH.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> arguments;
  // Empty: this program's current directory.
  std::filesystem::path working_dir;
  // Left out of this program's environment before `environment` is applied, so an entry there
  // can still set one of them.
  std::vector<std::string> unset_environment;
  // Set on top of this program's environment, in order; a later entry wins over an earlier one.
  std::vector<std::pair<std::string, std::string>> environment;
  StdioMode stdin_mode = StdioMode::Null;
  StdioMode stdout_mode = StdioMode::Pipe;
  StdioMode stderr_mode = StdioMode::Pipe;
};

// How a wait ended. `exit_code` is meaningful only for Exited: the code the program exited with,
// or 128 plus the signal number when a signal ended it.
struct WaitOutcome {
  enum class Kind : std::uint8_t { Exited, TimedOut, Cancelled };
  Kind kind = Kind::Exited;
  int exit_code = 0;
};

// A started child process, leader of its own process group. Every descriptor this program opens
// is close-on-exec, so the child gets only its three standard streams.
//
// Dropping a Process whose child has not been reaped kills the whole group and reaps the child,
// so no process that belongs to the handle outlives it. A child that has already exited on its
// own is reaped without touching its group: what it left running in the background stays.
// kill_group, try_wait and wait may be called from different threads at once.
class Process {
 public:
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const;

  // This side of a piped stream; an invalid descriptor when the stream is not piped or was taken.
  UniqueFd take_stdin();
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // SIGKILL to every process of the group. Does nothing once the child has been reaped, since
  // its group id may then belong to someone else.
  void kill_group();

  // The exit code when the child has ended (reaping it), none while it runs.
  [[nodiscard]] tl::expected<std::optional<int>, ProcessError> try_wait();

  // Waits for the child to end, the deadline to pass or `cancel` to be set (when given),
  // whichever comes first. Neither a time-out nor a cancel kills anything.
  [[nodiscard]] tl::expected<WaitOutcome, ProcessError> wait(const Deadline& deadline = {},
                                                             const CancelFlag* cancel = nullptr);

  // Waits until the child ends or `deadline` passes, without reaping it, so its group id stays
  // its own and end_group still reaches what it left in the group. The exit code (128 + signal
  // for a signal death), or none while it runs.
  [[nodiscard]] std::optional<int> peek_exit(const Deadline& deadline);

  // kill_group, then wait for the child without a limit (SIGKILL cannot be refused).
  [[nodiscard]] tl::expected<int, ProcessError> kill_and_wait();

  // The orderly end of a child that may want to clean up: SIGTERM to the group, up to `grace`
  // for the child to exit, then SIGKILL to the group and the child reaped. The SIGKILL goes out
  // even when the child exited in time, since the unreaped child still holds the group id and
  // whatever it started in the group may have ignored the SIGTERM. A child reaped already is
  // left alone.
  [[nodiscard]] tl::expected<int, ProcessError> end_group(std::chrono::milliseconds grace);

  struct State;

 private:
  friend class SystemProcessLauncher;
  explicit Process(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

// Starts child processes. The system launcher is the real one; tests put a fake in its place
// where a failing or recording launcher shows a fault better than a real child.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  [[nodiscard]] virtual tl::expected<Process, ProcessError> start(
      const ProcessOptions& options) const = 0;
};

class SystemProcessLauncher final : public ProcessLauncher {
 public:
  [[nodiscard]] tl::expected<Process, ProcessError> start(
      const ProcessOptions& options) const override;
};

// SIGKILL to the process group of every child the system launcher started whose Process has not
// reaped it. For an exit that cannot wait for the children's owners to end them: the owners
// still reap them, or the system does once this program has gone.
void kill_child_groups();

// A process-wide system launcher, for callers that are not handed one.
[[nodiscard]] std::shared_ptr<const ProcessLauncher> system_process_launcher();

// "/bin/bash" when it can be run, else "/bin/sh": models write bash, and the tool is named so.
[[nodiscard]] const std::string& shell_program();

// Options that run `command` through shell_program() with "-c"; streams as the defaults above.
[[nodiscard]] ProcessOptions shell_command(std::string command);

// Writes all of `data` to `fd` (a pipe end, blocking or not), waiting as needed. Gives up with
// ECANCELED once `stop_fd` (an eventfd or the read end of a pipe; -1 for none) becomes readable.
// A write that the reader refuses fails with EPIPE rather than a signal.
[[nodiscard]] tl::expected<void, ProcessError> write_all(int fd, std::string_view data,
                                                         int stop_fd = -1);

// SIGPIPE is ignored process-wide, so writing to a closed pipe or socket is an EPIPE error
// instead of the end of the program. Done once when this layer is loaded; callable again.
void ignore_sigpipe();

// The highest soft descriptor limit the program raises itself to at start.
inline constexpr std::uint64_t kMaxRaisedDescriptorLimit = 8192;

// Called once at start, before any thread: a write past the file-size limit then fails with
// EFBIG instead of ending the program by SIGXFSZ, and the soft descriptor limit is raised toward
// the hard one, to at most kMaxRaisedDescriptorLimit (never lowered), so a session with many
// servers and parallel calls does not run out. Children started afterwards get the limits the
// program was started with, since some of them cannot use descriptors above 1,023.
void prepare_process_limits();

// The soft descriptor limit children are started with: the program's own at start.
[[nodiscard]] std::uint64_t children_descriptor_limit();

// The text for an errno value ("No such file or directory").
[[nodiscard]] std::string system_error_text(int code);

}  // namespace quorvel::platform
