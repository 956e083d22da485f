/*
 * Writes a tab-completion script for one of five shells from a CommandSpec tree. all_commands
 * flattens the tree depth-first into nodes that carry their name path, with the top level first,
 * and each shell writer walks those nodes to emit its script text to the stream. The bash and zsh
 * writers cover every level. The elvish and powershell scripts move the current command only from
 * the top level into one subcommand, and the fish writer covers only the top level and its direct
 * subcommands. Per-shell quoting helpers wrap every name and help text taken from the definition.
 * print_completions picks the writer from the Shell value.
 */
#include "cli/command_line/completions.h"

#include <string>
#include <vector>

namespace quorvel::cli {
namespace {

// Every command of the definition with its path of names from the top ("quorvel",
// "quorvel export"), top level first.
struct CommandNode {
  // The program name followed by the subcommand names down to this command.
  std::vector<std::string> path;
  const CommandSpec* spec;
};

void collect(const CommandSpec& spec, std::vector<std::string> path,
             std::vector<CommandNode>& out) {
  // Pre-order: a command precedes its subcommands, so the front of all_commands is always the top
  // level, which zsh_script relies on.
  out.push_back({path, &spec});
  for (const auto& sub : spec.subcommands) {
    auto child = path;
    child.push_back(sub.name);
    collect(sub, std::move(child), out);
  }
}

std::vector<CommandNode> all_commands(const CommandSpec& spec, std::string_view program) {
  std::vector<CommandNode> out;
  collect(spec, {std::string(program)}, out);
  return out;
}

// Empty parts still get their separators; an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// A name usable inside shell function identifiers.
std::string identifier(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += plain ? c : '_';
  }
  return out;
}

// Short spelling first, then long; either may be absent.
std::vector<std::string> flag_names(const ArgSpec& arg) {
  std::vector<std::string> names;
  if (arg.short_name != 0) names.push_back(std::string("-") + arg.short_name);
  if (!arg.long_name.empty()) names.push_back("--" + arg.long_name);
  return names;
}

// Option names whose value is the next word (so the word after them is not a subcommand).
std::vector<std::string> separate_value_options(const CommandSpec& spec) {
  std::vector<std::string> names;
  for (const ArgSpec* arg : spec.options()) {
    if (!arg->takes_value() || arg->kind == ArgKind::OptionalBool) continue;
    for (auto& name : flag_names(*arg)) names.push_back(std::move(name));
  }
  return names;
}

// Choices offer their listed values and optional-value options offer "true"/"false"; every other
// kind offers nothing to complete.
std::vector<std::string> value_names(const ArgSpec& arg) {
  if (arg.kind == ArgKind::Choice) return arg.listed_values();
  if (arg.kind == ArgKind::OptionalBool) return {"true", "false"};
  return {};
}

std::vector<std::string> subcommand_names(const CommandSpec& spec) {
  std::vector<std::string> names;
  for (const auto& sub : spec.subcommands) names.push_back(sub.name);
  return names;
}

// The words a command's positional arguments complete to; `help` takes the names of the
// other subcommands of the top level.
std::vector<std::string> positional_words(const CommandSpec& spec, const CommandSpec& root) {
  // `help` takes the top level's subcommand names minus itself, matching what parse_command_line
  // resolves.
  if (spec.name == kHelpSubcommand) {
    auto names = subcommand_names(root);
    std::erase(names, std::string(kHelpSubcommand));
    return names;
  }
  std::vector<std::string> words;
  for (const ArgSpec* arg : spec.positionals()) {
    for (auto& value : value_names(*arg)) words.push_back(std::move(value));
  }
  return words;
}

// Each single quote closes the quoting, adds an escaped quote and reopens it, so "it's" becomes
// 'it'\''s'.
std::string single_quoted_posix(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// ---- bash ----

void bash_script(const CommandSpec& root, std::string_view program, std::ostream& out) {
  // The generated function first walks the words before the cursor and tracks `cmd` as the node
  // path joined by "__" (e.g. "prog__export"). It then completes from `prev` and `cur` for that
  // command.
  const std::string fn = "_" + identifier(program);
  const auto commands = all_commands(root, program);
  out << fn << "() {\n"
      << "    local cur prev cmd i word\n"
      << "    COMPREPLY=()\n"
      << "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
      << "    prev=\"\"\n"
      << "    if [[ ${COMP_CWORD} -gt 0 ]]; then\n"
      << "        prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      << "    fi\n"
      << "    cmd=" << single_quoted_posix(identifier(program)) << "\n"
      << "    for (( i = 1; i < COMP_CWORD; i++ )); do\n"
      << "        word=\"${COMP_WORDS[i]}\"\n"
      << "        case \"${cmd}\" in\n";
  for (const auto& node : commands) {
    // Only commands with subcommands need a branch that moves `cmd` one level down.
    if (node.spec->subcommands.empty()) continue;
    out << "            " << single_quoted_posix(identifier(join(node.path, "__"))) << ")\n"
        << "                case \"${word}\" in\n";
    // The word after a value-taking option is its value, so the generated loop skips it instead of
    // reading it as a subcommand.
    if (auto skip = separate_value_options(*node.spec); !skip.empty()) {
      out << "                    " << join(skip, "|") << ")\n"
          << "                        i=$((i + 1))\n"
          << "                        ;;\n";
    }
    for (const auto& sub : node.spec->subcommands) {
      out << "                    " << single_quoted_posix(sub.name) << ")\n"
          << "                        cmd="
          << single_quoted_posix(identifier(join(node.path, "__") + "__" + sub.name))
          << "\n                        ;;\n";
    }
    out << "                esac\n"
        << "                ;;\n";
  }
  out << "        esac\n"
      << "    done\n\n"
      << "    case \"${cmd}\" in\n";
  for (const auto& node : commands) {
    const CommandSpec& spec = *node.spec;
    std::vector<std::string> options;
    for (const ArgSpec* arg : spec.options()) {
      for (auto& name : flag_names(*arg)) {
        // An optional-value option is offered with "=" attached, because the parser takes its
        // value only in that form.
        options.push_back(arg->kind == ArgKind::OptionalBool ? name + "=" : name);
      }
    }
    std::vector<std::string> words = subcommand_names(spec);
    for (auto& word : positional_words(spec, root)) words.push_back(std::move(word));
    out << "        " << single_quoted_posix(identifier(join(node.path, "__"))) << ")\n"
        << "            case \"${prev}\" in\n";
    // After a value-taking option, Choice offers its values and Path offers files. Other kinds
    // return with COMPREPLY still empty, so option names are not offered where a free value
    // belongs.
    for (const ArgSpec* arg : spec.options()) {
      if (!arg->takes_value() || arg->kind == ArgKind::OptionalBool) continue;
      out << "                " << join(flag_names(*arg), "|") << ")\n";
      if (arg->kind == ArgKind::Choice) {
        out << "                    COMPREPLY=( $(compgen -W "
            << single_quoted_posix(join(value_names(*arg), " ")) << " -- \"${cur}\") )\n";
      } else if (arg->kind == ArgKind::Path) {
        out << "                    COMPREPLY=( $(compgen -f -- \"${cur}\") )\n";
      }
      out << "                    return 0\n"
          << "                    ;;\n";
    }
    out << "            esac\n"
        << "            if [[ \"${cur}\" == -* ]]; then\n"
        << "                COMPREPLY=( $(compgen -W " << single_quoted_posix(join(options, " "))
        << " -- \"${cur}\") )\n"
        << "            else\n"
        << "                COMPREPLY=( $(compgen -W " << single_quoted_posix(join(words, " "))
        << " -- \"${cur}\") )\n"
        << "            fi\n"
        << "            return 0\n"
        << "            ;;\n";
  }
  // `-o nosort` is used only on bash 4.4 and later, the versions tested as accepting it.
  out << "    esac\n"
      << "}\n\n"
      << "if [[ \"${BASH_VERSINFO[0]}\" -eq 4 && \"${BASH_VERSINFO[1]}\" -ge 4 || "
         "\"${BASH_VERSINFO[0]}\" -gt 4 ]]; then\n"
      << "    complete -F " << fn << " -o nosort -o bashdefault -o default "
      << single_quoted_posix(program) << "\n"
      << "else\n"
      << "    complete -F " << fn << " -o bashdefault -o default " << single_quoted_posix(program)
      << "\n"
      << "fi\n";
}

// ---- zsh ----

// Text inside an _arguments description: bracket and colon are syntax there.
std::string zsh_description(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '[' || c == ']' || c == ':' || c == '$' || c == '`' || c == '"') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

// One _arguments spec for `name` of `arg`, already single-quoted for the shell.
std::string zsh_spec(const ArgSpec& arg, const std::string& name) {
  // Example: a Text option "--model" gives '--model=[help]:NAME:_default', and its short form uses
  // '+' so the value may follow directly or as the next word. An optional-value option gets "=-"
  // and a "::" optional value.
  std::string spec = arg.multiple ? "*" : "";
  spec += name;
  const bool is_long = name.starts_with("--");
  if (arg.kind == ArgKind::OptionalBool) {
    spec += "=-";
  } else if (arg.takes_value()) {
    spec += is_long ? "=" : "+";
  }
  spec += "[" + zsh_description(arg.help) + "]";
  if (arg.takes_value()) {
    spec += arg.kind == ArgKind::OptionalBool ? "::" : ":";
    spec += zsh_description(arg.value_name) + ":";
    if (arg.kind == ArgKind::Path) {
      spec += "_files";
    } else if (auto values = value_names(arg); !values.empty()) {
      spec += "(" + join(values, " ") + ")";
    } else {
      spec += "_default";
    }
  }
  // The whole spec is single-quoted, so only _arguments' own syntax needed the backslashes above.
  return single_quoted_posix(spec);
}

void zsh_arguments(const CommandNode& node, std::string_view indent, std::ostream& out) {
  const CommandSpec& spec = *node.spec;
  out << indent << "_arguments -s -S -C \\\n";
  for (const ArgSpec* arg : spec.options()) {
    // Help and version exclude everything else ('(- *)'), so nothing is offered after them.
    const bool exclusive = arg->kind == ArgKind::Help || arg->kind == ArgKind::Version;
    const auto names = flag_names(*arg);
    for (const auto& name : names) {
      std::string line = zsh_spec(*arg, name);
      // Once given, an option that may appear only once is not offered again by either name.
      if (exclusive) {
        line = "'(- *)'" + line;
      } else if (!arg->multiple) {
        line = single_quoted_posix("(" + join(names, " ") + ")") + line;
      }
      out << indent << "    " << line << " \\\n";
    }
  }
  for (const ArgSpec* arg : spec.positionals()) {
    std::string action = "_default";
    if (auto values = value_names(*arg); !values.empty()) action = "(" + join(values, " ") + ")";
    // The help command's positional completes through the generated `_<id>_commands` function of
    // its path.
    if (node.spec->name == kHelpSubcommand)
      action = "_" + identifier(join(node.path, "_")) + "_commands";
    // "*:" repeats, ":" is required and "::" optional, mirroring the argument's flags.
    std::string prefix = arg->multiple ? "*:" : (arg->required ? ":" : "::");
    out << indent << "    "
        << single_quoted_posix(prefix + zsh_description(arg->value_name) + " -- " +
                               zsh_description(arg->help) + ":" + action)
        << " \\\n";
  }
  if (!spec.subcommands.empty()) {
    const std::string id = identifier(join(node.path, "_"));
    // The first spec completes a subcommand name. "*:::" hands the remaining words to the state
    // named after this command, which zsh_script's case handles.
    out << indent << "    " << single_quoted_posix(":: :_" + id + "_commands") << " \\\n"
        << indent << "    " << single_quoted_posix("*::: :->" + id) << " \\\n";
  }
  out << indent << "    && ret=0\n";
}

void zsh_script(const CommandSpec& root, std::string_view program, std::ostream& out) {
  const auto commands = all_commands(root, program);
  const std::string top = identifier(program);
  out << "#compdef " << program << "\n\n"
      << "_" << top << "() {\n"
      << "    local curcontext=\"$curcontext\" state line ret=1\n"
      << "    typeset -A opt_args\n\n";
  // Uses the top-level node, which all_commands always places first.
  zsh_arguments(commands.front(), "    ", out);
  out << "\n    case $state in\n"
      << "        (" << top << ")\n"
      << "            words=($line[1] \"${words[@]}\")\n"
      << "            (( CURRENT += 1 ))\n"
      << "            curcontext=\"${curcontext%:*:*}:" << top << "-command-$line[1]:\"\n"
      << "            case $line[1] in\n";
  // Each non-top command gets a branch keyed only by its own name, nested ones included.
  for (std::size_t i = 1; i < commands.size(); ++i) {
    out << "                (" << commands[i].spec->name << ")\n";
    zsh_arguments(commands[i], "                    ", out);
    out << "                    ;;\n";
  }
  out << "            esac\n"
      << "            ;;\n"
      << "    esac\n"
      << "    return ret\n"
      << "}\n\n";
  for (const auto& node : commands) {
    if (node.spec->subcommands.empty()) continue;
    const std::string id = identifier(join(node.path, "_"));
    // The "(( $+functions[...] )) ||" guard keeps a definition that already exists.
    out << "(( $+functions[_" << id << "_commands] )) ||\n"
        << "_" << id << "_commands() {\n"
        << "    local commands; commands=(\n";
    for (const auto& sub : node.spec->subcommands) {
      out << "        " << single_quoted_posix(sub.name + ":" + zsh_description(sub.about)) << "\n";
    }
    out << "    )\n"
        << "    _describe -t commands " << single_quoted_posix(std::string(program) + " commands")
        << " commands \"$@\"\n"
        << "}\n\n";
  }
  // The help subcommand completes the names of the other subcommands.
  for (const auto& node : commands) {
    // The help node's function forwards to the top level's command list, which exists because
    // `help` itself is a subcommand there.
    if (node.spec->name != kHelpSubcommand) continue;
    const std::string id = identifier(join(node.path, "_"));
    const std::string parent = identifier(program);
    out << "(( $+functions[_" << id << "_commands] )) ||\n"
        << "_" << id << "_commands() {\n"
        << "    _" << parent << "_commands \"$@\"\n"
        << "}\n\n";
  }
  // When run as the autoloaded completion function it completes right away; when sourced, it
  // registers itself with compdef.
  out << "if [ \"$funcstack[1]\" = \"_" << top << "\" ]; then\n"
      << "    _" << top << " \"$@\"\n"
      << "else\n"
      << "    compdef _" << top << " " << program << "\n"
      << "fi\n";
}

// ---- fish ----

std::string fish_quoted(std::string_view text) {
  // Backslash and single quote are both escaped, which is fish's quoting rule inside single
  // quotes.
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

void fish_script(const CommandSpec& root, std::string_view program, std::ostream& out) {
  const std::string cmd = fish_quoted(program);
  // Top-level entries apply only while no subcommand has been typed yet.
  const std::string at_top = "__fish_use_subcommand";
  for (const ArgSpec* arg : root.options()) {
    out << "complete -c " << cmd << " -n " << fish_quoted(at_top);
    if (arg->short_name != 0) out << " -s " << arg->short_name;
    out << " -l " << arg->long_name << " -d " << fish_quoted(arg->help);
    // "-r" requires a value. Path adds file completion and a choice gives "-f -a" with its values;
    // an optional-value option is left without "-r".
    if (arg->takes_value() && arg->kind != ArgKind::OptionalBool) {
      out << " -r";
      if (arg->kind == ArgKind::Path) {
        out << " -F";
      } else if (auto values = value_names(*arg); !values.empty()) {
        out << " -f -a " << fish_quoted(join(values, " "));
      }
    }
    out << "\n";
  }
  for (const auto& sub : root.subcommands) {
    out << "complete -c " << cmd << " -n " << fish_quoted(at_top) << " -f -a "
        << fish_quoted(sub.name) << " -d " << fish_quoted(sub.about) << "\n";
  }
  for (const auto& sub : root.subcommands) {
    // Subcommand entries apply once that subcommand appears among the words.
    const std::string inside = fish_quoted("__fish_seen_subcommand_from " + sub.name);
    for (const ArgSpec* arg : sub.options()) {
      out << "complete -c " << cmd << " -n " << inside;
      if (arg->short_name != 0) out << " -s " << arg->short_name;
      out << " -l " << arg->long_name << " -d " << fish_quoted(arg->help);
      // At this level, only Path options get a file hint; other value options are marked as
      // requiring a value.
      if (arg->takes_value()) out << (arg->kind == ArgKind::Path ? " -r -F" : " -r");
      out << "\n";
    }
    if (auto values = positional_words(sub, root); !values.empty()) {
      // All positional words share the help text of the first positional.
      out << "complete -c " << cmd << " -n " << inside << " -f -a "
          << fish_quoted(join(values, " ")) << " -d "
          << fish_quoted(sub.positionals().front()->help) << "\n";
    }
  }
}

// ---- elvish ----

std::string elvish_quoted(std::string_view text) {
  // Elvish escapes a single quote inside single quotes by doubling it.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

void elvish_script(const CommandSpec& root, std::string_view program, std::ostream& out) {
  const auto commands = all_commands(root, program);
  std::vector<std::string> subs;
  for (const auto& name : subcommand_names(root)) subs.push_back(elvish_quoted(name));
  std::vector<std::string> skip;
  for (const auto& name : separate_value_options(root)) skip.push_back(elvish_quoted(name));
  // The generated completer advances `command` only from the top level, e.g. to "prog;export", and
  // skips an option's value only while still at the top.
  out << "use str\n\n"
      << "set edit:completion:arg-completer[" << elvish_quoted(program) << "] = {|@words|\n"
      << "    var subcommands = [" << join(subs, " ") << "]\n"
      << "    var value-options = [" << join(skip, " ") << "]\n"
      << "    var command = " << elvish_quoted(program) << "\n"
      << "    var skip-next = $false\n"
      << "    for word $words[1..-1] {\n"
      << "        if $skip-next {\n"
      << "            set skip-next = $false\n"
      << "        } elif (has-value $value-options $word) {\n"
      << "            set skip-next = (eq $command " << elvish_quoted(program) << ")\n"
      << "        } elif (and (eq $command " << elvish_quoted(program)
      << ") (has-value $subcommands $word)) {\n"
      << "            set command = $command';'$word\n"
      << "        }\n"
      << "    }\n"
      << "    var prev = ''\n"
      << "    if (> (count $words) 1) {\n"
      << "        set prev = $words[-2]\n"
      << "    }\n"
      << "    var values = [\n";
  // Keys are the command path joined by ";" plus the previous word, e.g. "prog;export --format",
  // so an option's values are offered right after it.
  for (const auto& node : commands) {
    for (const ArgSpec* arg : node.spec->options()) {
      auto values = value_names(*arg);
      if (values.empty() || arg->kind == ArgKind::OptionalBool) continue;
      std::vector<std::string> quoted;
      for (const auto& value : values) quoted.push_back(elvish_quoted(value));
      for (const auto& name : flag_names(*arg)) {
        out << "        &" << elvish_quoted(join(node.path, ";") + " " + name) << "= ["
            << join(quoted, " ") << "]\n";
      }
    }
  }
  out << "    ]\n"
      << "    var key = $command' '$prev\n"
      << "    if (has-key $values $key) {\n"
      << "        all $values[$key]\n"
      << "        return\n"
      << "    }\n"
      << "    var completions = [\n";
  // Otherwise, all option names, subcommands and positional words of the current command are
  // offered; Elvish filters them by the typed prefix.
  for (const auto& node : commands) {
    out << "        &" << elvish_quoted(join(node.path, ";")) << "= {\n";
    for (const ArgSpec* arg : node.spec->options()) {
      for (const auto& name : flag_names(*arg)) {
        out << "            edit:complex-candidate " << elvish_quoted(name)
            << " &display=" << elvish_quoted(name + "  " + arg->help) << "\n";
      }
    }
    for (const auto& sub : node.spec->subcommands) {
      out << "            edit:complex-candidate " << elvish_quoted(sub.name)
          << " &display=" << elvish_quoted(sub.name + "  " + sub.about) << "\n";
    }
    for (const auto& word : positional_words(*node.spec, root)) {
      out << "            edit:complex-candidate " << elvish_quoted(word) << "\n";
    }
    out << "        }\n";
  }
  out << "    ]\n"
      << "    if (has-key $completions $command) {\n"
      << "        $completions[$command]\n"
      << "    }\n"
      << "}\n";
}

// ---- powershell ----

std::string ps_quoted(std::string_view text) {
  // PowerShell single-quoted strings escape a quote by doubling it.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

void powershell_script(const CommandSpec& root, std::string_view program, std::ostream& out) {
  const auto commands = all_commands(root, program);
  std::vector<std::string> subs;
  for (const auto& name : subcommand_names(root)) subs.push_back(ps_quoted(name));
  std::vector<std::string> skip;
  for (const auto& name : separate_value_options(root)) skip.push_back(ps_quoted(name));
  // Writes one CompletionResult; the tooltip falls back to the text itself when no help is given.
  const auto result = [&](std::string_view text, std::string_view type, std::string_view tip) {
    out << "            [CompletionResult]::new(" << ps_quoted(text) << ", " << ps_quoted(text)
        << ", [CompletionResultType]::" << type << ", " << ps_quoted(tip.empty() ? text : tip)
        << ")\n";
  };
  // The generated loop reads only elements that end before the cursor. It skips an option's value
  // only at the top level and only when that value is also complete, and it moves `$command` one
  // level at most.
  out << "using namespace System.Management.Automation\n"
      << "using namespace System.Management.Automation.Language\n\n"
      << "Register-ArgumentCompleter -Native -CommandName " << ps_quoted(program)
      << " -ScriptBlock {\n"
      << "    param($wordToComplete, $commandAst, $cursorPosition)\n\n"
      << "    $subcommands = @(" << join(subs, ", ") << ")\n"
      << "    $valueOptions = @(" << join(skip, ", ") << ")\n"
      << "    $elements = $commandAst.CommandElements\n"
      << "    $command = " << ps_quoted(program) << "\n"
      << "    $previous = ''\n"
      << "    for ($i = 1; $i -lt $elements.Count; $i++) {\n"
      << "        if ($elements[$i].Extent.EndOffset -ge $cursorPosition) { break }\n"
      << "        $word = $elements[$i].ToString()\n"
      << "        $previous = $word\n"
      << "        if ($word.StartsWith('-')) {\n"
      << "            if ($command -eq " << ps_quoted(program)
      << " -and $valueOptions -contains $word -and $i + 1 -lt $elements.Count -and "
         "$elements[$i + 1].Extent.EndOffset -lt $cursorPosition) {\n"
      << "                $i++\n"
      << "                $previous = $elements[$i].ToString()\n"
      << "            }\n"
      << "            continue\n"
      << "        }\n"
      << "        if ($command -eq " << ps_quoted(program)
      << " -and $subcommands -contains $word) {\n"
      << "            $command = \"$command;$word\"\n"
      << "        }\n"
      << "    }\n\n"
      << "    $completions = @(switch (\"$command $previous\") {\n";
  // For each node, the exact "path option" cases come before its wildcard case. Each case ends
  // with break, so a value list wins over the general list.
  for (const auto& node : commands) {
    for (const ArgSpec* arg : node.spec->options()) {
      auto values = value_names(*arg);
      if (values.empty() || arg->kind == ArgKind::OptionalBool) continue;
      for (const auto& name : flag_names(*arg)) {
        out << "        " << ps_quoted(join(node.path, ";") + " " + name) << " {\n";
        for (const auto& value : values) result(value, "ParameterValue", "");
        out << "            break\n"
            << "        }\n";
      }
    }
    // The catch-all case for this command matches any previous word.
    out << "        { $_ -like " << ps_quoted(join(node.path, ";") + " *") << " } {\n";
    for (const ArgSpec* arg : node.spec->options()) {
      for (const auto& name : flag_names(*arg)) result(name, "ParameterName", arg->help);
    }
    for (const auto& sub : node.spec->subcommands) result(sub.name, "ParameterValue", sub.about);
    for (const auto& word : positional_words(*node.spec, root)) {
      result(word, "ParameterValue", "");
    }
    out << "            break\n"
        << "        }\n";
  }
  // Results are filtered by the typed prefix and sorted by their list text.
  out << "    })\n\n"
      << "    $completions.Where{ $_.CompletionText -like \"$wordToComplete*\" } |\n"
      << "        Sort-Object -Property ListItemText\n"
      << "}\n";
}

}  // namespace

// Each writer emits its complete script to `out`; `program_name` becomes the command the script
// registers for.
void print_completions(Shell shell, const CommandSpec& spec, std::string_view program_name,
                       std::ostream& out) {
  switch (shell) {
    case Shell::Bash:
      bash_script(spec, program_name, out);
      break;
    case Shell::Elvish:
      elvish_script(spec, program_name, out);
      break;
    case Shell::Fish:
      fish_script(spec, program_name, out);
      break;
    case Shell::PowerShell:
      powershell_script(spec, program_name, out);
      break;
    case Shell::Zsh:
      zsh_script(spec, program_name, out);
      break;
  }
}

}  // namespace quorvel::cli
