/*
 * Talks to a server over HTTP by POSTing each JSON-RPC message through a LenientHttpClient. A
 * request runs on a worker thread started by spawn(), so send() returns at once, and its answer,
 * plain JSON or an event stream, reaches on_message through deliver(). Notifications are posted on
 * the caller's thread. The first session id the server returns is kept and sent with every later
 * post. Once "notifications/initialized" has gone out with a session, one worker keeps a GET event
 * stream open. stop_ is set by finish() and cancels every exchange; close() then joins the workers
 * and deletes the session.
 */
#include "mcp_client/streamable_http_transport.h"

#include <algorithm>
#include <chrono>

#include "conversation/outside_json.h"
#include "lm_bridge/sse_parser.h"
#include "mcp_client/json_rpc.h"
#include "platform/log.h"

namespace quorvel::mcp_client {
namespace {

constexpr std::string_view kStreamableHttpTransportLog = "mcp_client::streamable_http";

// Failed attempts in a row after which the event stream is given up for this session.
constexpr int kMaxStreamFailures = 3;

// Ids are keyed by their JSON text, so 1 and "1" are different keys.
std::string id_key(const nlohmann::json& id) {
  return json_rpc::write(id);
}

// A message with a method and an id is a request; one without an id is not.
bool is_request(const nlohmann::json& message) {
  return message.is_object() && message.contains("method") && message.contains("id");
}

bool is_initialized_notification(const nlohmann::json& message) {
  if (!json_rpc::is_notification(message)) return false;
  const auto& method = message["method"];
  return method.is_string() && method.get<std::string>() == "notifications/initialized";
}

// The time left before `deadline`, rounded up to whole milliseconds; none without a deadline.
constexpr std::chrono::milliseconds kAbandonGrace{1000};

// Rounding up keeps a deadline 1.2 ms away from counting as 1 ms; a past deadline gives zero or
// less.
std::optional<std::chrono::milliseconds> time_left(const platform::Deadline& deadline) {
  if (!deadline) return std::nullopt;
  const auto left = *deadline - std::chrono::steady_clock::now();
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

// Whether a failed exchange means the session is over.
bool ends_session(const HttpExchangeError& error, bool had_session) {
  // A 404 means the session has ended only when one was sent; without one it is just a failed
  // exchange.
  return error.unreachable || (had_session && error.status == 404);
}

}  // namespace

tl::expected<std::unique_ptr<StreamableHttpTransport>, TransportError>
StreamableHttpTransport::create(std::string url, std::optional<std::string> token,
                                const ConnectOptions& options) {
  // With no total time-out, each request's own limit from post_message bounds it.
  lm_bridge::HttpClientOptions http;
  // Each request says what bounds it: its caller's time-out or the idle limit.
  http.total_timeout = std::nullopt;
  http.connect_timeout = options.http_connect_timeout;
  auto client = lm_bridge::HttpClient::create(http);
  if (!client) return tl::unexpected(TransportError{client.error().message, true});
  LenientHttpClient lenient(std::move(*client), std::move(url), std::move(token),
                            options.http_idle_timeout, options.http_delete_timeout);
  return std::unique_ptr<StreamableHttpTransport>(
      new StreamableHttpTransport(std::move(lenient), options));
}

StreamableHttpTransport::StreamableHttpTransport(LenientHttpClient client,
                                                 const ConnectOptions& options)
    : client_(std::move(client)), options_(options) {}

StreamableHttpTransport::~StreamableHttpTransport() {
  close();
}

// Only stores the callbacks: nothing runs until the first send().
tl::expected<void, TransportError> StreamableHttpTransport::start(TransportCallbacks callbacks) {
  callbacks_ = std::move(callbacks);
  return {};
}

// Returns false once the transport is closed, and the caller must then undo what it registered for
// the task.
bool StreamableHttpTransport::spawn(std::function<void()> task) {
  std::lock_guard lock(workers_mutex_);
  // close() takes the threads after it has marked the transport closed: none may come later.
  if (closed_) return false;
  // Finished threads are joined here, so a long session does not collect them.
  std::erase_if(workers_, [](Worker& worker) {
    // done is set only after the task returns, so this join waits at most for the thread to exit.
    if (!worker.done->load()) return false;
    worker.thread.join();
    return true;
  });
  // The flag is shared, so the thread and the stored Worker each hold it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{std::thread([task = std::move(task), done] {
                              task();
                              done->store(true);
                            }),
                            done});
  return true;
}

std::optional<std::string> StreamableHttpTransport::session() const {
  std::lock_guard lock(mutex_);
  return session_id_;
}

// The first session id seen stands; later ones are ignored.
void StreamableHttpTransport::note_session(const std::optional<std::string>& id) {
  if (!id) return;
  std::lock_guard lock(mutex_);
  if (!session_id_) session_id_ = id;
}

// Runs on whichever thread read the answer: a worker, or the caller for a notification.
void StreamableHttpTransport::deliver(nlohmann::json value) {
  if (!callbacks_.on_message) return;
  for (auto& message : json_rpc::unbatch(std::move(value))) {
    callbacks_.on_message(std::move(message));
  }
}

// Setting stop_ cancels every exchange linked to it and makes spawn() refuse new work.
void StreamableHttpTransport::finish(const std::string& reason) {
  closed_ = true;
  stop_->set();
  if (!reported_.exchange(true) && callbacks_.on_closed) callbacks_.on_closed(reason);
}

tl::expected<void, TransportError> StreamableHttpTransport::send(
    const nlohmann::json& message, const platform::Deadline& deadline,
    const platform::CancelFlag* /*cancel*/) {
  if (closed_) return tl::unexpected(TransportError{"transport closed", true});
  const auto left = time_left(deadline);
  // A deadline that has already passed fails without sending.
  if (left && left->count() <= 0) {
    return tl::unexpected(TransportError{"timed out sending to the server", false});
  }

  if (is_request(message)) {
    // The answer may take as long as the caller waits; the exchange runs on a thread of its own
    // and the caller waits for the answer, giving up (abandon) when it must.
    auto flag = std::make_shared<platform::CancelFlag>();
    const nlohmann::json id = message["id"];
    {
      std::lock_guard lock(mutex_);
      // Registered so that abandon() can find and cancel this exchange.
      in_flight_[id_key(id)] = flag;
    }
    // The link sets the exchange's own flag when the transport stops. It holds the flag weakly and
    // is removed when the exchange ends.
    const std::size_t link = stop_->on_set([weak = std::weak_ptr(flag)] {
      if (auto f = weak.lock()) f->set();
    });
    bool started = false;
    try {
      // The waiting caller owns the deadline and abandons the exchange when it passes; the
      // exchange's own limit, a little later, only ends one nobody waits for any more.
      const auto limit = left ? std::optional(*left + kAbandonGrace) : std::nullopt;
      started = spawn([this, message, id, limit, flag, link] {
        const auto had_session = session();
        auto answer = client_.post_message(message, had_session, limit, flag);
        if (!answer) {
          // over tells the caller whether the failure ended the session as well as the request.
          const bool over = ends_session(answer.error(), had_session.has_value());
          if (over) finish("transport closed: " + answer.error().display());
          if (callbacks_.on_request_failed) {
            callbacks_.on_request_failed(id, TransportError{answer.error().display(), over});
          }
        } else {
          note_session(answer->session_id);
          if (answer->kind == PostAnswer::Kind::Json) {
            deliver(std::move(answer->message));
          } else if (answer->kind == PostAnswer::Kind::EventStream) {
            read_answer_stream(id, std::move(answer->stream));
          }
        }
        // The link is removed and the entry erased once the exchange is over, whatever its result.
        stop_->remove_callback(link);
        std::lock_guard lock(mutex_);
        in_flight_.erase(id_key(id));
      });
    } catch (const std::system_error& e) {
      stop_->remove_callback(link);
      std::lock_guard lock(mutex_);
      in_flight_.erase(id_key(id));
      return tl::unexpected(TransportError{e.what(), false});
    }
    // The transport closed between the check at the top and spawn().
    if (!started) {
      stop_->remove_callback(link);
      std::lock_guard lock(mutex_);
      in_flight_.erase(id_key(id));
      return tl::unexpected(TransportError{"transport closed", true});
    }
    return {};
  }

  const auto had_session = session();
  // A notification or reply is posted on the caller's thread, bounded by its deadline and
  // cancelled by stop_.
  auto answer = client_.post_message(message, had_session, left, stop_);
  if (!answer) {
    const bool over = ends_session(answer.error(), had_session.has_value());
    if (over) finish("transport closed: " + answer.error().display());
    // A failure counts as ending the session when it ended it here or when the transport had
    // already closed.
    return tl::unexpected(TransportError{answer.error().display(), over || closed_});
  }
  note_session(answer->session_id);
  if (answer->kind == PostAnswer::Kind::Json) {
    deliver(std::move(answer->message));
  } else if (answer->kind == PostAnswer::Kind::EventStream) {
    // std::function needs a copyable callable, so the stream is moved into a shared_ptr before it
    // is captured.
    auto stream = std::shared_ptr<lm_bridge::HttpResponse>(std::move(answer->stream));
    (void)spawn([this, stream] { (void)read_events(*stream, nullptr); });
  }
  // exchange() makes sure the event stream is started only once, and only when the server gave a
  // session.
  if (is_initialized_notification(message) && session() && !event_stream_started_.exchange(true)) {
    (void)spawn([this] { keep_event_stream(); });
  }
  return {};
}

// An id that is not in flight is ignored; the flag is set outside the lock.
void StreamableHttpTransport::abandon(const nlohmann::json& id) {
  std::shared_ptr<platform::CancelFlag> flag;
  {
    std::lock_guard lock(mutex_);
    auto found = in_flight_.find(id_key(id));
    if (found == in_flight_.end()) return;
    flag = found->second;
  }
  flag->set();
}

void StreamableHttpTransport::read_answer_stream(nlohmann::json request_id,
                                                 std::unique_ptr<lm_bridge::HttpResponse> body) {
  // The request's answer arrives, if at all, through deliver() inside read_events().
  auto ended = read_events(*body, nullptr);
  // Reported whether or not the answer came: the session ignores ids it no longer waits for.
  if (callbacks_.on_request_failed) {
    callbacks_.on_request_failed(
        request_id,
        TransportError{ended ? std::string("the server ended its answer without a reply")
                             : "the answer's event stream failed: " + ended.error().why,
                       false});
  }
}

// Parses the body as server-sent events and delivers each message. It fails on a read error, or,
// with refused set, on an event holding too many values. last_event_id, when given, follows the
// ids seen.
tl::expected<void, StreamableHttpTransport::StreamBreak> StreamableHttpTransport::read_events(
    lm_bridge::HttpResponse& body, std::optional<std::string>* last_event_id) {
  lm_bridge::SseParser parser;
  std::vector<lm_bridge::SseItem> items;
  std::optional<StreamBreak> refused;
  auto handle = [&]() {
    for (auto& item : items) {
      // Malformed events are logged and skipped.
      if (auto* failure = std::get_if<lm_bridge::SseError>(&item)) {
        platform::log_debug(kStreamableHttpTransportLog, "event stream: {}", failure->display());
        continue;
      }
      auto& event = std::get<lm_bridge::SseEvent>(item);
      // The id is recorded even for events that carry no message, so a reconnect resumes after
      // them.
      if (last_event_id != nullptr && !event.id.empty()) *last_event_id = event.id;
      // Only events with data, and either no name or the name "message", carry JSON-RPC.
      if (event.data.empty() || (!event.event.empty() && event.event != "message")) continue;
      auto parsed = json_rpc::parse(event.data, stop_.get());
      if (!parsed && parsed.error().kind == json_rpc::ParseFailure::Kind::TooManyValues) {
        // What else the stream brings is not read: its sender has shown what it sends.
        refused = StreamBreak{parsed.error().text, true};
        break;
      }
      if (!parsed) {
        platform::log_debug(kStreamableHttpTransportLog,
                            "event stream: an event that is no message: {}", parsed.error().text);
        continue;
      }
      deliver(std::move(*parsed));
    }
    items.clear();
  };
  for (;;) {
    auto chunk = body.read_chunk();
    // A read error ends the stream without marking it refused.
    if (!chunk) return tl::unexpected(StreamBreak{chunk.error().message});
    // An empty chunk optional marks the end of the body.
    if (!*chunk) break;
    parser.feed(**chunk, items);
    handle();
    if (refused) return tl::unexpected(std::move(*refused));
  }
  // Flushes any event still held by the parser at the end of the body.
  parser.finish(items);
  handle();
  if (refused) return tl::unexpected(std::move(*refused));
  return {};
}

// Keeps the server's event stream open for the whole session, reconnecting with the last event id.
// Failed opens back off for 1 s, then 2 s, and are given up after the third in a row.
void StreamableHttpTransport::keep_event_stream() {
  std::optional<std::string> last_event_id;
  int failures = 0;
  while (!closed_) {
    const auto id = session();
    if (!id) return;
    const auto opened_at = std::chrono::steady_clock::now();
    auto stream = client_.get_stream(*id, last_event_id, stop_);
    if (!stream) {
      if (closed_) return;
      const auto& error = stream.error();
      // The server offers no event stream, so none is asked for again.
      if (error.kind == HttpExchangeError::Kind::NoEventStream) return;
      if (ends_session(error, true)) {
        finish("transport closed: " + error.display());
        return;
      }
      platform::log_debug(kStreamableHttpTransportLog, "event stream: {}", error.display());
      if (++failures >= kMaxStreamFailures) return;
      // wait_for returns true when stop_ is set, which ends the loop at once.
      if (stop_->wait_for(std::chrono::seconds(1) * (1 << (failures - 1)))) return;
      continue;
    }
    auto ended = read_events(**stream, &last_event_id);
    // A refused stream counts as a failure; any other end resets the count, so a stream that
    // merely breaks off is reopened without limit.
    if (!ended && ended.error().refused) {
      platform::log_warn(kStreamableHttpTransportLog,
                         "the server's event stream sent an event of more than {} values; the "
                         "stream is closed",
                         conversation::kMaxStoredNodes);
      if (++failures >= kMaxStreamFailures) return;
    } else {
      failures = 0;
      if (!ended)
        platform::log_debug(kStreamableHttpTransportLog, "event stream broke off: {}",
                            ended.error().why);
    }
    // A server that ends the stream at once is not asked again at once.
    if (std::chrono::steady_clock::now() - opened_at < std::chrono::seconds(1) &&
        stop_->wait_for(std::chrono::seconds(1))) {
      // The transport stopped during the pause.
      return;
    }
  }
}

void StreamableHttpTransport::close() {
  std::lock_guard close_lock(close_mutex_);
  if (ended_) return;
  ended_ = true;
  // Read before finish(), so the session can still be deleted after the workers end.
  const auto id = session();
  // Marks the transport closed first, so spawn() adds no worker after the swap below.
  finish("transport closed");
  std::vector<Worker> workers;
  {
    std::lock_guard lock(workers_mutex_);
    workers.swap(workers_);
  }
  // Joined outside workers_mutex_; stop_ being set cancels the exchanges these threads wait on.
  for (auto& worker : workers) worker.thread.join();
  if (id) {
    // The session is deleted only after every worker has finished with it; a failure is only
    // logged.
    auto ended = client_.delete_session(*id);
    if (!ended)
      platform::log_debug(kStreamableHttpTransportLog, "ending the session: {}",
                          ended.error().display());
  }
}

}  // namespace quorvel::mcp_client
