/*
 * Keeps the session index in step with a CommandContext and flushes a failed run's conversation.
 * Both index functions derive the same values through session_values and do nothing when there is
 * no session store. write_unwritten_records holds back an error that the caller already reports.
 */
#include "cli/run/command_context.h"

#include "cli/run/output_handlers.h"
#include "cli/base/program_folders.h"

namespace quorvel::cli {

namespace {

// The current session's entry as a run records it.
struct SessionValues {
  std::string id;
  std::string title;
  std::filesystem::path records_path;
  std::string model;
};

// A title given by /title wins, then the --session name, then the empty title. The model is empty
// when no adapter is set.
SessionValues session_values(const CommandContext& context) {
  std::string id = context.options.session.value_or("default");
  auto records_path =
      session_records_file(context.options.records, id, application_folder(), context.options.cwd);
  return {std::move(id), context.session_title.value_or(context.options.session.value_or("")),
          std::move(records_path), context.model ? context.model->model() : std::string()};
}

}  // namespace

void record_session(const CommandContext& context) {
  if (!context.sessions) return;
  const SessionValues values = session_values(context);
  // The run itself succeeded; an index that cannot be written must not turn it into a failure.
  [[maybe_unused]] auto written = context.sessions->touch(
      values.id, values.title, values.records_path, context.provider_name, values.model);
}

void list_recorded_session(const CommandContext& context) {
  if (!context.sessions) return;
  const SessionValues values = session_values(context);
  // The result is dropped, as with touch: listing a session must not fail the run.
  [[maybe_unused]] auto added = context.sessions->add_if_recorded(
      values.id, values.title, values.records_path, context.provider_name, values.model);
}

void write_unwritten_records(agent_core::Agent& agent, std::FILE* err, std::string_view run_error) {
  // Errors are compared by display text: when persisting fails the same way the run did, nothing
  // more is printed.
  if (auto persisted = agent.conversation.persist();
      !persisted && persisted.error().display() != run_error) {
    write_run_error(persisted.error().display(), false, err);
  }
}

}  // namespace quorvel::cli
