/*
 * Tests Kimi request building by comparing dumped JSON byte for byte, with "$M" standing for the
 * messages and model members. Whether thinking keeps its history ("keep":"all") depends on a model
 * class, which is default-on, never or on-request, and on thinking_keep. Reasoning effort is
 * mapped onto three words and sent only for k models. The provider reports its window, model list
 * and a web search tool, and a tool schema that fails normalization stops chat before any request
 * is sent.
 */
#include "lm_bridge/kimi_provider.h"

#include <gtest/gtest.h>

#include "support/fake_provider.h"

namespace quorvel::lm_bridge {
namespace {

using conversation::Message;
using conversation::Role;
using conversation::Tool;
using nlohmann::json;

// One user message shared by the body tests.
const std::vector<Message> kKimiHi = {Message::text(Role::User, "hi")};

template <typename Change>
ChatSettings kimi_settings_with(Change change) {
  ChatSettings s;
  change(s);
  return s;
}

TEST(KimiBody, ByteExactForSettingsAndModel) {
  struct Case {
    std::string_view name;
    std::string_view model;
    ChatSettings settings;
    std::string expected;  // "$M" for the model and messages members
  };
  // Presets shared by several cases; the two body texts below are the kept and not-kept thinking
  // forms.
  const auto enabled = kimi_settings_with([](auto& s) { s.thinking = ThinkingMode::Enabled; });
  const auto enabled_keep_false = kimi_settings_with([](auto& s) {
    s.thinking = ThinkingMode::Enabled;
    s.thinking_keep = false;
  });
  const auto enabled_keep_true = kimi_settings_with([](auto& s) {
    s.thinking = ThinkingMode::Enabled;
    s.thinking_keep = true;
  });
  const auto keep_true = kimi_settings_with([](auto& s) { s.thinking_keep = true; });
  const std::string keep_all = R"("thinking":{"keep":"all","type":"enabled"})";
  // Bodies whose one extra member is thinking, with its history kept or not.
  const std::string kept = R"({$M,"stream":false,)" + keep_all + "}";
  const std::string not_kept = R"({$M,"stream":false,"thinking":{"type":"enabled"}})";
  // As the cases show, kimi-for-coding, kimi-k2.7-code, k3 and kimi-k3.0 keep history whenever
  // thinking is enabled. kimi-k2.5, kimi-k2-0711-preview and moonshot-v1 models never keep it.
  // Other models keep it only when thinking_keep is true. On kimi-k2.6, keep true alone also turns
  // thinking on.
  const Case cases[] = {
      {"nothing set", "kimi-k2.6", {}, R"({$M,"stream":false})"},
      {"empty cache key is sent", "kimi-k2.6",
       kimi_settings_with([](auto& s) { s.prompt_cache_key = ""; }),
       R"({$M,"prompt_cache_key":"","stream":false})"},
      {"keep requested on kimi-k2.6", "kimi-k2.6", keep_true, kept},
      {"keep requested on a never model", "moonshot-v1-8k", keep_true, not_kept},
      {"enabled, default-on: kimi-for-coding", "kimi-for-coding", enabled, kept},
      {"enabled, default-on: kimi-k2.7-code", "kimi-k2.7-code", enabled, kept},
      {"enabled, default-on: k3", "k3", enabled, kept},
      {"enabled, default-on: kimi-k3.0", "kimi-k3.0", enabled, kept},
      {"enabled, never: kimi-k2.5", "kimi-k2.5", enabled, not_kept},
      {"enabled, never: kimi-k2-0711-preview", "kimi-k2-0711-preview", enabled, not_kept},
      {"enabled, never: moonshot-v1-128k", "moonshot-v1-128k", enabled, not_kept},
      {"enabled, on-request: my-model", "my-model", enabled, not_kept},
      {"keep false beats default-on", "kimi-for-coding", enabled_keep_false, not_kept},
      {"keep true on on-request", "my-model", enabled_keep_true, kept},
      {"keep true on never", "kimi-k2.5", enabled_keep_true, not_kept},
      {"effort trimmed and mapped, Unset counts", "k3",
       kimi_settings_with([](auto& s) { s.reasoning_effort = " Medium "; }),
       R"({$M,"reasoning_effort":"high","stream":false})"},
      {"effort MAX", "k3", kimi_settings_with([](auto& s) { s.reasoning_effort = "MAX"; }),
       R"({$M,"reasoning_effort":"max","stream":false})"},
      {"effort low with thinking", "K3", kimi_settings_with([](auto& s) {
         // "K3" in capitals still counts as a k model. Since k3 is default-on, enabled thinking
         // adds keep all beside the effort.
         s.reasoning_effort = "low";
         s.thinking = ThinkingMode::Enabled;
       }),
       R"({$M,"reasoning_effort":"low","stream":false,)" + keep_all + "}"},
      {"effort xhigh unmapped", "k3", kimi_settings_with([](auto& s) { s.reasoning_effort = "xhigh"; }),
       R"({$M,"stream":false})"},
      {"effort none unmapped", "k3", kimi_settings_with([](auto& s) { s.reasoning_effort = "none"; }),
       R"({$M,"stream":false})"},
      {"effort on a non-k model", "kimi-k2.6",
       kimi_settings_with([](auto& s) { s.reasoning_effort = "high"; }), R"({$M,"stream":false})"},
      {"effort with thinking disabled", "k3", kimi_settings_with([](auto& s) {
         // With thinking disabled, the effort is dropped even on k3.
         s.reasoning_effort = "high";
         s.thinking = ThinkingMode::Disabled;
       }),
       R"({$M,"stream":false})"},
      {"sampling and limits pass through", "k3", kimi_settings_with([](auto& s) {
         // Nothing is clamped here: temperature 0 is sent as 0.0, and max_tokens 200000 is sent
         // unchanged under the name max_completion_tokens.
         s.temperature = 0.0f;
         s.max_tokens = 200000;
       }),
       R"({"max_completion_tokens":200000,$M,"stream":false,"temperature":0.0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The placeholder expands to messages followed by model, which is their sorted key order.
    std::string expected = c.expected;
    expected.replace(
        expected.find("$M"), 2,
        R"("messages":[{"content":"hi","role":"user"}],"model":")" + std::string(c.model) + "\"");
    EXPECT_EQ(kimi::build_request_body(c.model, std::nullopt, {}, kKimiHi, c.settings).dump(),
              expected);
  }
}

TEST(KimiEffort, MapsOntoThreeWords) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"medium", "high"},        {"HIGH", "high"},   {"\u3000low\t", "low"}, {"max", "max"},
      {"minimal", std::nullopt}, {"", std::nullopt}, {"mid", std::nullopt},
  };
  for (const auto& [effort, word] : cases) {
    SCOPED_TRACE(effort);
    EXPECT_EQ(kimi::map_reasoning_effort(effort), word);
  }
}

// kimi-k2.9 reports a 262144-token window, vision, 12 listed models and one builtin tool,
// $web_search.
TEST(KimiProviderInterface, AnswersFromItsTablesAndDeclaresWebSearch) {
  auto provider = KimiProvider::create("kimi-k2.9", "http://127.0.0.1:9/v1", std::nullopt,
                                       std::chrono::seconds(5));
  ASSERT_TRUE(provider.has_value());
  const LlmProvider& p = **provider;
  EXPECT_EQ(p.name(), "kimi");
  EXPECT_EQ(p.model(), "kimi-k2.9");
  EXPECT_EQ(p.context_window(), 262144u);
  EXPECT_TRUE(p.supports_vision());
  EXPECT_EQ(p.models().size(), 12u);
  ASSERT_EQ(p.builtin_tools().size(), 1u);
  EXPECT_EQ(p.builtin_tools()[0].name, "$web_search");
}

// The second tool's schema is an array, so normalization fails. chat returns that error before
// contacting the server, and the queued reply is never requested.
TEST(KimiProviderInterface, RejectedSchemaFailsBeforeAnyRequest) {
  test_support::FakeProvider server;
  server.enqueue(test_support::sse_reply(test_support::sse_body({test_support::text_chunk("x")})));
  auto provider =
      KimiProvider::create("k3", server.base_url(), std::nullopt, std::chrono::seconds(5));
  ASSERT_TRUE(provider.has_value());
  const std::vector<Tool> tools = {Tool::make("ok", "", json::object()),
                                   Tool::make("bad", "", json::array())};
  const auto result = (*provider)->chat(std::nullopt, tools, kKimiHi, {}, nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "Tool schema normalization failed: JSON Schema root must normalize to an object");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace quorvel::lm_bridge
