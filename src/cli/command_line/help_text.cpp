/*
 * Renders the usage line, the help page and the version line from a `CommandSpec` tree.
 * `command_at` resolves a path of subcommand names to the command being described. `render_help`
 * then appends the about text, the usage line, a Commands table and the Arguments and Options
 * sections. Each section is laid out either by `short_entries` (aligned two columns) or by
 * `long_entries` (the name on its own line with indented text). The long layout is chosen only
 * when the long form is asked for and some argument of that command has `long_help`.
 * `bracket_items` adds the env, default and possible-value notes to each entry.
 */
#include "cli/command_line/help_text.h"

#include <algorithm>

namespace quorvel::cli {
namespace {

// Ten spaces: the indent of every text line, bracket note and possible-value line in the long
// layout.
constexpr std::string_view kLongIndent = "          ";

// Names that match no subcommand are skipped rather than rejected, so later names are still looked
// up from the last match. An empty path yields `root` itself.
const CommandSpec& command_at(const CommandSpec& root, std::span<const std::string> path) {
  const CommandSpec* at = &root;
  for (const auto& name : path) {
    if (const CommandSpec* next = at->find_subcommand(name)) at = next;
  }
  return *at;
}

// These built-ins never cause "[OPTIONS]" to appear in the usage line.
bool is_builtin(const ArgSpec& arg) {
  return arg.kind == ArgKind::Help || arg.kind == ArgKind::Version;
}

// The left column of an option line: "  -p, --prompt <PROMPT>" or "      --config <CONFIG>".
std::string left_column(const ArgSpec& arg) {
  // A required positional prints as "<NAME>" and an optional one as "[NAME]", with "..." when
  // repeatable. For example, the help subcommand's COMMAND argument prints as "  [COMMAND]...".
  if (arg.positional()) {
    std::string name = arg.required ? "<" + arg.value_name + ">" : "[" + arg.value_name + "]";
    return "  " + name + (arg.multiple ? "..." : "");
  }
  // The six spaces match the width of "  -p, ", so long names line up whether or not a short name
  // exists.
  std::string out = arg.short_name != 0 ? std::string("  -") + arg.short_name + ", " : "      ";
  out += arg.display();
  return out;
}

std::string help_option_text(const CommandSpec& spec, bool long_form) {
  // Without any long help both forms print the same page, so neither hint would lead anywhere.
  if (!spec.has_long_help()) return "Print help";
  return long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
}

std::string main_text(const CommandSpec& spec, const ArgSpec& arg, bool long_form) {
  if (arg.kind == ArgKind::Help) return help_option_text(spec, long_form);
  // The joiner supplies the period, so `help` is written without one.
  if (long_form && !arg.long_help.empty()) return arg.help + ".\n\n" + arg.long_help;
  return arg.help;
}

std::string env_item(const ArgSpec& arg, const Environment& env) {
  if (arg.env.empty()) return {};
  // Secret variables show only their name, never the value read from the environment.
  if (arg.secret_env_value) return "[env: " + arg.env + "]";
  // When `env.nonempty` yields nothing, the note ends in a bare "=".
  return "[env: " + arg.env + "=" + env.nonempty(arg.env).value_or("") + "]";
}

std::string names_item(const ArgSpec& arg) {
  std::string out = "[possible values: ";
  for (std::size_t i = 0; i < arg.values.size(); ++i) {
    if (i > 0) out += ", ";
    out += arg.values[i].name;
  }
  return out + "]";
}

bool values_have_help(const ArgSpec& arg) {
  return std::any_of(arg.values.begin(), arg.values.end(),
                     [](const PossibleValue& value) { return !value.help.empty(); });
}

// The bracketed notes after a help text: environment, default, and (unless the long form
// lists them one per line) the possible values.
std::string bracket_items(const ArgSpec& arg, const Environment& env, bool long_form) {
  std::vector<std::string> items;
  if (auto item = env_item(arg, env); !item.empty()) items.push_back(std::move(item));
  if (arg.default_value) items.push_back("[default: " + *arg.default_value + "]");
  // In the long form, choices whose values carry help are listed one per line by `long_entries`
  // instead of in this bracket.
  if (arg.kind == ArgKind::Choice && !(long_form && values_have_help(arg))) {
    items.push_back(names_item(arg));
  }
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ' ';
    out += item;
  }
  return out;
}

// Only non-empty lines get the indent, and every line ends in a newline. For example, "a\n" gives
// indent + "a\n" + "\n", and empty text gives "\n".
std::string indent_lines(std::string_view text, std::string_view indent) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (!line.empty()) out += indent;
    out += line;
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Names wider than this put their help on the next line, so one long option name does not
// push every help text far to the right.
constexpr std::size_t kMaxNameColumn = 40;

void short_entries(std::string& out, const CommandSpec& spec,
                   const std::vector<const ArgSpec*>& args, const Environment& env) {
  // The width is the widest left column of at most 40 characters. Columns of 22 and 45 give a
  // width of 22, and if every column is wider than 40 the width stays 0.
  std::size_t width = 0;
  for (const ArgSpec* arg : args) {
    const std::size_t size = left_column(*arg).size();
    if (size <= kMaxNameColumn) width = std::max(width, size);
  }
  for (const ArgSpec* arg : args) {
    const std::string left = left_column(*arg);
    std::string text = main_text(spec, *arg, false);
    if (auto items = bracket_items(*arg, env, false); !items.empty()) text += " " + items;
    // Wider columns, including every one over 40, put their text on the next line after width + 2
    // spaces. With a width of 22 that is 24 spaces.
    if (left.size() > width) {
      out += left + "\n" + std::string(width + 2, ' ') + text + "\n";
    } else {
      out += left + std::string(width - left.size() + 2, ' ') + text + "\n";
    }
  }
}

void long_entries(std::string& out, const CommandSpec& spec,
                  const std::vector<const ArgSpec*>& args, const Environment& env) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const ArgSpec& arg = *args[i];
    // A blank line separates consecutive entries.
    if (i > 0) out += "\n";
    out += left_column(arg) + "\n";
    out += indent_lines(main_text(spec, arg, true), kLongIndent);
    if (auto items = bracket_items(arg, env, true); !items.empty()) {
      out += "\n" + std::string(kLongIndent) + items + "\n";
    }
    if (arg.kind == ArgKind::Choice && values_have_help(arg)) {
      std::size_t width = 0;
      // Names are padded to the longest one. With "subscription" (12) and "api" (3), "- api:" is
      // followed by 12 − 3 + 1 = 10 spaces and "- subscription:" by one.
      for (const auto& value : arg.values) width = std::max(width, value.name.size());
      out += "\n" + std::string(kLongIndent) + "Possible values:\n";
      for (const auto& value : arg.values) {
        out += std::string(kLongIndent) + "- " + value.name + ":" +
               std::string(width - value.name.size() + 1, ' ') + value.help + "\n";
      }
    }
  }
}

}  // namespace

std::string usage_line(const CommandSpec& root, std::span<const std::string> path,
                       std::string_view program_name) {
  const CommandSpec& spec = command_at(root, path);
  std::string out = "Usage: " + std::string(program_name);
  // The path names are echoed as given, even those `command_at` skipped.
  for (const auto& name : path) out += " " + name;
  const auto options = spec.options();
  // For the `export` subcommand only -h/--help is optional, so this gives "Usage: quorvel export
  // --session <SESSION> --output <OUTPUT>" with no "[OPTIONS]".
  if (std::any_of(options.begin(), options.end(),
                  [](const ArgSpec* arg) { return !arg->required && !is_builtin(*arg); })) {
    out += " [OPTIONS]";
  }
  for (const ArgSpec* arg : options) {
    if (arg->required) out += " " + arg->display();
  }
  for (const ArgSpec* arg : spec.positionals()) {
    // `substr(2)` drops the two-space indent that `left_column` puts on positionals.
    out += " " + left_column(*arg).substr(2);
  }
  if (!spec.subcommands.empty()) out += " [COMMAND]";
  return out;
}

std::string render_help(const CommandSpec& root, std::span<const std::string> path,
                        std::string_view program_name, bool long_form, const Environment& env) {
  const CommandSpec& spec = command_at(root, path);
  // Without long help, a long-form request still falls back to the short layout.
  const bool long_layout = long_form && spec.has_long_help();
  std::string out = spec.about + "\n\n" + usage_line(root, path, program_name) + "\n";

  if (!spec.subcommands.empty()) {
    std::size_t width = 0;
    // The Commands column is the longest subcommand name plus two spaces.
    for (const auto& sub : spec.subcommands) width = std::max(width, sub.name.size());
    out += "\nCommands:\n";
    for (const auto& sub : spec.subcommands) {
      out += "  " + sub.name + std::string(width - sub.name.size() + 2, ' ') + sub.about + "\n";
    }
  }
  const auto positionals = spec.positionals();
  if (!positionals.empty()) {
    out += "\nArguments:\n";
    long_layout ? long_entries(out, spec, positionals, env)
                : short_entries(out, spec, positionals, env);
  }
  const auto options = spec.options();
  if (!options.empty()) {
    out += "\nOptions:\n";
    long_layout ? long_entries(out, spec, options, env) : short_entries(out, spec, options, env);
  }
  return out;
}

std::string version_line(const CommandSpec& root) {
  return root.name + " " + root.version + "\n";
}

}  // namespace quorvel::cli
