/*
 * Tests that build_provider turns a provider name, the environment and a timeout into a client.
 * The table checks the name each provider's client reports, and the GLM case checks what the
 * environment and options set on that client. The last case checks that a key that cannot be
 * resolved comes back as the error, with the error glyph before its text.
 */
#include "cli/run/provider_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cli/base/mascot_glyph.h"
#include "lm_bridge/glm_provider.h"
#include "lm_bridge/provider.h"

namespace quorvel::cli {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

// Builds an expected error message the same way resolution errors are shown: the error glyph, one
// space, then the text.
std::string error_line(std::string_view text) {
  return fmt::format("{} {}", mascot_glyph(GlyphRole::Error), text);
}

}  // namespace
}  // namespace quorvel::cli

namespace quorvel::cli {
namespace {

TEST(BuildProvider, ConstructsTheClientOfEachProvider) {
  struct Case {
    const char* provider;
    Vars env;
    const char* reported;
  };
  // "zai" is expected to build the same client as "glm", so it reports "glm".
  const Case cases[] = {
      {"kimi", {{"KIMI_API_KEY", "k"}}, "kimi"},
      {"glm", {{"ZAI_API_KEY", "z"}}, "glm"},
      {"zai", {{"ZAI_API_KEY", "z"}, {"ACP_GLM_THINKING", "on"}}, "glm"},
      {"openai", {{"OPENAI_API_KEY", "o"}}, "openai"},
  };
  for (const auto& c : cases) {
    Cli options;
    options.provider = c.provider;
    MapEnvironment env(c.env);
    std::ostringstream warnings;
    auto client = build_provider(options, options.provider, options.model, std::chrono::seconds(5),
                                 env, warnings);
    ASSERT_TRUE(client) << client.error().message;
    EXPECT_EQ((*client)->name(), c.reported) << c.provider;
  }
}

TEST(BuildProvider, GlmClientCarriesLanguageHeaderAndThinkingOverride) {
  // ACP_GLM_THINKING "no" should reach the client as a thinking override of false.
  MapEnvironment env(Vars{{"ZAI_API_KEY", "z"}, {"ACP_GLM_THINKING", "no"}});
  Cli options;
  options.provider = "zai";
  options.model = "glm-4.6";
  std::ostringstream warnings;
  auto client = build_provider(options, options.provider, options.model, std::chrono::seconds(5),
                               env, warnings);
  ASSERT_TRUE(client) << client.error().message;
  // The cast gives nullptr when the client is not a GlmProvider, and the ASSERT below then stops
  // the test before the getters are used.
  const auto* glm = dynamic_cast<const lm_bridge::GlmProvider*>(client->get());
  ASSERT_NE(glm, nullptr);
  EXPECT_EQ(glm->thinking_override(), false);
  EXPECT_EQ(glm->model(), "glm-4.6");
  const auto& headers = glm->core().default_headers;
  EXPECT_NE(std::find(headers.begin(), headers.end(),
                      std::pair<std::string, std::string>{"Accept-Language", "en-US,en"}),
            headers.end());
}

TEST(BuildProvider, ResolutionErrorsComeThrough) {
  Cli options;
  std::ostringstream warnings;
  // No provider, no model and an empty environment. The expected message shows that the default
  // resolves to kimi, and that the missing key fails the build.
  auto client = build_provider(options, std::nullopt, std::nullopt, std::chrono::seconds(5),
                               MapEnvironment{}, warnings);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message,
            error_line("no API key for kimi. Run `quorvel init`, or set KIMI_API_KEY."));
}

}  // namespace
}  // namespace quorvel::cli
