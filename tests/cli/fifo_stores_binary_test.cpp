// The built program over stores that someone replaced with a FIFO: each is left as it is, said
// once, and kept in memory for the run, which answers and ends; none is waited on, moved aside
// or written over.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/headless_fixture.h"

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;
using test_support::sse_reply;
using ::testing::HasSubstr;

// The search restarts one byte past each hit, so overlapping hits all count; the tests use this to
// require that each message appears exactly once.
std::size_t fifo_stores_count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

bool fifo_stores_is_fifo(const fs::path& path) {
  // lstat does not follow links, so a symlink to a FIFO is not counted as one; only the path
  // itself is judged.
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

class FifoStoresBinary : public HeadlessBinary {
 protected:
  void make_fifo(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // An ASSERT here returns only from this helper, not from the test, yet it still marks the test
    // failed.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    fifos_.push_back(path);
  }

  // A run that waits on a FIFO would hold the test for good: it is killed after a minute.
  testing::ProgramResult run_within(std::vector<std::string> args) {
    testing::RunningProgram child = start(std::move(args));
    // The watchdog polls every 50 ms, so it ends about 50 ms after finish returns; it is joined
    // before child goes out of scope because it captures child by reference.
    std::atomic<bool> done = false;
    std::thread watchdog([&] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!done && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // A killed run comes back with signalled set, which each test checks first so a hang reads
      // as waiting on a FIFO.
      if (!done) ::kill(child.pid(), SIGKILL);
    });
    auto result = child.finish();
    done = true;
    watchdog.join();
    return result;
  }

  void expect_fifos_left_as_they_were() const {
    for (const fs::path& fifo : fifos_) {
      EXPECT_TRUE(fifo_stores_is_fifo(fifo)) << fifo;
      // The program must not rename a FIFO aside: any name holding ".bad-" in the same folder
      // fails the test.
      for (const auto& entry : fs::directory_iterator(fifo.parent_path())) {
        EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr(".bad-")));
      }
    }
  }

  // A user's server that writes to its standard error and ends.
  void write_noisy_server() {
    fs::create_directories(config_folder());
    // The server writes to its standard error and exits with status 1, so the program tries its
    // log file, which a test may have made a FIFO.
    std::ofstream(config_folder() / "config.toml")
        << "[[mcp_servers]]\nname = \"noisy\"\ncommand = \"/bin/sh\"\n"
           "args = [\"-c\", \"echo noise >&2; exit 1\"]\n";
  }

  std::vector<fs::path> fifos_;
};

TEST_F(FifoStoresBinary, EveryStoreAFifoAtOnceIsLeftAsItIsAndTheRunAnswers) {
  const fs::path records = config_folder() / "records";
  const fs::path todos = records / "default.jsonl.todos.json";
  const fs::path goals = records / "default.jsonl.goals.json";
  const fs::path skills = records / "default.jsonl.skills.json";
  const fs::path index = records / "index.json";
  const fs::path cron = config_folder() / "cron.json";
  const fs::path consent = config_folder() / "mcp_consent.json";
  const fs::path log = config_folder() / "logs" / "mcp" / "noisy.log";
  // Seven FIFOs: five stores, the session index and the noisy server's log, each with its own
  // message below.
  for (const fs::path& path : {todos, goals, skills, index, cron, consent, log}) make_fifo(path);
  write_noisy_server();
  // The repository's server has the consent file read.
  std::ofstream(work_ / ".quorvel.toml")
      << "[[mcp_servers]]\nname = \"theirs\"\ncommand = \"/bin/true\"\n";

  // A todo kept in memory, not in its FIFO.
  provider_.enqueue(sse_reply(tool_reply(
      {{"call_todo", "todo_list", {{"action", "add"}, {"description", "write the tests"}}}})));
  provider_.enqueue(sse_reply(text_reply("Hello.")));
  const auto result = run_within({"--yes", "-p", "hi"});
  ASSERT_FALSE(result.signalled) << "the run waited on a FIFO\n" << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("Hello."));
  ASSERT_EQ(provider_.requests().size(), 2u);
  EXPECT_THAT(provider_.requests()[1].body, HasSubstr("write the tests"));

  const std::string kept_in_memory =
      " is not a regular file, so it is left as it is; this session keeps what it would hold in "
      "memory only";
  // Each of these five stores gets the same kept-in-memory message exactly once.
  for (const fs::path& store : {todos, goals, skills, cron, consent}) {
    EXPECT_EQ(fifo_stores_count(result.err, store.string() + kept_in_memory), 1u) << store;
  }
  EXPECT_EQ(fifo_stores_count(result.err, "the session index " + index.string() +
                                              " cannot be read (failed "
                                              "to read " +
                                              index.string() + ": not a regular file)"),
            1u);
  EXPECT_EQ(
      fifo_stores_count(
          result.err, log.string() + " is not a regular file, so it is left as it is and what the "
                                     "server writes on its standard error is not kept"),
      1u);
  expect_fifos_left_as_they_were();
}

TEST_F(FifoStoresBinary, InitAndDoctorEndBesideAFifo) {
  make_fifo(config_folder() / "logs" / "mcp" / "noisy.log");
  write_noisy_server();
  const auto doctor = run_within({"doctor"});
  ASSERT_FALSE(doctor.signalled) << "doctor waited on a FIFO\n" << doctor.out << doctor.err;
  // doctor still reports the server's failure and its log path, and warns about the log FIFO
  // instead of blocking on it.
  EXPECT_THAT(doctor.out, HasSubstr("1 failed: noisy (exit status 1; log "));
  EXPECT_THAT(doctor.err, HasSubstr("noisy.log is not a regular file"));

  const fs::path config = config_folder() / "config.toml";
  fs::remove(config);
  // With config.toml itself a FIFO, init must refuse with status 1, write nothing to standard
  // output and name the unreadable file.
  make_fifo(config);
  const auto init = run_within({"init"});
  ASSERT_FALSE(init.signalled) << "init waited on a FIFO\n" << init.err;
  EXPECT_EQ(init.status, 1);
  EXPECT_EQ(init.out, "");
  EXPECT_THAT(init.err, HasSubstr("failed to read " + config.string() + ": not a regular file"));
  expect_fifos_left_as_they_were();
}

}  // namespace
}  // namespace quorvel::cli
