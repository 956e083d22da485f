// An MCP server over standard streams (one JSON-RPC message per line) that answers tools/list
// with one long, valid line: a batch of many empty objects followed by the real answer, which
// lists no tool. Such a line once cost its reader time quadratic in its length, and a tree of
// values many times its size.
//   quorvel_hostile_mcp_server [--empties N] [--flood] [--starts FILE]
// --empties: how many empty objects come before the answer (1,000,000 unless given: 3 MB, within
// the values a message may hold; 22,000,000 make 66 MB).
// --flood: after that answer, keep writing such lines (without an answer in them) until the
// client stops reading, so that a reader is always in the middle of one.
// --starts: a line is appended to FILE at every start, so a test can count reconnects.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/bulky_json.h"
#include "support/stdio_mcp_server.h"

int main(int argc, char** argv) {
  std::size_t empties = 1'000'000;
  bool flood = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--empties" && i + 1 < argc) empties = std::strtoull(argv[++i], nullptr, 10);
    if (flag == "--flood") flood = true;
    if (flag == "--starts" && i + 1 < argc) std::ofstream(argv[++i], std::ios::app) << "started\n";
  }
  using quorvel::test_support::empty_objects;
  // A client that stops reading ends the flood through a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  return quorvel::test_support::serve_stdio(
      "hostile", [&](const std::string& method, const nlohmann::json&, nlohmann::json& answer) {
        if (method != "tools/list") {
          answer["error"] = quorvel::test_support::method_not_found();
          return true;
        }
        answer["result"] = {{"tools", nlohmann::json::array()}};
        if (!quorvel::test_support::write_all(empty_objects(empties, answer.dump() + "]\n")) ||
            !flood) {
          return false;
        }
        const std::string noise = empty_objects(empties, "{}]\n");
        while (quorvel::test_support::write_all(noise)) {
        }
        std::exit(0);
      });
}
