/*
 * Checks model_version::parse, which splits an id into prefix, major digits, a numeric minor and a
 * suffix, and model_version::lookup, which finds an id in a family map or falls back to nearby
 * lower minors. The parse table pins which full stop is chosen and which ids fail to parse. The
 * lookup table uses the glm and kimi maps from model_tables, so it depends on their entries.
 */
#include "lm_bridge/model_version.h"

#include <gtest/gtest.h>

#include "lm_bridge/model_tables.h"

namespace quorvel::lm_bridge {
namespace {

// A row with parses false leaves the remaining fields at their defaults; they are not checked.
struct ParseCase {
  std::string_view id;
  bool parses;
  std::string_view prefix, major;
  std::uint32_t minor;
  std::string_view suffix;
};

// The split happens at the first full stop that has a digit before it and a digit after it. In
// a1.b2.3 the stop in 1.b fails that test, so the split falls at 2.3, giving prefix a1.b, major 2,
// minor 3. Once a stop qualifies, its minor must parse: a three-digit minor as in x1.234 fails the
// whole parse. A leading zero as in 5.02 reads as 2.
TEST(ModelVersionParse, SplitsIdsAtTheFirstQualifyingFullStop) {
  const ParseCase cases[] = {
      {"glm-5.2", true, "glm-", "5", 2, ""},
      {"glm-4.5-air", true, "glm-", "4", 5, "-air"},
      {"glm-5.1[1m]", true, "glm-", "5", 1, "[1m]"},
      {"kimi-k2.7-code", true, "kimi-k", "2", 7, "-code"},
      {"1.2.3", true, "", "1", 2, ".3"},
      {"a1.b2.3", true, "a1.b", "2", 3, ""},
      {"v10.15", true, "v", "10", 15, ""},
      {"glm-5.02", true, "glm-", "5", 2, ""},
      {"glm-5.x1.2", true, "glm-5.x", "1", 2, ""},
      {"m99999999999.1", true, "m", "99999999999", 1, ""},
      {"glm-5-turbo", false},
      {"k3", false},
      {"moonshot-v1-8k", false},
      {"model.v2", false},
      {"x1.234", false},
      {"x1.234.5", false},  // later full stops are not tried
      {"glm-5.", false},
      {".5", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto version = model_version::parse(c.id);
    ASSERT_EQ(version.has_value(), c.parses);
    if (!c.parses) continue;
    EXPECT_EQ(version->prefix, c.prefix);
    EXPECT_EQ(version->major, c.major);
    EXPECT_EQ(version->minor, c.minor);
    EXPECT_EQ(version->suffix, c.suffix);
  }
}

// major is kept as text, so even an overflowing major parses. major_value converts it only when it
// fits 32 bits, dropping leading zeros, so 007 gives 7.
TEST(ModelVersionParse, MajorValueOnlyWhenItFits32Bits) {
  EXPECT_EQ(model_version::parse("a4294967295.1")->major_value(), 4294967295u);
  EXPECT_EQ(model_version::parse("a4294967296.1")->major_value(), std::nullopt);
  EXPECT_EQ(model_version::parse("a007.1")->major_value(), 7u);
}

// An exact hit wins first. Otherwise, lower minors are tried in descending order with the same
// prefix, major and suffix. glm-5.02 misses exactly, then tries minor 1 and finds glm-5.1.
// kimi-k2.9-code walks 2.8 to reach kimi-k2.7-code. Minor 0 has nothing lower, so glm-5.0 misses.
// An id that cannot be parsed, like glm-5-turbo, can still hit exactly.
TEST(ModelVersionLookup, FallsBackToTheNearestLowerMinorOfTheSameFamily) {
  struct Case {
    std::string_view id;
    const ModelLookupMap* map;
    std::optional<std::uint64_t> window;
  };
  const auto* glm_map = &glm::lookup_map();
  const auto* kimi_map = &kimi::lookup_map();
  const Case cases[] = {
      {"glm-5.2", glm_map, 1048576},
      {"glm-5.02", glm_map, 128000},  // tries glm-5.1 first
      {"glm-5.3", glm_map, 1048576},
      {"glm-5.0", glm_map, std::nullopt},
      {"glm-5-flash", glm_map, std::nullopt},
      {"glm-5-turbo", glm_map, 128000},
      {"GLM-5.3", glm_map, std::nullopt},  // case is kept
      {"glm-4.5", glm_map, std::nullopt},
      {"glm-5.1[1m]", glm_map, std::nullopt},  // not in the map
      {"kimi-k2.9", kimi_map, 262144},
      {"kimi-k2.4", kimi_map, std::nullopt},
      {"kimi-k2.9-code", kimi_map, 262144},
      {"kimi-k3.1", kimi_map, std::nullopt},
      {"", kimi_map, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(model_version::lookup(c.id, *c.map), c.window);
  }
}

}  // namespace
}  // namespace quorvel::lm_bridge
