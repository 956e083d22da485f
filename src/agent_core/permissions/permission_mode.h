#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace quorvel::agent_core {

// How much an agent may do without asking when no policy rule decides a call. The values are
// stored in one byte and their order is part of the contract.
enum class PermissionMode : std::uint8_t {
  Default = 0,
  AcceptEdits = 1,
  BypassPermissions = 2,
};

// Byte-exact, case-sensitive, untrimmed: "default", "accept_edits", "bypass_permissions".
// Anything else gives "unknown permission mode: {}" with the text as given.
[[nodiscard]] tl::expected<PermissionMode, std::string> parse_permission_mode(
    std::string_view text);
// The same comparison, without an error text.
[[nodiscard]] std::optional<PermissionMode> parse_permission_mode_opt(std::string_view text);

// The configuration and command form: "default", "accept_edits", "bypass_permissions".
[[nodiscard]] std::string_view permission_mode_text(PermissionMode mode);
// The diagnostic name: "Default", "AcceptEdits", "BypassPermissions".
[[nodiscard]] std::string_view permission_mode_debug_name(PermissionMode mode);

namespace permissions {
using agent_core::PermissionMode;
}

}  // namespace quorvel::agent_core
