// An MCP server over standard streams (one JSON-RPC message per line) that answers tools/list
// with one long, valid line: a batch of many empty objects followed by the real answer, which
// lists no tool. Such a line once cost its reader time quadratic in its length.
//   quorvel_hostile_mcp_server [--empties N] [--flood]
// --empties: how many empty objects come before the answer (2,000,000 unless given: 6 MB).
// --flood: after that answer, keep writing such lines (without an answer in them) until the
// client stops reading, so that a reader is always in the middle of one.
#include <signal.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "support/stdio_mcp_server.h"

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
  return quorvel::test_support::serve_stdio(
      "hostile", [&](const std::string& method, const nlohmann::json&, nlohmann::json& answer) {
        if (method != "tools/list") {
          answer["error"] = quorvel::test_support::method_not_found();
          return true;
        }
        answer["result"] = {{"tools", nlohmann::json::array()}};
        if (!quorvel::test_support::write_all(batch_line(empties, &answer)) || !flood) return false;
        const std::string noise = batch_line(empties, nullptr);
        while (quorvel::test_support::write_all(noise)) {
        }
        std::exit(0);
      });
}
