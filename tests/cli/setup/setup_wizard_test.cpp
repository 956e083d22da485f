/*
 * Tests the first-run setup dialogue: the number menu and yes/no readers, the decision whether
 * setup is needed at all, and whole runs of the wizard from the first question to the saved file.
 * The SetupTest fixture types the user's answers into a pipe, collects everything printed in a
 * memory stream and points XDG_CONFIG_HOME at a scratch folder so the file lands under it. It also
 * replaces the network key check with a queue of scripted answers that records each endpoint and
 * key it was asked about. A test that runs two dialogues must call reset_console between them,
 * because typing closes the pipe's write end.
 */
#include "cli/setup/setup_wizard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "agent_core/context/context_fixture.h"
#include "cli/base/mascot_glyph.h"
#include "cli/setup/setup_prompts.h"
#include "platform/files.h"

namespace quorvel::cli::onboarding {
namespace {

using agent_core::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Kind = KeyCheck::Kind;

// Built from the same glyph function the wizard prints with, so expected output matches whatever
// characters that function returns.
const std::string kOk(mascot_glyph(GlyphRole::Success));
const std::string kFail(mascot_glyph(GlyphRole::Error));

// The set-up with typed input from a pipe, its output in memory, a scratch application folder
// and a scripted key check that records where each key went.
class SetupTest : public ::testing::Test {
 protected:
  SetupTest() {
    // config_file() below relies on this: the wizard saves to <scratch>/xdg/quorvel/config.toml,
    // never to the real user's folder.
    env_.set("XDG_CONFIG_HOME", (home_.path() / "xdg").string());
    reset_console();
  }
  ~SetupTest() override { close_console(); }

  // A fresh input pipe and output, for the next dialogue.
  void reset_console() {
    // Closing first keeps a second dialogue in one test from leaking the previous pipe and buffer.
    // Clearing checked_ makes index-based expectations such as checked_.at(1) count from the new
    // dialogue only; answers_ is not cleared, so each test sets it again.
    close_console();
    EXPECT_EQ(::pipe(fds_), 0);
    // buffer_ and size_ are updated only on fflush or fclose, which is why printed() flushes
    // before reading them.
    out_ = ::open_memstream(&buffer_, &size_);
    checked_.clear();
  }
  void close_console() {
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    // fclose must come before free: until the stream is closed the buffer belongs to it.
    // free(nullptr) is harmless when nothing was opened.
    if (out_) std::fclose(out_);
    out_ = nullptr;
    std::free(buffer_);
    buffer_ = nullptr;
  }

  void type(const std::string& text) {
    ASSERT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  std::string printed() {
    std::fflush(out_);
    return std::string(buffer_, size_);
  }
  // The reader gets the pipe's read end as input and the memory stream as output, so the typed
  // text is never echoed into printed().
  ConsoleStreams console() const { return {fds_[0], out_}; }

  tl::expected<std::filesystem::path, std::string> run_setup(const std::string& typed,
                                                             const Cli& options = {},
                                                             const Config& config = {}) {
    type(typed);
    SetupWorld world{console(),
                     [this](std::string_view url, std::string_view key) {
                       checked_.emplace_back(url, key);
                       // With the queue empty every check is a rejection; the "three rejections"
                       // case relies on this with no scripted answers at all.
                       if (answers_.empty()) return KeyCheck{Kind::Rejected, {}};
                       KeyCheck answer = answers_.front();
                       answers_.pop_front();
                       return answer;
                     },
                     FolderSources{env_, [] { return std::optional<std::filesystem::path>(); }}};
    return run(options, config, world);
  }

  std::filesystem::path config_file() const {
    return home_.path() / "xdg" / "quorvel" / "config.toml";
  }
  // Reads at most 1 << 20 = 1,048,576 bytes; a missing file reads as "", so Not(HasSubstr(...))
  // checks also pass when nothing was saved.
  std::string saved() const { return platform::read_file(config_file(), 1 << 20).value_or(""); }

  TempDir home_;
  MapEnvironment env_;
  int fds_[2] = {-1, -1};
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* out_ = nullptr;
  std::deque<KeyCheck> answers_;
  std::vector<std::pair<std::string, std::string>> checked_;
};

TEST_F(SetupTest, ChoicesAskAgainUntilANumberInRangeOrEmpty) {
  // Trace: the first call rejects "7", "zwei" and "-1" with a hint each, then takes "+2" and
  // returns 1. The second takes Enter at default 3 and returns 2, the third takes " 3 " and
  // returns 2. The result is one less than the number chosen, a leading plus and surrounding
  // blanks are accepted, and the fourth call finds no input left.
  type("7\nzwei\n-1\n+2\n\n 3 \n");
  EXPECT_EQ(choose_number(console(), "  Provider", 3, 1), 1u);
  EXPECT_EQ(choose_number(console(), "  Provider", 3, 3), 2u);
  EXPECT_EQ(choose_number(console(), "  Provider", 3, 1), 2u);
  const std::string again = "  enter a number from 1 to 3\n";
  EXPECT_EQ(printed(), "  Provider [1]: " + again + "  Provider [1]: " + again +
                           "  Provider [1]: " + again +
                           "  Provider [1]:   Provider [3]:   Provider [1]: ");
  EXPECT_EQ(choose_number(console(), "  Provider", 3, 1),
            tl::unexpected(std::string("input closed")));
}

TEST_F(SetupTest, ConfirmReadsYesNoAndItsDefault) {
  // Answers in order: Enter takes the default (true), "Y" and " yes " are yes, "no" is no. "x"
  // also counts as no rather than asking again, and the last Enter meets a default of false.
  type("\nY\n yes \nno\nx\n\n");
  std::vector<bool> answers;
  for (int i = 0; i < 5; ++i) answers.push_back(*confirm(console()));
  answers.push_back(*confirm(console(), false));
  EXPECT_THAT(answers, ElementsAre(true, true, true, false, false, false));
  // confirm prints nothing itself; the question text comes from its callers.
  EXPECT_EQ(printed(), "");
}

TEST(NeedsSetup, OnlyAFirstInteractiveRunWithoutAnyKey) {
  struct Case {
    const char* name;
    Cli options;
    bool terminal;
    // std::less<> allows lookup by string_view without building a std::string.
    std::map<std::string, std::string, std::less<>> env;
    bool needed;
  };
  Cli with_prompt;
  with_prompt.prompt = "hi";
  Cli with_command;
  with_command.command = command::Doctor{};
  Cli with_empty_key;
  with_empty_key.api_key = "";
  Cli openai;
  openai.provider = "openai";
  Cli unknown;
  unknown.provider = "custom";
  Cli local = openai;
  local.base_url = "http://127.0.0.1:9/v1";
  Cli builtin = openai;
  builtin.base_url = "https://api.openai.com/v1";
  Cli slashed = openai;
  slashed.base_url = "https://api.openai.com/v1/";
  // Among the rules these cases pin down: an empty --api-key still counts as given, but a variable
  // of only blanks does not. Only the active provider's variable counts, with QUORVEL_PROVIDER
  // able to choose it. Local endpoints need no key, and the built-in endpoint is matched as an
  // exact string, so a trailing slash makes it "another" endpoint.
  const Case cases[] = {
      {"nothing anywhere", {}, true, {}, true},
      {"not a terminal", {}, false, {}, false},
      {"prompt given", with_prompt, true, {}, false},
      {"subcommand given", with_command, true, {}, false},
      {"empty key option counts", with_empty_key, true, {}, false},
      {"kimi variable", {}, true, {{"KIMI_API_KEY", "k"}}, false},
      {"blank kimi variable", {}, true, {{"KIMI_API_KEY", "  "}}, true},
      {"other provider's variable", openai, true, {{"KIMI_API_KEY", "k"}}, true},
      {"provider from the environment",
       {},
       true,
       {{"QUORVEL_PROVIDER", "glm"}, {"ZAI_API_KEY", "k"}},
       false},
      {"unknown provider has no variable", unknown, true, {{"OPENAI_API_KEY", "k"}}, true},
      {"a local endpoint needs no key", local, true, {}, false},
      {"nor one from the base-URL variable",
       {},
       true,
       {{"QUORVEL_PROVIDER", "openai"}, {"OPENAI_BASE_URL", "http://localhost:8/v1"}},
       false},
      {"the built-in endpoint named outright needs one", builtin, true, {}, true},
      {"a trailing slash makes another endpoint", slashed, true, {}, false},
  };
  for (const auto& c : cases) {
    // A fresh MapEnvironment for each case, so no variable carries over between cases.
    EXPECT_EQ(needs_setup(c.options, c.terminal, MapEnvironment(c.env)), c.needed) << c.name;
  }
}

TEST_F(SetupTest, OptionsThatSettleEverythingAskOnlyForTheKey) {
  Cli options;
  options.provider = "glm";
  options.billing = Billing::Api;
  options.region = Region::China;
  answers_ = {{Kind::Accepted, {}}};
  // Provider, billing and region are all settled by options, so the only thing read is the key;
  // the printed text shows no menu lines.
  auto path = run_setup("sk-1\n", options);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, config_file());
  EXPECT_EQ(printed(), "\n  " + kOk +
                           " Quorvel setup\n\n"
                           "\n  endpoint  https://open.bigmodel.cn/api/paas/v4\n"
                           "  model     glm-5.2\n\n"
                           "  Create a key: https://z.ai/manage-apikey/apikey-list\n"
                           "  Paste your API key:   checking… " +
                           kOk + " key accepted\n\n  " + kOk + " saved to " +
                           config_file().string() + "\n  " + kOk +
                           " using glm-5.2 on https://open.bigmodel.cn/api/paas/v4\n\n");
  EXPECT_THAT(checked_, ElementsAre(std::pair<std::string, std::string>(
                            "https://open.bigmodel.cn/api/paas/v4", "sk-1")));
  // Fields are written in this order: provider, billing, api_key, region.
  EXPECT_THAT(saved(), HasSubstr("provider = \"glm\"\nbilling = \"api\"\napi_key = \"sk-1\"\n"
                                 "region = \"china\"\n"));
}

TEST_F(SetupTest, ConfiguredOpenAiAsksOnlyForTheBaseUrl) {
  Cli options;
  options.provider = "openai";
  Config config;
  config.provider = "openai";
  answers_ = {{Kind::Accepted, {}}};
  // Enter keeps the default base URL; the key's surrounding blanks are trimmed to "sk-2" before it
  // is checked.
  auto path = run_setup("\n  sk-2  \n", options, config);
  ASSERT_TRUE(path) << path.error();
  EXPECT_THAT(printed(), HasSubstr("\n  Endpoint — any OpenAI-protocol server. Enter for OpenAI "
                                   "itself.\n  Base URL [https://api.openai.com/v1]: \n"));
  EXPECT_THAT(printed(), Not(HasSubstr("Which")));
  EXPECT_EQ(checked_.at(0).second, "sk-2");
  EXPECT_THAT(saved(), Not(HasSubstr("base_url =")));
}

TEST_F(SetupTest, TheBaseUrlInEffectIsTheDefaultAndGetsNoKeyPage) {
  struct Case {
    const char* name;
    std::optional<std::string> option;
    std::optional<std::string> variable;
    Config config;
    std::string shown;
  };
  Config openai_file;
  openai_file.provider = "openai";
  openai_file.base_url = "http://127.0.0.1:7/from-file";
  Config kimi_file = openai_file;
  kimi_file.provider = "kimi";
  const std::string builtin = "https://api.openai.com/v1";
  // Precedence, highest first: the --base-url option, then the file's base_url only when the file
  // names the same provider, then OPENAI_BASE_URL, then the built-in endpoint. In the third case
  // the file is kimi's, so its URL is skipped.
  const Case cases[] = {
      {"the option", "http://127.0.0.1:7/v1", "http://127.0.0.1:7/var", openai_file,
       "http://127.0.0.1:7/v1"},
      {"the file, for the same provider", std::nullopt, "http://127.0.0.1:7/var", openai_file,
       "http://127.0.0.1:7/from-file"},
      {"the variable", std::nullopt, "http://127.0.0.1:7/var", kimi_file, "http://127.0.0.1:7/var"},
      {"the built-in endpoint", std::nullopt, std::nullopt, kimi_file, builtin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_console();
    // Each run saves the file, and run reads it back, so removing it keeps one case's saved
    // settings out of the next.
    std::filesystem::remove(config_file());
    if (c.variable) env_.set("OPENAI_BASE_URL", *c.variable);
    answers_ = {{Kind::Accepted, {}}};
    Cli options;
    options.provider = "openai";
    options.base_url = c.option;
    auto path = run_setup("\nsk\n", options, c.config);
    // Emptied rather than removed; the last case, which sets no variable, still expects the
    // built-in endpoint, so an empty value counts as unset.
    env_.set("OPENAI_BASE_URL", "");
    ASSERT_TRUE(path) << path.error();
    EXPECT_THAT(printed(), HasSubstr("  Base URL [" + c.shown + "]: \n  endpoint  " + c.shown));
    EXPECT_EQ(checked_.at(0).first, c.shown);
    // Only the built-in endpoint shows the key page link and leaves base_url out of the file; any
    // other endpoint is saved explicitly.
    if (c.shown == builtin) {
      EXPECT_THAT(printed(), HasSubstr("  Create a key: "));
      EXPECT_THAT(saved(), Not(HasSubstr("base_url =")));
    } else {
      EXPECT_THAT(printed(), Not(HasSubstr("Create a key")));
      EXPECT_THAT(saved(), HasSubstr("base_url = \"" + c.shown + "\"\n"));
    }
  }
}

TEST_F(SetupTest, AKeyThatCannotBeCheckedIsSavedOnlyWhenTheUserSaysSo) {
  const std::string said = kFail +
                           " http://127.0.0.1:7/v1 has no model listing to check the key against: "
                           "HTTP 404 Not Found\n  Save anyway? [y/N] ";
  Cli options;
  options.provider = "openai";
  options.base_url = "http://127.0.0.1:7/v1";
  answers_ = {{Kind::Unchecked, "HTTP 404 Not Found"}};
  // Typed: Enter at the base URL, key "sk", then Enter at "Save anyway? [y/N]", which declines.
  // The run fails and writes no file.
  auto declined = run_setup("\nsk\n\n", options);
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error(), "key not checked by http://127.0.0.1:7/v1");
  EXPECT_THAT(printed(), HasSubstr("  checking… " + said));
  EXPECT_FALSE(std::filesystem::exists(config_file()));

  reset_console();
  answers_ = {{Kind::Unchecked, "HTTP 404 Not Found"}};
  // Same dialogue answered "y": the unchecked key is saved together with the endpoint.
  auto path = run_setup("\nsk\ny\n", options);
  ASSERT_TRUE(path) << path.error();
  EXPECT_THAT(printed(), HasSubstr(said + "\n  " + kOk + " saved to "));
  EXPECT_THAT(saved(), HasSubstr("api_key = \"sk\"\nbase_url = \"http://127.0.0.1:7/v1\"\n"));
}

// A run sends no key to an endpoint other than the provider's own, so the set-up takes none
// there: the listing is asked without one, and the file keeps no key for it.
TEST_F(SetupTest, AnEndpointOfTheUsersNeedsNoKey) {
  std::filesystem::create_directories(config_file().parent_path());
  // A key saved earlier for the cloud endpoint must not be reused for, or kept alongside, a user's
  // own endpoint.
  std::ofstream(config_file()) << "api_key = \"for-the-cloud\"\n";
  Cli options;
  options.provider = "openai";
  answers_ = {{Kind::Accepted, {}}};
  auto path = run_setup("http://127.0.0.1:7/v1\n\n", options);
  ASSERT_TRUE(path) << path.error();
  // The check is made with an empty key, and an accepted answer means the endpoint works without
  // one.
  EXPECT_THAT(checked_,
              ElementsAre(std::pair<std::string, std::string>("http://127.0.0.1:7/v1", "")));
  EXPECT_THAT(printed(), HasSubstr("  checking… " + kOk + " the endpoint answers without a key\n"));
  EXPECT_THAT(saved(), HasSubstr("base_url = \"http://127.0.0.1:7/v1\"\n"));
  EXPECT_THAT(saved(), Not(HasSubstr("api_key")));

  // One that wants a key after all says so, and takes the key typed next.
  reset_console();
  // The first keyless check is rejected, which makes the wizard ask for a key; the second check,
  // entry 1 in checked_, carries "sk-local".
  answers_ = {{Kind::Rejected, {}}, {Kind::Accepted, {}}};
  path = run_setup("http://127.0.0.1:7/v1\n\nsk-local\n", options);
  ASSERT_TRUE(path) << path.error();
  EXPECT_THAT(printed(), HasSubstr(kFail + " http://127.0.0.1:7/v1 asks for a key\n  Check the key "
                                           "and try again.\n"));
  EXPECT_EQ(checked_.at(1).second, "sk-local");
  EXPECT_THAT(saved(), HasSubstr("api_key = \"sk-local\"\n"));
}

TEST_F(SetupTest, ABrokenFileStopsItBeforeTheFirstQuestion) {
  std::filesystem::create_directories(config_file().parent_path());
  const std::string broken = "provider = \"glm\"\nbilling = \n";
  std::ofstream(config_file()) << broken;
  // The file is read before anything is asked: nothing is printed, no key is checked and the
  // broken file stays byte for byte as it was.
  auto path = run_setup("1\n1\nsk\n");
  ASSERT_FALSE(path);
  EXPECT_THAT(path.error(), HasSubstr(config_file().string() +
                                      ": not valid TOML: TOML syntax error at line 2, column "));
  EXPECT_EQ(printed(), "");
  EXPECT_TRUE(checked_.empty());
  EXPECT_EQ(saved(), broken);
}

TEST_F(SetupTest, MenusTakeTheirDefaultsFromTheConfiguration) {
  Config config;
  config.provider = "glm";
  config.billing = Billing::Api;
  config.region = Region::China;
  answers_ = {{Kind::Accepted, {}}};
  // Three Enters take the defaults the configuration marks (choice 2 on each menu), then "k" is
  // the key.
  auto path = run_setup("\n\n\nk\n", {}, config);
  ASSERT_TRUE(path) << path.error();
  EXPECT_THAT(printed(), HasSubstr("  Provider [2]: "));
  EXPECT_THAT(printed(), HasSubstr("  Key type [2]: "));
  EXPECT_THAT(printed(), HasSubstr("  Region [2]: "));
  EXPECT_EQ(checked_.at(0).first, "https://open.bigmodel.cn/api/paas/v4");
}

TEST_F(SetupTest, AKeyOfTheOtherPlanIsTakenAsThatPlan) {
  answers_ = {{Kind::Rejected, {}}, {Kind::Accepted, {}}};
  // Kimi, subscription (no region question), the key, then Enter to try the other plan.
  auto path = run_setup("1\n1\nsk-api\n\n");
  ASSERT_TRUE(path) << path.error();
  EXPECT_THAT(printed(), HasSubstr(kFail +
                                   " the Coding Plan subscription endpoint rejected that "
                                   "key\n\n  That usually means it belongs to the other "
                                   "plan.\n  Try it as a API credits (pay-per-token)? "
                                   "[Y/n]   checking… " +
                                   kOk + " key accepted as a API credits (pay-per-token)\n"));
  EXPECT_THAT(printed(), HasSubstr(" using kimi-k2.7-code on https://api.moonshot.ai/v1\n"));
  EXPECT_EQ(checked_.at(1).first, "https://api.moonshot.ai/v1");
  // The region is saved as global even though this run never asked for it.
  EXPECT_THAT(saved(), HasSubstr("billing = \"api\"\napi_key = \"sk-api\"\nregion = \"global\"\n"));
}

TEST_F(SetupTest, EndingsOfTheDialogue) {
  struct Case {
    const char* name;
    std::optional<std::string> provider;
    std::string typed;
    std::deque<KeyCheck> answers;
    std::string error;
    std::string said;
    std::size_t checks;
  };
  // Each case ends in an error with no file saved. Keys are tried at most three times, and against
  // both plans a key can cost two checks, so three keys make six. An unreachable endpoint ends the
  // run after one check even with more keys typed. An unknown provider ends it before anything is
  // read.
  const Case cases[] = {
      {"input closed at the first question", std::nullopt, "", {}, "input closed", "", 0},
      {"empty key", "openai", "\n\n", {}, "no API key given", "", 0},
      {"unknown provider before any key", "custom", "", {}, "no endpoint for custom", "", 0},
      {"three rejections",
       "openai",
       "\na\nb\nc\n",
       {},
       "key rejected by https://api.openai.com/v1",
       kFail + " https://api.openai.com/v1 rejected that key\n  Check the key and try again.\n\n",
       3},
      {"both plans refuse three times",
       "glm",
       "1\n1\na\n\nb\ny\nc\nyes\n",
       {},
       "key rejected by both endpoints",
       kFail + " that endpoint rejected it too\n  Check the key and try again.\n\n",
       6},
      {"other plan declined",
       "kimi",
       "1\na\nn\n",
       {},
       "key rejected by https://api.kimi.com/coding/v1",
       "[Y/n] ",
       1},
      {"unreachable ends at once",
       "openai",
       "\na\nb\n",
       {{Kind::Unreachable, "HTTP 500 Internal Server Error"}},
       "endpoint unreachable",
       "  checking… " + kFail +
           " could not reach https://api.openai.com/v1: HTTP 500 Internal Server Error\n",
       1},
      {"what the endpoint said cannot drive the terminal",
       "openai",
       "\na\n",
       {{Kind::Unreachable, "HTTP 500 \x1b]0;title\x07\r"}},
       "endpoint unreachable",
       ": HTTP 500 \\x1b]0;title\\x07\\x0d\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_console();
    answers_ = c.answers;
    Cli options;
    options.provider = c.provider;
    auto path = run_setup(c.typed, options);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), c.error);
    EXPECT_THAT(printed(), HasSubstr(c.said));
    EXPECT_EQ(checked_.size(), c.checks);
    EXPECT_FALSE(std::filesystem::exists(config_file()));
  }
}

TEST_F(SetupTest, PlainHttpToAnotherHostNeedsAYes) {
  Cli options;
  options.provider = "openai";
  // Plain http to a non-loopback host asks first with default No; the Enter declines, and the key
  // is never passed to the check.
  auto refused = run_setup("http://10.1.2.3:8000/v1\n\nsk\n", options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the key was not sent to http://10.1.2.3:8000/v1 over plain http");
  EXPECT_THAT(printed(),
              HasSubstr(" warning: http://10.1.2.3:8000/v1 is plain http; the key would "
                        "cross the network unencrypted\n  Send it there anyway? [y/N] "));
  EXPECT_TRUE(checked_.empty());
}

TEST_F(SetupTest, PlainHttpAgreedToGoesAhead) {
  Cli options;
  options.provider = "openai";
  answers_ = {{Kind::Accepted, {}}};
  // With "y" the run goes ahead, and the URL is used and saved exactly as typed, trailing slash
  // included.
  auto path = run_setup("http://10.1.2.3:8000/v1/\ny\nsk\n", options);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(checked_.at(0).first, "http://10.1.2.3:8000/v1/");
  EXPECT_THAT(saved(), HasSubstr("base_url = \"http://10.1.2.3:8000/v1/\"\n"));
}

}  // namespace
}  // namespace quorvel::cli::onboarding
