/*
 * Tests how ConversationContext appends its history to a records file, one encoded line per
 * message, and how prepare_for_append repairs a file whose last line is torn. The Persist fixture
 * gives each test a fresh session folder and a fake clock; the clock's time appears in the names
 * of set-aside copies. Beyond plain appends, the tests cover failures that keep messages for the
 * next call, eviction, compaction and undo cuts, real short writes under a file-size limit,
 * descriptor shortage, a randomized property over long operation sequences, and several processes
 * appending to one file at once.
 */
#include "agent_core/context/records_append.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "agent_core/context/context_fixture.h"
#include "agent_core/context/conversation_context.h"
#include "conversation/records_file.h"
#include "conversation/records_line.h"
#include "lm_bridge/content_text.h"
#include "platform/fake_clock.h"
#include "platform/notice.h"
#include "platform/unique_fd.h"
#include "support/descriptor_shortage.h"

namespace quorvel::agent_core {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Reads the whole file as bytes. A missing file reads as empty.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates or creates the file and writes the text unchanged, with no line feed added.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Besides a failed read, this fails the test when the reader reports a torn line or a missing
// final line feed, so every caller also checks that the file ends cleanly.
std::vector<Message> read_back(const fs::path& path) {
  auto read = conversation::records::read_records_file(path);
  EXPECT_TRUE(read) << (read ? "" : read.error().display());
  if (!read) return {};
  EXPECT_FALSE(read->dropped_torn_line);
  EXPECT_FALSE(read->missing_final_line_feed);
  return std::move(read->messages);
}

// Exactly the bytes persist appends for one message, used to predict file contents and sizes.
std::string line_of(const Message& message) {
  return conversation::records::encode_message_line(message) + "\n";
}

class Persist : public ::testing::Test {
 protected:
  // Only the session folder is made, so tests can write a records file before the context opens
  // it.
  void SetUp() override { fs::create_directories(records().parent_path()); }
  fs::path records() const { return dir_.path() / "session" / "records.jsonl"; }
  // The large default window keeps eviction from changing what the tests push.
  ConversationContext make(std::uint64_t window = 100000) {
    auto context = ConversationContext("sys", window).with_records_path(records());
    // The fake clock makes the timestamp in set-aside file names predictable.
    context.set_clock(clock_);
    return context;
  }

  TempDir dir_;
  platform::FakeClock clock_;
};

TEST_F(Persist, WithoutARecordsPathNothingIsWritten) {
  ConversationContext context("", 1000);
  context.push(user("q"));
  // Without a records path, persist reports success, but the message stays counted as unpersisted.
  EXPECT_TRUE(context.persist());
  EXPECT_EQ(context.unpersisted_count(), 1u);
}

TEST_F(Persist, NothingNewWritesNothing) {
  auto context = make();
  EXPECT_TRUE(context.persist());
  // With nothing to write, the file is not even created.
  EXPECT_FALSE(fs::exists(records()));
}

TEST_F(Persist, NewMessagesFollowTheOldOnesOneLineEach) {
  write_text(records(), line_of(user("from before")));
  auto context = make();
  // Restored messages count as already written, so only "hello" is appended and the count becomes
  // 2.
  context.restore_history({user("from before")});
  context.push(user("hello"));
  ASSERT_TRUE(context.persist());
  EXPECT_EQ(context.persisted_count(), 2u);
  context.push(calls({"X"}, "looking"));
  context.push(result("X", "found"));
  context.push(assistant("done"));
  ASSERT_TRUE(context.persist());
  // The count includes restored messages: 1 restored + 1 + 3.
  EXPECT_EQ(context.persisted_count(), 5u);
  EXPECT_EQ(context.unpersisted_count(), 0u);
  EXPECT_TRUE(context.persist());  // nothing more

  const std::string text = read_text(records());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  // Pins the exact line shape: the version, then a Message event with role and content parts.
  EXPECT_NE(text.find("{\"version\":1,\"event\":{\"type\":\"Message\",\"data\":{\"role\":\"user\","
                      "\"content\":[{\"type\":\"text\",\"text\":\"hello\"}]}}}\n"),
            std::string::npos);
  EXPECT_EQ(read_back(records()),
            (std::vector<Message>{user("from before"), user("hello"), calls({"X"}, "looking"),
                                  result("X", "found"), assistant("done")}));
}

TEST_F(Persist, OffloadedResultsAreWrittenAsTheirReference) {
  auto context = make();
  // The 2500-byte result is over the 2000-byte blob threshold, so the history holds a reference in
  // its place.
  ASSERT_TRUE(context.push_tool_result(result("X", std::string(2500, 'x'))));
  ASSERT_TRUE(context.persist());
  const auto back = read_back(records());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], context.history()[0]);
  // The file stores the same reference the history holds, not the 2500 bytes.
  EXPECT_TRUE(find_blob_reference(lm_bridge::message_text(back[0])));
}

TEST_F(Persist, HiddenFlagIsNotStored) {
  auto context = make();
  Message m = user("note");
  m.hidden = true;
  context.push(m);
  ASSERT_TRUE(context.persist());
  EXPECT_EQ(read_back(records()), std::vector<Message>{user("note")});
  struct stat info {};
  ::stat(records().c_str(), &info);
  // A newly created records file is readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Persist, AFailedOpenKeepsTheMessagesForTheNextCall) {
  auto context = make();
  // A folder at the file's path makes the open fail.
  fs::create_directories(records());  // a folder where the file should be
  context.push(user("a"));
  context.push(user("b"));
  const auto failed = context.persist();
  ASSERT_FALSE(failed);
  // The error is of kind Config and carries the system's message for the failed open.
  EXPECT_EQ(failed.error().kind(), AgentError::Kind::Config);
  EXPECT_NE(failed.error().text().find("Is a directory"), std::string::npos)
      << failed.error().text();
  // Nothing counts as written, so the next persist must write both messages.
  EXPECT_EQ(context.persisted_count(), 0u);

  // With the obstacle gone, the same context writes both messages without any help.
  fs::remove(records());
  ASSERT_TRUE(context.persist());
  EXPECT_EQ(read_back(records()), (std::vector<Message>{user("a"), user("b")}));
}

TEST_F(Persist, EvictedAndCompactedMessagesAreStillWrittenOnceInOrder) {
  auto context = make(1000);
  context.push(user("one"));
  ASSERT_TRUE(context.persist());
  context.push(user(std::string(2000, 'a')));
  context.push(calls({"X"}));
  context.push(result("X", std::string(2000, 'r')));
  context.push(user("two"));
  (void)context.evict_oldest(0, false);  // takes "one" (written) and the new ones (not yet)
  context.compact_with_summary("summary");
  const Message summary = context.history().back();
  context.push(assistant("after"));
  ASSERT_TRUE(context.persist());
  // The summary is written as a new message after everything it replaced.
  EXPECT_EQ(read_back(records()),
            (std::vector<Message>{user("one"), user(std::string(2000, 'a')), calls({"X"}),
                                  result("X", std::string(2000, 'r')), user("two"), summary,
                                  assistant("after")}));
  // Clearing resets the count to zero, but the file keeps its lines, so "fresh" is appended at the
  // end.
  context.clear_history();
  EXPECT_EQ(context.persisted_count(), 0u);
  context.push(user("fresh"));
  ASSERT_TRUE(context.persist());
  EXPECT_EQ(read_back(records()).back(), user("fresh"));
}

// The undo's cut: the written part of the cut turn stays in the file, the rest of it (evicted
// meanwhile or not) is never written, and what comes after is written once.
TEST_F(Persist, ACutTurnKeepsItsWrittenLinesAndNeverWritesTheRest) {
  auto context = make();
  context.push(user("kept"));
  context.push(assistant("kept answer"));
  context.push(user("undone"));
  ASSERT_TRUE(context.persist());
  context.push(calls({"X"}));
  context.push(result("X", "r"));
  context.push(assistant("late"));
  // With tool results first and target 0, only the result goes, and it was never written.
  const std::vector<Message> evicted = context.evict_oldest(0, true);  // the result, unwritten
  ASSERT_EQ(evicted.size(), 1u);
  // The call, the evicted result and "late" are unwritten.
  EXPECT_EQ(context.unpersisted_count(), 3u);

  // A cut beyond the history's end removes nothing and returns 0.
  EXPECT_EQ(context.cut_history(99), 0u);
  // Cutting to two messages removes "undone", the call and "late", and returns 3. The evicted
  // result is dropped from the pending writes as well.
  EXPECT_EQ(context.cut_history(2), 3u);
  EXPECT_EQ(context.history(), (std::vector<Message>{user("kept"), assistant("kept answer")}));
  EXPECT_EQ(context.unpersisted_count(), 0u);
  EXPECT_EQ(context.persisted_count(), 2u);
  // "sys", "kept" and "kept answer" give 3 + 4 + 11 = 18 bytes, which is 4 tokens.
  EXPECT_EQ(context.estimated_tokens(), (3 + 4 + 11) / 4u);

  context.push(user("next"));
  ASSERT_TRUE(context.persist());
  // "undone" was already written, so it stays in the file. The call, the result and "late" never
  // appear.
  EXPECT_EQ(read_back(records()), (std::vector<Message>{user("kept"), assistant("kept answer"),
                                                        user("undone"), user("next")}));
}

// A file-size limit makes the kernel cut a write short: a real torn line, not a simulated one.
class FileSizeLimit {
 public:
  // Lowers only the soft limit and saves the old one. SIGXFSZ is ignored first, so a write past
  // the limit returns short or fails with EFBIG instead of killing the test process.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // Restores the limit before the handler, so no write after this point runs under the lowered
  // limit.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
};

// A write cut short is taken out again at once, so the next line never follows a fragment and
// nothing needs setting aside; the error says which limit was hit.
TEST_F(Persist, ALineCutShortIsTakenOutAtOnceAndWrittenAgain) {
  auto context = make();
  context.push(user("first"));
  context.push(user(std::string(500, 'x')));
  context.push(user("third"));
  const auto first_size = line_of(user("first")).size();
  {
    // The first line fits, but the 500-byte line crosses the limit and is cut short.
    FileSizeLimit limit(first_size + 100);
    const auto failed = context.persist();
    ASSERT_FALSE(failed);
    // The error carries the system text for EFBIG.
    EXPECT_NE(failed.error().text().find("File too large"), std::string::npos)
        << failed.error().text();
  }
  // The fragment is gone right away: the file holds exactly the first line.
  EXPECT_EQ(read_text(records()), line_of(user("first")));
  // Outside the limit, the same context writes the two remaining messages.
  ASSERT_TRUE(context.persist());
  EXPECT_EQ(read_back(records()),
            (std::vector<Message>{user("first"), user(std::string(500, 'x')), user("third")}));
  // No set-aside copy was made, because the fragment never survived in the file.
  for (const auto& entry : fs::directory_iterator(records().parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".torn-"), std::string::npos);
  }
}

// Short of descriptors, a run must still record what it did: the file opened at the first
// append stays open, and one removed meanwhile is opened (made) again.
TEST_F(Persist, TheFileStaysOpenThroughDescriptorShortageAndIsReopenedWhenRemoved) {
  // The shortage cannot be created when the sanitizers need free descriptors.
  if (test_support::kShortageConfusesSanitizers) GTEST_SKIP() << "the sanitizers need a descriptor";
  auto context = make();
  context.push(user("before"));
  ASSERT_TRUE(context.persist());
  {
    // For its scope, this holds every free descriptor, so any new open fails with EMFILE.
    const auto shortage = test_support::use_up_descriptors();
    ASSERT_EQ(shortage.error, EMFILE);
    context.push(calls({"a", "b"}));
    context.push(result("a", "ra"));
    context.push(result("b", "rb"));
    // This succeeds only because the file opened by the first persist is still open.
    ASSERT_TRUE(context.persist());
  }
  EXPECT_EQ(read_back(records()), (std::vector<Message>{user("before"), calls({"a", "b"}),
                                                        result("a", "ra"), result("b", "rb")}));

  // After the removal, the kept descriptor points at the deleted file, so persist must notice it
  // and create a new one holding only the new message.
  fs::remove(records());
  context.push(user("after"));
  ASSERT_TRUE(context.persist());
  EXPECT_EQ(read_back(records()), std::vector<Message>{user("after")});
}

TEST_F(Persist, UnreadableTornTailIsMovedAsideBeforeTheFirstAppend) {
  const std::string good = line_of(user("kept"));
  // A whole line followed by a fragment that cannot be parsed.
  write_text(records(), good + "{\"version\":1,\"ev");
  auto context = make();
  context.push(user("new"));
  std::vector<std::string> told;
  // Notices are collected through the sink and unset right after persist, so no other test sees
  // this lambda.
  platform::set_notice_sink([&](std::string_view text) { told.emplace_back(text); });
  const auto persisted = context.persist();
  platform::set_notice_sink(nullptr);
  ASSERT_TRUE(persisted);
  ASSERT_EQ(told.size(), 1u);
  // The single notice names the side file: the records name, ".torn-", and a timestamp from the
  // fake clock.
  EXPECT_NE(told[0].find("records.jsonl.torn-20231114T221320Z"), std::string::npos) << told[0];
  EXPECT_EQ(context.tail_check().repair, records::TailRepair::SetAside);
  // The file is truncated back to the good line before the new one is appended.
  EXPECT_EQ(read_text(records()), good + line_of(user("new")));
  const fs::path side = dir_.path() / "session" / "records.jsonl.torn-20231114T221320Z";
  EXPECT_EQ(read_text(side), "{\"version\":1,\"ev");
  struct stat info {};
  ::stat(side.c_str(), &info);
  // The side copy gets the same owner-only mode as the records file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Persist, ReadableTornTailOnlyGetsItsLineFeed) {
  // A complete line without its final line feed.
  const std::string good = conversation::records::encode_message_line(user("whole"));
  write_text(records(), good);
  auto context = make();
  context.push(user("new"));
  ASSERT_TRUE(context.persist());
  // Because the line parses, only a line feed is added before the new line, and no side copy is
  // made.
  EXPECT_EQ(read_text(records()), good + "\n" + line_of(user("new")));
  for (const auto& entry : fs::directory_iterator(records().parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".torn-"), std::string::npos);
  }
}

TEST(PrepareForAppend, TailShapes) {
  TempDir dir;
  platform::FakeClock clock;
  const fs::path path = dir.path() / "r.jsonl";
  struct Row {
    const char* name;
    std::optional<std::string> content;
    records::TailRepair repair;
    std::string after;
  };
  const std::string line = line_of(user("a"));
  // The torn part is 200000 bytes, so finding the last whole line needs more than one chunk.
  const std::string long_torn = line + std::string(200000, 'z');  // longer than one scan chunk
  // A missing or empty file needs nothing. A tail of blanks is reported as Terminated and left as
  // it was. A torn tail is set aside, and the file is cut back to its last whole line, or emptied
  // if it had none.
  const std::vector<Row> rows = {
      {"missing", std::nullopt, records::TailRepair::None, ""},
      {"empty", "", records::TailRepair::None, ""},
      {"terminated", line, records::TailRepair::None, line},
      {"blank_tail", line + "  ", records::TailRepair::Terminated, line + "  "},
      {"only_torn", "{\"ver", records::TailRepair::SetAside, ""},
      {"long_torn", long_torn, records::TailRepair::SetAside, line},
  };
  for (const auto& row : rows) {
    fs::remove(path);
    // The missing row writes nothing, so the call sees no file at all.
    if (row.content) write_text(path, *row.content);
    const auto check = records::prepare_for_append(path, clock);
    ASSERT_TRUE(check) << row.name;
    EXPECT_EQ(check->repair, row.repair) << row.name;
    // A side copy is reported exactly when the repair is SetAside.
    EXPECT_EQ(check->torn_copy.has_value(), row.repair == records::TailRepair::SetAside);
    if (row.content) {
      EXPECT_EQ(read_text(path), row.after) << row.name;
    }
    // Advancing the clock gives each row's side copy a different name.
    clock.advance(std::chrono::seconds(1));
  }
}

// Any mix of pushes, evictions, compactions, clears and persists (some of them cut short by
// the disk) leaves every pushed message in the file exactly once, in push order.
TEST(PersistProperty, EveryMessageOnceAndInOrder) {
  // Counts persists that failed under the file-size limit, across all seeds.
  int failed_persists = 0;
  int torn_lines_set_aside = 0;
  for (unsigned seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(seed);
    TempDir dir;
    const fs::path path = dir.path() / "records.jsonl";
    // A 3000-token window gives a budget of 2700 tokens, small enough that the random pushes
    // trigger eviction often.
    auto context = ConversationContext("system", 3000).with_records_path(path);
    std::mt19937 random(seed);
    // pick(n) yields a value from 0 to n - 1.
    auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    std::vector<Message> expected;
    int ids = 0;
    for (int op = 0; op < 160; ++op) {
      // Of ten outcomes: three push a user, one pushes a call and its result, one evicts, one
      // enforces, one compacts, clears or notes, two persist, and one persists under a file-size
      // limit.
      switch (pick(10)) {
        case 0:
        case 1:
        case 2: {
          Message m = user(std::string(pick(3000), static_cast<char>('a' + pick(26))));
          expected.push_back(m);
          context.push(std::move(m));
          break;
        }
        case 3: {
          const std::string id = fmt::format("c{}", ids++);
          Message a = calls({id}, pick(2) ? "thinking" : "");
          expected.push_back(a);
          context.push(std::move(a));
          ASSERT_TRUE(context.push_tool_result(result(id, std::string(pick(4000), 'r'))));
          // The history's copy is expected, because a long result may be stored as a blob
          // reference instead of its text.
          expected.push_back(context.history().back());
          break;
        }
        case 4:
          (void)context.evict_oldest(pick(static_cast<unsigned>(context.estimated_tokens()) + 1),
                                     pick(2) == 0);
          break;
        case 5:
          context.enforce_limit();
          break;
        case 6:
          if (pick(3) == 0) {
            context.compact_with_summary(fmt::format("summary {}", op));
            expected.push_back(context.history().back());
          } else if (pick(4) == 0) {
            // Clearing adds nothing to the expected list; earlier messages must still appear in
            // the file.
            context.clear_history();
          } else {
            context.push(system(fmt::format("note {}", op)));
            expected.push_back(context.history().back());
          }
          break;
        case 7:
        case 8:
          ASSERT_TRUE(context.persist());
          break;
        default: {
          // The limit is measured from the current size, so each limited persist can still write
          // some bytes and may end inside a line.
          const auto size = fs::exists(path) ? fs::file_size(path) : 0;
          FileSizeLimit limit(size + pick(3000));
          if (!context.persist()) ++failed_persists;
          break;
        }
      }
    }
    // A final unlimited persist must write whatever is left.
    ASSERT_TRUE(context.persist());
    EXPECT_EQ(context.unpersisted_count(), 0u);
    const auto back = read_back(path);
    ASSERT_EQ(back.size(), expected.size());
    // Comparison is by index, so a lost, repeated or reordered message fails at its position.
    for (std::size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i], expected[i]) << i;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().find(".torn-") != std::string::npos) {
        ++torn_lines_set_aside;
      }
    }
  }
  // The sequences did exercise writes cut short, and each was taken out at once.
  EXPECT_GT(failed_persists, 0);
  EXPECT_EQ(torn_lines_set_aside, 0);
}

// Runs `body(i)` in `count` child processes that all start their work at once (they wait on a
// pipe that the parent closes); the number of children whose body failed.
int run_at_once(int count, const std::function<bool(int)>& body,
                const std::function<void()>& before_release = {}) {
  int gate[2];
  // If the pipe cannot be made, no child runs and all of them count as failed.
  if (::pipe(gate) != 0) return count;
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    // Each child closes its copy of the write end, so its read returns end-of-file once the parent
    // closes its own.
    if (pid == 0) {
      ::close(gate[1]);
      char byte;
      // read is retried only on EINTR; any other result, including end-of-file, releases the
      // child.
      while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(body(i) ? 0 : 1);
    }
    // A failed fork returns -1, which is stored like a child's pid and waited on below.
    children.push_back(pid);
  }
  ::close(gate[0]);
  // before_release runs while every child is blocked on the pipe.
  if (before_release) before_release();
  ::close(gate[1]);
  int failed = 0;
  for (const pid_t pid : children) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that exits nonzero or is killed by a signal counts as failed. The exit status is all
    // a child reports, so bodies that need to report more write files.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  return failed;
}

// Counts the files whose names contain ".torn-", that is, the set-aside copies.
int count_torn_copies(const fs::path& folder) {
  int copies = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().find(".torn-") != std::string::npos) ++copies;
  }
  return copies;
}

// Each call builds a fresh context, as a separate run would, and its window of 1 << 30 keeps
// eviction from removing the message.
bool persist_one(const fs::path& path, Message message) {
  auto context = ConversationContext("sys", 1u << 30).with_records_path(path);
  context.push(std::move(message));
  return context.persist().has_value();
}

// A line that another run is still writing is not a torn tail: runs that start on the session
// meanwhile wait for it instead of cutting it off. The short runs keep starting until the long
// line is in, so many of them start while it is being written.
TEST(RecordsRaceHeavy, RunsStartingDuringALongLineLeaveItWhole) {
  TempDir dir;
  const fs::path path = dir.path() / "default.jsonl";
  const fs::path done = dir.path() / "long-line-done";
  // A 30 MiB reply, so its single write takes long enough for other runs to start during it.
  const Message long_reply = assistant(std::string(std::size_t{30} << 20, 'L'));
  ASSERT_TRUE(persist_one(path, user("start")));
  constexpr int kShortRuns = 12;
  constexpr int kMaxRunsEach = 400;
  // Child 0 writes the long line; the others append short lines over and over.
  const int failed = run_at_once(kShortRuns + 1, [&](int i) {
    if (i == 0) {
      const bool ok = persist_one(path, long_reply);
      // The marker is written only after the long line's persist returns.
      write_text(done, "");
      return ok;
    }
    int runs = 0;
    // Each short writer makes at least three runs, even when the long line finishes first, and
    // stops after 400 at most.
    while (runs < kMaxRunsEach && (runs < 3 || !fs::exists(done))) {
      if (!persist_one(path, user(fmt::format("short {} {}", i, runs)))) return false;
      ++runs;
    }
    // The run count goes to a file, because the child's exit status can only say pass or fail.
    write_text(dir.path() / fmt::format("runs-{}", i), std::to_string(runs));
    return true;
  });
  EXPECT_EQ(failed, 0);
  const auto back = read_back(path);
  // "start" and the long reply, plus every short run counted below.
  std::size_t expected = 2;
  for (int i = 1; i <= kShortRuns; ++i) {
    const int runs = std::stoi(read_text(dir.path() / fmt::format("runs-{}", i)));
    expected += static_cast<std::size_t>(runs);
    for (int run = 0; run < runs; ++run) {
      ASSERT_EQ(std::count(back.begin(), back.end(), user(fmt::format("short {} {}", i, run))), 1)
          << i << " " << run;
    }
  }
  EXPECT_EQ(back.size(), expected);
  EXPECT_EQ(std::count(back.begin(), back.end(), long_reply), 1);
  // No run took the long line in progress for a torn tail and set it aside.
  EXPECT_EQ(count_torn_copies(dir.path()), 0);
}

// Two resumes of a file with a really torn tail: the fragment is set aside once, and neither run
// truncates away the other's lines.
TEST(RecordsRaceHeavy, RunsResumingATornFileAtOnceSetItAsideOnce) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const fs::path path = dir.path() / "s.jsonl";
    // A whole line followed by a fragment, so every run's first append finds a torn tail.
    write_text(path, line_of(user("kept")) + "{\"version\":1,\"ev");
    constexpr int kRuns = 6;
    const int failed = run_at_once(kRuns, [&](int i) {
      auto context = ConversationContext("sys", 100000).with_records_path(path);
      context.push(user(fmt::format("prompt {}", i)));
      context.push(assistant(fmt::format("answer {}", i)));
      return context.persist().has_value();
    });
    EXPECT_EQ(failed, 0);
    const auto back = read_back(path);
    // The kept line plus two lines from each of the six runs.
    EXPECT_EQ(back.size(), 1u + 2 * kRuns);
    for (int i = 0; i < kRuns; ++i) {
      EXPECT_EQ(std::count(back.begin(), back.end(), user(fmt::format("prompt {}", i))), 1);
    }
    // Exactly one run set the fragment aside.
    EXPECT_EQ(count_torn_copies(dir.path()), 1);
  }
}

}  // namespace
}  // namespace quorvel::agent_core
