// Inputs whose shape decides how deep some code recurses: each is refused with a clear error or
// handled, and none runs the process off its stack.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent_core/tools/argument_validation.h"
#include "platform/walker/ignore_rules.h"
#include "support/child_usage.h"

namespace quorvel::cli {
namespace {

using nlohmann::json;

// One deep input and whether the code given it did what it should.
struct DeepCase {
  std::string name;
  std::function<bool()> handled;
};

// A tool schema from an MCP server checked against a call's arguments: an empty text means the
// call is valid, else the schema is refused with a message holding the text.
bool schema_gives(const json& schema, const json& arguments, const std::string& refused) {
  auto result = agent_core::validate_against_schema(schema, arguments);
  if (refused.empty()) return result.has_value();
  return !result && result.error().kind() == agent_core::AgentError::Kind::InvalidSchema &&
         result.error().text().find(refused) != std::string::npos;
}

json nested(const std::string& key, int depth) {
  json value = json::object();
  for (int i = 0; i < depth; ++i) value = json{{key, value}};
  return value;
}

// Definitions d0 … d{links-1}; `link(i)` is the schema of di, which may refer on to d{i+1}.
json definitions(int links, const std::function<json(int)>& link, json last) {
  json defs = json::object();
  for (int i = 0; i < links; ++i) defs["d" + std::to_string(i)] = link(i);
  defs["d" + std::to_string(links)] = std::move(last);
  return json{{"definitions", defs}, {"$ref", "#/definitions/d0"}};
}

std::string to(int i) {
  return "#/definitions/d" + std::to_string(i);
}

TEST(DeepInput, EachIsRefusedOrHandledWithoutRunningOffTheStack) {
  const json none = json::object();
  const std::string urn = "urn:deep:" + std::string(1 << 20, 'a');
  const std::vector<DeepCase> cases{
      {"a schema that refers to itself for the same value",
       [&] {
         return schema_gives(json{{"allOf", {{{"$ref", "#"}}}}}, none,
                             "refers back to itself through $ref without descending into the "
                             "value");
       }},
      {"two definitions that refer to each other",
       [&] {
         const json schema = definitions(
             1,
             [](int) {
               return json{{"$ref", to(0)}};
             },
             none);
         return schema_gives(schema, none, "refers back to itself");
       }},
      {"a chain of 10,000 definitions, each a property of the last",
       [&] {
         const json schema = definitions(
             10'000,
             [](int i) {
               return json{{"properties", {{"x", {{"$ref", to(i + 1)}}}}}};
             },
             none);
         return schema_gives(schema, none,
                             "schema nests more than 256 levels deep through its "
                             "$refs");
       }},
      // Each definition nests 60 groups, within the nesting cap; each level of the value passes
      // all 240 of them again.
      {"a recursive schema applying 240 schemas to each level of a value 127 deep",
       [&] {
         auto groups = [](json inner) {
           for (int i = 0; i < 60; ++i) inner = json{{"allOf", {inner}}};
           return inner;
         };
         const json schema = definitions(
             3,
             [&](int i) {
               return groups(json{{"$ref", to(i + 1)}});
             },
             groups(json{{"properties", {{"x", {{"$ref", to(0)}}}}}}));
         return schema_gives(schema, nested("x", 127),
                             "applies more than 32 schemas in a row to one value");
       }},
      {"a reference of a million empty steps",
       [&] {
         const json schema = {
             {"definitions", {{"a", {{"type", "object"}}}}},
             {"properties",
              {{"x", {{"$ref", "#" + std::string(1'000'000, '/') + "definitions/a"}}}}}};
         return schema_gives(schema, none, "schema $ref is longer than 1024 bytes");
       }},
      {"a URN reference of a mebibyte",
       [&] {
         return schema_gives(json{{"properties", {{"x", {{"$ref", urn}}}}}}, none,
                             "schema $ref is longer than 1024 bytes");
       }},
      {"a URN id of a mebibyte below the root's id",
       [&] {
         const json schema = {{"id", "http://127.0.0.1/root.json"},
                              {"properties", {{"x", {{"id", urn}, {"type", "object"}}}}}};
         return schema_gives(schema, none, "schema id is longer than 1024 bytes");
       }},
      // A schema that refers back to itself through a part of the value stays usable.
      {"a recursive schema and a value 120 deep",
       [&] {
         return schema_gives(json{{"properties", {{"x", {{"$ref", "#"}}}}}, {"type", "object"}},
                             nested("x", 120), "");
       }},
      // A line of a repository's ignore file: 300,000 "**/" match as one does.
      {"an ignore pattern of 300,000 any-folder steps",
       [] {
         std::string line;
         for (int i = 0; i < 300'000; ++i) line += "**/";
         auto pattern = platform::IgnorePattern::parse_line(line + "x*");
         return pattern && pattern->matches("a/b/xy", false) && pattern->matches("xy", false) &&
                !pattern->matches("a/b/yx", false);
       }},
  };
  for (const auto& c : cases) {
    // In a child of its own, so that a crash fails only its row.
    const auto usage = quorvel::testing::run_measured(c.handled);
    ASSERT_TRUE(usage) << c.name;
    EXPECT_TRUE(usage->succeeded) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::cli
