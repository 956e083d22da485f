/*
 * Turns command-line words into a Cli record. try_parse takes the program name from the first word
 * and hands the remaining words, with the environment, to parse_command_line. A help or version
 * stop becomes a status 0 exit on stdout, and a parse failure a status 2 exit on stderr. Otherwise
 * cli_from copies each matched value into Cli through the single, fill and paths helpers, keeping
 * the first mismatch as the error. parse wraps try_parse and ends the process on any exit. The
 * saturating helpers clamp durations and deadlines at the clock's maximum.
 */
#include "cli/cli_options.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "cli/command_line_parser.h"
#include "cli/help_text.h"

namespace quorvel::cli {

// Any value other than Api is named "subscription".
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

// Used both for a value of the wrong type and for a required value that is missing; both report
// WrongType.
ParseError wrong_type(std::string_view id) {
  return ParseError{
      ParseErrorKind::WrongType,
      "the value of '" + std::string(id) + "' does not have the type its field declares",
      {},
      {}};
}

// An absent argument is an empty optional, not an error. A present argument must hold exactly one
// value of type T, so ["a", "b"] for a string field fails.
template <class T>
tl::expected<std::optional<T>, ParseError> single(const Matches& matches, std::string_view id) {
  const MatchedArg* arg = matches.get(id);
  if (arg == nullptr) return std::optional<T>{};
  if (arg->values.size() != 1 || !std::holds_alternative<T>(arg->values.front())) {
    return tl::unexpected(wrong_type(id));
  }
  return std::optional<T>{std::get<T>(arg->values.front())};
}

// Every value must be a string; the first value that is not aborts the whole list, and nothing
// read so far is kept.
tl::expected<std::vector<std::filesystem::path>, ParseError> paths(const Matches& matches,
                                                                   std::string_view id) {
  std::vector<std::filesystem::path> out;
  const MatchedArg* arg = matches.get(id);
  if (arg == nullptr) return out;
  for (const auto& value : arg->values) {
    if (!std::holds_alternative<std::string>(value)) return tl::unexpected(wrong_type(id));
    out.emplace_back(std::get<std::string>(value));
  }
  return out;
}

// Fills `field` from the argument `id`, converting the stored value with `convert`.
template <class Field, class Stored, class Convert>
std::optional<ParseError> fill(const Matches& matches, std::string_view id, Field& field,
                               Convert convert) {
  // An error from single propagates unchanged.
  auto value = single<Stored>(matches, id);
  if (!value) return std::move(value.error());
  // An absent argument leaves the field as it was.
  if (!*value) return std::nullopt;
  auto converted = convert(std::move(**value));
  // The converter returns an optional of Field, so an empty result, such as an unknown billing
  // name, becomes a type error. Field may itself be an optional.
  if (!converted) return wrong_type(id);
  field = std::move(*converted);
  return std::nullopt;
}

template <class T>
std::optional<ParseError> fill_plain(const Matches& matches, std::string_view id,
                                     std::optional<T>& field) {
  // The wrapping lambda never returns empty, so a plain value cannot fail conversion.
  return fill<std::optional<T>, T>(matches, id, field,
                                   [](T v) { return std::optional<std::optional<T>>{v}; });
}

std::optional<ParseError> fill_path(const Matches& matches, std::string_view id,
                                    std::optional<std::filesystem::path>& field) {
  return fill<std::optional<std::filesystem::path>, std::string>(
      matches, id, field, [](std::string v) {
        return std::optional<std::optional<std::filesystem::path>>{std::filesystem::path(v)};
      });
}

std::optional<ParseError> fill_flag(const Matches& matches, std::string_view id, bool& field) {
  auto value = single<bool>(matches, id);
  if (!value) return std::move(value.error());
  // An absent flag writes false, overwriting whatever the field held.
  field = value->value_or(false);
  return std::nullopt;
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

tl::expected<std::optional<CliCommand>, ParseError> command_from(const Matches& matches) {
  // No subcommand is a valid result, not an error.
  if (matches.subcommand.empty()) return std::optional<CliCommand>{};
  // Dereferenced without a check, so a nonempty subcommand must come with sub set.
  const Matches& sub = *matches.sub;
  const std::string& name = matches.subcommand;
  if (name == "version") return CliCommand{command::Version{}};
  if (name == "init") return CliCommand{command::Init{}};
  if (name == "doctor") return CliCommand{command::Doctor{}};
  if (name == "completions") {
    auto shell = single<std::string>(sub, "shell");
    if (!shell) return tl::unexpected(std::move(shell.error()));
    // A missing shell argument and an unknown shell name both end in the "shell" type error.
    auto parsed = *shell ? shell_from(**shell) : std::nullopt;
    if (!parsed) return tl::unexpected(wrong_type("shell"));
    return CliCommand{command::Completions{*parsed}};
  }
  if (name == "export") {
    auto session = single<std::string>(sub, "session");
    if (!session) return tl::unexpected(std::move(session.error()));
    auto output = single<std::string>(sub, "output");
    if (!output) return tl::unexpected(std::move(output.error()));
    // Type errors for session and output are reported before missing values; session is checked
    // before output in each step.
    if (!*session) return tl::unexpected(wrong_type("session"));
    if (!*output) return tl::unexpected(wrong_type("output"));
    return CliCommand{command::Export{**session, std::filesystem::path(**output)}};
  }
  // An unknown subcommand reports the type error under the subcommand's own name.
  return tl::unexpected(wrong_type(name));
}

tl::expected<Cli, ParseError> cli_from(const Matches& matches) {
  Cli cli;
  auto command = command_from(matches);
  if (!command) return tl::unexpected(std::move(command.error()));
  cli.command = std::move(*command);

  // Only the first error is kept, but every later fill still runs and writes its field. The record
  // is discarded at the end if any fill failed.
  auto failed = [](std::optional<ParseError>& slot, std::optional<ParseError> result) {
    if (!slot && result) slot = std::move(result);
  };
  std::optional<ParseError> error;
  failed(error, fill_path(matches, "config", cli.config));
  failed(error, fill_plain(matches, "provider", cli.provider));
  failed(error, fill_plain(matches, "model", cli.model));
  failed(error, fill<std::optional<Billing>, std::string>(
                    matches, "billing", cli.billing, [](std::string v) {
                      auto b = billing_from(v);
                      return b ? std::optional<std::optional<Billing>>{b} : std::nullopt;
                    }));
  failed(error,
         fill<std::optional<Region>, std::string>(matches, "region", cli.region, [](std::string v) {
           auto r = region_from(v);
           return r ? std::optional<std::optional<Region>>{r} : std::nullopt;
         }));
  failed(error, fill_plain(matches, "base_url", cli.base_url));
  failed(error, fill_plain(matches, "api_key", cli.api_key));
  failed(error, fill_plain(matches, "prompt", cli.prompt));
  std::optional<std::filesystem::path> cwd;
  failed(error, fill_path(matches, "cwd", cwd));
  // cwd is required; when it is missing, cli.cwd still gets "." so reading can continue, though
  // the error then discards the record.
  if (!cwd) failed(error, wrong_type("cwd"));
  cli.cwd = cwd.value_or(".");
  failed(error, fill_plain(matches, "permission_mode", cli.permission_mode));
  failed(error, fill_flag(matches, "yes", cli.yes));
  failed(error, fill_flag(matches, "stream_json", cli.stream_json));
  failed(error, fill_flag(matches, "plan", cli.plan));
  failed(error, fill_path(matches, "records", cli.records));
  failed(error, fill_plain(matches, "search_url", cli.search_url));
  // paths returns an expected rather than an optional error, so its failure is moved into the
  // shared slot by hand.
  if (auto list = paths(matches, "allowed_paths")) {
    cli.allowed_paths = std::move(*list);
  } else {
    failed(error, std::move(list.error()));
  }
  failed(error, fill_plain(matches, "session", cli.session));
  failed(error, fill_flag(matches, "resume", cli.resume));
  failed(error, fill_plain(matches, "timeout", cli.timeout));
  failed(error, fill_plain(matches, "reasoning_effort", cli.reasoning_effort));
  failed(error, fill_plain(matches, "thinking_keep", cli.thinking_keep));
  failed(error, fill_plain(matches, "max_tokens", cli.max_tokens));
  failed(error, fill_plain(matches, "max_turns", cli.max_turns));
  failed(error, fill_plain(matches, "temperature", cli.temperature));
  failed(error, fill_plain(matches, "top_p", cli.top_p));
  failed(error, fill_flag(matches, "thinking", cli.thinking));
  failed(error, fill_plain(matches, "profile", cli.profile));
  if (auto list = paths(matches, "project_context_files")) {
    cli.project_context_files = std::move(*list);
  } else {
    failed(error, std::move(list.error()));
  }
  if (auto list = paths(matches, "additional_dirs")) {
    cli.additional_dirs = std::move(*list);
  } else {
    failed(error, std::move(list.error()));
  }
  failed(error,
         fill_plain(matches, "project_context_budget_tokens", cli.project_context_budget_tokens));
  // The first error recorded, in field order, is what the caller sees.
  if (error) return tl::unexpected(std::move(*error));
  return cli;
}

std::string program_name_of(std::span<const std::string> args) {
  // An empty argument list or an empty first word falls back to "quorvel". A first word such as
  // "/usr/bin/q" gives "q", and one ending in a separator has no filename and also falls back.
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
          // Dispatches on the kind of stop. Help and version exit 0 on stdout; every other stop is
          // formatted as a parse error, exiting 2 on stderr.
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
  // max guards against a negative argc, which would otherwise convert to a huge reserve size.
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
  // For example, with a nanosecond tick the limit is about 9.2e9 seconds. Any count at or above it
  // returns the maximum duration instead of overflowing in the conversion.
  if (seconds >= static_cast<std::uint64_t>(max_seconds)) return Duration::max();
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::chrono::steady_clock::time_point saturating_deadline(
    std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration timeout) {
  using TimePoint = std::chrono::steady_clock::time_point;
  // A zero or negative timeout gives a deadline that has already been reached.
  if (timeout.count() <= 0) return now;
  // The comparison subtracts from the maximum rather than adding to now, so the check itself
  // cannot overflow.
  if (now.time_since_epoch() > TimePoint::max().time_since_epoch() - timeout) {
    return TimePoint::max();
  }
  return now + timeout;
}

}  // namespace quorvel::cli
