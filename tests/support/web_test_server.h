#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace quorvel::test_support {

// A cpp-httplib server on one address (127.0.0.1 unless given) and an ephemeral port, for the
// web tools' tests. Register routes on server() before start(); the listening thread is made by
// start(), so it lives in the network namespace of the thread that calls it.
class WebTestServer {
 public:
  explicit WebTestServer(std::string host = "127.0.0.1") : host_(std::move(host)) {}
  WebTestServer(const WebTestServer&) = delete;
  WebTestServer& operator=(const WebTestServer&) = delete;
  ~WebTestServer() { stop(); }

  httplib::Server& server() { return server_; }

  // False when the address cannot be bound.
  bool start() {
    port_ = server_.bind_to_any_port(host_);
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is ignored until the server runs, so a server stopped at once would never end.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }

  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  // "http://HOST:PORT" (IPv6 hosts in brackets).
  std::string origin() const {
    const bool v6 = host_.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
  }

 private:
  std::string host_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace quorvel::test_support
