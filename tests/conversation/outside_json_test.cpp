#include "conversation/outside_json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace quorvel::conversation {
namespace {

using nlohmann::json;

// `count` copies of `element` in one array.
std::string flat_array(std::size_t count, std::string_view element) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += element;
  }
  text += ']';
  return text;
}

std::string nested(std::size_t levels, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(OutsideJson, ReadsWhatThePlainParserReads) {
  for (const std::string& text : std::vector<std::string>{
           R"({"b": [1, -2, 3.5, "x\u00e9"], "a": {"t": true, "f": false, "n": null}})", "  7 \n",
           "\"caf\xc3\xa9\"", "[]", "{}", "18446744073709551615",
           flat_array(1000, R"({"k":[{}]})")}) {
    auto parsed = parse_outside_json(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, json::parse(text)) << text;
  }
}

TEST(OutsideJson, BrokenTextGetsThePlainParsersMessage) {
  for (const std::string text : {"", "{", R"({"a": 1} x)", "{'a': 1}", "[1,]", "\"a\xff\"", "[1 2]",
                                 "nul", "01", "\"\\u12\""}) {
    auto parsed = parse_outside_json(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind, OutsideJsonError::Kind::Invalid) << text;
    try {
      (void)json::parse(text);
      ADD_FAILURE() << "the plain parser took " << text;
    } catch (const json::parse_error& e) {
      const std::string what = e.what();
      EXPECT_EQ(what, "[json.exception.parse_error." + std::to_string(e.id) + "] " +
                          parsed.error().message)
          << text;
    }
  }
}

TEST(OutsideJson, ContainersNestAsDeepAsAllowed) {
  struct Case {
    std::string text;
    bool fits;
  };
  const std::vector<Case> cases = {
      {nested(3, "[", "", "]"), true},
      {nested(3, "[", "1", "]"), true},
      {nested(3, R"({"k":)", "\"deepest\"", "}"), true},
      {nested(2, "[", R"({"k":[]})", "]"), false},
      {nested(4, "[", "", "]"), false},
      {"[1, [2, [3, {}]]]", false},
      {"[1, [2, [3, 4]], [5, [6]]]", true},
  };
  for (const auto& c : cases) {
    auto parsed = parse_outside_json(c.text, {.max_depth = 3});
    EXPECT_EQ(parsed.has_value(), c.fits) << c.text;
    if (!parsed) {
      EXPECT_EQ(parsed.error().kind, OutsideJsonError::Kind::TooDeep) << c.text;
    }
  }
  // Far past the limit, as deep as a whole text allows: refused, the stack untouched.
  auto deep = parse_outside_json(nested(1'000'000, "[", "", "]"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, OutsideJsonError::Kind::TooDeep);
}

TEST(OutsideJson, ManySmallObjectsInOneArrayAreAllKept) {
  // The shape whose every object end once meant a search of the whole array so far.
  for (const std::string_view element : {"{}", "[]"}) {
    auto parsed = parse_outside_json(flat_array(200'000, element));
    ASSERT_TRUE(parsed) << element;
    ASSERT_EQ(parsed->size(), 200'000u);
    EXPECT_EQ(parsed->back(), json::parse(element));
  }
}

TEST(OutsideJson, ARaisedStopEndsTheReading) {
  std::atomic<bool> stop{true};
  auto parsed = parse_outside_json(flat_array(100'000, "{}"), {.stop = &stop});
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind, OutsideJsonError::Kind::Stopped);
  stop = false;
  EXPECT_TRUE(parse_outside_json(flat_array(100'000, "{}"), {.stop = &stop}));
}

}  // namespace
}  // namespace quorvel::conversation
