/*
 * Implements the shared pieces of the tool layer: building ToolOutput values, naming statuses,
 * reading the fields that every event alternative has, running the optional hooks, and the
 * defaults that ToolHandler subclasses may override. Hooks and the event sink come through the
 * ToolContext, and a missing hooks object, missing callback or empty sink is simply skipped.
 */
#include "agent_core/tools/tool_handler.h"

#include "conversation/outside_json.h"

namespace quorvel::agent_core {

ToolOutput ToolOutput::success(std::string text) {
  ToolOutput output;
  output.content.push_back(conversation::ContentPart::text(std::move(text)));
  return output;
}

ToolOutput ToolOutput::error(std::string text) {
  // Built on success, so both give exactly one text part and differ only in the error flag.
  ToolOutput output = success(std::move(text));
  output.is_error = true;
  return output;
}

std::string ToolOutput::text() const {
  std::string joined;
  for (const auto& part : content) {
    // Non-text parts are skipped: text "a", an image, then text "b" join to "ab".
    if (const auto* text_part = std::get_if<conversation::ContentPart::Text>(&part.value)) {
      joined += text_part->text;
    }
  }
  return joined;
}

std::string_view tool_status_name(ToolStatus status) {
  switch (status) {
    case ToolStatus::Pending:
      return "Pending";
    case ToolStatus::Running:
      return "Running";
    case ToolStatus::Completed:
      return "Completed";
    case ToolStatus::Failed:
      return "Failed";
    case ToolStatus::Cancelled:
      return "Cancelled";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from a stray byte.
  return "Unknown";
}

ToolStatus status_of(const ToolOutput& output) {
  return output.is_error ? ToolStatus::Failed : ToolStatus::Completed;
}

ToolStatus event_status(const ToolEvent& event) {
  // Compiles only while every alternative has a `status` member (and `call_id` below), so a new
  // event type must carry both.
  return std::visit([](const auto& e) { return e.status; }, event);
}

const std::string& event_call_id(const ToolEvent& event) {
  return std::visit([](const auto& e) -> const std::string& { return e.call_id; }, event);
}

void ToolHooks::notify_before_call(const ToolContext& context, const std::string& tool_name,
                                   const nlohmann::json& arguments) {
  if (context.hooks && context.hooks->before_call) {
    context.hooks->before_call(tool_name, arguments);
  }
}

ToolOutput ToolHooks::apply_result_hook(const ToolContext& context, const std::string& tool_name,
                                        const nlohmann::json& arguments, ToolOutput output) {
  // Runs only when both the hooks object and its after_call are set; the hook's answer replaces
  // the output, flags included.
  if (context.hooks && context.hooks->after_call) {
    return context.hooks->after_call(tool_name, arguments, std::move(output));
  }
  return output;
}

void ToolContext::emit(ToolEvent event) const {
  if (event_sink) {
    event_sink(std::move(event));
  }
}

const std::string& ToolHandler::name() const {
  return definition_.name;
}

conversation::Tool ToolHandler::offered_definition() const {
  const std::string_view text = parameters_text();
  // Empty text means the stored definition already holds the schema tree, so it is returned as it
  // is.
  if (text.empty()) return definition_;
  auto parameters = conversation::parse_outside_json(text);
  // The text was written from a JSON value, so it reads; an object schema stands in all the same.
  return conversation::Tool{
      definition_.name, definition_.description,
      parameters ? std::move(*parameters) : nlohmann::json{{"type", "object"}}};
}

std::vector<PathAccess> ToolHandler::affected_paths(const nlohmann::json& /*arguments*/) const {
  return {};
}

permissions::ApprovalKey ToolHandler::approval_key(const nlohmann::json& arguments) const {
  // Built from approval_kind, so a subclass that overrides only approval_kind changes its key as
  // well.
  return permissions::ApprovalKey::kind(approval_kind(arguments));
}

std::string ToolHandler::approval_kind(const nlohmann::json& /*arguments*/) const {
  return std::string(kApprovalSilent);
}

nlohmann::json ToolHandler::approval_arguments(const nlohmann::json& arguments,
                                               const ToolContext& /*context*/) const {
  return arguments;
}

}  // namespace quorvel::agent_core
