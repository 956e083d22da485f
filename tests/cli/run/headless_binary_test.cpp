// The built program run headless against the loopback fake provider, as a user would run it:
// its output streams, the files its tools write, the records it keeps and how it ends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_core/context/context_projector.h"
#include "cli/base/mascot_glyph.h"
#include "cli/headless_fixture.h"
#include "platform/files.h"
#include "support/process_group.h"

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;
using test_support::FakeProvider;
using test_support::sse_reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using ::testing::StartsWith;

using Outcome = testing::ProgramResult;
using Child = testing::RunningProgram;

// The three queued replies answer the run's requests one by one, in order: a batch with a write
// and a command, then a read of the copy, then plain text that ends the run.
TEST_F(HeadlessBinary, ToolCallsRunAndEveryMessageIsRecordedOnce) {
  provider_.enqueue(sse_reply(tool_reply({
      {"call_w", "write_file", {{"path", "notes.txt"}, {"content", "first line\n"}}},
      {"call_b", "bash", {{"command", "cp notes.txt copy.txt && echo copied"}}},
  })));
  provider_.enqueue(sse_reply(tool_reply({{"call_r", "read_file", {{"path", "copy.txt"}}}})));
  provider_.enqueue(sse_reply(text_reply("All done.")));

  // --yes lets every tool call run without an approval prompt, so the run needs nothing on
  // standard input; -p gives the single prompt of the headless run.
  const Outcome result = run({"--yes", "-p", "make a copy"});
  // The standard error text is attached to the failure, so a non-zero status shows its reason.
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("[tool-call] write_file("));
  EXPECT_THAT(result.out, HasSubstr("[tool-call] bash("));
  // The read's result is shown as a tool line tagged with its call id, not as another tool-call
  // line.
  EXPECT_THAT(result.out, HasSubstr("[tool] [call_r] "));
  EXPECT_THAT(result.out, HasSubstr("All done."));
  EXPECT_THAT(result.err, Not(HasSubstr("Error")));

  // copy.txt can only hold the written text if the bash call ran after write_file in the same
  // batch, since cp needs notes.txt to exist.
  std::ifstream copy(work_ / "copy.txt");
  std::string copied((std::istreambuf_iterator<char>(copy)), {});
  EXPECT_EQ(copied, "first line\n");

  // The third request carries the whole exchange so far: the tools really ran.
  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Dumping all messages into one string lets HasSubstr search them together: "copied" can only
  // come from the bash echo, and "first line" from reading copy.txt.
  const std::string third = requests[2].json["messages"].dump();
  EXPECT_THAT(third, HasSubstr("copied"));
  EXPECT_THAT(third, HasSubstr("first line"));

  // user, assistant with two calls, two results, assistant with one call, its result, the
  // final reply: each once, in order.
  const auto lines = records();
  std::vector<std::string> roles;
  // Each record line holds its message under event.data; get<std::string>() throws on a missing
  // role, which fails the test.
  for (const auto& line : lines) roles.push_back(line["event"]["data"]["role"].get<std::string>());
  // A message written twice, or one left out, would change this list and fail the exact match.
  EXPECT_THAT(roles, ::testing::ElementsAre("user", "assistant", "tool", "tool", "assistant",
                                            "tool", "assistant"));

  // The session index knows the session.
  std::ifstream index(root_ / "config" / "quorvel" / "records" / "index.json");
  // The index is a JSON array with one entry per session; "default" is the id a run gets when no
  // --session is given.
  const auto entries = nlohmann::json::parse(index);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["id"], "default");
  EXPECT_EQ(entries[0]["provider"], "openai");
  EXPECT_EQ(entries[0]["model"], "test-model");
}

// A command that prints nothing and an empty file did answer: the model is told there was no
// output, never that the result is missing and the call may have failed.
TEST_F(HeadlessBinary, ACallThatAnswersWithNothingIsSentAsNoOutput) {
  { std::ofstream(work_ / "empty.txt"); }
  // mkdir prints nothing when it succeeds and empty.txt has zero bytes, so both calls answer with
  // empty output.
  provider_.enqueue(sse_reply(tool_reply({
      {"call_b", "bash", {{"command", "mkdir made"}}},
      {"call_r", "read_file", {{"path", "empty.txt"}}},
  })));
  provider_.enqueue(sse_reply(text_reply("Done.")));

  const Outcome result = run({"--yes", "-p", "make a folder"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(std::filesystem::is_directory(work_ / "made"));
  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::pair<std::string, std::string>> results;
  for (const auto& message : requests[1].json["messages"]) {
    if (message["role"] == "tool") {
      // The content is dumped as JSON, so a string is compared with its quotes, and a non-string
      // value could not match.
      results.emplace_back(message["tool_call_id"], message["content"].dump());
    }
  }
  // The expected text is built the same way, as the dumped JSON string of kEmptyToolResultText, so
  // the comparison is exact.
  const std::string no_output =
      nlohmann::json(std::string(agent_core::kEmptyToolResultText)).dump();
  // Pair order also checks that the results go back in the order of the calls.
  EXPECT_THAT(results, ElementsAre(Pair("call_b", no_output), Pair("call_r", no_output)));
}

// A command that never reads the input it was given has still run: the model is given its
// output, not a failure that would have it run the command again.
TEST_F(HeadlessBinary, ACommandThatLeavesItsInputUntakenAnswersWithItsOutput) {
  // 1 << 20 gives 1,048,576 bytes of standard input that the command never reads; sleep 1 keeps
  // the shell running while that input is still waiting to be taken.
  provider_.enqueue(
      sse_reply(tool_reply({{"call_b",
                             "bash",
                             {{"command", "sleep 1; echo ok > marker.txt; echo printed"},
                              {"stdin", std::string(std::size_t{1} << 20, 'x')}}}})));
  provider_.enqueue(sse_reply(text_reply("Done.")));

  const Outcome result = run({"--yes", "-p", "run it"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The marker file exists only if the command ran past its sleep to the end.
  EXPECT_TRUE(fs::exists(work_ / "marker.txt"));
  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& sent = requests[1].json["messages"];
  ASSERT_EQ(sent.back()["role"], "tool") << sent.dump();
  // The sent result is exactly "printed": the newline that echo adds is not part of it.
  EXPECT_EQ(sent.back()["content"].get<std::string>(), "printed");
}

TEST_F(HeadlessBinary, StreamJsonWritesOnlyEventLinesEndingWithUsage) {
  provider_.enqueue(
      sse_reply(tool_reply({{"call_l", "list_dir", nlohmann::json::object({{"path", "."}})}})));
  // The quotes in the reply have to be escaped in the event lines, or parsing each line at the
  // check below would fail.
  provider_.enqueue(sse_reply(text_reply("Listed \"it\".")));

  const Outcome result = run({"--yes", "--stream-json", "-p", "list"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto lines = lines_of(result.out);
  // At least one tool-call delta, one tool result, one assistant delta and the usage line.
  ASSERT_GE(lines.size(), 4u);
  std::vector<std::string> types;
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    // Checking the raw text, not just the parsed object, also proves that "type" is the first key
    // and that no banner or plain text is mixed into standard output.
    ASSERT_THAT(line, StartsWith("{\"type\":\""));
    types.push_back(nlohmann::json::parse(line)["type"].get<std::string>());
  }
  // The stream opens with the first reply's tool call, so nothing is written before the model's
  // first delta.
  EXPECT_EQ(types.front(), "tool_call_delta");
  EXPECT_THAT(types, ::testing::Contains("tool_result"));
  EXPECT_THAT(types, ::testing::Contains("assistant_delta"));
  // A streamed reply carries no response id, so no response_id event comes before the usage.
  EXPECT_THAT(types, Not(::testing::Contains("response_id")));
  EXPECT_EQ(types.back(), "usage");
  const auto usage = nlohmann::json::parse(lines.back());
  EXPECT_EQ(usage["usage"]["total_tokens"], 27);
}

TEST_F(HeadlessBinary, ProviderErrorEndsWithOneErrorLineAndStatusOne) {
  struct Case {
    bool json;
  };
  // Each pass makes one run, which takes up one queued 401 reply, so both modes meet the same
  // error.
  for (const Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.json);
    // The escaped quotes in the provider's message test that the error text can be carried through
    // JSON escaping.
    provider_.enqueue(test_support::error_reply(401, R"({"error":{"message":"bad \"key\""}})"));
    std::vector<std::string> args = {"-p", "hi"};
    if (c.json) args.push_back("--stream-json");
    const Outcome result = run(args);
    EXPECT_EQ(result.status, 1);
    // Standard output stays empty on failure; the error appears only on standard error, as exactly
    // one line.
    EXPECT_EQ(result.out, "");
    const auto lines = lines_of(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    if (c.json) {
      const auto error = nlohmann::json::parse(lines[0]);
      EXPECT_THAT(lines[0], StartsWith("{\"type\":\"error\",\"message\":"));
      // Provider failures reach the user prefixed with "LLM error: " inside the JSON message
      // field.
      EXPECT_THAT(error["message"].get<std::string>(), StartsWith("LLM error: "));
    } else {
      // In plain mode the line starts with the error glyph, then "Error: ", then the same "LLM
      // error: " text.
      EXPECT_THAT(lines[0],
                  StartsWith(std::string(mascot_glyph(GlyphRole::Error)) + " Error: LLM error: "));
    }
  }
  // The failed run's prompt is still in the records.
  const auto lines = records();
  // The prompt was recorded before the request failed, so the first record is the user's message
  // even though no reply came.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0]["event"]["data"]["role"], "user");
}

TEST_F(HeadlessBinary, ResumeSendsTheEarlierMessages) {
  provider_.enqueue(sse_reply(text_reply("The answer is 42.")));
  // The first run in session s1 records its prompt and its answer.
  ASSERT_EQ(run({"--session", "s1", "-p", "what is the answer"}).status, 0);
  provider_.enqueue(sse_reply(text_reply("Still 42.")));
  // --resume loads s1's earlier messages into the request, ahead of the new prompt.
  const Outcome resumed = run({"--session", "s1", "--resume", "-p", "again?"});
  ASSERT_EQ(resumed.status, 0) << resumed.err;

  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& messages = requests[1].json["messages"];
  const std::string text = messages.dump();
  // The second request holds the first prompt, its answer and the new prompt; s1 then has two
  // lines per run, four in all, so the loaded messages were not appended again.
  EXPECT_THAT(text, HasSubstr("what is the answer"));
  EXPECT_THAT(text, HasSubstr("The answer is 42."));
  EXPECT_THAT(text, HasSubstr("again?"));
  // Resumed messages are not written a second time.
  EXPECT_EQ(records("s1").size(), 4u);

  // Without --resume the same session starts afresh.
  provider_.enqueue(sse_reply(text_reply("Fresh.")));
  // The third run uses the same id without --resume.
  ASSERT_EQ(run({"--session", "s1", "-p", "new"}).status, 0);
  // requests[2] belongs to that third run; "again?" would be in it only if the records had been
  // loaded.
  EXPECT_THAT(provider_.requests()[2].json["messages"].dump(), Not(HasSubstr("again?")));
}

TEST_F(HeadlessBinary, ResumeOfATornRecordsFileWarnsAndKeepsTheWholeLines) {
  provider_.enqueue(sse_reply(text_reply("Hello.")));
  // This first run writes two whole lines, prompt and reply, to the default records file.
  ASSERT_EQ(run({"-p", "first prompt"}).status, 0);
  {
    // Appending half a JSON object with no newline makes the file look like a write that stopped
    // partway through its last line.
    std::ofstream append(records_file(), std::ios::app);
    append << R"({"version":1,"message":{"role":"user","con)";
  }
  provider_.enqueue(sse_reply(text_reply("Back.")));
  // The resume warns "cut short" on standard error, leaves out the partial last line and keeps the
  // whole lines before it.
  const Outcome resumed = run({"--resume", "-p", "second prompt"});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_THAT(resumed.err, HasSubstr("cut short"));
  // requests[1] is the resumed run's request.
  const std::string sent = provider_.requests()[1].json["messages"].dump();
  EXPECT_THAT(sent, HasSubstr("first prompt"));
  EXPECT_THAT(sent, HasSubstr("second prompt"));

  // A bad line in the middle is a start-up error naming the file and the line, before any
  // request, and the file stays as it was.
  const std::string whole = *platform::read_file(records_file(), 1 << 20);
  const std::string broken_text = whole.substr(0, whole.find('\n') + 1) +
                                  R"({"version":1,"message":{"role":"user","con)" + "\n" +
                                  whole.substr(whole.find('\n') + 1);
  // The file is replaced in one step, so the next run reads exactly broken_text.
  ASSERT_TRUE(platform::write_file_atomic(records_file(), broken_text));
  const Outcome broken = run({"--resume", "-p", "third"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err, "Error: Configuration error: " + records_file().string() +
                            " line 2: EOF while parsing a string at line 1 column 42\n");
  // Still two requests: the run stopped before sending anything.
  EXPECT_EQ(provider_.requests().size(), 2u);
  // The file is byte for byte unchanged; the failed resume neither dropped nor repaired the bad
  // line.
  EXPECT_EQ(*platform::read_file(records_file(), 1 << 20), broken_text);
}

TEST_F(HeadlessBinary, ASessionIdThatWouldLeaveTheRecordsFolderIsRefusedBeforeAnyWrite) {
  // These ids would climb out of the records folder, be empty, name a hidden file, or reach into a
  // subfolder.
  for (const std::string id : {"../escaped", "", ".hidden", "a/b"}) {
    const Outcome refused = run({"--session", id, "-p", "hi"});
    EXPECT_EQ(refused.status, 1) << id;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Error: invalid session id \"" + id +
                               "\": without --records the id names its records file in the "
                               "records folder, so it must not be empty, start with \".\" or "
                               "hold \"/\" or a NUL\n");
  }
  // None of the four refused runs reached the provider.
  EXPECT_TRUE(provider_.requests().empty());
  // No records folder was made, and no file was written one level up under the escaped name.
  EXPECT_FALSE(fs::exists(config_folder() / "records"));
  EXPECT_FALSE(fs::exists(config_folder() / "escaped.jsonl"));

  // Every other id keeps working, and so does any id with its own records file.
  for (const std::string id : {"my session", "séance"}) {
    // An id with a space, or with non-ASCII UTF-8 letters, is accepted; each run records its
    // prompt and reply, two lines.
    provider_.enqueue(sse_reply(text_reply("Hi.")));
    ASSERT_EQ(run({"--session", id, "-p", "hi"}).status, 0) << id;
    EXPECT_EQ(records(id).size(), 2u) << id;
  }
  provider_.enqueue(sse_reply(text_reply("Hi.")));
  // With --records naming the file, the id no longer names a path, so "../escaped" is accepted;
  // the relative file name lands in the working folder, as the next check shows.
  ASSERT_EQ(run({"--session", "../escaped", "--records", "mine.jsonl", "-p", "hi"}).status, 0);
  EXPECT_TRUE(fs::exists(work_ / "mine.jsonl"));
}

// The index is JSON text: an id it cannot hold would leave the session recorded but unlisted.
TEST_F(HeadlessBinary, ASessionIdThatIsNotUtf8IsRefusedBeforeAnyWrite) {
  // One pass without --records and one with it: unlike the path checks above, the UTF-8 check
  // applies either way.
  for (const std::vector<std::string>& records :
       {std::vector<std::string>{}, std::vector<std::string>{"--records", "mine.jsonl"}}) {
    std::vector<std::string> args = records;
    // The id ends in the byte 0xE9 with no continuation bytes after it, which UTF-8 does not
    // allow.
    for (const char* arg : {"--session", "caf\xe9", "-p", "hi"}) args.emplace_back(arg);
    const Outcome refused = run(args);
    EXPECT_EQ(refused.status, 1);
    // The message shows the bad byte as \x{e9}, so the error line itself stays valid text.
    EXPECT_EQ(refused.err,
              "Error: invalid session id \"caf\\x{e9}\": the session index keeps ids as text, so "
              "it must be valid UTF-8\n");
  }
  EXPECT_TRUE(provider_.requests().empty());
  // Neither the named records file nor the records folder is created.
  EXPECT_FALSE(fs::exists(work_ / "mine.jsonl"));
  EXPECT_FALSE(fs::exists(config_folder() / "records"));
}

// A FIFO would take the conversation and keep nothing, and a resume would block on it for ever;
// a folder or socket keeps nothing either. /dev/null is the way to keep no records.
TEST_F(HeadlessBinary, ARecordsPathThatIsNoFileIsRefusedBeforeAnythingIsSent) {
  // The FIFO is made by the test; mkfifo returns 0 on success.
  const fs::path pipe = root_ / "pipe.jsonl";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // A directory with a .jsonl name shows that the name's ending does not make a path count as a
  // file.
  fs::create_directories(root_ / "folder.jsonl");
  // Each case gives the path, any extra arguments, and the kind of file the message must name.
  const struct {
    fs::path path;
    std::vector<std::string> extra;
    const char* kind;
  } refused_cases[] = {
      {pipe, {}, "a FIFO"},
      {pipe, {"--resume"}, "a FIFO"},
      {root_ / "folder.jsonl", {"--resume"}, "a folder"},
  };
  // The FIFO is refused with and without --resume, and the folder with --resume.
  for (const auto& c : refused_cases) {
    std::vector<std::string> args = {"--records", c.path.string(), "-p", "hi"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Outcome refused = run(args);
    EXPECT_EQ(refused.status, 1) << c.path;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Error: cannot keep the records in " + c.path.string() + ": it is " +
                               c.kind + "; name a regular file, or /dev/null to keep none\n");
  }
  // All three refusals happen before any request is sent.
  EXPECT_TRUE(provider_.requests().empty());

  // A character device is kept as a records file that holds nothing, resumed or not.
  provider_.enqueue(sse_reply(text_reply("Hi.")));
  // /dev/null is a character device: the resume reads nothing from it, and the run goes on.
  const Outcome kept = run({"--records", "/dev/null", "--resume", "-p", "hi"});
  EXPECT_EQ(kept.status, 0) << kept.err;
  ASSERT_EQ(provider_.requests().size(), 1u);
  // The one request was sent, and it ends with the new prompt.
  EXPECT_EQ(provider_.requests()[0].json["messages"].back()["content"], "hi");
}

// Without the user's own file a run would go on without the user's rules and on the built-in
// provider: it ends before anything is sent. Commands that need no configuration, or report it,
// are not stopped.
TEST_F(HeadlessBinary, TheUsersBrokenConfigurationEndsARunBeforeAnyRequest) {
  // The user's own file in the private configuration folder.
  const fs::path users = config_folder() / "config.toml";
  fs::create_directories(config_folder());
  // An array that is never closed makes the TOML unparseable.
  std::ofstream(users) << "model = [unclosed\n";
  const std::string error_glyph(mascot_glyph(GlyphRole::Error));
  // Only the prefix is fixed; the column number after it is not asserted.
  const std::string parse_error = "Configuration error: failed to parse config " + users.string() +
                                  ": TOML syntax error at line 1, column ";

  const Outcome plain = run({"-p", "hi"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.out, "");
  EXPECT_THAT(plain.err, StartsWith(error_glyph + " Error: " + parse_error));
  // The whole error fits on one line.
  EXPECT_EQ(lines_of(plain.err).size(), 1u) << plain.err;

  const Outcome json = run({"--stream-json", "-p", "hi"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "");
  // Under --stream-json the same error is a JSON error event on standard error.
  EXPECT_THAT(json.err, StartsWith("{\"type\":\"error\",\"message\":\"" + parse_error));

  // A file named on the command line is the user's own as well.
  const fs::path named = root_ / "named.toml";
  // The TOML is valid, but plan holds a value it does not accept, so parsing still fails.
  std::ofstream(named) << "plan = 'yes'\n";
  // With the user's file gone, the failure can only come from the file named by --config.
  fs::remove(users);
  const Outcome from_option = run({"--config", named.string(), "-p", "hi"});
  EXPECT_EQ(from_option.status, 1);
  EXPECT_THAT(from_option.err, HasSubstr("Configuration error: failed to parse config " +
                                         named.string() + ": invalid value for `plan`"));
  // None of the three failed runs sent a request.
  EXPECT_TRUE(provider_.requests().empty());

  // Puts the broken file back for the commands that must not be stopped by it.
  std::ofstream(users) << "model = [unclosed\n";
  // version, completions and --help succeed and write nothing to standard error despite the broken
  // file.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version"}, std::vector<std::string>{"completions", "bash"},
        std::vector<std::string>{"--help"}}) {
    const Outcome untouched = run(args);
    EXPECT_EQ(untouched.status, 0) << args[0];
    EXPECT_EQ(untouched.err, "") << args[0];
  }
  // doctor reports the syntax error on standard output and ends with status 1, without the
  // configuration error line on standard error.
  const Outcome doctor = run({"doctor"});
  EXPECT_EQ(doctor.status, 1);
  EXPECT_THAT(doctor.out, HasSubstr("TOML syntax error at line 1"));
  EXPECT_THAT(doctor.err, Not(HasSubstr("Configuration error")));
  // export goes on after warning that it ignores every configuration file, and fails only because
  // session "none" is not in the index.
  const Outcome exported = run({"export", "-s", "none", "-o", "none.zip"});
  EXPECT_EQ(exported.status, 1);
  EXPECT_THAT(exported.err, HasSubstr("ignoring all configuration files for this run"));
  EXPECT_THAT(exported.err, HasSubstr("session 'none' not found in index"));
  EXPECT_TRUE(provider_.requests().empty());
}

TEST_F(HeadlessBinary, ARecordsFileThatCannotBeWrittenIsReportedOnceAndGetsNoBlobFolder) {
  fs::create_directories(root_ / "dev");
  // /dev/full accepts being opened but fails every write with "No space left on device"; the
  // symlink gives it a .jsonl name inside root_/dev.
  fs::create_symlink("/dev/full", root_ / "dev" / "full.jsonl");
  provider_.enqueue(sse_reply(text_reply("Hi.")));
  const Outcome result = run({"--records", (root_ / "dev" / "full.jsonl").string(), "-p", "hi"});
  EXPECT_EQ(result.status, 1);
  const auto lines = lines_of(result.err);
  // The write failure is reported on exactly one line of standard error.
  ASSERT_EQ(lines.size(), 1u) << result.err;
  EXPECT_THAT(lines[0], HasSubstr("No space left on device"));
  // No blob folder is made beside the records file, which would be root_/dev/blobs.
  EXPECT_FALSE(fs::exists(root_ / "dev" / "blobs"));
}

TEST_F(HeadlessBinary, InterruptDuringStreamingEndsTheRunAndKeepsTheRecords) {
  test_support::ScriptedReply slow = sse_reply(text_reply("never finished"));
  // The reply waits ten seconds before its first piece, so the interrupt 100 ms after the request
  // lands mid-stream.
  slow.delay_before_piece = std::chrono::milliseconds(10000);
  provider_.enqueue(slow);
  const auto result =
      interrupt_after_request({"-p", "a long task"}, std::chrono::milliseconds(100));
  // The helper's result is optional; the test goes on only when it holds an outcome.
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 1);
  EXPECT_THAT(result->err, ::testing::AnyOf(HasSubstr("Agent loop interrupted"),
                                            HasSubstr("Streaming was cancelled")));
  const auto lines = records();
  // Only the prompt is recorded; the unfinished reply never becomes a message.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0].dump(), HasSubstr("a long task"));
}

TEST_F(HeadlessBinary, InterruptAfterTheReplyFinishedKeepsIt) {
  // The whole reply, [DONE] included, then a connection that stays open.
  test_support::ScriptedReply finished = sse_reply(text_reply("Finished answer."));
  // After the full reply and [DONE] the connection stays open for ten seconds, so the interrupt at
  // 300 ms comes after the reply is complete.
  finished.hold_open = std::chrono::milliseconds(10000);
  provider_.enqueue(finished);
  const auto result =
      interrupt_after_request({"-p", "a short task"}, std::chrono::milliseconds(300));
  ASSERT_TRUE(result);
  // Status 0: a reply that had fully arrived counts as a finished run.
  EXPECT_EQ(result->status, 0) << result->err;
  EXPECT_THAT(result->out, HasSubstr("Finished answer."));
  const auto lines = records();
  // Both the prompt and the finished reply are recorded.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1].dump(), HasSubstr("Finished answer."));
}

TEST_F(HeadlessBinary, InterruptDuringAToolWaveStopsItAndStartsNothingAfterIt) {
  // The command keeps its pipeline busy and says which process group it runs in; the write
  // conflicts with it (the command may touch anything in the folder), so it waits for the next
  // wave.
  provider_.enqueue(sse_reply(tool_reply({
      {"call_b",
       "bash",
       {{"command", "echo $$ > group.txt; yes | head -c 100000000000 > /dev/null"},
        {"timeout", 300}}},
      {"call_w", "write_file", {{"path", "later.txt"}, {"content", "too late"}}},
  })));
  // start returns while the run is still going, so the test can signal it.
  Child child = start({"--yes", "-p", "busy work"});
  // Waits up to 500 × 10 ms, five seconds, for the shell to write its id.
  for (int i = 0; i < 500 && !fs::exists(work_ / "group.txt"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A further 200 ms lets the pipeline get going before the interrupt.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // SIGINT is what Ctrl-C sends.
  kill(child.pid(), SIGINT);
  const Outcome result = child.finish();
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("Agent loop interrupted"));
  // The write was waiting for the next wave, and that wave never started.
  EXPECT_FALSE(fs::exists(work_ / "later.txt"));
  // No request followed the interrupted wave.
  EXPECT_EQ(provider_.requests().size(), 1u);

  // The command's whole group ended with the run, not when it would have finished by itself.
  std::ifstream group_file(work_ / "group.txt");
  pid_t group = 0;
  // The file holds the shell's $$, read as a number.
  ASSERT_TRUE(group_file >> group);
  EXPECT_TRUE(test_support::group_stops(group));
}

TEST_F(HeadlessBinary, AReplyCutOffIsRetriedAndNeverTakenAsFinished) {
  // The connection closes after the first text delta: no finish reason, no [DONE].
  test_support::ScriptedReply cut =
      sse_reply(test_support::sse_body({test_support::text_chunk("Half an ans")}, false));
  // cut_short has the fake close the connection after the first text chunk.
  cut.cut_short = true;
  provider_.enqueue(cut);
  // This reply answers the retry.
  provider_.enqueue(sse_reply(text_reply("The whole answer.")));

  const Outcome result = run({"-p", "answer me"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("The whole answer."));
  // Two requests: the one that was cut off and one retry.
  EXPECT_EQ(provider_.requests().size(), 2u);
  const auto lines = records();
  // Only the prompt and the whole answer are recorded; the partial text never became a message.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1].dump(), HasSubstr("The whole answer."));
  EXPECT_THAT(lines[1].dump(), Not(HasSubstr("Half an ans")));
}

TEST_F(HeadlessBinary, InterruptAtAnApprovalPromptEndsTheRun) {
  provider_.enqueue(sse_reply(tool_reply({
      {"call_w", "write_file", {{"path", "never.txt"}, {"content", "x"}}},
  })));
  // Standard input stays open and silent: the prompt would wait for ever.
  const auto result = interrupt_after_request({"-p", "write it"}, std::chrono::milliseconds(300));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 1);
  // The approval prompt reached standard output before the interrupt.
  EXPECT_THAT(result->out, HasSubstr("[approve] write_file("));
  EXPECT_THAT(result->err, HasSubstr("Agent loop interrupted"));
  // The write was never approved, so the file does not exist.
  EXPECT_FALSE(fs::exists(work_ / "never.txt"));
}

// The process group id a command wrote to `path` ("echo $$ > path"), once it has.
std::optional<pid_t> written_group(const fs::path& path) {
  // Polls up to 1000 times, 10 ms apart, about ten seconds in all.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(path);
    std::string text;
    // An empty or not yet created file fails this check and the loop tries again; std::stol throws
    // if the line is not a number.
    if (std::getline(in, text) && !text.empty()) return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Nothing was written within the wait.
  return std::nullopt;
}

// SIGKILL gives no time to do anything: what survives is what was on disk before it.
TEST_F(HeadlessBinary, AKilledRunCanBeResumedWithTheBatchThatHadAnswered) {
  provider_.enqueue(sse_reply(tool_reply({
      {"call_w", "write_file", {{"path", "kept.txt"}, {"content", "written before the kill"}}},
  })));
  // The second request gets no response head for 30 seconds, so the run is still waiting on it
  // when it is killed.
  test_support::ScriptedReply never = sse_reply(text_reply("never seen"));
  never.delay_before_head = std::chrono::seconds(30);
  provider_.enqueue(never);
  // This reply answers the resumed run, once the killed run has taken the first two.
  provider_.enqueue(sse_reply(text_reply("Picked up again.")));

  Child child = start({"--yes", "-p", "write the file"});
  // Waits up to ten seconds for the second request, which is sent only after the write's result is
  // in.
  for (int i = 0; i < 1000 && provider_.requests().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Exactly two requests: the write batch was answered and the follow-up was still waiting.
  ASSERT_EQ(provider_.requests().size(), 2u);
  // SIGKILL cannot be caught, so the run has no chance to write anything more.
  kill(child.pid(), SIGKILL);
  const Outcome killed = child.finish();
  // signalled is set because a signal ended the process, not an exit call.
  ASSERT_TRUE(killed.signalled);
  EXPECT_TRUE(fs::exists(work_ / "kept.txt"));

  // Resumes the default session, the same one the killed run used.
  const Outcome resumed = run({"--resume", "-p", "carry on"});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  const auto requests = provider_.requests();
  // requests[2] is the resumed run's request.
  ASSERT_EQ(requests.size(), 3u);
  const auto& sent = requests[2].json["messages"];
  std::vector<std::string> roles;
  for (const auto& message : sent) roles.push_back(message["role"].get<std::string>());
  // A system message, the recorded prompt, the assistant's call, its result and the new prompt;
  // nothing from the killed second request survives.
  EXPECT_THAT(roles, ::testing::ElementsAre("system", "user", "assistant", "tool", "user"));
  EXPECT_THAT(sent[1].dump(), HasSubstr("write the file"));
  // The call and its result are paired by the id call_w.
  EXPECT_EQ(sent[2]["tool_calls"][0]["id"], "call_w");
  EXPECT_EQ(sent[3]["tool_call_id"], "call_w");
  EXPECT_THAT(sent[4].dump(), HasSubstr("carry on"));
}

// SIGTERM and SIGHUP end the process as Ctrl-C ends a run, and then with 128 + the signal's
// number: the records hold everything up to the cancelled call, and neither the foreground
// command nor the background task (each a shell with a child of its own) outlives it.
TEST_F(HeadlessBinary, TerminateAndHangUpEndTheRunTheCommandsAndTheProcess) {
  // Each signal gets its own session and its own id files, so records and process ids from the two
  // passes never mix.
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    const std::string session = "signal-" + std::to_string(signal);
    // Each shell writes its $$ to these files, which the test reads as process-group ids.
    const fs::path background_group = work_ / (session + ".bg");
    const fs::path foreground_group = work_ / (session + ".fg");
    provider_.enqueue(sse_reply(
        tool_reply({{"call_bg",
                     "bash",
                     {{"command", "echo $$ > " + background_group.string() + "; sleep 1000; true"},
                      {"run_in_background", true},
                      {"description", "sleep in the background"}}}})));
    provider_.enqueue(sse_reply(tool_reply(
        {{"call_fg",
          "bash",
          {{"command", "echo $$ > " + foreground_group.string() + "; sleep 1000; true"}}}})));
    // Requests already made by earlier passes, so this pass can count only its own.
    const std::size_t before = provider_.requests().size();

    Child child = start({"--yes", "--session", session, "-p", "start both"});
    // Both ids are written: the background shell is running and the foreground one has started.
    const auto foreground = written_group(foreground_group);
    const auto background = written_group(background_group);
    ASSERT_TRUE(foreground && background);
    // Exactly two requests for this run: one for each bash call.
    ASSERT_EQ(provider_.requests().size(), before + 2);
    kill(child.pid(), signal);
    const Outcome result = child.finish();
    // The exit status is 128 plus the signal's number, 143 for SIGTERM (15) and 129 for SIGHUP (1)
    // on Linux.
    EXPECT_EQ(result.status, 128 + signal) << result.err;
    // The process exited with that status; it was not ended by the signal itself.
    EXPECT_FALSE(result.signalled);

    for (const pid_t group : {*foreground, *background}) {
      // Each shell's process group must be gone after the run ends.
      EXPECT_TRUE(testing::group_gone(group)) << "process group " << group;
    }

    const auto lines = records(session);
    std::vector<std::string> roles;
    for (const auto& line : lines)
      roles.push_back(line["event"]["data"]["role"].get<std::string>());
    // The prompt, the background call, its result, the foreground call, and a result for the
    // cancelled foreground call.
    EXPECT_THAT(roles, ::testing::ElementsAre("user", "assistant", "tool", "assistant", "tool"));
    ASSERT_EQ(lines.size(), 5u);
    // The last record answers the foreground call, so the cancelled call still has a result.
    EXPECT_EQ(lines[4]["event"]["data"]["tool_call_id"], "call_fg");

    provider_.enqueue(sse_reply(text_reply("Back again.")));
    // The resumed run must carry both calls and their description back to the model.
    ASSERT_EQ(run({"--session", session, "--resume", "-p", "go on"}).status, 0);
    const std::string sent = provider_.requests().back().json["messages"].dump();
    for (const char* part : {"start both", "call_bg", "sleep in the background", "call_fg"}) {
      EXPECT_THAT(sent, HasSubstr(part));
    }
  }
}

TEST_F(HeadlessBinary, BackgroundWorkGetsAFollowUpRunThenTheProcessEnds) {
  // The background command sleeps 0.3 seconds and then prints, so it finishes after the run's
  // second reply.
  provider_.enqueue(sse_reply(tool_reply({{"call_bg",
                                           "bash",
                                           {{"command", "sleep 0.3; echo background-finished"},
                                            {"run_in_background", true},
                                            {"description", "wait a little"}}}})));
  // This reply answers the request after the background call was started; the next one answers the
  // follow-up that comes when the background command finishes.
  provider_.enqueue(sse_reply(text_reply("Started it.")));
  provider_.enqueue(sse_reply(text_reply("It finished.")));

  const Outcome result = run({"--yes", "-p", "run it in the background"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("It finished."));
  const auto requests = provider_.requests();
  // Three requests: the run waited for the background work and made one more request before
  // ending.
  ASSERT_EQ(requests.size(), 3u);
  const std::string follow_up = requests[2].json["messages"].dump();
  EXPECT_THAT(follow_up, HasSubstr("Scheduled or background activity has occurred"));
  EXPECT_THAT(follow_up, HasSubstr("call_bg"));
}

TEST_F(HeadlessBinary, ApprovalsAreAnsweredOnStandardInput) {
  provider_.enqueue(sse_reply(tool_reply({
      {"call_yes", "write_file", {{"path", "allowed.txt"}, {"content", "ok"}}},
  })));
  provider_.enqueue(sse_reply(tool_reply({
      {"call_no", "write_file", {{"path", "refused.txt"}, {"content", "no"}}},
  })));
  provider_.enqueue(sse_reply(text_reply("Done.")));
  // Standard input answers the two prompts in order: y for the first write, n for the second.
  const Outcome result = run({"-p", "write two files"}, "y\nn\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(fs::exists(work_ / "allowed.txt"));
  // The refused write never happened, and the run still ended with status 0.
  EXPECT_FALSE(fs::exists(work_ / "refused.txt"));
  EXPECT_THAT(result.out, HasSubstr("[approve] write_file("));
}

TEST_F(HeadlessBinary, UnderStreamJsonTheApprovalPromptStaysOffStandardOutput) {
  provider_.enqueue(sse_reply(tool_reply({
      {"call_yes", "write_file", {{"path", "allowed.txt"}, {"content", "ok"}}},
  })));
  provider_.enqueue(sse_reply(text_reply("Done.")));
  // The single y on standard input answers the one prompt.
  const Outcome result = run({"--stream-json", "-p", "write a file"}, "y\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(fs::exists(work_ / "allowed.txt"));
  // Under --stream-json the prompt goes to standard error.
  EXPECT_THAT(result.err, HasSubstr("[approve] write_file("));
  // Every line on standard output is still a JSON event.
  for (const auto& line : lines_of(result.out)) {
    EXPECT_THAT(line, StartsWith("{\"type\":\"")) << line;
  }
}

TEST_F(HeadlessBinary, WrongProfileOrPermissionModeEndsAtOnce) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::string glyph(mascot_glyph(GlyphRole::Error));
  // An unknown profile and a permission mode in the wrong case; the modes are matched exactly, so
  // "Default" is refused.
  const Case cases[] = {
      {{"--profile", "nosuch", "-p", "x"}, glyph + " Unknown profile: nosuch\n"},
      {{"--permission-mode", "Default", "-p", "x"},
       glyph + " Unknown permission mode 'Default' (expected 'default', 'accept_edits', or "
               "'bypass_permissions')\n"},
  };
  for (const Case& c : cases) {
    const Outcome result = run(c.args);
    EXPECT_EQ(result.status, 1);
    // The whole of standard error is the glyph and the message, with no "Error:" word in it.
    EXPECT_EQ(result.err, c.line);
    EXPECT_EQ(result.out, "");
  }
  // --yes never looks at the permission mode.
  provider_.enqueue(sse_reply(text_reply("fine")));
  EXPECT_EQ(run({"--yes", "--permission-mode", "Default", "-p", "x"}).status, 0);
  // The run with --yes sent its one request.
  EXPECT_TRUE(provider_.requests().size() == 1u);
}

// The user's configuration file of a test's private application folder.
void write_user_config(const fs::path& root, const std::string& text) {
  // The same folder under root that holds records/index.json in the first test.
  const fs::path folder = root / "config" / "quorvel";
  fs::create_directories(folder);
  // Each call replaces the file, so an empty text leaves an empty config file.
  std::ofstream(folder / "config.toml") << text;
}

// What the run answered the model for one tool call, from the requests the provider saw.
std::string tool_result(const std::vector<test_support::RecordedRequest>& requests,
                        const std::string& call_id) {
  // Searches requests from oldest to newest and returns the first matching result.
  for (const auto& request : requests) {
    // value() with an empty-array default means a request without messages is simply skipped.
    for (const auto& message : request.json.value("messages", nlohmann::json::array())) {
      if (message.value("role", "") == "tool" && message.value("tool_call_id", "") == call_id) {
        // String content is returned as it is; any other content is returned as its JSON text.
        return message["content"].is_string() ? message["content"].get<std::string>()
                                              : message["content"].dump();
      }
    }
  }
  // A readable marker instead of an exception, so a missing result shows up as a plain mismatch.
  return "<no result for " + call_id + ">";
}

// In plan mode a command or a write is put to the user, whatever rule or mode would let it run;
// with nobody to ask (--yes) it is refused as a rejected approval.
TEST_F(HeadlessBinary, PlanModeWithNobodyToAskRefusesWritesAndCommands) {
  struct Case {
    std::string config;
    std::string tool;
    nlohmann::json arguments;
    std::string made;  // the file the call would make
  };
  // No configuration with a command that would push, a rule that allows every bash call, and a
  // rule with no tool that allows write_file too.
  const Case cases[] = {
      {"",
       "bash",
       {{"command", "git push origin main 2>/dev/null; touch pushed.txt"}},
       "pushed.txt"},
      {"[permissions]\nrules = [{ action = \"allow\", tool = \"bash\" }]\n",
       "bash",
       {{"command", "touch allowed.txt"}},
       "allowed.txt"},
      {"[permissions]\nrules = [{ action = \"allow\" }]\n",
       "write_file",
       {{"path", "plan.txt"}, {"content", "x"}},
       "plan.txt"},
  };
  for (const Case& c : cases) {
    // Each case rewrites the configuration, so rules from an earlier case do not carry over.
    write_user_config(root_, c.config);
    provider_.enqueue(sse_reply(tool_reply({{"call_1", c.tool, c.arguments}})));
    provider_.enqueue(sse_reply(text_reply("Planned.")));
    // Requests from earlier cases, so each case counts only its own two.
    const std::size_t before = provider_.requests().size();
    // --plan with --yes: nobody is there to answer the prompt that plan mode asks for.
    const Outcome result = run({"--plan", "--yes", "-p", "go"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto requests = provider_.requests();
    ASSERT_EQ(requests.size(), before + 2) << c.tool;
    // Only the last request is searched, the one that carries this case's refusal.
    EXPECT_EQ(tool_result({requests.back()}, "call_1"),
              "User rejected approval for " + c.tool +
                  ". Do not retry the exact same call; diagnose and adjust your approach.")
        << c.config;
    // The command or the write never ran, so its file is absent.
    EXPECT_FALSE(fs::exists(work_ / c.made)) << c.made;
  }
}

// A deny rule written for a folder catches every spelling of a path into it.
TEST_F(HeadlessBinary, ADenyRuleCatchesEverySpellingOfThePath) {
  // The deny rule covers everything under secrets/ for write_file.
  write_user_config(
      root_,
      "[permissions]\n"
      "rules = [{ action = \"deny\", tool = \"write_file\", path = \"secrets/**\" }]\n");
  // Both folders exist, so a/../secrets/x and the absolute path lead to a real place on disk.
  fs::create_directories(work_ / "a");
  fs::create_directories(work_ / "secrets");
  // Four spellings of the same file: relative, with a leading ./, absolute, and through a parent
  // step.
  const std::vector<std::string> paths = {"secrets/x", "./secrets/x",
                                          (work_ / "secrets" / "x").string(), "a/../secrets/x"};
  // One batch, so all five calls reach the rules in one reply.
  std::vector<std::tuple<std::string, std::string, nlohmann::json>> calls;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    calls.emplace_back("call_" + std::to_string(i), "write_file",
                       nlohmann::json{{"path", paths[i]}, {"content", std::to_string(i)}});
  }
  // A write outside the rule; the public folder does not exist yet and is made by the write.
  calls.emplace_back("call_ok", "write_file",
                     nlohmann::json{{"path", "public/x"}, {"content", "fine"}});
  provider_.enqueue(sse_reply(tool_reply(calls)));
  provider_.enqueue(sse_reply(text_reply("Done.")));

  const Outcome result = run({"--yes", "-p", "write them"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto requests = provider_.requests();
  // Every spelling gets the same denial as its result.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(tool_result(requests, "call_" + std::to_string(i)),
              "Permission denied for write_file. Do not retry the exact same call; diagnose and "
              "adjust your approach.")
        << paths[i];
  }
  EXPECT_FALSE(fs::exists(work_ / "secrets" / "x"));
  EXPECT_TRUE(fs::exists(work_ / "public" / "x"));
}

// "Always" to a rule that happens to be called like the command kind approves that rule only:
// a later command the rule does not match is still asked about.
TEST_F(HeadlessBinary, AlwaysToARuleNamedLikeAKindDoesNotApproveEveryCommand) {
  // A rule named like a command kind that prompts only for bash commands matching ^echo.
  write_user_config(root_,
                    "[permissions]\n"
                    "rules = [{ name = \"run_command\", action = \"prompt\", tool = \"bash\", "
                    "command = \"^echo\" }]\n");
  // Three calls, each in its own reply, so each meets the rules after the earlier answers.
  provider_.enqueue(sse_reply(tool_reply({{"call_1", "bash", {{"command", "echo 1 > one.txt"}}}})));
  provider_.enqueue(sse_reply(tool_reply({{"call_2", "bash", {{"command", "echo 2 > two.txt"}}}})));
  provider_.enqueue(sse_reply(tool_reply({{"call_3", "bash", {{"command", "touch three.txt"}}}})));
  provider_.enqueue(sse_reply(text_reply("Done.")));

  // "a" answers the first prompt with always, which covers call 2 as it also matches ^echo; "n"
  // refuses call 3, which the rule does not match, so it is asked about again.
  const Outcome result = run({"-p", "run them"}, "a\nn\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(fs::exists(work_ / "one.txt"));
  EXPECT_TRUE(fs::exists(work_ / "two.txt"));
  // The refused command never ran.
  EXPECT_FALSE(fs::exists(work_ / "three.txt"));
  EXPECT_EQ(tool_result(provider_.requests(), "call_3"),
            "User rejected approval for bash. Do not retry the exact same call; diagnose and "
            "adjust your approach.");
  // Counts prompts by searching again from one character past each match, so the same match is
  // never counted twice.
  std::size_t prompts = 0;
  for (std::size_t at = result.out.find("[approve] bash("); at != std::string::npos;
       at = result.out.find("[approve] bash(", at + 1)) {
    ++prompts;
  }
  // Two prompts, for call 1 and call 3; call 2 ran without one.
  EXPECT_EQ(prompts, 2U) << result.out;
}

}  // namespace
}  // namespace quorvel::cli
