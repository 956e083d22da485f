#include "cli/config/toml_nesting.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cli/config/config.h"

namespace quorvel::cli {
namespace {

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// "a.a.a": a key of `parts` parts.
std::string dotted(std::size_t parts) {
  return "a" + repeated(".a", parts - 1);
}

// Each shape nests exactly `levels` deep.
struct Shape {
  const char* name;
  std::function<std::string(std::size_t levels)> text;
};

const Shape kShapes[] = {
    {"dotted key", [](std::size_t n) { return dotted(n) + " = 1\n"; }},
    {"table header", [](std::size_t n) { return "[" + dotted(n) + "]\n"; }},
    {"array of tables", [](std::size_t n) { return "[[" + dotted(n - 1) + "]]\n"; }},
    {"header and dotted key",
     [](std::size_t n) { return "[" + dotted(n / 2) + "]\n" + dotted(n - n / 2) + " = 1\n"; }},
    {"arrays", [](std::size_t n) { return "x = " + repeated("[", n - 1) + repeated("]", n - 1); }},
    {"arrays over lines",
     [](std::size_t n) {
       return "x = " + repeated("[ # open\n", n - 1) + repeated("],\n", n - 2) + "]\n";
     }},
    {"inline tables",
     [](std::size_t n) { return "x = " + repeated("{ a = ", n - 1) + "1" + repeated("}", n - 1); }},
    {"inline tables with dotted keys",
     [](std::size_t n) {
       return "x = " + repeated("{ a.a = ", (n - 1) / 2) + "1" + repeated("}", (n - 1) / 2) + "\n";
     }},
    {"arrays of inline tables",
     [](std::size_t n) {
       return "x = " + repeated("[{ a = ", (n - 1) / 2) + "1" + repeated("}]", (n - 1) / 2);
     }},
};

TEST(TomlNesting, EachShapeIsReadAtTheLimitAndRefusedPastIt) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    // The two shapes that take two levels a step reach 127 and 129.
    const std::string at_limit = shape.text(kMaxTomlNesting);
    const std::string past_limit = shape.text(kMaxTomlNesting + 2);
    EXPECT_EQ(line_nested_too_deep(at_limit), std::nullopt);
    auto read = Config::from_toml(at_limit);
    EXPECT_TRUE(read) << read.error().message;
    EXPECT_NE(line_nested_too_deep(past_limit), std::nullopt);
    auto refused = Config::from_toml(past_limit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.rfind("TOML nested more than 128 levels deep at line ", 0),
              0u)
        << refused.error().message;
  }
}

// What crashed the reader: a key of 150,000 parts, and the same depth as headers, arrays and
// inline tables (the parser's own limit stopped only the last two).
TEST(TomlNesting, VeryDeepTextIsRefusedWithoutParsing) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    auto refused = Config::from_toml(shape.text(150'000));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("nested more than 128 levels"), std::string::npos);
  }
}

TEST(TomlNesting, OnlyKeysAndValuesCount) {
  const std::string deep_text = repeated("[{.", 200);
  const struct {
    const char* name;
    std::string text;
  } shallow[] = {
      {"a literal string", "x = '" + deep_text + "'\n"},
      {"a basic string with escaped quotes", "x = \"\\\"" + deep_text + "\\\"\"\n"},
      {"a multi-line string", "x = \"\"\"\n" + deep_text + "\n\"\"\"\"\"\ny = 1\n"},
      {"a multi-line literal string", "x = '''" + deep_text + "\n'''\n"},
      {"a comment", "# " + deep_text + "\nx = 1 # " + deep_text + "\n"},
      {"a quoted key", "\"" + dotted(200) + "\" = 1\n'" + dotted(199) + "' = 2\n"},
      {"a float and a date", "x = [" + repeated("1.5, 1979-05-27 07:32:00.999, ", 200) + "]\n"},
      {"headers that do not add up",
       "[" + dotted(100) + "]\n[" + dotted(100) + ".b]\n[c]\n" + dotted(100) + " = 1\n"},
  };
  for (const auto& c : shallow) {
    EXPECT_EQ(line_nested_too_deep(c.text), std::nullopt) << c.name;
    auto read = Config::from_toml(c.text);
    EXPECT_TRUE(read) << c.name << ": " << read.error().message;
  }
}

TEST(TomlNesting, TellsTheLineItGoesTooDeep) {
  EXPECT_EQ(line_nested_too_deep("model = 'm'\n\n[t]\n" + dotted(128) + " = 1\n"), 4u);
  EXPECT_EQ(line_nested_too_deep("x = [\n  1,\n" + repeated("[", 200)), 3u);
  // Text that is not TOML is measured as far as it goes.
  EXPECT_EQ(line_nested_too_deep("x = [\"unclosed\n" + repeated("[", 200)), 2u);
  EXPECT_EQ(line_nested_too_deep("= = = ]]]}}},,,"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::cli
