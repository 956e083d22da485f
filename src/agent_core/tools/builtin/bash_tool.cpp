/*
 * Implements the "bash" tool. call reads the command and its options from the JSON arguments, and
 * rejects empty or deny-listed commands and disallowed working directories. It then either hands
 * the command to the background task manager or starts it through the launcher and lets
 * run_foreground read it under a deadline. The helpers bash_mode, bash_cwd and bash_env turn raw
 * arguments into the mode, directory and environment, and each falls back to a default when an
 * argument is missing or of the wrong JSON type. A foreground time-out either passes the running
 * process, its readers and the output gathered so far to the background manager, or kills it.
 */
#include "agent_core/tools/builtin/bash_tool.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "agent_core/agent_loop/single_call.h"
#include "agent_core/background/background_task_manager.h"
#include "agent_core/tools/builtin/bash_foreground.h"
#include "agent_core/tools/path_resolution.h"
#include "platform/cancel_flag.h"
#include "platform/process.h"
#include "platform/unicode_text.h"
#include "platform/utf8.h"

namespace quorvel::agent_core {

namespace {

// Seconds. bash_mode picks the pair that matches the call's mode and uses the default when
// "timeout" is absent or unusable. It holds a given value to the maximum, so 500 in the foreground
// becomes 300.
constexpr std::uint64_t kForegroundDefault = 60;
constexpr std::uint64_t kForegroundMax = 300;
constexpr std::uint64_t kBackgroundDefault = 600;
constexpr std::uint64_t kBackgroundMax = 86400;
// The time limit of a foreground command once it has been moved to the background.
constexpr std::chrono::seconds kAdoptedTimeLimit{600};

// Plain substrings of the lower-cased command, without word boundaries: crude on purpose, the
// approval rules are the real guard.
constexpr std::array<std::string_view, 12> kDeniedTexts = {
    "rm -rf /",        "rm -rf /*",  "rm -rf ~",    "mkfs",
    "dd if=/dev/zero", "> /dev/sda", "of=/dev/sda", ":(){ :|:& };:",
    "shutdown",        "reboot",     "halt",        "poweroff"};

nlohmann::json property(std::string_view type, std::string_view description) {
  return {{"type", type}, {"description", description}};
}

// The schema the model sees. Only "command" is required, and the defaults, maxima and
// auto-backgrounding it promises are the ones bash_mode applies.
conversation::Tool bash_definition() {
  nlohmann::json env = property("object", "Additional environment variables");
  env["additionalProperties"] = {{"type", "string"}};
  nlohmann::json properties = {
      {"command", property("string", "Shell command to execute")},
      {"stdin", property("string", "Optional input written to the command's stdin")},
      {"env", std::move(env)},
      {"cwd", property("string", "Working directory (default: agent cwd)")},
      {"timeout",
       property("integer",
                "Timeout in seconds. Foreground default 60, max 300. Background default 600, max "
                "86400. A foreground command that exceeds its timeout is moved to the background "
                "(not killed) unless auto_background_on_timeout is false.")},
      {"run_in_background",
       property("boolean", "Run detached in the background and return a task id")},
      {"background", property("boolean", "Deprecated alias for run_in_background")},
      {"disable_timeout",
       property("boolean", "Do not apply a timeout. Only applies when run_in_background is true.")},
      {"auto_background_on_timeout",
       property("boolean",
                "When a foreground command exceeds its timeout, keep it running by moving it to "
                "the background and returning a task id instead of killing it (default true).")},
      {"description",
       property("string",
                "Short description of the background task (required when run_in_background is "
                "true)")},
  };
  return conversation::Tool::make(
      "bash", "Run a shell command. Use with care; destructive commands require approval.",
      {{"type", "object"}, {"properties", std::move(properties)}, {"required", {"command"}}});
}

// An empty string stands for every failure: arguments not an object, key missing, or value not a
// string. Callers therefore cannot tell "" from an absent key.
std::string bash_string_argument(const nlohmann::json& arguments, const char* key) {
  if (!arguments.is_object()) return {};
  auto it = arguments.find(key);
  return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike the string helper, this keeps absence apart from false, so bash_mode can fall back from
// one key to another and still pick its own default.
std::optional<bool> bool_argument(const nlohmann::json& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Only a non-negative JSON integer counts; 30.0, -5 and "30" fall back to the default.
std::optional<std::uint64_t> whole_number_argument(const nlohmann::json& arguments,
                                                   const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end()) return std::nullopt;
  // A non-negative integer parsed from JSON is held as unsigned, so this branch takes most values,
  // including those above the int64 range. The signed branch catches non-negative values built as
  // signed.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

// Stdout comes first, then stderr after a "STDERR:" header, with a newline between them only when
// both are non-empty. Stdout "a" and stderr "b" give "a\nSTDERR:\nb"; an empty stdout gives
// "STDERR:\nb". The stdout text is moved out of outcome and is unspecified afterwards.
std::string combined_output(bash::ForegroundOutcome& outcome) {
  std::string text = std::move(outcome.stdout_text);
  if (!outcome.stderr_text.empty()) {
    if (!text.empty()) text += '\n';
    text += "STDERR:\n";
    text += outcome.stderr_text;
  }
  return text;
}

ToolOutput run_in_background(const nlohmann::json& arguments, const ToolContext& context,
                             std::string command, const std::filesystem::path& cwd,
                             const BashMode& mode) {
  const std::string description = bash_string_argument(arguments, "description");
  // The description is checked before the manager's presence, so a missing description is reported
  // even where background tasks are unavailable.
  if (platform::trim_white_space(description).empty()) {
    return ToolOutput::error("description is required when run_in_background is true");
  }
  if (!context.background) return ToolOutput::error("Background tasks are not available");
  std::optional<std::chrono::seconds> limit;
  // With disable_timeout there is no limit at all; otherwise the limit is the clamped seconds,
  // which default to 600 in this mode.
  if (!mode.disable_timeout) limit = std::chrono::seconds(mode.timeout_seconds);
  const std::string task_id =
      context.background->spawn_shell(std::move(command), cwd, bash_env(arguments), limit);
  return ToolOutput::success(fmt::format(
      "task_id: {}\ndescription: {}\nstatus: running\nautomatic_notification: true\nnext_step: "
      "Continue your current work; the answer will arrive automatically when the task "
      "completes.\nnext_step: Use task_output with this task_id for a non-blocking "
      "status/output snapshot.\nnext_step: Use task_stop only if the task must be cancelled.",
      task_id, description));
}

}  // namespace

std::filesystem::path bash_cwd(const nlohmann::json& arguments, const std::filesystem::path& base) {
  if (arguments.is_object()) {
    auto it = arguments.find("cwd");
    if (it != arguments.end() && it->is_string()) {
      std::filesystem::path cwd(it->get<std::string>());
      return cwd.is_absolute() ? cwd : base / cwd;
    }
  }
  return base;
}

std::unordered_map<std::string, std::string> bash_env(const nlohmann::json& arguments) {
  std::unordered_map<std::string, std::string> env = {
      {"NO_COLOR", "1"},
      {"TERM", "dumb"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"PIP_REQUIRE_VIRTUALENV", "false"},
      {"PYTHONDONTWRITEBYTECODE", "1"},
  };
  if (!arguments.is_object()) return env;
  auto extra = arguments.find("env");
  if (extra == arguments.end() || !extra->is_object()) return env;
  // Entries from "env" overwrite the fixed five by name, so {"TERM": "xterm"} replaces "dumb".
  // Values that are not strings are skipped rather than converted.
  for (const auto& [name, value] : extra->items()) {
    if (value.is_string()) env[name] = value.get<std::string>();
  }
  return env;
}

BashMode bash_mode(const nlohmann::json& arguments) {
  BashMode mode;
  std::optional<bool> background = bool_argument(arguments, "run_in_background");
  // "background" is read only when "run_in_background" is absent or not a boolean, so
  // {"run_in_background": false, "background": true} stays in the foreground.
  if (!background) background = bool_argument(arguments, "background");
  mode.background = background.value_or(false);
  const std::uint64_t default_limit = mode.background ? kBackgroundDefault : kForegroundDefault;
  const std::uint64_t max_limit = mode.background ? kBackgroundMax : kForegroundMax;
  // In the foreground, {"timeout": 30.0} and {"timeout": -5} both give 60. In the background,
  // {"timeout": 100000} gives 86400.
  mode.timeout_seconds =
      std::min(whole_number_argument(arguments, "timeout").value_or(default_limit), max_limit);
  // disable_timeout is ignored in the foreground, so a foreground command always has a deadline.
  mode.disable_timeout =
      mode.background && bool_argument(arguments, "disable_timeout").value_or(false);
  // Always true in background mode; only a foreground call can turn it off.
  mode.auto_background_on_timeout =
      mode.background || bool_argument(arguments, "auto_background_on_timeout").value_or(true);
  return mode;
}

std::string bash_description_from_command(std::string_view command) {
  std::string joined;
  std::string_view rest = command;
  // Each pass skips leading white space and takes one word up to the next white-space code point.
  // Bytes that do not decode as UTF-8 count as part of the word. For example, "  ls   -la\n foo"
  // becomes "ls -la foo".
  for (;;) {
    rest = platform::trim_start(rest);
    if (rest.empty()) break;
    std::size_t end = 0;
    while (end < rest.size()) {
      const auto c = platform::decode_utf8_char(rest.substr(end));
      if (c.valid && platform::is_white_space(c.code_point)) break;
      end += c.size;
    }
    if (!joined.empty()) joined += ' ';
    joined += rest.substr(0, end);
    rest.remove_prefix(end);
  }
  // Length is counted in characters, not bytes. A string of 81 characters gives its first 77 plus
  // "...", exactly 80.
  if (platform::count_chars(joined) <= 80) return joined;
  return std::string(platform::first_chars(joined, 77)) + "...";
}

bool bash_command_denied(std::string_view command) {
  // The command is lower-cased first so "SHUTDOWN" or "Reboot" match too. Any substring hit
  // denies, so "halt" anywhere in the command is refused.
  const std::string lowered = platform::to_lower(command);
  return std::any_of(kDeniedTexts.begin(), kDeniedTexts.end(), [&](std::string_view denied) {
    return lowered.find(denied) != std::string::npos;
  });
}

BashTool::BashTool() : BashTool(platform::system_process_launcher()) {}

BashTool::BashTool(std::shared_ptr<const platform::ProcessLauncher> launcher)
    : ToolHandler(bash_definition()), launcher_(std::move(launcher)) {}

std::vector<PathAccess> BashTool::affected_paths(const nlohmann::json& arguments) const {
  return {PathAccess{PathAccessKind::Execute, bash_cwd(arguments, ".").string()}};
}

std::string BashTool::approval_kind(const nlohmann::json&) const {
  return std::string(kApprovalRunCommand);
}

ToolOutput BashTool::call(nlohmann::json arguments, const ToolContext& context,
                          const std::string& call_id, const platform::CancelFlag& cancel) const {
  // The deny-list and the cwd check run before the mode is read, so they apply to background
  // commands as well.
  std::string command = bash_string_argument(arguments, "command");
  if (platform::trim_white_space(command).empty()) return ToolOutput::error("Empty command");
  if (bash_command_denied(command)) {
    return ToolOutput::error("Command matches the built-in deny-list of destructive operations");
  }
  const std::filesystem::path cwd = bash_cwd(arguments, context.working_dir);
  // Only the failure of resolve_tool_path is used. The command still runs in cwd exactly as
  // bash_cwd built it.
  if (auto allowed = resolve_tool_path(context, cwd.string()); !allowed) {
    return ToolOutput::error(fmt::format("cwd not allowed: {}", allowed.error()));
  }
  const BashMode mode = bash_mode(arguments);
  if (mode.background) return run_in_background(arguments, context, std::move(command), cwd, mode);

  platform::ProcessOptions options = platform::shell_command(command);
  options.working_dir = cwd;
  // The map is unordered, so the variables are added in no fixed order.
  for (auto& [name, value] : bash_env(arguments)) options.environment.emplace_back(name, value);
  std::optional<std::string> input;
  // The presence of "stdin" switches input to a pipe whatever its type. A value that is not a
  // string gives an empty input.
  if (arguments.contains("stdin")) {
    options.stdin_mode = platform::StdioMode::Pipe;
    input = bash_string_argument(arguments, "stdin");
  }
  auto started = launcher_->start(options);
  if (!started)
    return ToolOutput::error(fmt::format("Failed to spawn shell: {}", started.error().message));

  // The callback is left empty when there is no event sink. The lambda captures context and
  // call_id by reference, which holds because run_foreground finishes before call returns.
  bash::LiveOutput live;
  if (context.event_sink) {
    live = [&](bash::Stream stream, const std::string& text) {
      ToolProgress progress;
      progress.status = ToolStatus::Running;
      progress.call_id = call_id;
      (stream == bash::Stream::Stdout ? progress.stdout_text : progress.stderr_text) = text;
      context.emit(std::move(progress));
    };
  }
  // The timeout is at most 300 here, so the cast to int64 cannot overflow.
  const auto deadline = platform::deadline_after(
      std::chrono::seconds(static_cast<std::int64_t>(mode.timeout_seconds)));
  auto outcome =
      bash::run_foreground(std::move(*started), std::move(input), deadline, cancel, live);

  using Kind = bash::ForegroundOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Cancelled:
      return ToolOutput::error(std::string(tool_call::kCancelledText));
    case Kind::InputFailed:
      return ToolOutput::error(fmt::format("Failed to write stdin: {}", outcome.error));
    case Kind::WaitFailed:
      return ToolOutput::error(fmt::format("Failed to wait for command: {}", outcome.error));
    case Kind::TimedOut:
      // Without a background manager the command is killed, even when auto-backgrounding is on.
      if (mode.auto_background_on_timeout && context.background) {
        // The description is built before command is moved into adopt_running.
        const std::string description = bash_description_from_command(command);
        // The manager takes the process, both readers and the text read so far, so it holds the
        // output from the start. Its limit is kAdoptedTimeLimit, whatever timeout the call asked
        // for.
        const std::string task_id = context.background->adopt_running(
            std::move(command), cwd, std::move(*outcome.process), std::move(outcome.stdout_reader),
            std::move(outcome.stderr_reader), std::move(outcome.stdout_text),
            std::move(outcome.stderr_text), kAdoptedTimeLimit);
        return ToolOutput::success(fmt::format(
            "task_id: {}\ndescription: {}\nstatus: running (auto-backgrounded after the {}s "
            "foreground timeout)\nautomatic_notification: true\nnext_step: The command exceeded "
            "its foreground timeout and was moved to the background instead of being killed; it "
            "keeps running.\nnext_step: Continue your current work; the result arrives "
            "automatically when it finishes.\nnext_step: Use task_output with this task_id for a "
            "non-blocking snapshot, or task_stop to cancel it.",
            task_id, description, mode.timeout_seconds));
      }
      // TimedOut leaves the process running, so it is killed and reaped here before the partial
      // output is reported.
      if (auto killed = outcome.process->kill_and_wait(); !killed) {
        return ToolOutput::error(
            fmt::format("Failed to wait for command: {}", killed.error().message));
      }
      return ToolOutput::error(fmt::format("Command timed out after {}s\n{}\nSTDERR:\n{}",
                                           mode.timeout_seconds, outcome.stdout_text,
                                           outcome.stderr_text));
    case Kind::Completed:
      break;
  }
  std::string text = combined_output(outcome);
  // Any non-zero exit code makes the call an error that carries the same combined text, as in
  // "Exit code 2\n...".
  if (outcome.exit_code == 0) return ToolOutput::success(std::move(text));
  return ToolOutput::error(fmt::format("Exit code {}\n{}", outcome.exit_code, text));
}

}  // namespace quorvel::agent_core
