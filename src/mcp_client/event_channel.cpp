#include "mcp_client/event_channel.h"

namespace quorvel::mcp_client {

const std::string& event_server(const McpEvent& event) {
  return std::visit([](const auto& e) -> const std::string& { return e.server; }, event);
}

EventSender::EventSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

EventSender::EventSender(const EventSender& other) : EventSender(other.state_) {}

EventSender& EventSender::operator=(const EventSender& other) {
  if (this != &other) {
    EventSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

EventSender::EventSender(EventSender&& other) noexcept : state_(std::move(other.state_)) {}

EventSender& EventSender::operator=(EventSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

EventSender::~EventSender() {
  release();
}

void EventSender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->changed.notify_all();
  }
  state_.reset();
}

std::uint64_t EventSender::send(McpEvent event) const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  if (state_->receiver_gone || state_->sealed) return 0;
  state_->queue.push_back(std::move(event));
  state_->changed.notify_one();
  return ++state_->sent;
}

bool EventSender::is_handled(std::uint64_t number) const {
  if (!state_ || number == 0) return true;
  std::lock_guard lock(state_->mutex);
  return state_->receiver_gone || state_->handled >= number;
}

namespace {

// Marks what was taken before as handled; the callback to run then, if any.
std::function<void()> finish_taken(detail::ChannelState& state) {
  if (state.handled == state.received) return nullptr;
  state.handled = state.received;
  return state.on_handled;
}

void run(const std::function<void()>& callback) {
  if (callback) callback();
}

}  // namespace

std::pair<EventReceiver, EventSender> EventReceiver::channel() {
  auto state = std::make_shared<detail::ChannelState>();
  return {EventReceiver(state), EventSender(state)};
}

EventReceiver::~EventReceiver() {
  close();
}

std::optional<McpEvent> EventReceiver::receive() {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  if (auto callback = finish_taken(*state_)) {
    lock.unlock();
    run(callback);
    lock.lock();
  }
  state_->changed.wait(lock, [&] {
    return !state_->queue.empty() || state_->senders == 0 || state_->receiver_gone ||
           state_->sealed;
  });
  if (state_->receiver_gone || state_->queue.empty()) return std::nullopt;
  McpEvent event = std::move(state_->queue.front());
  state_->queue.pop_front();
  ++state_->received;
  return event;
}

std::optional<McpEvent> EventReceiver::try_receive() {
  if (!state_) return std::nullopt;
  std::function<void()> callback;
  std::optional<McpEvent> event;
  {
    std::lock_guard lock(state_->mutex);
    callback = finish_taken(*state_);
    if (!state_->receiver_gone && !state_->queue.empty()) {
      event = std::move(state_->queue.front());
      state_->queue.pop_front();
      ++state_->received;
    }
  }
  run(callback);
  return event;
}

void EventReceiver::on_handled(std::function<void()> callback) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->on_handled = std::move(callback);
}

void EventReceiver::seal() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->sealed = true;
  state_->changed.notify_all();
}

void EventReceiver::close() {
  if (!state_) return;
  std::deque<McpEvent> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    dropped.swap(state_->queue);
    state_->changed.notify_all();
  }
}

}  // namespace quorvel::mcp_client
