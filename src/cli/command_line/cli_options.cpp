/*
 * Converts parser matches into a Cli record and runs the program's parse entry points. cli_from
 * first reads the subcommand through command_from, then reads every top-level field through one
 * FieldReader. The reader's first type mismatch or missing required value becomes the error once
 * all fields are read. try_parse maps help and version stops to status 0 on stdout and parse
 * failures to status 2 on stderr. parse writes that exit text and ends the process. The saturating
 * helpers clamp seconds and deadlines at the steady clock's maximum.
 */
#include "cli/command_line/cli_options.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "cli/command_line/command_line_parser.h"
#include "cli/command_line/help_text.h"

namespace quorvel::cli {

std::string_view billing_name(Billing billing) {
  return billing == Billing::Api ? "api" : "subscription";
}

std::string_view region_name(Region region) {
  return region == Region::China ? "china" : "global";
}

std::string_view shell_name(Shell shell) {
  switch (shell) {
    case Shell::Bash:
      return "bash";
    case Shell::Elvish:
      return "elvish";
    case Shell::Fish:
      return "fish";
    case Shell::PowerShell:
      return "powershell";
    case Shell::Zsh:
      return "zsh";
  }
  // Reached only for a value outside the listed enumerators, such as one produced by a cast.
  return "bash";
}

namespace {

// Reported both for a value of the wrong type and for a required value that is missing.
ParseError wrong_type(std::string_view id) {
  return ParseError{
      ParseErrorKind::WrongType,
      "the value of '" + std::string(id) + "' does not have the type its field declares",
      {},
      {}};
}

std::optional<Billing> billing_from(std::string_view name) {
  if (name == "subscription") return Billing::Subscription;
  if (name == "api") return Billing::Api;
  return std::nullopt;
}

std::optional<Region> region_from(std::string_view name) {
  if (name == "global") return Region::Global;
  if (name == "china") return Region::China;
  return std::nullopt;
}

std::optional<Shell> shell_from(std::string_view name) {
  // Names are matched through shell_name, so every name printed for a shell parses back to that
  // shell.
  for (Shell shell : {Shell::Bash, Shell::Elvish, Shell::Fish, Shell::PowerShell, Shell::Zsh}) {
    if (shell_name(shell) == name) return shell;
  }
  return std::nullopt;
}

// Reads typed values out of one command level's matches; the first value whose type does
// not fit its field is kept as the error and the record is then discarded.
class FieldReader {
 public:
  // Keeps a reference, so the reader must not outlive the matches it reads.
  explicit FieldReader(const Matches& matches) : matches_(matches) {}

  template <class T>
  std::optional<T> value(std::string_view id) {
    // An absent argument gives nothing without recording an error.
    const MatchedArg* arg = matches_.get(id);
    if (arg == nullptr) return std::nullopt;
    // Zero values, several values or another type record an error and leave the field empty.
    if (arg->values.size() != 1 || !std::holds_alternative<T>(arg->values.front())) {
      fail(id);
      return std::nullopt;
    }
    return std::get<T>(arg->values.front());
  }

  std::optional<std::filesystem::path> path(std::string_view id) {
    auto text = value<std::string>(id);
    if (!text) return std::nullopt;
    return std::filesystem::path(*text);
  }

  template <class Convert>
  auto choice(std::string_view id, Convert convert) -> decltype(convert(std::string_view{})) {
    auto name = value<std::string>(id);
    if (!name) return std::nullopt;
    auto converted = convert(*name);
    if (!converted) fail(id);
    return converted;
  }

  // An absent flag reads as false.
  bool flag(std::string_view id) { return value<bool>(id).value_or(false); }

  std::vector<std::filesystem::path> paths(std::string_view id) {
    std::vector<std::filesystem::path> out;
    const MatchedArg* arg = matches_.get(id);
    if (arg == nullptr) return out;
    for (const auto& item : arg->values) {
      if (!std::holds_alternative<std::string>(item)) {
        // One non-string value discards the whole list, not just that entry.
        fail(id);
        return {};
      }
      out.emplace_back(std::get<std::string>(item));
    }
    return out;
  }

  // A field that must be present, such as an argument the definition marks required.
  template <class T>
  T required(std::optional<T> value, std::string_view id) {
    // A missing value records the error and yields a default T, for example an empty path for cwd.
    if (!value) fail(id);
    return value.value_or(T{});
  }

  // Public so a caller can set it directly, as command_from does for an unknown subcommand.
  std::optional<ParseError> error;

 private:
  void fail(std::string_view id) {
    // Only the first failure is kept; later ones are dropped.
    if (!error) error = wrong_type(id);
  }

  const Matches& matches_;
};

std::optional<CliCommand> command_from(const Matches& matches, std::optional<ParseError>& error) {
  // No subcommand is a valid result, not an error.
  if (matches.subcommand.empty()) return std::nullopt;
  const std::string& name = matches.subcommand;
  // Dereferences sub without a check, so a nonempty subcommand must come with sub set.
  FieldReader sub(*matches.sub);
  std::optional<CliCommand> command;
  if (name == "version") {
    command = command::Version{};
  } else if (name == "init") {
    command = command::Init{};
  } else if (name == "doctor") {
    command = command::Doctor{};
  } else if (name == "completions") {
    // A missing or unknown shell records the "shell" error; the default Shell built here is
    // discarded with the record.
    command = command::Completions{sub.required(sub.choice("shell", shell_from), "shell")};
  } else if (name == "export") {
    // A braced list is evaluated left to right, so a session error is recorded before, and wins
    // over, an output error.
    command = command::Export{sub.required(sub.value<std::string>("session"), "session"),
                              sub.required(sub.path("output"), "output")};
  } else {
    // No read has happened on this branch, so nothing earlier is overwritten.
    sub.error = wrong_type(name);
  }
  // The subcommand's error goes back through the out-parameter; command is returned even when an
  // error is set.
  error = std::move(sub.error);
  return command;
}

tl::expected<Cli, ParseError> cli_from(const Matches& matches) {
  std::optional<ParseError> command_error;
  Cli cli;
  cli.command = command_from(matches, command_error);
  // A subcommand error ends parsing before any top-level field is read.
  if (command_error) return tl::unexpected(std::move(*command_error));

  FieldReader read(matches);
  cli.config = read.path("config");
  cli.provider = read.value<std::string>("provider");
  cli.model = read.value<std::string>("model");
  cli.billing = read.choice("billing", billing_from);
  cli.region = read.choice("region", region_from);
  cli.base_url = read.value<std::string>("base_url");
  cli.api_key = read.value<std::string>("api_key");
  cli.prompt = read.value<std::string>("prompt");
  // cwd is required; its absence becomes the error.
  cli.cwd = read.required(read.path("cwd"), "cwd");
  cli.permission_mode = read.value<std::string>("permission_mode");
  cli.yes = read.flag("yes");
  cli.stream_json = read.flag("stream_json");
  cli.plan = read.flag("plan");
  cli.records = read.path("records");
  cli.search_url = read.value<std::string>("search_url");
  cli.allowed_paths = read.paths("allowed_paths");
  cli.session = read.value<std::string>("session");
  cli.resume = read.flag("resume");
  cli.timeout = read.value<std::uint64_t>("timeout");
  cli.reasoning_effort = read.value<std::string>("reasoning_effort");
  cli.thinking_keep = read.value<bool>("thinking_keep");
  cli.max_tokens = read.value<std::uint32_t>("max_tokens");
  cli.max_turns = read.value<std::uint32_t>("max_turns");
  cli.temperature = read.value<float>("temperature");
  cli.top_p = read.value<float>("top_p");
  cli.thinking = read.flag("thinking");
  cli.profile = read.value<std::string>("profile");
  cli.project_context_files = read.paths("project_context_files");
  cli.additional_dirs = read.paths("additional_dirs");
  cli.project_context_budget_tokens = read.value<std::uint64_t>("project_context_budget_tokens");
  // All fields have been read; the first failure among them discards the record.
  if (read.error) return tl::unexpected(std::move(*read.error));
  return cli;
}

std::string program_name_of(std::span<const std::string> args) {
  // An empty argument list or an empty first word falls back to "quorvel". A path ending in a
  // separator has no filename and falls back as well.
  if (args.empty() || args.front().empty()) return "quorvel";
  std::string name = std::filesystem::path(args.front()).filename().string();
  return name.empty() ? "quorvel" : name;
}

}  // namespace

CommandSpec Cli::command_spec() {
  return quorvel_command();
}

CliExit Cli::exit_with_parse_error(const ParseError& error, std::string_view program_name) {
  return CliExit{2, format_parse_error(error, command_spec(), program_name), true};
}

tl::expected<Cli, CliExit> Cli::try_parse(std::span<const std::string> args,
                                          const Environment& env) {
  const CommandSpec spec = command_spec();
  const std::string program = program_name_of(args);
  // The first word is the program itself and is not parsed.
  const auto words = args.empty() ? args : args.subspan(1);
  auto matches = parse_command_line(spec, words, env);
  if (!matches) {
    return tl::unexpected(std::visit(
        [&](const auto& stop) -> CliExit {
          using Stop = std::decay_t<decltype(stop)>;
          if constexpr (std::is_same_v<Stop, HelpRequest>) {
            return CliExit{0, render_help(spec, stop.command_path, program, stop.long_form, env),
                           false};
          } else if constexpr (std::is_same_v<Stop, VersionRequest>) {
            return CliExit{0, version_line(spec), false};
          } else {
            return CliExit{2, format_parse_error(stop, spec, program), true};
          }
        },
        matches.error()));
  }
  auto cli = cli_from(*matches);
  if (!cli) return tl::unexpected(exit_with_parse_error(cli.error(), program));
  return std::move(*cli);
}

Cli Cli::parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(std::max(argc, 0)));
  // A null argv entry becomes an empty string.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  auto cli = try_parse(args, process_environment());
  if (cli) return std::move(*cli);
  const CliExit& exit = cli.error();
  std::FILE* stream = exit.to_stderr ? stderr : stdout;
  std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
  std::fflush(stream);
  // std::exit does not return, and automatic objects in this frame are not destroyed.
  std::exit(exit.status);
}

std::chrono::steady_clock::duration saturating_seconds(std::uint64_t seconds) {
  using Duration = std::chrono::steady_clock::duration;
  constexpr auto max_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
  // Counts at or above the largest whole number of seconds the duration can hold return its
  // maximum, instead of overflowing in the conversion.
  if (seconds >= static_cast<std::uint64_t>(max_seconds)) return Duration::max();
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::chrono::steady_clock::time_point saturating_deadline(
    std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration timeout) {
  using TimePoint = std::chrono::steady_clock::time_point;
  // A zero or negative timeout gives a deadline that has already been reached.
  if (timeout.count() <= 0) return now;
  // Subtracting from the maximum, rather than adding to now, keeps the check itself from
  // overflowing.
  if (now.time_since_epoch() > TimePoint::max().time_since_epoch() - timeout) {
    return TimePoint::max();
  }
  return now + timeout;
}

}  // namespace quorvel::cli
