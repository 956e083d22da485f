#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "mcp_client/mcp_event.h"

namespace quorvel::mcp_client {

namespace detail {
struct ChannelState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<McpEvent> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
  // No more sends are taken; what is queued is still received.
  bool sealed = false;
  // Events taken so far, and of those the ones whose handling is over: an event counts as handled
  // once its receiver asks for the next one.
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t handled = 0;
  std::function<void()> on_handled;
};
}  // namespace detail

// The sending end of the unbounded event channel. Copies are further sending ends; the channel
// ends for its receiver when the last one is gone. Sending never blocks and never fails: an event
// for a channel whose receiver is gone is dropped. A ToolsRemoved takes the tools it names out of
// the server's ToolsAdded events still queued, so a receiver held up while a server restarts
// keeps no tools of the sessions that ended meanwhile (the events themselves stay, emptied).
class EventSender {
 public:
  EventSender(const EventSender& other);
  EventSender& operator=(const EventSender& other);
  EventSender(EventSender&& other) noexcept;
  EventSender& operator=(EventSender&& other) noexcept;
  ~EventSender();

  // The event's number in the channel, counted from 1; 0 when it was dropped.
  std::uint64_t send(McpEvent event) const;

  // Whether the receiver is done with event `number` (as send gave it): it has asked for a later
  // event, or it is gone and never will. A dropped event (0) counts as done.
  [[nodiscard]] bool is_handled(std::uint64_t number) const;

 private:
  friend class EventReceiver;
  explicit EventSender(std::shared_ptr<detail::ChannelState> state);
  void release();

  std::shared_ptr<detail::ChannelState> state_;
};

// The one receiving end.
class EventReceiver {
 public:
  // A new channel: its receiver and a first sending end.
  [[nodiscard]] static std::pair<EventReceiver, EventSender> channel();

  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept = default;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  ~EventReceiver();

  // The next event, waiting for it; none once every sender is gone (or the channel is sealed) and
  // the queue is empty, or after close().
  [[nodiscard]] std::optional<McpEvent> receive();
  // The next event if one is queued.
  [[nodiscard]] std::optional<McpEvent> try_receive();

  // Called, on the receiving thread, each time events become handled: when receive() or
  // try_receive() is called again after an event was taken.
  void on_handled(std::function<void()> callback);

  // Ends the channel from this side: a waiting receive() returns none, later sends are dropped.
  // For a consumer that must stop while servers still hold senders; safe from another thread
  // while receive() waits.
  void close();

  // Ends the channel from this side once what is queued has been received: later sends are
  // dropped, receive() gives the queued events and then none. For a consumer that must handle
  // what its servers reported on their way out; safe from another thread while receive() waits.
  void seal();

 private:
  explicit EventReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState> state_;
};

}  // namespace quorvel::mcp_client
