#include "mcp_client/callback_listener.h"

#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/cancel_flag.h"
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

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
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

struct CallbackListener::State {
  httplib::Server server;
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<tl::expected<std::string, OAuthError>> outcome;
  std::string expected_state;
  bool cancelled = false;
  bool served = false;

  // Runs the serving loop on a thread of its own until `until` returns, then stops it. The
  // server has no other way to give up its bound socket.
  template <class Until>
  void serve(Until until) {
    served = true;
    std::atomic<bool> ended{false};
    std::thread serving([this, &ended] {
      server.listen_after_bind();
      ended = true;
    });
    until();
    // A stop before the serving loop has started would be lost, and the loop would never end.
    while (!ended && !server.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The loop finishes the answers being written before it returns.
    server.stop();
    serving.join();
  }
};

CallbackListener::CallbackListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
CallbackListener::CallbackListener(CallbackListener&&) noexcept = default;
CallbackListener& CallbackListener::operator=(CallbackListener&&) noexcept = default;
CallbackListener::~CallbackListener() {
  if (state_ && !state_->served) state_->serve([] {});
}

tl::expected<CallbackListener, OAuthError> CallbackListener::open(std::uint16_t port,
                                                                  CallbackListenerOptions options) {
  auto state = std::make_unique<State>();
  auto& server = state->server;
  // Not SO_REUSEPORT, which would let a second listener share the port unnoticed.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server.set_read_timeout(options.read_timeout);
  server.set_write_timeout(options.read_timeout);
  server.set_keep_alive_timeout(
      std::max<time_t>(1, static_cast<time_t>((options.read_timeout.count() + 999) / 1000)));
  server.set_keep_alive_max_count(1);
  server.set_payload_max_length(4096);
  const std::size_t workers = std::max<std::size_t>(1, options.workers);
  server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  errno = 0;
  if (!server.bind_to_port("127.0.0.1", port)) {
    const int code = errno;
    return tl::unexpected(
        OAuthError::io(fmt::format("cannot listen on 127.0.0.1:{}: {}", port,
                                   code != 0 ? std::strerror(code) : "address not available")));
  }
  State* raw = state.get();
  server.Get(".*", [raw](const httplib::Request& request, httplib::Response& response) {
    std::string expected;
    {
      std::lock_guard lock(raw->mutex);
      expected = raw->expected_state;
    }
    Decision decision = decide(parse_callback_target(request.target), expected);
    response.status = decision.status;
    response.set_content(std::string(decision.page), "text/html; charset=utf-8");
    if (!decision.outcome) return;
    std::lock_guard lock(raw->mutex);
    if (!raw->outcome) raw->outcome = std::move(decision.outcome);
    raw->changed.notify_all();
  });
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
