// The JSON stores the program reads whole, at the largest size each reads, holding what costs the
// most to read: every bracket or value a token. Reading one costs memory in proportion to its
// size, whatever it holds.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent_core/planning/cron_file.h"
#include "agent_core/planning/goal_store.h"
#include "agent_core/planning/todo_store.h"
#include "cli/config/mcp_consent.h"
#include "cli/session/session_store.h"
#include "conversation/active_skills.h"
#include "support/child_usage.h"

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;

class StoredJsonHeavy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quorvel-stored-json-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
};

// `piece` repeated inside one array up to about `bytes`.
std::string stored_json_array_of(const std::string& piece, std::size_t bytes) {
  std::string text = "[";
  text.reserve(bytes + piece.size() + 2);
  while (text.size() + piece.size() + 2 <= bytes) {
    text += piece;
    text += ',';
  }
  text += piece;
  text += ']';
  return text;
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build measures nothing: smaller stores take the same paths in a tenth of the time.
constexpr std::size_t kStoredJsonShrink = 16;
#else
constexpr std::size_t kStoredJsonShrink = 1;
#endif

TEST_F(StoredJsonHeavy, EveryStoreIsReadWithinTwentyTimesItsSize) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Store {
    std::string name;
    fs::path file;
    std::size_t bytes;
    std::function<void()> read;
  };
  // Each in a folder of its own, removed after each reading with whatever was set aside there.
  const fs::path records = dir_ / "index" / "records";
  const fs::path app = dir_ / "consent" / "app";
  const std::vector<Store> stores = {
      {"todos", dir_ / "todos" / "s.jsonl.todos.json", 15 * kMiB,
       [&] { (void)agent_core::TodoStore::load(dir_ / "todos" / "s.jsonl.todos.json"); }},
      {"goals", dir_ / "goals" / "s.jsonl.goals.json", 15 * kMiB,
       [&] { (void)agent_core::GoalStore::load(dir_ / "goals" / "s.jsonl.goals.json"); }},
      {"skills", dir_ / "skills" / "s.jsonl.skills.json", 15 * kMiB,
       [&] { (void)conversation::ActiveSkills::load(dir_ / "skills" / "s.jsonl.skills.json"); }},
      {"index", records / "index.json", 15 * kMiB, [&] { (void)SessionStore::load(records); }},
      {"cron", dir_ / "cron" / "cron.json", 15 * kMiB,
       [&] { (void)agent_core::cron_file::read_jobs(dir_ / "cron" / "cron.json"); }},
      {"consent", app / "mcp_consent.json", 4 * kMiB - 64, [&] { McpConsentStore store(app); }},
  };
  const std::string hundred_deep = std::string(100, '[') + std::string(100, ']');
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"empty arrays", "[]"}, {"zeros", "0"}, {"nests of 100", hundred_deep}};
  for (const Store& store : stores) {
    for (const auto& [shape, piece] : shapes) {
      const std::string what = store.name + " of " + shape;
      fs::create_directories(store.file.parent_path());
      {
        const std::string text = stored_json_array_of(piece, store.bytes / kStoredJsonShrink);
        std::ofstream(store.file, std::ios::binary) << text;
      }
      const auto usage = quorvel::testing::run_measured([&] {
        store.read();
        return true;
      });
      ASSERT_TRUE(usage) << what;
      EXPECT_TRUE(usage->succeeded) << what;
      usage->print(what);
#if !defined(__SANITIZE_ADDRESS__)
      const double size_mib = static_cast<double>(store.bytes) / static_cast<double>(kMiB);
      // Before, 15 MiB of empty arrays cost 684-701 MiB.
      EXPECT_LT(usage->peak_mib, 20 * size_mib + 50) << what;
#endif
      fs::remove_all(dir_ / store.name);
    }
  }
}

}  // namespace
}  // namespace quorvel::cli
