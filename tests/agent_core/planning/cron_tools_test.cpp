/*
 * Tests the three cron tools, which create, list and delete jobs in a CronStore reached through a
 * ToolContext. Each call passes the fixture's context and cancel flag with a fixed call id. Create
 * resolves cwd against the context's working folder and refuses folders outside the allowed ones
 * or that are not UTF-8. It also adds a fixed environment. The tests check the approval kinds,
 * what is shown for approval, the error and success texts, the stored records, and the list's text
 * form.
 */
#include "agent_core/planning/cron_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_core/background/background_fixture.h"
#include "agent_core/planning/cron_store.h"
#include "agent_core/planning/planning_fixture.h"
#include "platform/cancel_flag.h"
#include "platform/fake_random.h"

namespace quorvel::agent_core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

class CronTools : public testing::BackgroundFixture {
 protected:
  // The working folder is built from the canonical temp path, so the resolved paths the tools
  // produce compare equal to the expected ones.
  void SetUp() override {
    BackgroundFixture::SetUp();
    work_ = fs::canonical(dir_) / "work";
    fs::create_directories(work_ / "build");
    context_.working_dir = work_;
    store_ = std::make_shared<CronStore>(manager_, clock_, random_);
    context_.cron = store_;
  }
  // The context and the fixture both hold the store, so both references are dropped before the
  // base fixture tears down.
  void TearDown() override {
    context_.cron.reset();
    store_.reset();
    BackgroundFixture::TearDown();
  }

  ToolOutput call(const ToolHandler& tool, nlohmann::json arguments) {
    return tool.call(std::move(arguments), context_, "call-1", cancel_);
  }

  CronCreateTool create_;
  CronListTool list_;
  CronDeleteTool delete_;
  fs::path work_;
  // Sleeps block until released, so nothing fires on its own.
  testing::GatedClock clock_{platform::Clock::system_time{
      platform::parse_rfc3339("2025-06-01T10:00:30Z")->time_since_epoch()}};
  platform::FakeRandom random_{5};
  std::shared_ptr<CronStore> store_;
  ToolContext context_;
  platform::CancelFlag cancel_;
};

// Only create asks the user, as a command run. The shown cwd is resolved: an absent cwd becomes
// the working folder and "build/../build" becomes work/build. A refused "/etc" is shown as given.
TEST_F(CronTools, CreateIsPutToTheUserWithTheFolderItWillRunIn) {
  EXPECT_EQ(create_.approval_kind(nlohmann::json::object()), "run_command");
  EXPECT_EQ(list_.approval_kind(nlohmann::json::object()), "silent");
  EXPECT_EQ(delete_.approval_kind(nlohmann::json::object()), "silent");
  EXPECT_EQ(create_.definition().parameters["required"],
            nlohmann::json::array({"schedule", "command"}));

  struct Case {
    nlohmann::json arguments;
    std::string shown_cwd;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{{"schedule", "* * * * *"}, {"command", "make"}}, work_.string()},
           {{{"schedule", "* * * * *"}, {"command", "make"}, {"cwd", "build/../build"}},
            (work_ / "build").string()},
           // A refused folder is shown as asked for; the call fails after.
           {{{"schedule", "* * * * *"}, {"command", "make"}, {"cwd", "/etc"}}, "/etc"},
       }) {
    const nlohmann::json shown = create_.approval_arguments(c.arguments, context_);
    EXPECT_EQ(shown["schedule"], "* * * * *");
    EXPECT_EQ(shown["command"], "make");
    EXPECT_EQ(shown["cwd"], c.shown_cwd);
  }
}

// Cases run in order and share one store, so the two successes get cron-1 and cron-2. An empty
// schedule is reported before an empty command. A schedule with no run to come is still created.
TEST_F(CronTools, CreateListDelete) {
  EXPECT_EQ(call(list_, nlohmann::json::object()), ToolOutput::success("No cron jobs."));
  struct Case {
    nlohmann::json arguments;
    ToolOutput output;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{{"schedule", ""}, {"command", ""}}, ToolOutput::error("schedule is required")},
           {{{"schedule", "* * * * *"}, {"command", ""}}, ToolOutput::error("command is required")},
           {{{"schedule", "61 * * * *"}, {"command", "x"}},
            ToolOutput::error(
                "invalid cron expression: value 61 out of range 0-59 in the minutes field")},
           {{{"schedule", "* * * * *"}, {"command", "x"}, {"cwd", "/"}},
            ToolOutput::error("cwd not allowed: Path / is outside allowed directories (cwd and "
                              "--allow-path)")},
           {{{"schedule", "*/5 * * * *"}, {"command", "echo 'hi'"}, {"cwd", "build"}},
            ToolOutput::success("Created cron job cron-1")},
           {{{"schedule", "0 0 0 1 1 * 2020"}, {"command", "true"}},
            ToolOutput::success("Created cron job cron-2")},
       }) {
    EXPECT_EQ(call(create_, c.arguments), c.output) << c.arguments;
  }

  const auto records = store_->records();
  ASSERT_EQ(records.size(), 2u);
  // The relative cwd "build" is stored joined to the working folder.
  EXPECT_EQ(records[0].cwd, work_ / "build") << "stored absolute and resolved";
  EXPECT_EQ(records[1].cwd, work_);
  // Each tool-made job carries these three variables even though the call gave no env.
  EXPECT_EQ(records[0].env,
            (std::map<std::string, std::string>{
                {"GIT_TERMINAL_PROMPT", "0"}, {"NO_COLOR", "1"}, {"TERM", "dumb"}}));

  // A job with no next run is listed as next=unknown.
  EXPECT_EQ(call(list_, nlohmann::json::object()),
            ToolOutput::success("cron-1: schedule='*/5 * * * *' command='echo 'hi'' "
                                "next=2025-06-01T10:05:00+00:00\n"
                                "cron-2: schedule='0 0 0 1 1 * 2020' command='true' next=unknown"));

  EXPECT_EQ(call(delete_, {{"id", ""}}), ToolOutput::error("id is required"));
  EXPECT_EQ(call(delete_, {{"id", "cron-1"}}), ToolOutput::success("Deleted cron job cron-1"));
  // A second delete of the same id finds nothing.
  EXPECT_EQ(call(delete_, {{"id", "cron-1"}}), ToolOutput::error("Cron job cron-1 not found"));
  EXPECT_EQ(store_->list().size(), 1u);
}

TEST_F(CronTools, AFolderThatIsNotUtf8IsRefusedAndLeavesTheFileWritable) {
  const fs::path file = dir_ / "app" / "cron.json";
  store_->set_file(file);
  // Listing with no file and nothing to save leaves the disk alone.
  EXPECT_EQ(call(list_, nlohmann::json::object()), ToolOutput::success("No cron jobs."));
  EXPECT_FALSE(fs::exists(dir_ / "app"));

  // The folder name ends in a byte that is not valid UTF-8. The expected message shows that byte
  // as U+FFFD.
  const fs::path odd = work_ / "caf\xe9";
  fs::create_directories(odd);
  fs::create_directory_symlink(odd, work_ / "plain");
  const std::string shown = (work_ / "caf\uFFFD").string();
  // The odd folder is reached once through the "plain" symlink given as cwd, and once as the
  // working folder itself. Both are refused with the target's name.
  for (const nlohmann::json& cwd : {nlohmann::json("plain"), nlohmann::json()}) {
    if (cwd.is_null()) context_.working_dir = odd;
    nlohmann::json arguments = {{"schedule", "* * * * *"}, {"command", "make"}};
    if (cwd.is_string()) arguments["cwd"] = cwd;
    EXPECT_EQ(call(create_, arguments),
              ToolOutput::error("cwd not allowed: " + shown + " is not a UTF-8 path"))
        << cwd;
  }
  EXPECT_TRUE(store_->records().empty());

  // After the refusals, a valid create and delete still write the file, which ends up holding an
  // empty array.
  context_.working_dir = work_;
  EXPECT_EQ(call(create_, {{"schedule", "* * * * *"}, {"command", "make"}}),
            ToolOutput::success("Created cron job cron-1"));
  EXPECT_EQ(call(delete_, {{"id", "cron-1"}}), ToolOutput::success("Deleted cron job cron-1"));
  EXPECT_EQ(read(file), "[]");
}

}  // namespace
}  // namespace quorvel::agent_core
