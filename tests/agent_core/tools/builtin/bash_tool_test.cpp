#include "agent_core/tools/builtin/bash_tool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_core/background/background_runtime.h"
#include "agent_core/background/background_task_manager.h"
#include "platform/cancel_flag.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "support/process_group.h"

namespace quorvel::agent_core {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kMarker = "\n[Output truncated after 16 MiB]";

// A killed member waiting to be reaped does no more work, so it does not count.
bool group_exists(pid_t group) {
  return test_support::group_runs(group);
}

template <class Predicate>
bool eventually(Predicate predicate) {
  for (int i = 0; i < 500; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Children of this process that have ended and wait to be reaped.
std::size_t zombie_children() {
  const long parent = ::getpid();
  std::size_t zombies = 0;
  test_support::for_each_process([&](const test_support::ProcessStat& process) {
    if (process.state == "Z" && process.ppid == parent) ++zombies;
  });
  return zombies;
}

// A working directory of its own with one subfolder, and a sink that keeps every event.
class BashToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "bash-tool-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
    fs::create_directories(root_ / "work" / "sub");
    fs::create_directories(root_ / "outside");
    context_.working_dir = root_ / "work";
    context_.event_sink = [this](ToolEvent event) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    };
  }
  void TearDown() override { fs::remove_all(root_); }

  ToolOutput run(json arguments) {
    return tool_.call(std::move(arguments), context_, "call-1", cancel_);
  }

  std::vector<ToolProgress> progress() {
    std::lock_guard lock(mutex_);
    std::vector<ToolProgress> found;
    for (const auto& event : events_) {
      if (const auto* p = std::get_if<ToolProgress>(&event)) found.push_back(*p);
    }
    return found;
  }

  BashTool tool_;
  ToolContext context_;
  platform::CancelFlag cancel_;
  fs::path root_;
  std::mutex mutex_;
  std::vector<ToolEvent> events_;
};

// Its time figure is checked alone: a *Heavy suite takes the one lock of heavy tests.
using BashToolHeavy = BashToolTest;

TEST(BashToolDefinition, IsWhatTheModelIsShown) {
  const BashTool tool;
  const auto& definition = tool.definition();
  EXPECT_EQ(definition.name, "bash");
  EXPECT_EQ(definition.description,
            "Run a shell command. Use with care; destructive commands require approval.");
  const json& parameters = definition.parameters;
  EXPECT_EQ(parameters.size(), 3u);
  EXPECT_EQ(parameters["type"], "object");
  EXPECT_EQ(parameters["required"], json::array({"command"}));
  std::vector<std::string> names;
  for (const auto& [name, property] : parameters["properties"].items()) {
    names.push_back(name);
    EXPECT_TRUE(property["type"].is_string()) << name;
    EXPECT_TRUE(property["description"].is_string()) << name;
  }
  // Keys come out in byte order, as every schema we build is written.
  EXPECT_EQ(names, (std::vector<std::string>{"auto_background_on_timeout", "background", "command",
                                             "cwd", "description", "disable_timeout", "env",
                                             "run_in_background", "stdin", "timeout"}));
  EXPECT_EQ(parameters["properties"]["env"]["additionalProperties"], json({{"type", "string"}}));
  EXPECT_EQ(parameters["properties"]["timeout"]["type"], "integer");
  EXPECT_EQ(tool.approval_kind(json::object()), "run_command");
}

TEST(BashToolArguments, ModeAndTimeLimit) {
  struct Case {
    json arguments;
    bool background;
    std::uint64_t timeout;
  };
  const std::vector<Case> cases = {
      {json::object(), false, 60},
      {{{"timeout", 300}}, false, 300},
      {{{"timeout", 301}}, false, 300},
      {{{"timeout", 0}}, false, 0},
      {{{"timeout", -5}}, false, 60},
      {{{"timeout", 30.0}}, false, 60},
      {{{"timeout", "30"}}, false, 60},
      {{{"timeout", 18446744073709551615ull}}, false, 300},
      {{{"run_in_background", true}}, true, 600},
      {{{"run_in_background", true}, {"timeout", 100000}}, true, 86400},
      {{{"run_in_background", false}, {"background", true}}, false, 60},
      {{{"background", true}}, true, 600},
      {{{"run_in_background", "yes"}, {"background", true}}, true, 600},
  };
  for (const auto& c : cases) {
    const BashMode mode = bash_mode(c.arguments);
    EXPECT_EQ(mode.background, c.background) << c.arguments.dump();
    EXPECT_EQ(mode.timeout_seconds, c.timeout) << c.arguments.dump();
  }
  // Each flag counts only in its own mode.
  EXPECT_FALSE(bash_mode({{"disable_timeout", true}}).disable_timeout);
  EXPECT_TRUE(bash_mode({{"disable_timeout", true}, {"background", true}}).disable_timeout);
  EXPECT_FALSE(bash_mode({{"auto_background_on_timeout", false}}).auto_background_on_timeout);
  EXPECT_TRUE(bash_mode({{"auto_background_on_timeout", 0}}).auto_background_on_timeout);
}

TEST(BashToolArguments, EnvironmentAdditions) {
  auto env = bash_env({{"env", {{"TERM", "xterm"}, {"X", 1}, {"NEW", ""}}}});
  EXPECT_EQ(env.size(), 6u);
  EXPECT_EQ(env["TERM"], "xterm");
  EXPECT_EQ(env["NEW"], "");
  EXPECT_FALSE(env.contains("X"));
  EXPECT_EQ(env["NO_COLOR"], "1");
  EXPECT_EQ(env["GIT_TERMINAL_PROMPT"], "0");
  EXPECT_EQ(env["PIP_REQUIRE_VIRTUALENV"], "false");
  EXPECT_EQ(env["PYTHONDONTWRITEBYTECODE"], "1");
  EXPECT_EQ(bash_env({{"env", "TERM=xterm"}}).at("TERM"), "dumb");
}

TEST(BashToolArguments, WorkingDirectoryAndAffectedPaths) {
  const BashTool tool;
  struct Case {
    json arguments;
    std::string path;
  };
  const std::vector<Case> cases = {
      {json::object(), "."}, {{{"cwd", "sub"}}, "./sub"},  {{{"cwd", "/abs/dir"}}, "/abs/dir"},
      {{{"cwd", 7}}, "."},   {json("not an object"), "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool.affected_paths(c.arguments),
              (std::vector<PathAccess>{{PathAccessKind::Execute, c.path}}))
        << c.arguments.dump();
  }
  EXPECT_EQ(bash_cwd({{"cwd", "../x"}}, "/work"), fs::path("/work/../x"));
}

TEST(BashToolArguments, DescriptionMadeFromTheCommand) {
  const std::string eighty(80, 'e');
  struct Case {
    std::string command;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"make   all", "make all"},
      {"  \tnpm\n test \xE3\x80\x80 -w ", "npm test -w"},  // U+3000 is white space too
      {eighty, eighty},
      {eighty + "x", std::string(77, 'e') + "..."},
      // Characters, not bytes: 81 two-byte letters are cut after 77 of them.
      {[] {
         std::string s;
         for (int i = 0; i < 81; ++i) s += "\xC3\xA9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 77; ++i) s += "\xC3\xA9";
         return s + "...";
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bash_description_from_command(c.command), c.description) << c.command;
  }
}

TEST_F(BashToolTest, RefusalsComeBeforeAnythingRuns) {
  struct Case {
    json arguments;
    std::string error;
  };
  const std::string denied = "Command matches the built-in deny-list of destructive operations";
  const std::vector<Case> cases = {
      {json::object(), "Empty command"},
      {{{"command", "   "}}, "Empty command"},
      {{{"command", 5}}, "Empty command"},
      {{{"command", "rm -rf /tmp/build"}}, denied},
      {{{"command", "RM -RF ~"}}, denied},
      {{{"command", "echo we should not shutdown"}}, denied},
      {{{"command", "sudo systemctl halted-thing"}}, denied},
      {{{"command", "echo x"}, {"run_in_background", true}},
       "description is required when run_in_background is true"},
      {{{"command", "echo x"}, {"run_in_background", true}, {"description", " \t"}},
       "description is required when run_in_background is true"},
      {{{"command", "echo x"}, {"cwd", (root_ / "outside").string()}},
       "cwd not allowed: Path " + (root_ / "outside").string() +
           " is outside allowed directories (cwd and --allow-path)"},
  };
  for (const auto& c : cases) {
    const ToolOutput output = run(c.arguments);
    EXPECT_TRUE(output.is_error) << c.arguments.dump();
    EXPECT_EQ(output.text(), c.error) << c.arguments.dump();
  }
  // The same removal with two spaces is not on the list.
  EXPECT_FALSE(bash_command_denied("rm  -rf /tmp/build"));
  EXPECT_TRUE(progress().empty());
}

TEST_F(BashToolTest, ForegroundResults) {
  struct Case {
    json arguments;
    bool is_error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"command", "printf 'a\\nb'"}}, false, "a\nb"},
      {{{"command", "echo oops >&2; exit 1"}}, true, "Exit code 1\nSTDERR:\noops"},
      {{{"command", "true"}}, false, ""},
      {{{"command", "echo out; echo err >&2"}}, false, "out\nSTDERR:\nerr"},
      {{{"command", "printf 'dos\\r\\nline\\n'"}}, false, "dos\nline"},
      {{{"command", "kill -9 $$"}}, true, "Exit code 137\n"},
      {{{"command", "cat"}, {"stdin", "one\ntwo\n"}}, false, "one\ntwo"},
      {{{"command", "cat; echo end"}, {"stdin", ""}}, false, "end"},
      {{{"command", "cat; echo end"}}, false, "end"},
      {{{"command", "pwd"}, {"cwd", "sub"}}, false, (root_ / "work" / "sub").string()},
      {{{"command", "echo \"$TERM $NO_COLOR $MINE\""}, {"env", {{"MINE", "x y"}}}},
       false,
       "dumb 1 x y"},
      {{{"command", "printf 'caf\\xc3'"}}, false, "caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const ToolOutput output = run(c.arguments);
    EXPECT_EQ(output.is_error, c.is_error) << c.arguments.dump();
    EXPECT_EQ(output.text(), c.text) << c.arguments.dump();
  }
}

TEST_F(BashToolTest, EveryLineIsPassedOnLiveInOrder) {
  const ToolOutput output = run({{"command", "echo one; echo two >&2; echo three"}});
  EXPECT_EQ(output.text(), "one\nthree\nSTDERR:\ntwo");
  std::vector<std::string> out;
  std::vector<std::string> err;
  for (const auto& p : progress()) {
    EXPECT_EQ(p.call_id, "call-1");
    EXPECT_EQ(p.status, ToolStatus::Running);
    EXPECT_NE(p.stdout_text.has_value(), p.stderr_text.has_value());
    if (p.stdout_text) out.push_back(*p.stdout_text);
    if (p.stderr_text) err.push_back(*p.stderr_text);
  }
  EXPECT_EQ(out, (std::vector<std::string>{"one\n", "three\n"}));
  EXPECT_EQ(err, (std::vector<std::string>{"two\n"}));
}

TEST_F(BashToolTest, TimeOutWithoutBackgroundKillsTheWholeGroup) {
  const ToolOutput output = run({{"command", "echo $$; sleep 100 & sleep 100"},
                                 {"timeout", 1},
                                 {"auto_background_on_timeout", false}});
  EXPECT_TRUE(output.is_error);
  const std::string text = output.text();
  ASSERT_TRUE(text.starts_with("Command timed out after 1s\n")) << text;
  EXPECT_TRUE(text.ends_with("\nSTDERR:\n")) << text;
  const pid_t group = std::stoi(text.substr(text.find('\n') + 1));
  EXPECT_TRUE(eventually([&] { return !group_exists(group); }));

  // A shell that closes its output and runs on is timed out in its wait as well.
  const ToolOutput closed = run({{"command", "echo before; exec >&- 2>&-; sleep 100"},
                                 {"timeout", 1},
                                 {"auto_background_on_timeout", false}});
  EXPECT_EQ(closed.text(), "Command timed out after 1s\nbefore\nSTDERR:\n");
}

TEST_F(BashToolHeavy, CancelKillsTheCommandAtOnce) {
  std::thread canceller([this] {
    // Once the shell has said who it is, so the group can be looked for afterwards.
    eventually([this] { return !progress().empty(); });
    cancel_.set();
  });
  [[maybe_unused]] const auto started = std::chrono::steady_clock::now();
  const ToolOutput output = run({{"command", "echo $$; sleep 100 & sleep 100"}, {"timeout", 300}});
  canceller.join();
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
#endif
  EXPECT_TRUE(output.is_error);
  const auto lines = progress();
  ASSERT_FALSE(lines.empty());
  const pid_t group = std::stoi(*lines.front().stdout_text);
  EXPECT_TRUE(eventually([&] { return !group_exists(group); }));
}

TEST_F(BashToolTest, OutputPastTheBudgetIsCutAndMarked) {
  constexpr std::size_t kBudget = 16u * 1024 * 1024;
  context_.event_sink = nullptr;  // a million kept events would only slow the test down
  // Many short lines: the line that crosses the budget is cut to what still fits (here nothing),
  // and the command, still writing, is killed.
  ToolOutput output = run({{"command", "yes 0123456789abcdef | head -c 20971520"},
                           {"auto_background_on_timeout", false}});
  EXPECT_TRUE(output.is_error);
  std::string text = output.text();
  ASSERT_TRUE(text.starts_with("Exit code 137\n")) << text.substr(0, 40);
  ASSERT_TRUE(text.ends_with(kMarker)) << text.substr(text.size() - 100);
  const std::size_t kept =
      text.size() - std::string_view("Exit code 137\n").size() - kMarker.size();
  EXPECT_GE(kept, kBudget - 17);
  EXPECT_LE(kept, kBudget - 1);

  // One endless line: held to the budget in memory and cut the same way.
  output = run({{"command", "head -c 20971520 /dev/zero | tr '\\0' a"},
                {"auto_background_on_timeout", false}});
  EXPECT_EQ(output.text(),
            "Exit code 137\n" + std::string(kBudget - 1, 'a') + std::string(kMarker));
}

TEST_F(BashToolTest, BinaryOutputIsReadToTheEnd) {
  const ToolOutput output = run({{"command", "head -c 300000 /dev/urandom; echo; echo done"}});
  EXPECT_FALSE(output.is_error);
  const std::string text = output.text();
  EXPECT_TRUE(platform::is_valid_utf8(text));
  EXPECT_TRUE(text.ends_with("\ndone")) << text.substr(text.size() - 20);
}

TEST_F(BashToolTest, LargeInputToAStreamingCommandDoesNotDeadlock) {
  // Far more than both pipes hold: the input must go in while the output comes out.
  const std::string input(8 * 1024 * 1024, 'q');
  const ToolOutput output = run({{"command", "cat"}, {"stdin", input}});
  EXPECT_FALSE(output.is_error);
  EXPECT_EQ(output.text(), input);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Numbered lines, so a lost, repeated or reordered piece of the input shows.
std::string numbered_input(std::size_t size) {
  std::string input;
  input.reserve(size + 16);
  for (std::size_t line = 0; input.size() < size; ++line) input += std::to_string(line) + '\n';
  input.resize(size);
  return input;
}

// A command that leaves input untaken, or closes it, has still run: its answer is its own output
// and exit code, never a write failure that would have the model run it again.
TEST_F(BashToolTest, InputACommandLeavesUntakenDoesNotHideItsResult) {
  struct Case {
    std::string command;
    std::size_t input_size;
    bool is_error;
    std::string text;
    std::string file;  // written by the command, checked when named
    std::string file_content;
  };
  const std::string mebibyte = numbered_input(std::size_t{1} << 20);
  const std::vector<Case> cases = {
      // Never reads, and runs on while the input pipe is full.
      {"sleep 1; echo ok > marker.txt; echo printed", mebibyte.size(), false, "printed",
       "marker.txt", "ok\n"},
      {"echo hi", 100'000, false, "hi", "", ""},
      // Reads a little of it and exits.
      {"head -c 10", mebibyte.size(), false, "0\n1\n2\n3\n4", "", ""},
      {"echo gone >&2; exit 3", mebibyte.size(), true, "Exit code 3\nSTDERR:\ngone", "", ""},
      // Closes its input and runs on: the rest of its output is still read.
      {"exec 0<&-; sleep 1; echo after", mebibyte.size(), false, "after", "", ""},
      // A command that reads it all still gets every byte.
      {"cat > got.txt", mebibyte.size(), false, "", "got.txt", mebibyte},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const ToolOutput output =
        run({{"command", c.command}, {"stdin", mebibyte.substr(0, c.input_size)}});
    EXPECT_EQ(output.is_error, c.is_error);
    EXPECT_EQ(output.text(), c.text);
    if (!c.file.empty()) {
      EXPECT_TRUE(read_text(root_ / "work" / c.file) == c.file_content) << c.file;
    }
  }
}

// Input taken whole while the command runs on leaves nothing for the call to spin on.
TEST_F(BashToolHeavy, InputTakenEarlyCostsNoTimeWhileTheCommandRunsOn) {
  const auto cpu_now = [] {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  };
  const double before = cpu_now();
  const ToolOutput output = run({{"command", "cat > /dev/null; sleep 2; echo slept"},
                                 {"stdin", std::string(std::size_t{1} << 20, 'x')}});
  const double used = cpu_now() - before;
  EXPECT_EQ(output.text(), "slept");
  std::printf("[ figures  ] calling thread: %.3f s CPU over a 2 s command\n", used);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(used, 0.5);
#endif
}

// The call's text with the task id cut out, and the id.
std::pair<std::string, std::string> split_task_id(const std::string& text) {
  const std::string prefix = "task_id: ";
  if (!text.starts_with(prefix)) return {text, ""};
  const auto end = text.find('\n');
  return {prefix + "{}" + text.substr(end), text.substr(prefix.size(), end - prefix.size())};
}

// A manager on a tasks folder of the test's own, with its own runtime.
class BashBackgroundTest : public BashToolTest {
 protected:
  void SetUp() override {
    BashToolTest::SetUp();
    runtime_ = std::make_shared<BackgroundRuntime>();
    context_.background = std::make_shared<BackgroundTaskManager>(root_ / "tasks", runtime_);
  }
  void TearDown() override {
    runtime_->shutdown();
    BashToolTest::TearDown();
  }

  // Waits for the task to end; then exactly one notice must be queued for it.
  TaskStatus finish(const std::string& id) {
    std::optional<TaskStatus> status;
    for (int i = 0; i < 3000; ++i) {
      status = context_.background->status(id);
      if (status && is_finished(*status) && context_.background->pending_count() > 0) break;
      std::this_thread::sleep_for(10ms);
    }
    auto notices = context_.background->drain_notifications();
    EXPECT_EQ(notices.size(), 1u);
    if (!notices.empty()) {
      EXPECT_NE(notices[0].find(id), std::string::npos) << notices[0];
    }
    return status.value_or(TaskStatus::Queued);
  }

  std::string stdout_of(const std::string& id) {
    auto paths = context_.background->output_paths(id);
    return paths ? read_text(paths->first) : std::string();
  }

  std::shared_ptr<BackgroundRuntime> runtime_;
};

TEST_F(BashBackgroundTest, BackgroundModeAnswersAtOnceWithTheTaskId) {
  const ToolOutput output = run({{"command", "cat; echo hi"},
                                 {"run_in_background", true},
                                 {"stdin", "never read"},
                                 {"description", " say hi "}});
  EXPECT_FALSE(output.is_error);
  const auto [text, id] = split_task_id(output.text());
  EXPECT_EQ(text,
            "task_id: {}\ndescription:  say hi \nstatus: running\nautomatic_notification: "
            "true\nnext_step: Continue your current work; the answer will arrive automatically "
            "when the task completes.\nnext_step: Use task_output with this task_id for a "
            "non-blocking status/output snapshot.\nnext_step: Use task_stop only if the task must "
            "be cancelled.");
  EXPECT_EQ(finish(id), TaskStatus::Completed);
  EXPECT_EQ(stdout_of(id), "hi\n");
}

TEST_F(BashBackgroundTest, AForegroundCommandPastItsLimitMovesToTheBackground) {
  const ToolOutput output = run({{"command", "echo first;   sleep 3; echo x"}, {"timeout", 1}});
  EXPECT_FALSE(output.is_error);
  const auto [text, id] = split_task_id(output.text());
  EXPECT_EQ(text,
            "task_id: {}\ndescription: echo first; sleep 3; echo x\nstatus: running "
            "(auto-backgrounded after the 1s foreground timeout)\nautomatic_notification: "
            "true\nnext_step: The command exceeded its foreground timeout and was moved to the "
            "background instead of being killed; it keeps running.\nnext_step: Continue your "
            "current work; the result arrives automatically when it finishes.\nnext_step: Use "
            "task_output with this task_id for a non-blocking snapshot, or task_stop to cancel "
            "it.");
  EXPECT_EQ(finish(id), TaskStatus::Completed);
  EXPECT_NE(stdout_of(id).find("x\n"), std::string::npos) << stdout_of(id);

  // A zero limit hands over anything that does not end at once.
  const ToolOutput at_once = run({{"command", "sleep 1"}, {"timeout", 0}});
  EXPECT_NE(at_once.text().find("after the 0s foreground timeout"), std::string::npos);
  EXPECT_EQ(finish(split_task_id(at_once.text()).second), TaskStatus::Completed);
}

// Neither way into the background makes a large input the command does not read its failure:
// a background command gets none, and one moved there past its limit sees the end of it.
TEST_F(BashBackgroundTest, AnInputTheCommandDoesNotReadLeavesItsBackgroundResultAlone) {
  const std::string input(std::size_t{1} << 20, 'x');
  const ToolOutput spawned = run({{"command", "sleep 1; wc -c; echo printed"},
                                  {"run_in_background", true},
                                  {"stdin", input},
                                  {"description", "count"}});
  const std::string spawned_id = split_task_id(spawned.text()).second;
  EXPECT_EQ(finish(spawned_id), TaskStatus::Completed);
  EXPECT_EQ(stdout_of(spawned_id), "0\nprinted\n");

  const ToolOutput moved =
      run({{"command", "sleep 2; echo printed"}, {"stdin", input}, {"timeout", 1}});
  EXPECT_NE(moved.text().find("after the 1s foreground timeout"), std::string::npos);
  const std::string moved_id = split_task_id(moved.text()).second;
  EXPECT_EQ(finish(moved_id), TaskStatus::Completed);
  EXPECT_EQ(stdout_of(moved_id), "printed\n");
}

// Records what would be started and refuses to start it.
class RefusingLauncher final : public platform::ProcessLauncher {
 public:
  tl::expected<platform::Process, platform::ProcessError> start(
      const platform::ProcessOptions& options) const override {
    seen = options;
    return tl::unexpected(platform::ProcessError{"no processes today", EAGAIN});
  }
  mutable platform::ProcessOptions seen;
};

TEST_F(BashToolTest, WhatIsStartedAndASpawnFailure) {
  auto launcher = std::make_shared<RefusingLauncher>();
  const BashTool tool(launcher);
  const ToolOutput output =
      tool.call({{"command", "  echo hi "}, {"stdin", 3}, {"cwd", "sub"}, {"env", {{"A", "b"}}}},
                context_, "call-1", cancel_);
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(output.text(), "Failed to spawn shell: no processes today");
  const auto& seen = launcher->seen;
  EXPECT_EQ(seen.program, platform::shell_program());
  EXPECT_EQ(seen.arguments, (std::vector<std::string>{"-c", "  echo hi "}));
  EXPECT_EQ(seen.working_dir, root_ / "work" / "sub");
  EXPECT_EQ(seen.stdin_mode, platform::StdioMode::Pipe);
  EXPECT_EQ(seen.stdout_mode, platform::StdioMode::Pipe);
  EXPECT_EQ(seen.stderr_mode, platform::StdioMode::Pipe);
  EXPECT_EQ(seen.environment.size(), 6u);
}

TEST_F(BashToolTest, ManyShortCommandsLeaveNoDescriptorOrZombie) {
  context_.event_sink = nullptr;
  // The first call makes the descriptors that stay: the cancel flag's wake-up and the pipe to
  // the watchdog of child processes.
  ASSERT_EQ(run({{"command", "true"}}).text(), "");
  const std::size_t before = open_descriptor_count();
  for (int i = 0; i < 200; ++i) {
    const ToolOutput output = run({{"command", "echo x"}});
    ASSERT_EQ(output.text(), "x");
  }
  EXPECT_EQ(open_descriptor_count(), before);
  EXPECT_EQ(zombie_children(), 0u);
}

}  // namespace
}  // namespace quorvel::agent_core
