#include "cli/signal_stop.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "cli/run/command_context.h"
#include "platform/cancel_flag.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/stop_signals.h"

namespace quorvel::cli {

struct SignalStop::State {
  std::shared_ptr<platform::CancelFlag> cancel;
  std::weak_ptr<SharedAgent> agent;
  std::chrono::milliseconds grace{0};
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  // Whether any stop signal came.
  bool signalled = false;
  // The SIGTERM or SIGHUP that ends the program; 0 while none came.
  int ending_signal = 0;
};

namespace {

bool ends_the_program(int signal) {
  return signal == SIGTERM || signal == SIGHUP;
}

// The main flow did not end in time: nothing is left to wait for but the process's own end.
[[noreturn]] void end_process(const std::shared_ptr<SharedAgent>& agent, int signal,
                              std::chrono::milliseconds grace) {
  platform::log_warn("quorvel", "the session did not end within {} ms of signal {}; ending it now",
                     grace.count(), signal);
  platform::kill_child_groups();
  if (agent) {
    // A run that still holds the agent is the one that would not end; its messages in flight
    // are lost, those already final are on disk.
    std::unique_lock lock(agent->mutex, std::try_to_lock);
    if (lock.owns_lock()) write_unwritten_records(agent->agent);
  }
  ::_exit(128 + signal);
}

void on_stop_signal(const std::shared_ptr<SignalStop::State>& state, int signal) {
  std::unique_lock lock(state->mutex);
  state->signalled = true;
  if (!ends_the_program(signal)) {
    lock.unlock();
    state->cancel->set();
    return;
  }
  if (state->finished) return;
  // Known before the cancel can let the main flow finish.
  if (state->ending_signal == 0) state->ending_signal = signal;
  lock.unlock();
  state->cancel->set();
  lock.lock();
  if (state->changed.wait_for(lock, state->grace, [&] { return state->finished; })) {
    return;
  }
  const int ending = state->ending_signal;
  const auto agent = state->agent.lock();
  lock.unlock();
  end_process(agent, ending, state->grace);
}

}  // namespace

SignalStop::SignalStop(std::shared_ptr<platform::CancelFlag> cancel,
                       std::chrono::milliseconds grace)
    : state_(std::make_shared<State>()) {
  state_->cancel = std::move(cancel);
  state_->grace = grace;
}

void SignalStop::watch_agent(const std::shared_ptr<SharedAgent>& agent) {
  std::lock_guard lock(state_->mutex);
  state_->agent = agent;
}

bool SignalStop::listen() {
  return platform::listen_for_stop_signals(
      [state = state_](int signal) { on_stop_signal(state, signal); });
}

int SignalStop::finish(int status) {
  std::lock_guard lock(state_->mutex);
  state_->finished = true;
  state_->changed.notify_all();
  // A cancelled tool call answers at once and leaves its thread to end its command; the program
  // must not end before that command does.
  if (state_->signalled) platform::kill_child_groups();
  return state_->ending_signal != 0 ? 128 + state_->ending_signal : status;
}

}  // namespace quorvel::cli
