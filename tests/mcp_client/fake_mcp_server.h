#pragma once

// A scriptable streamable-HTTP MCP server on loopback (cpp-httplib), for the cases a real server
// does not show on demand: odd statuses and content types, slow streams, server requests,
// paging, redirects. Every request is recorded.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/web_test_server.h"

namespace quorvel::mcp_client::testing {

struct SeenRequest {
  std::string method;                          // HTTP method
  std::map<std::string, std::string> headers;  // names lower-cased
  nlohmann::json message;                      // POST body, parsed
  std::string path;                            // "/mcp", or a path below it
};

// Answers one POSTed JSON-RPC message.
using McpHandler = std::function<void(const nlohmann::json& message, httplib::Response& res)>;

inline void json_answer(httplib::Response& res, const nlohmann::json& body,
                        const std::string& content_type = "application/json") {
  res.status = 200;
  res.set_content(body.dump(), content_type);
}

inline nlohmann::json result_of(const nlohmann::json& request, nlohmann::json result) {
  return {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", std::move(result)}};
}

inline nlohmann::json error_of(const nlohmann::json& request, int code, const std::string& text) {
  return {
      {"jsonrpc", "2.0"}, {"id", request["id"]}, {"error", {{"code", code}, {"message", text}}}};
}

// An event-stream answer sending each message as one event, `gap` apart.
inline void sse_answer(httplib::Response& res, std::vector<nlohmann::json> messages,
                       std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
  res.status = 200;
  res.set_chunked_content_provider("text/event-stream", [messages = std::move(messages), gap](
                                                            std::size_t, httplib::DataSink& sink) {
    for (const auto& message : messages) {
      if (gap.count() > 0) std::this_thread::sleep_for(gap);
      const std::string event = "data: " + message.dump() + "\n\n";
      if (!sink.write(event.data(), event.size())) return false;
    }
    sink.done();
    return true;
  });
}

// How an endless event stream of the server's own requests went: how many it sent, and whether
// it ended because the client stopped reading.
struct FloodProgress {
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> cut_off{false};
};

// An event-stream answer that never answers: "roots/list" requests, one event each, until the
// client stops reading, for at most `limit` requests.
inline void flood_answer(httplib::Response& res, std::shared_ptr<FloodProgress> progress,
                         std::size_t limit = 2'000'000) {
  res.status = 200;
  res.set_chunked_content_provider(
      "text/event-stream", [progress, limit](std::size_t, httplib::DataSink& sink) {
        std::string batch;
        for (std::size_t id = 1; id <= limit; ++id) {
          batch += R"(data: {"jsonrpc":"2.0","id":"flood-)" + std::to_string(id) +
                   R"(","method":"roots/list","params":{}})" + "\n\n";
          if (id % 64 != 0 && id != limit) continue;
          if (!sink.write(batch.data(), batch.size())) {
            progress->cut_off = true;
            return false;
          }
          progress->sent = id;
          batch.clear();
        }
        sink.done();
        return true;
      });
}

inline nlohmann::json tool_named(const std::string& name) {
  return {{"name", name},
          {"description", "the " + name + " tool"},
          {"inputSchema", {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}}}};
}

class FakeMcpServer {
 public:
  FakeMcpServer() {
    handlers_["initialize"] = [](const nlohmann::json& message, httplib::Response& res) {
      res.set_header("Mcp-Session-Id", "session-1");
      json_answer(res, result_of(message, {{"protocolVersion", "2024-11-05"},
                                           {"capabilities", {{"tools", nlohmann::json::object()}}},
                                           {"serverInfo", {{"name", "fake"}, {"version", "1"}}}}));
    };
    handlers_["tools/list"] = [](const nlohmann::json& message, httplib::Response& res) {
      json_answer(res, result_of(message, {{"tools", {tool_named("echo")}}}));
    };
    handlers_["tools/call"] = [](const nlohmann::json& message, httplib::Response& res) {
      const auto text = message["params"]
                            .value("arguments", nlohmann::json::object())
                            .value("text", std::string());
      json_answer(res, result_of(message, {{"content", {{{"type", "text"}, {"text", text}}}}}));
    };
    auto& server = web_.server();
    // "/mcp" and every path below it are one endpoint: tests that need two addresses on one
    // origin use both.
    static constexpr const char* kPaths = R"(/mcp(/[^?]*)?)";
    server.Post(kPaths, [this](const httplib::Request& req, httplib::Response& res) {
      auto message = nlohmann::json::parse(req.body, nullptr, false);
      record("POST", req, message);
      McpHandler handler;
      std::chrono::milliseconds answer_wait{0};
      {
        std::lock_guard lock(mutex_);
        const std::string method = message.is_object() ? message.value("method", "") : "";
        auto found = handlers_.find(method);
        if (found != handlers_.end()) {
          handler = found->second;
        } else if (!message.contains("id") || !message.contains("method")) {
          // Notifications and our answers to the server's requests.
          res.status = 202;
          if (message.contains("id")) answer_wait = answer_delay_;
        }
      }
      if (answer_wait.count() > 0) std::this_thread::sleep_for(answer_wait);
      if (res.status == 202) return;
      if (handler) {
        handler(message, res);
      } else {
        json_answer(res, error_of(message, -32601, "Method not found"));
      }
    });
    server.Get(kPaths, [this](const httplib::Request& req, httplib::Response& res) {
      record("GET", req, nullptr);
      std::function<void(httplib::Response&)> answer;
      {
        std::lock_guard lock(mutex_);
        answer = get_answer_;
      }
      if (answer) return answer(res);
      res.status = get_status_;
      std::lock_guard lock(mutex_);
      if (!get_events_.empty()) res.set_content(get_events_, "text/event-stream");
    });
    server.Delete(kPaths, [this](const httplib::Request& req, httplib::Response& res) {
      record("DELETE", req, nullptr);
      res.status = 200;
    });
    web_.start();
  }

  void on(const std::string& method, McpHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_[method] = std::move(handler);
  }
  // Answers tools/list with these tools in one page; the answer is written once, so a listing of
  // many megabytes costs little per request.
  void set_tools(const nlohmann::json& tools) {
    const std::string body =
        nlohmann::json{{"jsonrpc", "2.0"}, {"id", 0}, {"result", {{"tools", tools}}}}.dump();
    on("tools/list", [body](const nlohmann::json& message, httplib::Response& res) {
      std::string answer = body;
      answer.replace(answer.find(R"("id":0)"), 6, R"("id":)" + message["id"].dump());
      res.status = 200;
      // With a parameter the type is not one the server compresses: compressing megabytes
      // would take it many seconds.
      res.set_content(answer, "application/json; charset=utf-8");
    });
  }
  void set_get_status(int status) { get_status_ = status; }
  // How long the server takes to accept each answer to its own requests: a server slow to read
  // them.
  void set_answer_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    answer_delay_ = delay;
  }
  // The body of every answer to GET: server-sent events, after which the stream ends.
  void set_get_events(std::string events) {
    std::lock_guard lock(mutex_);
    get_events_ = std::move(events);
  }
  // Every answer to GET made by `answer`, in place of the above.
  void set_get_answer(std::function<void(httplib::Response&)> answer) {
    std::lock_guard lock(mutex_);
    get_answer_ = std::move(answer);
  }

  httplib::Server& server() { return web_.server(); }
  std::string origin() const { return web_.origin(); }
  std::string url() const { return web_.origin() + "/mcp"; }

  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The POSTed messages of one JSON-RPC method, in order.
  std::vector<SeenRequest> posts_of(const std::string& method) const {
    std::vector<SeenRequest> out;
    for (auto& seen : requests()) {
      if (seen.method == "POST" && seen.message.is_object() &&
          seen.message.value("method", "") == method) {
        out.push_back(seen);
      }
    }
    return out;
  }

 private:
  void record(const std::string& method, const httplib::Request& req, nlohmann::json message) {
    SeenRequest seen{method, {}, std::move(message), req.path};
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers[lower] = value;
    }
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
  }

  mutable std::mutex mutex_;
  std::map<std::string, McpHandler> handlers_;
  std::vector<SeenRequest> seen_;
  std::atomic<int> get_status_{405};
  std::string get_events_;
  std::function<void(httplib::Response&)> get_answer_;
  std::chrono::milliseconds answer_delay_{0};
  test_support::WebTestServer web_;
};

}  // namespace quorvel::mcp_client::testing
