/*
 * Exercises the fetch tool end to end: argument and scheme checks, the guard that refuses private
 * and loopback addresses, response formatting, redirects and the body size cap. Tests that only
 * expect refusals run in the host network, and TableResolver gives fixed answers for made-up names
 * while passing every other name to the system resolver. Tests that need real responses go through
 * NamespacedFetchTest, which runs a local server inside a network namespace and skips when
 * namespaces are unavailable. Every call goes through fetch(), which keeps only the error flag and
 * the text of the tool's output.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "agent_core/tools/builtin/fetch_run.h"
#include "agent_core/tools/builtin/fetch_tool.h"
#include "network_namespace.h"
#include "platform/cancel_flag.h"
#include "support/web_test_server.h"

namespace quorvel::agent_core {
namespace {

using nlohmann::json;
using test_support::WebTestServer;
using testing::kNamespacedAddress;
using testing::run_in_network_namespace;

constexpr const char* kRefusal =
    "Refusing to fetch {}: {} resolves to the private or loopback address {} \u2014 blocked to "
    "prevent server-side request forgery";

// Names the tests make up, resolved from a table; the system resolver answers everything else.
class TableResolver final : public platform::net::Resolver {
 public:
  using Answer = tl::expected<std::vector<std::string>, std::string>;
  // Keyed by exact host text; each entry holds either a list of address strings or a lookup error
  // message.
  explicit TableResolver(std::map<std::string, Answer> table) : table_(std::move(table)) {}

  tl::expected<std::vector<platform::net::IpAddress>, std::string> resolve(
      std::string_view host, std::uint16_t port) const override {
    const auto found = table_.find(std::string(host));
    // Names not in the table fall through to the system resolver, so an empty table behaves like
    // the default resolver.
    if (found == table_.end()) return platform::net::SystemResolver().resolve(host, port);
    // A stored error becomes the lookup failure, which the tool reports after "Could not resolve
    // <host>: ".
    if (!found->second) return tl::unexpected(found->second.error());
    std::vector<platform::net::IpAddress> out;
    // Addresses come out in table order, so a test decides which address the guard sees first.
    for (const auto& text : *found->second) out.push_back(*platform::net::parse_ip_address(text));
    return out;
  }

 private:
  std::map<std::string, Answer> table_;
};

struct Outcome {
  bool is_error;
  std::string text;
};

// Uses a fixed call id, a default ToolContext and a cancel flag that is never raised, and reduces
// the ToolOutput to the two parts the tests compare.
Outcome fetch(const FetchTool& tool, json arguments) {
  platform::CancelFlag cancel;
  const ToolOutput output = tool.call(std::move(arguments), ToolContext{}, "call-1", cancel);
  return {output.is_error, output.text()};
}

// Replaces each {} in turn with the next value, e.g. ("a {} b {}", {"x", "y"}) gives "a x b y";
// more values than slots makes find return npos and replace throw std::out_of_range.
std::string format(std::string pattern, std::initializer_list<std::string> values) {
  for (const auto& value : values) pattern.replace(pattern.find("{}"), 2, value);
  return pattern;
}

TEST(FetchToolTest, DefinitionAndSlots) {
  const FetchTool tool;
  EXPECT_EQ(tool.name(), "fetch");
  EXPECT_EQ(tool.definition().description,
            "Fetch the contents of a URL via HTTP GET. Returns text content up to a size limit.");
  // nlohmann's default object keeps keys sorted, so the expected dump lists properties and
  // top-level keys alphabetically.
  EXPECT_EQ(tool.definition().parameters.dump(),
            R"j({"properties":{"timeout":{"description":"Timeout in seconds (default 30)",)j"
            R"j("type":"integer"},"url":{"description":"URL to fetch","type":"string"}},)j"
            R"j("required":["url"],"type":"object"})j");
  // A path-like url still claims no file paths, and the tool never asks for approval.
  EXPECT_TRUE(tool.affected_paths(json{{"url", "/etc/passwd"}}).empty());
  EXPECT_EQ(tool.approval_kind(json::object()), "silent");
}

TEST(FetchToolTest, RefusesBadArgumentsAndSchemesBeforeAnyLookup) {
  // Every name resolves to a refused address here, so a lookup would show in the text.
  const FetchTool tool(
      std::make_shared<TableResolver>(std::map<std::string, TableResolver::Answer>{}));
  struct Case {
    json arguments;
    std::string expected;
  };
  // Missing, non-string and empty url share one message; a whitespace-only url passes that check
  // and fails parsing with its spaces echoed. A host without a scheme counts as relative, 99999 is
  // above the largest port 65535, and every scheme but http and https is named in its refusal.
  const Case cases[] = {
      {json::object(), "URL is required"},
      {{{"url", 42}}, "URL is required"},
      {{{"url", ""}}, "URL is required"},
      {{{"url", "   "}}, "Invalid URL    : relative URL without a base"},
      {{{"url", "example.com/page"}}, "Invalid URL example.com/page: relative URL without a base"},
      {{{"url", "http://host:99999/"}}, "Invalid URL http://host:99999/: invalid port number"},
      {{{"url", "ftp://example.com/file"}},
       "Unsupported URL scheme 'ftp': only http and https are allowed"},
      {{{"url", "file:///etc/passwd"}},
       "Unsupported URL scheme 'file': only http and https are allowed"},
      {{{"url", "ws://example.com/"}},
       "Unsupported URL scheme 'ws': only http and https are allowed"},
  };
  // The arguments dump is streamed into each failure so the failing case can be told apart.
  for (const Case& c : cases) {
    const Outcome outcome = fetch(tool, c.arguments);
    EXPECT_TRUE(outcome.is_error) << c.arguments.dump();
    EXPECT_EQ(outcome.text, c.expected) << c.arguments.dump();
  }
}

// Uses the default tool and system resolver against a live loopback server; the hit counter shows
// the guard refuses before any connection is opened.
TEST(FetchToolTest, RefusesLoopbackHostsWithoutConnecting) {
  std::atomic<int> hits{0};
  WebTestServer server;
  server.server().Get("/.*", [&](const httplib::Request&, httplib::Response& response) {
    ++hits;
    response.set_content("secret", "text/plain");
  });
  // The server must be listening, or zero hits would prove nothing about the guard.
  ASSERT_TRUE(server.start());
  const std::string port = std::to_string(server.port());
  const FetchTool tool;
  struct Case {
    std::string url;
    std::string shown;
    std::string host;
    std::string address;
  };
  // Shown URLs come normalised: scheme and host lower-cased and an empty path turned into "/". The
  // host slot keeps IPv6 brackets, the address slot drops them, and an IPv4-mapped loopback
  // address is refused like plain loopback. An empty address means localhost, whose first answer
  // can differ.
  const Case cases[] = {
      {"http://127.0.0.1:" + port, "http://127.0.0.1:" + port + "/", "127.0.0.1", "127.0.0.1"},
      {"HTTP://LOCALHOST:" + port + "/x", "http://localhost:" + port + "/x", "localhost", ""},
      {"http://[::1]:" + port + "/", "http://[::1]:" + port + "/", "[::1]", "::1"},
      {"http://[::ffff:127.0.0.1]:" + port + "/", "http://[::ffff:127.0.0.1]:" + port + "/",
       "[::ffff:127.0.0.1]", "::ffff:127.0.0.1"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = fetch(tool, {{"url", c.url}});
    EXPECT_TRUE(outcome.is_error);
    if (c.address.empty()) {
      // localhost may list ::1 or 127.0.0.1 first.
      EXPECT_TRUE(outcome.text == format(kRefusal, {c.shown, c.host, "127.0.0.1"}) ||
                  outcome.text == format(kRefusal, {c.shown, c.host, "::1"}))
          << outcome.text;
    } else {
      EXPECT_EQ(outcome.text, format(kRefusal, {c.shown, c.host, c.address}));
    }
  }
  // Zero means no case reached the server at any point.
  EXPECT_EQ(hits.load(), 0);
}

// Every name here comes from the table, so answers and lookup errors are fixed regardless of the
// machine's DNS.
TEST(FetchToolTest, ChecksEveryResolvedAddressAndReportsLookupFailures) {
  const FetchTool tool(std::make_shared<TableResolver>(std::map<std::string, TableResolver::Answer>{
      {"mixed.test", std::vector<std::string>{"8.8.8.8", "10.0.0.1"}},
      {"mapped.test", std::vector<std::string>{"::ffff:192.168.0.1"}},
      {"empty.test", std::vector<std::string>{}},
      {"broken.test", tl::unexpected(std::string("Name or service not known"))}}));
  struct Case {
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {"https://mixed.test/a?b",
       format(kRefusal, {"https://mixed.test/a?b", "mixed.test", "10.0.0.1"})},
      {"http://mapped.test:8080",
       format(kRefusal, {"http://mapped.test:8080/", "mapped.test", "::ffff:192.168.0.1"})},
      {"http://empty.test/", "Could not resolve empty.test"},
      {"http://broken.test/", "Could not resolve broken.test: Name or service not known"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = fetch(tool, {{"url", c.url}});
    EXPECT_TRUE(outcome.is_error);
    EXPECT_EQ(outcome.text, c.expected);
  }
}

// The success paths need a server at an address the guard lets through; it lives in a network
// namespace of the test's own, where that address belongs to the loopback device.
class NamespacedFetchTest : public ::testing::Test {
 protected:
  // Starts a server on the namespaced address with `routes`, then runs `body` with its origin.
  void in_namespace(const std::function<void(httplib::Server&)>& routes,
                    const std::function<void(const std::string& origin, int port)>& body) {
    // The lambda runs inside the namespace; an ASSERT_TRUE failure in it leaves only the lambda,
    // not the test.
    const std::string why = run_in_network_namespace([&] {
      WebTestServer server(kNamespacedAddress);
      routes(server.server());
      ASSERT_TRUE(server.start());
      body(server.origin(), server.port());
    });
    // A non-empty result means the body never ran; GTEST_SKIP marks the test skipped and returns
    // only from this helper, which works because each test calls it as its last step.
    if (!why.empty()) GTEST_SKIP() << "network namespaces are not available: " << why;
  }
};

TEST_F(NamespacedFetchTest, ReturnsTheBodyAsTextWithStatusAndContentType) {
  in_namespace(
      [](httplib::Server& server) {
        server.Get("/page", [](const httplib::Request& request, httplib::Response& response) {
          response.set_content("hello from " + request.get_header_value("User-Agent"),
                               "text/html; charset=iso-8859-1");
        });
        server.Get("/binary", [](const httplib::Request&, httplib::Response& response) {
          response.set_content(std::string("a\xff\xfe"
                                           "b"),
                               "image/png");
        });
        // The test server labels every non-empty body, so only an empty one comes unlabelled.
        server.Get("/bare", [](const httplib::Request&, httplib::Response&) {});
        server.Get("/odd-type", [](const httplib::Request&, httplib::Response& response) {
          response.set_content("odd", "text/caf\xC3\xA9");
        });
        server.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
          response.status = 404;
          response.set_content("nope", "text/plain");
        });
      },
      [](const std::string& origin, int port) {
        // site.test maps to the namespaced address so one case shows a named host passing the
        // guard; the others use the origin's literal address.
        const FetchTool tool(
            std::make_shared<TableResolver>(std::map<std::string, TableResolver::Answer>{
                {"site.test", std::vector<std::string>{kNamespacedAddress}}}));
        const std::string named = "http://site.test:" + std::to_string(port) + "/page";
        struct Case {
          json arguments;
          Outcome expected;
        };
        // Success text is "URL:", "Status:" and "Content-Type:" lines, a blank line, then the
        // body; the echoed User-Agent shows the tool sends quorvel/0.1. Each invalid byte in the
        // binary body becomes U+FFFD, and Content-Type reads "unknown" when absent or not ASCII.
        // timeout is accepted as a string, a fraction and a negative number, while 0 makes the
        // request fail. A non-2xx status is an error naming status and content type without the
        // body.
        const Case cases[] = {
            {{{"url", named}},
             {false, "URL: " + named +
                         "\nStatus: 200 OK\nContent-Type: text/html; "
                         "charset=iso-8859-1\n\nhello from quorvel/0.1"}},
            {{{"url", origin + "/binary"}, {"timeout", "5"}},
             {false, "URL: " + origin +
                         "/binary\nStatus: 200 OK\nContent-Type: image/png\n\na\uFFFD\uFFFDb"}},
            {{{"url", origin + "/bare"}, {"timeout", 10.5}},
             {false, "URL: " + origin + "/bare\nStatus: 200 OK\nContent-Type: unknown\n\n"}},
            {{{"url", origin + "/odd-type"}},
             {false, "URL: " + origin + "/odd-type\nStatus: 200 OK\nContent-Type: unknown\n\nodd"}},
            {{{"url", origin + "/missing"}, {"timeout", -1}},
             {true, "HTTP 404 Not Found for " + origin + "/missing (content-type: text/plain)"}},
            {{{"url", origin + "/page"}, {"timeout", 0}},
             {true, "Failed to fetch " + origin + "/page: error sending request for url (" +
                        origin + "/page)"}},
        };
        for (const Case& c : cases) {
          const Outcome outcome = fetch(tool, c.arguments);
          EXPECT_EQ(outcome.is_error, c.expected.is_error) << c.arguments.dump();
          EXPECT_EQ(outcome.text, c.expected.text) << c.arguments.dump();
        }
      });
}

TEST_F(NamespacedFetchTest, FollowsTenRedirectsItselfAndRefusesTheEleventh) {
  std::vector<std::string> paths;
  std::mutex mutex;
  in_namespace(
      [&](httplib::Server& server) {
        // /hop/N redirects to /hop/N-1 until N is 0, picking its status by N % 5 so all five
        // redirect codes occur; e.g. /hop/10 answers 301 (10 % 5 = 0) and /hop/9 answers 308 (9 %
        // 5 = 4).
        server.Get(R"(/hop/(\d+))",
                   [](const httplib::Request& request, httplib::Response& response) {
                     const int left = std::stoi(request.matches[1]);
                     if (left == 0) {
                       response.set_content("arrived", "text/plain");
                     } else {
                       const int statuses[] = {301, 302, 303, 307, 308};
                       response.status = statuses[left % 5];
                       response.set_header("Location", "/hop/" + std::to_string(left - 1));
                     }
                   });
        server.Get("/dir/a", [](const httplib::Request&, httplib::Response& response) {
          response.status = 302;
          // A relative Location holding a tab; the recorded target "/dir/b?x=1" shows the tool
          // resolved it against /dir/a and dropped the tab.
          response.set_header("Location", "b\t?x=1");
        });
        // Handlers run on the server's threads while the test thread reads paths afterwards, so
        // both sides take the mutex.
        server.Get("/dir/b", [&](const httplib::Request& request, httplib::Response& response) {
          {
            std::lock_guard lock(mutex);
            paths.push_back(request.target);
          }
          response.set_content("relative", "text/plain");
        });
        server.Get("/start", [](const httplib::Request&, httplib::Response& response) {
          response.status = 307;
          response.set_header("Location", "/dir/a");
        });
      },
      [&](const std::string& origin, int) {
        const FetchTool tool;
        // Ten redirects reach /hop/0; the reported URL stays the one asked for, not the final hop.
        const Outcome ten = fetch(tool, {{"url", origin + "/hop/10"}});
        EXPECT_FALSE(ten.is_error) << ten.text;
        EXPECT_EQ(ten.text, "URL: " + origin +
                                "/hop/10\nStatus: 200 OK\nContent-Type: text/plain\n\narrived");
        // Reaching /hop/0 from /hop/11 would take an eleventh redirect, so the tool ends with the
        // limit error naming the starting URL.
        const Outcome eleven = fetch(tool, {{"url", origin + "/hop/11"}});
        EXPECT_TRUE(eleven.is_error);
        EXPECT_EQ(eleven.text,
                  "Too many redirects while fetching " + origin + "/hop/11 (limit 10)");
        // "b" resolves against /dir/a, the URL of the request that was redirected.
        const Outcome relative = fetch(tool, {{"url", origin + "/start"}});
        EXPECT_EQ(
            relative.text,
            "URL: " + origin + "/start\nStatus: 200 OK\nContent-Type: text/plain\n\nrelative");
        std::lock_guard lock(mutex);
        // Exactly one request reached /dir/b, so the chain /start, /dir/a, /dir/b was followed
        // once.
        EXPECT_EQ(paths, std::vector<std::string>{"/dir/b?x=1"});
      });
}

TEST_F(NamespacedFetchTest, UnusableRedirectsAreFinalAndRefusedTargetsAreNeverContacted) {
  std::atomic<int> private_hits{0};
  in_namespace(
      [](httplib::Server& server) {
        // Redirects to whatever the "to" query parameter holds, so each case picks its own target.
        server.Get("/redirect", [](const httplib::Request& request, httplib::Response& response) {
          response.status = 302;
          response.set_header("Location", request.get_param_value("to"));
        });
        server.Get("/no-location", [](const httplib::Request&, httplib::Response& response) {
          response.status = 302;
          response.set_content("moved somewhere", "text/html");
        });
        server.Get("/high-byte", [](const httplib::Request&, httplib::Response& response) {
          response.status = 302;
          response.set_header("Location", "/caf\xC3\xA9");
          response.set_content("x", "text/plain");
        });
        server.Get("/not-modified", [](const httplib::Request&, httplib::Response& response) {
          response.status = 304;
          response.set_header("Location", "/elsewhere");
        });
      },
      [&](const std::string& origin, int port) {
        // A server on this namespace's own loopback address: a redirect must not reach it.
        WebTestServer inside("127.0.0.1");
        inside.server().Get("/.*", [&](const httplib::Request&, httplib::Response& response) {
          ++private_hits;
          response.set_content("internal", "text/plain");
        });
        ASSERT_TRUE(inside.start());
        const std::string internal = "http://127.0.0.1:" + std::to_string(inside.port()) + "/admin";
        const FetchTool tool(
            std::make_shared<TableResolver>(std::map<std::string, TableResolver::Answer>{
                {"inner.test", std::vector<std::string>{"10.0.0.1"}}}));
        const std::string inner = "http://inner.test:" + std::to_string(port) + "/x";
        struct Case {
          std::string url;
          std::string expected;
        };
        const Case cases[] = {
            {origin + "/redirect?to=" + internal,
             format(kRefusal, {internal, "127.0.0.1", "127.0.0.1"})},
            {origin + "/redirect?to=" + inner, format(kRefusal, {inner, "inner.test", "10.0.0.1"})},
            {origin + "/redirect?to=file:///etc/passwd",
             "Unsupported URL scheme 'file': only http and https are allowed"},
            {origin + "/redirect?to=http://[::1",
             "Invalid redirect target 'http://[::1': invalid "
             "IPv6 address"},
            {origin + "/no-location",
             "HTTP 302 Found for " + origin + "/no-location (content-type: text/html)"},
            {origin + "/high-byte",
             "HTTP 302 Found for " + origin + "/high-byte (content-type: text/plain)"},
            {origin + "/not-modified",
             "HTTP 304 Not Modified for " + origin + "/not-modified (content-type: unknown)"},
        };
        for (const Case& c : cases) {
          const Outcome outcome = fetch(tool, {{"url", c.url}});
          EXPECT_TRUE(outcome.is_error) << c.url;
          EXPECT_EQ(outcome.text, c.expected) << c.url;
        }
        // Zero means no refused redirect ever opened a connection to the inside server.
        EXPECT_EQ(private_hits.load(), 0);
      });
}

TEST_F(NamespacedFetchTest, BodiesAreCappedAtFiveMebibytes) {
  in_namespace(
      [](httplib::Server& server) {
        server.Get(
            R"(/declared/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
              // The body length is declared, so the tool can judge the size from the response
              // header alone.
              response.set_content(std::string(std::stoul(request.matches[1]), 'a'), "text/plain");
            });
        server.Get("/undeclared", [](const httplib::Request&, httplib::Response& response) {
          // Chunked, so no length is declared: 64 KiB blocks keep coming until the offset passes
          // the cap plus 1 MiB, which makes the tool count bytes as they arrive.
          response.set_chunked_content_provider("text/plain",
                                                [](std::size_t offset, httplib::DataSink& sink) {
                                                  if (offset > kFetchBodyCap + (1u << 20)) {
                                                    sink.done();
                                                    return true;
                                                  }
                                                  const std::string block(64 * 1024, 'b');
                                                  return sink.write(block.data(), block.size());
                                                });
        });
        server.Get("/error-and-large", [](const httplib::Request&, httplib::Response& response) {
          response.status = 500;
          // One byte over the cap on a 500 response, to show which check comes first.
          response.set_content(std::string(kFetchBodyCap + 1, 'c'), "text/plain");
        });
      },
      [](const std::string& origin, int) {
        const FetchTool tool;
        // 5242880 is kFetchBodyCap, 5 x 1048576; a body of exactly that size is returned whole.
        const Outcome exact = fetch(tool, {{"url", origin + "/declared/5242880"}});
        EXPECT_FALSE(exact.is_error) << exact.text.substr(0, 200);
        EXPECT_TRUE(exact.text.ends_with(std::string(kFetchBodyCap, 'a')));
        // One byte over the cap is refused, naming the declared 5242881 bytes.
        EXPECT_EQ(fetch(tool, {{"url", origin + "/declared/5242881"}}).text,
                  "Response too large: 5242881 bytes (max 5242880)");
        // Sizes come before the status.
        EXPECT_EQ(fetch(tool, {{"url", origin + "/error-and-large"}}).text,
                  "Response too large: 5242881 bytes (max 5242880)");
        // Only the shape of the streamed refusal is checked; its count must differ from the cap
        // itself.
        const Outcome streamed = fetch(tool, {{"url", origin + "/undeclared"}});
        EXPECT_TRUE(streamed.is_error);
        EXPECT_TRUE(streamed.text.starts_with("Response too large: ")) << streamed.text;
        EXPECT_TRUE(streamed.text.ends_with(" bytes (max 5242880)")) << streamed.text;
        EXPECT_NE(streamed.text, "Response too large: 5242880 bytes (max 5242880)");
      });
}

}  // namespace
}  // namespace quorvel::agent_core
