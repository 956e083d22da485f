// The channel on which servers report to the front end: it ends for the receiver when the last
// sender is gone, a closed receiver drops what is queued and everything after, and a sealed one
// still hands out what was queued before it ends.
#include "mcp_client/event_channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvel::mcp_client {
namespace {

McpEvent status_of(const std::string& server) {
  return StatusChanged{server, ServerStatus::connected(), std::nullopt};
}

std::string server_of(const std::optional<McpEvent>& event) {
  return event ? std::visit([](const auto& e) { return e.server; }, *event) : "(none)";
}

TEST(EventChannelTest, EndsWithItsSendersOrItsReceiver) {
  {
    auto [receiver, sender] = EventReceiver::channel();
    auto second = std::make_optional(sender);
    sender.send(status_of("a"));
    { auto gone = std::move(sender); }
    second->send(status_of("b"));
    second.reset();
    // Queued events outlive their senders.
    EXPECT_EQ(server_of(receiver.receive()), "a");
    EXPECT_EQ(server_of(receiver.receive()), "b");
    EXPECT_EQ(server_of(receiver.receive()), "(none)");
  }
  {
    auto [receiver, sender] = EventReceiver::channel();
    sender.send(status_of("queued"));
    receiver.close();
    sender.send(status_of("late"));
    EXPECT_EQ(server_of(receiver.receive()), "(none)");
  }
  {
    auto [receiver, sender] = EventReceiver::channel();
    sender.send(status_of("queued"));
    receiver.seal();
    sender.send(status_of("late"));
    EXPECT_EQ(server_of(receiver.receive()), "queued");
    EXPECT_EQ(server_of(receiver.receive()), "(none)");
  }
}

TEST(EventChannelTest, SealingWakesAWaitingReceiver) {
  auto [receiver, sender] = EventReceiver::channel();
  std::optional<McpEvent> got = status_of("never");
  std::thread waiting([&receiver = receiver, &got] { got = receiver.receive(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  receiver.seal();
  waiting.join();
  EXPECT_EQ(server_of(got), "(none)");
}

}  // namespace
}  // namespace quorvel::mcp_client
