#include "lm_bridge/openai_compat_provider.h"

#include <gtest/gtest.h>

#include "lm_bridge/glm_provider.h"
#include "lm_bridge/kimi_provider.h"
#include "lm_bridge/request_body.h"
#include "reply_collector.h"
#include "support/fake_provider.h"

namespace quorvel::lm_bridge {
namespace {

using conversation::Message;
using conversation::Role;
using conversation::Tool;
using nlohmann::json;
namespace ts = test_support;

constexpr std::chrono::seconds kTimeLimit{20};

const std::vector<Message> kHello = {Message::text(Role::User, "hello")};

TEST(OpenAiCompatModels, ContextWindowAndVisionById) {
  struct Case {
    std::string_view id;
    std::uint64_t window;
    bool vision;
  };
  const Case cases[] = {
      {"gpt-4", 32768, false},         {"gpt-4-32k", 32768, false},
      {"gpt-3.5-turbo", 32768, false}, {"gpt-3.5-turbo-16k", 32768, false},
      {"GPT-4", 128000, false},        {"gpt-4-0613", 128000, false},
      {"gpt-4o", 128000, true},        {"my-GPT-4O-mini", 128000, true},
      {"gpt-4-turbo", 128000, true},   {"llava-vision", 128000, true},
      {"claude-3-opus", 128000, true}, {" gpt-4", 128000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(openai_compat::context_window(c.id), c.window);
    EXPECT_EQ(openai_compat::supports_vision(c.id), c.vision);
  }
}

TEST(OpenAiCompatProvider, StreamsTextAndToolCallsFromTheServer) {
  ts::FakeProvider server;
  const std::string body = ts::sse_body({
      ts::reasoning_chunk("thinking"),
      ts::text_chunk("Hel"),
      ts::text_chunk("lo"),
      ts::tool_call_chunk(0, "call_1", "read", R"({"pa)"),
      ts::tool_call_chunk(0, std::nullopt, std::nullopt, R"(th":"a"})", std::nullopt),
      ts::finish_chunk("tool_calls"),
      ts::usage_chunk(10, 5, 15),
  });
  server.enqueue(ts::sse_reply(body, 7));
  auto provider =
      OpenAiCompatProvider::create("gpt-4o", server.base_url() + "//", "sk-test", kTimeLimit);
  ASSERT_TRUE(provider.has_value());
  EXPECT_EQ((*provider)->name(), "openai");
  EXPECT_TRUE((*provider)->models().empty());
  EXPECT_TRUE((*provider)->builtin_tools().empty());

  ChatSettings settings;
  settings.stream = true;
  settings.max_tokens = 256;
  settings.thinking = ThinkingMode::Enabled;  // no effect on this provider
  settings.reasoning_effort = "high";
  settings.prompt_cache_key = "cache";
  const std::vector<Tool> tools = {Tool::make("read", "Reads a file.", json::object())};
  auto stream = (*provider)->chat(std::nullopt, tools, kHello, settings, nullptr);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  const auto reply = testing::collect_reply(*stream);
  ASSERT_FALSE(reply.error) << reply.error->display();
  EXPECT_EQ(reply.text, "Hello");
  EXPECT_EQ(reply.reasoning, "thinking");
  ASSERT_EQ(reply.calls.size(), 1u);
  const auto& call = reply.calls.begin()->second;
  EXPECT_EQ(call.id, "call_1");
  EXPECT_EQ(call.name, "read");
  EXPECT_EQ(call.arguments, R"({"path":"a"})");
  EXPECT_EQ(reply.finish_reason_text, "tool_calls");
  ASSERT_TRUE(reply.usage);
  EXPECT_EQ(reply.usage->total_tokens, 15u);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  ChatSettings plain = settings;
  plain.thinking = ThinkingMode::Unset;
  plain.reasoning_effort.reset();
  plain.prompt_cache_key.reset();
  EXPECT_EQ(requests[0].body,
            build_chat_body("gpt-4o", std::nullopt, tools, kHello, plain, json::object()).dump());
}

TEST(OpenAiCompatProvider, WholeReplyWithoutKeySendsNoAuthorization) {
  ts::FakeProvider server;
  server.enqueue(ts::json_reply(
      {{"id", "r1"},
       {"choices",
        {{{"message", {{"role", "assistant"}, {"content", "whole"}}}, {"finish_reason", "stop"}}}},
       {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 1}, {"total_tokens", 4}}}}));
  auto provider = OpenAiCompatProvider::create("m", server.base_url(), std::nullopt, kTimeLimit);
  ASSERT_TRUE(provider.has_value());
  auto stream = (*provider)->chat(std::string_view("be brief"), {}, kHello, {}, nullptr);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  EXPECT_EQ(stream->response_id, "r1");
  const auto reply = testing::collect_reply(*stream);
  EXPECT_EQ(reply.text, "whole");
  EXPECT_EQ(reply.finish_reason_text, "stop");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("authorization"));
  EXPECT_EQ(requests[0].body, R"({"messages":[{"content":"be brief","role":"system"},)"
                              R"({"content":"hello","role":"user"}],"model":"m","stream":false})");
}

TEST(OpenAiCompatProvider, ErrorStatusIsClassifiedAndNeverShowsTheKey) {
  ts::FakeProvider server;
  server.enqueue(
      ts::error_reply(429, "slow down", {{"x-should-retry", "TRUE"}, {"Retry-After", "7"}}));
  auto provider = OpenAiCompatProvider::create("m", server.base_url(), "sk-secret", kTimeLimit);
  ASSERT_TRUE(provider.has_value());
  ChatSettings settings;
  settings.stream = true;
  auto result = (*provider)->chat(std::nullopt, {}, kHello, settings, nullptr);
  ASSERT_FALSE(result.has_value());
  const auto* status = result.error().get_if<LlmError::ApiStatus>();
  ASSERT_NE(status, nullptr) << result.error().debug();
  EXPECT_TRUE(status->retry_hint);
  EXPECT_EQ(status->retry_after, std::chrono::seconds(7));
  EXPECT_EQ(result.error().display().find("sk-secret"), std::string::npos);
  EXPECT_EQ(result.error().debug().find("sk-secret"), std::string::npos);
}

// Every provider sends exactly the body its own builder makes, with its own headers.
TEST(ProvidersOverHttp, SendTheirOwnBodiesAndHeaders) {
  ts::FakeProvider server;
  ChatSettings settings;
  settings.stream = true;
  settings.temperature = 0.0f;
  settings.max_tokens = 300000;
  settings.reasoning_effort = "medium";
  settings.thinking = ThinkingMode::Enabled;
  settings.prompt_cache_key = "session-1";
  const std::vector<Tool> tools = {
      Tool::make("grep", "Searches.", {{"properties", json::object()}})};

  auto glm = std::make_shared<GlmProvider>(
      *ProviderCore::create("glm", "glm-5.2", server.base_url(), "k", kTimeLimit), std::nullopt);
  auto kimi = KimiProvider::create("k3", server.base_url(), "k", kTimeLimit);
  ASSERT_TRUE(kimi.has_value());
  struct Case {
    const LlmProvider* provider;
    std::string expected_body;
    std::optional<std::string> accept_language;
  };
  const Case cases[] = {
      {glm.get(),
       glm::build_request_body("glm-5.2", std::nullopt, std::nullopt, tools, kHello, settings)
           .dump(),
       "en-US,en"},
      {kimi->get(),
       kimi::build_request_body("k3", std::nullopt, *kimi::convert_tools(tools), kHello, settings)
           .dump(),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider->name()));
    server.enqueue(ts::sse_reply(ts::sse_body({ts::text_chunk("ok"), ts::finish_chunk("stop")})));
    auto stream = c.provider->chat(std::nullopt, tools, kHello, settings, nullptr);
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    EXPECT_EQ(testing::collect_reply(*stream).text, "ok");
    const auto request = server.requests().back();
    EXPECT_EQ(request.body, c.expected_body);
    EXPECT_EQ(request.header("accept-language"), c.accept_language);
  }
  // The keys each provider adds of its own are really there.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].json["max_tokens"], 131072);
  EXPECT_EQ(requests[0].json["reasoning_effort"], "medium");
  EXPECT_EQ(requests[1].json["reasoning_effort"], "high");
  EXPECT_EQ(requests[1].json["prompt_cache_key"], "session-1");
  EXPECT_EQ(requests[1].json["tools"][0]["function"]["parameters"]["type"], "object");
}

}  // namespace
}  // namespace quorvel::lm_bridge
