/*
 * Checks the two renderers that turn web-search and page-reader JSON replies into plain text for
 * the model. Each is driven by a parameterised table whose row name becomes the test name. The
 * rows cover full replies, missing or wrongly typed fields, and the fallback text that appears
 * when nothing useful is left. Inputs that are not objects, or lack the expected list or object,
 * must give the fallback instead of throwing.
 */
#include "lm_bridge/native_result_text.h"

#include <gtest/gtest.h>

namespace quorvel::lm_bridge::zai_tools {
namespace {

using nlohmann::json;

struct TextCase {
  const char* name;
  json reply;
  std::string expected;
};

class SearchTextTest : public ::testing::TestWithParam<TextCase> {};

// Each result becomes a numbered title line, followed by URL, Source, Date and Summary lines only
// for fields that are non-empty strings, then a blank line. Unknown fields are ignored.
TEST_P(SearchTextTest, Renders) {
  EXPECT_EQ(format_search_result(GetParam().reply), GetParam().expected);
}

// The intent line prefers intent and uses query only when intent is absent. An intent present with
// a non-string value suppresses the line rather than falling back to query. A plain string intent
// is used as is, but an array is ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, SearchTextTest,
    ::testing::Values(
        TextCase{"full_and_title_only", json::parse(R"({"search_result":[
                   {"title":"T1","link":"https://a","media":"A","publish_date":"2024-01-02",
                    "content":"S1","extra":1},
                   {"title":"T2"}]})"),
                 "[1] T1\nURL: https://a\nSource: A\nDate: 2024-01-02\nSummary: S1\n\n[2] T2\n\n"},
        TextCase{"empty_list", json::parse(R"({"search_result":[]})"),
                 "No search results returned."},
        TextCase{"not_an_object", json::parse(R"([1,2])"), "No search results returned."},
        TextCase{"list_not_array", json::parse(R"({"search_result":{"title":"x"}})"),
                 "No search results returned."},
        TextCase{"intent_first_choice",
                 json::parse(R"({"search_intent":{"intent":"compare","query":"x"}})"),
                 "Search intent: compare\nNo search results returned."},
        TextCase{"intent_present_but_not_text",
                 json::parse(R"({"search_intent":{"intent":5,"query":"x"},"search_result":[]})"),
                 "No search results returned."},
        TextCase{"intent_from_query", json::parse(R"({"search_intent":{"query":"q"}})"),
                 "Search intent: q\nNo search results returned."},
        TextCase{"intent_as_text", json::parse(R"({"search_intent":"plain"})"),
                 "Search intent: plain\nNo search results returned."},
        TextCase{"intent_array", json::parse(R"({"search_intent":["a"]})"),
                 "No search results returned."},
        TextCase{"empty_and_wrong_typed_fields",
                 json::parse(R"({"search_result":[{"link":"","media":7,"content":null}]})"),
                 "[1] \n\n"}),
    [](const auto& info) { return std::string(info.param.name); });

class ReaderTextTest : public ::testing::TestWithParam<TextCase> {};

// A string title, even an empty one, gives a heading line, and url gives a URL line. Description
// and content are each wrapped in newlines. The fallback text is appended when the rendered output
// holds only white space, including non-ASCII white space, which is why the blank description and
// U+3000 content rows end with it while the empty title row does not.
TEST_P(ReaderTextTest, Renders) {
  EXPECT_EQ(format_reader_result(GetParam().reply), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderTextTest,
    ::testing::Values(
        TextCase{"all_fields", json::parse(R"({"reader_result":{"title":"T","url":"https://a",
                   "description":"D","content":"C"}})"),
                 "# T\nURL: https://a\n\nD\n\nC\n"},
        TextCase{"content_only", json::parse(R"({"reader_result":{"content":"C"}})"), "\nC\n"},
        TextCase{"empty_title", json::parse(R"({"reader_result":{"title":""}})"), "# \n"},
        TextCase{"blank_description", json::parse(R"({"reader_result":{"description":"   "}})"),
                 "\n   \nNo content returned."},
        TextCase{"unicode_white_space_only",
                 json::parse("{\"reader_result\":{\"content\":\"\u3000\u00a0\"}}"),
                 "\n\u3000\u00a0\nNo content returned."},
        TextCase{"empty_object", json::object(), "No content returned."},
        TextCase{"result_not_object", json::parse(R"({"reader_result":"text"})"),
                 "No content returned."},
        TextCase{"not_an_object", json("text"), "No content returned."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::lm_bridge::zai_tools
