/*
 * Tests `tool_call::execute_batch`, which turns one batch of model tool calls into one Tool
 * message per call, in call order. It rejects unknown tools, bad arguments and policy refusals
 * with explanatory text, and asks for approvals before anything runs. Admitted calls then run in
 * waves, so calls whose path accesses conflict run apart, and a duplicate call gets a copy of the
 * first result. The batch stops on cancellation and reports events to an optional sink.
 * `BatchFixture` holds the registry, context, policy, cancel flag and a `ToolDedup`, which
 * persists across `run` calls within one test. `use_policy` must be called before `run`, which
 * dereferences the policy.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "agent_core/agent_loop/tool_call.h"
#include "agent_core/tools/builtin/write_file_tool.h"
#include "agent_core/tools/scripted_tool.h"
#include "platform/cancel_flag.h"

namespace quorvel::agent_core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using permissions::ApprovalDecision;
using permissions::ApprovalRequest;
using permissions::ApprovalScope;
using permissions::PermissionPolicy;
using permissions::PolicyAction;
using permissions::PolicyRule;
using testing::path_argument;
using testing::scripted_tool;
using testing::ScriptedTool;

// Answers approval requests from a script and keeps what it was asked.
class ScriptedApprovals : public permissions::ApprovalHandler {
 public:
  // Answers are used front to back. `on_request`, if given, runs at the start of every request,
  // before the lock is taken.
  explicit ScriptedApprovals(std::deque<ApprovalDecision> answers,
                             std::function<void()> on_request = {})
      : answers_(std::move(answers)), on_request_(std::move(on_request)) {}

  // Records the tool name and approval key of each request. Once the script runs out, every
  // further request is denied.
  ApprovalDecision request_approval(ApprovalRequest request) override {
    if (on_request_) {
      on_request_();
    }
    std::lock_guard lock(mutex_);
    asked_.push_back({request.tool_name, request.key});
    if (answers_.empty()) {
      return ApprovalDecision::Deny;
    }
    const ApprovalDecision answer = answers_.front();
    answers_.pop_front();
    return answer;
  }

  // Returns a copy taken under the lock, because requests can arrive from other threads.
  std::vector<std::pair<std::string, std::string>> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::deque<ApprovalDecision> answers_;
  std::function<void()> on_request_;
  std::vector<std::pair<std::string, std::string>> asked_;
};

// Collects the events reported through `sink()`; the mutex guards against sinks called from tool
// threads.
struct EventLog {
  std::mutex mutex;
  std::vector<ToolEvent> events;

  // The sink captures `this`, so the log must outlive every run that uses it.
  ToolEventSink sink() {
    return [this](ToolEvent event) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    };
  }
  // The events of one call, in the order they arrived.
  std::vector<ToolEvent> of(const std::string& call_id) {
    std::lock_guard lock(mutex);
    std::vector<ToolEvent> result;
    for (const auto& event : events) {
      if (event_call_id(event) == call_id) {
        result.push_back(event);
      }
    }
    return result;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return events.size();
  }
};

// Builds a model tool call. The arguments are an optional raw string, so malformed JSON can be
// passed in unparsed.
conversation::ToolCall call(std::string id, std::string name, std::optional<std::string> args) {
  conversation::ToolCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.arguments = std::move(args);
  return c;
}

class BatchFixture : public ::testing::Test {
 protected:
  // The directory name includes the process id and the test name, so concurrent runs do not
  // collide. Setting the working directory to it lets relative paths such as `shared.txt` resolve
  // there.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("quorvel-batch-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_);
    context_.working_dir = root_;
  }
  void TearDown() override { fs::remove_all(root_); }

  void add(const std::shared_ptr<ScriptedTool>& tool) {
    registry_.with([&](ToolRegistry& r) { r.register_tool(tool); });
  }

  // Replaces both the approval script and the policy; the new policy asks the new
  // `ScriptedApprovals`.
  void use_policy(PermissionMode mode, std::deque<ApprovalDecision> answers = {},
                  std::function<void()> on_request = {}) {
    approvals_ = std::make_shared<ScriptedApprovals>(std::move(answers), std::move(on_request));
    policy_ = PermissionPolicy::create(mode, approvals_);
  }

  // The same `dedup_` is passed to each run, so repeats are counted across batches as well as
  // within one.
  tl::expected<tool_call::BatchResult, AgentError> run(std::vector<conversation::ToolCall> calls,
                                                       ToolEventSink sink = {}) {
    return tool_call::execute_batch(std::move(calls), registry_, context_, *policy_, cancel_,
                                    dedup_, std::move(sink));
  }

  static std::vector<std::string> ids(const tool_call::BatchResult& result) {
    std::vector<std::string> out;
    for (const auto& message : result.messages) {
      EXPECT_EQ(message.role, conversation::Role::Tool);
      EXPECT_TRUE(message.tool_calls.empty());
      out.push_back(message.tool_call_id.value_or("<none>"));
    }
    return out;
  }
  // Joins only the text parts and skips any other content.
  static std::string text_of(const conversation::Message& message) {
    std::string joined;
    for (const auto& part : message.content) {
      if (const auto* text = part.as_text()) {
        joined += *text;
      }
    }
    return joined;
  }

  fs::path root_;
  LockedToolRegistry registry_;
  ToolContext context_;
  std::shared_ptr<ScriptedApprovals> approvals_;
  std::shared_ptr<PermissionPolicy> policy_;
  std::shared_ptr<platform::CancelFlag> cancel_ = std::make_shared<platform::CancelFlag>();
  ToolDedup dedup_;
};

// A writes x, B writes x and y, and C writes y. A and C do not conflict, so they share the first
// wave, while B conflicts with both and waits for the second. A polls for up to about 5000 ms to
// see C start. The answers still come back as A, B, C.
TEST_F(BatchFixture, WavesRunConflictingWritesApartAndAnswerInCallOrder) {
  use_policy(PermissionMode::Default);
  std::mutex mutex;
  std::vector<std::string> started;
  std::atomic<bool> a_met_c{false};
  auto write_paths = [](const json& args) {
    std::vector<PathAccess> out;
    for (const auto& p : args.at("paths")) {
      out.push_back({PathAccessKind::Write, p.get<std::string>()});
    }
    return out;
  };
  add(scripted_tool({.name = "touch",
                     .body =
                         [&](const json& args, const ToolContext&, const std::string& id,
                             const platform::CancelFlag&) {
                           {
                             std::lock_guard lock(mutex);
                             started.push_back(id);
                           }
                           if (id == "A") {
                             // A and C share the first wave: A sees C start.
                             for (int i = 0; i < 5000 && !a_met_c; ++i) {
                               {
                                 std::lock_guard lock(mutex);
                                 a_met_c = std::find(started.begin(), started.end(), "C") !=
                                           started.end();
                               }
                               std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             }
                           }
                           return ToolOutput::success("wrote " + args.at("paths").dump());
                         },
                     .paths = write_paths}));
  const std::string x = (root_ / "x").string();
  const std::string y = (root_ / "y").string();
  auto result = run({call("A", "touch", json{{"paths", {x}}}.dump()),
                     call("B", "touch", json{{"paths", {x, y}}}.dump()),
                     call("C", "touch", json{{"paths", {y}}}.dump())});
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(ids(*result), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(text_of(result->messages[1]), "wrote " + json::array({x, y}).dump());
  EXPECT_FALSE(result->stop_turn);
  ASSERT_EQ(started.size(), 3U);
  EXPECT_EQ(started.back(), "B") << "B waits for the wave of A and C";
  EXPECT_TRUE(a_met_c) << "A and C run side by side";
}

// Calls 1 and 2 have the same arguments in a different key order, and both are announced as
// `{"n":1,"path":"a"}`, so they count as one call. The tool runs for calls 1 and 3 only, and the
// after-call hook fires twice. Call 2 receives call 1's message content.
TEST_F(BatchFixture, ADuplicateGetsACopyOfTheFirstResultAfterEverythingRan) {
  use_policy(PermissionMode::Default);
  auto hooks = std::make_shared<ToolHooks>();
  std::atomic<int> hooked{0};
  hooks->after_call = [&hooked](const std::string&, const json&, ToolOutput output) {
    ++hooked;
    return output;
  };
  context_.hooks = hooks;
  auto read = scripted_tool({.name = "read", .paths = path_argument(PathAccessKind::Read)});
  add(read);
  EventLog log;
  auto result =
      run({call("1", "read", R"({"path":"a","n":1})"), call("2", "read", R"({"n":1, "path":"a"})"),
           call("3", "read", R"({"path":"b"})")},
          log.sink());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(read->calls(), 2);
  EXPECT_EQ(hooked.load(), 2) << "the duplicate's copy does not pass the hook again";
  EXPECT_EQ(ids(*result), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(result->messages[1].content, result->messages[0].content);

  // The expected text follows the scripted tool's answer of its name and the normalized arguments,
  // as in the other cases.
  const ToolOutput copy = ToolOutput::success("read {\"n\":1,\"path\":\"a\"}");
  // The duplicate is announced already Completed and then finishes with the copy. The original
  // goes through Pending, then Running, then Completed.
  EXPECT_EQ(log.of("2"), (std::vector<ToolEvent>{ToolAnnounced{ToolStatus::Completed, "2", "read",
                                                               R"({"n":1,"path":"a"})"},
                                                 ToolFinished{ToolStatus::Completed, "2", copy}}));
  EXPECT_EQ(log.of("1"),
            (std::vector<ToolEvent>{
                ToolAnnounced{ToolStatus::Pending, "1", "read", R"({"n":1,"path":"a"})"},
                ToolProgress{ToolStatus::Running, std::nullopt, std::nullopt, "1"},
                ToolFinished{ToolStatus::Completed, "1", copy}}));
}

// Traces eight refusals and one success. Call 2 names no tool, and call 3 fails because lookup is
// case-sensitive. Call 4 has whitespace-only arguments and call 5 an array, and both fail the
// schema. Call 6 matches the `secret*` deny rule without asking anyone. Calls 7 and 8 are asked
// and get Deny and DenyAll. Only tools with an `approval_kind` are asked, and the request key is
// that kind.
TEST_F(BatchFixture, RefusalsTellTheModelWhatHappened) {
  use_policy(PermissionMode::Default, {ApprovalDecision::Deny, ApprovalDecision::DenyAll});
  policy_->add_rules({PolicyRule{.name = "no-secrets",
                                 .tool = "read",
                                 .path = "secret*",
                                 .action = PolicyAction::Deny,
                                 .scope = ApprovalScope::Once}});
  add(scripted_tool({.name = "read", .paths = path_argument(PathAccessKind::Read)}));
  add(scripted_tool({.name = "strict",
                     .schema = {{"type", "object"},
                                {"properties", {{"q", {{"type", "string"}}}}},
                                {"required", {"q"}}}}));
  add(scripted_tool({.name = "run", .approval_kind = "run_command"}));
  add(scripted_tool({.name = "edit", .approval_kind = "write_file"}));
  auto result = run({call("1", "read", R"({"path":"ok"})"), call("2", "nope", "{}"),
                     call("3", "Read", "{}"), call("4", "strict", "  \n "),
                     call("5", "strict", R"([1])"), call("6", "read", R"({"path":"secret.txt"})"),
                     call("7", "run", R"({"command":"ls"})"), call("8", "edit", "{}")});
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->messages.size(), 8U);
  const std::vector<std::string> texts = [&] {
    std::vector<std::string> out;
    for (const auto& m : result->messages) {
      out.push_back(text_of(m));
    }
    return out;
  }();
  EXPECT_EQ(texts[0], "read {\"path\":\"ok\"}");
  EXPECT_EQ(texts[1], "Tool \"nope\" not found");
  EXPECT_EQ(texts[2], "Tool \"Read\" not found");
  EXPECT_EQ(texts[3].rfind("Invalid arguments for strict: Invalid arguments: ", 0), 0U) << texts[3];
  EXPECT_EQ(texts[4].rfind("Invalid arguments for strict: Invalid arguments: ", 0), 0U) << texts[4];
  EXPECT_EQ(texts[5],
            "Permission denied for read. Do not retry the exact same call; diagnose and adjust "
            "your approach.");
  EXPECT_EQ(texts[6],
            "User rejected approval for run. Do not retry the exact same call; diagnose and "
            "adjust your approach.");
  EXPECT_EQ(texts[7],
            "User rejected approval for edit. Do not retry the exact same call; diagnose and "
            "adjust your approach.");
  EXPECT_EQ(approvals_->asked(), (std::vector<std::pair<std::string, std::string>>{
                                     {"run", "run_command"}, {"edit", "write_file"}}));
}

// An invalid schema (`type` of 12) turns every call of that tool into an error message. The other
// tool in the batch still runs.
TEST_F(BatchFixture, ABrokenSchemaRefusesEveryCallOfThatToolOnly) {
  use_policy(PermissionMode::Default);
  add(scripted_tool({.name = "broken", .schema = {{"type", 12}}}));
  add(scripted_tool({.name = "fine"}));
  auto result = run({call("1", "broken", "{}"), call("2", "fine", "{}")});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(
      text_of(result->messages[0]).rfind("Invalid arguments for broken: Invalid tool schema: ", 0),
      0U)
      << text_of(result->messages[0]);
  EXPECT_EQ(text_of(result->messages[1]), "fine {}");
}

// Answering ApproveAll to a Prompt rule stores a session approval keyed by the rule's name. The
// second deploy command then runs without a question, so the handler is asked only once.
TEST_F(BatchFixture, APromptingRuleAnsweredApproveAllRunsAndIsRemembered) {
  use_policy(PermissionMode::Default, {ApprovalDecision::ApproveAll});
  policy_->add_rules({PolicyRule{.name = "ask-deploy",
                                 .tool = "run",
                                 .command = "deploy",
                                 .action = PolicyAction::Prompt,
                                 .scope = ApprovalScope::Once}});
  auto tool = scripted_tool({.name = "run", .approval_kind = "run_command"});
  add(tool);
  auto first = run({call("1", "run", R"({"command":"deploy prod"})")});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(tool->calls(), 1);
  EXPECT_TRUE(policy_->session().is_approved({permissions::KeySource::UserRule, "ask-deploy"}));

  auto second = run({call("2", "run", R"({"command":"deploy staging"})")});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(tool->calls(), 2);
  EXPECT_EQ(approvals_->asked(),
            (std::vector<std::pair<std::string, std::string>>{{"run", "ask-deploy"}}));
}

// Call 1 is approved and call 2 answered Cancel. The batch then fails with Interrupted before any
// tool runs, and call 3 is never asked or announced. The `on_request` check confirms that no tool
// has run while questions are asked.
TEST_F(BatchFixture, CancelAtAnApprovalEndsTheBatchBeforeAnythingRuns) {
  std::shared_ptr<ScriptedTool> silent;
  use_policy(PermissionMode::Default, {ApprovalDecision::Approve, ApprovalDecision::Cancel},
             [&] { EXPECT_EQ(silent->calls(), 0) << "questions come before any call runs"; });
  silent = scripted_tool({.name = "look"});
  auto risky = scripted_tool({.name = "run", .approval_kind = "run_command"});
  add(silent);
  add(risky);
  EventLog log;
  auto result = run({call("1", "look", "{}"), call("2", "run", R"({"command":"a"})"),
                     call("3", "run", R"({"command":"b"})")},
                    log.sink());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), AgentError::Kind::Interrupted);
  EXPECT_EQ(silent->calls(), 0);
  EXPECT_EQ(risky->calls(), 0);
  EXPECT_EQ(approvals_->asked().size(), 2U);
  // The admitted calls were announced and never finish.
  EXPECT_EQ(log.of("1"),
            (std::vector<ToolEvent>{ToolAnnounced{ToolStatus::Pending, "1", "look", "{}"}}));
  EXPECT_TRUE(log.of("3").empty());
}

// Before the batch, `dedup_` is given one recorded signature. The `{` in call 2 fails the whole
// batch with InvalidArguments: no tool runs, no event is sent, and the dedup counts and signatures
// stay as they were.
TEST_F(BatchFixture, ArgumentsThatAreNotJsonFailTheWholeBatchUntouched) {
  use_policy(PermissionMode::Default);
  auto tool = scripted_tool({.name = "look"});
  add(tool);
  EventLog log;
  dedup_.reset();
  (void)dedup_.record("look", json::object());
  dedup_.run_length();
  auto result = run({call("1", "look", "{}"), call("2", "look", "{")}, log.sink());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), AgentError::Kind::InvalidArguments);
  EXPECT_EQ(tool->calls(), 0);
  EXPECT_EQ(log.size(), 0U);
  EXPECT_EQ(dedup_.run_count(), 1U);
  EXPECT_EQ(dedup_.signatures().size(), 1U) << "the record of the last batch is untouched";
}

// `hang` ignores the cancel flag and `watch` waits on it. Once both have started, the canceller
// sets the flag, and the batch returns without waiting for `hang`. Its answer becomes "Tool
// execution cancelled".
TEST_F(BatchFixture, CancelDuringAWaveAnswersEveryRunningCallAndTheBatchCompletes) {
  use_policy(PermissionMode::Default);
  // Shared with the abandoned tool thread, which may outlive this test.
  auto running = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<std::atomic<bool>>(false);
  add(scripted_tool({.name = "hang",
                     .body = [running, release](const json&, const ToolContext&, const std::string&,
                                                const platform::CancelFlag&) {
                       ++*running;
                       // Deaf to the flag on purpose: the batch must not wait for it.
                       while (!*release) {
                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                       }
                       return ToolOutput::success("finished anyway");
                     }}));
  add(scripted_tool({.name = "watch",
                     .body = [running](const json&, const ToolContext&, const std::string&,
                                       const platform::CancelFlag& cancel) {
                       ++*running;
                       cancel.wait_for(std::chrono::seconds(30));
                       return ToolOutput::error("stopped");
                     }}));
  std::thread canceller([&] {
    while (*running < 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cancel_->set();
  });
  EventLog log;
  auto result = run({call("1", "hang", "{}"), call("2", "watch", "{}")}, log.sink());
  canceller.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->messages.size(), 2U);
  EXPECT_EQ(text_of(result->messages[0]), "Tool execution cancelled");
  // The watching tool may win the race with its own error; it never finishes successfully.
  EXPECT_TRUE(text_of(result->messages[1]) == "Tool execution cancelled" ||
              text_of(result->messages[1]) == "stopped");
  const auto events = log.of("1");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), ToolEvent(ToolFinished{ToolStatus::Failed, "1",
                                                  ToolOutput::error("Tool execution cancelled")}));
  *release = true;
}

// AcceptEdits lets `write_file` run without a question. Both calls write `shared.txt`, so they
// fall into separate waves. `first` sets the cancel flag during wave one, so wave two never
// starts. Call 2 is announced and then finishes as Failed, and the file keeps its old text.
TEST_F(BatchFixture, NothingStartsAfterACancelAndALaterWaveLeavesItsFileAlone) {
  use_policy(PermissionMode::AcceptEdits);
  { std::ofstream(root_ / "shared.txt") << "before"; }
  // Writes the file too, so the real write_file below waits for the next wave; a Ctrl-C comes
  // while it runs.
  add(scripted_tool({.name = "first",
                     .body =
                         [this](const json&, const ToolContext&, const std::string&,
                                const platform::CancelFlag& cancel) {
                           cancel_->set();
                           return ToolOutput::success(cancel.is_set() ? "saw it" : "missed it");
                         },
                     .paths = path_argument(PathAccessKind::Write)}));
  registry_.with([](ToolRegistry& r) { r.register_tool(std::make_shared<WriteFileTool>()); });
  EventLog log;
  auto result = run({call("1", "first", R"({"path":"shared.txt"})"),
                     call("2", "write_file", R"({"path":"shared.txt","content":"after"})")},
                    log.sink());
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(ids(*result), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(text_of(result->messages[1]), "Tool execution cancelled");
  std::ifstream in(root_ / "shared.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "before");
  // Announced when admitted, then ended without ever running.
  const auto events = log.of("2");
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events.back(), ToolEvent(ToolFinished{ToolStatus::Failed, "2",
                                                  ToolOutput::error("Tool execution cancelled")}));
}

// When no sink is passed to `execute_batch`, nothing reaches the context's own `event_sink`. This
// holds for the unknown tool and for the progress a tool emits through `ctx.emit`.
TEST_F(BatchFixture, WithoutASinkNoEventIsSentEvenIfTheContextHasOne) {
  use_policy(PermissionMode::Default);
  EventLog agents_own;
  context_.event_sink = agents_own.sink();
  add(scripted_tool({.name = "look",
                     .body = [](const json&, const ToolContext& ctx, const std::string& id,
                                const platform::CancelFlag&) {
                       ctx.emit(ToolProgress{ToolStatus::Running, "chunk", std::nullopt, id});
                       return ToolOutput::success("ok");
                     }}));
  auto result = run({call("1", "look", "{}"), call("2", "gone", "{}"), call("3", "look", "{}")});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->messages.size(), 3U);
  EXPECT_EQ(agents_own.size(), 0U);
}

// `before_call` sees all three calls, including the unknown tool and the repeated `halt`. The
// after-call hook's suffix also ends up on the "not found" message. `stop_turn` on any output
// marks the whole batch as ending the turn, yet every message is still returned.
TEST_F(BatchFixture, ARefusedCallPassesTheResultHookAndStopTurnEndsTheTurn) {
  use_policy(PermissionMode::Default);
  auto hooks = std::make_shared<ToolHooks>();
  std::vector<std::string> before;
  hooks->before_call = [&before](const std::string& name, const json&) { before.push_back(name); };
  hooks->after_call = [](const std::string&, const json&, ToolOutput output) {
    output.content.push_back(conversation::ContentPart::text(" [hooked]"));
    return output;
  };
  context_.hooks = hooks;
  add(scripted_tool({.name = "halt",
                     .body = [](const json&, const ToolContext&, const std::string&,
                                const platform::CancelFlag&) {
                       ToolOutput output = ToolOutput::success("halting");
                       output.stop_turn = true;
                       return output;
                     }}));
  auto result = run({call("1", "missing", "{}"), call("2", "halt", "{}"), call("3", "halt", "{}")});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->stop_turn);
  ASSERT_EQ(result->messages.size(), 3U);
  EXPECT_EQ(text_of(result->messages[0]), "Tool \"missing\" not found [hooked]");
  EXPECT_EQ(text_of(result->messages[1]), "halting [hooked]");
  EXPECT_EQ(text_of(result->messages[2]), "halting [hooked]");
  EXPECT_EQ(before, (std::vector<std::string>{"missing", "halt", "halt"}));
}

// Two single-call runs and a third batch of two make four identical `look` calls. The third
// batch's first answer carries a `<system-reminder>`, and the in-batch duplicate gets the same
// text. The run count reaches 4.
TEST_F(BatchFixture, RepeatedCallsAcrossBatchesGetTheReminder) {
  use_policy(PermissionMode::Default);
  add(scripted_tool({.name = "look"}));
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(run({call(std::to_string(i), "look", "{}")}).has_value());
  }
  auto third = run({call("3", "look", "{}"), call("4", "look", "{}")});
  ASSERT_TRUE(third.has_value());
  const std::string first = text_of(third->messages[0]);
  EXPECT_NE(first.find("<system-reminder>"), std::string::npos);
  EXPECT_EQ(text_of(third->messages[1]), first);
  EXPECT_EQ(dedup_.run_count(), 4U);
}

}  // namespace
}  // namespace quorvel::agent_core
