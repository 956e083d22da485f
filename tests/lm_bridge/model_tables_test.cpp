/*
 * Checks the per-family model tables: context windows, thinking and vision support, the
 * known-model lists, the rules for which ids get which keep family, and the single builtin tool's
 * schema. Each table test walks a list of ids, some unknown, odd-cased or oversized, and traces
 * any mismatch to the id through SCOPED_TRACE. The last test checks that the lazily built lookup
 * maps give correct answers when first used from several threads at once.
 */
#include "lm_bridge/model_tables.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvel::lm_bridge {
namespace {

// Unknown glm ids give nullopt, and matching keeps letter case, so GLM-4.7 misses. glm-5.3 and
// glm-4.8 resolve through the lower-minor fallback, while glm-4.5 has no lower entry to fall to.
// Ids ending in [1m] get the larger window even when, like glm-5.1[1m], they are absent from the
// lookup map.
TEST(GlmModels, ContextWindowByTableRuleAndLowerMinor) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"glm-5.2", 1048576},      {"glm-5v-turbo", 200000},  {"glm-4.5-air[1m]", 1048576},
      {"glm-5.1[1m]", 1048576},  {"glm-5.3", 1048576},      {"glm-4.8", 200000},
      {"glm-4.5", std::nullopt}, {"GLM-4.7", std::nullopt}, {"glm-4", std::nullopt},
      {"glm-5-turbo", 128000},   {"glm-4.5-air", 128000},
  };
  for (const auto& [id, window] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(glm::context_window(id), window);
  }
}

// Matching lowers the case and then tests prefixes. glm-50 counts as thinking because it starts
// with glm-5, while glm-4 and glm-4.4 do not. Only glm-5v ids report vision, and a leading x
// defeats every prefix.
TEST(GlmModels, ThinkingAndVisionByLowerCasedPrefix) {
  struct Case {
    std::string_view id;
    bool thinking, vision;
  };
  const Case cases[] = {
      {"glm-4.5", true, false},     {"GLM-4.6", true, false}, {"glm-4.7-x", true, false},
      {"glm-5", true, false},       {"glm-50", true, false},  {"GLM-5V-Turbo", true, true},
      {"glm-5-turbo", true, false}, {"glm-4", false, false},  {"glm-4.4", false, false},
      {"xglm-5", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(glm::supports_thinking(c.id), c.thinking);
    EXPECT_EQ(glm::supports_vision(c.id), c.vision);
  }
}

// The list must keep table order: the size, first and last entries are pinned, and exactly the two
// glm-5v-turbo ids carry vision.
TEST(GlmModels, KnownModelsListTheTableInOrder) {
  const auto models = glm::known_models();
  ASSERT_EQ(models.size(), 10u);
  EXPECT_EQ(models.front(), (ModelInfo{"glm-5.1", 128000, false}));
  EXPECT_EQ(models.back(), (ModelInfo{"glm-5.2[1m]", 1048576, false}));
  std::vector<std::string> vision;
  for (const auto& m : models) {
    if (m.supports_vision) vision.push_back(m.id);
  }
  EXPECT_EQ(vision, (std::vector<std::string>{"glm-5v-turbo", "glm-5v-turbo[1m]"}));
}

// Unknown ids fall back to OnRequest and a window of 128000. An id ending in a size suffix of k or
// m, in either case, takes it in binary units: 32K gives 32 × 1024 = 32768 and 1m gives 1048576.
// The -8k inside moonshot-v1-8k-vision does not count because it is not at the end.
// kimi-k99999999999.9 has a major that overflows 32 bits, so it gets no k-series treatment.
TEST(KimiModels, RulesByModelId) {
  using KF = kimi::KeepFamily;
  struct Case {
    std::string_view id;
    KF keep;
    bool vision;
    std::uint64_t window;
  };
  const Case cases[] = {
      {"kimi-for-coding", KF::DefaultOn, true, 262144},
      {"kimi-k2.7-code", KF::DefaultOn, true, 262144},
      {"k3", KF::DefaultOn, true, 1048576},
      {"K3", KF::DefaultOn, true, 128000},  // no table hit, but k-series by lower case
      {"kimi-k3.0", KF::DefaultOn, true, 128000},
      {"kimi-k2.6", KF::DefaultOn, true, 262144},
      {"kimi-k2.9", KF::DefaultOn, true, 262144},
      {"kimi-k2.5", KF::Never, true, 256000},
      {"kimi-k2.4", KF::Never, false, 128000},
      {"kimi-k2-0711-preview", KF::Never, false, 256000},
      {"kimi-k2-0905-preview", KF::Never, false, 128000},
      {"kimi-k99999999999.9", KF::OnRequest, false, 128000},
      {"moonshot-v1-128k", KF::Never, false, 131072},
      {"moonshot-v1-8k-vision-preview", KF::Never, true, 128000},
      {"moonshot-v1-8k-vision", KF::Never, true, 128000},
      {"kimi", KF::OnRequest, true, 128000},
      {"my-model", KF::OnRequest, false, 128000},
      {"any-model-32K", KF::OnRequest, false, 32768},
      {"foo-1m", KF::OnRequest, false, 1048576},
      {"foo-128k", KF::OnRequest, false, 131072},
      {"foo-8k", KF::OnRequest, false, 8192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(kimi::keep_family(c.id), c.keep);
    EXPECT_EQ(kimi::supports_vision(c.id), c.vision);
    EXPECT_EQ(kimi::context_window(c.id), c.window);
  }
}

// Keys in the expected dump are in alphabetical order because nlohmann::json objects store their
// keys sorted, not in insertion order.
TEST(KimiModels, KnownModelsAndBuiltinTools) {
  const auto models = kimi::known_models();
  ASSERT_EQ(models.size(), 12u);
  EXPECT_EQ(models[0], (ModelInfo{"moonshot-v1-8k", 8192, false}));
  EXPECT_EQ(models[11], (ModelInfo{"k3", 1048576, true}));

  const auto tools = kimi::builtin_tools();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "$web_search");
  EXPECT_EQ(tools[0].parameters.dump(),
            R"j({"properties":{"query":{"description":"Search query","type":"string"},)j"
            R"j("timeout":{"description":"Timeout in seconds (default 30)","type":"integer"}},)j"
            R"j("required":["query"],"type":"object"})j");
}

// Eight threads alternate between the two families. Each writes only its own slot of windows, and
// all are joined before the results are read, so no further locking is needed in the test itself.
TEST(ModelTables, LookupMapsBuildOnceUnderConcurrentFirstUse) {
  std::vector<std::thread> threads;
  std::vector<std::uint64_t> windows(8);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    threads.emplace_back([&, i] {
      windows[i] = i % 2 ? kimi::context_window("kimi-k2.9") : *glm::context_window("glm-5.3");
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < windows.size(); ++i) {
    EXPECT_EQ(windows[i], i % 2 ? 262144u : 1048576u);
  }
}

}  // namespace
}  // namespace quorvel::lm_bridge
