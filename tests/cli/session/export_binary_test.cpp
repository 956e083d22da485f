// `quorvel export` of a session that an earlier headless run of the built program recorded.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/base/mascot_glyph.h"
#include "cli/headless_fixture.h"
#include "platform/files.h"

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;
using test_support::sse_reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The headless fixture, plus a run of the program under a time zone other than UTC.
class ExportBinary : public HeadlessBinary {
 protected:
  // The caller gives only the arguments. The binary is put first, and the program runs in work_
  // with the fixture's environment.
  testing::ProgramResult run_in_zone(std::vector<std::string> args) {
    args.insert(args.begin(), QUORVEL_BINARY);
    auto environment = env();
    // Japan's time, nine hours off UTC: member times must not follow it.
    environment["TZ"] = "JST-9";
    return testing::run_program(args, environment, "", work_);
  }
};

TEST_F(ExportBinary, ARecordedSessionBecomesACheckedArchive) {
  provider_.enqueue(sse_reply(text_reply("Hello back.")));
  // Records session s1 through one headless run, which uses the one scripted reply.
  ASSERT_EQ(run({"--session", "s1", "-p", "hello"}).status, 0);

  // The folders out/nested do not exist yet: the export must create them, because the archive is
  // checked at that path.
  const auto exported = run_in_zone({"export", "-s", "s1", "-o", "out/nested/s1.zip"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out, std::string(mascot_glyph(GlyphRole::Success)) +
                              " Exported session 's1' to out/nested/s1.zip\n");
  const std::string archive = (work_ / "out" / "nested" / "s1.zip").string();

  // "unzip -t" checks every member's data, so status 0 means the archive is whole.
  const auto tested = testing::run_program({"/usr/bin/unzip", "-t", archive});
  EXPECT_EQ(tested.status, 0) << tested.out;
  const auto listed = testing::run_program({"/usr/bin/unzip", "-Z1", archive});
  // "-Z1" lists only member names, in archive order: the records file first and the manifest last.
  EXPECT_THAT(lines_of(listed.out), ElementsAre("s1.jsonl", "manifest.json"));
  // The member must equal the records file byte for byte. read_file reads at most 1 << 20 bytes,
  // one MiB.
  EXPECT_EQ(testing::run_program({"/usr/bin/unzip", "-p", archive, "s1.jsonl"}).out,
            *platform::read_file(records_file("s1"), 1 << 20));

  const auto manifest = nlohmann::json::parse(
      testing::run_program({"/usr/bin/unzip", "-p", archive, "manifest.json"}).out);
  EXPECT_EQ(manifest["session_id"], "s1");
  EXPECT_EQ(manifest["records_path"], records_file("s1").string());
  EXPECT_EQ(manifest["files"], nlohmann::json::array({"s1.jsonl"}));
  const std::string exported_at = manifest["exported_at"];
  // Even with TZ at JST-9, the manifest time carries a zero offset.
  EXPECT_TRUE(exported_at.ends_with("+00:00")) << exported_at;
  // The member's time is the UTC hour and minute of the export, whatever the local zone.
  const auto verbose = testing::run_program({"/usr/bin/unzip", "-l", archive});
  // Characters 11 to 15 of an RFC 3339 time are "HH:MM". For example, "2026-12-14T21:13:55+00:00"
  // gives "21:13", which must stand in unzip's listing just before the member name.
  EXPECT_THAT(verbose.out, HasSubstr(exported_at.substr(11, 5) + "   s1.jsonl"));
  // Members hold conversations: unpacked, they are the owner's alone.
  const auto modes = testing::run_program({"/usr/bin/unzip", "-Z", archive});
  std::size_t members = 0;
  // "-Z" prints header and total lines as well. Only the two member lines are checked.
  for (const std::string& line : lines_of(modes.out)) {
    if (!line.ends_with(" s1.jsonl") && !line.ends_with(" manifest.json")) continue;
    ++members;
    EXPECT_THAT(line, ::testing::StartsWith("-rw-------")) << line;
  }
  // Both member lines must have been seen, so the mode check above cannot pass with nothing
  // checked.
  EXPECT_EQ(members, 2u) << modes.out;
}

TEST_F(ExportBinary, ASessionWhoseRunsFailedOrWereCancelledIsExported) {
  // A 401 fails the run with status 1, but the session's records file is still written.
  provider_.enqueue(test_support::error_reply(401, R"({"error":{"message":"bad key"}})"));
  ASSERT_EQ(run({"--session", "failed", "-p", "hello"}).status, 1);
  test_support::ScriptedReply slow = sse_reply(text_reply("never finished"));
  // The reply waits ten seconds before its first piece, so the request is still open when the run
  // is interrupted 100 ms after it is sent.
  slow.delay_before_piece = std::chrono::milliseconds(10000);
  provider_.enqueue(slow);
  const auto cancelled = interrupt_after_request({"--session", "cancelled", "-p", "a long task"},
                                                 std::chrono::milliseconds(100));
  ASSERT_TRUE(cancelled);
  ASSERT_EQ(cancelled->status, 1);
  // A process that ended before any run finished left only its records, and no entry.
  ASSERT_TRUE(platform::create_private_dirs(records_file("killed").parent_path()));
  // Copies the failed session's records under a new id, and adds no index entry for it.
  ASSERT_TRUE(platform::write_file_atomic(records_file("killed"),
                                          *platform::read_file(records_file("failed"), 1 << 20)));

  // Each of the three sessions exports with status 0, to an archive named after its id that holds
  // the id's records and the manifest.
  for (const std::string id : {"failed", "cancelled", "killed"}) {
    const auto exported = run({"export", "-s", id, "-o", id + ".zip"});
    ASSERT_EQ(exported.status, 0) << id << ": " << exported.err;
    const auto listed =
        testing::run_program({"/usr/bin/unzip", "-Z1", (work_ / (id + ".zip")).string()});
    EXPECT_THAT(lines_of(listed.out), ElementsAre(id + ".jsonl", "manifest.json"));
  }
  // An id that names no records file is still unknown.
  const auto unknown = run({"export", "-s", "never", "-o", "never.zip"});
  EXPECT_EQ(unknown.status, 1);
  // A failed export leaves no archive behind.
  EXPECT_FALSE(std::filesystem::exists(work_ / "never.zip"));
}

TEST_F(ExportBinary, AnArchiveOverTheRecordsFileIsRefused) {
  provider_.enqueue(sse_reply(text_reply("Hello back.")));
  ASSERT_EQ(run({"--session", "s1", "-p", "hello"}).status, 0);
  // Kept so the test can show the refused export left the records file unchanged.
  const std::string before = *platform::read_file(records_file("s1"), 1 << 20);

  // The output path is the records file itself, which the export would read.
  const auto refused = run({"export", "-s", "s1", "-o", records_file("s1").string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: refusing to write the archive to " + records_file("s1").string() +
                             ": that file is part of the export\n");
  EXPECT_EQ(*platform::read_file(records_file("s1"), 1 << 20), before);

  // Ids are matched exactly: "S1" does not find "s1". This error comes with the error glyph after
  // "Error: ".
  const auto unknown = run({"export", "-s", "S1", "-o", "x.zip"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Error: " + std::string(mascot_glyph(GlyphRole::Error)) +
                             " session 'S1' not found in index\n");
}

// Packing files asks no model anything: neither a key nor a provider that can be built is
// needed, and a broken file or profile of the folder does not stop it.
TEST_F(ExportBinary, NeedsNoKeyNorAProviderThatCanBeBuilt) {
  // The only model request in the test. The count checked at the end shows that no export asked
  // the provider anything.
  provider_.enqueue(sse_reply(text_reply("Hello back.")));
  ASSERT_EQ(run({"--session", "s1", "-p", "hello"}).status, 0);
  // The session of an earlier process that left no entry, listed by the export itself.
  ASSERT_TRUE(platform::write_file_atomic(records_file("unlisted"),
                                          *platform::read_file(records_file("s1"), 1 << 20)));
  // A profile that cannot be parsed, in the working folder's .quorvel/profiles.
  fs::create_directories(work_ / ".quorvel" / "profiles");
  std::ofstream(work_ / ".quorvel" / "profiles" / "broken.yaml") << "description: [unclosed\n";

  struct Case {
    std::string what;
    std::map<std::string, std::string> changed;  // an empty value unsets the variable
    std::vector<std::string> options;
    std::string config;
  };
  // Each case breaks one thing that a model run would need: a key, a provider, a profile or mode,
  // or the configuration file.
  const Case cases[] = {
      {"no key", {{"OPENAI_API_KEY", ""}}, {}, ""},
      {"the built-in provider without its key", {{"QUORVEL_PROVIDER", ""}}, {}, ""},
      {"an unknown provider", {}, {"--provider", "nonesuch"}, ""},
      {"an unknown profile and mode", {}, {"--profile", "none", "--permission-mode", "x"}, ""},
      {"a broken configuration file", {{"OPENAI_API_KEY", ""}}, {}, "model = [\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto environment = env();
    for (const auto& [name, value] : c.changed) {
      if (value.empty()) {
        environment.erase(name);
      } else {
        environment[name] = value;
      }
    }
    // The configuration file is removed on every pass, so a broken one from an earlier case does
    // not carry over.
    fs::remove(config_folder() / "config.toml");
    if (!c.config.empty()) std::ofstream(config_folder() / "config.toml") << c.config;
    for (const std::string id : {"s1", "unlisted"}) {
      // n counts across all cases, so each archive gets its own name, such as "s1-1.zip" and then
      // "unlisted-2.zip".
      const std::string output = id + "-" + std::to_string(++n) + ".zip";
      std::vector<std::string> args{QUORVEL_BINARY};
      // Global options go before the "export" word, as a user would type them.
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.insert(args.end(), {"export", "-s", id, "-o", output});
      const auto exported = testing::run_program(args, environment, "", work_);
      EXPECT_EQ(exported.status, 0) << id << ": " << exported.err;
      const auto listed =
          testing::run_program({"/usr/bin/unzip", "-Z1", (work_ / output).string()});
      EXPECT_THAT(lines_of(listed.out), ElementsAre(id + ".jsonl", "manifest.json")) << id;
    }
  }
  EXPECT_EQ(provider_.requests().size(), 1u);
}

}  // namespace
}  // namespace quorvel::cli
