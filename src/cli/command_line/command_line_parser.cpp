/*
 * Parses the command-line words against a CommandSpec tree and turns each value text into a typed
 * ArgValue. parse_command_line starts one LevelParser at the top level. Each parser reads long
 * options, short clusters and bare words, and it hands the rest of the line to a child parser when
 * a subcommand word appears. Afterwards, a `help` subcommand is resolved into a HelpRequest.
 * Otherwise, options of the top-level definition that did not appear take their environment value
 * or their default. Every stop (error, help, version) travels back as a ParseStop, and
 * format_parse_error renders an error for the terminal.
 */
#include "cli/command_line/command_line_parser.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "cli/command_line/help_text.h"
#include "platform/console_escape.h"

namespace quorvel::cli {

// Null when the id never matched; after parse_command_line, an option filled from its variable or
// default is present too.
const MatchedArg* Matches::get(std::string_view id) const {
  auto it = args.find(id);
  return it == args.end() ? nullptr : &it->second;
}

namespace {

// Joins the names with ", " and adds no quotes of its own; an empty list gives an empty string.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// For example, text "abc" with reason "not a decimal integer" gives "invalid value 'abc' for
// '<display>': not a decimal integer"; an empty reason leaves off the colon part.
std::string invalid_value(const ArgSpec& arg, std::string_view text, std::string_view reason) {
  std::string message = "invalid value '" + std::string(text) + "' for '" + arg.display() + "'";
  if (!reason.empty()) {
    message += ": ";
    message += reason;
  }
  return message;
}

// The possible values go on a second, indented line, so the message spans two lines.
std::string invalid_choice(const ArgSpec& arg, std::string_view text) {
  return invalid_value(arg, text, "") +
         "\n  [possible values: " + quoted_list(arg.listed_values()) + "]";
}

// An empty string counts as not all digits, so "" and a lone "-" are refused.
bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <class T>
tl::expected<ArgValue, std::string> convert_unsigned(const ArgSpec& arg, std::string_view text) {
  // The range text shown in errors, e.g. "0..=4294967295" for std::uint32_t.
  const std::string range = "0..=" + std::to_string(std::numeric_limits<T>::max());
  if (text.empty()) return tl::unexpected(invalid_value(arg, text, "empty value is not a number"));
  // A sign is taken off before the digit check so that "-5" reports a range error rather than a
  // syntax error; a leading '+' fails the digit check.
  const bool negative = text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  if (!all_digits(digits)) {
    return tl::unexpected(invalid_value(arg, text, "not a decimal integer"));
  }
  const auto not_in_range = [&] {
    return tl::unexpected(invalid_value(arg, text, std::string(text) + " is not in " + range));
  };
  // "-000" is accepted as 0, while "-5" for std::uint32_t reports "-5 is not in 0..=4294967295".
  if (negative) {
    // "-0" is still zero; any other negative number is out of range.
    if (digits.find_first_not_of('0') == std::string_view::npos) return ArgValue{T{0}};
    return not_in_range();
  }
  T value{};
  // from_chars reports values above T's maximum as result_out_of_range, e.g. "4294967296" for
  // std::uint32_t.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (ec == std::errc::result_out_of_range) return not_in_range();
  if (ec != std::errc{} || end != digits.data() + digits.size()) {
    return tl::unexpected(invalid_value(arg, text, "not a decimal integer"));
  }
  return ArgValue{value};
}

// Folds only ASCII A-Z; any other byte must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Decimal or exponent notation only: from_chars' general format already refuses hex, but it
// also refuses a leading '+', which users write.
bool float_syntax(std::string_view text) {
  // Worked example: "+1.5e-3" passes the sign, counts mantissa digits 1 and 5, reads 'e', '-' and
  // '3', and ends exactly at the text's end, so it is accepted. "1e" fails at the exponent and
  // "0x1" stops at 'x' before the end.
  std::size_t i = 0;
  const auto digits = [&] {
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::string_view rest = text.substr(i);
  // The special words may carry a sign and any letter case, e.g. "-INF" or "+NaN".
  for (std::string_view word : {"inf", "infinity", "nan"}) {
    if (equals_ignoring_case(rest, word)) return true;
  }
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // Needs at least one digit on either side of the point, so ".5" and "1." pass and "." fails.
  if (mantissa == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

// The syntax check runs first, so from_chars sees only decimal or exponent text, plus the special
// words.
tl::expected<ArgValue, std::string> convert_float(const ArgSpec& arg, std::string_view text) {
  if (!float_syntax(text)) return tl::unexpected(invalid_value(arg, text, "not a number"));
  std::string_view body = text;
  // from_chars refuses a leading '+', so it is removed here after float_syntax has allowed it.
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  const char* first = body.data();
  const char* last = body.data() + body.size();
  float value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  // Values inside float's range, and "inf"/"nan", succeed on this first try.
  if (ec == std::errc{}) return ArgValue{value};
  // Beyond single precision: the help's ranges are advice, so a huge value becomes infinity
  // and a tiny one zero, as a float conversion of the number would give.
  double wide = 0;
  // A value outside float's range is read again as double and narrowed.
  auto [wide_end, wide_ec] = std::from_chars(first, last, wide);
  if (wide_ec == std::errc{}) return ArgValue{static_cast<float>(wide)};
  // Only text beyond double's range gets here, e.g. "1e400" or "-1e-400". The sign and the
  // exponent's sign choose among ±infinity and ±0.
  const bool negative = body.front() == '-';
  const auto exponent_at = body.find_first_of("eE");
  const bool tiny = exponent_at != std::string_view::npos && exponent_at + 1 < body.size() &&
                    body[exponent_at + 1] == '-';
  float magnitude = tiny ? 0.0f : std::numeric_limits<float>::infinity();
  return ArgValue{negative ? -magnitude : magnitude};
}

}  // namespace

// The error is always the full message; the caller adds the error kind and context.
tl::expected<ArgValue, std::string> convert_value(const ArgSpec& arg, std::string_view text) {
  switch (arg.kind) {
    case ArgKind::Flag:
    case ArgKind::OptionalBool:
      // Only the exact lowercase words are accepted, so "True" or "1" is an invalid choice.
      if (text == "true") return ArgValue{true};
      if (text == "false") return ArgValue{false};
      return tl::unexpected(invalid_choice(arg, text));
    case ArgKind::Text:
    case ArgKind::Path:
      return ArgValue{std::string(text)};
    case ArgKind::Unsigned32:
      return convert_unsigned<std::uint32_t>(arg, text);
    case ArgKind::Unsigned64:
      return convert_unsigned<std::uint64_t>(arg, text);
    case ArgKind::Float32:
      return convert_float(arg, text);
    case ArgKind::Choice:
      // An alias resolves to its value's canonical name, so later code only ever sees names.
      // Values are tried in definition order.
      for (const auto& value : arg.values) {
        if (value.name == text) return ArgValue{value.name};
        for (const auto& alias : value.aliases) {
          if (alias == text) return ArgValue{value.name};
        }
      }
      return tl::unexpected(invalid_choice(arg, text));
    // Help and Version never carry a value; reaching here reports "takes no value".
    case ArgKind::Help:
    case ArgKind::Version:
      break;
  }
  return tl::unexpected(invalid_value(arg, text, "takes no value"));
}

namespace {

// Edit distance, for the "similar subcommand" tip.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // A single row of the Levenshtein table; `diagonal` keeps the previous row's entry at j-1. For
  // example, "exprot" to "export" is 2, because a swap counts as two substitutions.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Validates `text` for `arg` and appends it to `values`; the text of a repeatable option is a
// comma-separated list. Gives the error message of the first invalid value.
std::optional<std::string> append_values(const ArgSpec& arg, std::string_view text,
                                         std::vector<ArgValue>& values) {
  // Only repeatable options split on commas: "--x a,b" gives two values. A repeatable positional
  // takes each word whole, and a value of such an option cannot itself contain a comma.
  const bool split = arg.multiple && !arg.positional();
  while (true) {
    const auto comma = split ? text.find(',') : std::string_view::npos;
    auto value = convert_value(arg, text.substr(0, comma));
    // Values before the bad one are already appended, but the error ends the parse.
    if (!value) return std::move(value.error());
    values.push_back(std::move(*value));
    if (comma == std::string_view::npos) return std::nullopt;
    text.remove_prefix(comma + 1);
  }
}

// Parses one command level. It collects that level's matches, tracks which positional comes next,
// and remembers whether the previous word was an optional-value option given without a value.
class LevelParser {
 public:
  LevelParser(const CommandSpec& spec, std::vector<std::string> path)
      : spec_(spec), path_(std::move(path)) {}

  // Consumes words from `pos`; a subcommand word hands the rest of the line to that level.
  tl::expected<Matches, ParseStop> run(std::span<const std::string> words, std::size_t pos) {
    bool only_positionals = false;
    while (pos < words.size()) {
      const std::string& word = words[pos++];
      // Only the word directly after such an option sees it, because the member is cleared for
      // every word.
      const ArgSpec* after_optional = bare_optional_;
      bare_optional_ = nullptr;
      // Only the first "--" switches modes; a later "--" is treated as a positional word.
      if (!only_positionals && word == "--") {
        only_positionals = true;
        continue;
      }
      if (!only_positionals && word.starts_with("--")) {
        if (auto stop = long_option(word, words, pos)) return tl::unexpected(std::move(*stop));
        continue;
      }
      // A lone "-" has size 1 and so goes to bare_word as a positional or a subcommand name.
      if (!only_positionals && word.size() > 1 && word.front() == '-') {
        if (auto stop = short_options(word, words, pos)) return tl::unexpected(std::move(*stop));
        continue;
      }
      if (auto stop = bare_word(word, only_positionals, after_optional, words, pos)) {
        return tl::unexpected(std::move(*stop));
      }
      // The child level has consumed every remaining word, so this level stops.
      if (!matches_.subcommand.empty()) break;
    }
    // Required arguments of this level are checked even when a subcommand followed.
    if (auto stop = check_required()) return tl::unexpected(std::move(*stop));
    return std::move(matches_);
  }

 private:
  ParseError error(ParseErrorKind kind, std::string message, std::string tip = {}) const {
    return ParseError{kind, std::move(message), std::move(tip), path_};
  }

  std::optional<ParseStop> long_option(const std::string& word, std::span<const std::string> words,
                                       std::size_t& pos) {
    // Splits at the first '=', so "--a=b=c" gives the value "b=c".
    std::string_view body = std::string_view(word).substr(2);
    std::optional<std::string_view> attached;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      attached = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    const ArgSpec* arg = spec_.find_long(body);
    if (arg == nullptr) {
      // The whole word, including any attached value, is quoted in the error.
      return error(ParseErrorKind::UnknownArgument, "unexpected argument '" + word + "' found");
    }
    return take(*arg, attached, words, pos, true);
  }

  std::optional<ParseStop> short_options(const std::string& word,
                                         std::span<const std::string> words, std::size_t& pos) {
    // In a cluster such as "-yv", each letter is handled in turn.
    for (std::size_t i = 1; i < word.size(); ++i) {
      const ArgSpec* arg = spec_.find_short(word[i]);
      if (arg == nullptr) {
        return error(ParseErrorKind::UnknownArgument,
                     "unexpected argument '-" + std::string(1, word[i]) + "' found");
      }
      if (!arg->takes_value()) {
        if (auto stop = take(*arg, std::nullopt, words, pos, false)) return stop;
        continue;
      }
      // The rest of the word is the value, with or without '='.
      std::string_view rest = std::string_view(word).substr(i + 1);
      if (rest.starts_with('=')) return take(*arg, rest.substr(1), words, pos, false);
      if (!rest.empty()) return take(*arg, rest, words, pos, false);
      return take(*arg, std::nullopt, words, pos, false);
    }
    return std::nullopt;
  }

  std::optional<ParseStop> take(const ArgSpec& arg, std::optional<std::string_view> attached,
                                std::span<const std::string> words, std::size_t& pos,
                                bool by_long_name) {
    switch (arg.kind) {
      case ArgKind::Help:
        // -h shows the summary, --help the long texts.
        if (attached) return unexpected_value(arg, *attached);
        // by_long_name makes the request long-form only for the long spelling.
        return HelpRequest{path_, by_long_name};
      case ArgKind::Version:
        if (attached) return unexpected_value(arg, *attached);
        return VersionRequest{};
      case ArgKind::Flag:
        if (attached) return unexpected_value(arg, *attached);
        return record(arg, "true");
      case ArgKind::OptionalBool:
        // Only an attached value counts; the next word is never taken.
        if (!attached) bare_optional_ = &arg;
        return record(arg, attached.value_or("true"));
      default:
        break;
    }
    if (attached) return record(arg, *attached);
    // A next word starting with '-' is never taken as a value, so "-5" must be attached
    // ("--opt=-5"); the tip below says so.
    if (pos < words.size() && !words[pos].starts_with('-')) return record(arg, words[pos++]);
    std::string tip;
    if (pos < words.size()) {
      // The tip prefers the long spelling and falls back to "-x=value" for an option with only a
      // short name.
      tip = "to pass '" + words[pos] + "' as a value, use '" +
            (arg.long_name.empty() ? "-" + std::string(1, arg.short_name) : "--" + arg.long_name) +
            "=" + words[pos] + "'";
    }
    return error(ParseErrorKind::MissingValue,
                 "a value is required for '" + arg.display() + "' but none was supplied",
                 std::move(tip));
  }

  ParseStop unexpected_value(const ArgSpec& arg, std::string_view value) const {
    return error(ParseErrorKind::UnexpectedValue, "unexpected value '" + std::string(value) +
                                                      "' for '" + arg.display() +
                                                      "' found; no more were expected");
  }

  std::optional<ParseStop> record(const ArgSpec& arg, std::string_view text) {
    // The slot is created before validation; a failed value stops the whole parse anyway.
    auto [slot, fresh] = matches_.args.try_emplace(arg.id);
    // A non-repeatable option given twice is an error even when both values are equal.
    if (!fresh && !arg.multiple) {
      return error(ParseErrorKind::RepeatedArgument,
                   "the argument '" + arg.display() + "' cannot be used multiple times");
    }
    if (auto invalid = append_values(arg, text, slot->second.values)) {
      return error(ParseErrorKind::InvalidValue, std::move(*invalid));
    }
    return std::nullopt;
  }

  std::optional<ParseStop> bare_word(const std::string& word, bool only_positionals,
                                     const ArgSpec* after_optional,
                                     std::span<const std::string> words, std::size_t& pos) {
    const auto positionals = spec_.positionals();
    // Positionals are filled in order. A repeatable one never advances the index, so it absorbs
    // every later bare word, and subcommands can no longer be reached.
    if (positional_index_ < positionals.size()) {
      const ArgSpec& arg = *positionals[positional_index_];
      if (!arg.multiple) ++positional_index_;
      return record(arg, word);
    }
    // After "--", or at a level without subcommands, an extra word is simply an unexpected
    // argument.
    if (!only_positionals && !spec_.subcommands.empty()) {
      if (const CommandSpec* sub = spec_.find_subcommand(word)) return enter(*sub, words, pos);
      if (after_optional != nullptr && (word == "true" || word == "false")) {
        // The word was most likely meant as the optional value, which must be attached.
        return error(ParseErrorKind::UnknownArgument, "unexpected argument '" + word + "' found",
                     "to give '--" + after_optional->long_name + "' a value, use '--" +
                         after_optional->long_name + "=" + word + "'");
      }
      std::string tip;
      // The threshold is max(1, length/3): "export" allows 2, so "exprot" gets the tip, while
      // "init" allows only 1. The first close candidate in definition order wins.
      for (const auto& candidate : spec_.subcommands) {
        if (edit_distance(word, candidate.name) <=
            std::max<std::size_t>(1, candidate.name.size() / 3)) {
          tip = "a similar subcommand exists: '" + candidate.name + "'";
          break;
        }
      }
      return error(ParseErrorKind::UnrecognizedSubcommand, "unrecognized subcommand '" + word + "'",
                   std::move(tip));
    }
    return error(ParseErrorKind::UnknownArgument, "unexpected argument '" + word + "' found");
  }

  std::optional<ParseStop> enter(const CommandSpec& sub, std::span<const std::string> words,
                                 std::size_t& pos) {
    // The child's path extends this level's path, so its errors and help name the subcommand.
    std::vector<std::string> path = path_;
    path.push_back(sub.name);
    LevelParser child(sub, std::move(path));
    auto parsed = child.run(words, pos);
    // Set to the end whether or not the child succeeded, so this level reads no further words.
    pos = words.size();
    if (!parsed) return std::move(parsed.error());
    matches_.subcommand = sub.name;
    matches_.sub = std::make_shared<Matches>(std::move(*parsed));
    return std::nullopt;
  }

  std::optional<ParseStop> check_required() const {
    std::string missing;
    for (const auto& arg : spec_.args) {
      // Every missing argument is listed, each on its own indented line.
      if (arg.required && matches_.get(arg.id) == nullptr) missing += "\n  " + arg.display();
    }
    if (missing.empty()) return std::nullopt;
    return error(ParseErrorKind::MissingRequired,
                 "the following required arguments were not provided:" + missing);
  }

  const CommandSpec& spec_;
  std::vector<std::string> path_;
  Matches matches_;
  std::size_t positional_index_ = 0;
  // Set by take for an OptionalBool without an attached value, and cleared by run before the next
  // word.
  const ArgSpec* bare_optional_ = nullptr;  // an optional-value option just given without one
};

// After the command line: environment variables for options that did not appear (trimmed,
// an empty value counting as unset), then defaults.
std::optional<ParseStop> apply_fallbacks(const CommandSpec& spec, const Environment& env,
                                         Matches& matches) {
  for (const auto& arg : spec.args) {
    if (matches.get(arg.id) != nullptr) continue;
    if (!arg.env.empty()) {
      // An unset variable, or one that is empty after trimming, falls through to the default.
      if (auto text = env.nonempty(arg.env)) {
        MatchedArg matched;
        if (auto invalid = append_values(arg, *text, matched.values)) {
          return ParseError{ParseErrorKind::InvalidValue, std::move(*invalid), {}, {}};
        }
        matches.args.emplace(arg.id, std::move(matched));
        continue;
      }
    }
    if (arg.default_value) {
      auto value = convert_value(arg, *arg.default_value);
      if (!value) return ParseError{ParseErrorKind::InvalidValue, std::move(value.error()), {}, {}};
      matches.args.emplace(arg.id, MatchedArg{{std::move(*value)}});
    }
  }
  return std::nullopt;
}

}  // namespace

tl::expected<Matches, ParseStop> parse_command_line(const CommandSpec& root,
                                                    std::span<const std::string> words,
                                                    const Environment& env) {
  // Only the top level runs here; deeper levels are created by enter.
  LevelParser parser(root, {});
  auto matches = parser.run(words, 0);
  if (!matches) return matches;
  // Fallbacks are skipped for help, so an invalid variable cannot block the help text.
  if (matches->subcommand == kHelpSubcommand) {
    // `help a b` resolves the path now so an unknown name is a usage error, not empty help.
    HelpRequest request{{}, true};
    const CommandSpec* at = &root;
    if (const MatchedArg* names = matches->sub->get("command")) {
      for (const auto& value : names->values) {
        // The help subcommand's "command" positional is Text, so each value holds a string.
        const auto& name = std::get<std::string>(value);
        const CommandSpec* next = at->find_subcommand(name);
        // For example, "help export x" fails at "x" when export has no such subcommand; the error
        // carries the path resolved so far.
        if (next == nullptr) {
          return tl::unexpected(ParseError{ParseErrorKind::UnrecognizedSubcommand,
                                           "unrecognized subcommand '" + name + "'",
                                           {},
                                           request.command_path});
        }
        request.command_path.push_back(name);
        at = next;
      }
    }
    return tl::unexpected(std::move(request));
  }
  // Only the top-level definition's arguments receive environment values and defaults.
  if (auto stop = apply_fallbacks(root, env, *matches)) return tl::unexpected(std::move(*stop));
  return matches;
}

std::string format_parse_error(const ParseError& error, const CommandSpec& root,
                               std::string_view program_name) {
  // For example: "error: <message>\n", an optional "\n  tip: ...\n", then "\n<usage>\n" and the
  // help pointer, each block separated by an empty line.
  std::string out = "error: " + error.message + "\n";
  if (!error.tip.empty()) out += "\n  tip: " + error.tip + "\n";
  out += "\n" + usage_line(root, error.command_path, program_name) + "\n";
  out += "\nFor more information, try '--help'.\n";
  // The words quoted come from the command line, and a value can hold anything: the message
  // must not act on the terminal (its own line feeds stay).
  return platform::escape_for_console(out, platform::KeptControls::LineFeed);
}

}  // namespace quorvel::cli
