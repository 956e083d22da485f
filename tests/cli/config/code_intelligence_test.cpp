/*
 * Tests locate_executable, which looks for a brontavix program and appends an MCP server entry for
 * it to a server list, and also tests how the built binary uses that lookup. The LocateExecutable
 * fixture creates folders under a temporary root and drives the lookup through a MapEnvironment
 * plus a folder source that yields nothing. Its cases cover search order, rejected PATH entries,
 * BRONTAVIX_BIN, the warning log, and lists that already mention brontavix. CodeIntelligenceBinary
 * runs the real program headless with a chosen PATH and reads the system messages it sent to the
 * fake provider.
 */
#include "cli/config/code_intelligence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent_core/context/context_fixture.h"
#include "cli/headless_fixture.h"
#include "platform/files.h"
#include "platform/log.h"
#include "support/mcp_peers.h"

namespace quorvel::cli::brontavix {
namespace {

namespace fs = std::filesystem;
using agent_core::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// The default mode 0755 makes the script executable; a test passes 0644 to make a file the search
// must reject.
void make_program(const fs::path& path, mode_t mode = 0755) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  ::chmod(path.c_str(), mode);
}

// Folders with and without the executable, and the environment that points at them.
class LocateExecutable : public ::testing::Test {
 protected:
  fs::path dir(std::string_view name) const { return root_.path() / name; }
  fs::path home() const { return dir("home"); }

  // The second FolderSources member always returns an empty optional path, so the environment
  // alone decides the search.
  std::optional<std::string> locate(std::vector<McpServerConfig>& servers) {
    return locate_executable(servers,
                             FolderSources{env_, [] { return std::optional<fs::path>(); }});
  }
  std::optional<std::string> locate() {
    std::vector<McpServerConfig> servers;
    return locate(servers);
  }

  TempDir root_;
  MapEnvironment env_;
};

TEST_F(LocateExecutable, AddsTheEntryAndGivesItsLaunchLine) {
  make_program(dir("a") / "brontavix");
  env_.set("PATH", "/nonexistent:" + dir("a").string());
  McpServerConfig other;
  other.name = "files";
  std::vector<McpServerConfig> servers{other};
  // The launch line is the found path followed by " mcp". The "/nonexistent" entry is passed over
  // without error.
  EXPECT_EQ(locate(servers), (dir("a") / "brontavix").string() + " mcp");
  // The new entry is appended after the existing one, not inserted before it.
  ASSERT_EQ(servers.size(), 2u);
  McpServerConfig expected;
  expected.name = "brontavix";
  expected.command = (dir("a") / "brontavix").string();
  expected.args = {"mcp"};
  expected.startup_timeout_ms = 60000;
  expected.tool_timeout_ms = 180000;
  EXPECT_EQ(servers[1], expected);
}

TEST_F(LocateExecutable, ASearchOrderThatOnlyTrustsAbsoluteFoldersAndExecutableFiles) {
  make_program(dir("first") / "brontavix");
  make_program(dir("second") / "brontavix");
  make_program(dir("plain") / "brontavix", 0644);
  fs::create_directories(dir("folder") / "brontavix");
  make_program(home() / ".brontavix" / "bin" / "brontavix");
  make_program(dir("other") / "my-server");
  const fs::path old_cwd = fs::current_path();
  // In this folder the relative entries "first" and "./second" would resolve to real programs. The
  // cases prove they are still never searched, and the old folder is restored afterwards.
  fs::current_path(root_.path());
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    std::optional<fs::path> found;
  };
  // Each case replaces env_ entirely, so no variable leaks from one case into the next.
  const Case cases[] = {
      {"earlier entry wins",
       {{"PATH", dir("first").string() + ":" + dir("second").string()}},
       dir("first") / "brontavix"},
      {"not executable, a folder, empty pieces skipped",
       {{"PATH", "::" + dir("plain").string() + ":" + dir("folder").string() +
                     "::" + dir("second").string()}},
       dir("second") / "brontavix"},
      {"relative entries are never searched", {{"PATH", "first:./second:plain"}}, std::nullopt},
      {"quotes are part of the entry",
       {{"PATH", "\"" + dir("first").string() + "\""}},
       std::nullopt},
      {"PATH before the home folder",
       {{"PATH", dir("second").string()}, {"HOME", home().string()}},
       dir("second") / "brontavix"},
      {"the home folder last",
       {{"PATH", "first"}, {"HOME", home().string()}},
       home() / ".brontavix" / "bin" / "brontavix"},
      {"the variable names any file",
       {{"BRONTAVIX_BIN", (dir("other") / "my-server").string()}, {"PATH", dir("first").string()}},
       dir("other") / "my-server"},
      {"the variable naming a folder falls back",
       {{"BRONTAVIX_BIN", dir("folder").string()}, {"PATH", dir("second").string()}},
       dir("second") / "brontavix"},
  };
  for (const auto& c : cases) {
    // In "the home folder last", the relative PATH entry is skipped, so only HOME's
    // ".brontavix/bin" remains.
    env_ = MapEnvironment(c.env);
    const auto line = locate();
    if (c.found) {
      EXPECT_EQ(line, c.found->string() + " mcp") << c.name;
    } else {
      EXPECT_EQ(line, std::nullopt) << c.name;
    }
  }
  fs::current_path(old_cwd);
}

TEST_F(LocateExecutable, TheVariableNamingNoFileIsWarnedAbout) {
  platform::testing::LogCapture capture;
  // An empty BRONTAVIX_BIN is not treated as unset. It gives exactly one warning, whose text shows
  // the empty value as "points at , ", and then a PATH search that finds nothing because this
  // fixture sets no PATH.
  env_.set("BRONTAVIX_BIN", "");
  EXPECT_EQ(locate(), std::nullopt);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "quorvel::brontavix");
  EXPECT_EQ(records[0].level, platform::LogLevel::Warn);
  EXPECT_EQ(records[0].text, "BRONTAVIX_BIN points at , which is not a file; falling back to PATH");
}

// A list entry counts as a mention when its name, command or any argument contains brontavix in
// any letter case, even if the entry is disabled. The lookup then returns nullopt and leaves the
// list unchanged, although a program sits on PATH.
TEST_F(LocateExecutable, AnyMentionInTheListStopsTheSearch) {
  make_program(dir("a") / "brontavix");
  env_.set("PATH", dir("a").string());
  McpServerConfig by_name;
  by_name.name = "BrontaVix-Local";
  by_name.disabled = true;
  McpServerConfig by_command;
  by_command.name = "graph";
  by_command.command = "/opt/brontavix";
  McpServerConfig by_argument;
  by_argument.name = "graph";
  by_argument.command = "npx";
  by_argument.args = {"-y", "@acme/BRONTAVIX-mcp"};
  for (const auto& server : {by_name, by_command, by_argument}) {
    std::vector<McpServerConfig> servers{server};
    EXPECT_EQ(locate(servers), std::nullopt) << server.name;
    EXPECT_EQ(servers.size(), 1u);
  }
}

// The built program, run headless with a fake executable in a folder of its PATH.
class CodeIntelligenceBinary : public HeadlessBinary {
 protected:
  // The system messages of the first request.
  std::string system_prompt_with_path(const std::string& path) {
    // One queued reply is enough for the single prompt "hi" to finish.
    provider_.enqueue(test_support::sse_reply(text_reply("ok")));
    auto environment = env();
    environment["PATH"] = path;
    const auto result = testing::run_program({QUORVEL_BINARY, "-p", "hi"}, environment, "", work_);
    EXPECT_EQ(result.status, 0) << result.err;
    const auto requests = provider_.requests();
    std::string text;
    // With no recorded request the result is empty, so the callers' HasSubstr checks fail instead
    // of indexing into nothing.
    if (requests.empty()) return text;
    // Reads the last recorded request and joins the JSON text of each system message's content, so
    // quotes and escapes stay in the string.
    for (const auto& message : requests.back().json["messages"]) {
      if (message["role"] == "system") text += message["content"].dump();
    }
    return text;
  }
};

TEST_F(CodeIntelligenceBinary, FoundOnAnAbsolutePathEntryStartedAndDescribedToTheModel) {
  // Stands in for the real server: notes its arguments, then speaks MCP as the everything server.
  const fs::path program = root_ / "tools" / "brontavix";
  fs::create_directories(program.parent_path());
  // The script writes its arguments to root_/args and then runs the everything server over stdio.
  // The binary therefore connects to real MCP tools, and its echo tool appears as
  // mcp__brontavix__echo.
  std::ofstream(program) << "#!/bin/sh\necho \"$@\" > '" << (root_ / "args").string()
                         << "'\nexec node '" << test_support::everything_server_script().string()
                         << "' stdio\n";
  ::chmod(program.c_str(), 0755);
  const std::string prompt = system_prompt_with_path((root_ / "tools").string() + ":/usr/bin:/bin");
  EXPECT_THAT(prompt, HasSubstr("# Brontavix code intelligence"));
  EXPECT_THAT(prompt, HasSubstr("A Brontavix MCP server named `brontavix` is connected."));
  EXPECT_THAT(prompt, HasSubstr("mcp__brontavix__echo"));
  // "mcp\n" shows the program was started with exactly the one argument "mcp".
  EXPECT_EQ(platform::read_file(root_ / "args", 100).value_or(""), "mcp\n");
}

TEST_F(CodeIntelligenceBinary, TheSameFileOnARelativeEntryIsIgnored) {
  // work_ is the binary's working folder, so the relative entry "tools" would resolve to this
  // file. The default prompt must still come back with no Brontavix section.
  make_program(work_ / "tools" / "brontavix");
  const std::string prompt = system_prompt_with_path("tools:/usr/bin:/bin");
  EXPECT_THAT(prompt, HasSubstr("helpful coding assistant"));
  EXPECT_THAT(prompt, Not(HasSubstr("Brontavix")));
}

}  // namespace
}  // namespace quorvel::cli::brontavix
