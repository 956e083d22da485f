/*
 * Tests ActiveSkills, a list of named skill activations with string arguments that is kept in a
 * JSON file at a bound path. Each test gets a fresh directory from SetUp. load reads the file,
 * load_or_empty falls back to an empty list on failure, and activate appends an entry stamped by a
 * clock and then saves. The tests check the exact text written and its 0600 mode, and that
 * unreadable files are moved aside under another name rather than overwritten. They also check
 * that a failed save keeps the entry, and that instances or threads sharing one path merge into
 * what the file holds.
 */
#include "conversation/active_skills.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake_clock.h"

namespace quorvel::conversation {
namespace {

using namespace std::chrono;

// Fixture giving each test its own directory under the system temp directory, named by process id
// and test name so concurrent processes and tests never share one; path_ is the skills file inside
// it.
class ActiveSkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quorvel-skills-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left under the same name by a run that ended before TearDown, so each test
    // starts with an empty directory.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "s.skills.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Reads the file in binary so expected text, line endings included, is compared byte for byte.
  std::string slurp() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Writes raw text, replacing any file; used to plant malformed content before load.
  void spit(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  // Counts entries directly in dir_, set-aside files included; it does not descend into
  // subdirectories.
  std::size_t files_in_dir() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_),
                                                  std::filesystem::directory_iterator()));
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
  // 2023-11-14T22:13:20.900Z
  platform::FakeClock clock_{
      platform::Clock::system_time(seconds(1'700'000'000) + milliseconds(900))};
};

// A missing file is not an error: load yields an empty list bound to the path, and nothing is
// created until the first activate saves.
TEST_F(ActiveSkillsTest, MissingFileGivesAnEmptyListThatTheFirstActivationCreates) {
  auto skills = ActiveSkills::load(path_);
  ASSERT_TRUE(skills.has_value());
  EXPECT_TRUE(skills->activations.empty());
  EXPECT_EQ(skills->path, path_);
  EXPECT_FALSE(std::filesystem::exists(path_));

  // Two activations of one name are both kept, in order; nothing is merged by name.
  ASSERT_TRUE(skills->activate("review", {}, clock_).has_value());
  ASSERT_TRUE(skills->activate("review", {{"path", "src"}, {"depth", "2"}}, clock_).has_value());
  // Args are written with keys sorted (depth before path, though path was passed first), two-space
  // indentation and no final newline; activated_at is whole seconds, so the clock's 1700000000 s +
  // 900 ms is written as 1700000000.
  EXPECT_EQ(slurp(),
            "{\n"
            "  \"activations\": [\n"
            "    {\n"
            "      \"name\": \"review\",\n"
            "      \"args\": {},\n"
            "      \"activated_at\": 1700000000\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"review\",\n"
            "      \"args\": {\n"
            "        \"depth\": \"2\",\n"
            "        \"path\": \"src\"\n"
            "      },\n"
            "      \"activated_at\": 1700000000\n"
            "    }\n"
            "  ]\n"
            "}");
  // The saved file must be readable and writable by its owner only.
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The fraction of a second is gone after a reload.
  auto reloaded = ActiveSkills::load(path_);
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().text;
  ASSERT_EQ(reloaded->activations.size(), 2u);
  EXPECT_EQ(reloaded->activations[0].activated_at, platform::UtcTime(seconds(1'700'000'000)));
  EXPECT_EQ(reloaded->activations[1].args.at("depth"), "2");
}

// An empty array is accepted and rewritten in the canonical layout, dropping the input's trailing
// newline.
TEST_F(ActiveSkillsTest, EmptyActivationsRoundTrip) {
  spit("{\"activations\": []}\n");
  auto skills = ActiveSkills::load(path_);
  ASSERT_TRUE(skills.has_value());
  EXPECT_TRUE(skills->activations.empty());
  ASSERT_TRUE(skills->save().has_value());
  EXPECT_EQ(slurp(), "{\n  \"activations\": []\n}");
}

// Each malformed file makes load fail with a Configuration error naming the problem, and moves the
// file away from path_ so a later save cannot overwrite it.
TEST_F(ActiveSkillsTest, UnreadableFilesFailAndAreSetAsideNotOverwritten) {
  struct Case {
    std::string text;
    const char* needle;
  };
  // Cases: a required member missing, text after the value, a fractional timestamp, args given as
  // null, a seconds count beyond the time range, and a name byte that is not valid UTF-8.
  const Case cases[] = {
      {"{}", "missing field `activations`"},
      {"{\"activations\": []} {}", "trailing characters"},
      {"{\"activations\": [{\"name\":\"x\",\"activated_at\":1.5}]}", "floating point `1.5`"},
      {"{\"activations\": [{\"name\":\"x\",\"args\":null,\"activated_at\":1}]}",
       "invalid type: null"},
      {"{\"activations\": [{\"name\":\"x\",\"activated_at\":9223372036854775807}]}",
       "value is not a legal timestamp: 9223372036854775807"},
      {"{\"activations\": [{\"name\":\"\xff\",\"activated_at\":1}]}", "UTF-8"},
  };
  for (const auto& c : cases) {
    spit(c.text);
    auto skills = ActiveSkills::load(path_);
    ASSERT_FALSE(skills.has_value()) << c.text;
    EXPECT_NE(skills.error().display().find(c.needle), std::string::npos)
        << skills.error().display();
    // rfind at position 0 is a prefix test: the displayed error must begin with the category.
    EXPECT_EQ(skills.error().display().rfind("Configuration error: ", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(path_)) << "left in place: " << c.text;
  }
  // One set-aside file per case, so no set-aside name replaced an earlier one.
  EXPECT_EQ(files_in_dir(), std::size(cases));

  // The caller's fallback: an empty list bound to the same path.
  spit("not json");
  // load_or_empty hides the failure yet keeps path_, so later saves write to the same place.
  ActiveSkills fallback = ActiveSkills::load_or_empty(path_);
  EXPECT_TRUE(fallback.activations.empty());
  EXPECT_EQ(fallback.path, path_);
}

// Surrounding white space, unknown members such as extra, an absent args and a negative seconds
// count are all accepted.
TEST_F(ActiveSkillsTest, NegativeSecondsAndWhiteSpaceAround) {
  spit(" \n{\"activations\": [{\"name\":\"x\",\"activated_at\":-1,\"extra\":[1]}]}\n\n");
  auto skills = ActiveSkills::load(path_);
  ASSERT_TRUE(skills.has_value()) << skills.error().text;
  EXPECT_EQ(skills->activations[0].activated_at, platform::UtcTime(seconds(-1)));
  EXPECT_TRUE(skills->activations[0].args.empty());
}

TEST_F(ActiveSkillsTest, FailedSaveKeepsTheEntry) {
  // The parent directory does not exist, so the save inside activate fails.
  ActiveSkills skills{{}, dir_ / "missing-dir" / "s.skills.json"};
  auto saved = skills.activate("x", {}, clock_);
  ASSERT_FALSE(saved.has_value());
  // The failed save still leaves the entry in the list, and the missing directory is not created.
  EXPECT_EQ(skills.activations.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing-dir"));

  // An ActiveSkills built with no path works in memory only: activate succeeds and no file
  // appears.
  ActiveSkills memory_only;
  EXPECT_TRUE(memory_only.activate("x", {}, clock_).has_value());
  EXPECT_EQ(memory_only.activations.size(), 1u);
  EXPECT_EQ(files_in_dir(), 0u);
}

// Two runs of one session, each with the list it loaded: an activation is added to what the
// file holds now, and one whose save failed goes with the next save.
TEST_F(ActiveSkillsTest, ActivationsOfTwoRunsAreAddedToWhatTheFileHolds) {
  // Both instances load the same missing file and start empty; the second save must add to what
  // the first wrote instead of replacing it.
  ActiveSkills first = ActiveSkills::load_or_empty(path_);
  ActiveSkills second = ActiveSkills::load_or_empty(path_);
  ASSERT_TRUE(first.activate("a", {}, clock_));
  ASSERT_TRUE(second.activate("b", {}, clock_));
  // Names as stored in the file now; an unreadable file gives an empty vector.
  auto names = [this] {
    auto stored = ActiveSkills::load(path_);
    std::vector<std::string> found;
    if (!stored) return found;
    for (const auto& activation : stored->activations) found.push_back(activation.name);
    return found;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));

  // A file that cannot be read is left alone; the activation waits in the list.
  const auto kept = dir_ / "kept";
  // A directory in place of the file makes the next save fail; the directory must be left as it
  // is.
  std::filesystem::rename(path_, kept);
  std::filesystem::create_directory(path_);
  // activate returns false, but c stays in first's list waiting for the next save.
  EXPECT_FALSE(first.activate("c", {}, clock_));
  EXPECT_TRUE(std::filesystem::is_directory(path_));
  std::filesystem::remove(path_);
  std::filesystem::rename(kept, path_);
  // Once the file is back, saving d also writes the waiting c, so c comes before d and unsaved is
  // back to zero.
  ASSERT_TRUE(first.activate("d", {}, clock_));
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(first.activations.size(), 4u);
  EXPECT_EQ(first.unsaved, 0u);
}

// A separate suite name lets the threaded test be selected or excluded by gtest filter.
class ActiveSkillsHeavy : public ActiveSkillsTest {};

// Eight threads each load their own list and activate ten times with the real clock; all 80
// entries must reach the file, so concurrent saves to one path must not drop each other's entries.
TEST_F(ActiveSkillsHeavy, RunsActivatingAtOnceKeepEveryActivation) {
  constexpr int kRuns = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> runs;
  for (int run = 0; run < kRuns; ++run) {
    runs.emplace_back([this, run] {
      ActiveSkills skills = ActiveSkills::load_or_empty(path_);
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(skills.activate("run-" + std::to_string(run), {}, platform::real_clock()));
      }
    });
  }
  for (auto& run : runs) run.join();
  auto stored = ActiveSkills::load(path_);
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_EQ(stored->activations.size(), static_cast<std::size_t>(kRuns * kEach));
}

}  // namespace
}  // namespace quorvel::conversation
