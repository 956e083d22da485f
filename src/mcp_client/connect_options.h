#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

namespace quorvel::platform {
class ProcessLauncher;
}

namespace quorvel::mcp_client {

// How the client reaches its servers, beyond what a server's entry says. The defaults are the
// program's; tests shorten the times.
struct ConnectOptions {
  // Starts local servers; null means the system's launcher.
  std::shared_ptr<const platform::ProcessLauncher> launcher;
  // Folder of the per-server logs of what local servers write on standard error; none drops it.
  std::optional<std::filesystem::path> log_folder;
  // A log grows to this size, then starts afresh beside one older copy.
  std::size_t log_cap_bytes = 1u << 20;
  // Between SIGTERM and SIGKILL when a local server is stopped.
  std::chrono::milliseconds stop_grace{2000};

  // Streamable HTTP. A request that a caller waits for is bounded by that caller's time-out; the
  // rest (the event stream, notifications, answers to the server) by the idle limit, so a long
  // answer that keeps streaming is never cut off at a fixed length.
  std::chrono::milliseconds http_connect_timeout{30000};
  std::chrono::milliseconds http_idle_timeout{60000};
  // The DELETE that ends a session, sent while the transport closes.
  std::chrono::milliseconds http_delete_timeout{5000};
};

}  // namespace quorvel::mcp_client
