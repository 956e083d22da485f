/*
 * Converts permission modes to and from their configuration text and gives each a diagnostic name.
 * Parsing tries each mode's text from permission_mode_text, so the two directions share one
 * spelling.
 */
#include "agent_core/permissions/permission_mode.h"

#include <fmt/format.h>

namespace quorvel::agent_core {

std::optional<PermissionMode> parse_permission_mode_opt(std::string_view text) {
  // Only these three modes are tried, so a mode left out of this list could be printed but never
  // parsed back.
  for (auto mode :
       {PermissionMode::Default, PermissionMode::AcceptEdits, PermissionMode::BypassPermissions}) {
    if (text == permission_mode_text(mode)) {
      return mode;
    }
  }
  return std::nullopt;
}

tl::expected<PermissionMode, std::string> parse_permission_mode(std::string_view text) {
  if (auto mode = parse_permission_mode_opt(text)) {
    return *mode;
  }
  return tl::make_unexpected(fmt::format("unknown permission mode: {}", text));
}

std::string_view permission_mode_text(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::Default:
      return "default";
    case PermissionMode::AcceptEdits:
      return "accept_edits";
    case PermissionMode::BypassPermissions:
      return "bypass_permissions";
  }
  // Reached only for a byte outside the enumerators, which then prints as "default".
  return "default";
}

std::string_view permission_mode_debug_name(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::Default:
      return "Default";
    case PermissionMode::AcceptEdits:
      return "AcceptEdits";
    case PermissionMode::BypassPermissions:
      return "BypassPermissions";
  }
  return "Default";
}

}  // namespace quorvel::agent_core
