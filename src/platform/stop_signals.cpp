#include "platform/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <thread>
#include <utility>

namespace quorvel::platform {
namespace {

constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};

// The handler may only do async-signal-safe work: it hands the signal's number to the listener
// thread through a pipe.
std::atomic<int> wake_fd{-1};

void on_stop_signal(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] ssize_t written = ::write(wake_fd.load(), &byte, 1);
  errno = saved;
}

std::atomic<bool> installed{false};

}  // namespace

bool listen_for_stop_signals(std::function<void(int signal)> on_signal) {
  if (installed.exchange(true)) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // Each signal is written at most once, so the pipe never fills; a handler must not block all
  // the same.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  wake_fd = fds[1];

  std::array<struct sigaction, kStopSignals.size()> previous{};
  std::size_t done = 0;
  for (; done < kStopSignals.size(); ++done) {
    const int signal = kStopSignals[done];
    if (::sigaction(signal, nullptr, &previous[done]) != 0) break;
    if (previous[done].sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND makes each signal one-shot in the kernel itself, so the default action is back
    // before the listener thread has even woken.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    if (::sigaction(signal, &action, nullptr) != 0) break;
  }
  if (done < kStopSignals.size()) {
    for (std::size_t i = 0; i < done; ++i) ::sigaction(kStopSignals[i], &previous[i], nullptr);
    ::close(fds[0]);
    ::close(fds[1]);
    wake_fd = -1;
    return false;
  }

  std::thread([read_fd = fds[0], callback = std::move(on_signal)] {
    for (;;) {
      unsigned char byte = 0;
      const ssize_t got = ::read(read_fd, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got != 1) return;
      callback(byte);
    }
  }).detach();
  return true;
}

bool deliver_stop_signal(int signal) {
  const int fd = wake_fd.load();
  if (fd < 0) return false;
  const auto byte = static_cast<unsigned char>(signal);
  // The pipe is non-blocking; a pipe full of signals already stops the program.
  return ::write(fd, &byte, 1) == 1 || errno == EAGAIN;
}

}  // namespace quorvel::platform
