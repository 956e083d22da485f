/*
 * Checks the ULID generator against a fake clock and fake random source. The first ten characters
 * carry the millisecond time, and ids grow strictly both within one millisecond and across
 * milliseconds. Order also holds when the clock steps back or the random part runs out, and
 * is_ulid accepts only the 26-character upper-case form.
 */
#include "platform/ulid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "platform/fake_clock.h"
#include "platform/fake_random.h"

namespace quorvel::platform {
namespace {

using std::chrono::milliseconds;

// Turns milliseconds since the epoch into the clock's system_time.
Clock::system_time at_ms(std::int64_t ms) {
  return Clock::system_time{milliseconds{ms}};
}

// Fills every requested byte with one value; with 0xFF the random part starts at its maximum, so
// the next id cannot simply increment it.
class ConstantRandom final : public RandomSource {
 public:
  explicit ConstantRandom(std::byte value) : value_(value) {}
  void fill(std::span<std::byte> out) override { std::fill(out.begin(), out.end(), value_); }

 private:
  std::byte value_;
};

TEST(Ulid, EncodesTheMillisecondsAndSortsWithinOneMillisecond) {
  FakeClock clock(at_ms(1469918176385));
  FakeRandom random(7);
  UlidGenerator generator(clock, random);
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(generator.next());
  for (const auto& id : ids) {
    ASSERT_TRUE(is_ulid(id)) << id;
    EXPECT_EQ(id.substr(0, 10), "01ARYZ6S41");
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());

  clock.advance(milliseconds{1});
  const std::string later = generator.next();
  EXPECT_EQ(later.substr(0, 10), "01ARYZ6S42");
  EXPECT_GT(later, ids.back());
}

TEST(Ulid, StaysOrderedWhenTheClockStepsBack) {
  FakeClock clock(at_ms(1'800'000'000'000));
  FakeRandom random;
  UlidGenerator generator(clock, random);
  const std::string first = generator.next();
  // The clock moves one second behind the last id; the test expects the old time prefix to be kept
  // and the id still to grow.
  clock.set_now(at_ms(1'799'999'999'000));
  const std::string second = generator.next();
  EXPECT_GT(second, first);
  EXPECT_EQ(second.substr(0, 10), first.substr(0, 10));
}

TEST(Ulid, ExhaustedRandomPartMovesToTheNextMillisecond) {
  FakeClock clock(at_ms(1469918176385));
  ConstantRandom random(std::byte{0xFF});
  UlidGenerator generator(clock, random);
  const std::string first = generator.next();
  EXPECT_EQ(first, "01ARYZ6S41ZZZZZZZZZZZZZZZZ");
  const std::string second = generator.next();
  EXPECT_EQ(second.substr(0, 10), "01ARYZ6S42");
  EXPECT_GT(second, first);
}

// Four threads take 500 ids each: each thread's own list must be sorted and all 2000 ids distinct.
TEST(Ulid, ProcessWideGeneratorIsUniqueAcrossThreads) {
  std::vector<std::vector<std::string>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& out : per_thread) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 500; ++i) out.push_back(new_ulid());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& out : per_thread) {
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
    for (const auto& id : out) {
      EXPECT_TRUE(is_ulid(id)) << id;
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), 2000u);
}

TEST(Ulid, RecognisesTheForm) {
  struct Case {
    std::string text;
    bool ok;
  };
  // 26 characters of five bits make 130 bits, so a leading character above 7 would pass 128 bits;
  // the other rejects are lower case, the letters I, L, O and U, and wrong lengths.
  const Case cases[] = {
      {"01ARYZ6S41TSV4RRFFQ69G5FAV", true},   {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", true},
      {"8ZZZZZZZZZZZZZZZZZZZZZZZZZ", false},  // beyond 128 bits
      {"01arYZ6S41TSV4RRFFQ69G5FAV", false},  {"01ARYZ6S41TSV4RRFFQ69G5FAI", false},
      {"01ARYZ6S41TSV4RRFFQ69G5FAL", false},  {"01ARYZ6S41TSV4RRFFQ69G5FAO", false},
      {"01ARYZ6S41TSV4RRFFQ69G5FAU", false},  {"01ARYZ6S41TSV4RRFFQ69G5FA", false},
      {"01ARYZ6S41TSV4RRFFQ69G5FAVX", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_ulid(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace quorvel::platform
