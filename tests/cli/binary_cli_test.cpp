// Drives the built program as a user would: its output streams and exit statuses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/base/mascot_glyph.h"
#include "cli/program_runner.h"
#include "platform/version.h"

namespace quorvel::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProgramResult;

std::map<std::string, std::string> base_env() {
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};
  // Sanitizer settings of the test run apply to the child too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

ProgramResult run(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
  args.insert(args.begin(), QUORVEL_BINARY);
  auto env = base_env();
  for (auto& [name, value] : extra) env[name] = value;
  return testing::run_program(args, env);
}

std::string version() {
  return std::string(platform::version());
}

TEST(Binary, HelpGoesToStandardOutput) {
  for (const char* form : {"--help", "-h", "help"}) {
    SCOPED_TRACE(form);
    const auto result = run({form});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(
        result.out.starts_with("A lean coding agent for the Kimi and GLM model families\n\n"
                               "Usage: quorvel [OPTIONS] [COMMAND]\n\nCommands:\n"));
    EXPECT_THAT(result.out, HasSubstr("      --project-context-budget-tokens "
                                      "<PROJECT_CONTEXT_BUDGET_TOKENS>\n"));
  }
  EXPECT_THAT(run({"-h"}).out, HasSubstr("Print help (see more with '--help')"));
  EXPECT_THAT(run({"--help"}).out, HasSubstr("Print help (see a summary with '-h')"));
  EXPECT_EQ(run({"help"}).out, run({"--help"}).out);
}

TEST(Binary, HelpNeverShowsSecretValues) {
  const auto result = run({"--help"}, {{"QUORVEL_API_KEY", "sk-live-123"},
                                       {"QUORVEL_BASE_URL", "https://u:p@h.test/v1"},
                                       {"QUORVEL_MODEL", "glm-5"}});
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.out, HasSubstr("[env: QUORVEL_API_KEY]"));
  EXPECT_THAT(result.out, HasSubstr("[env: QUORVEL_MODEL=glm-5]"));
  EXPECT_THAT(result.out, Not(HasSubstr("sk-live-123")));
  EXPECT_THAT(result.out, Not(HasSubstr("u:p@")));
}

TEST(Binary, VersionLines) {
  for (const char* form : {"--version", "-V"}) {
    const auto result = run({form});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "quorvel " + version() + "\n");
    EXPECT_EQ(result.err, "");
  }
  const auto sub = run({"version"});
  EXPECT_EQ(sub.status, 0);
  EXPECT_EQ(sub.out,
            std::string(mascot_glyph(GlyphRole::Success)) + " quorvel " + version() + "\n");
  // Environment values are not even read for the version subcommand's output.
  EXPECT_EQ(run({"version"}, {{"QUORVEL_CONFIG", "/nonexistent/q.toml"}}).status, 0);
}

TEST(Binary, UsageErrorsExitWithStatusTwo) {
  struct Row {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string first_line;
  };
  const std::vector<Row> rows = {
      {{"doctor", "--model", "m"}, {}, "error: unexpected argument '--model' found"},
      {{"--frobnicate"}, {}, "error: unexpected argument '--frobnicate' found"},
      {{"hello"}, {}, "error: unrecognized subcommand 'hello'"},
      {{"--max-turns", "4294967296"},
       {},
       "error: invalid value '4294967296' for '--max-turns <MAX_TURNS>': 4294967296 is not in "
       "0..=4294967295"},
      {{"--timeout", "ten"},
       {},
       "error: invalid value 'ten' for '--timeout <TIMEOUT>': not a decimal integer"},
      {{"--region", "China"}, {}, "error: invalid value 'China' for '--region <REGION>'"},
      {{"--billing=monthly"}, {}, "error: invalid value 'monthly' for '--billing <BILLING>'"},
      {{}, {{"QUORVEL_PLAN", "1"}}, "error: invalid value '1' for '--plan'"},
      {{"completions", "tcsh"}, {}, "error: invalid value 'tcsh' for '<SHELL>'"},
      {{"export", "-s", "x"}, {}, "error: the following required arguments were not provided:"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first_line);
    const auto result = run(row.args, row.env);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(row.first_line + "\n")) << result.err;
    EXPECT_TRUE(result.err.ends_with("For more information, try '--help'.\n")) << result.err;
  }
  EXPECT_THAT(run({"completions", "tcsh"}).err,
              HasSubstr("[possible values: bash, elvish, fish, powershell, zsh]"));
}

std::optional<std::string> shell_path(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    if (access((dir + name).c_str(), X_OK) == 0) return dir + name;
  }
  return std::nullopt;
}

TEST(Binary, CompletionScriptsParseInTheirShells) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quorvel-binary-completions-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    SCOPED_TRACE(shell);
    const auto result = run({"completions", shell});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const auto binary = shell_path(shell);
    if (!binary) {
      ADD_FAILURE() << shell << " is not installed";
      continue;
    }
    const auto file = dir / ("quorvel." + shell);
    std::ofstream(file) << result.out;
    const auto check = testing::run_program({*binary, "-n", file.string()},
                                            {{"HOME", dir.string()}, {"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(check.status, 0) << check.err;
  }
  for (const char* shell : {"elvish", "powershell"}) {
    const auto result = run({"completions", shell});
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.out, HasSubstr("quorvel"));
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

TEST(Binary, PromptWithoutAnyKeyNamesTheMissingKey) {
  char home_template[] = "/tmp/quorvel-home-XXXXXX";
  ASSERT_NE(mkdtemp(home_template), nullptr);
  const std::string home = home_template;
  const auto result = run({"-p", "hi"}, {{"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"}});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("no API key for kimi"));
  EXPECT_THAT(result.err, HasSubstr("KIMI_API_KEY"));
  EXPECT_EQ(result.out, "");
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace quorvel::cli
