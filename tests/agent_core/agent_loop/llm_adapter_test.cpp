/*
 * Exercises the LLM adapter layer at three levels: the environment readers for completion limit,
 * sampling and thinking-keep settings; the pure token-budget calculation and `ReplyAssembler`,
 * which folds `StreamEvent`s into one reply; and the adapter end to end against a `FakeProvider`
 * that serves queued SSE replies. Table-driven tests give each case its own `EnvGuard` scope, so
 * variables set by one case are set again from scratch by the next. Adapter tests clear the model
 * variables in `SetUp`, enqueue replies on the fake server in the order `generate` will consume
 * them, then inspect sink output, the returned reply and the recorded request JSON.
 */
#include "agent_core/agent_loop/llm_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "agent_core/agent_loop/loop_fixture.h"
#include "agent_core/agent_loop/streamed_request.h"
#include "platform/cancel_flag.h"
#include "platform/log.h"

namespace quorvel::agent_core {
namespace {

using conversation::ContentPart;
using conversation::FinishReason;
using conversation::Message;
using conversation::Role;
using conversation::ToolCall;
using lm_bridge::LlmError;
using lm_bridge::StreamEvent;
using nlohmann::json;
using test_support::FakeProvider;
using test_support::finish_chunk;
using test_support::reasoning_chunk;
using test_support::sse_body;
using test_support::sse_reply;
using test_support::text_chunk;
using test_support::tool_call_chunk;
using test_support::usage_chunk;
using testing::adapter_for;
using testing::EnvGuard;

// Builds the expected usage value; `cached` defaults to absent so most cases compare against usage
// with no cached count.
lm_bridge::TokenUsage usage(std::uint64_t in, std::uint64_t out, std::uint64_t total,
                            std::optional<std::uint64_t> cached = std::nullopt) {
  lm_bridge::TokenUsage u;
  u.input_tokens = in;
  u.output_tokens = out;
  u.total_tokens = total;
  u.cached_tokens = cached;
  return u;
}

// A one-message history holding a single user text part, the minimal prompt for adapter calls.
std::vector<Message> user_says(std::string text) {
  return {Message::text(Role::User, std::move(text))};
}

// Sinks that keep what they were handed, in order.
struct SinkLog {
  // Guards `entries` so `add` may be called from whichever thread drives the sinks.
  std::mutex mutex;
  std::vector<std::string> entries;

  // Each sink prefixes its kind, so one flat list shows the interleaving across text, thinking and
  // tool-call deltas; the tool-call sink records only the call name.
  StreamSinks sinks() {
    StreamSinks out;
    out.on_text = make_sink<TextDeltaSink>([this](std::string_view d) { add("text:", d); });
    out.on_thinking = make_sink<TextDeltaSink>([this](std::string_view d) { add("think:", d); });
    out.on_tool_call =
        make_sink<ToolCallDeltaSink>([this](const ToolCall& call) { add("call:", call.name); });
    return out;
  }
  void add(std::string_view kind, std::string_view text) {
    std::lock_guard lock(mutex);
    entries.push_back(std::string(kind) + std::string(text));
  }
};

// The completion variable wins when it parses to a positive number ("7000" over "5000", "+7" gives
// 7). Empty, "0" and "-3" give no limit without falling back, while unparseable values ("abc", a
// leading space, overflow, a lone "-") fall back to the max-tokens variable. With the first
// variable unset, max-tokens alone decides, and "0" there also means no limit.
TEST(CompletionLimitFromEnv, FollowsTheTwoVariables) {
  struct Case {
    std::optional<std::string> completion;
    std::optional<std::string> max_tokens;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"7000", "5000", 7000},
      {"", "5000", std::nullopt},
      {"abc", "5000", 5000},
      {" 5000", "5000", 5000},
      {"+7", "5000", 7},
      {"0", "5000", std::nullopt},
      {"-3", "5000", std::nullopt},
      {"99999999999999999999", "5000", 5000},
      {"-", "5000", 5000},
      {std::nullopt, "5000", 5000},
      {std::nullopt, "0", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("KIMI_MODEL_MAX_COMPLETION_TOKENS", c.completion);
    env.set("KIMI_MODEL_MAX_TOKENS", c.max_tokens);
    // The failure message names both raw values, or `<unset>`, so the failing row can be found.
    EXPECT_EQ(llm::completion_limit_from_env(), c.expected)
        << c.completion.value_or("<unset>") << " / " << c.max_tokens.value_or("<unset>");
  }
}

TEST(SamplingFromEnv, KeepsValuesInRangeOnly) {
  struct Case {
    const char* variable;
    std::optional<std::string> value;
    std::optional<float> expected;
  };
  const std::vector<Case> cases = {
      {"KIMI_MODEL_TEMPERATURE", "2.5", std::nullopt},
      {"KIMI_MODEL_TEMPERATURE", "NaN", std::nullopt},
      {"KIMI_MODEL_TEMPERATURE", "inf", std::nullopt},
      {"KIMI_MODEL_TEMPERATURE", "2", 2.0F},
      {"KIMI_MODEL_TEMPERATURE", "0", 0.0F},
      {"KIMI_MODEL_TEMPERATURE", "+0.7", 0.7F},
      {"KIMI_MODEL_TEMPERATURE", "7e-1", 0.7F},
      {"KIMI_MODEL_TEMPERATURE", " 0.7", std::nullopt},
      {"KIMI_MODEL_TEMPERATURE", "-0.1", std::nullopt},
      {"KIMI_MODEL_TEMPERATURE", std::nullopt, std::nullopt},
      {"KIMI_MODEL_TOP_P", "1.5", std::nullopt},
      {"KIMI_MODEL_TOP_P", "1", 1.0F},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set(c.variable, c.value);
    // One table covers both readers; the variable name picks which function runs.
    const auto value = std::string_view(c.variable) == "KIMI_MODEL_TOP_P"
                           ? llm::top_p_from_env()
                           : llm::temperature_from_env();
    EXPECT_EQ(value, c.expected) << c.variable << "=" << c.value.value_or("<unset>");
  }
}

// Values are trimmed and case-insensitive (" ALL " is true, "None" is false). Unrecognised values,
// including an empty string, give no setting plus exactly one Warn record; an unset variable gives
// no setting and no record.
TEST(ThinkingKeepFromEnv, ReadsOnOffWordsAndWarnsAboutOthers) {
  struct Case {
    std::optional<std::string> value;
    std::optional<bool> expected;
    bool warns;
  };
  const std::vector<Case> cases = {
      {" ALL ", true, false},
      {"on", true, false},
      {"None", false, false},
      {"0", false, false},
      {"2", std::nullopt, true},
      {"", std::nullopt, true},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("KIMI_MODEL_THINKING_KEEP", c.value);
    platform::testing::LogCapture capture;
    EXPECT_EQ(llm::thinking_keep_from_env(), c.expected) << c.value.value_or("<unset>");
    const auto records = capture.records();
    // `ASSERT` stops the case before `records[0]` is read when the count is wrong.
    ASSERT_EQ(records.size(), c.warns ? 1U : 0U) << c.value.value_or("<unset>");
    if (c.warns) {
      EXPECT_EQ(records[0].target, "agent_core::agent_loop::llm");
      EXPECT_EQ(records[0].level, platform::LogLevel::Warn);
    }
  }
  // Checked outside the loop: the exact warning text for a rejected value.
  EnvGuard env;
  env.set("KIMI_MODEL_THINKING_KEEP", "2");
  platform::testing::LogCapture capture;
  (void)llm::thinking_keep_from_env();
  EXPECT_EQ(capture.records().at(0).text,
            "Ignoring KIMI_MODEL_THINKING_KEEP=2: expected on/off, true/false, yes/no, all/none, "
            "or 1/0");
}

// The budget is window minus estimate, floored at 1 when the prompt fills or exceeds the window
// (200000 or 128000 against 128000 both give 1). Room of 128000 − 1000 = 127000 is capped by the
// environment limit (5000) or the explicit limit (100, 4096). An explicit 0 gives 0, bypassing the
// floor. A 2^40 window clamps to the `uint32` maximum.
TEST(CompletionTokenBudget, RoomCappedByTheLimits) {
  struct Case {
    std::uint64_t window;
    std::uint64_t estimate;
    std::optional<std::uint64_t> env_limit;
    std::optional<std::uint32_t> limit;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {128000, 200000, std::nullopt, std::nullopt, 1},
      {128000, 128000, std::nullopt, std::nullopt, 1},
      {128000, 1000, 5000, std::nullopt, 5000},
      {128000, 1000, 5000, 100, 100},
      {128000, 1000, std::nullopt, 0, 0},
      {128000, 1000, std::nullopt, std::nullopt, 127000},
      {128000, 1000, std::nullopt, 4096, 4096},
      {1ULL << 40, 0, std::nullopt, std::nullopt, 4294967295U},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(llm::completion_token_budget(c.window, c.estimate, c.env_limit, c.limit), c.expected)
        << c.window << " " << c.estimate;
  }
}

// Builds a tool-call delta whose index is JSON, so cases can pass an integer, a float or no index;
// `arguments` stays unset.
ToolCall delta(std::optional<json> index, std::string id, std::string name) {
  ToolCall call;
  call.id = std::move(id);
  call.name = std::move(name);
  call.index = std::move(index);
  return call;
}

std::vector<std::string> names_of(const std::vector<ToolCall>& calls) {
  std::vector<std::string> names;
  for (const auto& call : calls) {
    names.push_back(call.id + "|" + call.name + "|" + call.arguments.value_or("<none>"));
  }
  return names;
}

// Calls are ordered by the first appearance of their key, and a repeat replaces the earlier entry
// in place (indices 1, 0, 1 give c then a). Unindexed deltas take positional keys, so after index
// 5 one becomes key 1 and a later index 1 replaces it. Integer 1 and float 1.0 are distinct keys.
// Argument fragments accumulate per index even with no announcing delta, and blank arguments
// become "{}". Ids lose spaces and duplicates get a suffix; an empty id becomes "_1" for the
// second slot.
TEST(ReplyAssembler, OrdersCallsByFirstIndexAndReplacesRepeatedOnes) {
  struct Case {
    const char* name;
    std::vector<StreamEvent> events;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"indices 1, 0, 1",
       {StreamEvent::ToolCallDelta{delta(1, "b", "first")},
        StreamEvent::ToolCallDelta{delta(0, "a", "zero")},
        StreamEvent::ToolCallDelta{delta(1, "c", "second")}},
       {"c|second|<none>", "a|zero|<none>"}},
      {"two without index",
       {StreamEvent::ToolCallDelta{delta(std::nullopt, "a", "x")},
        StreamEvent::ToolCallDelta{delta(std::nullopt, "b", "y")}},
       {"a|x|<none>", "b|y|<none>"}},
      {"unindexed after index 5 is key 1, replaced by a later index 1",
       {StreamEvent::ToolCallDelta{delta(5, "a", "five")},
        StreamEvent::ToolCallDelta{delta(std::nullopt, "b", "unindexed")},
        StreamEvent::ToolCallDelta{delta(1, "c", "one")}},
       {"a|five|<none>", "c|one|<none>"}},
      {"integer and floating indices differ",
       {StreamEvent::ToolCallDelta{delta(1, "a", "int")},
        StreamEvent::ToolCallDelta{delta(1.0, "b", "float")}},
       {"a|int|<none>", "b|float|<none>"}},
      {"fragments for unannounced indices, blank arguments made {}",
       {StreamEvent::ToolCallArguments{0, "{\"a\":"}, StreamEvent::ToolCallArguments{0, "1}"},
        StreamEvent::ToolCallArguments{1, "  "}},
       {"||{\"a\":1}", "_1||{}"}},
      {"ids cleaned and made unique",
       {StreamEvent::ToolCallDelta{delta(0, "call 1", "x")},
        StreamEvent::ToolCallDelta{delta(1, "call 1", "y")}},
       {"call1|x|<none>", "call1_1|y|<none>"}},
  };
  for (const auto& c : cases) {
    // The second constructor argument becomes the reply's `response_id`, as the next test shows.
    llm::ReplyAssembler assembler(std::nullopt, std::nullopt, std::nullopt);
    for (const auto& event : c.events) {
      assembler.add(event);
    }
    // `finish` is called on an rvalue, consuming the assembler.
    auto reply = std::move(assembler).finish();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(names_of(reply->tool_calls), c.expected) << c.name;
    // The message's own call list must mirror the reply's `tool_calls`.
    EXPECT_EQ(reply->message.tool_calls, reply->tool_calls) << c.name;
  }
}

// Usage alone or a finish alone counts as empty and yields `ApiEmptyResponse`, yet a single empty
// text part is enough to make a reply.
TEST(ReplyAssembler, EmptyRepliesAndSummedUsage) {
  {
    llm::ReplyAssembler assembler(std::nullopt, std::nullopt, std::nullopt);
    assembler.add(StreamEvent::Usage{usage(1, 2, 3)});
    EXPECT_EQ(std::move(assembler).finish().error().kind(), LlmError::Kind::ApiEmptyResponse);
  }
  {
    llm::ReplyAssembler assembler(std::nullopt, std::nullopt, std::nullopt);
    assembler.add(StreamEvent::Finish{FinishReason::Stop, "stop"});
    EXPECT_EQ(std::move(assembler).finish().error().kind(), LlmError::Kind::ApiEmptyResponse);
  }
  // Usage events sum field by field (1+10, 2+20, 3+30), and the cached count 7 survives a later
  // event without one. The last finish reason wins, so Stop replaces Length.
  llm::ReplyAssembler assembler(std::nullopt, "resp-1", std::nullopt);
  assembler.add(StreamEvent::Usage{usage(1, 2, 3, 7)});
  assembler.add(StreamEvent::Content{ContentPart::text("")});
  assembler.add(StreamEvent::Usage{usage(10, 20, 30)});
  assembler.add(StreamEvent::Finish{FinishReason::Length, "length"});
  assembler.add(StreamEvent::Finish{FinishReason::Stop, "stop"});
  auto reply = std::move(assembler).finish();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->message.content, std::vector<ContentPart>{ContentPart::text("")});
  EXPECT_EQ(reply->usage, usage(11, 22, 33, 7));
  EXPECT_EQ(reply->finish_reason, FinishReason::Stop);
  EXPECT_EQ(reply->response_id, "resp-1");
  EXPECT_EQ(reply->message.role, Role::Assistant);
}

// Clearing the model variables keeps the host environment from changing request settings;
// `server_` holds the queued replies and records each request.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.clear_model_variables(); }

  EnvGuard env_;
  FakeProvider server_;
};

// Sinks fire in stream order, but the reply's content puts the joined text "ab" before the
// thinking part "r". The arguments-only fragment produces no tool-call sink entry and is appended
// to call 0's arguments. The duplicate id "call 1" becomes "call1_1", and the second call's
// never-sent arguments stay absent rather than "{}".
TEST_F(AdapterTest, StreamsTextReasoningAndCallsToSinksAndReply) {
  server_.enqueue(sse_reply(sse_body({reasoning_chunk("r"), text_chunk("a"), text_chunk("b"),
                                      tool_call_chunk(0, "call 1", "read", "{\"p\":"),
                                      tool_call_chunk(0, std::nullopt, std::nullopt, "1}"),
                                      tool_call_chunk(1, "call 1", "list", std::nullopt),
                                      finish_chunk("tool_calls"), usage_chunk(100, 20, 120)}),
                            7));
  SinkLog log;
  auto adapter = adapter_for(server_);
  auto reply = adapter->generate(user_says("hi"), {}, log.sinks(), nullptr);
  ASSERT_TRUE(reply) << reply.error().display();

  EXPECT_EQ(log.entries,
            (std::vector<std::string>{"think:r", "text:a", "text:b", "call:read", "call:list"}));
  EXPECT_EQ(reply->message.content,
            (std::vector<ContentPart>{ContentPart::text("ab"), ContentPart::think("r")}));
  ASSERT_EQ(reply->tool_calls.size(), 2U);
  EXPECT_EQ(reply->tool_calls[0].id, "call1");
  EXPECT_EQ(reply->tool_calls[0].arguments, "{\"p\":1}");
  EXPECT_EQ(reply->tool_calls[1].id, "call1_1");
  EXPECT_EQ(reply->tool_calls[1].arguments, std::nullopt);
  EXPECT_EQ(reply->finish_reason, FinishReason::ToolCalls);
  EXPECT_EQ(reply->usage, usage(100, 20, 120));
}

// The adapter's temperature 1.5 overrides the environment's 0.5, while top_p and the completion
// limit, which the settings leave unset, come from the environment. With no tools passed, the body
// has no "tools" key.
TEST_F(AdapterTest, RequestCarriesSettingsFromAdapterThenEnvironment) {
  env_.set("KIMI_MODEL_TEMPERATURE", "0.5");
  env_.set("KIMI_MODEL_TOP_P", "0.25");
  env_.set("KIMI_MODEL_MAX_COMPLETION_TOKENS", "5000");
  GenerationSettings settings;
  settings.temperature = 1.5F;
  server_.enqueue(testing::text_reply("ok"));
  auto adapter = adapter_for(server_, settings);
  ASSERT_TRUE(adapter->generate(user_says("hi"), {}, {}, nullptr));

  const json body = server_.requests().at(0).json;
  EXPECT_EQ(body.at("stream"), true);
  EXPECT_EQ(body.at("temperature").get<double>(), 1.5);
  EXPECT_EQ(body.at("top_p").get<double>(), 0.25);
  EXPECT_EQ(body.at("max_completion_tokens"), 5000);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(body.at("messages").size(), 1U);
}

// The default test adapter lacks vision, so the image part is sent as a "[Image: url]" text
// placeholder and no `image_url` part appears.
TEST_F(AdapterTest, ModelWithoutVisionGetsMediaAsText) {
  Message message = Message::text(Role::User, "look");
  message.content.push_back(ContentPart::image_url("https://x/cat.png"));
  server_.enqueue(testing::text_reply("a cat"));
  auto adapter = adapter_for(server_);
  ASSERT_FALSE(adapter->supports_vision());
  ASSERT_TRUE(adapter->generate({message}, {}, {}, nullptr));
  const std::string sent = server_.requests().at(0).json.at("messages").dump();
  EXPECT_NE(sent.find("[Image: https://x/cat.png]"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("image_url"), std::string::npos) << sent;
}

// Both queued replies are consumed in order: a finish alone, then usage plus finish, each failing
// as empty.
TEST_F(AdapterTest, EmptyStreamsFail) {
  server_.enqueue(sse_reply(sse_body({finish_chunk("stop")})));
  server_.enqueue(sse_reply(sse_body({usage_chunk(1, 1, 2), finish_chunk("stop")})));
  auto adapter = adapter_for(server_);
  for (int i = 0; i < 2; ++i) {
    auto reply = adapter->generate(user_says("hi"), {}, {}, nullptr);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), LlmError::Kind::ApiEmptyResponse);
  }
}

// The argument to `generate_text` (4096) is sent as `max_completion_tokens` instead of the
// settings' 100. Reasoning is dropped and text deltas are joined; a thinking-only reply succeeds
// with an empty string rather than failing as empty.
TEST_F(AdapterTest, GenerateTextKeepsOnlyTheTextAndSendsTheRequestLimit) {
  GenerationSettings settings;
  settings.max_tokens = 100;
  server_.enqueue(sse_reply(sse_body(
      {reasoning_chunk("hmm"), text_chunk("sum"), text_chunk("mary"), finish_chunk("stop")})));
  server_.enqueue(sse_reply(sse_body({reasoning_chunk("only thinking"), finish_chunk("stop")})));
  auto adapter = adapter_for(server_, settings);

  auto text = adapter->generate_text(user_says("summarise"), 4096, nullptr);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "summary");
  EXPECT_EQ(server_.requests().at(0).json.at("max_completion_tokens"), 4096);

  auto thinking_only = adapter->generate_text(user_says("summarise"), 4096, nullptr);
  ASSERT_TRUE(thinking_only);
  EXPECT_EQ(*thinking_only, "");
}

// A flag already set fails with `Cancelled` before any reply is needed; none is queued for this
// call.
TEST_F(AdapterTest, CancelBeforeTheReplyStartsFailsAtOnce) {
  auto adapter = adapter_for(server_);
  auto cancel = std::make_shared<platform::CancelFlag>();
  cancel->set();
  auto reply = adapter->generate(user_says("hi"), {}, {}, cancel);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), LlmError::Kind::Cancelled);
  EXPECT_EQ(reply.error().display(), "Streaming was cancelled");

  // The second call sets the flag as soon as the server sees the request, while the response head
  // is still held back, so cancellation is observed during that wait.
  auto slow = testing::text_reply("late");
  slow.delay_before_head = std::chrono::seconds(20);
  server_.enqueue(slow);
  auto waiting = std::make_shared<platform::CancelFlag>();
  server_.on_request([waiting](const auto&) { waiting->set(); });
  reply = adapter->generate(user_says("hi"), {}, {}, waiting);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), LlmError::Kind::Cancelled);
}

// The text sink sets the flag on the first delta, and each piece is delayed, so cancellation lands
// before "two " is delivered.
TEST_F(AdapterTest, CancelWhileTheReplyStreamsStopsIt) {
  auto reply_script = sse_reply(
      sse_body({text_chunk("one "), text_chunk("two "), text_chunk("three"), finish_chunk("stop")}),
      1);
  reply_script.delay_before_piece = std::chrono::milliseconds(1);
  server_.enqueue(reply_script);
  auto cancel = std::make_shared<platform::CancelFlag>();
  std::string seen;
  StreamSinks sinks;
  sinks.on_text = make_sink<TextDeltaSink>([cancel, &seen](std::string_view text) {
    seen += text;
    cancel->set();
  });
  auto adapter = adapter_for(server_);
  auto reply = adapter->generate(user_says("hi"), {}, sinks, cancel);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), LlmError::Kind::Cancelled);
  // The transfer stopped: the rest of the reply never reached the sinks.
  EXPECT_EQ(seen, "one ");
}

// A 400 status surfaces as `ApiStatus` carrying that code, which the adapter reports as not
// retryable; `adapter_for` names its model "test-model".
TEST_F(AdapterTest, ProviderErrorsPassUnchanged) {
  server_.enqueue(test_support::error_reply(400, R"({"error":{"message":"bad request"}})"));
  auto adapter = adapter_for(server_);
  auto reply = adapter->generate(user_says("hi"), {}, {}, nullptr);
  ASSERT_FALSE(reply);
  ASSERT_EQ(reply.error().kind(), LlmError::Kind::ApiStatus);
  EXPECT_EQ(reply.error().get_if<LlmError::ApiStatus>()->status, 400);
  EXPECT_FALSE(adapter->is_retryable(reply.error()));
  EXPECT_EQ(adapter->model(), "test-model");
}

}  // namespace
}  // namespace quorvel::agent_core
