// The built program, headless against the loopback fake provider: the tools it offers, plan mode
// switched by the model, questions answered on standard input, and skills from the user's and
// the project's folders.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/headless_fixture.h"
#include "cli/base/mascot_glyph.h"

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::RecordedRequest;
using test_support::sse_reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Returns a pointer into the request's own json, so it stays valid only while `request` lives; it
// gives null when no offered function has that name, which callers must check before
// dereferencing.
const json* offered_tool(const RecordedRequest& request, const std::string& name) {
  for (const auto& tool : request.json["tools"]) {
    if (tool["function"]["name"] == name) return &tool["function"];
  }
  return nullptr;
}

// The tool results the request carries, in order.
std::vector<std::string> tool_results(const RecordedRequest& request) {
  // Only messages with role "tool" are kept, so `back()` is the result of the latest tool call the
  // program answered before sending this request.
  std::vector<std::string> results;
  for (const auto& message : request.json["messages"]) {
    if (message["role"] == "tool") results.push_back(message["content"].get<std::string>());
  }
  return results;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search restarts one character past each match, so overlapping matches count too: "aa" in
  // "aaa" gives 2.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

void write(const fs::path& path, const std::string& text) {
  // Parent folders are made first because skill files sit several folders deep under the config
  // and work folders; binary mode keeps each "\n" as written.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST_F(HeadlessBinary, TheFirstRequestOffersTheToolsInRegistryOrder) {
  provider_.enqueue(sse_reply(text_reply("Hello.")));
  const auto result = run({"-p", "hi"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto requests = provider_.requests();
  // The text reply carries no tool call, so the run ends after this single request.
  ASSERT_EQ(requests.size(), 1u);
  // Building the agent tools again on the configured profiles moves the last tools into their
  // places; select_tools waits for a deferred tool, and the skill tool comes with the skills.
  EXPECT_THAT(offered_tools(requests[0]),
              ElementsAre("read_file", "write_file", "edit_file", "grep", "glob", "list_dir",
                          "fetch", "web_search", "bash", "ask_user", "ask_user_question",
                          "todo_list", "enter_plan_mode", "exit_plan_mode", "read_media",
                          "task_list", "task_output", "task_stop", "cron_create", "cron_list",
                          "cron_delete", "create_goal", "agent", "agent_swarm", "skill"));
}

TEST_F(HeadlessBinary, EveryToolTheSystemPromptNamesIsOffered) {
  for (const bool plan : {false, true}) {
    SCOPED_TRACE(plan);
    provider_.enqueue(sse_reply(text_reply("Hello.")));
    std::vector<std::string> args = {"-p", "hi"};
    if (plan) args.push_back("--plan");
    ASSERT_EQ(run(args).status, 0);
    const RecordedRequest request = provider_.requests().back();
    const std::string prompt = request.json["messages"][0]["content"].get<std::string>();
    const auto tools = offered_tools(request);
    const std::set<std::string> offered(tools.begin(), tools.end());
    // Matches lowercase words joined by underscores with at least two parts, such as read_file;
    // one-word names like bash or fetch are not picked up, so only multi-part names are checked.
    const std::regex identifier("[a-z]+(_[a-z]+)+");
    std::set<std::string> named;
    for (std::sregex_iterator it(prompt.begin(), prompt.end(), identifier), end; it != end; ++it) {
      named.insert(it->str());
    }
    if (plan) {
      // Makes sure the plan-mode prompt names at least one tool, so the check below is not passed
      // on an empty set.
      EXPECT_THAT(named, ::testing::Contains("todo_list"));
    }
    for (const std::string& name : named) EXPECT_TRUE(offered.contains(name)) << name;
  }
}

TEST_F(HeadlessBinary, PlanModePutsWritesToTheUserUntilItsExitIsApproved) {
  // Five queued replies give five requests: one carrying each of the four tool results, then the
  // closing text.
  provider_.enqueue(sse_reply(tool_reply({{"c1", "enter_plan_mode", {{"summary", "two files"}}}})));
  provider_.enqueue(
      sse_reply(tool_reply({{"c2", "write_file", {{"path", "a.txt"}, {"content", "a"}}}})));
  provider_.enqueue(sse_reply(tool_reply({{"c3", "exit_plan_mode", {{"summary", "a written"}}}})));
  provider_.enqueue(
      sse_reply(tool_reply({{"c4", "write_file", {{"path", "b.txt"}, {"content", "b"}}}})));
  provider_.enqueue(sse_reply(text_reply("Both written.")));

  // accept_edits writes without asking, but not in plan mode; leaving plan mode is asked too.
  const auto result = run({"--permission-mode", "accept_edits", "-p", "write"}, "y\ny\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(count_of(result.out, "[approve] "), 2u) << result.out;
  EXPECT_THAT(result.out, HasSubstr("[approve] write_file("));
  EXPECT_THAT(result.out, HasSubstr("[approve] exit_plan_mode("));
  EXPECT_TRUE(fs::exists(work_ / "a.txt"));
  EXPECT_TRUE(fs::exists(work_ / "b.txt"));
  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 5u);
  // Each request carries the result of the tool call queued one step before it: requests[1] holds
  // c1's and requests[3] holds c3's.
  EXPECT_EQ(tool_results(requests[1]).back(),
            "Entered plan mode. Write and execute tools now require explicit approval.\nPlan "
            "summary: two files");
  EXPECT_EQ(tool_results(requests[3]).back(),
            "Exited plan mode. Normal execution resumed.\nCompleted summary: a written");
}

TEST_F(HeadlessBinary, QuestionsAreAnsweredOnStandardInput) {
  const json options = {{{"label", "Red"}}, {{"label", "Blue"}, {"description", "calm"}}};
  provider_.enqueue(sse_reply(tool_reply({{"c1",
                                           "ask_user_question",
                                           {{"questions",
                                             {{{"question", "Colour?"}, {"options", options}},
                                              {{"question", "Shade?"}, {"options", options}},
                                              {{"question", "Why?"}, {"options", options}}}}}}})));
  provider_.enqueue(sse_reply(tool_reply({{"c2", "ask_user", {{"question", "Name?"}}}})));
  provider_.enqueue(sse_reply(tool_reply({{"c3", "ask_user", {{"question", "More?"}}}})));
  provider_.enqueue(sse_reply(text_reply("Thanks.")));

  // The second answer is blank, and the input ends before the last question.
  const auto result =
      run({"--permission-mode", "bypass_permissions", "-p", "ask me"}, "2\n\n because \nAda\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out,
              HasSubstr("[ask_user] Colour?\n1. Red\n2. Blue \u2014 calm\nSelect one:"));
  EXPECT_THAT(result.out, HasSubstr("[ask_user] Why?"));
  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(tool_results(requests[1]).back(),
            R"({"answers":{"Colour?":["Blue"],"Why?":["because"]}})");
  EXPECT_EQ(tool_results(requests[2]).back(), "Ada");
  EXPECT_EQ(tool_results(requests[3]).back(), "The user gave no answer.");

  // Under --yes nobody can be asked at all.
  provider_.enqueue(sse_reply(tool_reply({{"c4", "ask_user", {{"question", "Name?"}}}})));
  provider_.enqueue(sse_reply(text_reply("Fine.")));
  // With --yes no prompt is shown, so ask_user gets a fixed refusal instead of reading standard
  // input.
  ASSERT_EQ(run({"--yes", "-p", "ask me"}).status, 0);
  EXPECT_EQ(tool_results(provider_.requests().back()).back(),
            "No user interaction channel configured; cannot ask the user.");
}

TEST_F(HeadlessBinary, SkillsOfTheUserAndTheProjectAreListedLoadedAndRecorded) {
  write(config_folder() / "skills" / "deploy.md",
        "---\nname: deploy\ndescription: ship it\n---\nDeploy {{target}} now.\n");
  write(work_ / ".quorvel" / "skills" / "review.md", "Review {{file}} carefully.\n");
  write(work_ / ".quorvel" / "skills" / "broken.md", "---\nname: broken\n");
  write(root_ / "private.md", "not for the repository");
  // The link sits in the project's skill folder but points to a file outside it, so loading must
  // refuse it rather than read private.md.
  fs::create_symlink(root_ / "private.md", work_ / ".quorvel" / "skills" / "leak.md");

  provider_.enqueue(sse_reply(
      tool_reply({{"c1", "skill", {{"name", "review"}, {"args", {{"file", "main.c"}}}}},
                  {"c2", "skill", {{"name", "deploy"}, {"args", {{"target", "staging"}}}}}})));
  provider_.enqueue(sse_reply(text_reply("Done.")));
  // The session name fixes the records file whose ".skills.json" side file is read below.
  const auto result = run({"--yes", "--session", "sk", "-p", "review and deploy"});
  ASSERT_EQ(result.status, 0) << result.err;

  // The broken file and the link are named; the others load.
  const std::string warning = std::string(mascot_glyph(GlyphRole::Notice)) + " warning: ";
  EXPECT_THAT(result.err, HasSubstr(warning + "failed to parse skill \""));
  EXPECT_THAT(result.err, HasSubstr(".quorvel/skills/broken.md\": Configuration error: skill "
                                    "frontmatter is missing closing ---; the skill is skipped\n"));
  EXPECT_THAT(result.err, HasSubstr(warning + "skill file \""));
  EXPECT_THAT(result.err,
              HasSubstr(".quorvel/skills/leak.md\" leads out of its folder; it is skipped\n"));

  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const json* skill = offered_tool(requests[0], "skill");
  ASSERT_NE(skill, nullptr);
  EXPECT_EQ((*skill)["parameters"]["properties"]["name"]["description"],
            "Skill name. Available skills: deploy, review");
  // The placeholders are filled from each call's args, and the results keep the order of the two
  // calls in the reply.
  EXPECT_THAT(tool_results(requests[1]),
              ElementsAre("Review main.c carefully.\n", "Deploy staging now.\n"));

  std::ifstream side(records_file("sk").string() + ".skills.json");
  ASSERT_TRUE(side);
  const json activations = json::parse(side)["activations"];
  ASSERT_EQ(activations.size(), 2u);
  std::set<std::string> names;
  // Activations are compared as a set, so the order they were recorded in does not matter.
  for (const auto& activation : activations) names.insert(activation["name"]);
  EXPECT_EQ(names, (std::set<std::string>{"deploy", "review"}));
}

TEST_F(HeadlessBinary, ASkillFolderThatCannotBeListedStopsTheStart) {
  // A regular file named as a skill folder makes listing that folder fail.
  write(work_ / "not-a-folder", "x");
  write(config_folder() / "config.toml",
        "skill_dirs = [\"" + (work_ / "not-a-folder").string() + "\"]\n");
  const auto result = run({"-p", "hi"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr(std::string(mascot_glyph(GlyphRole::Error)) +
                                    " failed to load skill registry: Configuration error: failed "
                                    "to read skill dir \"" +
                                    (work_ / "not-a-folder").string() + "\": Not a directory"));
  // The start fails before any request reaches the provider.
  EXPECT_TRUE(provider_.requests().empty());
}

}  // namespace
}  // namespace quorvel::cli
