// A server's tool names and descriptions made fit to be announced: a description keeps its line
// feeds and tabs, a name keeps no control character; neither keeps the catalogue's tags. The
// property names of an input schema, read from its text.
#include "mcp_client/tool_naming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::mcp_client {
namespace {

TEST(ToolNamingTest, DescriptionsKeepTheirLinesAndNamesNoControlCharacter) {
  const struct {
    std::string text;
    std::string description;
    std::string name;
  } cases[] = {
      {"Look up a note by its path.\nThe second line stays out of the catalogue.",
       "Look up a note by its path.\nThe second line stays out of the catalogue.",
       "Look up a note by its path.The second line stays out of the catalogue."},
      {"a\tb\r\nc\rd", "a\tb\nc\nd", "a bcd"},
      {"bell\x07 escape\x1b[31m red\u0085", "bell escape[31m red", "bell escape[31m red"},
      // A tag split by a line feed is no tag; one split by a control character becomes one and
      // goes.
      {"<tools_\nadded> <tools_\x01removed>", "<tools_\nadded> ", " "},
      {"\n\n", "\n\n", ""},
      {"caf\xc3", "caf\uFFFD", "caf\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_announced_description(c.text), c.description) << c.text;
    EXPECT_EQ(clean_announced_text(c.text), c.name) << c.text;
  }
}

TEST(ToolNamingTest, PropertyNamesAreReadFromTheSchemasTextAsItsTreeWouldHoldThem) {
  using Names = std::vector<std::string>;
  const struct {
    std::string schema;
    Names names;
  } cases[] = {
      {R"({"type":"object","properties":{"b":{"type":"string"},"a":{}}})", {"a", "b"}},
      {R"({"type":"object"})", {}},
      {R"({"properties":["a","b"]})", {}},
      {R"(["properties"])", {}},
      // Only the top level's "properties" counts, and of two the later.
      {R"({"items":{"properties":{"x":{}}},"properties":{"y":{"properties":{"z":{}}}}})", {"y"}},
      {R"({"properties":{"a":{}},"properties":{"c":{},"b":{},"c":{}}})", {"b", "c"}},
      {R"({"properties":{"a":{}},"properties":null})", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(schema_property_names(c.schema), c.names) << c.schema;
}

}  // namespace
}  // namespace quorvel::mcp_client
