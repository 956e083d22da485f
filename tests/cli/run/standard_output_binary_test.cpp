// The built program with a standard output that cannot be written: a full device, a descriptor
// closed before it started, a reader that goes away mid-reply.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/headless_fixture.h"

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

enum class Stdout { Full, Closed, Pipe };

// The program with its standard output as `kind` says, standard error on a pipe; for a pipe,
// the test reads it through `out_fd` and may close it early.
class OutputTarget {
 public:
  OutputTarget(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const fs::path& cwd, Stdout kind) {
    int err[2];
    int out[2] = {-1, -1};
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    if (kind == Stdout::Pipe) {
      EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    switch (kind) {
      case Stdout::Full:
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
        break;
      case Stdout::Closed:
        posix_spawn_file_actions_addclose(&actions, 1);
        break;
      case Stdout::Pipe:
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        break;
    }
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), QUORVEL_BINARY);
    std::vector<char*> arg_ptrs;
    for (auto& arg : argv) arg_ptrs.push_back(arg.data());
    arg_ptrs.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> env_ptrs;
    for (auto& entry : env_text) env_ptrs.push_back(entry.data());
    env_ptrs.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), env_ptrs.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    err_ = err[0];
    if (out[1] >= 0) ::close(out[1]);
    out_ = out[0];
  }
  ~OutputTarget() {
    close_out();
    if (err_ >= 0) ::close(err_);
  }

  // Reads standard output until it holds `text`; false at its end.
  bool read_out_until(const std::string& text) {
    while (out_text_.find(text) == std::string::npos) {
      char buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      out_text_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  void close_out() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  // Standard error to its end, then the exit status (128 + signal for a signal death).
  int finish(std::string& err_text) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(err_, buffer, sizeof buffer)) > 0;) {
      err_text.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_text_;
};

class StandardOutputBinary : public HeadlessBinary {};

// Nothing could be shown: the program says so, says where the answer went, and fails. Before,
// each of these ended with status 0 and nothing on standard error.
TEST_F(StandardOutputBinary, AFailedWriteIsToldWithTheRecordsFileAndFails) {
  const struct Case {
    const char* what;
    Stdout kind;
    bool json;
    const char* error;
  } cases[] = {
      {"full device", Stdout::Full, false, "No space left on device"},
      {"full device, JSON events", Stdout::Full, true, "No space left on device"},
      {"closed before start", Stdout::Closed, false, "Bad file descriptor"},
      {"closed before start, JSON events", Stdout::Closed, true, "Bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(config_folder() / "records");
    provider_.enqueue(test_support::sse_reply(text_reply("The answer.")));
    std::vector<std::string> args = {"-p", "the question"};
    if (c.json) args.push_back("--stream-json");
    OutputTarget program(args, env(), work_, c.kind);
    std::string err;
    EXPECT_EQ(program.finish(err), 1) << err;
    const std::string expected = std::string("cannot write to standard output: ") + c.error +
                                 "; the conversation is in " + records_file().string();
    EXPECT_THAT(err, HasSubstr(c.json ? nlohmann::json(expected).dump() : expected));
    // The user can still find the question in the records; nothing landed in another file.
    const auto lines = records();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.front().dump(), HasSubstr("the question"));
    for (const auto& entry : fs::directory_iterator(work_)) ADD_FAILURE() << entry.path();
  }
}

// The reader goes away after the first words of a reply: the run stops there, the tool call
// that follows never runs, and the program ends quietly as a program killed by SIGPIPE would.
TEST_F(StandardOutputBinary, AReaderThatGoesAwayStopsTheRunQuietly) {
  // Each event its own piece, sent slowly: the reader leaves between them.
  test_support::ScriptedReply reply;
  for (const std::string& payload : {
           test_support::text_chunk("first words "),
           test_support::text_chunk("more words "),
           test_support::tool_call_chunk(0, "call_1", "bash", R"({"command":"touch ran.txt"})"),
           test_support::finish_chunk("tool_calls"),
       }) {
    reply.pieces.push_back(test_support::sse_body({payload}, false));
  }
  reply.pieces.push_back(test_support::sse_body({}, true));
  reply.delay_before_piece = 300ms;
  provider_.enqueue(std::move(reply));
  provider_.enqueue(test_support::sse_reply(text_reply("Ran it.")));

  OutputTarget program({"-p", "go", "--yes"}, env(), work_, Stdout::Pipe);
  ASSERT_TRUE(program.read_out_until("first words"));
  program.close_out();
  std::string err;
  EXPECT_EQ(program.finish(err), 128 + SIGPIPE);
  EXPECT_THAT(err, IsEmpty());
  EXPECT_FALSE(fs::exists(work_ / "ran.txt"));
  EXPECT_EQ(provider_.requests().size(), 1u);
  ASSERT_FALSE(records().empty());
  EXPECT_THAT(records().front().dump(), HasSubstr("go"));
}

}  // namespace
}  // namespace quorvel::cli
