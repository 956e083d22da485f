#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

namespace quorvel::agent_core::testing {

// A chat-completion server on 127.0.0.1 whose reply to each request is chosen from the request
// itself, for many agents asking at once in no fixed order (the scripted fake provider answers
// in arrival order). Each connection serves one request, so idle keep-alive connections of many
// clients never hold up the workers.
class RoutingProvider {
 public:
  // Gives the SSE body for a request's JSON body.
  using Route = std::function<std::string(const nlohmann::json& request)>;

  explicit RoutingProvider(Route route) : route_(std::move(route)) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_.set_keep_alive_max_count(1);
    server_.Post(
        R"(.*/chat/completions)", [this](const httplib::Request& req, httplib::Response& res) {
          ++requests_;
          const auto body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
          res.set_content(route_(body), "text/event-stream");
        });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("routing provider: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  RoutingProvider(const RoutingProvider&) = delete;
  RoutingProvider& operator=(const RoutingProvider&) = delete;
  ~RoutingProvider() {
    server_.stop();
    thread_.join();
  }

  [[nodiscard]] std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
  }
  [[nodiscard]] int requests() const { return requests_.load(); }

 private:
  Route route_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
};

}  // namespace quorvel::agent_core::testing
