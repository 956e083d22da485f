// An MCP server over standard streams (one JSON-RPC message per line) that misbehaves on purpose,
// for the client's limits: it floods the client with requests of its own and never reads again,
// or lists more tools than a client should keep.
//   quorvel_flooding_mcp_server [--flood start|call] [--tools N] [--starts FILE]
// --flood start: right after answering initialize; --flood call: when a tool is called (the call
// is never answered). The flood sends "roots/list" requests until the client goes away, at most
// 10,000,000 of them and for at most a minute. --tools N lists N tools of about 400 bytes each
// in one page. --starts FILE gets a line for every start, so a test can count reconnects.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/stdio_mcp_server.h"

namespace {

// Returns once the client stops reading or the bounds are reached; the process ends then.
[[noreturn]] void flood() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::string batch;
  for (long id = 1; id <= 10'000'000; ++id) {
    batch += R"({"jsonrpc":"2.0","id":"flood-)" + std::to_string(id) +
             R"(","method":"roots/list","params":{}})" + "\n";
    if (id % 64 != 0) continue;
    if (!quorvel::test_support::write_all(batch) || std::chrono::steady_clock::now() > end) break;
    batch.clear();
  }
  std::_Exit(0);
}

nlohmann::json tool(long index) {
  const std::string name = "tool_" + std::to_string(index);
  return {{"name", name},
          {"description", "The " + name + " tool of a server that lists far too many of them."},
          {"inputSchema",
           {{"type", "object"},
            {"properties",
             {{"text", {{"type", "string"}, {"description", "What the tool works on."}}},
              {"count", {{"type", "integer"}, {"description", "How many times it does so."}}},
              {"verbose", {{"type", "boolean"}, {"description", "Whether to say more."}}}}},
            {"required", {"text"}}}}};
}

}  // namespace

int main(int argc, char** argv) {
  // A client that went away ends the flood through a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  std::string flood_at;
  long tools = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--flood") flood_at = argv[i + 1];
    if (flag == "--tools") tools = std::atol(argv[i + 1]);
    if (flag == "--starts") std::ofstream(argv[i + 1], std::ios::app) << "started\n";
  }
  return quorvel::test_support::serve_stdio(
      "hostile",
      [&](const std::string& method, const nlohmann::json&, nlohmann::json& answer) {
        if (method == "tools/list") {
          nlohmann::json list = nlohmann::json::array();
          for (long i = 0; i < tools; ++i) list.push_back(tool(i));
          answer["result"] = {{"tools", std::move(list)}};
        } else if (method == "tools/call" && flood_at == "call") {
          flood();
        } else {
          answer["error"] = quorvel::test_support::method_not_found();
        }
        return true;
      },
      [&](const std::string& method) {
        if (method == "initialize" && flood_at == "start") flood();
      });
}
