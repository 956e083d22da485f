// An MCP server over streamable HTTP on 127.0.0.1 whose answers are small on the wire and large
// once decoded: gzip-encoded bodies and event streams of many empty objects.
//   quorvel_hostile_http_mcp_server [--body-empties N] [--event-empties N]
// It writes its address (http://127.0.0.1:PORT/mcp) as the first line of standard output and
// serves until it is stopped.
// --body-empties: tools/list is answered by one JSON body, "[{},{},...,answer]" with N empty
// objects before the answer (which lists one tool), gzip-encoded: 22,000,000 make 66 MB decoded
// and some 64 KB sent.
// --event-empties: the server's event stream (GET) sends events of N empty objects each,
// gzip-encoded, until the client goes away.
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "support/bulky_json.h"

namespace {

using quorvel::test_support::empty_objects;
using quorvel::test_support::GzipWriter;

nlohmann::json answer_to(const nlohmann::json& request, nlohmann::json result) {
  return {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", std::move(result)}};
}

nlohmann::json echo_tool() {
  return {{"name", "echo"},
          {"description", "Says the text again."},
          {"inputSchema", {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}}}};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t body_empties = 0;
  std::size_t event_empties = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--body-empties") body_empties = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--event-empties") event_empties = std::strtoull(argv[i + 1], nullptr, 10);
  }
  ::signal(SIGPIPE, SIG_IGN);

  httplib::Server server;
  server.Post("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    const auto message = nlohmann::json::parse(req.body, nullptr, false);
    if (!message.is_object() || !message.contains("id") || !message.contains("method")) {
      res.status = 202;
      return;
    }
    const std::string method =
        message["method"].is_string() ? message["method"].get<std::string>() : std::string();
    res.set_header("Mcp-Session-Id", "hostile");
    if (method == "initialize") {
      res.set_content(answer_to(message, {{"protocolVersion", "2024-11-05"},
                                          {"capabilities", {{"tools", nlohmann::json::object()}}},
                                          {"serverInfo", {{"name", "hostile"}, {"version", "1"}}}})
                          .dump(),
                      "application/json");
    } else if (method == "tools/list") {
      const std::string answer = answer_to(message, {{"tools", {echo_tool()}}}).dump();
      if (body_empties == 0) {
        res.set_content(answer, "application/json");
        return;
      }
      res.set_header("Content-Encoding", "gzip");
      res.set_content(quorvel::test_support::gzip(empty_objects(body_empties, answer + "]")),
                      "application/json");
    } else if (method == "tools/call") {
      const std::string text = message["params"]
                                   .value("arguments", nlohmann::json::object())
                                   .value("text", std::string());
      res.set_content(
          answer_to(message, {{"content", {{{"type", "text"}, {"text", text}}}}}).dump(),
          "application/json");
    } else {
      res.set_content(nlohmann::json{{"jsonrpc", "2.0"},
                                     {"id", message["id"]},
                                     {"error", {{"code", -32601}, {"message", "Method not found"}}}}
                          .dump(),
                      "application/json");
    }
  });
  server.Get("/mcp", [&](const httplib::Request&, httplib::Response& res) {
    if (event_empties == 0) {
      res.status = 405;
      return;
    }
    const std::string event = "data: " + empty_objects(event_empties, "{}]") + "\n\n";
    res.set_header("Content-Encoding", "gzip");
    auto gzip = std::make_shared<GzipWriter>();
    // After the first piece every piece compresses to the same bytes: computed once.
    auto first = std::make_shared<std::string>(gzip->piece(event));
    auto again = std::make_shared<std::string>(gzip->piece(event));
    res.set_chunked_content_provider(
        "text/event-stream",
        [first, again, sent = 0](std::size_t, httplib::DataSink& sink) mutable {
          const std::string& piece = sent++ == 0 ? *first : *again;
          return sink.write(piece.data(), piece.size());
        });
  });
  server.Delete("/mcp", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::printf("http://127.0.0.1:%d/mcp\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
