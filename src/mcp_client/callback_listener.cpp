/*
 * Runs a loopback HTTP listener that waits for one browser redirect carrying an authorization code
 * and the expected state. `open` binds the socket, and `wait` hands control to `State::run`, a
 * single-threaded poll loop. Each turn of that loop accepts new connections and moves each one
 * through reading its request head, writing a fixed answer page, and draining. A request is parsed
 * by `parse_callback_request` and judged by `decide`. A connection whose decision carries an
 * outcome ends the wait once it is finished with or falls due. Afterwards `wait` closes every
 * connection and the listening socket.
 */
#include "mcp_client/callback_listener.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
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

// Returns -1 for a non-hex character, so `form_decode` keeps a '%' that is not followed by two hex
// digits as it stands.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one query value into raw bytes, then repairs invalid UTF-8. For example, "a+b%21"
// becomes "a b!".
std::string form_decode(std::string_view value) {
  std::string bytes;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 &&
               hex_value(value[i + 2]) >= 0) {
      // Example: "%2F" gives 2 * 16 + 15 = 47, which is '/'. Skipping two places moves past both
      // hex digits.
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
  // The volatile accumulator ORs in the XOR of every byte pair, so the loop always runs the full
  // length instead of stopping at the first difference.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

// The listener's answer to one request and whether it ends the wait.
struct Decision {
  // Starts at 400 because every answer other than success and the 405 from `serve` is a Bad
  // Request.
  int status = 400;
  std::string_view page;
  // Empty means the listener answers and keeps waiting. Otherwise it holds either the code or the
  // server's error, which ends the wait.
  std::optional<tl::expected<std::string, OAuthError>> outcome;
};

Decision decide(const CallbackParams& params, std::string_view expected_state) {
  // The state is checked before error and code, so a request without the expected state is never
  // taken as the result. Example: expected "abc" with "/?state=abc&code=xyz" gives 200 and outcome
  // "xyz".
  if (!params.state) return {400, kMissingState, std::nullopt};
  if (!same_text(*params.state, expected_state)) return {400, kInvalidState, std::nullopt};
  if (params.error) {
    // The server's error text is shortened with `short_peer_text` before it goes into the result.
    // The page itself shows none of it.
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
  // A target without '?' has no query, so every field stays empty.
  if (mark == std::string_view::npos) return params;
  std::string_view query = target.substr(mark + 1);
  // Only the text up to a second '?' counts. For example, "/?code=a?x=1" yields the query
  // "code=a".
  query = query.substr(0, query.find('?'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // The rest is advanced before the piece is examined, so the `continue` below cannot loop
    // forever on a piece without '='.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = piece.substr(0, eq);
    std::string_view raw = piece.substr(eq + 1);
    // A raw '=' ends the value. For example, "code=a=b" gives the code "a".
    raw = raw.substr(0, raw.find('='));
    // Keys must match exactly and case-sensitively. A repeated key overwrites the earlier value,
    // and unknown keys are ignored.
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
  // Only the request line matters. For example, "GET /?code=c HTTP/1.1\r\n…" gives the target
  // "/?code=c".
  std::string_view line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
  std::size_t at = 0;
  for (int word = 0; word < 2; ++word) {
    while (at < line.size() && blank(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !blank(line[at])) ++at;
    // If the line has only one word, the second word is empty and the result has no fields.
    if (word == 1) return parse_callback_target(line.substr(start, at - start));
  }
  return {};
}

namespace {

using Clock = std::chrono::steady_clock;

// More than any browser's redirect needs; a longer head is dropped unanswered.
constexpr std::size_t kMaxRequestBytes = 16 * 1024;
// How long an answered connection is given to read the answer before it is closed.
constexpr std::chrono::milliseconds kDrainTime{200};

// The only statuses the listener sends are 200, 400 and 405, so every other status falls into "Bad
// Request".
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

// One accepted connection: first its request is read, then its answer written, then what it
// still sends is read and dropped until it closes or its drain time is up.
struct Connection {
  enum class Phase : std::uint8_t { Reading, Writing, Draining };
  platform::UniqueFd fd;
  Clock::time_point opened;
  Phase phase = Phase::Reading;
  std::string request;
  std::string answer;
  // The number of answer bytes written so far, so a partial send resumes where it stopped.
  std::size_t sent = 0;
  Clock::time_point drain_until;
  // Set when the request is decided, and returned by `run` once this connection is done with or
  // falls due.
  std::optional<tl::expected<std::string, OAuthError>> outcome;
};

bool head_complete(const std::string& request, std::size_t searched_from) {
  // The search starts up to three bytes before the new data, so a terminator split across two
  // reads is still found. For example, "\r\n\r" followed by "\n" matches.
  const std::size_t from = searched_from > 3 ? searched_from - 3 : 0;
  return request.find("\r\n\r\n", from) != std::string::npos ||
         request.find("\n\n", from) != std::string::npos;
}

std::string answer_for(const Decision& decision) {
  // Content-Length counts the page's bytes. The 405 page is empty, so its length is 0.
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      decision.status, reason_phrase(decision.status), decision.page.size(), decision.page);
}

}  // namespace

struct CallbackListener::State {
  platform::UniqueFd socket;
  CallbackListenerOptions options;
  std::vector<Connection> connections;

  // When `connection` is next due to be looked at without traffic.
  [[nodiscard]] Clock::time_point due(const Connection& connection) const {
    switch (connection.phase) {
      case Connection::Phase::Reading:
        // A connection that has sent nothing gets the shorter idle limit. Once any byte has
        // arrived, the read limit applies instead, still counted from when it opened.
        return connection.opened +
               (connection.request.empty() ? options.idle_timeout : options.read_timeout);
      case Connection::Phase::Writing:
        return connection.opened + options.read_timeout;
      case Connection::Phase::Draining:
        return connection.drain_until;
    }
    return connection.opened;
  }

  // Takes every waiting connection. Past the cap the oldest connection that has not sent its
  // request yet makes room, so connections that say nothing never lock the browser out.
  void accept_all() {
    for (;;) {
      platform::UniqueFd accepted(
          ::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      // Ends the loop when accept fails, which on this non-blocking socket includes having nothing
      // left to accept.
      if (!accepted) return;
      // A cap of 0 is treated as 1.
      if (connections.size() >= std::max<std::size_t>(1, options.max_connections)) {
        // Connections are appended in accept order, so the first one still reading is the oldest.
        auto oldest = std::find_if(connections.begin(), connections.end(), [](const auto& c) {
          return c.phase == Connection::Phase::Reading;
        });
        // If every held connection has already sent its request, the newly accepted one is closed
        // on the spot.
        if (oldest == connections.end()) continue;
        connections.erase(oldest);
      }
      Connection& connection = connections.emplace_back();
      connection.fd = std::move(accepted);
      connection.opened = Clock::now();
    }
  }

  // Moves `connection` on as far as it can go without waiting; false once it is done with.
  bool serve(Connection& connection, std::string_view expected_state) {
    if (connection.phase == Connection::Phase::Reading) {
      char buffer[4096];
      for (;;) {
        const ssize_t got = ::recv(connection.fd.get(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        // No more data for now. The connection stays open and is served again when poll reports it
        // ready.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        // A peer that closed before finishing its head, or a failed read, drops the connection
        // without an answer.
        if (got <= 0) return false;
        const std::size_t before = connection.request.size();
        connection.request.append(buffer, static_cast<std::size_t>(got));
        // A head that grows past the limit drops the connection unanswered.
        if (connection.request.size() > kMaxRequestBytes) return false;
        if (head_complete(connection.request, before)) break;
      }
      // Anything that does not begin with "GET " gets a 405 with an empty page and no outcome.
      Decision decision{405, {}, std::nullopt};
      if (connection.request.starts_with("GET ")) {
        decision = decide(parse_callback_request(connection.request), expected_state);
      }
      connection.answer = answer_for(decision);
      connection.outcome = std::move(decision.outcome);
      // The request is no longer needed once it has been decided.
      connection.request.clear();
      connection.phase = Connection::Phase::Writing;
    }
    if (connection.phase == Connection::Phase::Writing) {
      while (connection.sent < connection.answer.size()) {
        // MSG_NOSIGNAL makes a write to a peer that has gone away fail with an error instead of
        // raising SIGPIPE.
        const ssize_t sent = ::send(connection.fd.get(), connection.answer.data() + connection.sent,
                                    connection.answer.size() - connection.sent, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (sent <= 0) return false;
        connection.sent += static_cast<std::size_t>(sent);
      }
      // The peer reads the whole answer before the connection goes: closing with its unread
      // bytes still here would reset it.
      ::shutdown(connection.fd.get(), SHUT_WR);
      connection.phase = Connection::Phase::Draining;
      connection.drain_until = std::min(due(connection), Clock::now() + kDrainTime);
    }
    // Draining: a few reads a turn, so a peer that keeps sending holds up nobody.
    char buffer[4096];
    for (int reads = 0; reads < 16; ++reads) {
      const ssize_t got = ::recv(connection.fd.get(), buffer, sizeof buffer, 0);
      // Bytes and interruptions are ignored. The peer closing, or a hard error, returns false.
      if (got > 0 || (got < 0 && errno == EINTR)) continue;
      return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    // After 16 reads the connection yields and waits for the next turn of the loop.
    return true;
  }

  // Serves connections until one brings an outcome (once its answer is out or given up on),
  // `shutdown` is set or `deadline` passes.
  tl::expected<std::string, OAuthError> run(std::string_view expected_state,
                                            platform::CancelFlag& shutdown,
                                            Clock::time_point deadline) {
    std::vector<pollfd> fds;
    for (;;) {
      // An outcome whose answer has gone out, or could not, ends the wait.
      const auto now = Clock::now();
      for (auto it = connections.begin(); it != connections.end();) {
        if (now >= due(*it)) {
          // A connection that carries an outcome ends the wait even when it has fallen due,
          // including a Draining one.
          if (it->outcome) return std::move(*it->outcome);
          it = connections.erase(it);
        } else {
          ++it;
        }
      }
      // An outcome already decided still takes precedence over Shutdown or the time-out.
      if (shutdown.is_set() || now >= deadline) {
        for (auto& connection : connections) {
          if (connection.outcome) return std::move(*connection.outcome);
        }
        return tl::unexpected(shutdown.is_set() ? OAuthError::shutdown()
                                                : OAuthError::listener_timed_out());
      }

      Clock::time_point wake = deadline;
      // The first two poll slots are the listening socket and the shutdown flag's descriptor, so
      // setting the flag wakes poll. Each connection's slot is at its position plus 2.
      fds.assign({{socket.get(), POLLIN, 0}, {shutdown.wait_fd(), POLLIN, 0}});
      for (const auto& connection : connections) {
        wake = std::min(wake, due(connection));
        // A connection waits to write only while it is in the Writing phase. In every other phase
        // it waits to read.
        const short events = connection.phase == Connection::Phase::Writing ? POLLOUT : POLLIN;
        fds.push_back({connection.fd.get(), events, 0});
      }
      // Rounding up keeps poll from returning just before a time is due and spinning. The clamp
      // keeps the value inside poll's int argument.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      const int ready = ::poll(fds.data(), fds.size(),
                               static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000)));
      if (ready < 0 && errno != EINTR) {
        return tl::unexpected(
            OAuthError::io(fmt::format("waiting for the sign-in: {}", std::strerror(errno))));
      }
      // A time-out or an interrupted poll goes back to the top, where due connections are handled.
      if (ready <= 0) continue;

      // Connections first, by position, before accepting shifts them.
      std::size_t index = 0;
      for (auto it = connections.begin(); it != connections.end(); ++index) {
        // The index advances once per iteration, even when an erase moves the iterator, so each
        // slot stays matched to its connection.
        const bool woke = fds[index + 2].revents != 0;
        if (!woke || serve(*it, expected_state)) {
          ++it;
          continue;
        }
        if (it->outcome) return std::move(*it->outcome);
        it = connections.erase(it);
      }
      // Accepting last keeps the poll slots matched to the connections for this turn.
      if (fds[0].revents != 0) accept_all();
    }
  }
};

CallbackListener::CallbackListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
CallbackListener::CallbackListener(CallbackListener&&) noexcept = default;
CallbackListener& CallbackListener::operator=(CallbackListener&&) noexcept = default;
CallbackListener::~CallbackListener() = default;

tl::expected<CallbackListener, OAuthError> CallbackListener::open(std::uint16_t port,
                                                                  CallbackListenerOptions options) {
  // Takes `errno` as an argument, read right after the failing call, before anything else can
  // change it.
  auto failed = [port](int code) {
    return tl::unexpected(OAuthError::io(
        fmt::format("cannot listen on 127.0.0.1:{}: {}", port, std::strerror(code))));
  };
  auto state = std::make_unique<State>();
  state->options = options;
  // Non-blocking, so that neither `accept4` nor the reads and writes ever block the poll loop.
  state->socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!state->socket) return failed(errno);
  // Not SO_REUSEPORT, which would let a second listener share the port unnoticed.
  const int yes = 1;
  ::setsockopt(state->socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Bound to loopback only, so only processes on this machine can connect.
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
  // The deadline is fixed once, when `wait` starts.
  auto outcome = state_->run(expected_state, shutdown, Clock::now() + limit);
  // The port is free again once this returns.
  state_->connections.clear();
  state_->socket.reset();
  return outcome;
}

}  // namespace quorvel::mcp_client
