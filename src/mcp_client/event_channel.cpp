#include "mcp_client/event_channel.h"

#include <set>
#include <string>
#include <vector>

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

namespace {

// A removal of a server's tools settles what still waits in the queue: the tools it names are
// taken out of the server's ToolsAdded events not received yet (they would be registered only to
// be removed), and go to `dropped`. A receiver held up for long (the front end waits for the
// agent, which a run holds to its end) would otherwise keep the tools of every session of a
// server that restarts. The removal itself still goes, for what was registered before, less the
// names that a removal already queued takes away with nothing registering them again after it.
void settle_removal(std::deque<McpEvent>& queue, ToolsRemoved& removed,
                    std::vector<agent_core::ToolHandle>& dropped) {
  const std::set<std::string, std::less<>> names(removed.names.begin(), removed.names.end());
  std::set<std::string, std::less<>> removed_before;
  for (auto& event : queue) {
    if (event_server(event) != removed.server) continue;
    if (auto* added = std::get_if<ToolsAdded>(&event)) {
      std::vector<agent_core::ToolHandle> kept;
      for (auto& tool : added->tools) {
        (names.contains(tool->name()) ? dropped : kept).push_back(std::move(tool));
      }
      added->tools = std::move(kept);
      for (const auto& tool : added->tools) removed_before.erase(tool->name());
    } else if (const auto* auth = std::get_if<AuthToolRegistered>(&event)) {
      removed_before.erase(auth->tool->name());
    } else if (const auto* removal = std::get_if<ToolsRemoved>(&event)) {
      removed_before.insert(removal->names.begin(), removal->names.end());
    }
  }
  std::erase_if(removed.names,
                [&](const std::string& name) { return removed_before.contains(name); });
}

}  // namespace

std::uint64_t EventSender::send(McpEvent event) const {
  if (!state_) return 0;
  // Tools a removal takes out of the queue are let go once the lock is.
  std::vector<agent_core::ToolHandle> dropped;
  std::lock_guard lock(state_->mutex);
  if (state_->receiver_gone || state_->sealed) return 0;
  if (auto* removed = std::get_if<ToolsRemoved>(&event)) {
    settle_removal(state_->queue, *removed, dropped);
  }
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
