/*
 * Runs JSON Schema validation through table-driven Case values. Each case names a schema, an
 * instance, and whether it should pass, fail as InvalidArguments, or fail as InvalidSchema; check
 * turns that into assertions. Cases cover type rules, regex keywords matched with RE2, refusal of
 * broken, remote or overly deep schemas, and recompiling when a tool's schema changes. Also
 * covered are schemas kept as text and the bounds on the compiled-schema cache, both by entry
 * count and by key bytes.
 */
#include "agent_core/tools/argument_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel_flag.h"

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

// ASSERT_FALSE precedes any use of error(), so a case that passes unexpectedly stops there.
// Argument failures must also carry a non-empty message; schema failures are checked by kind only.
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
  // A fraction is refused for "integer". An empty schema accepts an array, false accepts nothing,
  // and "format": "date" is not enforced.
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
  // A key like "x-s" matches both patterns, so both subschemas apply: 3 is an integer but below
  // the minimum of 10. additionalProperties false refuses keys matched by neither a property nor a
  // pattern.
  const json pattern_properties = json::parse(R"({
      "properties": {"name": {"type": "string"}},
      "patternProperties": {"^x-": {"type": "integer"}, "^x-s": {"minimum": 10}},
      "additionalProperties": false})");
  // "[a-z" as the value of a property named "pattern" is just a string, not compiled as a regex.
  // "pattern" also matches anywhere in the text, and non-strings skip it.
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
    // Look-ahead is outside RE2's syntax, so the schema itself is refused.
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
    // 300 nested "items" levels pass the nesting limit, which the text-schema test below reports
    // as 128.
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
  // The same tool is validated twice, then its parameters change; the next result must follow the
  // new schema and not a cached compile of the old one.
  conversation::Tool tool{"glob", "List files matching a glob pattern.", kGlobSchema};
  EXPECT_FALSE(validate_arguments(tool, json::object()));
  EXPECT_FALSE(validate_arguments(tool, json::object()));
  tool.parameters = {{"type", "object"}};
  EXPECT_TRUE(validate_arguments(tool, json::object()));
}

// A tool that keeps its schema as text, as an MCP server's tool does.
class TextSchemaTool final : public ToolHandler {
 public:
  explicit TextSchemaTool(std::string schema)
      : ToolHandler(conversation::Tool{"mcp__s__t", "", nullptr}), schema_(std::move(schema)) {}
  std::string_view parameters_text() const override { return schema_; }
  ToolOutput call(json, const ToolContext&, const std::string&,
                  const platform::CancelFlag&) const override {
    return ToolOutput::success("");
  }

 private:
  std::string schema_;
};

TEST(ArgumentValidation, ASchemaKeptAsTextIsCheckedAndOfferedAsATree) {
  const TextSchemaTool tool(R"({"type":"object","properties":{"n":{"type":"integer"}},)"
                            R"("required":["n"]})");
  EXPECT_TRUE(tool.definition().parameters.is_null());
  // The stored definition stays null, while the offered one is the text parsed into a JSON tree.
  EXPECT_EQ(tool.offered_definition().parameters,
            json::parse(R"({"type":"object","properties":{"n":{"type":"integer"}},)"
                        R"("required":["n"]})"));
  EXPECT_TRUE(validate_arguments(tool, {{"n", 1}}));
  auto refused = validate_arguments(tool, {{"n", "one"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AgentError::Kind::InvalidArguments);
  // 200 '[' followed by 200 ']' is valid JSON nested 200 deep, so the refusal comes from the
  // 128-level limit, not from a parse error.
  auto deep = validate_arguments(TextSchemaTool(std::string(200, '[') + std::string(200, ']')),
                                 json::object());
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().display(), "Invalid tool schema: schema nests more than 128 levels deep");
}

TEST(ArgumentValidation, TheCacheOfCompiledSchemasIsBoundedByCountAndByItsKeys) {
  // 300 schemas of 300 KiB text each: 88 MiB of keys, more than the cache keeps.
  for (int i = 0; i < 300; ++i) {
    // The leading number makes each text a distinct key of about 300 KiB. Over 300 rounds that is
    // far more than the byte cap, so the cache has to evict.
    const std::string schema = R"({"type":"object","description":")" + std::to_string(i) +
                               std::string(300 * 1024, 'x') + "\"}";
    ASSERT_TRUE(validate_arguments(TextSchemaTool(schema), json::object())) << i;
    const SchemaCacheSize size = schema_cache_size();
    ASSERT_LE(size.key_bytes, kMaxCachedSchemaBytes) << i;
    // Key bytes stay under kMaxCachedSchemaBytes but are never smaller than the schema just
    // checked, so the newest entry is kept.
    ASSERT_GE(size.key_bytes, schema.size()) << i;
  }
  for (int i = 0; i < 300; ++i) {
    // 300 distinct "minimum" schemas; each instance 1 + i meets its own minimum of i, while the
    // entry count stays within kMaxCachedSchemas.
    ASSERT_TRUE(validate_against_schema({{"minimum", i}}, 1 + i));
    ASSERT_LE(schema_cache_size().entries, kMaxCachedSchemas) << i;
  }
}

}  // namespace
}  // namespace quorvel::agent_core
