// An MCP server that answers at once, for the start-up benchmark: one JSON-RPC message per line
// on standard input, an answer per request on standard output. When it has listed its tools it
// appends the monotonic clock's reading (nanoseconds) to the file named by its argument, so the
// benchmark can tell when the last handshake of a run was done.
#include <time.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto message = nlohmann::json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("id") || !message.contains("method")) continue;
    const std::string method = message["method"];
    nlohmann::json result = nlohmann::json::object();
    if (method == "initialize") {
      result = {{"protocolVersion", "2024-11-05"},
                {"capabilities", {{"tools", nlohmann::json::object()}}},
                {"serverInfo", {{"name", "instant"}, {"version", "1"}}}};
    } else if (method == "tools/list") {
      result = {{"tools", {{{"name", "noop"}, {"inputSchema", {{"type", "object"}}}}}}};
    }
    std::cout
        << nlohmann::json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump()
        << "\n"
        << std::flush;
    if (method == "tools/list" && argc > 1) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      std::ofstream(argv[1], std::ios::app)
          << (static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec) << "\n";
    }
  }
  return 0;
}
