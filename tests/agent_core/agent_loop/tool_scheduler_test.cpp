/*
 * Tests the tool scheduler's two entry points. form_wave splits pending call indices into a wave
 * and a deferred list from each call's declared path accesses, and run_waves runs entries at once
 * and returns one result per entry in entry order. The fixture builds a temporary tree with a
 * directory symlink, so conflict checks have to resolve paths. Timeline and Places are shared
 * recorders that call bodies update under a mutex and signal through a condition variable. That
 * lets tests see start and finish order, peak concurrency and thread counts. Several tests rely on
 * calls that block until a condition over all started calls holds.
 */
#include "agent_core/agent_loop/tool_scheduler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "agent_core/agent_loop/single_call.h"
#include "agent_core/tools/scripted_tool.h"
#include "platform/cancel_flag.h"

namespace quorvel::agent_core {
namespace {

namespace fs = std::filesystem;
using tool_scheduler::Entry;
using tool_scheduler::form_wave;

// Turns a path into a read access using its string form; write below does the same for writes.
PathAccess read(const fs::path& p) {
  return {PathAccessKind::Read, p.string()};
}
PathAccess write(const fs::path& p) {
  return {PathAccessKind::Write, p.string()};
}

// tmp/{dir/file.txt, dir/sibling.txt, link -> dir}
class SchedulerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name make the folder distinct per test and per concurrently running
    // test binary.
    root_ = fs::temp_directory_path() /
            ("quorvel-sched-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "dir");
    std::ofstream(root_ / "dir" / "file.txt") << "x";
    std::ofstream(root_ / "dir" / "sibling.txt") << "y";
    // link names the same folder as dir, so link/file.txt and dir/file.txt are one file under two
    // spellings.
    fs::create_directory_symlink(root_ / "dir", root_ / "link");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

TEST_F(SchedulerFixture, WavesFollowConflictingAccesses) {
  const fs::path file = root_ / "dir" / "file.txt";
  struct Case {
    std::string name;
    std::vector<std::vector<PathAccess>> accesses;
    std::vector<std::size_t> wave;
  };
  // Each case's wave lists the indices expected in the first wave. A folder write conflicts with
  // anything inside it, but dir and dir2 are compared by path component, not string prefix. In the
  // deferred case, call 1 clashes with 0 and is deferred, while call 2 overlaps only with the
  // deferred call 1, so it joins 0. Conflicts are therefore checked only against calls already in
  // the wave. A call with no accesses never conflicts, and a path that cannot be resolved is
  // compared as written.
  const std::vector<Case> cases = {
      {"three reads of one file", {{read(file)}, {read(file)}, {read(file)}}, {0, 1, 2}},
      {"read then write of one file", {{read(file)}, {write(file)}}, {0}},
      {"write of a folder, read inside it", {{write(root_ / "dir")}, {read(file)}}, {0}},
      {"write of a file, read of its sibling",
       {{write(file)}, {read(root_ / "dir" / "sibling.txt")}},
       {0, 1}},
      {"the same file through a link", {{write(file)}, {read(root_ / "link" / "file.txt")}}, {0}},
      {"a deferred call holds nothing back",
       {{write(root_ / "x")}, {write(root_ / "x"), write(root_ / "y")}, {write(root_ / "y")}},
       {0, 2}},
      {"a new file named through a link",
       {{write(root_ / "dir" / "new")}, {write(root_ / "link" / "new")}},
       {0}},
      {"no accesses never conflict", {{write(root_)}, {}, {write(root_ / "dir")}}, {0, 1}},
      {"an unresolvable path is compared as declared",
       {{write(root_ / "missing" / "deeper" / "f")}, {write(root_ / "missing" / "deeper" / "f")}},
       {0}},
      {"prefix of a name is not a parent",
       {{write(root_ / "dir")}, {write(root_ / "dir2")}},
       {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every call is pending, in call order, as indices 0..n-1.
    std::vector<std::size_t> pending(c.accesses.size());
    for (std::size_t i = 0; i < pending.size(); ++i) {
      pending[i] = i;
    }
    const auto split = form_wave(pending, c.accesses);
    EXPECT_EQ(split.wave, c.wave);
    // Checks that the split accounts for as many indices as were pending.
    EXPECT_EQ(split.wave.size() + split.deferred.size(), pending.size());
  }
}

TEST_F(SchedulerFixture, RelativeAndAbsoluteNamesOfOneNewFileConflict) {
  const fs::path before = fs::current_path();
  // The relative name resolves against the working directory. It is set to root_ here and restored
  // before the check, so the rest of the process never runs inside a folder that TearDown deletes.
  fs::current_path(root_);
  // new.txt does not exist, so the overlap has to come from resolving the relative name, not from
  // finding an existing file.
  const bool overlap =
      tool_scheduler::overlaps(write("new.txt"), write((root_ / "new.txt").string()));
  fs::current_path(before);
  EXPECT_TRUE(overlap);
}

// A pending call that records when it runs and can wait for another call to have started.
struct Timeline {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> started;
  std::vector<std::string> finished;

  // The entry is pushed under the lock and waiters are notified after it is released, so a woken
  // waiter can take the lock at once.
  void mark(std::vector<std::string>& list, const std::string& name) {
    {
      std::lock_guard lock(mutex);
      list.push_back(name);
    }
    changed.notify_all();
  }
  bool wait_started(const std::string& name) {
    std::unique_lock lock(mutex);
    // Gives up after 10 seconds and returns false rather than hanging the test when the awaited
    // call never starts.
    return changed.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::find(started.begin(), started.end(), name) != started.end();
    });
  }
};

// Marks start, runs the optional body, then marks finish, and answers with the name as both call
// id and output text. The timeline is captured by reference, so it must outlive run_waves.
Entry timed_entry(Timeline& timeline, const std::string& name, std::vector<PathAccess> accesses,
                  std::function<void()> body = {}) {
  return Entry{std::move(accesses), name, [&timeline, name, body]() {
                 timeline.mark(timeline.started, name);
                 if (body) {
                   body();
                 }
                 timeline.mark(timeline.finished, name);
                 return CallResult{name, ToolOutput::success(name)};
               }};
}

// A and C write disjoint paths, and B writes both, so B conflicts with each of them. A can only
// see C start if they run at the same time in the first wave. B copies the finished list when it
// runs, which must already hold both A and C.
TEST_F(SchedulerFixture, ConflictingCallsWaitForTheWaveAndResultsKeepCallOrder) {
  Timeline timeline;
  const fs::path x = root_ / "x";
  const fs::path y = root_ / "y";
  std::atomic<bool> a_saw_c{false};
  std::vector<std::string> done_before_b;
  std::vector<Entry> entries;
  entries.push_back(
      timed_entry(timeline, "A", {write(x)}, [&] { a_saw_c = timeline.wait_started("C"); }));
  entries.push_back(timed_entry(timeline, "B", {write(x), write(y)}, [&] {
    std::lock_guard lock(timeline.mutex);
    done_before_b = timeline.finished;
  }));
  entries.push_back(timed_entry(timeline, "C", {write(y)}));

  const auto results = tool_scheduler::run_waves(std::move(entries));
  ASSERT_EQ(results.size(), 3U);
  EXPECT_EQ(results[0].call_id, "A");
  EXPECT_EQ(results[1].call_id, "B");
  EXPECT_EQ(results[2].call_id, "C");
  EXPECT_EQ(results[1].output.text(), "B");
  EXPECT_TRUE(a_saw_c) << "A and C share the first wave";
  // A and C may finish in either order, so the list is sorted before comparing.
  std::sort(done_before_b.begin(), done_before_b.end());
  EXPECT_EQ(done_before_b, (std::vector<std::string>{"A", "C"}));
}

TEST(ToolSchedulerTest, ATaskThatThrowsBecomesThatCallsErrorResult) {
  std::vector<Entry> entries;
  // The exception's message is wrapped into that call's error output, and the following call still
  // gets its own result.
  entries.push_back(Entry{{}, "boom", []() -> CallResult { throw std::runtime_error("kaput"); }});
  entries.push_back(
      Entry{{}, "fine", tool_call::ready_result({"fine", ToolOutput::success("ok")})});
  const auto results = tool_scheduler::run_waves(std::move(entries));
  ASSERT_EQ(results.size(), 2U);
  EXPECT_EQ(results[0].call_id, "boom");
  EXPECT_TRUE(results[0].output.is_error);
  EXPECT_EQ(results[0].output.text(), "Tool execution failed: tool task panicked: kaput");
  EXPECT_EQ(results[1].output.text(), "ok");
}

// Counts the calls running at once, in all and of the subagent kind, and the process's threads.
struct Places {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t running = 0;
  std::size_t subagents = 0;
  std::size_t most = 0;
  std::size_t most_subagents = 0;
  std::size_t most_threads = 0;
  std::vector<std::string> started;

  // Reads the Linux Threads field: substr(8) drops the eight characters of "Threads:" and stoul
  // skips the leading whitespace. Returns 0 when the field is not found.
  static std::size_t thread_count() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    }
    return 0;
  }

  // A call that waits (at most a minute) until `ready` holds, then ends.
  Entry entry(const std::string& id, bool subagent, std::function<bool(Places&)> ready) {
    // Counts itself as running and raises the peaks while holding the mutex, then waits with the
    // mutex released until ready holds. A timeout gives a "gave up" error, so a scheduler that
    // never fills the batch fails the test instead of hanging.
    auto pending = [this, id, subagent, ready]() -> CallResult {
      std::unique_lock lock(mutex);
      ++running;
      if (subagent) ++subagents;
      most = std::max(most, running);
      most_subagents = std::max(most_subagents, subagents);
      // Threads are sampled at each call's start, while the most calls are alive.
      most_threads = std::max(most_threads, thread_count());
      started.push_back(id);
      changed.notify_all();
      const bool held =
          changed.wait_for(lock, std::chrono::minutes(1), [&] { return ready(*this); });
      --running;
      if (subagent) --subagents;
      changed.notify_all();
      return CallResult{id, held ? ToolOutput::success(id) : ToolOutput::error("gave up")};
    };
    // The last Entry field marks the call as a subagent call.
    return Entry{{}, id, std::move(pending), subagent};
  }
};

TEST(ToolSchedulerTest, ABatchRunsAtMostItsPlacesAndFillsThem) {
  Places places;
  std::vector<Entry> entries;
  // Every call waits until the batch is full, so a scheduler that runs fewer at once never
  // finishes its first calls; afterwards each ends as soon as it started.
  for (int i = 0; i < 200; ++i) {
    // Even-numbered calls are subagents, so half the batch competes for subagent places.
    const bool subagent = i % 2 == 0;
    entries.push_back(places.entry(std::to_string(i), subagent, [](Places& p) {
      // Once kMaxRunningCalls calls have started, the condition stays true, so every later call
      // returns as soon as it starts.
      return p.started.size() >= tool_scheduler::kMaxRunningCalls;
    }));
  }
  // The baseline thread count is taken before the scheduler starts any threads.
  const std::size_t threads_before = Places::thread_count();
  const auto results = tool_scheduler::run_waves(std::move(entries));
  ASSERT_EQ(results.size(), 200U);
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].call_id, std::to_string(i));
    EXPECT_EQ(results[i].output.text(), std::to_string(i));
  }
  // A lower peak would mean the first batch never fills and its calls time out; a higher one would
  // exceed the cap.
  EXPECT_EQ(places.most, tool_scheduler::kMaxRunningCalls);
  EXPECT_EQ(places.most_subagents, tool_scheduler::kMaxRunningSubagents);
  // Waiting calls hold no thread: one per running call at most. A thread already joined can still
  // be counted for a moment while the kernel takes it down, so a few more may show; a scheduler
  // that gave each waiting call a thread would show nearly two hundred.
  EXPECT_LE(places.most_threads, threads_before + tool_scheduler::kMaxRunningCalls + 4);
}

TEST(ToolSchedulerTest, ACallWaitingForASubagentPlaceHoldsNoLaterPlainCallBack) {
  Places places;
  std::vector<Entry> entries;
  // One subagent more than the cap, so the last subagent must wait for a place while the plain
  // call comes after it.
  const std::size_t subagents = tool_scheduler::kMaxRunningSubagents + 1;
  // The subagent calls end only once the plain call after them has started, which it can only
  // do by passing the subagent call that waits for a place.
  for (std::size_t i = 0; i < subagents; ++i) {
    entries.push_back(places.entry("agent" + std::to_string(i), true, [](Places& p) {
      return std::find(p.started.begin(), p.started.end(), "plain") != p.started.end();
    }));
  }
  entries.push_back(places.entry("plain", false, [](Places&) { return true; }));
  const auto results = tool_scheduler::run_waves(std::move(entries));
  ASSERT_EQ(results.size(), subagents + 1);
  // No call timed out, so the plain call started ahead of the waiting subagent.
  for (const auto& result : results) EXPECT_FALSE(result.output.is_error) << result.call_id;
  EXPECT_LE(places.most_subagents, tool_scheduler::kMaxRunningSubagents);
}

TEST(ToolSchedulerTest, CancelEndsTheWaitingCallsWithoutRunningTheirTools) {
  // The cancel flag is set from inside a tool body. Shared pointers keep both flags and the
  // counter alive for tool bodies still blocked after run_waves returns.
  auto cancel = std::make_shared<platform::CancelFlag>();
  // The tools outlast the calls, which answer at the cancel: released when the test ends.
  auto release = std::make_shared<platform::CancelFlag>();
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto tool = testing::scripted_tool(
      {.name = "stuck",
       .body = [cancel, release, ran](const nlohmann::json&, const ToolContext&, const std::string&,
                                      const platform::CancelFlag&) {
         // The kMaxRunningCalls-th tool run sets cancel, at which point exactly the first batch
         // has entered its tool.
         if (++*ran == static_cast<int>(tool_scheduler::kMaxRunningCalls)) cancel->set();
         // Blocks until release is set, at most a minute, so the cancelled answer is seen while
         // the tool is still running.
         release->wait_for(std::chrono::minutes(1));
         return ToolOutput::success("late");
       }});
  std::vector<Entry> entries;
  for (int i = 0; i < 40; ++i) {
    const std::string id = "c" + std::to_string(i);
    entries.push_back(
        Entry{{}, id, tool_call::execute_cancellable(tool, {}, cancel, id, "stuck", {})});
  }
  const auto results = tool_scheduler::run_waves(std::move(entries));
  // Frees the tool bodies still blocked, now that the results are in.
  release->set();
  ASSERT_EQ(results.size(), 40U);
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].call_id, "c" + std::to_string(i));
    // Running and waiting calls alike answer with the cancelled text.
    EXPECT_EQ(results[i].output.text(), tool_call::kCancelledText);
  }
  // Calls still waiting for a place when cancel was set never reached their tool.
  EXPECT_EQ(ran->load(), static_cast<int>(tool_scheduler::kMaxRunningCalls));
}

TEST(ToolSchedulerTest, NoEntriesGiveNoResults) {
  EXPECT_TRUE(tool_scheduler::run_waves({}).empty());
}

}  // namespace
}  // namespace quorvel::agent_core
