#include "agent_core/tools/argument_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::agent_core {
namespace {

using nlohmann::json;

enum class Expect { Valid, InvalidArguments, InvalidSchema };

struct Case {
  const char* name;
  json schema;
  json instance;
  Expect expected;
};

void check(const Case& c) {
  auto result = validate_against_schema(c.schema, c.instance);
  switch (c.expected) {
    case Expect::Valid:
      EXPECT_TRUE(result) << c.name << ": " << result.error().display();
      break;
    case Expect::InvalidArguments:
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind(), AgentError::Kind::InvalidArguments)
          << c.name << ": " << result.error().display();
      EXPECT_FALSE(result.error().text().empty()) << c.name;
      break;
    case Expect::InvalidSchema:
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind(), AgentError::Kind::InvalidSchema)
          << c.name << ": " << result.error().display();
      break;
  }
}

const json kGlobSchema = json::parse(R"({
  "type": "object", "required": ["pattern"],
  "properties": {"pattern": {"type": "string", "description": "Glob pattern relative to cwd"},
                 "limit": {"type": "integer", "description": "Max results"}}})");

TEST(ArgumentValidation, ToolSchemas) {
  for (const Case& c : std::vector<Case>{
           {"valid call", kGlobSchema, {{"pattern", "*.rs"}, {"limit", 5}}, Expect::Valid},
           {"missing required", kGlobSchema, json::object(), Expect::InvalidArguments},
           {"array for an object", kGlobSchema, json::array({"*.rs"}), Expect::InvalidArguments},
           {"wrong property type", kGlobSchema, {{"pattern", 3}}, Expect::InvalidArguments},
           {"fraction for an integer",
            kGlobSchema,
            {{"pattern", "x"}, {"limit", 5.5}},
            Expect::InvalidArguments},
           {"empty schema takes anything", json::object(), json::array({1}), Expect::Valid},
           {"false schema takes nothing", false, json::object(), Expect::InvalidArguments},
           {"enum", {{"enum", {"a", "b"}}}, "c", Expect::InvalidArguments},
           {"format is an annotation",
            {{"type", "string"}, {"format", "date"}},
            "soon",
            Expect::Valid},
       }) {
    check(c);
  }
}

// "pattern" is matched with RE2 wherever it stands as a keyword, and only there.
TEST(ArgumentValidation, PatternsUseRe2) {
  const json one_of = json::parse(R"({"oneOf": [{"pattern": "^a"}, {"pattern": "^b"}]})");
  const json pattern_properties = json::parse(R"({
      "properties": {"name": {"type": "string"}},
      "patternProperties": {"^x-": {"type": "integer"}, "^x-s": {"minimum": 10}},
      "additionalProperties": false})");
  for (const Case& c : std::vector<Case>{
           {"pattern matches", {{"type", "string"}, {"pattern", "^[a-z]+$"}}, "abc", Expect::Valid},
           {"pattern fails",
            {{"type", "string"}, {"pattern", "^[a-z]+$"}},
            "ab1",
            Expect::InvalidArguments},
           {"pattern searches anywhere", {{"pattern", "b"}}, "abc", Expect::Valid},
           {"pattern ignores non-strings", {{"pattern", "^a$"}}, 5, Expect::Valid},
           {"property called pattern", kGlobSchema, {{"pattern", "[a-z"}}, Expect::Valid},
           {"one of two patterns", one_of, "a1", Expect::Valid},
           {"none of two patterns", one_of, "c1", Expect::InvalidArguments},
           {"pattern property", pattern_properties, {{"name", "n"}, {"x-a", 1}}, Expect::Valid},
           {"pattern property type",
            pattern_properties,
            {{"x-a", "one"}},
            Expect::InvalidArguments},
           {"every matching pattern applies",
            pattern_properties,
            {{"x-s", 3}},
            Expect::InvalidArguments},
           {"additional property", pattern_properties, {{"other", 1}}, Expect::InvalidArguments},
           {"look-around is not supported", {{"pattern", "^(?=a)"}}, "a", Expect::InvalidSchema},
       }) {
    check(c);
  }
  // A long text that would drive a backtracking engine off the stack.
  check({"long text",
         {{"type", "string"}, {"pattern", "^(a|b)*$"}},
         std::string(1 << 20, 'a'),
         Expect::Valid});
}

TEST(ArgumentValidation, BrokenSchemas) {
  json deep = json::object();
  for (int i = 0; i < 300; ++i) {
    deep = json{{"items", deep}};
  }
  for (const Case& c : std::vector<Case>{
           {"type is not a name", {{"type", 5}}, 1, Expect::InvalidSchema},
           {"schema is a string", "object", 1, Expect::InvalidSchema},
           {"remote reference",
            {{"$ref", "http://127.0.0.1:1/schema.json"}},
            1,
            Expect::InvalidSchema},
           {"nested too deep", deep, json::array(), Expect::InvalidSchema},
           {"bad pattern property",
            {{"patternProperties", {{"(", true}}}},
            json::object(),
            Expect::InvalidSchema},
       }) {
    check(c);
  }
}

TEST(ArgumentValidation, ChangedSchemaIsCompiledAfresh) {
  conversation::Tool tool{"glob", "List files matching a glob pattern.", kGlobSchema};
  EXPECT_FALSE(validate_arguments(tool, json::object()));
  EXPECT_FALSE(validate_arguments(tool, json::object()));
  tool.parameters = {{"type", "object"}};
  EXPECT_TRUE(validate_arguments(tool, json::object()));
}

}  // namespace
}  // namespace quorvel::agent_core
