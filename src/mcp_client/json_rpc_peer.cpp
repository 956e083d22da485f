/*
 * JsonRpcPeer runs the client side of a JSON-RPC connection. A request files a Slot under a fresh
 * id in pending_, sends, and then waits on the slot's flag and the caller's flag. The transport
 * callbacks set in start fill that slot through complete, or fail every pending slot through
 * on_closed. The server's requests get replies queued for the responder thread, which sends them
 * in order. mutex_ guards the ids, pending_, the close reason and the fault. replies_mutex_ guards
 * the reply queue and its flags, and close_mutex_ lets close run once.
 */
#include "mcp_client/json_rpc_peer.h"

#include <fmt/format.h>
#include <poll.h>

#include <cerrno>
#include <vector>

#include "mcp_client/json_rpc.h"
#include "platform/log.h"

namespace quorvel::mcp_client {
namespace {

constexpr std::string_view kJsonRpcPeerLog = "mcp_client::json_rpc";

// How long an answer to a server's request may take to go out.
constexpr std::chrono::seconds kReplyLimit{30};

}  // namespace

std::string RpcFailure::display() const {
  if (kind == Kind::Rpc) return fmt::format("Mcp error: {}: {}", code, message);
  return message;
}

JsonRpcPeer::JsonRpcPeer(std::unique_ptr<McpTransport> transport)
    : transport_(std::move(transport)) {}

JsonRpcPeer::~JsonRpcPeer() {
  close();
}

// The callbacks capture `this`, so the transport must stop calling them before the peer goes;
// close() closes the transport before anything else. If the transport fails to start, the
// responder thread keeps running until close() joins it.
tl::expected<void, RpcFailure> JsonRpcPeer::start() {
  TransportCallbacks callbacks;
  callbacks.on_message = [this](nlohmann::json message) { on_message(std::move(message)); };
  callbacks.on_request_failed = [this](const nlohmann::json& id, TransportError error) {
    on_request_failed(id, error);
  };
  callbacks.on_fault = [this](const std::string& reason) { end_session(reason); };
  callbacks.on_closed = [this](const std::string& reason) { on_closed(reason); };
  try {
    responder_ = std::thread([this] { answer_server(); });
  } catch (const std::system_error& e) {
    return tl::unexpected(RpcFailure{RpcFailure::Kind::Transport, e.what()});
  }
  auto started = transport_->start(std::move(callbacks));
  if (!started) {
    return tl::unexpected(RpcFailure{RpcFailure::Kind::Transport, started.error().message});
  }
  return {};
}

tl::expected<nlohmann::json, RpcFailure> JsonRpcPeer::request(std::string_view method,
                                                              const nlohmann::json& params,
                                                              const platform::Deadline& deadline,
                                                              const platform::CancelFlag* cancel) {
  // The slot is shared so that complete or on_closed can still fill it after `forget` has removed
  // it from pending_.
  auto slot = std::make_shared<Slot>();
  std::int64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    // The check and the insert share the lock under which on_closed sets closed_ and empties
    // pending_. A request therefore either sees the peer closed or gets its slot failed, and never
    // waits on a slot nobody will fill.
    if (closed_->is_set()) {
      return tl::unexpected(RpcFailure{RpcFailure::Kind::Closed, closed_reason_});
    }
    id = next_id_++;
    pending_[id] = slot;
  }
  auto forget = [&] {
    std::lock_guard lock(mutex_);
    pending_.erase(id);
  };

  auto sent = transport_->send(json_rpc::request(id, method, params), deadline, cancel);
  if (!sent) {
    forget();
    // A send that found the transport closed is Closed; otherwise a passed deadline makes it
    // TimedOut, and anything else is Transport.
    const bool late = platform::deadline_passed(deadline);
    return tl::unexpected(RpcFailure{sent.error().closed ? RpcFailure::Kind::Closed
                                     : late              ? RpcFailure::Kind::TimedOut
                                                         : RpcFailure::Kind::Transport,
                                     sent.error().message});
  }

  // Without the flags' descriptors (none could be made) the wait looks again every so often.
  const bool pollable = slot->ready.wait_fd() >= 0 && (cancel == nullptr || cancel->wait_fd() >= 0);
  for (;;) {
    int ready = 1;
    if (pollable) {
      pollfd fds[2] = {{slot->ready.wait_fd(), POLLIN, 0},
                       {cancel != nullptr ? cancel->wait_fd() : -1, POLLIN, 0}};
      // poll wakes on the answer, the cancel flag or the deadline's time-out, and returns 0 when
      // the time runs out.
      ready = ::poll(fds, 2, platform::poll_timeout_ms(deadline));
      if (ready < 0 && errno == EINTR) continue;
    } else {
      // In this fallback `ready` stays 1, so only the flags and the deadline check below end the
      // wait.
      slot->ready.wait_for(std::chrono::milliseconds(20));
    }
    if (slot->ready.is_set()) break;
    const bool cancelled = cancel != nullptr && cancel->is_set();
    if (cancelled || ready == 0 || platform::deadline_passed(deadline)) {
      // The id leaves pending_ before the exchange is abandoned, so an answer that arrives later
      // finds no slot and complete drops it.
      forget();
      transport_->abandon(nlohmann::json(id));
      // complete may have taken the slot just before `forget`; it writes the outcome under this
      // mutex, so checking here catches it.
      std::lock_guard lock(slot->mutex);
      // The answer may have slipped in meanwhile; it is taken then.
      if (slot->outcome) break;
      if (cancelled) return tl::unexpected(RpcFailure{RpcFailure::Kind::Cancelled, "cancelled"});
      return tl::unexpected(RpcFailure{RpcFailure::Kind::TimedOut, "request timed out"});
    }
    // A poll error other than EINTR pauses 20 ms so the loop does not spin.
    if (ready < 0) slot->ready.wait_for(std::chrono::milliseconds(20));
  }
  std::lock_guard lock(slot->mutex);
  // The exchange carries the same deadline, so its own time-out can arrive a moment before ours:
  // it is still this request's time running out, not a fault of the transport.
  if (!*slot->outcome && slot->outcome->error().kind == RpcFailure::Kind::Transport &&
      platform::deadline_passed(deadline)) {
    return tl::unexpected(RpcFailure{RpcFailure::Kind::TimedOut, "request timed out"});
  }
  return std::move(*slot->outcome);
}

// Nothing is waited for after sending. A failed send is Closed or Transport, never TimedOut, even
// when the deadline has passed.
tl::expected<void, RpcFailure> JsonRpcPeer::notify(std::string_view method,
                                                   const nlohmann::json& params,
                                                   const platform::Deadline& deadline,
                                                   const platform::CancelFlag* cancel) {
  auto sent = transport_->send(json_rpc::notification(method, params), deadline, cancel);
  if (!sent) {
    return tl::unexpected(
        RpcFailure{sent.error().closed ? RpcFailure::Kind::Closed : RpcFailure::Kind::Transport,
                   sent.error().message});
  }
  return {};
}

// Only the first of complete, on_closed or `forget` to take the id under mutex_ owns the slot. An
// unknown id, whether given up or never sent, is ignored.
void JsonRpcPeer::complete(std::int64_t id, tl::expected<nlohmann::json, RpcFailure> outcome) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    auto found = pending_.find(id);
    if (found == pending_.end()) return;
    slot = std::move(found->second);
    pending_.erase(found);
  }
  {
    std::lock_guard lock(slot->mutex);
    // The outcome is stored before `ready` is set, so a waiter that sees the flag always finds an
    // outcome.
    slot->outcome = std::move(outcome);
  }
  slot->ready.set();
}

void JsonRpcPeer::on_message(nlohmann::json message) {
  const json_rpc::Incoming in = json_rpc::classify(message);
  switch (in.kind) {
    case json_rpc::Incoming::Kind::Result:
    case json_rpc::Incoming::Kind::Error: {
      // This peer only issues integer ids, so an answer with any other id cannot be one of its
      // requests.
      if (!in.id.is_number_integer()) return;
      const auto id = in.id.get<std::int64_t>();
      if (in.kind == json_rpc::Incoming::Kind::Result) {
        complete(id, in.result);
      } else {
        complete(
            id, tl::unexpected(RpcFailure{RpcFailure::Kind::Rpc, in.error_message, in.error_code}));
      }
      return;
    }
    case json_rpc::Incoming::Kind::Request: {
      // The reply is built before taking the lock, so the lock covers only the queue.
      nlohmann::json reply = in.method == "ping" ? json_rpc::result(in.id, nlohmann::json::object())
                                                 : json_rpc::error(in.id, json_rpc::kMethodNotFound,
                                                                   "Method not found");
      {
        std::lock_guard lock(replies_mutex_);
        // Once the queue has overflowed or the peer is stopping, further server requests go
        // unanswered.
        if (flooded_ || stopping_) return;
        if (replies_.size() < kMaxQueuedReplies) {
          replies_.push_back(std::move(reply));
          replies_changed_.notify_one();
          return;
        }
        // For example, a request arriving while 256 replies still wait overflows the queue and
        // ends the session.
        flooded_ = true;
        // The session is over: what it still owed is never sent.
        std::deque<nlohmann::json>().swap(replies_);
      }
      // This call runs outside replies_mutex_, because end_session takes mutex_ and calls into the
      // transport.
      end_session(kTooManyRequests);
      return;
    }
    case json_rpc::Incoming::Kind::Notification:
      platform::log_debug(kJsonRpcPeerLog, "notification {}", in.method);
      return;
    case json_rpc::Incoming::Kind::Invalid:
      platform::log_debug(kJsonRpcPeerLog, "a message that is no JSON-RPC message");
      return;
  }
}

void JsonRpcPeer::on_request_failed(const nlohmann::json& id, const TransportError& error) {
  // A failure for an id this peer did not issue has no slot to fail.
  if (!id.is_number_integer()) return;
  complete(
      id.get<std::int64_t>(),
      tl::unexpected(RpcFailure{
          error.closed ? RpcFailure::Kind::Closed : RpcFailure::Kind::Transport, error.message}));
}

// The slots are failed after the lock is released, and each is set under its own mutex and then
// flagged, as complete does.
void JsonRpcPeer::on_closed(const std::string& reason) {
  std::map<std::int64_t, std::shared_ptr<Slot>> orphans;
  std::string why;
  {
    std::lock_guard lock(mutex_);
    // The first reason is the one that says what happened; closing afterwards adds nothing.
    if (!closed_->is_set())
      closed_reason_ = reason.empty() ? std::string("transport closed") : reason;
    why = closed_reason_;
    orphans.swap(pending_);
    closed_->set();
  }
  for (auto& [id, slot] : orphans) {
    {
      std::lock_guard lock(slot->mutex);
      slot->outcome = tl::unexpected(RpcFailure{RpcFailure::Kind::Closed, why});
    }
    slot->ready.set();
  }
}

// A peer that is already closed keeps its state, so fault_ holds only the reason of the first
// session end made here.
void JsonRpcPeer::end_session(std::string_view reason) {
  std::vector<std::int64_t> ids;
  {
    std::lock_guard lock(mutex_);
    if (closed_->is_set()) return;
    fault_ = std::string(reason);
    for (const auto& [id, slot] : pending_) ids.push_back(id);
  }
  // The requests fail with the reason first, so that their exchanges, stopped next, cannot
  // report a failure of their own in its place.
  on_closed(std::string(reason));
  for (const auto id : ids) transport_->abandon(nlohmann::json(id));
}

std::optional<std::string> JsonRpcPeer::fault() const {
  std::lock_guard lock(mutex_);
  return fault_;
}

// Replies go out one at a time, each within kReplyLimit and without a cancel flag; a failed send
// is only logged and the loop goes on. Once stopping_ is set, the replies still queued are
// dropped.
void JsonRpcPeer::answer_server() {
  for (;;) {
    nlohmann::json reply;
    {
      std::unique_lock lock(replies_mutex_);
      replies_changed_.wait(lock, [&] { return stopping_ || !replies_.empty(); });
      if (stopping_) return;
      reply = std::move(replies_.front());
      replies_.pop_front();
    }
    auto sent = transport_->send(reply, platform::deadline_after(kReplyLimit), nullptr);
    if (!sent)
      platform::log_debug(kJsonRpcPeerLog, "answering the server: {}", sent.error().message);
  }
}

// The transport closes first, then the pending requests fail, and the responder stops last.
// Joining can wait for a reply send already under way, for up to kReplyLimit.
void JsonRpcPeer::close() {
  std::lock_guard close_lock(close_mutex_);
  if (ended_) return;
  ended_ = true;
  transport_->close();
  on_closed("transport closed");
  {
    std::lock_guard lock(replies_mutex_);
    stopping_ = true;
    replies_changed_.notify_all();
  }
  if (responder_.joinable()) responder_.join();
}

bool JsonRpcPeer::is_closed() const {
  // The transport may report itself closed before its on_closed callback has set closed_, so both
  // are checked.
  return closed_->is_set() || transport_->is_closed();
}

}  // namespace quorvel::mcp_client
