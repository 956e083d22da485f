#include "platform/console_interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

namespace quorvel::platform {
namespace {

// The handler may only do async-signal-safe work: it wakes the listener thread through a pipe.
int wake_fd = -1;

void on_sigint(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t written = ::write(wake_fd, &byte, 1);
  errno = saved;
}

std::atomic<bool> installed{false};

}  // namespace

bool listen_for_interrupt_once(std::function<void()> on_interrupt) {
  if (installed.exchange(true)) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  wake_fd = fds[1];

  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND makes the listener one-shot in the kernel itself, so the default action is back
  // before the listener thread has even woken.
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  if (::sigaction(SIGINT, &action, nullptr) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    wake_fd = -1;
    return false;
  }
  std::thread([read_fd = fds[0], callback = std::move(on_interrupt)] {
    char byte = 0;
    ssize_t got = 0;
    do {
      got = ::read(read_fd, &byte, 1);
    } while (got < 0 && errno == EINTR);
    if (got == 1) callback();
  }).detach();
  return true;
}

}  // namespace quorvel::platform
