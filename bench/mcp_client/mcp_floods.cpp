// Memory of the MCP client under servers that flood it: one that sends its own requests without
// end and never reads the answers (over standard streams), one that answers a tool call with an
// endless event stream of such requests (streamable HTTP, served from this process), and one that
// lists 100,000 tools in one 40 MB page (more values than a message may hold, so the page is
// refused). Each benchmark reports the process's peak resident
// memory while the flood ran (the kernel's high-water mark is reset first) against the target of
// 200 MiB, and how far the server got before the client ended the session.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "mcp_client/fake_mcp_server.h"
#include "mcp_client/mcp_client.h"
#include "peak_memory.h"

namespace {

using namespace std::chrono_literals;
using quorvel::mcp_client::McpClient;
namespace fake = quorvel::mcp_client::testing;

constexpr double kTargetMiB = 200;

using quorvel::bench::peak_memory_mib;
using quorvel::bench::reset_peak_memory;

struct Peak {
  double mib = 0;
  void report(benchmark::State& state) const {
    state.counters["peak_rss_MiB"] = mib;
    state.counters["target_MiB"] = kTargetMiB;
  }
};

quorvel::mcp_client::ConnectOptions options() {
  quorvel::mcp_client::ConnectOptions options;
  options.stop_grace = 300ms;
  options.http_idle_timeout = 10s;
  return options;
}

std::shared_ptr<McpClient> hostile_stdio_server(benchmark::State& state,
                                                const std::vector<std::string>& args) {
  auto client = McpClient::connect_stdio(QUORVEL_FLOODING_MCP_SERVER, args, {}, "hostile",
                                         options(), 20s, nullptr);
  if (!client) {
    state.SkipWithError(client.error().display().c_str());
    return nullptr;
  }
  return *client;
}

// A tool call that the server answers by sending requests of its own on standard output without
// end, reading nothing more.
void BM_StdioRequestFlood(benchmark::State& state) {
  Peak peak;
  for (auto _ : state) {
    state.PauseTiming();
    auto client = hostile_stdio_server(state, {"--flood", "call"});
    if (!client) return;
    reset_peak_memory();
    state.ResumeTiming();
    auto call = client->call_tool("anything", nlohmann::json::object(), 60s, nullptr);
    state.PauseTiming();
    peak.mib = std::max(peak.mib, peak_memory_mib());
    if (call || !client->fault()) {
      state.SkipWithError("the flood did not end the session");
      return;
    }
    client.reset();
    state.ResumeTiming();
  }
  peak.report(state);
}
BENCHMARK(BM_StdioRequestFlood)->Unit(benchmark::kMillisecond)->Iterations(5);

// A streamable-HTTP server whose answer to a tool call is an event stream of "roots/list"
// requests (up to two million) that never carries the answer; it takes every answer to its
// requests at once, as a server on loopback would.
class FloodingHttpServer {
 public:
  FloodingHttpServer() {
    web_.server().Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      const auto message = nlohmann::json::parse(req.body, nullptr, false);
      const std::string method = message.is_object() ? message.value("method", "") : "";
      if (method == "initialize") {
        res.set_header("Mcp-Session-Id", "flood");
        fake::json_answer(res, fake::result_of(message, {{"protocolVersion", "2024-11-05"},
                                                         {"capabilities", nlohmann::json::object()},
                                                         {"serverInfo", {{"name", "flood"}}}}));
      } else if (method == "tools/call") {
        fake::flood_answer(res, progress_);
      } else if (!method.empty() && message.contains("id")) {
        fake::json_answer(res, fake::error_of(message, -32601, "Method not found"));
      } else {
        res.status = 202;
      }
    });
    web_.server().Get("/mcp",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 405; });
    web_.server().Delete("/mcp",
                         [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    web_.start();
  }

  std::string url() const { return web_.origin() + "/mcp"; }
  std::size_t sent() const { return progress_->sent; }

 private:
  std::shared_ptr<fake::FloodProgress> progress_ = std::make_shared<fake::FloodProgress>();
  quorvel::test_support::WebTestServer web_;
};

void BM_HttpRequestFlood(benchmark::State& state) {
  Peak peak;
  double sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    FloodingHttpServer server;
    auto client = McpClient::connect_http(server.url(), std::nullopt, options(), 20s, nullptr);
    if (!client) {
      state.SkipWithError(client.error().display().c_str());
      return;
    }
    reset_peak_memory();
    state.ResumeTiming();
    auto call = (*client)->call_tool("anything", nlohmann::json::object(), 60s, nullptr);
    state.PauseTiming();
    peak.mib = std::max(peak.mib, peak_memory_mib());
    sent = std::max(sent, static_cast<double>(server.sent()));
    if (call) {
      state.SkipWithError("the flooded call succeeded");
      return;
    }
    client->reset();
    state.ResumeTiming();
  }
  peak.report(state);
  state.counters["requests_sent"] = sent;
}
BENCHMARK(BM_HttpRequestFlood)->Unit(benchmark::kMillisecond)->Iterations(5);

// One tools/list page of 100,000 tools (about 40 MB) from a server over standard streams.
void BM_HundredThousandToolListing(benchmark::State& state) {
  Peak peak;
  std::size_t kept = 0;
  bool refused = false;
  for (auto _ : state) {
    state.PauseTiming();
    auto client = hostile_stdio_server(state, {"--tools", "100000"});
    if (!client) return;
    reset_peak_memory();
    state.ResumeTiming();
    // Generous: until outside JSON parses in linear time a page this large takes a minute.
    auto listed = client->list_tools("hostile", 600s, nullptr);
    state.PauseTiming();
    peak.mib = std::max(peak.mib, peak_memory_mib());
    // Its 1.7 million values are more than a message may hold: refused, which is the outcome
    // measured here.
    refused = !listed && listed.error().display().find("values") != std::string::npos;
    if (!listed && !refused) {
      state.SkipWithError(listed.error().display().c_str());
      return;
    }
    kept = listed ? listed->size() : 0;
    listed = {};
    client.reset();
    state.ResumeTiming();
  }
  peak.report(state);
  state.counters["tools_kept"] = static_cast<double>(kept);
  state.counters["refused"] = refused ? 1 : 0;
}
BENCHMARK(BM_HundredThousandToolListing)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
