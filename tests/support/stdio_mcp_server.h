#pragma once

// The frame of the small MCP servers of our own that speak over standard streams (one JSON-RPC
// message per line): each reads requests, answers initialize the same way, and differs only in
// what it does with the other requests.
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quorvel::test_support {

// Writes all of `text` to standard output; false once the reader has gone away.
inline bool write_all(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

inline nlohmann::json method_not_found() {
  return {{"code", -32601}, {"message", "Method not found"}};
}

// What a server does with a request other than initialize: fills `answer`'s "result" or "error"
// and gives true to have it sent, or false when it wrote what it had to say itself.
using RequestHandler = std::function<bool(const std::string& method, const nlohmann::json& request,
                                          nlohmann::json& answer)>;
// Runs after an answer was sent, with the request's method.
using AfterAnswer = std::function<void(const std::string& method)>;

// Serves standard input until it ends or the client stops reading. Lines that are not requests
// (notifications, answers, broken text) are passed over.
inline int serve_stdio(std::string_view server_name, const RequestHandler& handle,
                       const AfterAnswer& after_answer = {}) {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto request = nlohmann::json::parse(line, nullptr, false);
    if (!request.is_object() || !request.contains("id") || !request.contains("method")) continue;
    nlohmann::json answer = {{"jsonrpc", "2.0"}, {"id", request["id"]}};
    const std::string method = request["method"];
    if (method == "initialize") {
      answer["result"] = {{"protocolVersion", "2024-11-05"},
                          {"capabilities", {{"tools", nlohmann::json::object()}}},
                          {"serverInfo", {{"name", server_name}, {"version", "1"}}}};
    } else if (!handle(method, request, answer)) {
      continue;
    }
    if (!write_all(answer.dump() + "\n")) return 0;
    if (after_answer) after_answer(method);
  }
  return 0;
}

}  // namespace quorvel::test_support
