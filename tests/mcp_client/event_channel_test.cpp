// The channel on which servers report to the front end: it ends for the receiver when the last
// sender is gone, a closed receiver drops what is queued and everything after, a sealed one
// still hands out what was queued before it ends, and a sender learns when the receiver is done
// with an event.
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

TEST(EventChannelTest, AnEventIsHandledOnceTheReceiverAsksForTheNextOne) {
  auto [receiver, sender] = EventReceiver::channel();
  int told = 0;
  receiver.on_handled([&told] { ++told; });
  const auto first = sender.send(status_of("a"));
  const auto second = sender.send(status_of("b"));
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_TRUE(sender.is_handled(0));
  EXPECT_FALSE(sender.is_handled(first));

  EXPECT_EQ(server_of(receiver.receive()), "a");
  // Taken but still being handled.
  EXPECT_FALSE(sender.is_handled(first));
  EXPECT_EQ(server_of(receiver.try_receive()), "b");
  EXPECT_TRUE(sender.is_handled(first));
  EXPECT_FALSE(sender.is_handled(second));
  EXPECT_EQ(told, 1);
  EXPECT_EQ(server_of(receiver.try_receive()), "(none)");
  EXPECT_TRUE(sender.is_handled(second));
  EXPECT_EQ(told, 2);

  // Nothing is left to handle an event sent to a closed channel.
  const auto queued = sender.send(status_of("c"));
  receiver.close();
  EXPECT_TRUE(sender.is_handled(queued));
  EXPECT_EQ(sender.send(status_of("d")), 0u);
}

}  // namespace
}  // namespace quorvel::mcp_client
