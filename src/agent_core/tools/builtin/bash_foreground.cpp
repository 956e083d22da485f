#include "agent_core/tools/builtin/bash_foreground.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "platform/cancel_flag.h"
#include "platform/utf8.h"

namespace quorvel::agent_core::bash {

namespace {

using platform::LineRead;
using platform::ProcessError;
using platform::UniqueFd;

void signal_event(int fd) {
  const std::uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// A reader that has gone before taking all of the input (EPIPE), or input still waiting when the
// command ended (ECANCELED), is a command that did not want the rest: it ran, and what it printed
// and its exit code are its answer.
bool input_refused(int code) {
  return code == EPIPE || code == ECANCELED;
}

// Writes a command's input while its output is read, so a command that answers as it reads
// cannot fill both pipes and wait on us for ever. What fits into the pipe at once is written on
// the calling thread; only a larger input gets a thread of its own.
class InputFeeder {
 public:
  InputFeeder(UniqueFd fd, std::string data) : fd_(std::move(fd)), data_(std::move(data)) {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
    std::size_t written = 0;
    while (written < data_.size()) {
      const ssize_t n = ::write(fd_.get(), data_.data() + written, data_.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        const int code = n < 0 ? errno : EPIPE;
        finish(ProcessError{platform::system_error_text(code), code});
        return;
      }
    }
    if (written == data_.size()) {
      finish(std::nullopt);
      return;
    }
    data_.erase(0, written);
    stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    done_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_.valid() || !done_.valid()) {
      finish(ProcessError{platform::system_error_text(errno), errno});
      return;
    }
    thread_ = std::thread([this] {
      auto written_all = platform::write_all(fd_.get(), data_, stop_.get());
      if (!written_all) error_ = written_all.error();
      fd_.reset();
      finished_.store(true, std::memory_order_release);
      signal_event(done_.get());
    });
  }
  InputFeeder(const InputFeeder&) = delete;
  InputFeeder& operator=(const InputFeeder&) = delete;
  ~InputFeeder() { stop(); }

  // Readable once the writer thread has ended; -1 when there is none.
  int done_fd() const { return done_.get(); }

  bool finished() const { return finished_.load(std::memory_order_acquire); }

  // Set once finished when the input could not be written for a reason of our side of the pipe;
  // a command that did not take all of its input is not one.
  std::optional<ProcessError> failure() const {
    if (!finished()) return std::nullopt;
    if (error_ && !input_refused(error_->code)) return error_;
    return std::nullopt;
  }

  // Ends the writer, closing the input.
  void stop() {
    if (thread_.joinable()) {
      signal_event(stop_.get());
      thread_.join();
    }
    fd_.reset();
  }

 private:
  void finish(std::optional<ProcessError> error) {
    error_ = std::move(error);
    fd_.reset();
    finished_.store(true, std::memory_order_release);
  }

  UniqueFd fd_;
  std::string data_;
  UniqueFd stop_;
  UniqueFd done_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  std::optional<ProcessError> error_;
};

struct StreamState {
  Stream stream;
  platform::LineReader* reader;
  std::string* text;
  bool finished = false;
  // Worth asking without a poll first: a reader that said Pending is asked again only once
  // poll() reports its pipe, so an idle stream costs no read() per line of the other.
  bool maybe_ready = true;
};

void append_line(std::string& text, std::string_view line) {
  if (!text.empty()) text += '\n';
  text += line;
}

}  // namespace

ForegroundOutcome run_foreground(platform::Process process, std::optional<std::string> input,
                                 const platform::Deadline& deadline,
                                 const platform::CancelFlag& cancel, const LiveOutput& live) {
  ForegroundOutcome outcome;
  outcome.stdout_reader = platform::LineReader(process.take_stdout());
  outcome.stderr_reader = platform::LineReader(process.take_stderr());
  std::optional<InputFeeder> feeder;
  if (input) {
    feeder.emplace(process.take_stdin(), std::move(*input));
  } else {
    process.take_stdin().reset();
  }

  auto end_killed = [&](ForegroundOutcome::Kind kind, std::string error = {}) {
    (void)process.kill_and_wait();
    if (feeder) feeder->stop();
    outcome.kind = kind;
    outcome.error = std::move(error);
    return std::move(outcome);
  };
  auto end_timed_out = [&] {
    // The input cannot follow the command into the background: it sees the end of it now.
    if (feeder) feeder->stop();
    outcome.kind = ForegroundOutcome::Kind::TimedOut;
    outcome.process.emplace(std::move(process));
    return std::move(outcome);
  };

  StreamState streams[2] = {
      {Stream::Stdout, &outcome.stdout_reader, &outcome.stdout_text,
       outcome.stdout_reader.finished()},
      {Stream::Stderr, &outcome.stderr_reader, &outcome.stderr_text,
       outcome.stderr_reader.finished()},
  };
  std::size_t used = 0;
  std::size_t first = 0;
  const int cancel_fd = cancel.wait_fd();

  while (!(streams[0].finished && streams[1].finished)) {
    bool progressed = false;
    // Neither stream goes first every time, so a chatty one cannot starve the other.
    for (std::size_t k = 0; k < 2 && !outcome.truncated; ++k) {
      StreamState& s = streams[(first + k) % 2];
      if (s.finished || !s.maybe_ready) continue;
      const std::size_t remaining = kOutputBudget - used;
      LineRead read = s.reader->try_next(remaining > 0 ? remaining - 1 : 0);
      switch (read.kind) {
        case LineRead::Kind::Line:
          progressed = true;
          if (read.cut || used + read.text.size() + 1 > kOutputBudget) {
            // What still fits is kept, then the marker; the command is killed below.
            const auto kept = platform::cut_utf8(read.text, remaining > 0 ? remaining - 1 : 0);
            if (!kept.empty()) {
              if (live) live(s.stream, std::string(kept) + "\n");
              append_line(*s.text, kept);
            }
            *s.text += kTruncatedMarker;
            outcome.truncated = true;
            streams[0].finished = streams[1].finished = true;
            break;
          }
          used += read.text.size() + 1;
          if (live) {
            read.text += '\n';
            live(s.stream, read.text);
            read.text.pop_back();
          }
          append_line(*s.text, read.text);
          break;
        case LineRead::Kind::Error:
          progressed = true;
          if (live) {
            live(Stream::Stderr,
                 fmt::format("{} read error: {}\n",
                             s.stream == Stream::Stdout ? "stdout" : "stderr", read.text));
          }
          s.finished = true;
          break;
        case LineRead::Kind::End:
          progressed = true;
          s.finished = true;
          break;
        default:
          s.maybe_ready = false;
          break;
      }
    }
    first ^= 1;
    if (feeder && feeder->finished()) {
      if (auto failure = feeder->failure()) {
        return end_killed(ForegroundOutcome::Kind::InputFailed, failure->message);
      }
      // Its wake-up stays readable: polled on, it would turn the rest of the wait into a spin.
      feeder.reset();
    }
    if (progressed) {
      // A command that writes without pause never lets the pipes go quiet, so the flag and the
      // deadline are looked at between its lines as well.
      if (!(streams[0].finished && streams[1].finished)) {
        if (cancel.is_set()) return end_killed(ForegroundOutcome::Kind::Cancelled);
        if (platform::deadline_passed(deadline)) return end_timed_out();
      }
      continue;
    }
    if (cancel.is_set()) return end_killed(ForegroundOutcome::Kind::Cancelled);
    const int timeout = platform::poll_timeout_ms(deadline);
    if (timeout == 0) return end_timed_out();
    pollfd fds[4] = {{streams[0].finished ? -1 : streams[0].reader->fd(), POLLIN, 0},
                     {streams[1].finished ? -1 : streams[1].reader->fd(), POLLIN, 0},
                     {cancel_fd, POLLIN, 0},
                     {feeder ? feeder->done_fd() : -1, POLLIN, 0}};
    if (::poll(fds, 4, timeout) < 0 && errno != EINTR) {
      return end_killed(ForegroundOutcome::Kind::WaitFailed, platform::system_error_text(errno));
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].revents != 0) streams[k].maybe_ready = true;
    }
  }

  if (outcome.truncated) {
    auto code = process.kill_and_wait();
    if (feeder) feeder->stop();
    if (!code) {
      outcome.kind = ForegroundOutcome::Kind::WaitFailed;
      outcome.error = code.error().message;
      return outcome;
    }
    outcome.exit_code = *code;
    return outcome;
  }

  auto waited = process.wait(deadline, &cancel);
  if (!waited) return end_killed(ForegroundOutcome::Kind::WaitFailed, waited.error().message);
  switch (waited->kind) {
    case platform::WaitOutcome::Kind::TimedOut:
      return end_timed_out();
    case platform::WaitOutcome::Kind::Cancelled:
      return end_killed(ForegroundOutcome::Kind::Cancelled);
    case platform::WaitOutcome::Kind::Exited:
      break;
  }
  if (feeder) {
    // Input the command never took is closed here; only a failure of our own is reported.
    feeder->stop();
    if (auto failure = feeder->failure()) {
      outcome.kind = ForegroundOutcome::Kind::InputFailed;
      outcome.error = failure->message;
      return outcome;
    }
  }
  outcome.exit_code = waited->exit_code;
  return outcome;
}

}  // namespace quorvel::agent_core::bash
