/*
 * Sends HTTP requests through libcurl, each on its own thread, and streams the reply back to the
 * caller. CurlClient::send checks limits and headers, builds a Transfer, starts run_transfer on a
 * new thread, and blocks until the response head, a failure or a cancel arrives. The transfer
 * thread drives a curl multi handle whose header, body and progress callbacks fill a TransferState
 * shared with the CurlResponse. read_chunk drains that body queue, and the two sides pause and
 * resume the transfer so that only about pause_above bytes wait unread. Destroying a response
 * aborts the transfer and joins its thread, and decode_body_text turns a body into UTF-8 by the
 * Content-Type charset.
 */
#include "lm_bridge/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unicode/ucnv.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "lm_bridge/curl_transfer_setup.h"
#include "lm_bridge/http_head_lines.h"
#include "platform/secret_redaction.h"
#include "platform/utf8.h"

namespace quorvel::lm_bridge {
namespace {

// read_chunk hands out at most this much at once.
constexpr std::size_t kMaxChunkBytes = 1u << 20;
constexpr int kPollMillis = 1000;

// Any code not listed here, including write and receive failures, is classed as Transport.
HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpErrorKind::Connect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpErrorKind::InvalidRequest;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return HttpErrorKind::Tls;
    default:
      return HttpErrorKind::Transport;
  }
}

// What the transfer thread and the consumer share. Guarded by `mutex` except `abort`.
struct TransferState {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> abort{false};
  // Set only when a CancelFlag fired. An abort without it comes from a dropped response, which
  // run_transfer reports as abandoned.
  bool cancelled = false;

  std::uint16_t status = 0;
  HeaderMap headers;
  // Set by a blank line after a final status of 200 or higher, by the first body bytes, or when
  // the transfer ends well. send waits for it.
  bool head_done = false;

  std::deque<std::string> body;
  // Sum of the sizes of the strings in body. on_body compares it with pause_above before taking
  // more.
  std::size_t buffered = 0;
  std::size_t pause_above = 0;
  // on_body sets paused when it refuses data, and read_chunk asks for a resume through
  // want_resume. Only the transfer thread clears both and unpauses curl.
  bool paused = false;
  bool want_resume = false;

  bool finished = false;
  std::optional<HttpError> error;

  // The idle limit, kept by the transfer thread alone (the progress callback runs there).
  std::optional<std::chrono::milliseconds> idle_limit;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t seen_down = 0;
  curl_off_t seen_up = 0;
  bool idle_expired = false;

  // Valid while the transfer thread runs its loop; wakes curl_multi_poll.
  CURLM* multi = nullptr;

  // Every caller here holds mutex, so this never races with run_transfer setting or clearing
  // multi.
  void wake_transfer() {
    if (multi != nullptr) {
      curl_multi_wakeup(multi);
    }
  }

  // Stops the transfer as soon as curl lets go: from the progress callback, the write callback or
  // the poll loop, whichever comes first.
  void request_abort(bool by_cancel) {
    std::lock_guard lock(mutex);
    abort = true;
    cancelled = cancelled || by_cancel;
    wake_transfer();
    changed.notify_all();
  }
};

// The easy handle of one transfer and everything its options point at.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string body;
  // curl fills this with detail for a failed transfer, and run_transfer appends it to the error
  // text.
  std::array<char, CURL_ERROR_SIZE> error_text{};
  std::shared_ptr<TransferState> state;
  // Held so the share handle given through CURLOPT_SHARE outlives this easy handle.
  std::shared_ptr<CurlShare> share;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // The header list is freed only after the easy handle that points at it.
  ~Transfer() {
    if (easy != nullptr) {
      curl_easy_cleanup(easy);
    }
    curl_slist_free_all(header_list);
  }
};

// Runs on the transfer thread once for each raw header line. Example: HTTP/1.1 100 Continue, a
// blank line, HTTP/1.1 200 OK, two headers and a blank line give status 200 with those two
// headers. The first blank line does not end the head, because its status is below 200.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  std::string_view line(data, size * count);
  // Written outside the lock because only the transfer thread reads or writes last_activity.
  state->last_activity = std::chrono::steady_clock::now();
  std::lock_guard lock(state->mutex);
  if (state->head_done) {
    // Trailers after a chunked body: the consumer already holds the head.
    return line.size();
  }
  if (line.starts_with("HTTP/")) {
    // A new response head (after a 1xx one): start over.
    state->headers.clear();
    state->status = status_line_code(line);
    return line.size();
  }
  if (trim_http_space(line).empty()) {
    if (state->status >= 200) {
      state->head_done = true;
      state->changed.notify_all();
    }
    return line.size();
  }
  add_header_line(state->headers, line);
  return line.size();
}

// Returning 0 makes curl fail the transfer, which run_transfer then reports as an abort. Returning
// CURL_WRITEFUNC_PAUSE leaves this data with curl, to be passed again after unpausing. The check
// comes before appending, so the queue can exceed pause_above by one callback's data.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  const std::size_t bytes = size * count;
  std::lock_guard lock(state->mutex);
  if (state->abort) {
    return 0;
  }
  if (state->buffered >= state->pause_above) {
    state->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Body bytes mean the head is over, even if no blank line was seen.
  state->head_done = true;
  if (bytes > 0) {
    state->body.emplace_back(data, bytes);
    state->buffered += bytes;
  }
  state->changed.notify_all();
  return bytes;
}

// A nonzero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK. Any change in the
// download or upload count resets the idle clock. Once idle_limit passes with neither count
// moving, idle_expired is set so run_transfer reports a timeout.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* state = static_cast<TransferState*>(user);
  if (state->abort) {
    return 1;
  }
  if (!state->idle_limit) {
    return 0;
  }
  const auto now = std::chrono::steady_clock::now();
  bool paused = false;
  {
    std::lock_guard lock(state->mutex);
    paused = state->paused;
  }
  // A transfer paused for a slow reader is waiting on us, not on the peer.
  if (down != state->seen_down || up != state->seen_up || paused) {
    state->seen_down = down;
    state->seen_up = up;
    state->last_activity = now;
    return 0;
  }
  if (now - state->last_activity >= *state->idle_limit) {
    state->idle_expired = true;
    return 1;
  }
  return 0;
}

// How long one wait for socket activity may last: short enough to notice an idle limit soon
// after it passes.
int poll_millis(const TransferState& state) {
  if (!state.idle_limit) {
    return kPollMillis;
  }
  // Example: an idle limit of 200 ms gives 50 ms, 20 ms gives the floor of 10, and 60 s gives
  // 1000. No idle limit also gives 1000.
  const auto quarter = state.idle_limit->count() / 4;
  return static_cast<int>(std::clamp<std::int64_t>(quarter, 10, kPollMillis));
}

// A credential sent in a header is one no printed or logged text may show, whoever echoes it
// back: the provider's key, an MCP server's token, an OAuth access token.
void remember_sent_credentials(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    const std::string lower = lower_ascii(name);
    if (lower != "authorization" && lower != "proxy-authorization" && lower != "x-api-key" &&
        lower != "api-key") {
      continue;
    }
    // Example: Bearer abc123 registers abc123, and a value without a space is registered whole.
    const std::string_view credential = trim_http_space(value);
    const auto space = credential.find(' ');
    // "Bearer TOKEN": the scheme is no secret.
    platform::add_secret(space == std::string_view::npos
                             ? credential
                             : trim_http_space(credential.substr(space + 1)));
  }
}

// EMFILE or ENFILE when no socket can be made now, else 0: a failed connect does not always
// carry the system's reason (a socket that could not be made leaves none).
long descriptor_shortage() {
  // Probes by making a throwaway socket. Success means descriptors are not short, and errno is
  // read right after the failing call.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  return errno == EMFILE || errno == ENFILE ? errno : 0;
}

// Runs one transfer to its end on the calling thread.
void run_transfer(std::unique_ptr<Transfer> transfer) {
  auto& state = *transfer->state;
  state.last_activity = std::chrono::steady_clock::now();
  CURLM* multi = curl_multi_init();
  CURLcode result = CURLE_OK;
  bool done = false;
  // A failed multi setup is reported as CURLE_OUT_OF_MEMORY and skips the loop.
  if (multi == nullptr || curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
    result = CURLE_OUT_OF_MEMORY;
    done = true;
  } else {
    std::lock_guard lock(state.mutex);
    // Published under the lock, so wake_transfer on another thread sees either this handle or
    // null.
    state.multi = multi;
  }
  while (!done) {
    // Checked each round, so an abort that curl's callbacks have not yet seen still ends the loop.
    if (state.abort) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    {
      std::unique_lock lock(state.mutex);
      if (state.want_resume) {
        state.want_resume = false;
        state.paused = false;
        // The lock is released first because curl_easy_pause may call on_body at once with held
        // data, and on_body takes the same mutex.
        lock.unlock();
        curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
      }
    }
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    int queued = 0;
    // Drains every queued message. A CURLMSG_DONE carries the transfer's final result.
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        done = true;
      }
    }
    if (!done) {
      // Returns on socket activity, on curl_multi_wakeup from request_abort or read_chunk, or
      // after poll_millis.
      curl_multi_poll(multi, nullptr, 0, poll_millis(state), nullptr);
    }
  }
  {
    std::lock_guard lock(state.mutex);
    // Cleared before cleanup so no later wake_transfer touches a freed multi handle.
    state.multi = nullptr;
  }
  if (multi != nullptr) {
    curl_multi_remove_handle(multi, transfer->easy);
    curl_multi_cleanup(multi);
  }
  long code = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &code);
  std::lock_guard lock(state.mutex);
  // The cases go in order: success, then any abort (even one that came with another curl error),
  // then an idle timeout, then curl's own error. An abort that arrives after curl finished well
  // does not turn success into an error.
  if (result == CURLE_OK) {
    // The curl response code is used only when no status line reached on_header, so a status seen
    // in the head wins.
    if (state.status == 0) {
      state.status = static_cast<std::uint16_t>(code);
    }
    state.head_done = true;
  } else if (state.abort) {
    state.error = HttpError{HttpErrorKind::Cancelled,
                            state.cancelled ? "request cancelled" : "request abandoned"};
  } else if (state.idle_expired) {
    state.error = HttpError{HttpErrorKind::Timeout,
                            fmt::format("no data moved for {} ms", state.idle_limit->count())};
  } else {
    std::string detail(transfer->error_text.data());
    std::string message = curl_easy_strerror(result);
    if (!detail.empty()) {
      message = fmt::format("{}: {}", message, detail);
    }
    // A socket that could not even be made for want of descriptors reads as a failed connection;
    // waiting for the server would not help, and the user is told what did run out.
    long os_errno = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno == 0 && result == CURLE_COULDNT_CONNECT) os_errno = descriptor_shortage();
    if (os_errno == EMFILE || os_errno == ENFILE) {
      state.error = HttpError{HttpErrorKind::Transport,
                              fmt::format("{} ({}): {}", std::strerror(static_cast<int>(os_errno)),
                                          os_errno == EMFILE ? "no descriptor left for this program"
                                                             : "no descriptor left on the system",
                                          message)};
    } else {
      state.error = HttpError{kind_of(result), std::move(message)};
    }
  }
  // finished is set last, under the lock, so read_chunk and send see the stored error when they
  // wake on it.
  state.finished = true;
  state.changed.notify_all();
}

// Owns the transfer thread and its cancel registration. send copies the head once, and the body is
// pulled through read_chunk until it gives none or an error; after that every call gives none.
class CurlResponse : public HttpResponse {
 public:
  CurlResponse(std::shared_ptr<TransferState> state, std::thread thread,
               std::shared_ptr<platform::CancelFlag> cancel, std::size_t callback_id)
      : state_(std::move(state)),
        thread_(std::move(thread)),
        cancel_(std::move(cancel)),
        callback_id_(callback_id) {}

  // Copies the head once it has arrived, so reading it later needs no lock.
  void keep_head(std::uint16_t status, HeaderMap headers) {
    status_ = status;
    headers_ = std::move(headers);
  }

  CurlResponse(const CurlResponse&) = delete;
  CurlResponse& operator=(const CurlResponse&) = delete;

  // The cancel callback is removed first, so a late cancel cannot mark the state as cancelled. The
  // abort then ends any running transfer, and join waits for run_transfer to return.
  ~CurlResponse() override {
    if (cancel_) {
      cancel_->remove_callback(callback_id_);
    }
    state_->request_abort(false);
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  std::uint16_t status() const override { return status_; }
  const HeaderMap& headers() const override { return headers_; }

  tl::expected<std::optional<std::string>, HttpError> read_chunk() override {
    std::unique_lock lock(state_->mutex);
    if (spent_) {
      return std::nullopt;
    }
    state_->changed.wait(
        lock, [&] { return !state_->body.empty() || state_->finished || state_->cancelled; });
    // A cancel wins over queued data, so anything still buffered is dropped unread.
    if (state_->cancelled) {
      spent_ = true;
      return tl::unexpected(HttpError{HttpErrorKind::Cancelled, "request cancelled"});
    }
    if (!state_->body.empty()) {
      std::string out = std::move(state_->body.front());
      state_->body.pop_front();
      // Small pieces are joined up to kMaxChunkBytes, but a single piece larger than that is still
      // returned whole.
      while (!state_->body.empty() && out.size() + state_->body.front().size() <= kMaxChunkBytes) {
        out += state_->body.front();
        state_->body.pop_front();
      }
      state_->buffered -= out.size();
      // A resume is requested once the queue falls to an eighth of pause_above: with 8 MiB, at 1
      // MiB or less. want_resume keeps this to one request.
      if (state_->paused && state_->buffered <= state_->pause_above / 8 && !state_->want_resume) {
        state_->want_resume = true;
        state_->wake_transfer();
      }
      return out;
    }
    spent_ = true;
    // A stored error is given only once the queue is empty, so data read before a failure is
    // delivered first.
    if (state_->error) {
      return tl::unexpected(*state_->error);
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<TransferState> state_;
  std::thread thread_;
  std::shared_ptr<platform::CancelFlag> cancel_;
  std::size_t callback_id_;
  std::uint16_t status_ = 0;
  HeaderMap headers_;
  bool spent_ = false;
};

// Every transfer this client starts gets the same share handle whenever that handle is not null.
class CurlClient : public HttpClient {
 public:
  CurlClient(HttpClientOptions options, std::shared_ptr<CurlShare> share)
      : options_(options), share_(std::move(share)) {}

  tl::expected<std::unique_ptr<HttpResponse>, HttpError> send(
      HttpRequest request, std::shared_ptr<platform::CancelFlag> cancel) override {
    // A request's own limits replace the client's defaults one by one.
    const auto total = request.total_timeout ? request.total_timeout : options_.total_timeout;
    const auto idle = request.idle_timeout ? request.idle_timeout : options_.idle_timeout;
    // A total of zero or less means the time is already used up, so it is a Timeout rather than a
    // bad request.
    if (total && total->count() <= 0) {
      return tl::unexpected(HttpError{HttpErrorKind::Timeout, "no time left for the request"});
    }
    if (idle && idle->count() <= 0) {
      return tl::unexpected(
          HttpError{HttpErrorKind::InvalidRequest, "the idle time limit must be longer than zero"});
    }
    if (!total && !idle) {
      return tl::unexpected(HttpError{HttpErrorKind::InvalidRequest,
                                      "a request needs a total or an idle time limit"});
    }
    for (const auto& [name, value] : request.headers) {
      if (!is_sendable_header(name, value)) {
        // The header name is withheld when it would itself break the message line.
        return tl::unexpected(
            HttpError{HttpErrorKind::InvalidRequest,
                      fmt::format("header {} has a name or value with CR, LF, NUL or a colon",
                                  breaks_header_line(name) ? std::string("(unnamed)") : name)});
      }
    }
    remember_sent_credentials(request.headers);
    auto transfer = std::make_unique<Transfer>();
    transfer->easy = curl_easy_init();
    if (transfer->easy == nullptr) {
      return tl::unexpected(HttpError{HttpErrorKind::Build, "cannot create a transfer"});
    }
    transfer->state = std::make_shared<TransferState>();
    transfer->state->pause_above = options_.pause_above_bytes;
    transfer->state->idle_limit = idle;
    transfer->share = share_;
    transfer->body = std::move(request.body);
    for (const auto& [name, value] : request.headers) {
      if (!append_header(transfer->header_list, name, value)) {
        return tl::unexpected(HttpError{HttpErrorKind::Build, "cannot build the headers"});
      }
    }
    // An empty Expect: stops curl from waiting for "100 Continue" before sending large bodies.
    if (!append_curl_line(transfer->header_list, "Expect:")) {
      return tl::unexpected(HttpError{HttpErrorKind::Build, "cannot build the headers"});
    }

    CURL* easy = transfer->easy;
    TransferState* state = transfer->state.get();
    // Without a total limit curl's 0 ("none") is meant: the idle limit bounds the transfer.
    set_transfer_basics(easy, request.url, total.value_or(std::chrono::milliseconds(0)));
    if (options_.connect_timeout) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(options_.connect_timeout->count()));
    }
    // HTTP/2 is tried over TLS, while plain http uses HTTP/1.1.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    switch (request.method) {
      case HttpMethod::Post:
        set_post_body(easy, transfer->body);
        break;
      case HttpMethod::Get:
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        break;
      case HttpMethod::Delete:
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);
    // The empty string lets curl offer every encoding it supports and decode the body before
    // on_body sees it.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_text.data());
    set_transfer_callbacks(easy, &on_header, &on_body, &on_progress, state);
    if (share_->get() != nullptr) {
      curl_easy_setopt(easy, CURLOPT_SHARE, share_->get());
    }

    auto shared_state = transfer->state;
    std::size_t callback_id = 0;
    if (cancel) {
      // The callback holds only a weak reference, so a cancel flag that outlives the request
      // neither keeps the state alive nor touches it after it is freed.
      std::weak_ptr<TransferState> weak = shared_state;
      callback_id = cancel->on_set([weak] {
        if (auto s = weak.lock()) {
          s->request_abort(true);
        }
      });
    }
    std::thread thread;
    try {
      thread = std::thread(run_transfer, std::move(transfer));
    } catch (const std::system_error& e) {
      // A thread that never started leaves nothing to abort, so only the registration is undone.
      if (cancel) {
        cancel->remove_callback(callback_id);
      }
      return tl::unexpected(
          HttpError{HttpErrorKind::Build, fmt::format("cannot start a transfer: {}", e.what())});
    }
    // The response is built before the wait so that every early return below destroys it, which
    // aborts the transfer and joins its thread.
    auto response = std::make_unique<CurlResponse>(shared_state, std::move(thread),
                                                   std::move(cancel), callback_id);
    std::unique_lock lock(shared_state->mutex);
    shared_state->changed.wait(lock, [&] {
      return shared_state->head_done || shared_state->finished || shared_state->cancelled;
    });
    if (shared_state->cancelled) {
      lock.unlock();
      return tl::unexpected(HttpError{HttpErrorKind::Cancelled, "request cancelled"});
    }
    // An error counts here only if the head never arrived. A failure after the head is left for
    // read_chunk to report.
    if (!shared_state->head_done && shared_state->error) {
      HttpError error = *shared_state->error;
      lock.unlock();
      return tl::unexpected(std::move(error));
    }
    // Once head_done is set, on_header changes nothing, so this copy is final.
    response->keep_head(shared_state->status, shared_state->headers);
    lock.unlock();
    return std::unique_ptr<HttpResponse>(std::move(response));
  }

 private:
  HttpClientOptions options_;
  std::shared_ptr<CurlShare> share_;
};

// Finds charset= in a lowercased copy and slices the original at that offset. Example: text/html;
// Charset="ISO-8859-1" gives ISO-8859-1. The result is a view into content_type.
std::string_view charset_of(std::string_view content_type) {
  std::string lower = lower_ascii(content_type);
  auto at = lower.find("charset=");
  if (at == std::string::npos) {
    return {};
  }
  std::string_view value = content_type.substr(at + 8);
  value = value.substr(0, value.find(';'));
  value = trim_http_space(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

// Collects chunks until read_chunk gives none. A chunk that would take the total past max_bytes
// ends the read with TooLarge, dropping what was read.
tl::expected<std::string, HttpError> HttpResponse::read_all(std::size_t max_bytes) {
  std::string out;
  while (true) {
    auto chunk = read_chunk();
    if (!chunk) {
      return tl::unexpected(std::move(chunk.error()));
    }
    if (!*chunk) {
      return out;
    }
    if (out.size() + (*chunk)->size() > max_bytes) {
      return tl::unexpected(
          HttpError{HttpErrorKind::TooLarge, fmt::format("body longer than {} bytes", max_bytes)});
    }
    out += **chunk;
  }
}

// Unlike read_all, a long body is not an error: the prefix keeps the first max_bytes, cut records
// that more followed, and reading stops there. Example: with max 10, chunks of 6 and 8 give 10
// bytes with cut set. A body of exactly max_bytes ends with cut false.
tl::expected<HttpResponse::Prefix, HttpError> HttpResponse::read_prefix(std::size_t max_bytes) {
  Prefix prefix;
  while (!prefix.cut) {
    auto chunk = read_chunk();
    if (!chunk) {
      return tl::unexpected(std::move(chunk.error()));
    }
    if (!*chunk) {
      break;
    }
    const std::size_t room = max_bytes - prefix.bytes.size();
    if ((*chunk)->size() > room) {
      prefix.bytes.append(**chunk, 0, room);
      prefix.cut = true;
    } else {
      prefix.bytes += **chunk;
    }
  }
  return prefix;
}

tl::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(HttpClientOptions options) {
  // curl reads 0 as "no limit": a zero or negative limit is a configuration mistake.
  for (const auto& limit : {options.total_timeout, options.connect_timeout, options.idle_timeout}) {
    if (limit && limit->count() <= 0) {
      return tl::unexpected(
          HttpError{HttpErrorKind::Build, "a request time limit must be longer than zero"});
    }
  }
  init_curl_once();
  auto share = std::make_shared<CurlShare>();
  return std::make_shared<CurlClient>(options, std::move(share));
}

// UTF-8, unlabelled text and any failed conversion go through lossy_utf8. Other charsets are
// converted with ICU in two passes, the first with no buffer to learn the output size.
std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
  std::string charset(charset_of(content_type));
  std::string lower = lower_ascii(charset);
  if (charset.empty() || lower == "utf-8" || lower == "utf8") {
    return platform::lossy_utf8(bytes);
  }
  UErrorCode status = U_ZERO_ERROR;
  // ICU takes int32_t lengths, so the input length is clamped to INT32_MAX / 4.
  const auto source_size = static_cast<int32_t>(std::min<std::size_t>(bytes.size(), INT32_MAX / 4));
  int32_t needed =
      ucnv_convert("UTF-8", charset.c_str(), nullptr, 0, bytes.data(), source_size, &status);
  // The sizing call reports U_BUFFER_OVERFLOW_ERROR when there is output to write, so that status
  // alone is not a failure.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    return platform::lossy_utf8(bytes);
  }
  std::string out(static_cast<std::size_t>(needed), '\0');
  status = U_ZERO_ERROR;
  ucnv_convert("UTF-8", charset.c_str(), out.data(), needed, bytes.data(), source_size, &status);
  if (U_FAILURE(status)) {
    return platform::lossy_utf8(bytes);
  }
  return platform::lossy_utf8(out);
}

}  // namespace quorvel::lm_bridge
