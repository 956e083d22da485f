#pragma once

#include <chrono>
#include <memory>

namespace quorvel::platform {
class CancelFlag;
}

namespace quorvel::cli {

struct SharedAgent;

// What a stop signal does to the session. Each of Ctrl-C, SIGTERM and SIGHUP sets the run's
// cancel flag: the run under way ends, its foreground command's process group is killed (by the
// tool, or at the latest when the main flow finishes), and the main flow writes what the run
// left unwritten. After SIGTERM or SIGHUP the program then ends with status 128 + the signal's
// number, the background tasks' process groups ended on the way out; after Ctrl-C the main
// flow's own status stands.
//
// Should the main flow still be busy `grace` after SIGTERM or SIGHUP (a tool that does not heed
// the flag), the listener kills every child's process group, writes the records if the agent is
// free, and ends the process itself.
class SignalStop {
 public:
  static constexpr std::chrono::milliseconds kStopGrace{5000};

  explicit SignalStop(std::shared_ptr<platform::CancelFlag> cancel,
                      std::chrono::milliseconds grace = kStopGrace);

  // The agent whose records the listener writes when it has to end the process itself.
  void watch_agent(const std::shared_ptr<SharedAgent>& agent);

  // Installs the listener; false when it cannot be, and then the signals keep their default
  // action, which ends the process at once.
  bool listen();

  // The main flow is done, with `status`: the exit status, unless SIGTERM or SIGHUP came first.
  // After any stop signal every child process group still there is killed.
  [[nodiscard]] int finish(int status);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::cli
