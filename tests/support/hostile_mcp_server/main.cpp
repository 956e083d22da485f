// An MCP server over standard streams (one JSON-RPC message per line) that costs its client in
// what it lists. By default it answers tools/list with one long, valid line: a batch of many
// empty objects followed by the real answer, which lists no tool. Such a line once cost its
// reader time quadratic in its length, and a tree of values many times its size.
//   quorvel_hostile_mcp_server [--empties N] [--flood] [--starts FILE]
//   quorvel_hostile_mcp_server --tools N [--schema empty-objects|properties] [--schema-bytes B]
//                              [--page P] [--exit-after MS] [--starts FILE]
// --empties: how many empty objects come before the answer (1,000,000 unless given: 3 MB, within
// the values a message may hold; 22,000,000 make 66 MB).
// --flood: after that answer, keep writing such lines (without an answer in them) until the
// client stops reading, so that a reader is always in the middle of one.
// --tools: list N tools instead, "tool_0" ... whose input schemas take B bytes of compact text
// each (1,000 unless given): {"type":"object","x":[{},{},...]} (empty-objects, the default) or
// {"type":"object","properties":{"p0":{"type":"string"},...}} (properties), P tools a page (all
// in one unless given). A call of a tool answers "called tool_K".
// --exit-after: the server exits MS milliseconds after it answered the last page of tools/list.
// --starts: a line "started T" is appended to FILE at every start, and "ended T" as the server
// leaves by --exit-after, T the steady clock's count, so a test can count reconnects and tell the
// delays before them.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/bulky_json.h"
#include "support/stdio_mcp_server.h"

namespace {

// A schema of about `bytes` bytes of compact JSON text.
std::string schema_text(const std::string& shape, std::size_t bytes) {
  if (shape == "properties") {
    std::string text = R"({"type":"object","properties":{)";
    for (std::size_t i = 0; text.size() + 40 < bytes; ++i) {
      if (i > 0) text += ',';
      text += "\"p" + std::to_string(i) + R"(":{"type":"string"})";
    }
    return text + "}}";
  }
  std::string text = R"({"type":"object","x":[)";
  for (std::size_t i = 0; text.size() + 6 < bytes; ++i) text += i == 0 ? "{}" : ",{}";
  return text + "]}";
}

long long now_count() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

struct Listing {
  std::size_t tools = 0;
  std::size_t page = 0;
  std::string schema;

  // The answer to tools/list at `cursor` (a tool index), written as text: as a tree each schema
  // would cost this server many times its size.
  std::string answer(const nlohmann::json& id, std::size_t cursor) const {
    const std::size_t end = page == 0 ? tools : std::min(tools, cursor + page);
    std::string text = R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"result":{"tools":[)";
    for (std::size_t i = cursor; i < end; ++i) {
      if (i > cursor) text += ',';
      const std::string index = std::to_string(i);
      text += R"({"name":"tool_)" + index + R"(","description":"Tool )" + index +
              R"( of a server whose schemas are large.","inputSchema":)" + schema + "}";
    }
    text += "]";
    if (end < tools) text += R"(,"nextCursor":")" + std::to_string(end) + "\"";
    return text + "}}\n";
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t empties = 1'000'000;
  bool flood = false;
  Listing listing;
  std::string shape = "empty-objects";
  std::size_t schema_bytes = 1000;
  long exit_after_ms = -1;
  std::string starts;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const bool value = i + 1 < argc;
    if (flag == "--empties" && value) empties = std::strtoull(argv[++i], nullptr, 10);
    if (flag == "--flood") flood = true;
    if (flag == "--tools" && value) listing.tools = std::strtoull(argv[++i], nullptr, 10);
    if (flag == "--schema" && value) shape = argv[++i];
    if (flag == "--schema-bytes" && value) schema_bytes = std::strtoull(argv[++i], nullptr, 10);
    if (flag == "--page" && value) listing.page = std::strtoull(argv[++i], nullptr, 10);
    if (flag == "--exit-after" && value) exit_after_ms = std::strtol(argv[++i], nullptr, 10);
    if (flag == "--starts" && value) {
      starts = argv[++i];
      std::ofstream(starts, std::ios::app) << "started " << now_count() << "\n";
    }
  }
  if (listing.tools > 0) listing.schema = schema_text(shape, schema_bytes);
  using quorvel::test_support::empty_objects;
  // A client that stops reading ends the flood through a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  return quorvel::test_support::serve_stdio("hostile", [&](const std::string& method,
                                                           const nlohmann::json& request,
                                                           nlohmann::json& answer) {
    if (method == "tools/call" && listing.tools > 0) {
      const std::string name = request["params"].value("name", "");
      answer["result"] = {{"content", {{{"type", "text"}, {"text", "called " + name}}}}};
      return true;
    }
    if (method != "tools/list") {
      answer["error"] = quorvel::test_support::method_not_found();
      return true;
    }
    if (listing.tools > 0) {
      const auto cursor = request.value("params", nlohmann::json::object()).value("cursor", "0");
      const std::size_t at = std::strtoull(cursor.c_str(), nullptr, 10);
      quorvel::test_support::write_all(listing.answer(request["id"], at));
      const bool listed_all = listing.page == 0 || at + listing.page >= listing.tools;
      if (listed_all && exit_after_ms >= 0) {
        std::thread([exit_after_ms, starts] {
          std::this_thread::sleep_for(std::chrono::milliseconds(exit_after_ms));
          if (!starts.empty())
            std::ofstream(starts, std::ios::app) << "ended " << now_count() << "\n";
          ::_exit(0);
        }).detach();
      }
      return false;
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
