#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace quorvel::mcp_client {

// The log of what one local server writes on its standard error: "{name}.log" in the log folder
// (made 0700), written 0600. When a write would take it past `cap_bytes` it becomes
// "{name}.log.1", replacing the older copy, and a fresh log begins, so the two never hold more
// than twice the cap. Without a folder, or when the file cannot be opened, writes go nowhere.
class ServerLog {
 public:
  ServerLog(std::optional<std::filesystem::path> folder, std::string name, std::size_t cap_bytes);
  ServerLog(const ServerLog&) = delete;
  ServerLog& operator=(const ServerLog&) = delete;

  // Used by one thread at a time.
  void write(std::string_view bytes);

 private:
  bool open();
  void rotate();

  std::optional<std::filesystem::path> path_;
  std::size_t cap_bytes_;
  platform::UniqueFd fd_;
  std::size_t size_ = 0;
  bool failed_ = false;
};

}  // namespace quorvel::mcp_client
