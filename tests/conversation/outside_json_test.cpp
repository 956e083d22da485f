/*
 * Tests parse_outside_json, a JSON reader for text from outside the program. On valid input it
 * must give the same value as nlohmann::json::parse, and on invalid input the same message.
 * Options set a maximum container depth, a maximum count of values, a cancel flag checked while
 * reading, and a key path whose containers are stored as their compact source text, read back with
 * kept_text. Each breach has its own error kind, TooDeep, TooManyValues or Stopped; a value count
 * beyond kMaxStoredNodes is refused even with no max_values given.
 */
#include "conversation/outside_json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel_flag.h"

namespace quorvel::conversation {
namespace {

using nlohmann::json;

// `count` copies of `element` in one array.
std::string flat_array(std::size_t count, std::string_view element) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    // The comma goes only between elements, so a count of 0 gives [].
    if (i > 0) text += ',';
    text += element;
  }
  text += ']';
  return text;
}

// Wraps inner in levels copies of open and close; with open {"k": this builds nested objects.
std::string nested(std::size_t levels, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < levels; ++i) text += close;
  return text;
}

// Results must equal the library's parse of the same text, the unsigned 64-bit maximum and a
// thousand nested-object elements included.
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

// The message must equal the library's what() with its "[json.exception.parse_error.<id>] " prefix
// removed; the catch also confirms the library rejects each text, and ADD_FAILURE flags a case it
// accepts.
TEST(OutsideJson, BrokenTextGetsThePlainParsersMessage) {
  for (const std::string text : {"", "{", R"({"a": 1} x)", "{'a': 1}", "[1,]", "\"a\xff\"", "[1 2]",
                                 "nul", "01", "\"\\u12\""}) {
    auto parsed = parse_outside_json(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind, OutsideJsonError::Kind::Invalid) << text;
    try {
      [[maybe_unused]] const json taken = json::parse(text);
      ADD_FAILURE() << "the plain parser took " << text;
    } catch (const json::parse_error& e) {
      const std::string what = e.what();
      EXPECT_EQ(what, "[json.exception.parse_error." + std::to_string(e.id) + "] " +
                          parsed.error().message)
          << text;
    }
  }
}

// With max_depth 3, depth counts containers on the deepest path: [[[1]]] fits, while [[{"k":[]}]]
// and [1,[2,[3,{}]]] are four deep; a scalar at the bottom adds no level.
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
    // 200000 values stay within the default caps, so every element must be kept.
    auto parsed = parse_outside_json(flat_array(200'000, element));
    ASSERT_TRUE(parsed) << element;
    ASSERT_EQ(parsed->size(), 200'000u);
    EXPECT_EQ(parsed->back(), json::parse(element));
  }
}

// An unset flag changes nothing; one set before the call stops the reading of a large input with
// kind Stopped.
TEST(OutsideJson, ARaisedStopEndsTheReading) {
  platform::CancelFlag running;
  EXPECT_TRUE(parse_outside_json(flat_array(100'000, "{}"), {.stop = &running}));
  platform::CancelFlag stopped;
  stopped.set();
  auto parsed = parse_outside_json(flat_array(100'000, "{}"), {.stop = &stopped});
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind, OutsideJsonError::Kind::Stopped);
}

// max_values is inclusive and keys are not values: {"a":{"b":[1,[2]]}} holds object, object,
// array, 1, array, 2, six in all, so 6 passes and 5 fails with "holds more than 5 values".
TEST(OutsideJson, EveryKindOfValueCountsTowardsTheCap) {
  struct Case {
    std::string text;
    std::size_t values;  // what the text holds
  };
  const std::vector<Case> cases = {
      {"7", 1},
      {R"({"a": "keys are no values"})", 2},
      {R"([null, true, false, 1, -1, 1.5, "s", [], {}])", 10},
      {R"({"a": {"b": [1, [2]]}})", 6},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(parse_outside_json(c.text, {.max_values = c.values})) << c.text;
    auto refused = parse_outside_json(c.text, {.max_values = c.values - 1});
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().kind, OutsideJsonError::Kind::TooManyValues) << c.text;
    EXPECT_EQ(refused.error().message, fmt::format("holds more than {} values", c.values - 1));
  }
}

TEST(OutsideJson, ATextOfMoreValuesThanStoredNodesIsRefusedAndOneLongStringIsOneValue) {
  // With no max_values given, values are capped at kMaxStoredNodes counting the outer array, so
  // 1048575 empty objects fit and 1048576 do not.
  EXPECT_EQ(kMaxStoredNodes, 1'048'576u);
  // An array and kMaxStoredNodes - 1 objects fit; one object more does not.
  EXPECT_TRUE(parse_outside_json(flat_array(kMaxStoredNodes - 1, "{}")));
  auto refused = parse_outside_json(flat_array(kMaxStoredNodes, "{}"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, OutsideJsonError::Kind::TooManyValues);
  // However long, a string is one value.
  const std::string text = R"({"content": ")" + std::string(std::size_t{32} << 20, 'x') + "\"}";
  auto long_string = parse_outside_json(text, {.max_values = 2});
  ASSERT_TRUE(long_string);
  EXPECT_EQ((*long_string)["content"].get_ref<const std::string&>().size(), std::size_t{32} << 20);
}

// text_at is a chain of keys from the top, with arrays between them passed through; a container
// reached by exactly that chain is stored as its compact text instead of a tree.
TEST(OutsideJson, ContainersAtAPlaceAreKeptAsTheirCompactText) {
  constexpr std::array<std::string_view, 3> kPlace = {"result", "tools", "inputSchema"};
  const std::string text = R"({"id": 1, "result": {"tools": [
      {"name": "a", "inputSchema": {"type": "object", "b": [1, 2.50, "t\u00e9\n\"x\"\u0001"],
                                    "a": {}, "b": null}},
      {"name": "b", "inputSchema": [true, false]},
      {"name": "c", "inputSchema": "a string stays a string"},
      {"name": "d", "other": {"inputSchema": {"not": "here"}}}]}})";
  auto parsed = parse_outside_json(text, {.text_at = kPlace});
  ASSERT_TRUE(parsed) << parsed.error().message;
  const json& tools = (*parsed)["result"]["tools"];
  // Keys in the order written, the repeated one too, a number with a fraction as written, and
  // strings escaped as the library escapes them.
  EXPECT_EQ(kept_text(tools[0]["inputSchema"]),
            R"({"type":"object","b":[1,2.50,"té\n\"x\"\u0001"],"a":{},"b":null})");
  EXPECT_EQ(json::parse(*kept_text(tools[0]["inputSchema"])),
            json::parse(text)["result"]["tools"][0]["inputSchema"]);
  EXPECT_EQ(kept_text(tools[1]["inputSchema"]), "[true,false]");
  // A string at the place stays a plain value, and kept_text gives nothing for it.
  EXPECT_EQ(tools[2]["inputSchema"], "a string stays a string");
  EXPECT_FALSE(kept_text(tools[2]["inputSchema"]));
  // Under other, inputSchema is not on the chain, so it is parsed as usual.
  EXPECT_EQ(tools[3]["other"]["inputSchema"], json::parse(R"({"not": "here"})"));
  EXPECT_EQ(tools[3]["name"], "d");

  // A batch around the messages counts for nothing; what is kept still counts towards the limits.
  const std::string batch = R"([{"result": {"tools": [{"inputSchema": {"x": [[[]]]}}]}}])";
  auto in_batch = parse_outside_json(batch, {.text_at = kPlace});
  ASSERT_TRUE(in_batch);
  EXPECT_EQ(kept_text((*in_batch)[0]["result"]["tools"][0]["inputSchema"]), R"({"x":[[[]]]})");
  // The batch is nine containers deep (outer array, message, result, tools array, tool,
  // inputSchema and its three arrays), so max_depth 7 fails even though the deepest part is kept
  // as text.
  auto too_deep = parse_outside_json(batch, {.max_depth = 7, .text_at = kPlace});
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().kind, OutsideJsonError::Kind::TooDeep);
  // The batch holds nine values, those same nine containers, so 8 fails and 9 passes.
  auto too_many = parse_outside_json(batch, {.max_values = 8, .text_at = kPlace});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind, OutsideJsonError::Kind::TooManyValues);
  EXPECT_TRUE(parse_outside_json(batch, {.max_values = 9, .text_at = kPlace}));
}

}  // namespace
}  // namespace quorvel::conversation
