/*
 * Checks tool_call::execute_cancellable: the callable it returns runs nothing until invoked, then
 * reports a bare Running event, the tool's own progress and one ToolFinished that carries the
 * after_call hook's output. A cancel flag set mid-run answers at once with a "Tool execution
 * cancelled" error and drops any event the tool emits afterwards. A flag set before the start runs
 * nothing, and one set after the finish changes nothing. A thrown exception becomes an error
 * result. EventLog gathers events under a mutex, because tools emit from worker threads while the
 * test thread reads snapshots.
 */
#include "agent_core/agent_loop/single_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "agent_core/tools/scripted_tool.h"
#include "platform/cancel_flag.h"

namespace quorvel::agent_core {
namespace {

using testing::scripted_tool;
using testing::ScriptedTool;

// Collects events from any thread.
struct EventLog {
  // Guards events, because the sink may run on the tool's worker thread while the test thread
  // calls snapshot.
  std::mutex mutex;
  std::vector<ToolEvent> events;

  ToolEventSink sink() {
    return [this](ToolEvent event) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    };
  }
  // Returns a copy taken under the lock, so assertions never iterate while a late emit appends.
  std::vector<ToolEvent> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// The bare Running progress that a call reports on start, with no text and the given call id.
ToolProgress running(const std::string& id) {
  return ToolProgress{ToolStatus::Running, std::nullopt, std::nullopt, id};
}

TEST(SingleCallTest, ReportsStartAndTheHookedResult) {
  EventLog log;
  auto hooks = std::make_shared<ToolHooks>();
  // Appends a text part built from the name and the dumped args, so the result shows that the hook
  // ran and what it was given.
  hooks->after_call = [](const std::string& name, const nlohmann::json& args, ToolOutput output) {
    output.content.push_back(conversation::ContentPart::text("|" + name + args.dump()));
    return output;
  };
  ToolContext context;
  context.event_sink = log.sink();
  context.hooks = hooks;
  auto tool =
      scripted_tool({.name = "echo",
                     .body = [](const nlohmann::json& args, const ToolContext& ctx,
                                const std::string& id, const platform::CancelFlag&) {
                       ctx.emit(ToolProgress{ToolStatus::Running, "chunk", std::nullopt, id});
                       return ToolOutput::success(args.value("say", ""));
                     }});
  auto cancel = std::make_shared<platform::CancelFlag>();
  auto pending =
      tool_call::execute_cancellable(tool, context, cancel, "c1", "echo", {{"say", "hi"}});
  // The returned callable is lazy: the tool and the event sink stay untouched until it is invoked.
  EXPECT_EQ(tool->calls(), 0) << "creating the operation runs nothing";
  EXPECT_TRUE(log.snapshot().empty());

  const CallResult result = pending();
  EXPECT_EQ(result.call_id, "c1");
  // text() joins the parts: the tool's "hi" plus the hook's "|echo" and the args dump {"say":"hi"}
  // give the expected string.
  EXPECT_EQ(result.output.text(), "hi|echo{\"say\":\"hi\"}");
  const auto events = log.snapshot();
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0], ToolEvent(running("c1")));
  EXPECT_EQ(events[1], ToolEvent(ToolProgress{ToolStatus::Running, "chunk", std::nullopt, "c1"}));
  // The finished event carries result.output, which is the hooked output, not the tool's raw "hi".
  EXPECT_EQ(events[2], ToolEvent(ToolFinished{ToolStatus::Completed, "c1", result.output}));
}

TEST(SingleCallTest, CancellationAnswersAtOnceAndDropsTheToolsLateEvents) {
  EventLog log;
  ToolContext context;
  context.event_sink = log.sink();
  // release holds the tool inside its body, and entered tells the test that the body has begun.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  auto tool = scripted_tool(
      {.name = "stuck",
       .body = [released, &entered](const nlohmann::json&, const ToolContext& ctx,
                                    const std::string& id, const platform::CancelFlag&) {
         entered.set_value();
         // Ignores the flag on purpose: the call must not wait for it.
         released.wait();
         ctx.emit(ToolProgress{ToolStatus::Running, "late", std::nullopt, id});
         return ToolOutput::success("too late");
       }});
  auto cancel = std::make_shared<platform::CancelFlag>();
  auto pending = tool_call::execute_cancellable(tool, context, cancel, "c9", "stuck", {});
  // Invoked on its own thread, because pending blocks until the call ends or is cancelled.
  auto result = std::async(std::launch::async, pending);
  // Cancelling only after entry tests the mid-run path, not the pre-start path covered by
  // AFlagSetBeforeTheStartRunsNothing.
  entered.get_future().wait();
  cancel->set();
  // The 10-second bound turns a call that waits for the stuck tool into a test failure instead of
  // a hang.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const CallResult answer = result.get();
  EXPECT_EQ(answer.output, ToolOutput::error("Tool execution cancelled"));
  release.set_value();

  const auto events = log.snapshot();
  // Only Running and the Failed finish are logged; the tool has not emitted "late" yet.
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[1], ToolEvent(ToolFinished{ToolStatus::Failed, "c9", answer.output}));
  // Give the released tool time to try its late event; it must be dropped.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log.snapshot().size(), 2U);
}

TEST(SingleCallTest, AHookThatClearsTheErrorMakesACancelledCallCompleted) {
  EventLog log;
  auto hooks = std::make_shared<ToolHooks>();
  // Clearing is_error turns even the cancellation error into a non-error output, so the call ends
  // as Completed.
  hooks->after_call = [](const std::string&, const nlohmann::json&, ToolOutput output) {
    output.is_error = false;
    return output;
  };
  ToolContext context;
  context.event_sink = log.sink();
  context.hooks = hooks;
  auto tool = scripted_tool({.name = "waits",
                             .body = [](const nlohmann::json&, const ToolContext&,
                                        const std::string&, const platform::CancelFlag& cancel) {
                               cancel.wait_for(std::chrono::seconds(30));
                               return ToolOutput::success("noticed");
                             }});
  auto cancel = std::make_shared<platform::CancelFlag>();
  auto pending = tool_call::execute_cancellable(tool, context, cancel, "c2", "waits", {});
  auto result = std::async(std::launch::async, pending);
  // Polls until the Running event appears, so the flag is set only after the call has started.
  while (log.snapshot().empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  cancel->set();
  const CallResult answer = result.get();
  // Either side may win when both are there; the event always shows the hooked output.
  EXPECT_FALSE(answer.output.is_error);
  // The tool wakes on the same flag, so either the cancellation answer or the tool's "noticed" can
  // win the race.
  EXPECT_TRUE(answer.output.text() == "Tool execution cancelled" ||
              answer.output.text() == "noticed");
  EXPECT_EQ(log.snapshot().back(),
            ToolEvent(ToolFinished{ToolStatus::Completed, "c2", answer.output}));
}

TEST(SingleCallTest, AFlagSetBeforeTheStartRunsNothing) {
  EventLog log;
  ToolContext context;
  context.event_sink = log.sink();
  auto tool = scripted_tool({.name = "quick"});
  auto cancel = std::make_shared<platform::CancelFlag>();
  // Set before the callable is invoked, so the tool body never runs.
  cancel->set();
  const CallResult answer = tool_call::execute_cancellable(tool, context, cancel, "c3", "quick",
                                                           nlohmann::json::object())();
  EXPECT_EQ(tool->calls(), 0);
  EXPECT_EQ(answer.output, ToolOutput::error("Tool execution cancelled"));
  // It never started, so it never reported Running; it still ends like a cancelled call.
  const auto events = log.snapshot();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0], ToolEvent(ToolFinished{ToolStatus::Failed, "c3", answer.output}));
}

TEST(SingleCallTest, AFlagSetAfterTheToolFinishedChangesNothing) {
  auto tool = scripted_tool({.name = "quick"});
  auto cancel = std::make_shared<platform::CancelFlag>();
  const CallResult answer =
      tool_call::execute_cancellable(tool, ToolContext{}, cancel, "c4", "quick", {{"a", 1}})();
  cancel->set();
  // The default scripted body echoes the tool name and the dumped args, and setting the flag
  // afterwards leaves this success untouched.
  EXPECT_EQ(answer.output, ToolOutput::success("quick {\"a\":1}"));
}

TEST(SingleCallTest, AThrowingToolBecomesAnErrorResult) {
  EventLog log;
  ToolContext context;
  context.event_sink = log.sink();
  auto tool =
      scripted_tool({.name = "throws",
                     .body = [](const nlohmann::json&, const ToolContext&, const std::string&,
                                const platform::CancelFlag&) -> ToolOutput {
                       // The exception is caught and its message is wrapped in the "tool task
                       // panicked" error text.
                       throw std::logic_error("broken invariant");
                     }});
  const CallResult answer = tool_call::execute_cancellable(
      tool, context, std::make_shared<platform::CancelFlag>(), "c5", "throws", {})();
  EXPECT_EQ(answer.output,
            ToolOutput::error("Tool execution failed: tool task panicked: broken invariant"));
  EXPECT_EQ(log.snapshot().back(),
            ToolEvent(ToolFinished{ToolStatus::Failed, "c5", answer.output}));
}

TEST(SingleCallTest, ReadyResultCompletesWithItsPairAndSendsNothing) {
  const CallResult pair{"c6", ToolOutput::error("Tool \"x\" not found")};
  // ready_result wraps an already known pair; it takes no context, so it has no sink to report to.
  EXPECT_EQ(tool_call::ready_result(pair)(), pair);
}

}  // namespace
}  // namespace quorvel::agent_core
