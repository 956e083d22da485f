#include "cli/command_line/cli_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "cli/command_line/help_text.h"
#include "platform/version.h"

namespace quorvel::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Paths = std::vector<std::filesystem::path>;

tl::expected<Cli, CliExit> parse(std::vector<std::string> words, const MapEnvironment& env = {}) {
  words.insert(words.begin(), "/usr/local/bin/quorvel");
  return Cli::try_parse(words, env);
}

Cli parse_ok(std::vector<std::string> words, const MapEnvironment& env = {}) {
  auto cli = parse(words, env);
  EXPECT_TRUE(cli.has_value()) << (cli ? "" : cli.error().text);
  return cli ? std::move(*cli) : Cli{};
}

TEST(CliParse, NoArgumentsGiveTheEmptyRecord) {
  const Cli cli = parse_ok({});
  EXPECT_FALSE(cli.command);
  EXPECT_EQ(cli.cwd, ".");
  EXPECT_FALSE(cli.yes || cli.stream_json || cli.plan || cli.resume || cli.thinking);
  EXPECT_TRUE(cli.allowed_paths.empty() && cli.project_context_files.empty() &&
              cli.additional_dirs.empty());
  EXPECT_FALSE(cli.config || cli.provider || cli.model || cli.billing || cli.region ||
               cli.base_url || cli.api_key || cli.prompt || cli.permission_mode || cli.records ||
               cli.search_url || cli.session || cli.timeout || cli.reasoning_effort ||
               cli.thinking_keep || cli.max_tokens || cli.max_turns || cli.temperature ||
               cli.top_p || cli.profile || cli.project_context_budget_tokens);
}

TEST(CliParse, EveryOptionReachesItsField) {
  const Cli cli = parse_ok({"--config",
                            "c.toml",
                            "--provider",
                            "glm",
                            "--model=m",
                            "--billing",
                            "api",
                            "--region",
                            "china",
                            "--base-url",
                            "http://127.0.0.1:9",
                            "--api-key",
                            "k",
                            "-p",
                            "hi",
                            "--cwd",
                            "/w",
                            "--permission-mode",
                            "accept_edits",
                            "--yes",
                            "--stream-json",
                            "--plan",
                            "--records",
                            "r.jsonl",
                            "--search-url",
                            "s",
                            "--allow-path",
                            "a",
                            "--session",
                            "s1",
                            "--resume",
                            "--timeout",
                            "0",
                            "--reasoning-effort",
                            "max",
                            "--thinking-keep",
                            "--max-tokens",
                            "9",
                            "--max-turns",
                            "7",
                            "--temperature",
                            "0.5",
                            "--top-p",
                            "0.25",
                            "--thinking",
                            "--profile",
                            "pr",
                            "--project-context-file",
                            "A.md",
                            "--add-dir",
                            "d",
                            "--project-context-budget-tokens",
                            "123",
                            "doctor"});
  EXPECT_TRUE(std::holds_alternative<command::Doctor>(*cli.command));
  EXPECT_EQ(cli.config, std::filesystem::path("c.toml"));
  EXPECT_EQ(cli.provider, "glm");
  EXPECT_EQ(cli.model, "m");
  EXPECT_EQ(cli.billing, Billing::Api);
  EXPECT_EQ(cli.region, Region::China);
  EXPECT_EQ(cli.base_url, "http://127.0.0.1:9");
  EXPECT_EQ(cli.api_key, "k");
  EXPECT_EQ(cli.prompt, "hi");
  EXPECT_EQ(cli.cwd, "/w");
  EXPECT_EQ(cli.permission_mode, "accept_edits");
  EXPECT_TRUE(cli.yes && cli.stream_json && cli.plan && cli.resume && cli.thinking);
  EXPECT_EQ(cli.records, std::filesystem::path("r.jsonl"));
  EXPECT_EQ(cli.search_url, "s");
  EXPECT_EQ(cli.allowed_paths, Paths{"a"});
  EXPECT_EQ(cli.session, "s1");
  EXPECT_EQ(cli.timeout, 0u);
  EXPECT_EQ(cli.reasoning_effort, "max");
  EXPECT_EQ(cli.thinking_keep, true);
  EXPECT_EQ(cli.max_tokens, 9u);
  EXPECT_EQ(cli.max_turns, 7u);
  EXPECT_EQ(cli.temperature, 0.5f);
  EXPECT_EQ(cli.top_p, 0.25f);
  EXPECT_EQ(cli.profile, "pr");
  EXPECT_EQ(cli.project_context_files, Paths{"A.md"});
  EXPECT_EQ(cli.additional_dirs, Paths{"d"});
  EXPECT_EQ(cli.project_context_budget_tokens, 123u);
}

struct EnvCase {
  const char* name;
  std::vector<std::string> words;
  std::map<std::string, std::string, std::less<>> env;
  std::function<void(const Cli&)> check;
};

TEST(CliParse, EnvironmentFallbacks) {
  const std::vector<EnvCase> cases = {
      {"list from the variable",
       {},
       {{"QUORVEL_ALLOW_PATH", "a,b"}},
       [](const Cli& c) {
         EXPECT_EQ(c.allowed_paths, (Paths{"a", "b"}));
       }},
      {"command-line list ignores the variable",
       {"--allow-path", "c"},
       {{"QUORVEL_ALLOW_PATH", "a,b"}},
       [](const Cli& c) { EXPECT_EQ(c.allowed_paths, Paths{"c"}); }},
      {"occurrences and commas in order",
       {"--allow-path", "a,b", "--allow-path=c"},
       {},
       [](const Cli& c) {
         EXPECT_EQ(c.allowed_paths, (Paths{"a", "b", "c"}));
       }},
      {"command line wins over the variable",
       {"--model", "cli"},
       {{"QUORVEL_MODEL", "env"}},
       [](const Cli& c) { EXPECT_EQ(c.model, "cli"); }},
      {"values are trimmed",
       {},
       {{"QUORVEL_MODEL", "  kimi-k2 \t"}, {"QUORVEL_MAX_TURNS", " 12\n"}},
       [](const Cli& c) {
         EXPECT_EQ(c.model, "kimi-k2");
         EXPECT_EQ(c.max_turns, 12u);
       }},
      {"blank values count as unset",
       {},
       {{"QUORVEL_MODEL", ""}, {"QUORVEL_PLAN", "  "}, {"QUORVEL_TIMEOUT", " "}},
       [](const Cli& c) {
         EXPECT_FALSE(c.model);
         EXPECT_FALSE(c.plan);
         EXPECT_FALSE(c.timeout);
       }},
      {"flags take exactly true or false",
       {},
       {{"QUORVEL_PLAN", "true"}, {"QUORVEL_THINKING", "false"}, {"QUORVEL_RESUME", "true"}},
       [](const Cli& c) {
         EXPECT_TRUE(c.plan);
         EXPECT_FALSE(c.thinking);
         EXPECT_TRUE(c.resume);
       }},
      {"aliases through the variables",
       {},
       {{"QUORVEL_BILLING", "pay-per-token"}, {"QUORVEL_REGION", "mainland"}},
       [](const Cli& c) {
         EXPECT_EQ(c.billing, Billing::Api);
         EXPECT_EQ(c.region, Region::China);
       }},
      {"variables of every kind",
       {},
       {{"QUORVEL_CONFIG", "/etc/q.toml"},
        {"QUORVEL_API_KEY", "sk"},
        {"QUORVEL_TEMPERATURE", "1.5"},
        {"QUORVEL_PROJECT_CONTEXT_BUDGET_TOKENS", "18446744073709551615"}},
       [](const Cli& c) {
         EXPECT_EQ(c.config, std::filesystem::path("/etc/q.toml"));
         EXPECT_EQ(c.api_key, "sk");
         EXPECT_EQ(c.temperature, 1.5f);
         EXPECT_EQ(c.project_context_budget_tokens, std::numeric_limits<std::uint64_t>::max());
       }},
      {"options without a variable ignore look-alikes",
       {},
       {{"QUORVEL_PROMPT", "p"},
        {"QUORVEL_CWD", "/x"},
        {"QUORVEL_YES", "true"},
        {"QUORVEL_STREAM_JSON", "true"},
        {"QUORVEL_THINKING_KEEP", "true"},
        {"QUORVEL_ADD_DIR", "d"},
        {"QUORVEL_PROJECT_CONTEXT_FILE", "f"}},
       [](const Cli& c) {
         EXPECT_FALSE(c.prompt);
         EXPECT_EQ(c.cwd, ".");
         EXPECT_FALSE(c.yes || c.stream_json);
         EXPECT_FALSE(c.thinking_keep);
         EXPECT_TRUE(c.additional_dirs.empty() && c.project_context_files.empty());
       }},
      {"variables also apply with a subcommand",
       {"doctor"},
       {{"QUORVEL_PROVIDER", "openai"}},
       [](const Cli& c) { EXPECT_EQ(c.provider, "openai"); }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    test.check(parse_ok(test.words, MapEnvironment(test.env)));
  }
}

TEST(CliParse, BadEnvironmentValuesAreUsageErrors) {
  const std::vector<std::pair<std::map<std::string, std::string, std::less<>>, std::string>> cases =
      {
          {{{"QUORVEL_PLAN", "1"}},
           "invalid value '1' for '--plan'\n  [possible values: true, false]"},
          {{{"QUORVEL_RESUME", "TRUE"}}, "invalid value 'TRUE' for '--resume'"},
          {{{"QUORVEL_REGION", "China"}}, "invalid value 'China' for '--region <REGION>'"},
          {{{"QUORVEL_MAX_TOKENS", "4294967296"}},
           "invalid value '4294967296' for '--max-tokens <MAX_TOKENS>': 4294967296 is not in "
           "0..=4294967295"},
          {{{"QUORVEL_TOP_P", "high"}}, "invalid value 'high' for '--top-p <TOP_P>'"},
      };
  for (const auto& [env, message] : cases) {
    auto cli = parse({}, MapEnvironment(env));
    ASSERT_FALSE(cli.has_value()) << message;
    EXPECT_EQ(cli.error().status, 2);
    EXPECT_TRUE(cli.error().to_stderr);
    EXPECT_THAT(cli.error().text, HasSubstr("error: " + message));
  }
}

// The number rules, one row per text: what the field gets, or the error's reason.
TEST(CliParse, NumberRules) {
  struct Row {
    std::string option;
    std::string text;
    std::optional<double> value;  // nothing: a usage error whose text holds `reason`
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"--max-turns", "4294967295", 4294967295.0, ""},
      {"--max-turns", "4294967296", std::nullopt, "4294967296 is not in 0..=4294967295"},
      {"--max-turns", "-1", std::nullopt, "-1 is not in 0..=4294967295"},
      {"--max-turns", "007", 7.0, ""},
      {"--max-turns", "+5", std::nullopt, "not a decimal integer"},
      {"--max-turns", "0x10", std::nullopt, "not a decimal integer"},
      {"--max-turns", "1e3", std::nullopt, "not a decimal integer"},
      {"--max-turns", " 5", std::nullopt, "not a decimal integer"},
      {"--max-turns", "", std::nullopt, "empty value"},
      {"--timeout", "0", 0.0, ""},
      {"--timeout", "18446744073709551615", 18446744073709551615.0, ""},
      {"--timeout", "18446744073709551616", std::nullopt,
       "18446744073709551616 is not in 0..=18446744073709551615"},
      {"--max-tokens", "99999999999999999999999", std::nullopt, "is not in 0..=4294967295"},
      {"--temperature", "5", 5.0, ""},
      {"--top-p", "3", 3.0, ""},
      {"--temperature", "+1.5", 1.5, ""},
      {"--temperature", "-0.5", -0.5, ""},
      {"--temperature", ".5", 0.5, ""},
      {"--temperature", "2.", 2.0, ""},
      {"--temperature", "1e-3", 0.001f, ""},
      {"--temperature", "2.5E+1", 25.0, ""},
      {"--temperature", "inf", std::numeric_limits<double>::infinity(), ""},
      {"--temperature", "-Infinity", -std::numeric_limits<double>::infinity(), ""},
      {"--temperature", "1e39", std::numeric_limits<double>::infinity(), ""},
      {"--temperature", "1e-60", 0.0, ""},
      {"--temperature", "0x1p3", std::nullopt, "not a number"},
      {"--temperature", "1.5.2", std::nullopt, "not a number"},
      {"--temperature", "e5", std::nullopt, "not a number"},
      {"--temperature", "1e", std::nullopt, "not a number"},
      {"--temperature", "", std::nullopt, "not a number"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.option + " " + row.text);
    auto cli = parse({row.option + "=" + row.text});
    if (!row.value) {
      ASSERT_FALSE(cli.has_value());
      EXPECT_EQ(cli.error().status, 2);
      EXPECT_THAT(cli.error().text, HasSubstr("error: invalid value '" + row.text + "'"));
      EXPECT_THAT(cli.error().text, HasSubstr(row.reason));
      continue;
    }
    ASSERT_TRUE(cli.has_value()) << cli.error().text;
    double got = -1;
    if (row.option == "--max-turns") got = *cli->max_turns;
    if (row.option == "--max-tokens") got = *cli->max_tokens;
    if (row.option == "--timeout") got = static_cast<double>(*cli->timeout);
    if (row.option == "--temperature") got = *cli->temperature;
    if (row.option == "--top-p") got = *cli->top_p;
    if (row.option == "--temperature" || row.option == "--top-p") {
      EXPECT_EQ(static_cast<float>(got), static_cast<float>(*row.value));
    } else {
      EXPECT_EQ(got, *row.value);
    }
  }
  auto nan = parse({"--temperature", "NaN"});
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan->temperature));
}

TEST(CliParse, ValueForms) {
  EXPECT_EQ(parse_ok({"-p", "hi"}).prompt, "hi");
  EXPECT_EQ(parse_ok({"-phi"}).prompt, "hi");
  EXPECT_EQ(parse_ok({"-p=hi"}).prompt, "hi");
  EXPECT_EQ(parse_ok({"-p-x"}).prompt, "-x");
  EXPECT_EQ(parse_ok({"--prompt=-x"}).prompt, "-x");
  EXPECT_EQ(parse_ok({"--prompt", "doctor"}).prompt, "doctor");
  EXPECT_EQ(parse_ok({"--prompt="}).prompt, "");
  EXPECT_EQ(parse_ok({"--model=a=b"}).model, "a=b");
  EXPECT_EQ(parse_ok({"--billing", "credits"}).billing, Billing::Api);
  EXPECT_EQ(parse_ok({"--billing", "subscription"}).billing, Billing::Subscription);
  EXPECT_EQ(parse_ok({"--region", "cn"}).region, Region::China);
  EXPECT_EQ(parse_ok({"--region=global"}).region, Region::Global);
  EXPECT_EQ(parse_ok({"--thinking-keep"}).thinking_keep, true);
  EXPECT_EQ(parse_ok({"--thinking-keep=false"}).thinking_keep, false);
  EXPECT_EQ(parse_ok({"--thinking-keep=true"}).thinking_keep, true);
  EXPECT_FALSE(parse_ok({}).thinking_keep);
  // A subcommand word right after the bare option is still the subcommand.
  const Cli keep = parse_ok({"--thinking-keep", "doctor"});
  EXPECT_EQ(keep.thinking_keep, true);
  EXPECT_TRUE(std::holds_alternative<command::Doctor>(*keep.command));
}

TEST(CliParse, Subcommands) {
  const Cli exported = parse_ok({"--session", "global", "export", "-s", "own", "-o", "out.zip"});
  EXPECT_EQ(exported.session, "global");
  const auto& ex = std::get<command::Export>(*exported.command);
  EXPECT_EQ(ex.session, "own");
  EXPECT_EQ(ex.output, "out.zip");

  const Cli attached = parse_ok({"export", "--output=o.zip", "-sx"});
  EXPECT_EQ(std::get<command::Export>(*attached.command).session, "x");

  const std::vector<std::pair<std::string, Shell>> shells = {{"bash", Shell::Bash},
                                                             {"elvish", Shell::Elvish},
                                                             {"fish", Shell::Fish},
                                                             {"powershell", Shell::PowerShell},
                                                             {"zsh", Shell::Zsh}};
  for (const auto& [word, shell] : shells) {
    EXPECT_EQ(std::get<command::Completions>(*parse_ok({"completions", word}).command).shell,
              shell);
  }
  EXPECT_TRUE(std::holds_alternative<command::Version>(*parse_ok({"version"}).command));
  EXPECT_TRUE(std::holds_alternative<command::Init>(*parse_ok({"init"}).command));
  EXPECT_TRUE(
      std::holds_alternative<command::Doctor>(*parse_ok({"--model", "m", "doctor"}).command));
}

// Each bad command line: the error line, and the usage line of the command in context.
TEST(CliParse, UsageErrors) {
  struct Row {
    std::vector<std::string> words;
    std::string error;
    std::string usage;
  };
  const std::string top = "Usage: quorvel [OPTIONS] [COMMAND]";
  const std::vector<Row> rows = {
      {{"--nope"}, "unexpected argument '--nope' found", top},
      {{"-x"}, "unexpected argument '-x' found", top},
      {{"hello"}, "unrecognized subcommand 'hello'", top},
      {{"doctor", "--model", "m"}, "unexpected argument '--model' found", "Usage: quorvel doctor"},
      {{"export", "-s", "a", "-o", "b", "--yes"},
       "unexpected argument '--yes' found",
       "Usage: quorvel export --session <SESSION> --output <OUTPUT>"},
      {{"--model"}, "a value is required for '--model <MODEL>' but none was supplied", top},
      {{"-p", "-x"}, "a value is required for '--prompt <PROMPT>' but none was supplied", top},
      {{"--model", "a", "--model", "a"},
       "the argument '--model <MODEL>' cannot be used multiple times",
       top},
      {{"--yes", "--yes"}, "the argument '--yes' cannot be used multiple times", top},
      {{"--thinking-keep", "--thinking-keep"},
       "the argument '--thinking-keep[=<THINKING_KEEP>]' cannot be used multiple times",
       top},
      {{"--thinking-keep", "false"}, "unexpected argument 'false' found", top},
      {{"--thinking-keep", "hello"}, "unrecognized subcommand 'hello'", top},
      {{"--thinking-keep=no"},
       "invalid value 'no' for '--thinking-keep[=<THINKING_KEEP>]'\n  [possible values: true, "
       "false]",
       top},
      {{"--yes=true"}, "unexpected value 'true' for '--yes' found; no more were expected", top},
      {{"--region", "China"},
       "invalid value 'China' for '--region <REGION>'\n  [possible values: global, china]",
       top},
      {{"--billing", "API"},
       "invalid value 'API' for '--billing <BILLING>'\n  [possible values: subscription, api]",
       top},
      {{"export", "-s", "a"},
       "the following required arguments were not provided:\n  --output <OUTPUT>",
       "Usage: quorvel export --session <SESSION> --output <OUTPUT>"},
      {{"export"},
       "the following required arguments were not provided:\n  --session <SESSION>\n  --output "
       "<OUTPUT>",
       "Usage: quorvel export"},
      {{"completions"},
       "the following required arguments were not provided:\n  <SHELL>",
       "Usage: quorvel completions <SHELL>"},
      {{"completions", "tcsh"},
       "invalid value 'tcsh' for '<SHELL>'\n  [possible values: bash, elvish, fish, powershell, "
       "zsh]",
       "Usage: quorvel completions <SHELL>"},
      {{"completions", "bash", "zsh"},
       "unexpected argument 'zsh' found",
       "Usage: quorvel completions <SHELL>"},
      {{"export", "-s", "a", "-o", "b", "-s", "c"},
       "the argument '--session <SESSION>' cannot be used multiple times",
       "Usage: quorvel export"},
      {{"--", "doctor"}, "unexpected argument 'doctor' found", top},
      {{"help", "nope"}, "unrecognized subcommand 'nope'", top},
      // A typed value may hold terminal controls: the message shows them written out.
      {{"--billing", "\x1b]0;TITLE\a"},
       "invalid value '\\x1b]0;TITLE\\x07' for '--billing <BILLING>'\n  [possible values: "
       "subscription, api]",
       top},
      {{"--max-tokens",
        "1\r\xc2\x9b"
        "2J"},
       "invalid value '1\\x0d\\u009b2J' for '--max-tokens <MAX_TOKENS>': not a decimal integer",
       top},
      {{"\x1b[2Jhello"}, "unrecognized subcommand '\\x1b[2Jhello'", top},
  };
  for (const auto& row : rows) {
    std::string joined;
    for (const auto& w : row.words) joined += w + " ";
    SCOPED_TRACE(joined);
    auto cli = parse(row.words);
    ASSERT_FALSE(cli.has_value());
    EXPECT_EQ(cli.error().status, 2);
    EXPECT_TRUE(cli.error().to_stderr);
    EXPECT_TRUE(cli.error().text.starts_with("error: " + row.error + "\n")) << cli.error().text;
    EXPECT_THAT(cli.error().text, HasSubstr("\n" + row.usage));
    EXPECT_TRUE(cli.error().text.ends_with("\nFor more information, try '--help'.\n"));
  }
}

TEST(CliParse, ErrorLayoutWithTips) {
  auto dash = parse({"--prompt", "-v"});
  ASSERT_FALSE(dash.has_value());
  EXPECT_EQ(dash.error().text,
            "error: a value is required for '--prompt <PROMPT>' but none was supplied\n"
            "\n"
            "  tip: to pass '-v' as a value, use '--prompt=-v'\n"
            "\n"
            "Usage: quorvel [OPTIONS] [COMMAND]\n"
            "\n"
            "For more information, try '--help'.\n");
  auto typo = parse({"docter"});
  ASSERT_FALSE(typo.has_value());
  EXPECT_THAT(typo.error().text, HasSubstr("tip: a similar subcommand exists: 'doctor'"));
  auto far = parse({"hello"});
  EXPECT_THAT(far.error().text, Not(HasSubstr("tip:")));
  auto keep = parse({"--thinking-keep", "false"});
  EXPECT_THAT(keep.error().text, HasSubstr("use '--thinking-keep=false'"));
}

TEST(CliParse, ProgramNameInUsageIsTheInvokedFileName) {
  auto cli = Cli::try_parse(std::vector<std::string>{"./bin/qv", "--nope"}, MapEnvironment{});
  ASSERT_FALSE(cli.has_value());
  EXPECT_THAT(cli.error().text, HasSubstr("Usage: qv [OPTIONS] [COMMAND]"));
}

TEST(CliParse, ConversionErrorsAreUsageErrors) {
  const ParseError error{ParseErrorKind::WrongType, "mismatched field 'model'", {}, {}};
  const CliExit exit = Cli::exit_with_parse_error(error, "quorvel");
  EXPECT_EQ(exit.status, 2);
  EXPECT_TRUE(exit.to_stderr);
  EXPECT_TRUE(exit.text.starts_with("error: mismatched field 'model'\n"));
  EXPECT_THAT(exit.text, HasSubstr("Usage: quorvel [OPTIONS] [COMMAND]"));
}

TEST(CliHelp, HelpAndVersionEndWithSuccess) {
  const std::vector<std::vector<std::string>> requests = {
      {"-h"},           {"--help"},         {"help"},
      {"-V"},           {"--version"},      {"--model", "m", "-h"},
      {"export", "-h"}, {"help", "export"}, {"completions", "--help"},
      {"-hV"}};
  for (const auto& words : requests) {
    auto cli = parse(words);
    ASSERT_FALSE(cli.has_value()) << words.front();
    EXPECT_EQ(cli.error().status, 0);
    EXPECT_FALSE(cli.error().to_stderr);
  }
  EXPECT_EQ(parse({"-V"}).error().text, "quorvel " + std::string(platform::version()) + "\n");
  // An error before the help request still wins; a missing required argument does not.
  EXPECT_EQ(parse({"--nope", "-h"}).error().status, 2);
  EXPECT_EQ(parse({"export", "-h"}).error().status, 0);
  EXPECT_EQ(parse({"-V"}).error().text, parse({"--version"}).error().text);
  // Help does not validate environment values.
  MapEnvironment bad_plan;
  bad_plan.set("QUORVEL_PLAN", "1");
  EXPECT_EQ(parse({"-h"}, bad_plan).error().status, 0);
}

TEST(CliHelp, ShortAndLongForms) {
  const std::string summary = parse({"-h"}).error().text;
  const std::string full = parse({"--help"}).error().text;
  EXPECT_TRUE(summary.starts_with(
      "A lean coding agent for the Kimi and GLM model families\n\nUsage: quorvel [OPTIONS] "
      "[COMMAND]\n\nCommands:\n  version      Print version information\n"));
  EXPECT_EQ(parse({"help"}).error().text, full);
  for (const std::string* text : {&summary, &full}) {
    for (const char* item :
         {"  init         Set up a provider, plan, and API key, and save them to the config file",
          "  help         Print this message or the help of the given subcommand(s)",
          "  -p, --prompt <PROMPT>", "--thinking-keep[=<THINKING_KEEP>]", "[default: .]",
          "Print version", "[env: QUORVEL_MAX_TURNS=]"}) {
      EXPECT_THAT(*text, HasSubstr(item));
    }
  }
  EXPECT_THAT(summary, HasSubstr("Print help (see more with '--help')"));
  EXPECT_THAT(summary, HasSubstr("[possible values: subscription, api]"));
  EXPECT_THAT(summary, Not(HasSubstr("pay-per-token key are not interchangeable")));
  EXPECT_THAT(full, HasSubstr("Print help (see a summary with '-h')"));
  EXPECT_THAT(full,
              HasSubstr("Which quota the API key is billed against: `subscription` or `api`.\n\n"
                        "          A Coding Plan key and a pay-per-token key are not "
                        "interchangeable"));
  EXPECT_THAT(full, HasSubstr("- api:          A pay-per-token key billed against API credits"));
  EXPECT_THAT(full, HasSubstr("- china:  The mainland-China deployment (`api.moonshot.cn`, "
                              "`open.bigmodel.cn`)"));
  // Aliases are accepted but never listed.
  EXPECT_THAT(full, Not(HasSubstr("credits,")));
  EXPECT_THAT(full, Not(HasSubstr("mainland,")));
  // The options appear in table order, help and version last.
  std::size_t at = 0;
  for (const char* name : {"--config",        "--provider",
                           "--model",         "--billing",
                           "--region",        "--base-url",
                           "--api-key",       "--prompt",
                           "--cwd",           "--permission-mode",
                           "--yes",           "--stream-json",
                           "--plan",          "--records",
                           "--search-url",    "--allow-path",
                           "--session",       "--resume",
                           "--timeout",       "--reasoning-effort",
                           "--thinking-keep", "--max-tokens",
                           "--max-turns",     "--temperature",
                           "--top-p",         "--thinking",
                           "--profile",       "--project-context-file",
                           "--add-dir",       "--project-context-budget-tokens",
                           "--help",          "--version"}) {
    const auto found = summary.find(name, at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found;
  }
}

TEST(CliHelp, EnvironmentValuesShownExceptSecrets) {
  MapEnvironment env;
  env.set("QUORVEL_MODEL", " glm-5 ");
  env.set("QUORVEL_API_KEY", "sk-topsecret");
  env.set("QUORVEL_BASE_URL", "https://user:pw@example.test/v1");
  env.set("QUORVEL_SEARCH_URL", "https://s.test/?key=abc&q={query}");
  for (const char* form : {"-h", "--help"}) {
    const std::string text = parse({form}, env).error().text;
    EXPECT_THAT(text, HasSubstr("[env: QUORVEL_MODEL=glm-5]"));
    EXPECT_THAT(text, HasSubstr("[env: QUORVEL_API_KEY]"));
    EXPECT_THAT(text, HasSubstr("[env: QUORVEL_BASE_URL]"));
    EXPECT_THAT(text, HasSubstr("[env: QUORVEL_SEARCH_URL]"));
    for (const char* secret : {"topsecret", "user:pw", "key=abc"}) {
      EXPECT_THAT(text, Not(HasSubstr(secret)));
    }
  }
}

TEST(CliHelp, SubcommandHelp) {
  const std::string text = parse({"export", "--help"}).error().text;
  EXPECT_EQ(text,
            "Export a session to a ZIP archive\n"
            "\n"
            "Usage: quorvel export --session <SESSION> --output <OUTPUT>\n"
            "\n"
            "Options:\n"
            "  -s, --session <SESSION>  Session identifier to export\n"
            "  -o, --output <OUTPUT>    Output path for the ZIP file\n"
            "  -h, --help               Print help\n");
  EXPECT_EQ(parse({"help", "export"}).error().text, text);
  EXPECT_THAT(parse({"completions", "-h"}).error().text,
              HasSubstr("Arguments:\n  <SHELL>  Target shell [possible values: bash, elvish, "
                        "fish, powershell, zsh]\n"));
}

TEST(CliDeadline, DurationsSaturate) {
  using std::chrono::steady_clock;
  EXPECT_EQ(saturating_seconds(0), steady_clock::duration::zero());
  EXPECT_EQ(saturating_seconds(300), std::chrono::seconds(300));
  EXPECT_EQ(saturating_seconds(std::numeric_limits<std::uint64_t>::max()),
            steady_clock::duration::max());
  const auto now = steady_clock::now();
  EXPECT_EQ(saturating_deadline(now, std::chrono::seconds(5)), now + std::chrono::seconds(5));
  EXPECT_EQ(saturating_deadline(now, saturating_seconds(std::numeric_limits<std::uint64_t>::max())),
            steady_clock::time_point::max());
  EXPECT_EQ(saturating_deadline(now, steady_clock::duration::zero()), now);
}

}  // namespace
}  // namespace quorvel::cli
