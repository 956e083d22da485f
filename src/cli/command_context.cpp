#include "cli/command_context.h"

#include "cli/output_handlers.h"
#include "cli/program_folders.h"

namespace quorvel::cli {

void record_session(const CommandContext& context) {
  if (!context.sessions) return;
  const std::string id = context.options.session.value_or("default");
  const auto records_path =
      session_records_file(context.options.records, id, application_folder(), context.options.cwd);
  const std::string model = context.model ? context.model->model() : std::string();
  // The run itself succeeded; an index that cannot be written must not turn it into a failure.
  const std::string title = context.session_title.value_or(context.options.session.value_or(""));
  [[maybe_unused]] auto written =
      context.sessions->touch(id, title, records_path, context.provider_name, model);
}

void write_unwritten_records(agent_core::Agent& agent, std::FILE* err) {
  if (auto persisted = agent.conversation.persist(); !persisted) {
    write_run_error(persisted.error().display(), false, err);
  }
}

}  // namespace quorvel::cli
