#pragma once

#include <cstdint>
#include <string>

namespace quorvel::mcp_client {

// The connection state of one server. Two statuses are equal when they are the same kind and,
// for Failed, carry the same text.
struct ServerStatus {
  enum class Kind : std::uint8_t { Pending, Connected, Failed, Disabled, NeedsAuth };
  Kind kind = Kind::Pending;
  // Failed: why.
  std::string failure;

  [[nodiscard]] static ServerStatus pending() { return {Kind::Pending, {}}; }
  [[nodiscard]] static ServerStatus connected() { return {Kind::Connected, {}}; }
  [[nodiscard]] static ServerStatus failed(std::string why) {
    return {Kind::Failed, std::move(why)};
  }
  [[nodiscard]] static ServerStatus disabled() { return {Kind::Disabled, {}}; }
  [[nodiscard]] static ServerStatus needs_auth() { return {Kind::NeedsAuth, {}}; }

  friend bool operator==(const ServerStatus& a, const ServerStatus& b) {
    return a.kind == b.kind && (a.kind != Kind::Failed || a.failure == b.failure);
  }
};

// The kind's name: "Pending", "Connected", "Failed", "Disabled", "NeedsAuth".
[[nodiscard]] const char* status_name(ServerStatus::Kind kind);

}  // namespace quorvel::mcp_client
