/*
 * Tests the session store, which keeps an index of sessions as a JSON file in a records folder and
 * rewrites it whenever a session is touched, titled or listed. Each test gets a fresh temporary
 * folder and a fake clock fixed at a known instant, so the timestamps in the written text can be
 * checked exactly. A typical test loads a store, changes it, then loads the folder again to see
 * what was written. Other tests cover damaged or unreadable index files, id and path rules, and
 * several stores or processes writing at once. The heavy tests fork many processes or build very
 * large indexes to check merging, the size limit and write cost.
 */
#include "cli/session/session_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>
#include <vector>

#include "platform/fake_clock.h"
#include "platform/files.h"
#include "platform/notice.h"

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::HasSubstr;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every test runs in its own folder under the system temp directory, and TearDown removes it with
// everything the store wrote.
class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the six X's inside the buffer itself, so the buffer must be writable; dir_
    // then takes the name it produced.
    std::string pattern = (fs::temp_directory_path() / "sessions-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // load is always given dir_/records, and the index file lives inside that folder.
  fs::path index() const { return dir_ / "records" / "index.json"; }
  // A broken index is renamed to a name that starts with "index.json.bad-"; only that prefix is
  // checked.
  std::vector<fs::path> set_aside_files() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir_ / "records")) {
      if (entry.path().filename().string().starts_with("index.json.bad-")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  fs::path dir_;
  // 1,738,310,709 s after the epoch shows in the expected text below as 2025-01-31T08:05:09Z.
  platform::FakeClock clock_{platform::FakeClock::system_time{std::chrono::seconds{1'738'310'709}}};
};

// A second touch of a session already listed updates it in its place and keeps its creation time.
TEST_F(SessionStoreTest, FirstRunThenSecondRunKeepsCreationAndPlace) {
  auto store = SessionStore::load(dir_ / "records", clock_);
  EXPECT_TRUE(store.entries().empty());
  // The first touch creates the index file even though no folder existed; entries are written in
  // the order they were added.
  ASSERT_TRUE(store.touch("default", "", "r/default.jsonl", "kimi", "kimi-k2"));
  ASSERT_TRUE(store.touch("work", "work", "r/work.jsonl", "glm", "glm-4.6"));
  // Whole-second times are written with no fraction, an empty title is still written as a field,
  // and the text ends at "]" with no trailing newline.
  EXPECT_EQ(slurp(index()),
            "[\n"
            "  {\n"
            "    \"id\": \"default\",\n"
            "    \"display_title\": \"\",\n"
            "    \"records_path\": \"r/default.jsonl\",\n"
            "    \"created_at\": \"2025-01-31T08:05:09Z\",\n"
            "    \"last_active_at\": \"2025-01-31T08:05:09Z\",\n"
            "    \"provider\": \"kimi\",\n"
            "    \"model\": \"kimi-k2\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"work\",\n"
            "    \"display_title\": \"work\",\n"
            "    \"records_path\": \"r/work.jsonl\",\n"
            "    \"created_at\": \"2025-01-31T08:05:09Z\",\n"
            "    \"last_active_at\": \"2025-01-31T08:05:09Z\",\n"
            "    \"provider\": \"glm\",\n"
            "    \"model\": \"glm-4.6\"\n"
            "  }\n"
            "]");

  // 250 ms later the fraction appears: 08:05:09 becomes 08:05:09.250Z on last_active_at, while
  // created_at stays at the first touch.
  clock_.advance(250ms);
  ASSERT_TRUE(store.touch("default", "", "other.jsonl", "openai", "gpt"));
  auto reloaded = SessionStore::load(dir_ / "records", clock_);
  const auto entries = reloaded.entries();
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].id, "default");
  EXPECT_EQ(entries[0].records_path, "other.jsonl");
  EXPECT_EQ(platform::format_rfc3339(entries[0].created_at), "2025-01-31T08:05:09Z");
  EXPECT_EQ(platform::format_rfc3339(entries[0].last_active_at), "2025-01-31T08:05:09.250Z");
  EXPECT_EQ(reloaded.sorted_keys().front().id, "default");
  EXPECT_EQ(reloaded.find_session_entry("work")->model, "glm-4.6");
  // Lookup by id is case-sensitive: "Work" does not match "work".
  EXPECT_FALSE(reloaded.find_session_entry("Work"));
}

TEST_F(SessionStoreTest, TitlesOnlyForKnownSessions) {
  auto store = SessionStore::load(dir_ / "records", clock_);
  // A title for an unknown id is not an error, but nothing is written, so no index file appears.
  ASSERT_TRUE(store.set_title("nobody", "x"));
  EXPECT_FALSE(fs::exists(index()));
  ASSERT_TRUE(store.touch("s", "s", "s.jsonl", "kimi", "m"));
  clock_.advance(1s);
  // set_title also counts as activity: one second later last_active_at moves from 08:05:09 to
  // 08:05:10.
  ASSERT_TRUE(store.set_title("s", "My title"));
  EXPECT_EQ(store.find_session_entry("s")->display_title, "My title");
  EXPECT_THAT(slurp(index()), HasSubstr("\"last_active_at\": \"2025-01-31T08:05:10Z\""));
}

TEST_F(SessionStoreTest, ReadFormAcceptsOrderExtrasArraysAndOffsets) {
  fs::create_directories(dir_ / "records");
  // Whitespace around the array, keys in any order, unknown keys with nested values, and entries
  // given as a seven-element array in field order are all read.
  std::ofstream(index()) << R"( [
    {"model": "m", "provider": "p", "last_active_at": "2025-01-31T10:05:09+02:00",
     "created_at": "2025-01-31T08:05:09.000000100Z", "records_path": "a.jsonl",
     "display_title": "", "id": "a", "extra": [1, {"x": null}]},
    ["a", "second of a", "b.jsonl", "2025-01-31T08:05:09Z", "2025-01-31T08:05:09Z", "p", "m"]
  ] )";
  auto store = SessionStore::load(dir_ / "records", clock_);
  const auto entries = store.entries();
  ASSERT_EQ(entries.size(), 2U);
  // The +02:00 offset is turned into UTC, so 10:05:09+02:00 reads as 08:05:09Z.
  EXPECT_EQ(platform::format_rfc3339(entries[0].last_active_at), "2025-01-31T08:05:09Z");
  // A fraction of 100 ns survives reading and formatting, which shows times are kept to the
  // nanosecond.
  EXPECT_EQ(platform::format_rfc3339(entries[0].created_at), "2025-01-31T08:05:09.000000100Z");
  EXPECT_EQ(store.find_session_entry("a")->records_path, "a.jsonl");
  ASSERT_TRUE(store.touch("a", "", "c.jsonl", "p", "m"));
  // Unknown keys are dropped when the store writes the file back.
  EXPECT_THAT(slurp(index()), ::testing::Not(HasSubstr("extra")));
  // The array-form entry shares the id "a" and still keeps its own title after the rewrite.
  EXPECT_EQ(SessionStore::load(dir_ / "records", clock_).entries()[1].display_title, "second of a");
}

// Where two entries share an id, changes reach only the first; the second must survive byte for
// byte.
TEST_F(SessionStoreTest, OfTwoEntriesOfOneIdOnlyTheFirstChanges) {
  const platform::UtcTime then = *platform::parse_rfc3339("2025-01-01T00:00:00.5Z");
  const SessionEntry first{"a", "first", "a.jsonl", then, then, "p", "m"};
  SessionEntry second = first;
  second.display_title = "second";
  second.records_path = "b.jsonl";
  const SessionEntry other{"o", "", "o.jsonl", then, then, "p", "m"};
  fs::create_directories(dir_ / "records");
  std::ofstream(index(), std::ios::binary) << *write_session_index({first, second, other});
  const std::string second_text = *write_session_index({second});

  auto store = SessionStore::load(dir_ / "records", clock_);
  clock_.advance(1s);
  ASSERT_TRUE(store.touch("a", "", "c.jsonl", "q", "n"));
  ASSERT_TRUE(store.set_title("a", "renamed"));
  EXPECT_EQ(store.find_session_entry("a")->display_title, "renamed");

  // The one-entry text starts with "[\n" and ends with "\n]", so cutting two characters from each
  // end leaves the object as the writer lays it out.
  const std::string written = slurp(index());
  // The second entry's object, as it was written alone, stands unchanged in the file.
  const std::string second_object = second_text.substr(2, second_text.size() - 4);
  EXPECT_THAT(written, HasSubstr(second_object));
  const auto entries = SessionStore::load(dir_ / "records", clock_).entries();
  ASSERT_EQ(entries.size(), 3U);
  EXPECT_EQ(entries[0].records_path, "c.jsonl");
  EXPECT_EQ(entries[0].display_title, "renamed");
  // The first entry keeps its half-second creation time even though it was touched and renamed.
  EXPECT_EQ(entries[0].created_at, first.created_at);
  EXPECT_EQ(entries[1], second);
  EXPECT_EQ(entries[2], other);
}

// add_if_recorded lists a session only once its records file holds a complete line ending in a
// newline.
TEST_F(SessionStoreTest, ASessionIsListedOnceItsRecordsHoldALine) {
  const fs::path records = dir_ / "s.jsonl";
  auto store = SessionStore::load(dir_ / "records", clock_);
  struct Case {
    const char* records_text;  // nullptr: no file
    bool listed;
  };
  // The cases run in order against one file: missing, then empty, then a torn line with no
  // newline, each unlisted and writing no index; only the full line lists it.
  for (const Case c : {Case{nullptr, false}, Case{"", false}, Case{"{\"torn", false},
                       Case{"{\"version\":1}\n", true}}) {
    // Each case truncates the file and writes its text afresh.
    if (c.records_text) std::ofstream(records, std::ios::binary) << c.records_text;
    auto added = store.add_if_recorded("s", "s", records, "p", "m");
    // The result carries an error on failure; otherwise its value says whether the session was
    // newly listed.
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(*added, c.listed) << (c.records_text ? c.records_text : "no file");
    EXPECT_EQ(fs::exists(index()), c.listed);
  }
  const auto entry = SessionStore::load(dir_ / "records", clock_).find_session_entry("s");
  ASSERT_TRUE(entry);
  // The records path is stored exactly as it was passed in.
  EXPECT_EQ(entry->records_path, records);
  EXPECT_EQ(entry->display_title, "s");

  // A listed session is left as it is: nothing changes, nothing is written.
  fs::remove(index());
  clock_.advance(1s);
  // With the session already listed the call returns false and writes nothing, so the deleted
  // index stays absent and the old title stays.
  ASSERT_EQ(store.add_if_recorded("s", "other", records, "q", "n"), false);
  EXPECT_FALSE(fs::exists(index()));
  EXPECT_EQ(store.find_session_entry("s")->display_title, "s");

  // A pipe is no records file, and looking at one does not block.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  // A FIFO never counts as recorded, and the check returns instead of waiting for a writer to open
  // the pipe.
  EXPECT_FALSE(records_hold_a_line(dir_ / "pipe"));
}

TEST_F(SessionStoreTest, AnIdThatNamesItsRecordsFileStaysInTheRecordsFolder) {
  for (const std::string& id :
       {std::string(""), std::string("."), std::string(".."), std::string("../escaped"),
        std::string(".hidden"), std::string("a/b"), std::string("/abs"), std::string("a\0b", 3)}) {
    const auto refused = check_session_id(std::nullopt, id);
    ASSERT_FALSE(refused) << id;
    EXPECT_THAT(refused.error(), ::testing::StartsWith("invalid session id \""));
    EXPECT_THAT(refused.error(), HasSubstr("must not be empty, start with \".\" or hold \"/\""));
    // With a records option the id names no file.
    EXPECT_TRUE(check_session_id(fs::path("r.jsonl"), id));
  }
  // The NUL is shown as \0 in the message; "invalid session id \"a\\0b\": " is exactly 27
  // characters.
  EXPECT_EQ(check_session_id(std::nullopt, "a\0b"s).error().substr(0, 27),
            "invalid session id \"a\\0b\": ");
  // Spaces, non-ASCII UTF-8, inner or trailing dots, a leading dash and a backslash are all
  // allowed.
  for (const std::string id : {"default", "my session", "séance", "a.b", "a..", "-x", "a\\b"}) {
    EXPECT_TRUE(check_session_id(std::nullopt, id)) << id;
  }
  // The index could not list it, with or without a records option.
  for (const auto& records : {std::optional<fs::path>(), std::optional<fs::path>("r.jsonl")}) {
    // A lone 0xE9 byte is not valid UTF-8; the message shows it as \x{e9} and the id is refused
    // even with a records option.
    const auto refused = check_session_id(records, "caf\xe9");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "invalid session id \"caf\\x{e9}\": the session index keeps ids as text, so it "
              "must be valid UTF-8");
  }
  // Giving no session id at all is accepted.
  EXPECT_TRUE(check_session_id(std::nullopt, std::nullopt));
}

TEST_F(SessionStoreTest, BrokenIndexIsSetAsideNotLost) {
  // Each text breaks a different rule: a top level that is not an array, missing fields, an array
  // entry one field short, a repeated key, a null id, an unparseable time, text after the array,
  // and bytes that are not UTF-8.
  const char* broken[] = {
      "{}",
      "[{\"id\": \"a\"}]",
      "[[\"a\", \"\", \"p\", \"2025-01-31T08:05:09Z\", \"2025-01-31T08:05:09Z\", \"p\"]]",
      "[{\"id\": \"a\", \"id\": \"b\", \"display_title\": \"\", \"records_path\": \"\", "
      "\"created_at\": \"2025-01-31T08:05:09Z\", \"last_active_at\": \"2025-01-31T08:05:09Z\", "
      "\"provider\": \"\", \"model\": \"\"}]",
      "[{\"id\": null, \"display_title\": \"\", \"records_path\": \"\", "
      "\"created_at\": \"2025-01-31T08:05:09Z\", \"last_active_at\": \"2025-01-31T08:05:09Z\", "
      "\"provider\": \"\", \"model\": \"\"}]",
      "[{\"id\": \"a\", \"display_title\": \"\", \"records_path\": \"\", "
      "\"created_at\": \"yesterday\", \"last_active_at\": \"2025-01-31T08:05:09Z\", "
      "\"provider\": \"\", \"model\": \"\"}]",
      "[] x",
      "[\"\xff\"]",
  };
  for (const char* text : broken) {
    // The folder is rebuilt for every case so exactly one set-aside file can be expected.
    fs::remove_all(dir_ / "records");
    fs::create_directories(dir_ / "records");
    std::ofstream(index(), std::ios::binary) << text;
    auto store = SessionStore::load(dir_ / "records", clock_);
    EXPECT_TRUE(store.entries().empty()) << text;
    const auto aside = set_aside_files();
    ASSERT_EQ(aside.size(), 1U) << text;
    // The set-aside copy holds the original bytes unchanged.
    EXPECT_EQ(slurp(aside[0]), text);
    ASSERT_TRUE(store.touch("new", "", "n.jsonl", "p", "m"));
    // After a broken index the first touch starts a fresh index holding only the new session.
    EXPECT_EQ(SessionStore::load(dir_ / "records", clock_).entries().size(), 1U);
  }
}

// Both stores load the empty folder before either writes, yet neither write drops the other's
// session.
TEST_F(SessionStoreTest, TwoProcessesKeepEachOthersSessions) {
  auto first = SessionStore::load(dir_ / "records", clock_);
  auto second = SessionStore::load(dir_ / "records", clock_);
  ASSERT_TRUE(first.touch("one", "", "1.jsonl", "p", "m"));
  ASSERT_TRUE(second.touch("two", "", "2.jsonl", "p", "m"));
  // Touching "one" again from the first store keeps "two", which it never loaded, so each write
  // works from the file as it is at that moment.
  ASSERT_TRUE(first.touch("one", "", "1b.jsonl", "p", "m"));
  const auto entries = SessionStore::load(dir_ / "records", clock_).entries();
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].records_path, "1b.jsonl");
  EXPECT_EQ(entries[1].id, "two");
}

// What another run wrote since this one loaded counts: a session it listed is not listed again,
// and its creation time stays.
TEST_F(SessionStoreTest, ListedAndCreatedAreDecidedAgainstTheFileAsItIsNow) {
  // late loads before early writes, so what late holds in memory never includes "s".
  auto late = SessionStore::load(dir_ / "records", clock_);
  auto early = SessionStore::load(dir_ / "records", clock_);
  // The time is cast to nanoseconds so it compares exactly with the stored created_at.
  const platform::UtcTime first_run =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.now());
  ASSERT_TRUE(early.touch("s", "s", "s.jsonl", "p", "m"));
  clock_.advance(5s);

  // The records file now holds a complete line, so only the index written by early keeps
  // add_if_recorded from listing "s" again.
  std::ofstream(dir_ / "s.jsonl", std::ios::binary) << "{}\n";
  const std::string before = slurp(index());
  EXPECT_EQ(late.add_if_recorded("s", "other", dir_ / "s.jsonl", "q", "n"), false);
  EXPECT_EQ(slurp(index()), before);
  // Its answer also refreshes late's view: the title is the one early wrote, not "other".
  EXPECT_EQ(late.find_session_entry("s")->display_title, "s");

  // late's touch keeps the creation time early wrote and moves last_active_at 5 s on.
  ASSERT_TRUE(late.touch("s", "s", "s2.jsonl", "p", "m"));
  const auto entries = SessionStore::load(dir_ / "records", clock_).entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].created_at, first_run);
  EXPECT_EQ(entries[0].last_active_at, first_run + 5s);
  EXPECT_EQ(entries[0].records_path, "s2.jsonl");
}

// An index that exists but cannot be read is neither moved nor written over; the user is told
// once what to do.
TEST_F(SessionStoreTest, AnUnreadableIndexIsLeftAlone) {
  std::vector<std::string> notices;
  // The sink collects notices so the test can count them; it is reset before the checks.
  platform::set_notice_sink([&](std::string_view text) { notices.emplace_back(text); });
  // A folder at the index path exists but cannot be read as a file.
  fs::create_directories(index());
  auto store = SessionStore::load(dir_ / "records", clock_);
  auto refused = store.touch("s", "", "s.jsonl", "p", "m");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("failed to write session index: cannot read it"));
  // A second write is refused too, yet the notice below appears only once.
  EXPECT_FALSE(store.touch("t", "", "t.jsonl", "p", "m"));
  platform::set_notice_sink(nullptr);
  // The folder is neither replaced nor set aside.
  EXPECT_TRUE(fs::is_directory(index()));
  EXPECT_TRUE(set_aside_files().empty());
  ASSERT_EQ(notices.size(), 1U);
  EXPECT_THAT(notices[0], HasSubstr("cannot be read"));
  EXPECT_THAT(notices[0], HasSubstr("move it away to start a new index"));
  // The sessions are kept for this process all the same.
  EXPECT_EQ(store.entries().size(), 2U);
}

TEST_F(SessionStoreTest, UnwritablePathsAndFolders) {
  auto store = SessionStore::load(dir_ / "records", clock_);
  // The 0xFF byte makes the path impossible to write as UTF-8 text; the write fails but the entry
  // stays in memory.
  auto bad = store.touch("x", "", fs::path("bad\xff.jsonl"), "p", "m");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), HasSubstr("failed to serialize session index: "));
  EXPECT_TRUE(store.find_session_entry("x"));

  // With a records option the index sits beside that file, and a bare file name gives an empty
  // folder, meaning the current one.
  EXPECT_EQ(session_index_folder(fs::path("bare.jsonl"), fs::path("/app"), "/cwd"), "");
  EXPECT_EQ(session_index_folder(fs::path("d/r.jsonl"), fs::path("/app"), "/cwd"), "d");
  // Without an option the folder is the app folder plus "records", or the working folder plus
  // ".quorvel/records" when no app folder is given.
  EXPECT_EQ(session_index_folder(std::nullopt, fs::path("/app"), "/cwd"), "/app/records");
  EXPECT_EQ(session_index_folder(std::nullopt, std::nullopt, "/cwd"), "/cwd/.quorvel/records");
  // A records option names the file as is; otherwise the file is "<id>.jsonl" in the index folder.
  EXPECT_EQ(session_records_file(fs::path("bare.jsonl"), "s", fs::path("/app"), "/cwd"),
            "bare.jsonl");
  EXPECT_EQ(session_records_file(std::nullopt, "s", fs::path("/app"), "/cwd"),
            "/app/records/s.jsonl");
  // A working folder of "." is kept as written and not made absolute.
  EXPECT_EQ(session_records_file(std::nullopt, "s", std::nullopt, "."),
            "./.quorvel/records/s.jsonl");
}

// Runs of many processes at once, each listing its own session while the others write: every
// session is in the index afterwards. A pause before each rename widens the window in which a
// write made from a stale read would drop another run's session.
class SessionStoreHeavy : public SessionStoreTest {};

TEST_F(SessionStoreHeavy, ManyRunsAtOnceKeepEverySession) {
  // Sixteen processes per round, three rounds, each round starting from a folder with no records.
  constexpr int kRuns = 16;
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(dir_ / "records");
    int start[2];
    // The children block reading this pipe; when the parent closes the write end the read returns
    // 0, which is the signal to go, and any byte or error makes a child exit with 2.
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int run = 0; run < kRuns; ++run) {
      // Each child closes its copy of the write end first, or the read would never reach end of
      // file.
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(start[1]);
        // Loaded with the store's default clock, since the fake clock is not shared across
        // processes.
        auto store = SessionStore::load(dir_ / "records");
        char go = 0;
        // Every run has loaded the index before any of them writes.
        if (::read(start[0], &go, 1) != 0) ::_exit(2);
        // A 2 ms pause before each rename keeps a write open longer, so a write based on a stale
        // read would lose another run's session.
        platform::testing::set_before_rename_hook([] { ::usleep(2000); });
        const std::string id = "run-" + std::to_string(run);
        // The child leaves with _exit, reporting 0 only if its write succeeded, so the copied test
        // framework state never runs its own exit code.
        auto written = store.touch(id, id, id + ".jsonl", "p", "m");
        ::_exit(written ? 0 : 1);
      }
      children.push_back(child);
    }
    ::close(start[0]);
    ::usleep(50'000);
    ::close(start[1]);
    for (const pid_t child : children) {
      int status = 0;
      // Each child must exit normally with status 0.
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto entries = SessionStore::load(dir_ / "records", clock_).entries();
    std::set<std::string> ids;
    for (const auto& entry : entries) ids.insert(entry.id);
    // All sixteen ids must appear, and the size check below rules out duplicates.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRuns)) << "round " << round;
    EXPECT_EQ(entries.size(), ids.size());
  }
}

// An index that would grow past what loading reads back is not written; the file stays as it
// was, and the user is told once what to do.
TEST_F(SessionStoreHeavy, AnIndexPastTheLoadLimitIsNotWritten) {
  std::vector<std::string> notices;
  platform::set_notice_sink([&](std::string_view text) { notices.emplace_back(text); });
  auto store = SessionStore::load(dir_ / "records", clock_);
  ASSERT_TRUE(store.touch("small", "", "s.jsonl", "p", "m"));
  const std::string before = slurp(index());
  // A 64 MiB title alone pushes the index past the 64 MiB load limit.
  const std::string huge_title(std::size_t{64} << 20, 't');
  auto refused = store.touch("huge", huge_title, "h.jsonl", "p", "m");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("larger than 64 MiB"));
  // A later change to another session is refused as well, and still no second notice is given.
  EXPECT_FALSE(store.set_title("small", "renamed"));
  platform::set_notice_sink(nullptr);
  // The file on disk is unchanged from before the refusals.
  EXPECT_EQ(slurp(index()), before);
  ASSERT_EQ(notices.size(), 1U);
  EXPECT_THAT(notices[0], HasSubstr("would grow past 64 MiB"));
  EXPECT_THAT(notices[0], HasSubstr("move it away to start a new index"));
}

// One run's write of an index of 160,000 sessions (46 MB) costs CPU time in proportion to the
// index: ids are looked up by hash, not by a walk of the list for each entry.
TEST_F(SessionStoreHeavy, AWriteOfALargeIndexCostsTimeLinearInIt) {
  std::vector<SessionEntry> entries;
  // The timestamp has a nanosecond fraction, so every entry is written with a full fractional
  // part.
  const platform::UtcTime time{std::chrono::nanoseconds{1'765'000'000'123'456'789}};
  for (int i = 0; i < 160'000; ++i) {
    const std::string id = "session-" + std::to_string(i);
    entries.push_back(SessionEntry{id, id,
                                   "/home/someone/.local/share/quorvel/records/" + id + ".jsonl",
                                   time, time, "kimi", "kimi-k2-0905-preview"});
  }
  fs::create_directories(dir_ / "records");
  std::ofstream(index(), std::ios::binary) << *write_session_index(entries);
  // This store loads first; the one-line touch that follows adds "other" behind its back, so its
  // next write must merge with a changed file.
  auto store = SessionStore::load(dir_ / "records", clock_);
  // Another run lists its session meanwhile.
  ASSERT_TRUE(SessionStore::load(dir_ / "records", clock_).touch("other", "", "o", "p", "m"));

  // RUSAGE_THREAD counts only this thread, which makes both writes.
  struct rusage before {};
  ::getrusage(RUSAGE_THREAD, &before);
  // session-7 already exists and is changed in place at position 7; "new" is appended.
  ASSERT_TRUE(store.touch("session-7", "seven", "7.jsonl", "p", "m"));
  ASSERT_TRUE(store.touch("new", "", "n.jsonl", "p", "m"));
  struct rusage after {};
  ::getrusage(RUSAGE_THREAD, &after);
  const auto seconds = [](const struct rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  const auto stored = SessionStore::load(dir_ / "records", clock_).entries();
  // 160,000 loaded entries plus "other" and "new" give 160,002.
  ASSERT_EQ(stored.size(), 160'002U);
  EXPECT_EQ(stored[7].display_title, "seven");
  // "other" keeps its place before "new" because the other store appended it first.
  EXPECT_EQ(stored[160'000].id, "other");
  EXPECT_EQ(stored[160'001].id, "new");
#if !defined(__SANITIZE_ADDRESS__)
  // Two writes; before, one took 142 s.
  EXPECT_LT(seconds(after) - seconds(before), 8.0);
#else
  (void)seconds;
#endif
}

}  // namespace
}  // namespace quorvel::cli
