#include "cli/main_flow.h"

#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "cli/base/console_prompts.h"
#include "cli/base/mascot_glyph.h"
#include "cli/base/program_folders.h"
#include "cli/base/project_folder.h"
#include "cli/command_line/cli_options.h"
#include "cli/command_line/completions.h"
#include "cli/config/code_intelligence.h"
#include "cli/config/config_loading.h"
#include "cli/config/config_writer.h"
#include "cli/config/hosted_servers.h"
#include "cli/config/provider_resolution.h"
#include "cli/interactive/interactive_loop.h"
#include "cli/logging_setup.h"
#include "cli/mcp/mcp_startup.h"
#include "cli/mcp/vision_analyzer.h"
#include "cli/run/agent_assembly.h"
#include "cli/run/command_context.h"
#include "cli/run/headless_run.h"
#include "cli/run/native_web_clients.h"
#include "cli/run/output_handlers.h"
#include "cli/session/session_export.h"
#include "cli/session/session_records.h"
#include "cli/session/session_store.h"
#include "cli/setup/health_check.h"
#include "cli/setup/setup_wizard.h"
#include "cli/signal_stop.h"
#include "mcp_client/hosted_services.h"
#include "platform/cancel_flag.h"
#include "platform/log.h"
#include "platform/version.h"

namespace quorvel::cli {
namespace {

// Continuation lines of a cause line up under its first line's text.
void write_cause(std::ostream& out, std::string_view prefix, std::string_view cause) {
  const std::string indent(prefix.size(), ' ');
  out << prefix;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const std::size_t end = cause.find('\n', start);
    if (!first) out << indent;
    out << cause.substr(start, end == std::string_view::npos ? end : end - start) << "\n";
    if (end == std::string_view::npos) break;
    start = end + 1;
    first = false;
  }
}

int report(const MainError& error) {
  std::cout.flush();
  write_error_report(error, std::cerr);
  return 1;
}

// Where the run's MCP servers come from, their logs go and warnings about them are written; no
// one is asked about a repository's servers.
McpStartSettings mcp_start_settings(const Cli& options,
                                    const std::optional<std::filesystem::path>& app_folder) {
  McpStartSettings settings;
  settings.project = absolute_folder(options.cwd);
  settings.app_folder = app_folder;
  settings.warnings = &std::cerr;
  if (app_folder) {
    settings.manager.connect.log_folder = *app_folder / "logs" / "mcp";
    settings.manager.token_folder = *app_folder / "credentials" / "mcp";
  }
  return settings;
}

}  // namespace

void write_error_report(const MainError& error, std::ostream& out) {
  out << "Error: " << error.message << "\n";
  if (!error.causes.empty()) {
    out << "\nCaused by:\n";
    if (error.causes.size() == 1) {
      write_cause(out, "    ", error.causes.front());
    } else {
      for (std::size_t i = 0; i < error.causes.size(); ++i) {
        write_cause(out, fmt::format("{:>5}: ", i), error.causes[i]);
      }
    }
  }
  out.flush();
}

int async_main(int argc, char** argv) {
  init_logging();
  Cli options = Cli::parse(argc, argv);

  if (options.command) {
    if (std::holds_alternative<command::Version>(*options.command)) {
      std::cout << mascot_glyph(GlyphRole::Success) << " quorvel " << platform::version() << "\n"
                << std::flush;
      return 0;
    }
    if (const auto* completions = std::get_if<command::Completions>(&*options.command)) {
      print_completions(completions->shell, Cli::command_spec(), "quorvel", std::cout);
      std::cout.flush();
      return std::cout ? 0 : 1;
    }
  }

  if (options.command && std::holds_alternative<command::Init>(*options.command)) {
    // A file the set-up could not save into ends it. Checked before the files are loaded, it
    // is told once, not in the loader's warning as well.
    if (auto usable = onboarding::check_config_file(); !usable) {
      return report({std::move(usable.error()), {}});
    }
    auto saved = onboarding::run(options, load_config(options));
    return saved ? 0 : report({std::move(saved.error()), {}});
  }
  const auto app_folder = application_folder();
  // The command line and its variables, before any file filled them in.
  const Cli given = options;
  // A run without the user's own file would go on without the user's rules and provider:
  // `doctor` reports a broken file and `export` needs none, but a run ends before it sends
  // anything.
  const auto load = [&options]() -> tl::expected<Config, std::string> {
    if (options.command) return load_config(options);
    return load_config_checked(options);
  };
  const auto refuse_configuration = [&options](const std::string& problem) {
    std::cout.flush();
    write_run_error("Configuration error: " + problem, options.stream_json);
    return 1;
  };
  auto loaded = load();
  if (!loaded) return refuse_configuration(loaded.error());
  Config config = std::move(*loaded);
  apply_config_defaults(options, config);
  // Refused before anything is written, the set-up's files and the session's records included.
  if (auto valid = check_session_id(options.records, options.session); !valid) {
    return report({std::move(valid.error()), {}});
  }
  if (!options.command) {
    const auto records = records_path_or_default(options.records, options.session, app_folder);
    if (auto usable = check_records_path(records); !usable) {
      return report({std::move(usable.error()), {}});
    }
  }
  if (onboarding::needs_setup(options)) {
    auto saved = onboarding::run(options, config);
    if (!saved) return report({std::move(saved.error()), {}});
    // The run goes on with what was just saved, not with the provider, plan, base URL or
    // pinned model of the file it replaced.
    options = given;
    loaded = load();
    if (!loaded) return refuse_configuration(loaded.error());
    config = std::move(*loaded);
    apply_config_defaults(options, config);
  }
  if (auto launch = brontavix::locate_executable(config.mcp_servers)) {
    platform::log_info("quorvel", "{} [mcp:brontavix] auto-detected: {}",
                       mascot_glyph(GlyphRole::Success), *launch);
  }
  const HostedAccess access = hosted_access(options);
  add_hosted_servers(access, process_environment(), app_folder, config.mcp_servers);
  if (options.command && std::holds_alternative<command::Doctor>(*options.command)) {
    // The check asks nothing: a repository's servers start only when agreed to before, as in a
    // headless run.
    const McpStartSettings settings = mcp_start_settings(options, app_folder);
    config.mcp_servers = startable_servers(std::move(config.mcp_servers), settings);
    return doctor::run(options, config, config_file_problem(options),
                       doctor::mcp_manager_starter(settings.manager));
  }

  if (options.command) {
    // Packing a session's files asks no model anything: a missing key, an unknown provider or a
    // broken profile must not stand between the user and their records.
    const auto& request = std::get<command::Export>(*options.command);
    SessionStore sessions =
        SessionStore::load(session_index_folder(options.records, app_folder, options.cwd));
    // Without a records option the id names its records file: one that holds a line is a
    // session, even when none of its runs succeeded.
    if (!options.records && check_session_id(std::nullopt, request.session)) {
      const std::string provider = resolve_provider_name(options.provider);
      [[maybe_unused]] auto added = sessions.add_if_recorded(
          request.session, request.session,
          session_records_file(std::nullopt, request.session, app_folder, options.cwd),
          options.provider.value_or("kimi"),
          resolve_model(provider, options.model, is_api_billing(options)).model);
    }
    auto exported = session_export::export_session(
        sessions, request.session, request.output,
        {app_folder,
         std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())});
    return exported ? 0 : report({std::move(exported.error()), {}});
  }

  // Made before the agent so that its console prompts can watch it; set only once the
  // stop-signal listener is installed below.
  auto cancel = std::make_shared<platform::CancelFlag>();
  auto assembled = assemble_agent(options, config, cancel, FolderSources{}, std::cerr);
  if (!assembled) {
    if (const auto* early = std::get_if<EarlyExit>(&assembled.error())) {
      std::cerr << early->line << "\n" << std::flush;
      return 1;
    }
    return report(std::get<MainError>(assembled.error()));
  }

  const auto records_file = records_path_or_default(options.records, options.session, app_folder);
  auto attached =
      attach_records(std::move(assembled->agent), records_file, options.resume, std::cerr);
  if (!attached) return report(attached.error());

  auto sessions = std::make_shared<SessionStore>(
      SessionStore::load(session_index_folder(options.records, app_folder, options.cwd)));
  auto shared = std::make_shared<SharedAgent>(std::move(*attached));
  {
    std::lock_guard lock(shared->mutex);
    if (auto clients = native_web_clients(options)) {
      shared->agent.set_web_search_client(std::move(clients->search));
      shared->agent.set_web_reader(std::move(clients->reader));
    }
  }

  // Without a listener the stop signals keep their default action and end the process; the run
  // is not cancelled behind the user's back. Listening starts before the MCP servers do, so that
  // a stop signal while they come up ends the wait and then the run, and the servers are stopped
  // on the way out instead of being left behind.
  SignalStop stop(cancel);
  stop.watch_agent(shared);
  stop.listen();

  const bool interactive = !options.prompt;
  // Under --stream-json standard output holds event lines only.
  std::FILE* notices = options.stream_json ? stderr : stdout;
  const ConsentPrompt ask_on_console = [notices](const std::string& question) {
    return ask_line_on_console(question, ConsoleStreams{.output = notices});
  };
  McpStartSettings mcp_settings = mcp_start_settings(options, app_folder);
  mcp_settings.prompt = interactive ? &ask_on_console : nullptr;
  const auto servers = startable_servers(config.mcp_servers, mcp_settings);
  // Declared before the context so that it outlives every use of the servers, and stops them
  // (their process groups ended and reaped) on every way out of here.
  auto mcp = start_mcp_servers(servers, shared, mcp_settings.manager, notices);
  {
    // Set for every provider: a model without vision reads images through the vision server
    // when one of that name is listed, and is told why not otherwise.
    std::lock_guard lock(shared->mutex);
    shared->agent.set_image_analyzer(std::make_shared<McpVisionAnalyzer>(
        mcp->manager()->servers(), std::string(mcp_client::kHostedVisionName)));
  }
  wait_for_mcp_tools(*mcp->manager(), servers, cancel.get());

  CommandContext context{
      .agent = shared,
      .model = assembled->model,
      .config = config,
      .options = options,
      .model_settings = assembled->settings,
      .sessions = sessions,
      .provider_name = options.provider.value_or("kimi"),
      .startup_access = {resolve_provider_name(options.provider), options.base_url,
                         options.api_key},
      .mcp = mcp->manager(),
      .profiles = assembled->profiles,
      .session_title = std::nullopt,
      .asking_aside = std::move(assembled->asking_aside),
  };

  // A session whose earlier process ended before a run succeeded is listed from now on.
  list_recorded_session(context);
  // Stopping the servers is still part of the session: a stop signal that comes meanwhile is
  // heeded like one during the run, within the same grace.
  if (options.prompt) {
    const int status = run_headless(context, cancel);
    mcp->stop();
    return stop.finish(status);
  }

  std::optional<std::filesystem::path> history;
  if (app_folder) history = *app_folder / "history";
  auto finished = interactive::run(context, cancel, history);
  {
    // A failed run of the loop left its messages for the next run to write; there is none.
    std::lock_guard lock(context.agent->mutex);
    write_unwritten_records(context.agent->agent, stderr, context.agent->last_run_error);
  }
  const int status = finished ? 0 : report(finished.error());
  mcp->stop();
  return stop.finish(status);
}

}  // namespace quorvel::cli
