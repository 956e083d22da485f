#include <gtest/gtest.h>

#include <mutex>

#include "agent_core/tools/builtin/kimi_web_search_tool.h"
#include "agent_core/tools/builtin/web_search_run.h"
#include "agent_core/tools/builtin/web_search_tool.h"
#include "agent_core/tools/web_clients.h"
#include "platform/cancel_flag.h"
#include "support/web_test_server.h"

namespace quorvel::agent_core {
namespace {

using nlohmann::json;
using test_support::WebTestServer;

// A native search client that answers from a script and records what it was asked.
class ScriptedSearch final : public WebSearchClient {
 public:
  explicit ScriptedSearch(tl::expected<std::string, std::string> answer)
      : answer_(std::move(answer)) {}

  tl::expected<std::string, std::string> search(const std::string& query,
                                                const platform::CancelFlag&) const override {
    std::lock_guard lock(mutex_);
    queries_.push_back(query);
    return answer_;
  }
  std::vector<std::string> queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }

 private:
  tl::expected<std::string, std::string> answer_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> queries_;
};

struct SearchOutcome {
  bool is_error;
  std::string text;
  friend bool operator==(const SearchOutcome&, const SearchOutcome&) = default;
  friend void PrintTo(const SearchOutcome& outcome, std::ostream* out) {
    *out << (outcome.is_error ? "error: " : "success: ") << ::testing::PrintToString(outcome.text);
  }
};

SearchOutcome run(const ToolHandler& tool, json arguments, const ToolContext& context) {
  platform::CancelFlag cancel;
  const ToolOutput output = tool.call(std::move(arguments), context, "call-1", cancel);
  EXPECT_FALSE(output.stop_turn);
  return {output.is_error, output.text()};
}

// A search endpoint on 127.0.0.1 that records the raw request targets it receives.
class WebSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& server = server_.server();
    server.Get("/search", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        targets_.push_back(request.target);
      }
      response.set_content("results for " + request.get_param_value("q"), "application/json");
    });
    server.Get("/fail", [](const httplib::Request&, httplib::Response& response) {
      response.status = 500;
      response.set_content("<h1>down</h1>", "text/html");
    });
    // The test server labels every non-empty body, so only an empty one comes unlabelled.
    server.Get("/bare", [](const httplib::Request&, httplib::Response&) {});
    server.Get("/moved", [](const httplib::Request& request, httplib::Response& response) {
      response.set_redirect("/search?q=" + request.get_param_value("q"));
    });
    server.Get(R"(/size/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(std::string(std::stoul(request.matches[1]), 's'), "text/plain");
    });
    ASSERT_TRUE(server_.start());
  }

  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

  ToolContext with_template(const std::string& path) {
    ToolContext context;
    context.search_url = server_.origin() + path;
    return context;
  }

  WebTestServer server_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
  const WebSearchTool tool_;
};

TEST(WebSearchDefinitionTest, DefinitionsOfBothSearchTools) {
  const WebSearchTool search;
  const KimiWebSearchTool kimi;
  const std::string schema =
      R"j({"properties":{"query":{"description":"Search query","type":"string"},)j"
      R"j("timeout":{"description":"Timeout in seconds (default 30)","type":"integer"}},)j"
      R"j("required":["query"],"type":"object"})j";
  EXPECT_EQ(search.name(), "web_search");
  EXPECT_EQ(search.definition().parameters.dump(), schema);
  EXPECT_EQ(search.definition().description.size(), 198u);
  EXPECT_NE(search.definition().description.find("`{query}`"), std::string::npos);
  EXPECT_EQ(kimi.name(), "$web_search");
  EXPECT_EQ(kimi.definition().parameters.dump(), schema);
  EXPECT_EQ(kimi.definition().description,
            "Search the web. Requires a configured search URL template (set QUORVEL_SEARCH_URL "
            "or config.search_url). Use {query} as the query placeholder.");
  EXPECT_EQ(kimi.definition().description.size(), 142u);
  for (const ToolHandler* tool :
       {static_cast<const ToolHandler*>(&search), static_cast<const ToolHandler*>(&kimi)}) {
    EXPECT_TRUE(tool->affected_paths(json{{"query", "x"}}).empty());
    EXPECT_EQ(tool->approval_kind(json::object()), "silent");
  }
}

TEST(WebSearchTemplateTest, ReplacesEveryPlaceholderWithTheFormEncodedQuery) {
  EXPECT_EQ(search_request_url("http://h/s?q={query}&again={query}", "a b&\xC3\xA9"),
            "http://h/s?q=a+b%26%C3%A9&again=a+b%26%C3%A9");
  EXPECT_EQ(search_request_url("http://h/fixed", "ignored"), "http://h/fixed");
  EXPECT_EQ(search_request_url("{query}{query}", "x"), "xx");
  EXPECT_EQ(search_request_url("{{query}}", "x"), "{x}");
}

TEST_F(WebSearchTest, QueryIsCheckedFirstAndTheNativeClientWinsOverTheTemplate) {
  auto native = std::make_shared<ScriptedSearch>(std::string("native results"));
  ToolContext context = with_template("/search?q={query}");
  context.web_search = native;
  for (const json& arguments : {json::object(), json{{"query", 42}}, json{{"query", ""}}}) {
    EXPECT_EQ(run(tool_, arguments, context), (SearchOutcome{true, "Query is required"}));
  }
  EXPECT_EQ(run(tool_, {{"query", "  "}, {"timeout", 0}}, context),
            (SearchOutcome{false, "native results"}));
  EXPECT_EQ(native->queries(), std::vector<std::string>{"  "});
  EXPECT_TRUE(targets().empty());

  context.web_search = std::make_shared<ScriptedSearch>(tl::unexpected(std::string("API boom")));
  EXPECT_EQ(run(tool_, {{"query", "q"}}, context),
            (SearchOutcome{true, "Native search failed: API boom"}));
  EXPECT_EQ(
      run(tool_, {{"query", "q"}}, ToolContext{}),
      (SearchOutcome{true,
                     "No search URL configured. Set QUORVEL_SEARCH_URL or config.search_url, or "
                     "use an MCP web-search server."}));
}

TEST_F(WebSearchTest, SendsTheEncodedQueryAndReturnsTheBodyWhole) {
  const SearchOutcome outcome =
      run(tool_, {{"query", "a b&\xC3\xA9"}}, with_template("/search?q={query}&n={query}"));
  EXPECT_EQ(outcome, (SearchOutcome{false,
                                    "Search: a b&\xC3\xA9\nStatus: 200 OK\nContent-Type: "
                                    "application/json\n\nresults for a b&\xC3\xA9"}));
  EXPECT_EQ(targets(), std::vector<std::string>{"/search?q=a+b%26%C3%A9&n=a+b%26%C3%A9"});

  EXPECT_EQ(run(tool_, {{"query", "x"}}, with_template("/bare")),
            (SearchOutcome{false, "Search: x\nStatus: 200 OK\nContent-Type: unknown\n\n"}));
  // The client follows redirects on its own here (no address guard for the search endpoint).
  EXPECT_EQ(run(tool_, {{"query", "r"}}, with_template("/moved?q={query}")).text,
            "Search: r\nStatus: 200 OK\nContent-Type: application/json\n\nresults for r");
}

TEST_F(WebSearchTest, StatusSizeAndTimeOutFailures) {
  EXPECT_EQ(run(tool_, {{"query", "q"}}, with_template("/fail?q={query}")),
            (SearchOutcome{true,
                           "Search endpoint returned HTTP 500 Internal Server Error (content-type: "
                           "text/html)"}));
  EXPECT_FALSE(run(tool_, {{"query", "q"}}, with_template("/size/2097152")).is_error);
  EXPECT_EQ(run(tool_, {{"query", "q"}}, with_template("/size/2097153")),
            (SearchOutcome{true, "Search response too large: 2097153 bytes (max 2097152)"}));

  // Only a non-negative integer counts; anything else means the default of 30 seconds.
  for (const json& timeout : {json("0"), json(2.5), json(-1), json(nullptr)}) {
    EXPECT_FALSE(
        run(tool_, {{"query", "q"}, {"timeout", timeout}}, with_template("/bare")).is_error)
        << timeout.dump();
  }
  EXPECT_EQ(run(tool_, {{"query", "q"}, {"timeout", 0}}, with_template("/bare")),
            (SearchOutcome{true, "Failed to search: error sending request for url (" +
                                     server_.origin() + "/bare)"}));
}

TEST_F(WebSearchTest, FailureTextsHideCredentialsAndQueryOfTheTemplate) {
  int closed_port = 0;
  {
    WebTestServer gone;
    ASSERT_TRUE(gone.start());
    closed_port = gone.port();
  }
  ToolContext context;
  context.search_url =
      "http://user:pa55@127.0.0.1:" + std::to_string(closed_port) + "/s?key=SECRET&q={query}";
  const SearchOutcome outcome = run(tool_, {{"query", "q"}}, context);
  EXPECT_EQ(outcome, (SearchOutcome{true,
                                    "Failed to search: error sending request for url "
                                    "(http://127.0.0.1:" +
                                        std::to_string(closed_port) + "/s)"}));
}

TEST_F(WebSearchTest, TheProviderSideToolAnswersExactlyAsWebSearch) {
  const KimiWebSearchTool kimi;
  const ToolContext context = with_template("/search?q={query}");
  for (const json& arguments :
       {json{{"query", "same words"}}, json::object(), json{{"query", "q"}, {"timeout", 0}}}) {
    EXPECT_EQ(run(kimi, arguments, context), run(tool_, arguments, context)) << arguments.dump();
  }
}

}  // namespace
}  // namespace quorvel::agent_core
