// Runs the draft-7 files of the JSON-Schema-Test-Suite for the keywords that tool schemas use.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent_core/tools/argument_validation.h"

namespace quorvel::agent_core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The suite is read from this fixed install location; a missing file fails the test with a hint to
// install the suite.
const fs::path kSuite = "/usr/share/json-schema-test-suite/tests/draft7";

class JsonSchemaSuite : public ::testing::TestWithParam<const char*> {};

// Each suite file is a list of groups, each with one schema and several data items. A data item
// must be accepted exactly when its "valid" is true. checked > 0 keeps an empty file from passing
// silently.
TEST_P(JsonSchemaSuite, AgreesWithTheSuite) {
  const fs::path file = kSuite / (std::string(GetParam()) + ".json");
  ASSERT_TRUE(fs::exists(file)) << file << " is missing: install json-schema-test-suite";
  std::ifstream in(file);
  json groups = json::parse(in);
  int checked = 0;
  for (const json& group : groups) {
    for (const json& test : group.at("tests")) {
      auto result = validate_against_schema(group.at("schema"), test.at("data"));
      bool expected = test.at("valid").get<bool>();
      EXPECT_EQ(result.has_value(), expected)
          << group.at("description").get<std::string>() << " / "
          << test.at("description").get<std::string>()
          << (result ? std::string() : ": " + result.error().display());
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

// One test instance per keyword, and each name must match a file name under kSuite.
INSTANTIATE_TEST_SUITE_P(Draft7, JsonSchemaSuite,
                         ::testing::Values("type", "properties", "required", "enum", "items",
                                           "minimum", "maximum", "minLength", "maxLength",
                                           "additionalProperties", "oneOf", "anyOf", "const",
                                           "pattern", "patternProperties", "default"));

}  // namespace
}  // namespace quorvel::agent_core
