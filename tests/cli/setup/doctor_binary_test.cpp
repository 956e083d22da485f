// `quorvel doctor` run as a user would: the effective configuration judged line by line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "cli/headless_fixture.h"
#include "cli/base/mascot_glyph.h"
#include "support/mcp_peers.h"
#include "support/process_group.h"

namespace quorvel::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class DoctorBinary : public HeadlessBinary {
 protected:
  void write_user_config(std::string_view text) {
    std::filesystem::create_directories(config_folder());
    std::ofstream(config_folder() / "config.toml") << text;
  }
};

TEST_F(DoctorBinary, AWorkingSetUpPassesWithTheRecordsFromTheFile) {
  write_user_config("records = \"/srv/records/r.jsonl\"\n");
  const auto result = run({"doctor"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const std::string ok(mascot_glyph(GlyphRole::Success));
  EXPECT_THAT(result.out, HasSubstr(ok + " provider: provider set to openai\n"));
  EXPECT_THAT(result.out, HasSubstr(ok + " api key: using OPENAI_API_KEY\n"));
  EXPECT_THAT(result.out,
              HasSubstr(ok + " records: records will be written to /srv/records/r.jsonl\n"));
  EXPECT_THAT(result.out, HasSubstr(ok + " mcp servers: no MCP servers configured\n"));
  EXPECT_THAT(result.out, HasSubstr(" 7 check(s) passed, 0 warning(s), 0 error(s)\n"));
  EXPECT_TRUE(provider_.requests().empty());
}

// A server entry that runs the everything server over its standard streams through sh, which
// first writes its pid (the group's id) to `pid_file` and leaves a member in the group that
// ignores SIGTERM.
std::string stdio_entry(const std::string& name, const std::filesystem::path& pid_file) {
  const std::string script = "echo $$ > '" + pid_file.string() +
                             "'; (trap '' TERM; exec sleep 1000) & exec node '" +
                             test_support::everything_server_script().string() + "' stdio";
  return "[[mcp_servers]]\nname = " + nlohmann::json(name).dump() +
         "\ncommand = \"/bin/sh\"\nargs = [\"-c\", " + nlohmann::json(script).dump() + "]\n";
}

TEST_F(DoctorBinary, StartsTheServersItMayAndLeavesNoneRunning) {
  const auto good_pid = root_ / "good.pid";
  const auto theirs_pid = root_ / "theirs.pid";
  write_user_config(stdio_entry("good", good_pid) +
                    "[[mcp_servers]]\nname = \"broken\"\ncommand = \"/bin/false\"\n"
                    "startup_timeout_ms = 20000\n");
  // A repository's server nobody agreed to: the check does not start it either.
  std::ofstream(work_ / ".quorvel.toml") << stdio_entry("theirs", theirs_pid);

  const auto result = run({"doctor"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_THAT(result.out,
              HasSubstr(std::string(mascot_glyph(GlyphRole::Notice)) +
                        " mcp servers: 1 connected (good) | 1 failed: broken (exit "
                        "status 1; log " +
                        (config_folder() / "logs" / "mcp" / "broken.log").string() + ")\n"));
  EXPECT_THAT(result.out, HasSubstr(" 6 check(s) passed, 1 warning(s), 0 error(s)\n"));
  EXPECT_THAT(result.err, HasSubstr("not starting the MCP servers of this project's"));
  EXPECT_FALSE(std::filesystem::exists(theirs_pid));

  pid_t group = 0;
  std::ifstream(good_pid) >> group;
  ASSERT_GT(group, 0);
  // Ended and reaped before the program exited, the member that ignores SIGTERM included.
  EXPECT_FALSE(test_support::group_runs(group));
  ::kill(-group, SIGKILL);
}

TEST_F(DoctorBinary, ReportsTheEndpointKeyAndRecordsARunWouldUse) {
  auto keyless = env();
  keyless.erase("OPENAI_API_KEY");
  const auto result = testing::RunningProgram({QUORVEL_BINARY, "doctor"}, keyless, work_).finish();
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const std::string ok(mascot_glyph(GlyphRole::Success));
  EXPECT_THAT(result.out,
              HasSubstr(ok + " endpoint: " + provider_.base_url() + " (from OPENAI_BASE_URL)\n"));
  EXPECT_THAT(result.out,
              HasSubstr(ok + " api key: no API key; none is needed for " + provider_.base_url()));
  EXPECT_THAT(result.out, HasSubstr(ok + " records: records will be written to " +
                                    records_file().string() + "\n"));
  EXPECT_THAT(result.out, HasSubstr(" 7 check(s) passed, 0 warning(s), 0 error(s)\n"));
}

TEST_F(DoctorBinary, ABrokenConfigurationFileIsAnError) {
  write_user_config("provider = \"openai\"\n[[mcp_servers]\n");
  const auto result = run({"doctor"});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr(std::string(mascot_glyph(GlyphRole::Error)) +
                                    " provider: failed to parse config " +
                                    (config_folder() / "config.toml").string() +
                                    ": TOML syntax error at line 2, column 15; a run uses no "
                                    "configuration file\n"));
  EXPECT_THAT(result.out, HasSubstr(" 6 check(s) passed, 0 warning(s), 1 error(s)\n"));
}

TEST_F(DoctorBinary, AnUnknownProviderFailsAfterTheWholeReport) {
  const auto result = run({"--provider", "nope", "--api-key", "sk-hidden", "doctor"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.out, HasSubstr("unknown provider 'nope'"));
  EXPECT_THAT(result.out, HasSubstr(" error(s)\n"));
  EXPECT_THAT(result.out + result.err, Not(HasSubstr("sk-hidden")));
}

}  // namespace
}  // namespace quorvel::cli
