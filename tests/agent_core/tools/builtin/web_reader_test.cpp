#include <gtest/gtest.h>

#include <mutex>

#include "agent_core/tools/builtin/web_reader_tool.h"
#include "agent_core/tools/native_web_clients.h"
#include "platform/cancel_flag.h"
#include "support/web_test_server.h"

namespace quorvel::agent_core {
namespace {

using nlohmann::json;
using test_support::WebTestServer;

struct Outcome {
  bool is_error;
  std::string text;
  friend bool operator==(const Outcome&, const Outcome&) = default;
  friend void PrintTo(const Outcome& outcome, std::ostream* out) {
    *out << (outcome.is_error ? "error: " : "success: ") << ::testing::PrintToString(outcome.text);
  }
};

// The provider's reader and search endpoints on 127.0.0.1, answering with the scripted reply and
// recording request bodies; the tool reaches them through the native clients.
class WebReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      bodies_.push_back(request.body);
      response.status = status_;
      response.set_content(reply_, "application/json");
    };
    server_.server().Post("/v4/reader", handler);
    server_.server().Post("/v4/web_search", handler);
    ASSERT_TRUE(server_.start());
    auto client = std::make_shared<lm_bridge::ZaiToolsClient>(server_.origin() + "/v4/", "key");
    context_.web_reader = std::make_shared<ZaiReader>(client);
    context_.web_search = std::make_shared<ZaiSearch>(
        std::make_shared<lm_bridge::ZaiToolsClient>(server_.origin() + "/v4", "key"));
  }

  Outcome run(json arguments, const ToolContext& context) {
    const ToolOutput output = tool_.call(std::move(arguments), context, "call-1", cancel_);
    EXPECT_FALSE(output.stop_turn);
    return {output.is_error, output.text()};
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

  WebTestServer server_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
  int status_ = 200;
  std::string reply_ = "{}";
  ToolContext context_;
  platform::CancelFlag cancel_;
  const WebReaderTool tool_;
};

TEST(WebReaderDefinitionTest, DefinitionAndSlots) {
  const WebReaderTool tool;
  EXPECT_EQ(tool.name(), "web_reader");
  EXPECT_EQ(tool.definition().description,
            "Read a web page and return its main content. Uses a native reader client when "
            "available (GLM/Z.AI); otherwise no fallback.");
  EXPECT_EQ(tool.definition().parameters.dump(),
            R"j({"properties":{"return_format":{"description":"Preferred format such as )j"
            R"j('markdown' or 'text' (provider-specific)","type":"string"},"url":{"description":)j"
            R"j("URL of the page to read","type":"string"}},"required":["url"],"type":"object"})j");
  EXPECT_TRUE(tool.affected_paths(json{{"url", "x"}}).empty());
  EXPECT_EQ(tool.approval_kind(json::object()), "silent");
}

TEST_F(WebReaderTest, TheUrlIsCheckedBeforeTheClient) {
  for (const json& arguments :
       {json::object(), json{{"url", nullptr}}, json{{"url", 42}}, json{{"url", ""}}}) {
    EXPECT_EQ(run(arguments, ToolContext{}), (Outcome{true, "URL is required"}));
    EXPECT_EQ(run(arguments, context_), (Outcome{true, "URL is required"}));
  }
  EXPECT_EQ(run({{"url", "https://example.com"}}, ToolContext{}),
            (Outcome{true,
                     "No web reader client configured. Use the GLM/Z.AI provider or an MCP "
                     "web-reader server."}));
  EXPECT_TRUE(bodies().empty());
}

TEST_F(WebReaderTest, ReadsThroughTheNativeReaderAsMarkdown) {
  reply_ = R"({"reader_result":{"title":"T","url":"https://example.com","content":"Body"}})";
  EXPECT_EQ(run({{"url", " "}}, context_),
            (Outcome{false, "# T\nURL: https://example.com\n\nBody\n"}));
  EXPECT_FALSE(run({{"url", "u"}, {"return_format", "text"}}, context_).is_error);
  EXPECT_FALSE(run({{"url", "u"}}, context_).is_error);
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], R"({"return_format":"markdown","url":" "})");
  EXPECT_EQ(sent[1], sent[2]);

  reply_ = R"({"other":1})";
  EXPECT_EQ(run({{"url", "u"}}, context_), (Outcome{false, "No content returned."}));
}

TEST_F(WebReaderTest, ServiceFailuresCarryTheClientsText) {
  status_ = 404;
  reply_ = R"({"error":"no page"})";
  EXPECT_EQ(
      run({{"url", "u"}}, context_),
      (Outcome{true, R"(Native reader failed: API returned 404 Not Found: {"error":"no page"})"}));
  status_ = 200;
  reply_ = "<html>";
  const Outcome not_json = run({{"url", "u"}}, context_);
  EXPECT_TRUE(not_json.is_error);
  EXPECT_TRUE(not_json.text.starts_with("Native reader failed: JSON (de)serialization failed: "))
      << not_json.text;
}

TEST_F(WebReaderTest, TheNativeSearchClientRendersItsReply) {
  reply_ =
      R"({"search_intent":[{"query":"q"}],"search_result":[{"title":"A","link":"https://a"}]})";
  auto result = context_.web_search->search("q", cancel_);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "[1] A\nURL: https://a\n\n");
  EXPECT_EQ(bodies().back(),
            R"({"count":10,"search_engine":"search_pro","search_intent":true,"search_query":"q"})");
}

}  // namespace
}  // namespace quorvel::agent_core
