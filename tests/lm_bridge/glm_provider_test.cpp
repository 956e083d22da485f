/*
 * Tests GLM request building by dumping the JSON body and comparing the text byte for byte.
 * nlohmann::json objects dump their keys in sorted order, which is why "do_sample" and
 * "max_tokens" come before "messages" in the expected texts. The cases cover sampling values
 * clamped into 0.01..0.99, do_sample turned off by a zero temperature, when thinking is on or off
 * by model and override, which model versions get reasoning_effort, and the token limit bounds.
 * Further tests cover image data URLs, reading the thinking override from an environment value,
 * and what the provider reports for each model.
 */
#include "lm_bridge/glm_provider.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvel::lm_bridge {
namespace {

using conversation::ContentPart;
using conversation::Message;
using conversation::Role;
using nlohmann::json;

// One user message shared by every body test.
const std::vector<Message> kHi = {Message::text(Role::User, "hi")};

// `expected` with "$M" standing for the messages member of kHi.
std::string with_messages(std::string expected) {
  // The messages member as nlohmann::json dumps it, with content before role because keys are
  // sorted.
  const std::string messages = R"("messages":[{"content":"hi","role":"user"}])";
  // Only the first "$M" is replaced, and each expected text holds exactly one.
  expected.replace(expected.find("$M"), 2, messages);
  return expected;
}

// thinking_override is passed straight to build_request_body; std::nullopt leaves the choice to
// the model and the settings.
struct BodyCase {
  std::string_view name;
  std::string_view model;
  std::optional<bool> thinking_override;
  ChatSettings settings;
  std::string expected;
};

// Starts from default settings and applies one lambda, so each case names only the fields it
// changes.
template <typename Change>
ChatSettings settings_with(Change change) {
  ChatSettings s;
  change(s);
  return s;
}

TEST(GlmBody, ByteExactForSettingsModelAndOverride) {
  const auto effort_max = settings_with([](auto& s) { s.reasoning_effort = "max"; });
  // Expected numbers are floats widened to double when dumped: 0.01f prints as
  // 0.009999999776482582 and 0.7f as 0.699999988079071. A NaN temperature is not clamped and dumps
  // as null.
  const BodyCase cases[] = {
      {"plain model without thinking",
       "glm-4",
       std::nullopt,
       {},
       R"({$M,"model":"glm-4","stream":false})"},
      {"temperature 0 becomes 0.01 and stops sampling", "glm-4", std::nullopt,
       settings_with([](auto& s) { s.temperature = 0.0f; }),
       R"({"do_sample":false,$M,"model":"glm-4","stream":false,"temperature":0.009999999776482582})"},
      {"temperature 1.5 becomes 0.99, do_sample kept", "glm-4", std::nullopt,
       settings_with([](auto& s) {
         // 1.5 is above the range and becomes 0.99. The caller's do_sample true is sent as given,
         // while a zero temperature in the case above adds do_sample false.
         s.temperature = 1.5f;
         s.do_sample = true;
       }),
       R"({"do_sample":true,$M,"model":"glm-4","stream":false,"temperature":0.9900000095367432})"},
      {"temperature 0.7 unchanged", "glm-4", std::nullopt,
       settings_with([](auto& s) { s.temperature = 0.7f; }),
       R"({$M,"model":"glm-4","stream":false,"temperature":0.699999988079071})"},
      {"top_p clamped at both ends, do_sample untouched", "glm-4", std::nullopt,
       settings_with([](auto& s) { s.top_p = 0.0f; }),
       R"({$M,"model":"glm-4","stream":false,"top_p":0.009999999776482582})"},
      {"top_p 1", "glm-4", std::nullopt, settings_with([](auto& s) { s.top_p = 1.0f; }),
       R"({$M,"model":"glm-4","stream":false,"top_p":0.9900000095367432})"},
      {"NaN passes", "glm-4", std::nullopt, settings_with([](auto& s) { s.temperature = NAN; }),
       R"({$M,"model":"glm-4","stream":false,"temperature":null})"},
      {"override false, thinking model",
       "glm-4.6",
       false,
       {},
       R"({$M,"model":"glm-4.6","stream":false,"thinking":{"type":"disabled"}})"},
      {"override false, other model", "glm-4", false, {}, R"({$M,"model":"glm-4","stream":false})"},
      {"override true reaches any model",
       "glm-4",
       true,
       {},
       R"({$M,"model":"glm-4","stream":false,"thinking":{"type":"enabled"}})"},
      {"keep true clears nothing", "glm-4.7", std::nullopt,
       settings_with([](auto& s) { s.thinking_keep = true; }),
       R"({$M,"model":"glm-4.7","stream":false,"thinking":{"clear_thinking":false,"type":"enabled"}})"},
      {"keep false clears", "glm-4.7", std::nullopt, settings_with([](auto& s) {
         // On glm-4.7, keep false sends clear_thinking true and keep true sends false. The
         // keep-true case shows that this model turns thinking on by itself.
         s.thinking_keep = false;
         s.thinking = ThinkingMode::Enabled;
       }),
       R"({$M,"model":"glm-4.7","stream":false,"thinking":{"clear_thinking":true,"type":"enabled"}})"},
      {"disabled: no effort", "glm-5.2", std::nullopt, settings_with([](auto& s) {
         // Disabled thinking outweighs the effort: the body carries only "type":"disabled" and no
         // reasoning_effort.
         s.thinking = ThinkingMode::Disabled;
         s.reasoning_effort = "max";
       }),
       R"({$M,"model":"glm-5.2","stream":false,"thinking":{"type":"disabled"}})"},
      {"effort for GLM-5.2, unchanged text", "GLM-5.2", std::nullopt,
       settings_with([](auto& s) { s.reasoning_effort = " Max "; }),
       R"({$M,"model":"GLM-5.2","reasoning_effort":" Max ","stream":false,"thinking":{"type":"enabled"}})"},
      {"effort for glm-5.10", "glm-5.10", std::nullopt, effort_max,
       R"({$M,"model":"glm-5.10","reasoning_effort":"max","stream":false,"thinking":{"type":"enabled"}})"},
      {"effort for glm-6.0 when forced on", "glm-6.0", true, effort_max,
       R"({$M,"model":"glm-6.0","reasoning_effort":"max","stream":false,"thinking":{"type":"enabled"}})"},
      {"glm-6.0 does not think by itself", "glm-6.0", std::nullopt, effort_max,
       R"({$M,"model":"glm-6.0","stream":false})"},
      {"no effort for glm-5.1", "glm-5.1", std::nullopt, effort_max,
       R"({$M,"model":"glm-5.1","stream":false,"thinking":{"type":"enabled"}})"},
      {"no effort for glm-5v-turbo", "glm-5v-turbo", std::nullopt, effort_max,
       R"({$M,"model":"glm-5v-turbo","stream":false,"thinking":{"type":"enabled"}})"},
      {"no effort for glm-6 (no minor)", "glm-6", true, effort_max,
       R"({$M,"model":"glm-6","stream":false,"thinking":{"type":"enabled"}})"},
      {"no effort for glm-4.7", "glm-4.7", std::nullopt, effort_max,
       R"({$M,"model":"glm-4.7","stream":false,"thinking":{"type":"enabled"}})"},
      {"limit capped", "glm-4", std::nullopt, settings_with([](auto& s) { s.max_tokens = 200000; }),
       R"({"max_tokens":131072,$M,"model":"glm-4","stream":false})"},
      {"limit 0 becomes 1", "glm-4", std::nullopt, settings_with([](auto& s) { s.max_tokens = 0; }),
       R"({"max_tokens":1,$M,"model":"glm-4","stream":false})"},
      {"max_completion_tokens wins", "glm-4", std::nullopt, settings_with([](auto& s) {
         // With both limits set, the 500 of max_completion_tokens is sent under the name
         // max_tokens instead of 1000.
         s.max_tokens = 1000;
         s.max_completion_tokens = 500;
       }),
       R"({"max_tokens":500,$M,"model":"glm-4","stream":false})"},
      {"streaming and cache key ignored", "glm-4", std::nullopt, settings_with([](auto& s) {
         // Streaming adds stream_options.include_usage, and prompt_cache_key never reaches the GLM
         // body.
         s.stream = true;
         s.prompt_cache_key = "k";
       }),
       R"({$M,"model":"glm-4","stream":true,"stream_options":{"include_usage":true}})"},
  };
  // The third and fourth arguments stay std::nullopt and empty in every case, so only the model,
  // the override and the settings vary.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        glm::build_request_body(c.model, c.thinking_override, std::nullopt, {}, kHi, c.settings)
            .dump(),
        with_messages(c.expected));
  }
}

// A data URL loses everything up to and including the first ";base64,", so
// "data:x;base64,AA;base64,BB" becomes "AA;base64,BB". Plain https URLs, audio parts and text pass
// unchanged.
TEST(GlmBody, ImageDataUrlsBecomeBareBase64) {
  Message m;
  m.role = Role::User;
  m.content = {ContentPart::image_url("data:image/png;base64,AAAA", "id"),
               ContentPart::image_url("data:x;base64,AA;base64,BB"),
               ContentPart::image_url("https://e.test/a.png"),
               ContentPart::audio_url("data:audio/wav;base64,CC"), ContentPart::text("t")};
  const std::vector<Message> messages = {m};
  const auto body = glm::build_request_body("glm-4", std::nullopt, std::nullopt, {}, messages, {});
  EXPECT_EQ(body["messages"][0]["content"].dump(),
            R"([{"image_url":{"url":"AAAA"},"type":"image_url"},)"
            R"({"image_url":{"url":"AA;base64,BB"},"type":"image_url"},)"
            R"({"image_url":{"url":"https://e.test/a.png"},"type":"image_url"},)"
            R"({"audio_url":{"url":"data:audio/wav;base64,CC"},"type":"audio_url"},)"
            R"({"text":"t","type":"text"}])");
  // The body is built from a copy, so the messages passed in compare equal to m afterwards.
  EXPECT_EQ(messages[0], m);  // the caller's messages are not changed
}

// An unset value and a lone 0xff byte give std::nullopt. TRUE, Yes, on and 1 give true in any
// letter case. Every other text gives false, including a leading space or the word "enabled".
TEST(GlmThinkingOverride, ReadFromTheEnvironmentValue) {
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {nullptr, std::nullopt},
      {"\xff", std::nullopt},
      {"TRUE", true},
      {"Yes", true},
      {"on", true},
      {"1", true},
      {"0", false},
      {"off", false},
      {"false", false},
      {"", false},
      {" true", false},
      {"enabled", false},
  };
  for (const auto& [value, expected] : cases) {
    // A null char pointer cannot be streamed, so the unset case gets a label.
    SCOPED_TRACE(value ? value : "(unset)");
    EXPECT_EQ(glm::thinking_override_from(value), expected);
  }
}

}  // namespace
}  // namespace quorvel::lm_bridge

namespace quorvel::lm_bridge {
namespace {

// The model name decides the window and vision support: "GLM-5V-Turbo" gets 128000 while
// "glm-5v-turbo" gets 200000, yet both report vision. The window lookup therefore depends on
// letter case and the vision check does not.
TEST(GlmProviderInterface, AnswersFromItsRulesAndAddsAcceptLanguage) {
  struct Case {
    std::string_view model;
    std::uint64_t window;
    bool vision;
  };
  const Case cases[] = {{"glm-4.5", 128000, false},
                        {"glm-5.3", 1048576, false},
                        {"GLM-5V-Turbo", 128000, true},
                        {"glm-5v-turbo", 200000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto core = ProviderCore::create("glm", std::string(c.model), "http://127.0.0.1:9/v1",
                                     std::nullopt, std::chrono::seconds(5));
    ASSERT_TRUE(core.has_value());
    const GlmProvider provider(std::move(*core), std::nullopt);
    EXPECT_EQ(provider.name(), "glm");
    EXPECT_EQ(provider.context_window(), c.window);
    EXPECT_EQ(provider.supports_vision(), c.vision);
    EXPECT_EQ(provider.models().size(), 10u);
    EXPECT_TRUE(provider.builtin_tools().empty());
    // GlmProvider puts Accept-Language after Content-Type in the core's default headers.
    EXPECT_EQ(provider.core().default_headers,
              (HeaderList{{"Content-Type", "application/json"}, {"Accept-Language", "en-US,en"}}));
  }
}

}  // namespace
}  // namespace quorvel::lm_bridge
