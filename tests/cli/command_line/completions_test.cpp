/*
 * Checks the shell completion scripts that print_completions builds from the command spec, in
 * three ways. Text searches cover all five shells. Bash, zsh and fish, when installed, parse the
 * scripts with `-n`. Bash and fish also source a script and answer real completion queries.
 * ScriptFile writes a script into a fresh temporary folder and supplies a private environment for
 * the shell. expect_completions batches every query into one shell run and matches output lines to
 * cases in order.
 */
#include "cli/command_line/completions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "cli/program_runner.h"

namespace quorvel::cli {
namespace {

using ::testing::HasSubstr;
using testing::run_program;

// Only shells listed here are covered by the text test, so a new Shell value must be added to be
// checked.
constexpr Shell kAllShells[] = {Shell::Bash, Shell::Elvish, Shell::Fish, Shell::PowerShell,
                                Shell::Zsh};

// The output goes to a string stream so tests can search or write the text. expect_completions
// always uses the default name, and the bash query calls `_quorvel`.
std::string script_for(Shell shell, std::string_view program = "quorvel") {
  std::ostringstream out;
  print_completions(shell, Cli::command_spec(), program, out);
  return out.str();
}

// Looks only in these three fixed folders, not the caller's PATH, and returns the first executable
// match; nullopt lets a test skip.
std::optional<std::string> find_program(std::string_view name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const std::string path = std::string(dir) + "/" + std::string(name);
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// Each instance owns a folder named by process id and a per-process counter, so several files in
// one test never share a folder.
class ScriptFile {
 public:
  explicit ScriptFile(const std::string& text) {
    dir_ = std::filesystem::temp_directory_path() /
           ("quorvel-completions-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    // The temporary ofstream is flushed and closed at the end of this statement, so the file is
    // complete before any shell reads it.
    std::ofstream(path()) << text;
  }
  ~ScriptFile() {
    std::error_code ignored;
    // The error_code overload is used so a failed removal cannot throw from the destructor.
    std::filesystem::remove_all(dir_, ignored);
  }
  [[nodiscard]] std::string path() const { return (dir_ / "script").string(); }
  // A private HOME so a shell writes no state into the real one.
  [[nodiscard]] std::map<std::string, std::string> env() const {
    return {{"HOME", dir_.string()},
            {"XDG_CONFIG_HOME", dir_.string()},
            {"XDG_DATA_HOME", dir_.string()},
            {"PATH", "/usr/bin:/bin"}};
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
};

TEST(Completions, EveryScriptCoversTheWholeDefinition) {
  const CommandSpec spec = Cli::command_spec();
  for (Shell shell : kAllShells) {
    SCOPED_TRACE(std::string(shell_name(shell)));
    const std::string script = script_for(shell);
    // fish names options by flags of its own `complete` command.
    const auto expect_names = [&](const ArgSpec& arg) {
      if (arg.positional()) return;
      const bool fish = shell == Shell::Fish;
      // For a long name "region", every script except fish's must contain "--region", while fish's
      // must contain "-l region".
      EXPECT_THAT(script, HasSubstr((fish ? "-l " : "--") + arg.long_name));
      if (arg.short_name != 0) {
        EXPECT_THAT(script, HasSubstr((fish ? "-s " : "-") + std::string(1, arg.short_name)));
      }
    };
    for (const auto& arg : spec.args) expect_names(arg);
    for (const auto& sub : spec.subcommands) {
      EXPECT_THAT(script, HasSubstr(sub.name));
      for (const auto& arg : sub.args) expect_names(arg);
    }
    // These are the fixed values of the billing, region and completions-shell arguments.
    for (const char* value : {"subscription", "api", "global", "china", "bash", "elvish", "fish",
                              "powershell", "zsh"}) {
      EXPECT_THAT(script, HasSubstr(value));
    }
    // Aliases are accepted but never offered.
    EXPECT_THAT(script, ::testing::Not(HasSubstr("pay-per-token")));
  }
}

// The three shells that are installed check the scripts' syntax themselves.
TEST(Completions, ShellsAcceptTheScripts) {
  const std::vector<std::pair<Shell, std::string>> shells = {
      {Shell::Bash, "bash"}, {Shell::Zsh, "zsh"}, {Shell::Fish, "fish"}};
  for (const auto& [shell, name] : shells) {
    // The second name contains a dot and a hyphen, so each script must also parse when built for a
    // name that is not a plain word.
    for (std::string_view program : {"quorvel", "my-agent.v2"}) {
      SCOPED_TRACE(name + " " + std::string(program));
      auto binary = find_program(name);
      // GTEST_SKIP returns from the whole test body, so one missing shell also skips every shell
      // after it in the list.
      if (!binary) GTEST_SKIP() << name << " is not installed";
      ScriptFile file(script_for(shell, program));
      // With `-n` the shell only parses the file. Any stderr text counts as failure even when the
      // status is 0.
      auto result = run_program({*binary, "-n", file.path()}, file.env());
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.err, "");
    }
  }
}

// Sources the script for `shell` in `command` (the shell and its options up to the program
// text) and checks the completions of each command line, which `query` turns into a line of
// that shell that prints them on one line.
void expect_completions(Shell shell, std::vector<std::string> command,
                        const std::function<std::string(const std::string&)>& query,
                        const std::vector<std::pair<std::string, std::string>>& cases) {
  ScriptFile file(script_for(shell));
  std::string program = "source '" + file.path() + "'\n";
  // All queries go into one program text after the source line, so the script is loaded once and
  // every case runs in the same process.
  for (const auto& [line, expected] : cases) program += query(line) + "\n";
  command.push_back(program);
  auto result = run_program(command, file.env());
  // ASSERT stops here so that a failed run does not also report every case as a mismatch.
  ASSERT_EQ(result.status, 0) << result.err;
  std::istringstream lines(result.out);
  for (const auto& [line, expected] : cases) {
    std::string got;
    // Output line i belongs to case i. When output runs short, getline leaves got empty and the
    // case fails.
    std::getline(lines, got);
    EXPECT_EQ(got, expected) << line;
  }
}

TEST(Completions, BashCompletesNamesAndValues) {
  auto bash = find_program("bash");
  if (!bash) GTEST_SKIP() << "bash is not installed";
  // The line is parsed as a bash array, so a trailing '' adds the empty word being completed. For
  // "quorvel --billing ''" there are three words and COMP_CWORD becomes 2.
  const auto query = [](const std::string& line) {
    return "COMP_WORDS=(" + line +
           "); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ));"
           " COMPREPLY=(); _quorvel; echo \"${COMPREPLY[*]}\"";
  };
  expect_completions(
      Shell::Bash, {*bash, "-c"}, query,
      {
          {"quorvel --billing ''", "subscription api"},
          {"quorvel --region ''", "global china"},
          {"quorvel --re", "--region --records --resume --reasoning-effort"},
          {"quorvel --model x exp", "export"},
          {"quorvel --model doctor ''", "version init doctor completions export help"},
          {"quorvel export -", "-s --session -o --output -h --help"},
          {"quorvel completions ''", "bash elvish fish powershell zsh"},
          {"quorvel help ''", "version init doctor completions export"},
          {"quorvel --thinking-k", "--thinking-keep="},
      });
}

TEST(Completions, FishCompletesNamesAndValues) {
  auto fish = find_program("fish");
  if (!fish) GTEST_SKIP() << "fish is not installed";
  const auto query = [](const std::string& line) {
    // `complete -C` prints each candidate, optionally followed by a tab and a description. The
    // replace drops everything from the tab on, and join puts the candidates on one
    // comma-separated line.
    return "complete -C '" + line + "' | string replace -r '\\t.*' '' | string join ,";
  };
  // `--no-config` keeps the user's fish configuration out of the run.
  expect_completions(Shell::Fish, {*fish, "--no-config", "-c"}, query,
                     {
                         {"quorvel --billing ", "api,subscription"},
                         {"quorvel completions ", "bash,elvish,fish,powershell,zsh"},
                         {"quorvel export --o", "--output"},
                         {"quorvel --str", "--stream-json"},
                         {"quorvel help ", "completions,doctor,export,init,version"},
                     });
}

}  // namespace
}  // namespace quorvel::cli
