/*
 * Tests CronStore, which keeps cron jobs in memory and in a JSON file shared by stores and
 * processes. Each test builds a store on a fixed GatedClock and a seeded FakeRandom. It then
 * checks how jobs are numbered, loaded, listed, saved and removed. It also covers how broken files
 * and unparsable schedules are handled, and how two stores on one file merge ids and deletions
 * under the file's lock. A heavy test bounds CPU time for a large file.
 */
#include "agent_core/planning/cron_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "agent_core/background/background_fixture.h"
#include "agent_core/planning/cron_file.h"
#include "agent_core/planning/cron_scheduler.h"
#include "agent_core/planning/planning_fixture.h"
#include "platform/fake_random.h"
#include "platform/log.h"
#include "platform/notice.h"

namespace quorvel::agent_core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Turns RFC 3339 text into the clock's time point. The parse result is dereferenced directly, so
// the text must parse.
platform::Clock::system_time stored_at(std::string_view text) {
  return platform::Clock::system_time{platform::parse_rfc3339(text)->time_since_epoch()};
}

class CronStoreTest : public testing::BackgroundFixture {
 protected:
  std::filesystem::path path() const { return dir_ / "app" / "cron.json"; }

  // Builds a store with no file; tests that need disk call set_file, or use load.
  std::unique_ptr<CronStore> fresh() {
    return std::make_unique<CronStore>(manager_, clock_, random_);
  }
  // On failure the expected holds the error text that the tests match against.
  tl::expected<std::unique_ptr<CronStore>, std::string> load() {
    return CronStore::load(manager_, path(), clock_, random_);
  }
  void write_file(std::string_view text) {
    ASSERT_TRUE(platform::create_private_dirs(path().parent_path()));
    ASSERT_TRUE(platform::write_file_atomic(path(), text));
  }
  // The default extra gives env and last_run. Callers can pass other keys in their place to test
  // optional or unknown keys. The doubled braces are fmt escapes for literal JSON braces.
  static std::string job(std::string_view id, std::string_view expr,
                         std::string_view extra = R"("env": {}, "last_run": null)") {
    return fmt::format(R"({{"id": "{}", "schedule_expr": "{}", "command": "true", "cwd": "/",
        "created_at": "2025-06-01T10:00:00Z", {}}})",
                       id, expr, extra);
  }

  // Sleeps block until released, so the scheduler never moves time on its own.
  testing::GatedClock clock_{stored_at("2025-06-01T10:00:30Z")};
  platform::FakeRandom random_{7};
};

TEST_F(CronStoreTest, NumbersJobsAndKeepsTheExpressionAsGiven) {
  auto store = fresh();
  auto bad = store->add("61 * * * *", "true", dir_, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "invalid cron expression: value 61 out of range 0-59 in the minutes field");
  // An add returns the new id.
  EXPECT_EQ(store->add("*/5 * * * *", "echo a", dir_, {{"K", "v"}}), "cron-1");
  EXPECT_EQ(store->add("0 0 9 * * *", "echo b", dir_, {}), "cron-2");
  EXPECT_THAT(
      store->list(),
      ElementsAre(CronJobSummary{"cron-1", "*/5 * * * *", "echo a", "2025-06-01T10:05:00+00:00"},
                  CronJobSummary{"cron-2", "0 0 9 * * *", "echo b", "2025-06-02T09:00:00+00:00"}));
  EXPECT_EQ(store->records().front().env, (std::map<std::string, std::string>{{"K", "v"}}));
}

// Loading a missing file creates nothing on disk. The first add writes pretty-printed JSON with
// two-space indent and keys in a fixed order.
TEST_F(CronStoreTest, AMissingFileLoadsEmptyAndTheFirstAddWritesIt) {
  auto store = load();
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE((*store)->list().empty());
  EXPECT_FALSE(std::filesystem::exists(path().parent_path()));

  ASSERT_TRUE((*store)->add("0 0 0 1 1 *", "echo 'x'", "/tmp", {{"A", "1"}}));
  const std::string text = read(path());
  EXPECT_THAT(text, StartsWith("[\n  {\n    \"id\": \"cron-1\",\n    \"schedule_expr\": "
                               "\"0 0 0 1 1 *\",\n    \"command\": \"echo 'x'\",\n"));
  EXPECT_THAT(text, HasSubstr("\"last_run\": null\n  }\n]"));

  auto reloaded = load();
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_EQ((*reloaded)->records(), (*store)->records());
  // The reloaded store numbers on from the saved cron-1.
  EXPECT_EQ((*reloaded)->add("@daily", "true", dir_, {}), "cron-2");
}

// The next id is one past the largest number found in ids of the form cron-N; ids like "nightly"
// are ignored. The third case shows "cron-+4" counting as 4 while "cron-x1" counts for nothing.
TEST_F(CronStoreTest, LoadedIdsSetTheNextNumber) {
  struct Case {
    std::vector<std::string_view> ids;
    std::string next;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{"cron-3", "cron-10", "nightly"}, "cron-11"},
           {{"nightly"}, "cron-1"},
           {{"cron-+4", "cron-x1"}, "cron-5"},
       }) {
    std::string text = "[";
    // A comma goes before every entry but the first. Each case rewrites the whole file.
    for (auto id : c.ids) text += (text.size() > 1 ? "," : "") + job(id, "0 0 0 1 1 *");
    write_file(text + "]");
    auto store = load();
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ((*store)->list().size(), c.ids.size());
    EXPECT_EQ((*store)->add("0 0 0 1 1 *", "true", dir_, {}), c.next);
  }
}

// An unknown key is accepted and a missing env or last_run becomes empty.
TEST_F(CronStoreTest, LoadAcceptsOptionalKeysAndRefusesBrokenFilesKeepingThemAside) {
  write_file("[" + job("a", "0 0 0 1 1 *", R"("extra": 1)") + "]");
  auto lenient = load();
  ASSERT_TRUE(lenient) << lenient.error();
  EXPECT_TRUE((*lenient)->records().front().env.empty());
  EXPECT_FALSE((*lenient)->records().front().last_run);
  // Its scheduler visits the file on a thread of its own: it must not meet the broken files below
  // (it would set them aside and write its job back).
  lenient->reset();

  // Whitespace around an empty array still loads.
  write_file("  []  ");
  ASSERT_TRUE(load());

  struct Case {
    std::string text;
    std::string error_start;
  };
  // The second case lacks cwd, the one key it omits besides the optional env and last_run. The
  // third holds a byte that cannot appear in UTF-8 text and fails at reading rather than at
  // validation.
  const std::vector<Case> cases = {
      {"{}", "invalid cron file: "},
      {R"([{"id": "a", "schedule_expr": "* * * * *", "command": "c",
           "created_at": "2025-06-01T10:00:00Z"}])",
       "invalid cron file: "},
      {"[\xfe]", "failed to read cron file: "},
  };
  std::size_t aside = 0;
  for (const Case& c : cases) {
    write_file(c.text);
    auto store = load();
    ASSERT_FALSE(store) << c.text;
    EXPECT_THAT(store.error(), StartsWith(c.error_start));
    // Each refused file is moved aside at once, so the count of copies must equal the count of
    // cases.
    EXPECT_FALSE(std::filesystem::exists(path())) << "set aside before anything can replace it";
    aside += 1;
  }
  EXPECT_EQ(testing::set_aside_copies(path()).size(), aside);
}

// What the program tells the user, whatever the log filter.
class CronNotices {
 public:
  // The sink may be called from the scheduler's thread, so texts are appended under the mutex.
  CronNotices() {
    platform::set_notice_sink([this](std::string_view text) {
      std::lock_guard lock(mutex_);
      texts_.emplace_back(text);
    });
  }
  // Clears the sink so that no later notice reaches a destroyed object.
  ~CronNotices() { platform::set_notice_sink(nullptr); }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

// The unparsable job stays in the list with no next run and comes after the others, though it sits
// between them in the file. 2025-06-01 is a Sunday, so day-of-week 1 gives Monday the 2nd.
TEST_F(CronStoreTest, AJobWithAnUnparsableScheduleIsKeptListedNotRunAndNamedOnce) {
  CronNotices notices;
  // Ids of their own: a job is named once per process, and other tests run in this one.
  const std::string jobs = "[" + job("kept-1", "0 0 9 * * 1") + "," +
                           job("kept-bad", "*/99999999999 * * * *") + "," +
                           job("kept-2", "0 0 10 * * 1") + "]";
  write_file(jobs);
  auto store = load();
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE(testing::set_aside_copies(path()).empty());
  EXPECT_THAT(
      (*store)->list(),
      ElementsAre(CronJobSummary{"kept-1", "0 0 9 * * 1", "true", "2025-06-02T09:00:00+00:00"},
                  CronJobSummary{"kept-2", "0 0 10 * * 1", "true", "2025-06-02T10:00:00+00:00"},
                  CronJobSummary{"kept-bad", "*/99999999999 * * * *", "true", std::nullopt}));
  EXPECT_THAT(
      notices.texts(),
      ElementsAre("cron job kept-bad is kept but not run: invalid cron expression "
                  "'*/99999999999 * * * *': invalid step '99999999999' in the minutes field"));

  // Saved back as it was, beside a new job; loading it again names it no more.
  ASSERT_TRUE((*store)->add("@daily", "true", dir_, {}));
  // The saved file keeps the bad expression verbatim and places it last, after the new @daily job.
  auto records = conversation::cron_store::parse_jobs(read(path()));
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 4u);
  EXPECT_EQ((*records)[3].id, "kept-bad");
  EXPECT_EQ((*records)[3].schedule_expr, "*/99999999999 * * * *");
  ASSERT_TRUE(load());
  // The reload sees kept-bad again, but no second notice appears.
  EXPECT_EQ(notices.texts().size(), 1u);

  // One that another process's edit brings in while this one runs is named in its turn.
  std::string text = read(path());
  // Splices a job before the closing bracket, as another process would. Month 13 makes its
  // schedule unparsable.
  text.insert(text.rfind(']'), "," + job("kept-bad-2", "0 0 0 1 13 *"));
  write_file(text);
  (*store)->persist();
  // persist reads the file first, so the job brought in from outside is named, merged into memory
  // and written back.
  ASSERT_EQ(notices.texts().size(), 2u);
  EXPECT_THAT(notices.texts()[1], StartsWith("cron job kept-bad-2 is kept but not run: "
                                             "invalid cron expression '0 0 0 1 13 *': "));
  EXPECT_EQ((*store)->list().size(), 5u);
  EXPECT_THAT(read(path()), HasSubstr("kept-bad-2"));
}

// A step larger than the field's range keeps only the start value. Minute 1 gives 10:01 and minute
// 59 gives 10:59. Hour 5 has already passed at 10:00:30, so it gives 05:00 the next day.
TEST_F(CronStoreTest, AStoredStepPastTheFieldsEndLoadsAndSelectsTheStartAlone) {
  write_file("[" + job("a", "1/2147483647 * * * *") + "," + job("b", "59/2147483647 * * * *") +
             "," + job("c", "0 5/2147483643 * * *") + "]");
  auto store = load();
  ASSERT_TRUE(store) << store.error();
  std::vector<std::optional<std::string>> next;
  for (const auto& summary : (*store)->list()) next.push_back(summary.next_run);
  EXPECT_THAT(next, ElementsAre("2025-06-01T10:01:00+00:00", "2025-06-01T10:59:00+00:00",
                                "2025-06-02T05:00:00+00:00"));
}

// awaits_own_jobs is true only while a job whose cwd lies in the given project folders still has a
// run to come. list and remove act on every job, wherever its folder is.
TEST_F(CronStoreTest, OnlyJobsMadeHereAreAwaitedAndListingAndDeletingSeeEveryJob) {
  const auto project = dir_ / "project";
  std::filesystem::create_directories(project);
  write_file("[" + job("cron-1", "* * * * * *") + "]");  // its folder is "/", another project
  auto store = CronStore::load(manager_, path(), clock_, random_,
                               std::vector<std::filesystem::path>{project});
  ASSERT_TRUE(store) << store.error();
  EXPECT_FALSE((*store)->awaits_own_jobs());
  EXPECT_EQ((*store)->list().size(), 1u);

  ASSERT_EQ((*store)->add("0 0 9 * * *", "true", project, {}), "cron-2");
  EXPECT_TRUE((*store)->awaits_own_jobs());
  EXPECT_TRUE((*store)->remove("cron-2"));
  EXPECT_FALSE((*store)->awaits_own_jobs());
  // A job with no time to come is not waited for either.
  ASSERT_EQ((*store)->add("0 0 0 1 1 * 2020", "true", project, {}), "cron-3");
  EXPECT_FALSE((*store)->awaits_own_jobs());
  EXPECT_TRUE((*store)->remove("cron-1"));
  EXPECT_EQ((*store)->list().size(), 1u);
}

// The store has no file when the job is added, so only the successful remove writes one. The two
// failed removes, a missing id and a different case, leave the disk untouched.
TEST_F(CronStoreTest, RemoveTakesExactIdsAndSavesOnlyWhenOneWent) {
  auto store = fresh();
  ASSERT_TRUE(store->add("0 0 0 1 1 *", "true", dir_, {}));
  store->set_file(path());
  EXPECT_FALSE(store->remove("cron-2"));
  EXPECT_FALSE(store->remove("CRON-1"));
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_TRUE(store->remove("cron-1"));
  EXPECT_EQ(read(path()), "[]");
  EXPECT_TRUE(store->list().empty());
}

// A year field in the past leaves next_run empty rather than failing the add.
TEST_F(CronStoreTest, ListShowsNoNextRunForASpentSchedule) {
  auto store = fresh();
  ASSERT_TRUE(store->add("0 0 0 1 1 * 2020", "true", dir_, {}));
  ASSERT_EQ(store->list().size(), 1u);
  EXPECT_FALSE(store->list().front().next_run);
}

// The target's parent is a regular file, so creating the folder fails. The job stays in memory,
// its id is returned, and the failure is only logged as a warning.
TEST_F(CronStoreTest, AnUnwritableFolderLogsAWarningAndTheAddStillCounts) {
  ASSERT_TRUE(platform::write_file_atomic(dir_ / "plain-file", "x"));
  auto store = fresh();
  store->set_file(dir_ / "plain-file" / "cron.json");
  platform::testing::LogCapture capture;
  EXPECT_EQ(store->add("0 0 0 1 1 *", "true", dir_, {}), "cron-1");
  EXPECT_EQ(store->list().size(), 1u);
  const auto records = capture.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().target, "agent_core::cron");
  EXPECT_EQ(records.back().level, platform::LogLevel::Warn);
  EXPECT_THAT(records.back().text,
              StartsWith("failed to persist cron jobs: failed to create cron directory: "));
}

std::vector<std::string> ids_of(const std::vector<CronJobSummary>& jobs) {
  std::vector<std::string> ids;
  for (const auto& job : jobs) ids.push_back(job.id);
  return ids;
}

// Returns the ids sorted so they can be compared as sets. If the text does not parse, it yields
// none.
std::vector<std::string> ids_in(const std::string& text) {
  std::vector<std::string> ids;
  auto records = conversation::cron_store::parse_jobs(text);
  if (records) {
    for (const auto& record : *records) ids.push_back(record.id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Both stores load the same missing file. Each add reads the file under its lock, so ids and
// deletions made by either store reach the other.
TEST_F(CronStoreTest, TwoProcessesOnOneFileKeepEachOthersJobsAndIdsAndDeletions) {
  auto first = load();
  auto second = load();
  ASSERT_TRUE(first && second);
  auto& a = **first;
  auto& b = **second;

  EXPECT_EQ(a.add("0 0 0 1 1 *", "echo a1", dir_, {}), "cron-1");
  // The second store's counter still stands stored_at 1: the id comes from the file under its lock.
  EXPECT_EQ(b.add("0 0 0 1 1 *", "echo b1", dir_, {}), "cron-2");
  EXPECT_EQ(a.add("0 0 0 1 1 *", "echo a2", dir_, {}), "cron-3");
  EXPECT_THAT(ids_in(read(path())), ElementsAre("cron-1", "cron-2", "cron-3"));
  EXPECT_THAT(ids_of(a.list()), ElementsAre("cron-1", "cron-2", "cron-3"));

  // A job the other store made can be deleted here, and a save of the first store does not
  // bring it back.
  EXPECT_TRUE(b.remove("cron-1"));
  // a's save merges with the file, so cron-1, which b deleted, does not come back.
  EXPECT_EQ(a.add("0 0 0 1 1 *", "echo a3", dir_, {}), "cron-4");
  EXPECT_THAT(ids_in(read(path())), ElementsAre("cron-2", "cron-3", "cron-4"));
  EXPECT_THAT(ids_of(a.list()), ElementsAre("cron-2", "cron-3", "cron-4"));
  EXPECT_FALSE(a.remove("cron-1"));

  // No store reuses a number it has seen, deleted or not.
  const auto next = b.add("0 0 0 1 1 *", "echo b2", dir_, {});
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "cron-5");
  EXPECT_TRUE(b.remove("cron-5"));
  // cron-5 was deleted, but its number is not handed out again.
  EXPECT_EQ(b.add("0 0 0 1 1 *", "echo b3", dir_, {}), "cron-6");
}

// Two threads add 25 jobs each through separate stores. Every returned id must be distinct and all
// 50 must be in the file. Each thread writes only its own vector.
TEST_F(CronStoreTest, AddsFromTwoStoresAtOnceAllSurvive) {
  auto first = load();
  auto second = load();
  ASSERT_TRUE(first && second);
  constexpr int kEach = 25;
  std::vector<std::string> ids[2];
  std::thread one([&] {
    for (int i = 0; i < kEach; ++i) ids[0].push_back(*(*first)->add("@daily", "true", dir_, {}));
  });
  std::thread two([&] {
    for (int i = 0; i < kEach; ++i) ids[1].push_back(*(*second)->add("@daily", "true", dir_, {}));
  });
  one.join();
  two.join();
  std::vector<std::string> all = ids[0];
  all.insert(all.end(), ids[1].begin(), ids[1].end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end()) << "no id given twice";
  EXPECT_EQ(ids_in(read(path())), all);
}

TEST_F(CronStoreTest, AFileBrokenWhileRunningIsSetAsideAndTheJobsInMemoryTakeItsPlace) {
  auto loaded = load();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE((*loaded)->add("0 0 0 1 1 *", "echo kept", dir_, {}));
  // Overwrites the file with text that does not parse while the store is running.
  write_file("{broken");
  (*loaded)->persist();
  EXPECT_EQ(testing::set_aside_copies(path()).size(), 1u);
  // The set-aside copy holds the broken text unchanged, and the file now holds the jobs from
  // memory.
  EXPECT_EQ(read(testing::set_aside_copies(path()).front()), "{broken");
  EXPECT_THAT(ids_in(read(path())), ElementsAre("cron-1"));
  EXPECT_EQ((*loaded)->list().size(), 1u);
}

TEST_F(CronStoreTest, AnUnsavedJobWhoseIdWasTakenMeanwhileMovesToAFreshOne) {
  // The first store cannot reach the file stored_at first (its folder is a plain file), so its job
  // stays unsaved while another process writes a job of its own under the same id.
  const auto blocked = dir_ / "app";
  ASSERT_TRUE(platform::write_file_atomic(blocked, "x"));
  auto store = fresh();
  store->set_file(path());
  EXPECT_EQ(store->add("0 0 0 1 1 *", "echo mine", dir_, {}), "cron-1");
  std::filesystem::remove(blocked);
  write_file("[" + job("cron-1", "0 0 0 1 1 *") + "]");

  // The file's cron-1 keeps its number and comes first. The unsaved job takes the next free id,
  // cron-2.
  store->persist();
  auto records = conversation::cron_store::parse_jobs(read(path()));
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].id, "cron-1");
  EXPECT_EQ((*records)[0].command, "true");
  EXPECT_EQ((*records)[1].id, "cron-2");
  EXPECT_EQ((*records)[1].command, "echo mine");
}

#if !defined(__SANITIZE_ADDRESS__)
// Sums user and system CPU time of the calling thread only, in seconds, with microseconds scaled
// by 1e6.
double cron_thread_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class CronStoreHeavy : public CronStoreTest {};

// 130,000 jobs fill most of the file's 16 MiB. Their next times are worked out once, at load:
// neither a scheduler pass nor a listing walks the calendar again, and a schedule that never
// comes costs no walk through every year. What is left is reading the file, once per visit.
TEST_F(CronStoreHeavy, ManyJobsCostTheReadingOfTheirFileNotACalendarWalkEach) {
  // Runs once per schedule; the first names the 31st of February, a day that never comes.
  for (std::string_view expr : {"0 0 31 2 *", "0 0 0 1 1 * 2262"}) {
    SCOPED_TRACE(expr);
    std::string text = "[";
    for (int i = 0; i < 130'000; ++i) {
      text += fmt::format(
          R"({}{{"id":"c{}","schedule_expr":"{}","command":"true","cwd":"/","created_at":"2025-06-01T10:00:00Z"}})",
          i == 0 ? "" : ",", i, expr);
    }
    write_file(text + "]");
    double start = cron_thread_cpu_seconds();
    // Times one bare read of the file on this thread as the unit for the budget below.
    ASSERT_TRUE(cron_file::read_jobs(path()));
    const double one_read = cron_thread_cpu_seconds() - start;

    start = cron_thread_cpu_seconds();
    auto store = load();
    ASSERT_TRUE(store) << store.error();
    for (int visit = 0; visit < 2; ++visit) {
      (*store)->persist();
      EXPECT_EQ((*store)->list().size(), 130'000u);
    }
    // The scheduler's passes: the first takes the jobs in, each reads the file and looks for due
    // jobs.
    CronJobs jobs;
    jobs.file = path();
    const platform::UtcTime now = *platform::parse_rfc3339("2025-06-01T10:00:40Z");
    for (int pass = 0; pass < 3; ++pass) {
      // Neither schedule has a time due at 10:00:40, so no pass claims a job.
      EXPECT_TRUE(cron_scheduler::claim_due_jobs(jobs, now).empty());
      (void)cron_scheduler::next_wakeup(jobs.map);
    }
    const double spent = cron_thread_cpu_seconds() - start;
    // Six reads of the file, with what they build; a walk per job (about 0.14 ms each for the
    // 31st of February) added some 18 s to every load, listing and pass.
    EXPECT_LT(spent, 6 * 2.5 * one_read + 2.0) << "one read: " << one_read << " s";
    // Drops the store before the next iteration rewrites the file under it.
    store->reset();
  }
}
#endif

}  // namespace
}  // namespace quorvel::agent_core
