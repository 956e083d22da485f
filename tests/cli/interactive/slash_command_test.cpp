/*
 * Checks parse_slash_command against a table of input lines and checks the exact layout of
 * slash_help_text. shown turns each parsed variant into one comparable string, so every table row
 * is a single string equality. An unexpected alternative, field value or default therefore shows
 * up as a text difference that names the input line.
 */
#include "cli/interactive/slash_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/utf8.h"

namespace quorvel::cli {
namespace {

using agent_core::PermissionMode;
using namespace slash;

// Renders a parsed command in one line, so a table can compare whole results.
std::string shown(const SlashCommand& command) {
  // std::visit needs an overload callable for every alternative of SlashCommand. A command kind
  // added to the variant will not compile here until it gets a rendering.
  struct Show {
    std::string operator()(const Yolo&) const { return "Yolo"; }
    std::string operator()(const Auto&) const { return "Auto"; }
    std::string operator()(const Permission& c) const {
      return "Permission " + std::string(agent_core::permission_mode_text(c.mode));
    }
    std::string operator()(const Model& c) const { return "Model " + c.id; }
    std::string operator()(const Provider& c) const { return "Provider " + c.name; }
    std::string operator()(const Sessions& c) const {
      // The optional id is shown as "-" when absent, so "/sessions" renders as "Sessions -" while
      // "/sessions a b" keeps only the first word, "Sessions a".
      return c.id ? "Sessions " + *c.id : "Sessions -";
    }
    std::string operator()(const Tasks&) const { return "Tasks"; }
    std::string operator()(const Mcp&) const { return "Mcp"; }
    // Brackets around free text make an empty or collapsed value visible. "/goal create" gives
    // "GoalCreate []", and "/goal create  ship   it" gives "GoalCreate [ship it]".
    std::string operator()(const GoalCreate& c) const { return "GoalCreate [" + c.objective + "]"; }
    std::string operator()(const GoalPause&) const { return "GoalPause"; }
    std::string operator()(const GoalResume&) const { return "GoalResume"; }
    std::string operator()(const GoalCancel&) const { return "GoalCancel"; }
    std::string operator()(const Swarm& c) const {
      // The count goes through std::to_string, so the default and any accepted count appear as
      // plain digits. For example, "/swarm" shows "Swarm [] explore 3".
      return "Swarm [" + c.prompt + "] " + c.profile + " " + std::to_string(c.count);
    }
    std::string operator()(const AddDir& c) const { return "AddDir " + c.path; }
    std::string operator()(const Reload&) const { return "Reload"; }
    std::string operator()(const Title& c) const { return "Title [" + c.title + "]"; }
    std::string operator()(const Web& c) const { return "Web [" + c.query + "]"; }
    std::string operator()(const New&) const { return "New"; }
    std::string operator()(const Compact&) const { return "Compact"; }
    std::string operator()(const Clear&) const { return "Clear"; }
    std::string operator()(const Undo&) const { return "Undo"; }
    std::string operator()(const Tools&) const { return "Tools"; }
    std::string operator()(const Plan&) const { return "Plan"; }
    std::string operator()(const Skill& c) const {
      std::string text = "Skill " + c.name + " {";
      // Pairs are written in the order args yields them. The table expects "a=1 b==2 c= =d plain
      // a=3" to become "[=d][a=3][b==2][c=]": split at the first '=', the later a replacing the
      // earlier, "plain" dropped, and keys in sorted order.
      for (const auto& [key, value] : c.args) text += "[" + key + "=" + value + "]";
      return text + "}";
    }
    std::string operator()(const Exit&) const { return "Exit"; }
    std::string operator()(const Help&) const { return "Help"; }
    std::string operator()(const Unknown& c) const { return "Unknown [" + c.word + "]"; }
    std::string operator()(const Invalid& c) const { return "Invalid [" + c.message + "]"; }
  };
  return std::visit(Show{}, command);
}

TEST(SlashCommandParse, Lines) {
  // Each pair is an input line and its expected rendering. Commands match case-sensitively after
  // trimming, and extra words are ignored where a command takes none. For swarm, a non-numeric,
  // signed-negative or overflowing count leaves the default 3, the last valid --count wins, and an
  // option with no value stays in the prompt text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Trimming, exact case, the bare slash and lines that are no command.
      {"  /tools  ", "Tools"},
      {"\xe3\x80\x80/plan\xc2\x85", "Plan"},
      {"/Tools", "Unknown [Tools]"},
      {"/HELP me", "Unknown [HELP]"},
      {"/frobnicate a b", "Unknown [frobnicate]"},
      {"/", "Unknown []"},
      {"   ", "Unknown []"},
      {"hello /tools", "Unknown [hello /tools]"},
      {"/tools any words", "Tools"},
      // Permission modes.
      {"/yolo", "Yolo"},
      {"/auto", "Auto"},
      {"/permission", "Permission default"},
      {"/permission accept_edits", "Permission accept_edits"},
      {"/permission Default", "Invalid [unknown permission mode: Default]"},
      // Words that a command needs.
      {"/model", "Invalid [/model requires a model id]"},
      {"/model glm-4.7 extra", "Model glm-4.7"},
      {"/provider", "Invalid [/provider requires a provider name]"},
      {"/provider OpenAI", "Provider OpenAI"},
      {"/add-dir", "Invalid [/add-dir requires a path]"},
      {"/add-dir ~/notes more", "AddDir ~/notes"},
      {"/sessions", "Sessions -"},
      {"/sessions a b", "Sessions a"},
      // Joined words collapse their blanks.
      {"/title", "Title []"},
      {"/title  my \t session ", "Title [my session]"},
      {"/web rust   async", "Web [rust async]"},
      {"/web", "Web []"},
      // Goals.
      {"/goal", "Invalid [/goal usage: create <objective> | pause | resume | cancel]"},
      {"/goal Pause", "Invalid [/goal usage: create <objective> | pause | resume | cancel]"},
      {"/goal create", "GoalCreate []"},
      {"/goal create  ship   it", "GoalCreate [ship it]"},
      {"/goal pause now", "GoalPause"},
      {"/goal resume", "GoalResume"},
      {"/goal cancel", "GoalCancel"},
      // The swarm's options anywhere, the last valid one winning.
      {"/swarm", "Swarm [] explore 3"},
      {"/swarm --count 5 find --profile coder the bug --count 2", "Swarm [find the bug] coder 2"},
      {"/swarm go --count x", "Swarm [go] explore 3"},
      {"/swarm go --count -1", "Swarm [go] explore 3"},
      {"/swarm go --count +", "Swarm [go] explore 3"},
      {"/swarm go --count 18446744073709551616", "Swarm [go] explore 3"},
      {"/swarm go --count 18446744073709551615", "Swarm [go] explore 18446744073709551615"},
      {"/swarm go --count +7", "Swarm [go] explore 7"},
      {"/swarm go --count 0", "Swarm [go] explore 0"},
      {"/swarm go --count", "Swarm [go --count] explore 3"},
      {"/swarm --profile", "Swarm [--profile] explore 3"},
      // Skill pairs.
      {"/skill", "Invalid [/skill requires a skill name]"},
      {"/skill review", "Skill review {}"},
      {"/skill review a=1 b==2 c= =d plain a=3", "Skill review {[=d][a=3][b==2][c=]}"},
      // The rest.
      {"/reload", "Reload"},
      {"/new", "New"},
      {"/compact", "Compact"},
      {"/clear", "Clear"},
      {"/undo", "Undo"},
      {"/exit now", "Exit"},
      {"/quit please", "Exit"},
      {"/help", "Help"},
  };
  for (const auto& [line, expected] : cases) {
    // Streaming the line makes a failing row name its own input.
    EXPECT_EQ(shown(parse_slash_command(line)), expected) << line;
  }
}

TEST(SlashCommandParse, HelpText) {
  const std::string help = slash_help_text();
  // The exact byte size pins the whole help text, so any change of wording or spacing must update
  // this number.
  EXPECT_EQ(help.size(), 1133u);
  // The split below would yield an empty last line if the text ended with a newline. This check
  // keeps the line count meaningful.
  EXPECT_FALSE(help.ends_with('\n'));
  std::vector<std::string> lines;
  // find returns npos for the last segment, and substr with a length of npos - start takes the
  // rest of the text. The last line is pushed before the break, so "a\nb" yields "a" and "b".
  for (std::size_t start = 0;;) {
    const auto end = help.find('\n', start);
    lines.push_back(help.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // ASSERT rather than EXPECT, because the indexing up to lines[18] below must stay in bounds.
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_EQ(lines[0], "Slash commands:");
  EXPECT_EQ(lines[4], "  /swarm <prompt> [--profile <p>] [--count <n>]");
  EXPECT_EQ(lines[5], "  /goal create <objective> | pause | resume | cancel");
  EXPECT_EQ(lines[18], "  /help                             — show this help");
  // The description's dash is the 37th character wherever there is one.
  for (const std::string& line : lines) {
    // find works on bytes. Lines without the dash, such as the header and the usage lines at
    // indexes 4 and 5, are skipped.
    const auto dash = line.find("—");
    if (dash == std::string::npos) continue;
    // The dash's byte offset is turned back into a character count. Multibyte characters before it
    // therefore do not shift the column it is expected in.
    EXPECT_EQ(platform::count_chars(std::string_view(line).substr(0, dash)), 36u) << line;
  }
}

}  // namespace
}  // namespace quorvel::cli
