#include "conversation/strict_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::conversation::strict_json {
namespace {

// The texts of the keys, strings and floats of `text` in order, as the readers see them: views of
// the source where nothing is escaped, the unescaped text where something is.
std::vector<std::string> strict_json_texts(std::string_view text, const CutOptions& options) {
  auto doc = cut(text, options);
  if (!doc) return {"cut failed at " + std::to_string(doc.error().offset)};
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < doc->tokens.size(); ++i) {
    const Token& token = doc->tokens[i];
    if (token.kind == TokenKind::Key || token.kind == TokenKind::String ||
        token.kind == TokenKind::Float) {
      texts.emplace_back(doc->text_of(token));
    }
  }
  return texts;
}

TEST(StrictJson, KeysStringsAndFloatsKeepTheirTexts) {
  const struct {
    std::string_view text;
    std::vector<std::string> texts;
  } cases[] = {
      {R"("plain")", {"plain"}},
      {R"("")", {""}},
      {R"("a\nb\\c\/d")", {"a\nb\\c/d"}},
      {R"("\u00e9t\u00e9 \ud83d\ude00")", {"\u00e9t\u00e9 \U0001F600"}},
      {R"({"k\"ey" : "v", "plain":"w\\", "":""})", {"k\"ey", "v", "plain", "w\\", "", ""}},
      {R"([1, "a", 2.5,"b\tc" , true, "d", -0.125e-2,"\"",{"x":1E3}])",
       {"a", "2.5", "b\tc", "d", "-0.125e-2", "\"", "x", "1E3"}},
      {"\xEF\xBB\xBF \"after a byte order mark\"", {"after a byte order mark"}},
      {"[\n\t\"\\u0022\" ,\r\n 7.0 ]", {"\"", "7.0"}},
      {"12.5", {"12.5"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strict_json_texts(c.text, {}), c.texts) << c.text;
    // As the reply reader cuts: a number may take the byte after it.
    EXPECT_EQ(strict_json_texts(c.text, {.number_takes_number_bytes = true}), c.texts) << c.text;
  }
}

// Past the kept depth nothing is kept, and the texts after it still lie where they are.
TEST(StrictJson, TextsAfterSkippedValuesKeepTheirPlace) {
  const std::string deep = std::string(200, '[') + "\"deep\\n\"" + std::string(200, ']');
  const std::string text = "[" + deep + ", \"after\", {\"k\\u0041\": 1.5}]";
  EXPECT_EQ(strict_json_texts(text, {}), (std::vector<std::string>{"after", "kA", "1.5"}));
}

}  // namespace
}  // namespace quorvel::conversation::strict_json
