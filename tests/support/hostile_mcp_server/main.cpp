// An MCP server over standard streams (one JSON-RPC message per line) that answers tools/list
// with one long, valid line: a batch of many empty objects followed by the real answer, which
// lists no tool. Such a line once cost its reader time quadratic in its length.
//   quorvel_hostile_mcp_server [--empties N] [--flood]
// --empties: how many empty objects come before the answer (2,000,000 unless given: 6 MB).
// --flood: after that answer, keep writing such lines (without an answer in them) until the
// client stops reading, so that a reader is always in the middle of one.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

std::string batch_line(std::size_t empties, const nlohmann::json* answer) {
  std::string line = "[";
  line.reserve(empties * 3 + 256);
  for (std::size_t i = 0; i < empties; ++i) line += "{},";
  if (answer != nullptr) {
    line += answer->dump();
  } else {
    line += "{}";
  }
  line += "]\n";
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t empties = 2'000'000;
  bool flood = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--empties" && i + 1 < argc) empties = std::strtoull(argv[++i], nullptr, 10);
    if (flag == "--flood") flood = true;
  }
  // A client that stops reading ends the flood through a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto message = nlohmann::json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("id") || !message.contains("method")) continue;
    nlohmann::json answer = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
    const std::string method = message["method"];
    if (method == "initialize") {
      answer["result"] = {{"protocolVersion", "2024-11-05"},
                          {"capabilities", {{"tools", nlohmann::json::object()}}},
                          {"serverInfo", {{"name", "hostile"}, {"version", "1"}}}};
    } else if (method == "tools/list") {
      answer["result"] = {{"tools", nlohmann::json::array()}};
      std::cout << batch_line(empties, &answer) << std::flush;
      if (!flood) continue;
      const std::string noise = batch_line(empties, nullptr);
      while (std::cout << noise << std::flush) {
      }
      return 0;
    } else {
      answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    std::cout << answer.dump() << "\n" << std::flush;
  }
  return 0;
}
