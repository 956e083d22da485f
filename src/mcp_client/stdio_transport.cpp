/*
 * Runs a local server as a child process and exchanges newline-delimited JSON-RPC with it over its
 * pipes. launch() makes two eventfds and starts the process. start() runs read_messages() on one
 * thread for standard output and read_log() on another for standard error, which feeds a
 * ServerLog. send() writes whole lines under write_mutex_, polling the input pipe together with
 * the stop eventfd and the caller's cancel fd. finish() records the first reason and signals
 * stop_. close() does the same, then ends the input and the process group, signals log_stop_ and
 * joins both threads.
 */
#include "mcp_client/stdio_transport.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "conversation/outside_json.h"
#include "mcp_client/json_rpc.h"
#include "mcp_client/server_log.h"
#include "platform/cancel_flag.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace quorvel::mcp_client {
namespace {

constexpr std::string_view kStdioTransportLog = "mcp_client::stdio";

// One message per line; a line past this is no message of a sane server and is dropped.
constexpr std::size_t kMaxLineBytes = 64u << 20;
constexpr std::size_t kReadChunk = 64u << 10;
// How long the end of a server's output waits for its exit, to say how it ended.
constexpr std::chrono::milliseconds kExitPeek{200};

// If F_GETFL fails, the descriptor is left blocking.
void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

tl::expected<std::unique_ptr<StdioTransport>, TransportError> StdioTransport::launch(
    const platform::ProcessOptions& command, const ConnectOptions& options,
    const std::string& log_name) {
  // stop_ wakes send() and the message reader; log_stop_ only tells the log reader that the group
  // has ended. It is signalled later in close(), so standard error can still be drained.
  platform::UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  platform::UniqueFd log_stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_fd || !log_stop_fd) {
    return tl::unexpected(TransportError{platform::system_error_text(errno), true});
  }
  // An injected launcher in the options replaces the system one.
  auto launcher = options.launcher ? options.launcher : platform::system_process_launcher();
  auto process = launcher->start(command);
  if (!process) return tl::unexpected(TransportError{process.error().message, true});
  return std::unique_ptr<StdioTransport>(new StdioTransport(
      std::move(*process), std::move(stop_fd), std::move(log_stop_fd), options, log_name));
}

StdioTransport::StdioTransport(platform::Process process, platform::UniqueFd stop,
                               platform::UniqueFd log_stop, const ConnectOptions& options,
                               std::string log_name)
    : process_(std::move(process)),
      stop_(std::move(stop)),
      log_stop_(std::move(log_stop)),
      options_(options),
      log_name_(std::move(log_name)) {
  input_ = process_.take_stdin();
  output_ = process_.take_stdout();
  errors_ = process_.take_stderr();
  // Only the input is made non-blocking, so the write in send() returns once the pipe is full
  // instead of waiting past the poll's deadline and cancel checks.
  if (input_) set_nonblocking(input_.get());
}

StdioTransport::~StdioTransport() {
  close();
}

tl::expected<void, TransportError> StdioTransport::start(TransportCallbacks callbacks) {
  callbacks_ = std::move(callbacks);
  try {
    // If creating either thread throws, finish() marks the transport closed; the destructor's
    // close() joins whichever thread did start.
    if (errors_) log_reader_ = std::thread([this] { read_log(); });
    reader_ = std::thread([this] { read_messages(); });
  } catch (const std::system_error& e) {
    finish(e.what());
    return tl::unexpected(TransportError{e.what(), true});
  }
  return {};
}

tl::expected<void, TransportError> StdioTransport::send(const nlohmann::json& message,
                                                        const platform::Deadline& deadline,
                                                        const platform::CancelFlag* cancel) {
  std::string line = json_rpc::write(message);
  line += '\n';
  std::lock_guard lock(write_mutex_);
  // Checked under write_mutex_, which close() also holds while it drops input_, so no write
  // reaches a closed descriptor.
  if (closed_) return tl::unexpected(TransportError{closed_reason(), true});
  std::string_view rest = line;
  while (!rest.empty()) {
    pollfd fds[3] = {{input_.get(), POLLOUT, 0},
                     {stop_.get(), POLLIN, 0},
                     {cancel != nullptr ? cancel->wait_fd() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 3, platform::poll_timeout_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // Whether some of this line has already reached the pipe.
    const bool written_part = rest.size() != line.size();
    // A time-out, a poll error other than EINTR, the stop event and a cancel all end the send
    // here.
    if (ready <= 0 || (fds[1].revents & POLLIN) || (fds[2].revents & POLLIN)) {
      const bool timed_out = ready == 0;
      // Half a line would garble every message after it: the stream is lost.
      if (written_part) finish("transport closed: a message was cut short");
      // Once the stream is lost, by this call or by another thread, its close reason is returned
      // rather than a time-out or cancel.
      if (closed_) return tl::unexpected(TransportError{closed_reason(), true});
      return tl::unexpected(
          TransportError{timed_out ? "timed out writing to the server" : "cancelled", false});
    }
    // A non-blocking write can take only part of the rest; the loop polls again for the remainder.
    const ssize_t n = ::write(input_.get(), rest.data(), rest.size());
    if (n < 0) {
      // EAGAIN means the pipe filled up again between poll and write: wait for room.
      if (errno == EAGAIN || errno == EINTR) continue;
      // A server that left before reading its input is told by how it ended, as the reader tells
      // it, whichever of the two notices first.
      const std::string reason = errno == EPIPE
                                     ? ended_reason()
                                     : "transport closed: " + platform::system_error_text(errno);
      finish(reason);
      return tl::unexpected(TransportError{reason, true});
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// pending gathers a line across reads. dropping is set once a line passes kMaxLineBytes, and every
// byte up to the next newline is then discarded.
void StdioTransport::read_messages() {
  std::string pending;
  std::string chunk(kReadChunk, '\0');
  bool dropping = false;
  for (;;) {
    pollfd fds[2] = {{output_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop event wins over any output still waiting to be read.
    if (fds[1].revents & POLLIN) break;
    const ssize_t n = ::read(output_.get(), chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of file or a read error: the server has gone, and ended_reason() tells how.
    if (n <= 0) {
      finish(ended_reason());
      return;
    }
    std::string_view data(chunk.data(), static_cast<std::size_t>(n));
    while (!data.empty()) {
      // With no newline, end is npos and piece is the rest of the chunk.
      const std::size_t end = data.find('\n');
      const std::string_view piece = data.substr(0, end);
      if (!dropping) {
        // For example, pending at kMaxLineBytes minus 10 and a piece of 20 bytes exceeds the
        // limit, so the whole line is dropped and a warning logged once.
        if (pending.size() + piece.size() > kMaxLineBytes) {
          platform::log_warn(kStdioTransportLog,
                             "server '{}' wrote a line longer than {} bytes; dropped", log_name_,
                             kMaxLineBytes);
          pending.clear();
          dropping = true;
        } else {
          pending.append(piece);
        }
      }
      // No newline yet: keep pending and read more.
      if (end == std::string_view::npos) break;
      data.remove_prefix(end + 1);
      // A line holding only spaces, tabs or carriage returns is passed over without parsing.
      if (!dropping && pending.find_first_not_of(" \t\r") != std::string::npos) {
        // Closing joins this thread: a long line must not hold it up, nor a long batch.
        auto parsed = json_rpc::parse(pending, &closing_);
        // close() set closing_ before it signals stop_, so the next poll sees the stop and the
        // loop ends.
        if (closing_.is_set()) break;
        if (!parsed && parsed.error().kind == json_rpc::ParseFailure::Kind::TooManyValues) {
          platform::log_warn(kStdioTransportLog,
                             "server '{}' wrote a line of more than {} values; the session ends",
                             log_name_, conversation::kMaxStoredNodes);
          if (callbacks_.on_fault) callbacks_.on_fault(parsed.error().text);
          finish("transport closed: " + parsed.error().text);
          return;
        }
        // Any other malformed line is only logged, and reading goes on.
        if (!parsed) {
          platform::log_debug(kStdioTransportLog, "server '{}' wrote a line that is no message: {}",
                              log_name_, parsed.error().text);
        } else if (callbacks_.on_message) {
          // A batch is split, and each message is handed on in order.
          for (auto& message : json_rpc::unbatch(std::move(*parsed))) {
            if (closing_.is_set()) break;
            callbacks_.on_message(std::move(message));
          }
        }
      }
      // Reached after every newline, so a dropped line ends dropping.
      pending.clear();
      dropping = false;
    }
  }
  // Reached on the stop event or when poll fails.
  finish("transport closed");
}

std::string StdioTransport::ended_reason() {
  // A server closes its output as it exits; a moment tells whether it did.
  const auto code = process_.peek_exit(platform::deadline_after(kExitPeek));
  // No exit status within the peek: the server is still running, or how it ended is unknown.
  if (!code) return "transport closed";
  std::string reason = fmt::format("transport closed: the server exited with status {}", *code);
  // The path named here is the one ServerLog writes: "{log_name}.log" in the log folder.
  if (options_.log_folder) {
    reason +=
        fmt::format(" (its standard error is in {})",
                    platform::lossy_utf8((*options_.log_folder / (log_name_ + ".log")).string()));
  }
  return reason;
}

// The ServerLog lives only on this thread, as its one-thread-at-a-time rule needs.
void StdioTransport::read_log() {
  ServerLog log(options_.log_folder, log_name_, options_.log_cap_bytes);
  std::string chunk(kReadChunk, '\0');
  bool stopping = false;
  for (;;) {
    pollfd fds[2] = {{errors_.get(), POLLIN, 0}, {log_stop_.get(), POLLIN, 0}};
    // Once the server's group has ended, what is already written is still taken, but nothing
    // waited for: a process that escaped the group may hold the pipe open for ever.
    const int ready = ::poll(fds, stopping ? 1 : 2, stopping ? 0 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // With stopping set, the poll has a zero time-out, so 0 means nothing is left to read.
    if (ready == 0) return;
    if (!stopping && (fds[1].revents & POLLIN)) {
      stopping = true;
      continue;
    }
    const ssize_t n = ::read(errors_.get(), chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of file or a read error ends the log thread.
    if (n <= 0) return;
    log.write(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
}

namespace {

// Adds 1 to the eventfd's counter. Nothing here ever reads these eventfds, so once signalled they
// stay readable for every later poll.
void signal_event(const platform::UniqueFd& fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(fd.get(), &one, sizeof one);
}

}  // namespace

std::string StdioTransport::closed_reason() {
  std::lock_guard lock(reason_mutex_);
  return closed_reason_;
}

// closed_reason_ is set only by the first call, and on_closed runs only once through reported_.
// Every call signals stop_, and the callback runs on whichever thread calls finish().
void StdioTransport::finish(const std::string& reason) {
  {
    std::lock_guard lock(reason_mutex_);
    if (!closed_) closed_reason_ = reason;
    closed_ = true;
  }
  signal_event(stop_);
  if (!reported_.exchange(true) && callbacks_.on_closed) callbacks_.on_closed(reason);
}

// ended_, under close_mutex_, makes repeated calls, the destructor's among them, return at once.
void StdioTransport::close() {
  std::lock_guard close_lock(close_mutex_);
  if (ended_) return;
  ended_ = true;
  // closing_ is set before stop_ is signalled, so the woken reader drops its current line instead
  // of delivering it.
  closing_.set();
  finish("transport closed");
  {
    // A writer has seen the stop and let go of the pipe by now; the end of its input is the
    // server's first cue to leave.
    std::lock_guard lock(write_mutex_);
    // Closing the input gives the server end of file on its standard input.
    input_.reset();
  }
  (void)process_.end_group(options_.stop_grace);
  signal_event(log_stop_);
  // Both joins come after the stop events, so neither thread is still waiting in poll; the log
  // reader may still be taking what was already written.
  if (reader_.joinable()) reader_.join();
  if (log_reader_.joinable()) log_reader_.join();
}

}  // namespace quorvel::mcp_client
