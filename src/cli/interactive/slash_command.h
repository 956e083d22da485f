#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent_core/permissions/permission_mode.h"

namespace quorvel::cli {

// One line of the interactive loop that begins with "/", read into what it asks for. Reading is
// total: a line that names no command, or names one wrongly, becomes Unknown or Invalid, which
// the handler reports.
namespace slash {

struct Yolo {};
struct Auto {};
struct Permission {
  agent_core::PermissionMode mode = agent_core::PermissionMode::Default;
};
struct Model {
  std::string id;
};
struct Provider {
  std::string name;
};
struct Sessions {
  std::optional<std::string> id;
};
struct Tasks {};
struct Mcp {};
struct GoalCreate {
  std::string objective;
};
struct GoalPause {};
struct GoalResume {};
struct GoalCancel {};
struct Swarm {
  static constexpr std::string_view kDefaultProfile = "explore";
  static constexpr std::uint64_t kDefaultCount = 3;

  std::string prompt;
  std::string profile{kDefaultProfile};
  std::uint64_t count = kDefaultCount;
};
struct AddDir {
  // Exactly as typed; "~" is expanded by the handler.
  std::string path;
};
struct Reload {};
struct Title {
  std::string title;
};
struct Web {
  std::string query;
};
struct New {};
struct Compact {};
struct Clear {};
struct Undo {};
struct Tools {};
struct Plan {};
struct Skill {
  std::string name;
  // Keys in byte order; a repeated key keeps its last value.
  std::map<std::string, std::string> args;
};
struct Exit {};
struct Help {};
// The command word without its "/", or the whole line when it does not begin with one.
struct Unknown {
  std::string word;
};
// A usage error, as the message to show.
struct Invalid {
  std::string message;
};

}  // namespace slash

using SlashCommand =
    std::variant<slash::Yolo, slash::Auto, slash::Permission, slash::Model, slash::Provider,
                 slash::Sessions, slash::Tasks, slash::Mcp, slash::GoalCreate, slash::GoalPause,
                 slash::GoalResume, slash::GoalCancel, slash::Swarm, slash::AddDir, slash::Reload,
                 slash::Title, slash::Web, slash::New, slash::Compact, slash::Clear, slash::Undo,
                 slash::Tools, slash::Plan, slash::Skill, slash::Exit, slash::Help, slash::Unknown,
                 slash::Invalid>;

// Trims the line (Unicode white space), splits it into words at runs of white space and reads
// the command word exactly, case included.
[[nodiscard]] SlashCommand parse_slash_command(std::string_view line);

// The command vocabulary shown by "/help": 19 lines, no line feed after the last.
[[nodiscard]] std::string slash_help_text();

}  // namespace quorvel::cli
