/*
 * Tests the writer that puts onboarding choices into the user's TOML config. edit_config_text is
 * checked on text alone. It must rewrite or add only the provider, billing, api key, region, base
 * URL and model keys and leave every other byte as it was. It must also refuse text it cannot
 * edit, and produce text that Config::from_toml reads back as the saved settings. The SaveConfig
 * fixture then runs save_config and check_config_file against a config folder in a temporary
 * directory, checking file modes, the console message and that a broken file stays untouched.
 */
#include "cli/config/config_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "agent_core/context/context_fixture.h"
#include "cli/base/mascot_glyph.h"
#include "cli/config/config.h"
#include "platform/files.h"

namespace quorvel::cli::onboarding {
namespace {

using agent_core::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds settings with the fixed key sk-new, so every expected text below carries that api_key.
// The region defaults to Global and the base URL to none.
SavedSettings settings(std::string provider, Billing billing, Region region = Region::Global,
                       std::optional<std::string> base_url = std::nullopt) {
  return SavedSettings{std::move(provider), billing, region, "sk-new", std::move(base_url)};
}

// One edit: the input text, the settings, the exact expected output, and whether the result must
// report that a pinned model was removed.
struct EditCase {
  const char* name;
  std::string original;
  SavedSettings saved;
  std::string expected;
  bool dropped_model = false;
};

class EditConfigText : public ::testing::TestWithParam<EditCase> {};

// Compares the whole text byte for byte, so any change to spacing or to the order of added keys
// breaks the cases.
TEST_P(EditConfigText, ChangesOnlyItsKeys) {
  const EditCase& c = GetParam();
  auto edited = edit_config_text(c.original, c.saved);
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(edited->text, c.expected);
  EXPECT_EQ(edited->dropped_model, c.dropped_model);
}

// The header is written above the keys only when the original is empty or holds just whitespace,
// as the first two cases show.
const std::string kHeader(kNewConfigHeader);

// Below its top keys the user's file holds what an edit must leave to the byte: a comment in an
// array, a multi-line string that looks like keys and a table, comments and tables.
const std::string kUserFileRest = R"(allowed_paths = [
  "/srv/a",  # a comment in an array
  "/srv/b",
]
notes = """
multi-line = "not a key"
[not-a-table]
"""

# the filesystem server
[[mcp_servers]]
name = "fs"
command = "npx"
args = ["-y", "server"]

[permissions]
rules = [{ name = "r", tool = "bash", action = "deny" }]
)";

// A file already set up for glm on API credits, with a pinned model and the china region, so the
// cases can show which top keys survive a change of plan.
const std::string kUserFile = R"(# my settings
provider = "glm"   # the one at work
model = "glm-4.7"

billing = "api"
api_key = "old"
region = "china"
)" + kUserFileRest;

// An existing key is rewritten where it stands and keeps its trailing comment. New keys go after
// the last top-level key, above the comment lines right before the first table. A model stays only
// if provider and billing are unchanged; a missing provider counts as kimi and a missing billing
// as subscription. Otherwise the model goes and dropped_model is set. Kimi or glm on API credits
// gets a region, and a subscription loses it. An absent base URL or key removes that line. CRLF
// endings and quoted names are kept, and quotes, backslashes and control characters in the key are
// escaped.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditConfigText,
    ::testing::Values(
        EditCase{
            "EmptyFileGetsHeaderAndKeys", "", settings("kimi", Billing::Subscription),
            kHeader + "provider = \"kimi\"\nbilling = \"subscription\"\napi_key = \"sk-new\"\n"},
        EditCase{"BlankFileCountsAsNew", " \n\t\n", settings("glm", Billing::Api, Region::China),
                 kHeader + "provider = \"glm\"\nbilling = \"api\"\napi_key = \"sk-new\"\nregion = "
                           "\"china\"\n"},
        EditCase{"KimiApiCreditsNeedARegion", "", settings("kimi", Billing::Api),
                 kHeader + "provider = \"kimi\"\nbilling = \"api\"\napi_key = \"sk-new\"\nregion = "
                           "\"global\"\n"},
        EditCase{"SameProviderAndPlanKeepTheModelAndEverythingElse", kUserFile,
                 settings("glm", Billing::Api, Region::Global),
                 R"(# my settings
provider = "glm"   # the one at work
model = "glm-4.7"

billing = "api"
api_key = "sk-new"
region = "global"
)" + kUserFileRest},
        EditCase{"OtherPlanDropsModelAndKimiSubscriptionDropsRegion", kUserFile,
                 settings("kimi", Billing::Subscription, Region::China),
                 R"(# my settings
provider = "kimi"   # the one at work

billing = "subscription"
api_key = "sk-new"
)" + kUserFileRest,
                 true},
        EditCase{"ModelWithoutProviderOrBillingIsOnKimisSubscription", "model = \"k2\"\n",
                 settings("kimi", Billing::Subscription),
                 "model = \"k2\"\nprovider = \"kimi\"\nbilling = \"subscription\"\napi_key = "
                 "\"sk-new\"\n"},
        EditCase{"ModelWithoutBillingStaysOnTheSubscription",
                 "provider = \"openai\"\nmodel = \"m\"\n",
                 settings("openai", Billing::Subscription),
                 "provider = \"openai\"\nmodel = \"m\"\nbilling = \"subscription\"\napi_key = "
                 "\"sk-new\"\n"},
        EditCase{"ModelWithoutBillingIsDroppedForApiCredits", "provider = \"glm\"\nmodel = \"m\"\n",
                 settings("glm", Billing::Api),
                 "provider = \"glm\"\nbilling = \"api\"\napi_key = \"sk-new\"\nregion = "
                 "\"global\"\n",
                 true},
        EditCase{"ModelWithoutProviderIsDroppedForAnotherProvider", "model = \"k2\"\n",
                 settings("openai", Billing::Subscription),
                 "provider = \"openai\"\nbilling = \"subscription\"\napi_key = \"sk-new\"\n", true},
        EditCase{"BaseUrlSetWhereItStandsOrAdded",
                 "base_url = \"https://old\" # mine\nprovider = 'openai'\n",
                 settings("openai", Billing::Subscription, Region::Global, "http://h/v1"),
                 "base_url = \"http://h/v1\" # mine\nprovider = \"openai\"\nbilling = "
                 "\"subscription\"\napi_key = \"sk-new\"\n"},
        EditCase{"BaseUrlRemovedWhenNoneGiven", "base_url = \"https://old\"\n[x]\ny = 1\n",
                 settings("kimi", Billing::Subscription),
                 "provider = \"kimi\"\nbilling = \"subscription\"\napi_key = \"sk-new\"\n[x]\ny = "
                 "1\n"},
        EditCase{"NoKeyForAServerThatTakesNoneRemovesTheOldOne",
                 "api_key = \"old\" # for the cloud\nbase_url = \"https://old\"\n",
                 SavedSettings{"openai", Billing::Subscription, Region::Global, std::nullopt,
                               "http://127.0.0.1:8080/v1"},
                 "base_url = \"http://127.0.0.1:8080/v1\"\nprovider = \"openai\"\nbilling = "
                 "\"subscription\"\n"},
        EditCase{"OnlyCommentsAndATableGoBeforeTheTablesComment",
                 "# top\n\n# servers\n[[mcp_servers]]\nname = \"a\"\ncommand = \"b\"\n",
                 settings("kimi", Billing::Subscription),
                 "# top\n\nprovider = \"kimi\"\nbilling = \"subscription\"\napi_key = "
                 "\"sk-new\"\n# servers\n[[mcp_servers]]\nname = \"a\"\ncommand = \"b\"\n"},
        EditCase{"NoFinalLineBreak", "timeout = 5", settings("kimi", Billing::Subscription),
                 "timeout = 5\nprovider = \"kimi\"\nbilling = \"subscription\"\napi_key = "
                 "\"sk-new\"\n"},
        EditCase{
            "CrLfLinesStayCrLf", "timeout = 5\r\n\"provider\" = \"x\"\r\n",
            settings("kimi", Billing::Subscription),
            "timeout = 5\r\n\"provider\" = \"kimi\"\r\nbilling = \"subscription\"\r\napi_key = "
            "\"sk-new\"\r\n"},
        EditCase{"KeyIsEscapedAsTomlRequires", "",
                 SavedSettings{"openai", Billing::Subscription, Region::Global,
                               "a\"b\\c\td\x01\x7f\u00e9", std::nullopt},
                 kHeader + "provider = \"openai\"\nbilling = \"subscription\"\napi_key = "
                           "\"a\\\"b\\\\c\\td\\u0001\\u007F\u00e9\"\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each bad input must fail with an error starting with the given text. Only the start is matched,
// so the detail after it may change.
TEST(EditConfigTextFailures, RefusesWhatItCannotEditSafely) {
  struct Case {
    std::string original;
    std::string error_start;
  };
  const Case cases[] = {
      {"provider = \n", "not valid TOML: TOML syntax error at line 1"},
      {"key = \"\xff\"\n", "not valid TOML: the file is not UTF-8 text"},
      // A root key the text editor does not take for `provider`: a second one would be a
      // duplicate, so the check of the result refuses it.
      {"provider.name = \"x\"\n", "the file's top-level keys"},
      {"\"provi\\u0064er\" = \"x\"\n", "the file's top-level keys"},
  };
  for (const auto& c : cases) {
    auto edited = edit_config_text(c.original, settings("kimi", Billing::Subscription));
    ASSERT_FALSE(edited) << c.original;
    EXPECT_THAT(edited.error(), StartsWith(c.error_start)) << c.original;
  }
  // A settings value that is not valid UTF-8 is refused as well, even when the file is empty.
  SavedSettings bad = settings("kimi", Billing::Subscription);
  bad.api_key = "\xc3";
  EXPECT_FALSE(edit_config_text("", bad));
}

// Switching the glm file to openai on API credits must read back with the new key, escaped quote
// included, and the new base URL. The model and region must be gone, and the server and rule below
// the top keys must still parse.
TEST(EditConfigTextRoundTrip, TheSavedFileReadsBackAsTheSettings) {
  auto edited = edit_config_text(
      kUserFile, SavedSettings{"openai", Billing::Api, Region::Global, "k\"ey", "http://x/v1"});
  ASSERT_TRUE(edited);
  auto config = Config::from_toml(edited->text);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->provider, "openai");
  EXPECT_EQ(config->billing, Billing::Api);
  EXPECT_EQ(config->api_key, "k\"ey");
  EXPECT_EQ(config->base_url, "http://x/v1");
  EXPECT_FALSE(config->model);
  EXPECT_FALSE(config->region);
  ASSERT_EQ(config->mcp_servers.size(), 1u);
  EXPECT_EQ(config->mcp_servers[0].name, "fs");
  ASSERT_TRUE(config->permissions);
  EXPECT_EQ(config->permissions->rules.size(), 1u);
}

// Points XDG_CONFIG_HOME into a fresh temporary directory, so saves land at
// xdg/quorvel/config.toml under it. The second folder source yields no path, so the environment
// alone decides the folder.
class SaveConfig : public ::testing::Test {
 protected:
  SaveConfig() { env_.set("XDG_CONFIG_HOME", (home_.path() / "xdg").string()); }

  std::filesystem::path file() const { return home_.path() / "xdg" / "quorvel" / "config.toml"; }
  FolderSources sources() const {
    return FolderSources{env_, [] { return std::optional<std::filesystem::path>(); }};
  }

  // Saves and gives what it wrote to the console.
  std::string save(const SavedSettings& saved,
                   tl::expected<std::filesystem::path, std::string>* result) {
    char* buffer = nullptr;
    std::size_t size = 0;
    // open_memstream gathers what save_config prints. buffer and size hold the text only after
    // fclose flushes the stream, and the caller then frees the buffer.
    std::FILE* out = ::open_memstream(&buffer, &size);
    *result = save_config(saved, out, sources());
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
  }

  // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so the
  // result compares directly with 0600.
  static unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  TempDir home_;
  MapEnvironment env_;
};

// A fresh save prints nothing and returns the file's path. It creates the file as 0600 inside a
// 0700 folder, starting with the new-file header.
TEST_F(SaveConfig, NewFileIsOwnerOnlyInAPrivateFolder) {
  tl::expected<std::filesystem::path, std::string> result;
  EXPECT_EQ(save(settings("kimi", Billing::Subscription), &result), "");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, file());
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(file().parent_path()), 0700u);
  EXPECT_THAT(*platform::read_file(file(), 1 << 20), StartsWith(kHeader));
}

// An existing 0644 file is narrowed to 0600. Moving glm from API credits to a subscription removes
// the model, and the save reports this as one indented line after the success glyph.
TEST_F(SaveConfig, LooseFileIsTightenedAndDroppedModelIsSaid) {
  std::filesystem::create_directories(file().parent_path());
  std::ofstream(file()) << "provider = \"glm\"\nbilling = \"api\"\nmodel = \"glm-4.7\"\n";
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  tl::expected<std::filesystem::path, std::string> result;
  const std::string said = save(settings("glm", Billing::Subscription), &result);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(said, std::string("  ") + std::string(mascot_glyph(GlyphRole::Success)) +
                      " dropped the pinned model — it was for the old plan\n");
  EXPECT_EQ(mode_of(file()), 0600u);
}

// An unclosed table header makes the save fail with the path prefixed to the parse error, and the
// file's bytes stay unchanged.
TEST_F(SaveConfig, InvalidFileIsLeftAlone) {
  std::filesystem::create_directories(file().parent_path());
  const std::string broken = "provider = \"kimi\"\n[[mcp_servers]\n";
  std::ofstream(file()) << broken;
  tl::expected<std::filesystem::path, std::string> result;
  save(settings("kimi", Billing::Subscription), &result);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith(file().string() + ": not valid TOML: "));
  EXPECT_EQ(*platform::read_file(file(), 1 << 20), broken);
}

// With no environment variables and no fallback path, the save and the check both fail with the
// same message.
TEST_F(SaveConfig, NoHomeMeansNoConfigDirectory) {
  MapEnvironment empty;
  const FolderSources nowhere{empty, [] { return std::optional<std::filesystem::path>(); }};
  auto result = save_config(settings("kimi", Billing::Subscription), stdout, nowhere);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no config directory");
  EXPECT_EQ(check_config_file(nowhere), tl::unexpected(std::string("no config directory")));
}

// check_config_file passes when no file exists yet and when the file is valid. For a broken file
// it returns exactly the error the save would give, line and column included.
TEST_F(SaveConfig, TheCheckBeforehandFailsExactlyWhereTheSaveWould) {
  EXPECT_TRUE(check_config_file(sources())) << "no file yet";
  std::filesystem::create_directories(file().parent_path());
  std::ofstream(file()) << "provider = \"kimi\"\n# fine\n";
  EXPECT_TRUE(check_config_file(sources()));
  std::ofstream(file()) << "provider = \"kimi\"\n[[mcp_servers]\n";
  EXPECT_EQ(
      check_config_file(sources()),
      tl::unexpected(file().string() + ": not valid TOML: TOML syntax error at line 2, column 15"));
}

}  // namespace
}  // namespace quorvel::cli::onboarding
