#include "mcp_client/callback_listener.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/cancel_flag.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"

namespace quorvel::mcp_client {
namespace {

constexpr std::string_view kMissingState =
    "<html><body><h1>Authorization failed</h1><p>Missing state parameter.</p></body></html>";
constexpr std::string_view kInvalidState =
    "<html><body><h1>Authorization failed</h1><p>Invalid state parameter.</p></body></html>";
constexpr std::string_view kServerError =
    "<html><body><h1>Authorization failed</h1><p>The authorization server reported an error. "
    "You can close this tab.</p></body></html>";
constexpr std::string_view kNoCode =
    "<html><body><h1>Authorization failed</h1><p>No authorization code received.</p></body></html>";
constexpr std::string_view kSuccess =
    "<html><body><h1>Authorization successful</h1><p>You can close this tab.</p></body></html>";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view value) {
  std::string bytes;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 &&
               hex_value(value[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return platform::lossy_utf8(bytes);
}

// In time that does not depend on where the texts differ, so the state cannot be guessed a
// character at a time.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

// The listener's answer to one request and whether it ends the wait.
struct Decision {
  int status = 400;
  std::string_view page;
  std::optional<tl::expected<std::string, OAuthError>> outcome;
};

Decision decide(const CallbackParams& params, std::string_view expected_state) {
  if (!params.state) return {400, kMissingState, std::nullopt};
  if (!same_text(*params.state, expected_state)) return {400, kInvalidState, std::nullopt};
  if (params.error) {
    return {400, kServerError,
            tl::unexpected(OAuthError::authorization_failed(short_peer_text(*params.error)))};
  }
  if (!params.code) return {400, kNoCode, std::nullopt};
  return {200, kSuccess, *params.code};
}

}  // namespace

CallbackParams parse_callback_target(std::string_view target) {
  CallbackParams params;
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return params;
  std::string_view query = target.substr(mark + 1);
  query = query.substr(0, query.find('?'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = piece.substr(0, eq);
    std::string_view raw = piece.substr(eq + 1);
    raw = raw.substr(0, raw.find('='));
    if (key == "code") {
      params.code = form_decode(raw);
    } else if (key == "state") {
      params.state = form_decode(raw);
    } else if (key == "error") {
      params.error = form_decode(raw);
    }
  }
  return params;
}

CallbackParams parse_callback_request(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
  std::size_t at = 0;
  for (int word = 0; word < 2; ++word) {
    while (at < line.size() && blank(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !blank(line[at])) ++at;
    if (word == 1) return parse_callback_target(line.substr(start, at - start));
  }
  return {};
}

namespace {

// More than any browser's redirect needs; a longer head is dropped unanswered.
constexpr std::size_t kMaxRequestBytes = 16 * 1024;
// Connections that wait for a free worker; more are closed at once.
constexpr std::size_t kMaxQueued = 64;

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 405:
      return "Method Not Allowed";
    default:
      return "Bad Request";
  }
}

// Waits until `fd` is ready for `events` or `wake` is readable (the listener stops), for at most
// `limit`; true only when `fd` is ready.
bool wait_ready(int fd, short events, int wake, std::chrono::steady_clock::time_point limit) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int ready =
        ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents & POLLIN) != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

bool send_all(int fd, std::string_view bytes, int wake,
              std::chrono::steady_clock::time_point limit) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, wake, limit)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

struct CallbackListener::State {
  platform::UniqueFd socket;
  CallbackListenerOptions options;
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<tl::expected<std::string, OAuthError>> outcome;
  std::string expected_state;
  bool cancelled = false;

  // Serves connections until `until` returns, then closes the port: an acceptor thread hands
  // them to `options.workers` threads, each answering one connection at a time. Stopping
  // interrupts a connection that is still being read, so a silent one holds nothing up.
  template <class Until>
  void serve(Until until) {
    int pipe_fds[2] = {-1, -1};
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      // Without a way to stop the threads none is started: the wait still ends as it should.
      until();
      socket.reset();
      return;
    }
    const platform::UniqueFd wake_read(pipe_fds[0]);
    const platform::UniqueFd wake_write(pipe_fds[1]);
    std::mutex queue_mutex;
    std::condition_variable queue_changed;
    std::deque<platform::UniqueFd> queue;
    bool stopping = false;

    std::vector<std::thread> threads;
    auto start = [&threads](auto body) {
      try {
        threads.emplace_back(std::move(body));
      } catch (const std::system_error&) {
        // Fewer threads serve fewer connections at once; none at all only ends the wait later.
      }
    };
    const int wake = wake_read.get();
    start([&, wake] {
      for (;;) {
        pollfd fds[2] = {{socket.get(), POLLIN, 0}, {wake, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (fds[1].revents & POLLIN) != 0) return;
        platform::UniqueFd connection(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) continue;
        const std::lock_guard lock(queue_mutex);
        if (queue.size() >= kMaxQueued) continue;
        queue.push_back(std::move(connection));
        queue_changed.notify_one();
      }
    });
    for (std::size_t i = 0; i < std::max<std::size_t>(1, options.workers); ++i) {
      start([&, wake] {
        for (;;) {
          platform::UniqueFd connection;
          {
            std::unique_lock lock(queue_mutex);
            queue_changed.wait(lock, [&] { return stopping || !queue.empty(); });
            if (stopping) return;
            connection = std::move(queue.front());
            queue.pop_front();
          }
          answer(connection.get(), wake);
        }
      });
    }

    until();
    {
      const std::lock_guard lock(queue_mutex);
      stopping = true;
      queue_changed.notify_all();
    }
    const char byte = 0;
    while (::write(wake_write.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    for (std::thread& thread : threads) thread.join();
    queue.clear();
    socket.reset();
  }

  // Reads one request from `fd` and answers it; a connection that says nothing complete within
  // the read limit, or too much, is closed without an answer.
  void answer(int fd, int wake) {
    const auto limit = std::chrono::steady_clock::now() + options.read_timeout;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos &&
           request.find("\n\n") == std::string::npos) {
      if (request.size() > kMaxRequestBytes || !wait_ready(fd, POLLIN, wake, limit)) return;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (got <= 0) return;
      request.append(buffer, static_cast<std::size_t>(got));
    }

    Decision decision{405, {}, std::nullopt};
    if (request.starts_with("GET ")) {
      std::string expected;
      {
        const std::lock_guard lock(mutex);
        expected = expected_state;
      }
      decision = decide(parse_callback_request(request), expected);
    }
    const std::string head = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n",
        decision.status, reason_phrase(decision.status), decision.page.size());
    if (send_all(fd, head, wake, limit) && send_all(fd, decision.page, wake, limit)) {
      // The peer reads the whole answer before the connection goes: closing with its unread
      // bytes still here would reset it.
      ::shutdown(fd, SHUT_WR);
      const auto drain_limit =
          std::min(limit, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
      while (wait_ready(fd, POLLIN, wake, drain_limit) &&
             ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
      }
    }
    if (decision.outcome) {
      const std::lock_guard lock(mutex);
      if (!outcome) outcome = std::move(decision.outcome);
      changed.notify_all();
    }
  }
};

CallbackListener::CallbackListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
CallbackListener::CallbackListener(CallbackListener&&) noexcept = default;
CallbackListener& CallbackListener::operator=(CallbackListener&&) noexcept = default;
CallbackListener::~CallbackListener() = default;

tl::expected<CallbackListener, OAuthError> CallbackListener::open(std::uint16_t port,
                                                                  CallbackListenerOptions options) {
  auto failed = [port](int code) {
    return tl::unexpected(OAuthError::io(
        fmt::format("cannot listen on 127.0.0.1:{}: {}", port, std::strerror(code))));
  };
  auto state = std::make_unique<State>();
  state->options = options;
  state->socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!state->socket) return failed(errno);
  // Not SO_REUSEPORT, which would let a second listener share the port unnoticed.
  const int yes = 1;
  ::setsockopt(state->socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(state->socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
          0 ||
      ::listen(state->socket.get(), SOMAXCONN) != 0) {
    return failed(errno);
  }
  return CallbackListener(std::move(state));
}

tl::expected<std::string, OAuthError> CallbackListener::wait(std::string_view expected_state,
                                                             platform::CancelFlag& shutdown,
                                                             std::chrono::milliseconds limit) {
  State& state = *state_;
  {
    std::lock_guard lock(state.mutex);
    state.expected_state = std::string(expected_state);
  }
  const std::size_t link = shutdown.on_set([&state] {
    std::lock_guard lock(state.mutex);
    state.cancelled = true;
    state.changed.notify_all();
  });
  std::optional<tl::expected<std::string, OAuthError>> outcome;
  state.serve([&] {
    std::unique_lock lock(state.mutex);
    const bool ended = state.changed.wait_for(
        lock, limit, [&] { return state.outcome.has_value() || state.cancelled; });
    if (state.outcome) {
      outcome = std::move(state.outcome);
    } else if (state.cancelled || ended) {
      outcome = tl::unexpected(OAuthError::shutdown());
    } else {
      outcome = tl::unexpected(OAuthError::listener_timed_out());
    }
  });
  shutdown.remove_callback(link);
  return std::move(*outcome);
}

}  // namespace quorvel::mcp_client
