#pragma once

#include <string>
#include <string_view>

#include "cli/command_line/cli_options.h"
#include "cli/base/environment.h"

namespace quorvel::cli {

enum class CheckStatus { Ok, Warning, Error };

// One line of the health check.
struct DoctorCheck {
  std::string name;
  CheckStatus status = CheckStatus::Ok;
  std::string message;

  friend bool operator==(const DoctorCheck&, const DoctorCheck&) = default;
};

// The configuration checks of the health check, in the order it prints them. Each looks at the
// completed options and the environment only: no server is contacted, nothing changes, and a
// key's value never appears in a message.
namespace doctor {
[[nodiscard]] DoctorCheck check_provider(const Cli& options);
[[nodiscard]] DoctorCheck check_endpoint(const Cli& options,
                                         const Environment& env = process_environment());
[[nodiscard]] DoctorCheck check_api_key(const Cli& options,
                                        const Environment& env = process_environment());
[[nodiscard]] DoctorCheck check_model(const Cli& options,
                                      const Environment& env = process_environment());
[[nodiscard]] DoctorCheck check_permissions(const Cli& options);
}  // namespace doctor

}  // namespace quorvel::cli
