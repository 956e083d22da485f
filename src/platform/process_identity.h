#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform {

// One process, told apart from any later process that is given the same pid: its pid, its start
// time (clock ticks after boot, /proc/<pid>/stat field 22) and the id of the boot it ran in.
struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t start_ticks = 0;
  std::string boot_id;

  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// The identity of the process with that pid as it is now; none when no such process runs or
// /proc cannot tell.
[[nodiscard]] std::optional<ProcessIdentity> process_identity(pid_t pid);
[[nodiscard]] std::optional<ProcessIdentity> current_process_identity();

// Whether the very process that `identity` names still runs.
[[nodiscard]] bool is_running(const ProcessIdentity& identity);

// "{pid} {start_ticks} {boot_id}" and back. parse gives none for anything else.
[[nodiscard]] std::string identity_text(const ProcessIdentity& identity);
[[nodiscard]] std::optional<ProcessIdentity> parse_identity_text(std::string_view text);

}  // namespace quorvel::platform
