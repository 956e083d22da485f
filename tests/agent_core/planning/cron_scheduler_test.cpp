#include "agent_core/planning/cron_scheduler.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_core/background/background_fixture.h"
#include "agent_core/planning/cron_store.h"
#include "agent_core/planning/planning_fixture.h"
#include "platform/fake_random.h"

namespace quorvel::agent_core {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

platform::UtcTime utc(std::string_view text) {
  return *platform::parse_rfc3339(text);
}
platform::Clock::system_time at(std::string_view text) {
  return platform::Clock::system_time{utc(text).time_since_epoch()};
}

CronJob job(std::string id, std::string_view expr, std::string_view created,
            std::optional<std::string_view> last_run = std::nullopt) {
  conversation::CronJobRecord record;
  record.id = std::move(id);
  record.schedule_expr = expr;
  record.command = "echo " + record.id;
  record.cwd = "/";
  record.created_at = utc(created);
  if (last_run) record.last_run = utc(*last_run);
  return CronJob{*CronSchedule::parse(normalize_cron_expr(expr)), std::move(record), std::nullopt};
}

std::vector<std::string> fired(const std::vector<cron_scheduler::DueJob>& due) {
  std::vector<std::string> out;
  for (const auto& d : due) out.push_back(d.id + "@" + format_offset_time(d.scheduled_at));
  return out;
}

TEST(CronSchedulerPass, EveryMissedTimeFiresOncePerJobInOrder) {
  CronJobMap jobs;
  jobs.emplace("a", job("a", "* * * * *", "2025-06-01T09:50:30Z", "2025-06-01T09:50:00Z"));
  jobs.emplace("b", job("b", "0 */5 * * * *", "2025-06-01T09:52:00Z"));
  jobs.emplace("c", job("c", "0 0 0 1 1 * 2020", "2021-01-01T00:00:00Z"));
  const auto due = cron_scheduler::due_jobs(jobs, utc("2025-06-01T10:00:10Z"));
  ASSERT_EQ(due.size(), 12u);
  for (int minute = 1; minute <= 10; ++minute) {
    EXPECT_EQ(fired(due)[minute - 1],
              fmt::format("a@2025-06-01T{:02}:{:02}:00+00:00", minute == 10 ? 10 : 9,
                          minute == 10 ? 0 : 50 + minute));
  }
  EXPECT_EQ(fired(due)[10], "b@2025-06-01T09:55:00+00:00");
  EXPECT_EQ(fired(due)[11], "b@2025-06-01T10:00:00+00:00");
  EXPECT_EQ(jobs.at("a").record.last_run, utc("2025-06-01T10:00:00Z"));
  EXPECT_FALSE(jobs.at("c").record.last_run);

  EXPECT_TRUE(cron_scheduler::due_jobs(jobs, utc("2025-06-01T10:00:59Z")).empty());
  EXPECT_EQ(cron_scheduler::next_wakeup(jobs), utc("2025-06-01T10:01:00Z"));
}

TEST(CronSchedulerPass, NextWakeupIgnoresSpentSchedulesAndLoadedJobsSkipMissedTimes) {
  CronJobMap jobs;
  EXPECT_FALSE(cron_scheduler::next_wakeup(jobs));
  jobs.emplace("spent", job("spent", "0 0 0 1 1 * 2020", "2021-01-01T00:00:00Z"));
  EXPECT_FALSE(cron_scheduler::next_wakeup(jobs));
  jobs.emplace("daily", job("daily", "0 0 9 * * *", "2025-06-01T10:00:00Z"));
  EXPECT_EQ(cron_scheduler::next_wakeup(jobs), utc("2025-06-02T09:00:00Z"));

  CronJob loaded = job("old", "0 0 * * * *", "2025-01-01T00:00:00Z");
  loaded.not_before = utc("2025-06-01T10:30:00Z");
  jobs.emplace("old", loaded);
  EXPECT_EQ(cron_scheduler::next_wakeup(jobs), utc("2025-06-01T11:00:00Z"));
  EXPECT_TRUE(cron_scheduler::due_jobs(jobs, utc("2025-06-01T10:59:59Z")).empty());
}

TEST(CronSchedulerPass, JitterStaysWithinATenth) {
  platform::FakeRandom random(3);
  EXPECT_EQ(cron_scheduler::jittered_delay(0ns, random), 0ns);
  for (int i = 0; i < 1000; ++i) {
    const auto d = cron_scheduler::jittered_delay(100s, random);
    EXPECT_GE(d, 90s);
    EXPECT_LT(d, 110s);
  }
}

TEST(CronSchedulerPass, TheNoticeCarriesTheCommandUnchanged) {
  cron_scheduler::DueJob due{
      "cron-7", R"(echo "<a>" 'b' && x > y)", "/", {}, utc("2025-06-01T10:05:00Z")};
  EXPECT_EQ(
      cron_scheduler::fire_notice(due),
      R"(<cron-fire id="cron-7" scheduled-at="2025-06-01T10:05:00+00:00"><![CDATA[echo "<a>" 'b' && x > y]]></cron-fire>)");
}

class CronSchedulerLoop : public testing::BackgroundFixture {
 protected:
  testing::GatedClock clock_{at("2025-06-01T10:00:30Z")};
  platform::FakeRandom random_{11};
};

TEST_F(CronSchedulerLoop, AFiredJobRunsAsABackgroundShellTaskAndQueuesItsNotice) {
  auto store = std::make_unique<CronStore>(manager_, clock_, random_);
  const auto out = dir_ / "fired.txt";
  ASSERT_EQ(
      store->add("* * * * *", "printf \"$GREETING\" >> fired.txt", dir_, {{"GREETING", "hello"}}),
      "cron-1");

  // First wait: towards 10:01:00, thirty seconds off, scaled by at most a tenth.
  auto sleeps = clock_.await_sleeps(1);
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_GE(sleeps[0], 27s);
  EXPECT_LT(sleeps[0], 33s);
  EXPECT_EQ(store->pending_count(), 0u);

  // Woken a little early: nothing fires before its time, the rest is waited for.
  clock_.release_at(at("2025-06-01T10:00:58Z"));
  sleeps = clock_.await_sleeps(2);
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_GE(sleeps[1], 1800ms);
  EXPECT_LT(sleeps[1], 2200ms);
  EXPECT_EQ(store->pending_count(), 0u);

  clock_.release_at(at("2025-06-01T10:01:01Z"));
  sleeps = clock_.await_sleeps(3);
  ASSERT_EQ(sleeps.size(), 3u);
  EXPECT_THAT(
      store->drain_fired(),
      ElementsAre(
          R"(<cron-fire id="cron-1" scheduled-at="2025-06-01T10:01:00+00:00"><![CDATA[printf "$GREETING" >> fired.txt]]></cron-fire>)"));
  EXPECT_EQ(store->pending_count(), 0u);
  const auto done = notices(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_THAT(done[0], HasSubstr("completed"));
  EXPECT_EQ(read(out), "hello");
  EXPECT_EQ(store->list().front().next_run, "2025-06-01T10:02:00+00:00");

  // Dropping the store ends the waiting loop without another firing.
  store.reset();
  EXPECT_TRUE(clock_.await_cancelled(1));
  EXPECT_EQ(read(out), "hello");
}

TEST_F(CronSchedulerLoop, WithoutJobsItWaitsAMinuteAndAnAddWakesItAtOnce) {
  CronStore store(manager_, clock_, random_);
  ASSERT_TRUE(store.add("0 0 0 1 1 * 2020", "true", dir_, {}));
  auto sleeps = clock_.await_sleeps(1);
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(sleeps[0], 60s) << "no upcoming time: an unscaled minute";

  ASSERT_TRUE(store.add("0 0 11 * * *", "true", dir_, {}));
  sleeps = clock_.await_sleeps(2);
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_GE(sleeps[1], 0.9 * (59min + 30s));
  EXPECT_LT(sleeps[1], 1.1 * (59min + 30s));

  EXPECT_TRUE(store.remove("cron-2"));
  sleeps = clock_.await_sleeps(3);
  EXPECT_EQ(sleeps.back(), 60s);
  EXPECT_EQ(store.pending_count(), 0u);
}

TEST_F(CronSchedulerLoop, OnTheRealClockAnEverySecondJobFires) {
  auto store = std::make_unique<CronStore>(manager_);
  ASSERT_TRUE(store->add("* * * * * *", "echo tick", dir_, {}));
  std::vector<std::string> taken;
  ASSERT_TRUE(testing::eventually([&] {
    for (auto& text : store->drain_fired()) taken.push_back(std::move(text));
    return !taken.empty();
  }));
  EXPECT_THAT(taken.front(), HasSubstr(R"(<cron-fire id="cron-1" scheduled-at=")"));
  store.reset();
}

}  // namespace
}  // namespace quorvel::agent_core
