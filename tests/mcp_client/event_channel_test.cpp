// The channel on which servers report to the front end: it ends for the receiver when the last
// sender is gone, a closed receiver drops what is queued and everything after, a sealed one
// still hands out what was queued before it ends, and a sender learns when the receiver is done
// with an event. A removal frees the tools of additions of the same server still queued.
#include "mcp_client/event_channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "agent_core/tools/scripted_tool.h"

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

// A tool object named `name`; what `alive` watches goes with it.
agent_core::ToolHandle tool_named(
    const std::string& name, std::vector<std::weak_ptr<const agent_core::ToolHandler>>& alive) {
  auto tool = std::make_shared<const agent_core::testing::ScriptedTool>(
      agent_core::testing::ScriptedTool::Options{.name = name});
  alive.push_back(tool);
  return tool;
}

TEST(EventChannelTest, ARemovalFreesTheToolsOfAnAdditionStillQueued) {
  auto [receiver, sender] = EventReceiver::channel();
  std::vector<std::weak_ptr<const agent_core::ToolHandler>> alive;
  // The front end takes nothing while the server restarts three times.
  for (int session = 0; session < 3; ++session) {
    sender.send(ToolsAdded{"s", {tool_named("mcp__s__a", alive), tool_named("mcp__s__b", alive)}});
    sender.send(ToolsRemoved{"s", {"mcp__s__a", "mcp__s__b"}});
  }
  sender.send(ToolsAdded{"other", {tool_named("mcp__s__a", alive)}});
  sender.send(ToolsRemoved{"s", {"mcp__s__a"}});
  for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(alive[i].expired()) << i;
  EXPECT_FALSE(alive[6].expired());

  // The events still come, in order: the additions emptied, the first removal whole, and the
  // later ones without the names it removes already.
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 8; ++i) {
    auto event = receiver.try_receive();
    ASSERT_TRUE(event) << i;
    if (auto* added = std::get_if<ToolsAdded>(&*event)) sizes.push_back(added->tools.size());
    if (auto* removed = std::get_if<ToolsRemoved>(&*event)) sizes.push_back(removed->names.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 2, 0, 0, 0, 0, 1, 0}));
}

}  // namespace
}  // namespace quorvel::mcp_client
