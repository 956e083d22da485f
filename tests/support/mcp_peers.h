#pragma once

// The MCP test peers from npm (tests/peers): where they are, and the everything server over
// streamable HTTP as a child process on a free loopback port.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.h"

namespace quorvel::test_support {

inline std::filesystem::path source_dir() {
  if (const char* dir = std::getenv("QUORVEL_SOURCE_DIR")) return dir;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

// The entry point of @modelcontextprotocol/server-everything; run it with "stdio" or
// "streamableHttp".
inline std::filesystem::path everything_server_script() {
  return source_dir() /
         "tests/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

// A port nobody listens on right now (the server binds it a moment later).
inline int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// The everything server over streamable HTTP, at "http://127.0.0.1:PORT/mcp".
class EverythingHttpServer {
 public:
  EverythingHttpServer() = default;
  EverythingHttpServer(const EverythingHttpServer&) = delete;
  EverythingHttpServer& operator=(const EverythingHttpServer&) = delete;
  ~EverythingHttpServer() { stop(); }

  // Starts the server and waits until it answers; false when it never did. Started again after
  // stop(), it keeps its port.
  bool start() {
    const bool again = port_ != 0;
    for (int attempt = 0; attempt < 3 && !process_; ++attempt) {
      if (!again) port_ = free_loopback_port();
      platform::ProcessOptions options;
      options.program = "node";
      options.arguments = {everything_server_script().string(), "streamableHttp"};
      options.environment = {{"PORT", std::to_string(port_)}};
      options.stdout_mode = platform::StdioMode::Null;
      options.stderr_mode = platform::StdioMode::Null;
      auto started = platform::SystemProcessLauncher().start(options);
      if (!started) return false;
      process_.emplace(std::move(*started));
      if (!wait_until_ready()) {
        (void)process_->kill_and_wait();
        process_.reset();
      }
    }
    return process_.has_value();
  }

  void stop() {
    if (process_) (void)process_->kill_and_wait();
    process_.reset();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  bool wait_until_ready() {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(std::chrono::milliseconds(200));
    for (int i = 0; i < 150; ++i) {
      if (auto exited = process_->try_wait(); !exited || exited->has_value()) return false;
      // Any answer will do: a GET without a session is refused with 400 once the server runs.
      if (client.Get("/mcp")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::optional<platform::Process> process_;
  int port_ = 0;
};

}  // namespace quorvel::test_support
