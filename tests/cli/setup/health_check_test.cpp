#include "cli/setup/health_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/base/mascot_glyph.h"
#include "platform/fake_clock.h"

namespace quorvel::cli::doctor {
namespace {

using namespace std::chrono_literals;
using mcp_client::ServerStatus;
using ::testing::HasSubstr;
using ::testing::Not;

std::pair<std::string, ServerStatus> pending(std::string name) {
  return {std::move(name), ServerStatus::pending()};
}
std::pair<std::string, ServerStatus> connected(std::string name) {
  return {std::move(name), ServerStatus::connected()};
}
// A server process that ended on its own, as its connection reports it.
std::pair<std::string, ServerStatus> failed(std::string name) {
  const std::string why =
      "MCP initialization failed: transport closed: the server exited with status 3 (its "
      "standard error is in /logs/mcp/" +
      name + ".log)";
  return {std::move(name), ServerStatus::failed(why)};
}

McpServerConfig server(std::string name, std::uint64_t startup_ms = 30000, bool disabled = false) {
  McpServerConfig config;
  config.name = std::move(name);
  config.command = "/bin/true";
  config.startup_timeout_ms = startup_ms;
  config.disabled = disabled;
  return config;
}

TEST(HealthCheck, WaitTimeIsTheLongestEnabledStartUpUpToTenSeconds) {
  const std::pair<std::vector<McpServerConfig>, std::chrono::milliseconds> cases[] = {
      {{}, 2000ms},
      {{server("a", 60000, true)}, 2000ms},
      {{server("a", 500)}, 500ms},
      {{server("a", 500), server("b", 3000), server("c", 9000, true)}, 3000ms},
      {{server("a", 60000)}, 10000ms},
  };
  for (const auto& [servers, wait] : cases) EXPECT_EQ(mcp_wait_time(servers), wait);
}

TEST(HealthCheck, ServerLineGroupsTheStatesInListOrder) {
  struct Case {
    ServerStatuses statuses;
    CheckStatus status;
    std::string message;
  };
  const Case cases[] = {
      {{{"off", ServerStatus::disabled()}}, CheckStatus::Ok, "0 connected"},
      {{connected("a"), connected("b")}, CheckStatus::Ok, "2 connected (a, b)"},
      {{failed("bad")},
       CheckStatus::Warning,
       "0 connected | 1 failed: bad (exit status 3; log /logs/mcp/bad.log)"},
      {{{"web", ServerStatus::failed("MCP transport error: refused\n\x1b[2J")},
        {"gone", ServerStatus::failed("transport closed: the server exited with status 137")}},
       CheckStatus::Warning,
       "0 connected | 2 failed: web (MCP transport error: refused\\x0a\\x1b[2J), gone (exit "
       "status 137)"},
      {{pending("slow"),
        connected("ok"),
        {"login", ServerStatus::needs_auth()},
        {"off", ServerStatus::disabled()},
        failed("bad"),
        failed("bad2")},
       CheckStatus::Warning,
       "1 connected (ok) | 2 failed: bad (exit status 3; log /logs/mcp/bad.log), bad2 (exit "
       "status 3; log /logs/mcp/bad2.log) | 1 need auth: login | 1 still pending after 2500ms: "
       "slow"},
  };
  for (const auto& c : cases) {
    const DoctorCheck check = mcp_servers_line(c.statuses, 2500ms);
    EXPECT_EQ(check.name, "mcp servers");
    EXPECT_EQ(check.status, c.status) << c.message;
    EXPECT_EQ(check.message, c.message);
  }
}

// Servers whose statuses follow a script, one entry per poll; the last entry stays.
class ScriptedServers final : public RunningServers {
 public:
  ScriptedServers(std::vector<ServerStatuses> script, bool* ended)
      : script_(std::move(script)), ended_(ended) {}
  ~ScriptedServers() override { *ended_ = true; }
  ServerStatuses statuses() const override {
    const std::size_t at = std::min(polls_++, script_.size() - 1);
    return script_[at];
  }

 private:
  std::vector<ServerStatuses> script_;
  bool* ended_;
  mutable std::size_t polls_ = 0;
};

TEST(HealthCheck, WaitsUntilNoServerIsPendingThenEndsThemAll) {
  platform::FakeClock clock;
  bool ended = false;
  int starts = 0;
  const ServerStarter start = [&](const std::vector<McpServerConfig>& servers) {
    ++starts;
    EXPECT_EQ(servers.size(), 2u);
    return std::make_unique<ScriptedServers>(
        std::vector<ServerStatuses>{
            {pending("a"), pending("b")},
            {connected("a"), pending("b")},
            {connected("a"), failed("b")},
        },
        &ended);
  };
  const DoctorCheck check = check_mcp_servers({server("a"), server("b")}, start, clock);
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(ended);
  EXPECT_EQ(clock.sleeps().size(), 3u);
  EXPECT_EQ(check.message, "1 connected (a) | 1 failed: b (exit status 3; log /logs/mcp/b.log)");
}

TEST(HealthCheck, AServerThatNeverAnswersIsReportedAfterTheWait) {
  platform::FakeClock clock;
  bool ended = false;
  const ServerStarter start = [&](const std::vector<McpServerConfig>&) {
    return std::make_unique<ScriptedServers>(std::vector<ServerStatuses>{{pending("mute")}},
                                             &ended);
  };
  const DoctorCheck check = check_mcp_servers({server("mute", 60000)}, start, clock);
  EXPECT_TRUE(ended);
  EXPECT_EQ(clock.sleeps().size(), 100u);
  EXPECT_EQ(check.status, CheckStatus::Warning);
  EXPECT_EQ(check.message, "0 connected | 1 still pending after 10000ms: mute");
}

TEST(HealthCheck, NoServersStartNothing) {
  platform::FakeClock clock;
  const ServerStarter start = [](const std::vector<McpServerConfig>&) {
    ADD_FAILURE() << "started servers";
    return std::unique_ptr<RunningServers>();
  };
  const DoctorCheck check = check_mcp_servers({}, start, clock);
  EXPECT_EQ(check.message, "no MCP servers configured");
  EXPECT_TRUE(clock.sleeps().empty());
}

std::string report(const Cli& options, const Config& config, int* status,
                   const std::optional<std::string>& config_problem = std::nullopt,
                   const MapEnvironment& env = {}) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&buffer, &size);
  platform::FakeClock clock;
  *status = run(options, config, config_problem, {}, out,
                FolderSources{env, [] { return std::optional<std::filesystem::path>(); }}, clock);
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

TEST(HealthCheck, ReportsSevenLinesAndASummaryWithoutSecrets) {
  Cli options;
  options.provider = "openai";
  options.api_key = "sk-very-secret";
  options.base_url = "https://me:hunter2@llm.example.com/v1?api-key=abc";
  options.yes = true;
  options.records = "/data/records/s.jsonl";
  int status = -1;
  const std::string ok(mascot_glyph(GlyphRole::Success));
  const std::string notice(mascot_glyph(GlyphRole::Notice));
  EXPECT_EQ(report(options, {}, &status),
            ok + " provider: provider set to openai\n" + ok +
                " endpoint: https://llm.example.com/v1 (pinned)\n" + ok +
                " api key: API key is configured\n" + notice +
                " model: no model configured; defaulting to gpt-4o-mini\n" + notice +
                " permissions: --yes is set; all permission checks are bypassed\n" + ok +
                " records: records will be written to /data/records/s.jsonl\n" + ok +
                " mcp servers: no MCP servers configured\n\n" + notice +
                " 5 check(s) passed, 2 warning(s), 0 error(s)\n");
  EXPECT_EQ(status, 0);
}

TEST(HealthCheck, AnErrorLineMakesTheStatusOne) {
  Cli options;
  options.provider = "Kimi";
  int status = -1;
  const std::string text = report(options, {}, &status);
  EXPECT_EQ(status, 1);
  EXPECT_THAT(text, HasSubstr(" records: records persistence disabled\n"));
  EXPECT_THAT(text, HasSubstr("check(s) passed, 1 warning(s), 3 error(s)\n"));
}

TEST(HealthCheck, RecordsAreWhereARunWritesThem) {
  MapEnvironment env;
  env.set("XDG_CONFIG_HOME", "/cfg");
  const std::optional<std::filesystem::path> app("/cfg/quorvel");
  Cli options;
  EXPECT_EQ(check_records(options, app).message,
            "records will be written to /cfg/quorvel/records/default.jsonl");
  options.session = "s1";
  EXPECT_EQ(check_records(options, app).message,
            "records will be written to /cfg/quorvel/records/s1.jsonl");
  options.records = "/elsewhere/r.jsonl";
  EXPECT_EQ(check_records(options, app).message, "records will be written to /elsewhere/r.jsonl");
  EXPECT_EQ(check_records(Cli{}, std::nullopt).message, "records persistence disabled");

  int status = -1;
  EXPECT_THAT(
      report(Cli{}, {}, &status, std::nullopt, env),
      HasSubstr(" records: records will be written to /cfg/quorvel/records/default.jsonl\n"));
}

TEST(HealthCheck, AnUnusableConfigurationFileIsAnErrorOfTheProviderLine) {
  Cli options;
  options.provider = "openai";
  options.api_key = "sk";
  int status = -1;
  const std::string text =
      report(options, {}, &status,
             "failed to parse config /c/config.toml: TOML syntax error at line 3, column 9");
  EXPECT_EQ(status, 1);
  EXPECT_THAT(text, HasSubstr(std::string(mascot_glyph(GlyphRole::Error)) +
                              " provider: failed to parse config /c/config.toml: TOML syntax "
                              "error at line 3, column 9; a run uses no configuration file\n"));
  EXPECT_THAT(text, HasSubstr(" 1 error(s)\n"));
}

}  // namespace
}  // namespace quorvel::cli::doctor
