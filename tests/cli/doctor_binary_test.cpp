// `quorvel doctor` run as a user would: the effective configuration judged line by line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "cli/headless_fixture.h"
#include "cli/mascot_glyph.h"

namespace quorvel::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets its own home and configuration folder from HeadlessBinary, so a configuration
// written here affects only the runs of that test.
class DoctorBinary : public HeadlessBinary {
 protected:
  // Writes the user's config.toml, replacing any earlier one; it must come before run, which
  // starts a fresh process that reads it.
  void write_user_config(std::string_view text) {
    std::filesystem::create_directories(config_folder());
    std::ofstream(config_folder() / "config.toml") << text;
  }
};

TEST_F(DoctorBinary, AWorkingSetUpPassesWithTheRecordsFromTheFile) {
  write_user_config("records = \"/srv/records/r.jsonl\"\n");
  // doctor only inspects the configuration: the empty request list checked at the end shows it
  // never contacts the provider.
  const auto result = run({"doctor"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const std::string ok(mascot_glyph(GlyphRole::Success));
  EXPECT_THAT(result.out, HasSubstr(ok + " provider: provider set to openai\n"));
  EXPECT_THAT(result.out, HasSubstr(ok + " api key: using OPENAI_API_KEY\n"));
  EXPECT_THAT(result.out,
              HasSubstr(ok + " records: records will be written to /srv/records/r.jsonl\n"));
  EXPECT_THAT(result.out, HasSubstr(ok + " mcp servers: no MCP servers configured\n"));
  // Seven checks in all, every one passing, for a set-up with only a records path added to the
  // fixture's environment.
  EXPECT_THAT(result.out, HasSubstr(" 7 check(s) passed, 0 warning(s), 0 error(s)\n"));
  EXPECT_TRUE(provider_.requests().empty());
}

TEST_F(DoctorBinary, AnUnknownProviderFailsAfterTheWholeReport) {
  // The key is given on the command line; the last check makes sure doctor never echoes it, not
  // even in the failing report.
  const auto result = run({"--provider", "nope", "--api-key", "sk-hidden", "doctor"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.out, HasSubstr("unknown provider 'nope'"));
  EXPECT_THAT(result.out, HasSubstr(" error(s)\n"));
  EXPECT_THAT(result.out + result.err, Not(HasSubstr("sk-hidden")));
}

}  // namespace
}  // namespace quorvel::cli
