/*
 * Tests kimi_schema::normalize, which rewrites a tool's JSON Schema so that typed nodes carry an
 * explicit "type" and local "$ref" pointers are replaced by their targets. It also tests the tool
 * conversion and SchemaCache built on it. Expansion is bounded by size and nesting limits, and
 * reaching a limit leaves a "$ref" in place and logs one warning. Very deep input is also
 * normalized without failing.
 */
#include "lm_bridge/kimi_schema.h"

#include <gtest/gtest.h>

#include "platform/log.h"

namespace quorvel::lm_bridge {
namespace {

using nlohmann::json;

// Failures are turned into text, so success and failure cases share one list of expected strings.
std::string normalized(std::string_view schema) {
  auto result = kimi_schema::normalize(json::parse(schema));
  if (!result) return "error: " + result.error().display();
  return result->dump();
}

struct Case {
  std::string_view name, input, output;
};

TEST(KimiSchemaNormalize, RewritesSchemasToExplicitSelfContainedForm) {
  // An empty schema becomes string, and object keywords win over array keywords. An enum of
  // integers gives integer, and adding 2.5 gives number. A mixed enum falls back to the keyword
  // rules, and an empty enum lets const decide. A const or enum that contradicts the declared type
  // replaces it and drops that type's keywords. Type lists, anyOf nodes and unknown keywords stay
  // as they are, while branches and items are typed.
  const Case cases[] = {
      {"empty object gets string", R"({})", R"({"type":"string"})"},
      {"types inferred by keyword, inserted in key order",
       R"({"properties":{"a":{"maxLength":5}}})",
       R"({"properties":{"a":{"maxLength":5,"type":"string"}},"type":"object"})"},
      {"array keywords", R"({"minItems":1})", R"({"minItems":1,"type":"array"})"},
      {"number keywords", R"({"minimum":1})", R"({"minimum":1,"type":"number"})"},
      {"object wins over array", R"({"minItems":1,"required":[]})",
       R"({"minItems":1,"required":[],"type":"object"})"},
      {"enum of integers", R"({"enum":[1,2],"type":"string"})",
       R"({"enum":[1,2],"type":"integer"})"},
      {"number absorbs integer", R"({"enum":[1,2.5],"type":"string"})",
       R"({"enum":[1,2.5],"type":"number"})"},
      {"mixed enum leaves keyword rules", R"({"enum":["a",null]})",
       R"({"enum":["a",null],"type":"string"})"},
      {"const null", R"({"const":null})", R"({"const":null,"type":"null"})"},
      {"empty enum falls to const", R"({"const":true,"enum":[]})",
       R"({"const":true,"enum":[],"type":"boolean"})"},
      {"contradicting const drops array keywords, not descended",
       R"({"const":"x","items":{"minimum":1},"type":"array"})", R"({"const":"x","type":"string"})"},
      {"object enum keeps object keywords", R"({"enum":[{}],"properties":{},"type":"object"})",
       R"({"enum":[{}],"properties":{},"type":"object"})"},
      {"contradicting enum of objects drops array keywords only",
       R"({"enum":[{}],"maxItems":2,"properties":{},"type":"array"})",
       R"({"enum":[{}],"properties":{},"type":"object"})"},
      {"type list untouched", R"({"enum":[1],"type":["string","null"]})",
       R"({"enum":[1],"type":["string","null"]})"},
      {"combinator node untyped, branches typed",
       R"({"anyOf":[{"type":"string"},{"properties":{}}]})",
       R"({"anyOf":[{"type":"string"},{"properties":{},"type":"object"}]})"},
      {"items as list and as one schema",
       R"({"properties":{"a":{"items":[{}]},"b":{"items":{}},"c":{"prefixItems":[{}]}}})",
       R"({"properties":{"a":{"items":[{"type":"string"}],"type":"array"},)"
       R"("b":{"items":{"type":"string"},"type":"array"},)"
       R"("c":{"prefixItems":[{"type":"string"}],"type":"array"}},"type":"object"})"},
      {"unknown keywords pass through", R"({"x-extra":{"minimum":1},"type":"object"})",
       R"({"type":"object","x-extra":{"minimum":1}})"},
      {"sibling overrides target, unused defs dropped",
       R"({"$defs":{"A":{"description":"a","type":"string"}},"$ref":"#/$defs/A","description":"d"})",
       R"({"description":"d","type":"string"})"},
      {"definitions section works alike",
       R"({"definitions":{"A":{"minimum":0}},"properties":{"x":{"$ref":"#/definitions/A"}}})",
       R"({"properties":{"x":{"minimum":0,"type":"number"}},"type":"object"})"},
      {"recursive reference ends one level deep and keeps defs",
       R"({"$defs":{"Node":{"properties":{"next":{"$ref":"#/$defs/Node"}}}},)"
       R"("properties":{"n":{"$ref":"#/$defs/Node"}}})",
       R"({"$defs":{"Node":{"properties":{"next":{"properties":{"next":{"$ref":"#/$defs/Node"}},)"
       R"("type":"object"}},"type":"object"}},"properties":{"n":{"properties":{"next":{"$ref":)"
       R"("#/$defs/Node"}},"type":"object"}},"type":"object"})"},
      {"whole-document reference unchanged", R"({"$ref":"#"})", R"({"$ref":"#"})"},
      {"missing target stays, untyped", R"({"properties":{"a":{"$ref":"#/$defs/Nope"}}})",
       R"({"properties":{"a":{"$ref":"#/$defs/Nope"}},"type":"object"})"},
      {"other document stays", R"({"properties":{"a":{"$ref":"other.json#/x"}}})",
       R"({"properties":{"a":{"$ref":"other.json#/x"}},"type":"object"})"},
      {"number sign then not a slash stays", R"({"properties":{"a":{"$ref":"#x"}}})",
       R"({"properties":{"a":{"$ref":"#x"}},"type":"object"})"},
      {"pointer escapes find slash and tilde keys",
       R"({"$defs":{"a/b":{"minimum":1},"c~d":{"maxLength":1}},"properties":{)"
       R"("x":{"$ref":"#/$defs/a~1b"},"y":{"$ref":"#/$defs/c~0d"}}})",
       R"({"properties":{"x":{"minimum":1,"type":"number"},"y":{"maxLength":1,"type":"string"}},)"
       R"("type":"object"})"},
      {"percent encoding is not decoded",
       R"({"$defs":{"A":{}},"properties":{"x":{"$ref":"#/%24defs/A"}}})",
       R"({"properties":{"x":{"$ref":"#/%24defs/A"}},"type":"object"})"},
      {"array index pointer",
       R"({"properties":{"x":{"$ref":"#/x-list/1"}},"x-list":[{},{"minimum":2}]})",
       R"({"properties":{"x":{"minimum":2,"type":"number"}},"type":"object","x-list":[{},{"minimum":2}]})"},
      {"nested defs are kept and typed",
       R"({"properties":{"a":{"$defs":{"B":{}},"type":"object"}}})",
       R"({"properties":{"a":{"$defs":{"B":{"type":"string"}},"type":"object"}},"type":"object"})"},
      {"boolean target as root fails", R"({"$defs":{"T":true},"$ref":"#/$defs/T"})",
       "error: Tool schema normalization failed: JSON Schema root must normalize to an object"},
      {"non-object root fails", R"(true)",
       "error: Tool schema normalization failed: JSON Schema root must normalize to an object"},
      {"boolean target below root replaces the object",
       R"({"$defs":{"T":true},"properties":{"x":{"$ref":"#/$defs/T","description":"gone"}}})",
       R"({"properties":{"x":true},"type":"object"})"},
  };
  // Keys next to a "$ref" override the target's, and unused $defs are dropped. A recursive ref
  // stops one level deep and keeps $defs. "#", missing targets, other documents and "#x" stay as
  // written. ~1 and ~0 escapes are decoded but percent escapes are not, and array indexes work. A
  // boolean target replaces a node below the root but fails at the root.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalized(c.input), c.output);
  }
}

// Each definition refers to the next one twice: inlining all of it would double at every level.
json doubling_schema(int levels) {
  json defs = json::object();
  for (int i = 0; i < levels; ++i) {
    const std::string next = "#/$defs/D" + std::to_string(i + 1);
    defs["D" + std::to_string(i)] = {
        {"properties", {{"l", {{"$ref", next}}}, {"r", {{"$ref", next}}}}}};
  }
  // The last definition is a plain string schema that ends the chain.
  defs["D" + std::to_string(levels)] = {{"type", "string"}};
  return {{"$defs", defs}, {"$ref", "#/$defs/D0"}};
}

TEST(KimiSchemaNormalize, ExpansionStopsAtTheLimitsWithAWarning) {
  // The capture records log output so the test can count the warning.
  platform::testing::LogCapture capture;
  const auto small = kimi_schema::normalize(doubling_schema(4));
  ASSERT_TRUE(small.has_value());
  // Four levels fit within the limits, so every reference is inlined.
  EXPECT_EQ(small->dump().find("$ref"), std::string::npos);

  // Forty levels hit the limit: some "$ref" remains, $defs stays because it is still referred to,
  // the output stays below 64 MiB and exactly one warning is logged.
  const auto huge = kimi_schema::normalize(doubling_schema(40));
  ASSERT_TRUE(huge.has_value());
  const std::string text = huge->dump();
  EXPECT_NE(text.find("\"$ref\""), std::string::npos);
  EXPECT_NE(text.find("\"$defs\""), std::string::npos);  // still referred to, so kept
  EXPECT_LT(text.size(), 64u << 20);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, platform::LogLevel::Warn);

  // A chain of 100 definitions, each pointing to the next, so only the nesting limit can stop it.
  json chain = {{"$defs", json::object()}};
  for (int i = 0; i < 100; ++i) {
    chain["$defs"]["C" + std::to_string(i)] = {
        {"properties", {{"x", {{"$ref", "#/$defs/C" + std::to_string(i + 1)}}}}}};
  }
  chain["$ref"] = "#/$defs/C0";
  kimi_schema::ResolveLimits limits;
  // With max_nesting 5, C0 to C4 are inlined: the root ref takes C0 and each "x" below it takes
  // the next one. The fifth nested "x" keeps its "$ref" to C5.
  limits.max_nesting = 5;
  const auto shallow = kimi_schema::normalize(chain, limits);
  ASSERT_TRUE(shallow.has_value());
  EXPECT_EQ((*shallow)["properties"]["x"]["properties"]["x"]["properties"]["x"]["properties"]["x"]
                      ["properties"]["x"],
            (json{{"$ref", "#/$defs/C5"}}));
}

TEST(KimiSchemaNormalize, DeepInputDoesNotExhaustTheStack) {
  // 5000 nested "not" objects must be normalized without overflowing the call stack.
  json deep = json::object();
  json* cursor = &deep;
  for (int i = 0; i < 5000; ++i) {
    (*cursor)["not"] = json::object();
    cursor = &(*cursor)["not"];
  }
  platform::testing::LogCapture capture;
  EXPECT_TRUE(kimi_schema::normalize(deep).has_value());
}

// The ordinary tool's empty schema becomes a string schema and keeps its description. $web_search
// comes back equal to its input even though its parameters are not a schema.
TEST(KimiConvertTools, ConvertsOrdinaryToolsAndKeepsProviderTools) {
  using conversation::Tool;
  const std::vector<Tool> tools = {
      Tool::make("read", "reads", json::object()),
      Tool::make("$web_search", "search", json("not a schema")),
  };
  const auto converted = kimi::convert_tools(tools);
  ASSERT_TRUE(converted.has_value());
  ASSERT_EQ(converted->size(), 2u);
  EXPECT_EQ((*converted)[0].parameters, (json{{"type", "string"}}));
  EXPECT_EQ((*converted)[0].description, "reads");
  EXPECT_EQ((*converted)[1], tools[1]);
  EXPECT_EQ(tools[0].parameters, json::object());  // the input is not touched

  // One failing schema fails the whole conversion with the SchemaNormalization kind, even though
  // the first tool alone would succeed.
  const std::vector<Tool> failing = {Tool::make("a", "", json::object()),
                                     Tool::make("b", "", json(nullptr))};
  const auto error = kimi::convert_tools(failing);
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().kind(), LlmError::Kind::SchemaNormalization);
}

TEST(KimiSchemaCache, RemembersRewritesAndMatchesTheUncachedResult) {
  using conversation::Tool;
  // The cache holds at most 2 entries.
  kimi::SchemaCache cache(2);
  const std::vector<Tool> tools = {
      Tool::make("a", "", json{{"properties", {{"x", {{"minimum", 1}}}}}}),
      Tool::make("b", "", json{{"properties", {{"x", {{"minimum", 1.0}}}}}}),
  };
  const auto first = cache.convert_tools(tools);
  const auto again = cache.convert_tools(tools);
  ASSERT_TRUE(first && again);
  // Cached results must equal the uncached conversion, both on the first call and on the repeat.
  EXPECT_EQ(*first, *kimi::convert_tools(tools));
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(cache.size(), 2u);  // 1 and 1.0 are different schemas
  // A schema that fails normalization still fails through the cache.
  EXPECT_FALSE(cache.convert_tools({Tool::make("c", "", json::array())}).has_value());

  ASSERT_TRUE(cache.convert_tools({Tool::make("d", "", json{{"minimum", 3}})}));
  // A third distinct schema may push an entry out, but the count stays at most 2.
  EXPECT_LE(cache.size(), 2u);
}

TEST(KimiSchemaCache, KeepsAtMostItsBytesAndNothingLargerThanThem) {
  using conversation::Tool;
  // The second argument bounds the cached keys and rewrites to 400 bytes in total.
  kimi::SchemaCache cache(512, 400);
  auto tool = [](std::size_t filler) {
    return Tool::make("t", "", json{{"type", "object"}, {"description", std::string(filler, 'x')}});
  };
  // Key and rewrite of about 60 bytes each: three fit, the fourth makes room by letting go.
  for (std::size_t i = 1; i <= 10; ++i) {
    // Each filler length makes a different schema, so every call adds an entry and older ones are
    // dropped to stay under 400 bytes.
    ASSERT_TRUE(cache.convert_tools({tool(i)}));
    EXPECT_LE(cache.size_bytes(), 400u) << i;
    EXPECT_GT(cache.size_bytes(), 0u) << i;
  }
  const std::size_t before = cache.size_bytes();
  // A schema whose key and rewrite pass the bound is rewritten all the same, and not kept.
  const auto large = cache.convert_tools({tool(300)});
  ASSERT_TRUE(large);
  EXPECT_EQ(*large, *kimi::convert_tools({tool(300)}));
  // An unchanged byte count shows that nothing was inserted and nothing was evicted for the
  // oversized schema.
  EXPECT_EQ(cache.size_bytes(), before);
}

}  // namespace
}  // namespace quorvel::lm_bridge
