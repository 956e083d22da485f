// The built program beside a large session index: every run of a named session loads the index,
// reads it again under its lock and writes it back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/headless_fixture.h"
#include "cli/session/session_store.h"

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;
using test_support::sse_reply;
using ::testing::HasSubstr;

class SessionIndexHeavy : public HeadlessBinary {};

double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build measures nothing: a tenth of the sessions takes the same paths.
constexpr int kIndexedSessions = 20'000;
#else
constexpr int kIndexedSessions = 200'000;
#endif

// 200,000 sessions of a user whose scripts name a session per run: 59 MB as the program writes
// it. Before, each such run peaked at 572 MiB and took 5 s of CPU.
TEST_F(SessionIndexHeavy, ARunBesideALargeIndexCostsAFewTimesItsSize) {
  std::vector<SessionEntry> entries;
  const platform::UtcTime time{std::chrono::seconds{1'765'000'000}};
  const fs::path records = config_folder() / "records";
  for (int i = 0; i < kIndexedSessions; ++i) {
    const std::string id = "n-" + std::to_string(i);
    entries.push_back(SessionEntry{id, "Nightly " + std::to_string(i), records / (id + ".jsonl"),
                                   time, time, "openai", "test-model"});
  }
  fs::create_directories(records);
  std::size_t index_bytes = 0;
  {
    const auto text = write_session_index(entries);
    ASSERT_TRUE(text);
    index_bytes = text->size();
    std::ofstream(records / "index.json", std::ios::binary) << *text;
  }
  entries = {};

  provider_.enqueue(sse_reply(text_reply("Hello.")));
  // The provider answers from a thread of this process: the children's time is the program's.
  const double cpu_before = children_cpu_seconds();
  const auto result = run({"--session", "tonight", "-p", "hi"});
  const double cpu_seconds = children_cpu_seconds() - cpu_before;
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("Hello."));

  std::stringstream stored;
  stored << std::ifstream(records / "index.json", std::ios::binary).rdbuf();
  const auto listed = parse_session_index(stored.str());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), static_cast<std::size_t>(kIndexedSessions) + 1) << result.err;
  EXPECT_EQ(listed->front().id, "n-0");
  EXPECT_EQ(listed->back().id, "tonight");

  const double index_mib = static_cast<double>(index_bytes) / (1 << 20);
  const double peak_mib = static_cast<double>(result.max_rss_kib) / 1024;
  std::printf("[ figures  ] run beside an index of %.0f MiB: %.2f s CPU, %.0f MiB peak\n",
              index_mib, cpu_seconds, peak_mib);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak_mib, 5 * index_mib + 50);
#endif
}

}  // namespace
}  // namespace quorvel::cli
