/*
 * Maps each status kind to its name; NeedsAuth, and any value outside the enum, falls through the
 * switch to "NeedsAuth".
 */
#include "mcp_client/server_status.h"

namespace quorvel::mcp_client {

const char* status_name(ServerStatus::Kind kind) {
  switch (kind) {
    case ServerStatus::Kind::Pending:
      return "Pending";
    case ServerStatus::Kind::Connected:
      return "Connected";
    case ServerStatus::Kind::Failed:
      return "Failed";
    case ServerStatus::Kind::Disabled:
      return "Disabled";
    case ServerStatus::Kind::NeedsAuth:
      break;
  }
  return "NeedsAuth";
}

}  // namespace quorvel::mcp_client
