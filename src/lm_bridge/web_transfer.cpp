/*
 * Runs one HTTP request through a curl easy handle: the request is checked, headers and pinned
 * addresses become curl lists, and four callbacks share an Exchange with the caller. The header
 * callback rebuilds the head at every status line and runs the head check once, on the final head;
 * the body callback keeps bytes only after that and stops past the body limit; the socket callback
 * enforces connect_only_to; the progress callback aborts on cancel. After the transfer, a stop by
 * the check, then an overflow, then a curl error decide the outcome, in that order.
 */
#include "lm_bridge/web_transfer.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "lm_bridge/curl_transfer_setup.h"
#include "lm_bridge/http_head_lines.h"

namespace quorvel::lm_bridge {

// Holds the curl share handle that native_handle() returns.
struct ConnectionShare::State {
  CurlShare share;
};

namespace {

// These statuses count as redirects only when the caller asked for redirects to be followed and a
// Location header is present.
bool is_redirect_status(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  // Any 19-digit number fits in 64 bits, so the loop cannot overflow; longer texts are refused
  // even when their value would fit.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// What the callbacks of one transfer share with the code that runs it.
struct Exchange {
  // These point at the caller's arguments and are only valid during perform_web_request.
  const WebRequest* request = nullptr;
  const HeadCheck* head_check = nullptr;
  const platform::CancelFlag* cancel = nullptr;
  WebHead head;
  // Set at the blank line that ends the final head; any header line after it belongs to trailers.
  bool head_done = false;
  bool stopped_by_check = false;
  WebReply reply;
};

std::size_t on_transfer_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (exchange.head_done) return line.size();  // trailers
  if (line.starts_with("HTTP/")) {
    // Each status line starts a fresh head, so headers of interim and followed redirect replies
    // are discarded.
    exchange.head = WebHead{};
    exchange.head.status = status_line_code(line);
    return line.size();
  }
  if (!trim_http_space(line).empty()) {
    add_header_line(exchange.head.headers, line);
    return line.size();
  }
  // The blank line that ends a head.
  auto& head = exchange.head;
  if (head.status < 200) return line.size();  // an interim reply; the real one follows
  if (exchange.request->follow_redirects && is_redirect_status(head.status) &&
      head.headers.contains("location")) {
    return line.size();  // curl goes on to the target
  }
  // A Content-Length is ignored when Transfer-Encoding is also present; a value that is not plain
  // digits gives no length.
  if (const auto length = first_header(head.headers, "content-length");
      length && !head.headers.contains("transfer-encoding")) {
    head.content_length = parse_length(*length);
  }
  exchange.head_done = true;
  // The first test is whether the std::function holds a target; an empty check accepts every head.
  if (*exchange.head_check && !(*exchange.head_check)(head)) {
    exchange.stopped_by_check = true;
    // Returning fewer bytes than given makes curl abort the transfer; the flag lets the caller
    // tell this stop from a failure.
    return 0;
  }
  return line.size();
}

std::size_t on_transfer_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  // A followed redirect's body is not part of the reply.
  if (!exchange.head_done) return bytes;
  exchange.reply.body.append(data, bytes);
  // The limit is checked after appending, so the kept body may exceed it by up to one chunk.
  if (exchange.reply.body.size() > exchange.request->max_body_bytes) {
    exchange.reply.body_overflow = true;
    return 0;
  }
  return bytes;
}

curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  const auto& exchange = *static_cast<Exchange*>(user);
  // Only the main connection sockets are checked, against the address curl is about to connect to.
  if (exchange.request->connect_only_to && purpose == CURLSOCKTYPE_IPCXN) {
    platform::net::IpAddress target;
    // The length is checked before the address is reinterpreted as a sockaddr_in or sockaddr_in6.
    if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address->addr);
      target.family = platform::net::IpAddress::Family::V4;
      std::memcpy(target.bytes.data(), &v4->sin_addr, 4);
    } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
      target.family = platform::net::IpAddress::Family::V6;
      std::memcpy(target.bytes.data(), &v6->sin6_addr, 16);
    } else {
      // An address family other than IPv4 or IPv6 is refused outright.
      return CURL_SOCKET_BAD;
    }
    const auto& allowed = *exchange.request->connect_only_to;
    if (std::find(allowed.begin(), allowed.end(), target) == allowed.end()) return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the socket from being inherited by programs started with exec.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int on_transfer_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& exchange = *static_cast<Exchange*>(user);
  // A nonzero return makes curl abort the transfer.
  return exchange.cancel != nullptr && exchange.cancel->is_set() ? 1 : 0;
}

// Owns the easy handle and the two curl lists; the destructor releases all three on every return
// path.
struct EasyHandle {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;

  EasyHandle() = default;
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  ~EasyHandle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
  }
};

}  // namespace

ConnectionShare::ConnectionShare() : state_(std::make_unique<State>()) {}

ConnectionShare::~ConnectionShare() = default;

void* ConnectionShare::native_handle() const {
  return state_->share.get();
}

std::chrono::milliseconds seconds_limit(std::uint64_t seconds) {
  // About 31 years: far beyond any real limit, far below overflow.
  constexpr std::uint64_t kMaxSeconds = 1'000'000'000;
  // 1'000'000'000 seconds is 10^12 milliseconds, well within a signed 64-bit count.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, kMaxSeconds)) *
                                   1000);
}

std::string shown_content_type(const HeaderMap& headers) {
  const auto value = first_header(headers, "content-type");
  if (!value) return "unknown";
  // Any control byte (other than tab) or non-ASCII byte makes the whole value show as "unknown".
  const bool visible = std::all_of(value->begin(), value->end(),
                                   [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
  return visible ? std::string(*value) : "unknown";
}

tl::expected<WebReply, RequestFailure> perform_web_request(const WebRequest& request,
                                                           const HeadCheck& head_check,
                                                           const platform::CancelFlag* cancel,
                                                           const ConnectionShare* share) {
  const auto fail = [&](RequestFailureKind kind) {
    return tl::unexpected(RequestFailure{kind, request.url});
  };
  // A NUL would cut the C string that curl receives, so such a URL is refused.
  if (request.url.find('\0') != std::string::npos) return fail(RequestFailureKind::Builder);
  for (const auto& [name, value] : request.headers) {
    if (!is_sendable_header(name, value)) return fail(RequestFailureKind::Builder);
  }
  if (breaks_header_line(request.user_agent)) return fail(RequestFailureKind::Builder);
  // curl reads a zero limit as "no limit"; here it is a limit that has already passed.
  if (request.timeout.count() <= 0) return fail(RequestFailureKind::Send);

  init_curl_once();
  EasyHandle handle;
  if (handle.easy == nullptr) return fail(RequestFailureKind::Builder);
  CURL* easy = handle.easy;

  for (const auto& [name, value] : request.headers) {
    if (!append_header(handle.headers, name, value)) {
      return fail(RequestFailureKind::Builder);
    }
  }
  // An empty "Expect:" header stops curl from adding its own Expect header, so a POST body is sent
  // without waiting for a 100 reply.
  if (request.method == WebRequest::Method::Post && !append_curl_line(handle.headers, "Expect:")) {
    return fail(RequestFailureKind::Builder);
  }
  if (!request.pinned_addresses.empty()) {
    std::string entry = fmt::format("{}:{}:", request.pinned_host, request.pinned_port);
    for (std::size_t i = 0; i < request.pinned_addresses.size(); ++i) {
      const std::string& address = request.pinned_addresses[i];
      if (i > 0) entry += ',';
      entry += address.find(':') != std::string::npos ? "[" + address + "]" : address;
    }
    if (!append_curl_line(handle.resolve, entry)) return fail(RequestFailureKind::Builder);
  }

  // The exchange lives on this frame for the whole transfer; every callback gets its address as
  // user data.
  Exchange exchange;
  exchange.request = &request;
  exchange.head_check = &head_check;
  exchange.cancel = cancel;

  set_transfer_basics(easy, request.url, request.timeout);
  if (request.follow_redirects) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  }
  // An empty proxy string makes curl use no proxy, including one set in the environment.
  if (!request.environment_proxy) curl_easy_setopt(easy, CURLOPT_PROXY, "");
  if (!request.user_agent.empty()) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, request.user_agent.c_str());
  }
  if (request.method == WebRequest::Method::Post) {
    set_post_body(easy, request.body);
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  if (handle.headers != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handle.headers);
  if (handle.resolve != nullptr) curl_easy_setopt(easy, CURLOPT_RESOLVE, handle.resolve);
  set_transfer_callbacks(easy, &on_transfer_header, &on_transfer_body, &on_transfer_progress,
                         &exchange);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &exchange);
  // Without a share handle the transfer keeps no connections for later ones.
  if (share != nullptr && share->native_handle() != nullptr) {
    curl_easy_setopt(easy, CURLOPT_SHARE, share->native_handle());
  }

  const CURLcode result = curl_easy_perform(easy);
  // The head is moved first so every returned reply carries the last head seen.
  exchange.reply.head = std::move(exchange.head);
  // Checked before the curl result, since the check's abort makes curl report an error.
  if (exchange.stopped_by_check) {
    exchange.reply.body_read = false;
    exchange.reply.body.clear();
    return std::move(exchange.reply);
  }
  // An overflow also returns a reply rather than a failure, with the body cut where reading
  // stopped.
  if (exchange.reply.body_overflow) {
    exchange.reply.body_read = true;
    return std::move(exchange.reply);
  }
  if (result != CURLE_OK) {
    // Whether a final head had arrived goes into the choice of failure kind.
    return fail(request_failure_kind(result, exchange.head_done));
  }
  exchange.reply.body_read = true;
  return std::move(exchange.reply);
}

}  // namespace quorvel::lm_bridge
