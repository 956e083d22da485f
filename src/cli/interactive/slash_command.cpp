/*
 * Reads one typed line into a SlashCommand alternative. parse_slash_command trims the line, splits
 * it into words at Unicode white space, matches the first word exactly (case included) against the
 * command names, and hands the remaining words to a small reader for that command. Commands that
 * take free text (title, web, goal create, swarm prompt) rejoin their words with single spaces, so
 * runs of white space inside them collapse. Bad arguments become Invalid carrying a usage message,
 * and an unmatched word becomes Unknown. The help text is a fixed table joined by line feeds.
 */
#include "cli/interactive/slash_command.h"

#include <array>
#include <limits>
#include <span>
#include <vector>

#include "platform/unicode_text.h"
#include "platform/utf8.h"

namespace quorvel::cli {
namespace {

using namespace slash;
using Words = std::span<const std::string_view>;

// Shared by a bare "/goal" and by an unrecognised subcommand, so both show the same message.
constexpr std::string_view kGoalUsage = "/goal usage: create <objective> | pause | resume | cancel";

// The size is written out, so it must change with the entries: more initialisers fail to compile,
// while fewer leave empty views that slash_help_text would join as blank trailing lines.
constexpr std::array<std::string_view, 19> kHelpLines = {
    "Slash commands:",
    "  /yolo, /auto, /permission <mode>  — change permission mode",
    "  /model <id>, /provider <name>     — switch model/provider",
    "  /sessions [id], /tasks, /mcp      — browse state",
    "  /swarm <prompt> [--profile <p>] [--count <n>]",
    "  /goal create <objective> | pause | resume | cancel",
    "  /skill <name> [key=value ...]     — invoke a reusable skill prompt",
    "  /add-dir <path>                   — add allowed/context directory",
    "  /reload                           — reload profiles and project context",
    "  /title <name>                     — set session title",
    "  /web <query>                      — run web search",
    "  /new                              — clear context",
    "  /compact                          — compact the conversation context",
    "  /clear                            — clear the conversation context",
    "  /undo                             — remove the last user/assistant turn",
    "  /tools                            — list registered tools",
    "  /plan                             — toggle plan mode",
    "  /exit, /quit                      — quit the application",
    "  /help                             — show this help",
};

// Splits at runs of Unicode white space; the text is trimmed already, so no word is empty.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t at = 0;
  bool in_word = false;
  while (at < text.size()) {
    // An invalid sequence counts as non-blank, so stray bytes stay inside the word around them
    // instead of splitting it.
    const platform::Utf8Char c = platform::decode_utf8_char(text.substr(at));
    const bool blank = c.valid && platform::is_white_space(c.code_point);
    if (blank && in_word) {
      // The word ends where the first blank character begins; for "/goal  create x" this yields
      // "/goal", "create" and "x".
      words.push_back(text.substr(start, at - start));
      in_word = false;
    } else if (!blank && !in_word) {
      start = at;
      in_word = true;
    }
    at += c.size;
  }
  if (in_word) words.push_back(text.substr(start));
  return words;
}

// One space between words whatever separated them, so "/title  My   Notes" gives "My Notes". An
// empty span gives an empty string, which create_goal, run_web_search and run_swarm reject.
std::string join_words(Words words) {
  std::string joined;
  for (const std::string_view word : words) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

// An optional "+", then decimal digits only, within 64 bits.
std::optional<std::uint64_t> read_count(std::string_view text) {
  // A lone "+" becomes empty and is rejected below; "-3" fails the digit test. "0" is accepted and
  // gives zero.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects before multiplying so the value never wraps: with value 1844674407370955161, digit 5
    // passes and gives the 64-bit maximum, while digit 6 fails because (max - 6) / 10 is
    // 1844674407370955160.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Flags may sit anywhere among the words, and a repeated flag keeps its last value. A flag that is
// the last word has no value and joins the prompt. "/swarm find bugs --count 5" gives prompt "find
// bugs", count 5 and profile "explore".
SlashCommand parse_swarm(Words args) {
  Swarm swarm;
  std::vector<std::string_view> prompt;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--profile" && has_value) {
      swarm.profile = std::string(args[++i]);
    } else if (args[i] == "--count" && has_value) {
      // The value word is consumed even when unreadable, so "--count x" keeps the default count of
      // 3 and "x" is not added to the prompt.
      if (auto count = read_count(args[++i])) swarm.count = *count;
    } else {
      prompt.push_back(args[i]);
    }
  }
  swarm.prompt = join_words(prompt);
  return swarm;
}

// Splits each later word at its first "=", so "a=b=c" sets key "a" to "b=c". "k=" gives an empty
// value, and a word with no "=" is dropped silently.
SlashCommand parse_skill(Words args) {
  if (args.empty()) return Invalid{"/skill requires a skill name"};
  Skill skill{std::string(args.front()), {}};
  for (const std::string_view pair : args.subspan(1)) {
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    skill.args.insert_or_assign(std::string(pair.substr(0, equals)),
                                std::string(pair.substr(equals + 1)));
  }
  return skill;
}

SlashCommand parse_goal(Words args) {
  if (args.empty()) return Invalid{std::string(kGoalUsage)};
  const std::string_view sub = args.front();
  // "create" with nothing after it gives an empty objective, which create_goal turns into an
  // error.
  if (sub == "create") return GoalCreate{join_words(args.subspan(1))};
  if (sub == "pause") return GoalPause{};
  if (sub == "resume") return GoalResume{};
  if (sub == "cancel") return GoalCancel{};
  return Invalid{std::string(kGoalUsage)};
}

// The first argument, or the usage error when there is none.
template <typename Command>
SlashCommand first_word_or(Words args, std::string_view usage) {
  // Only the first argument is kept; "/model a b" switches to "a" and ignores "b".
  if (args.empty()) return Invalid{std::string(usage)};
  return Command{std::string(args.front())};
}

}  // namespace

SlashCommand parse_slash_command(std::string_view line) {
  const std::string_view trimmed = platform::trim_white_space(line);
  // An empty or blank line gives Unknown with an empty word.
  if (trimmed.empty()) return Unknown{};
  // The whole trimmed line is kept as the word when it does not begin with "/".
  if (!trimmed.starts_with('/')) return Unknown{std::string(trimmed)};
  const std::vector<std::string_view> words = split_words(trimmed);
  // Cannot be empty: the trimmed line starts with "/", which is not white space, so split_words
  // yields at least one word.
  const std::string_view command = words.front();
  const Words args = Words(words).subspan(1);

  if (command == "/yolo") return Yolo{};
  if (command == "/auto") return Auto{};
  if (command == "/permission") {
    // A bare "/permission" parses the word "default"; a word the parser rejects becomes Invalid
    // carrying its error message.
    const std::string_view word = args.empty() ? std::string_view("default") : args.front();
    auto mode = agent_core::parse_permission_mode(word);
    if (!mode) return Invalid{std::move(mode.error())};
    return Permission{*mode};
  }
  if (command == "/model") return first_word_or<Model>(args, "/model requires a model id");
  if (command == "/provider") {
    return first_word_or<Provider>(args, "/provider requires a provider name");
  }
  if (command == "/sessions") {
    if (args.empty()) return Sessions{};
    // Any words after the id are ignored.
    return Sessions{std::string(args.front())};
  }
  if (command == "/tasks") return Tasks{};
  if (command == "/mcp") return Mcp{};
  if (command == "/goal") return parse_goal(args);
  if (command == "/swarm") return parse_swarm(args);
  if (command == "/add-dir") return first_word_or<AddDir>(args, "/add-dir requires a path");
  if (command == "/reload") return Reload{};
  if (command == "/title") return Title{join_words(args)};
  if (command == "/web") return Web{join_words(args)};
  if (command == "/new") return New{};
  if (command == "/compact") return Compact{};
  if (command == "/clear") return Clear{};
  if (command == "/undo") return Undo{};
  if (command == "/tools") return Tools{};
  if (command == "/plan") return Plan{};
  if (command == "/skill") return parse_skill(args);
  // Both words give the same command.
  if (command == "/exit" || command == "/quit") return Exit{};
  if (command == "/help") return Help{};
  // A lone "/" gives an empty word; a wrong case such as "/HELP" gives "HELP".
  return Unknown{std::string(command.substr(1))};
}

// The lines are joined with line feeds between them and none after the last.
std::string slash_help_text() {
  std::string text;
  for (const std::string_view line : kHelpLines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

}  // namespace quorvel::cli
