/*
 * Turns the tool calls of one model reply into tool-result messages. execute_batch prepares every
 * call under the registry lock and then feeds the calls one at a time to a Batch. Batch::admit
 * records each call's signature in the shared ToolDedup, sets duplicates aside, refuses unknown
 * tools, invalid arguments and denied calls, asks for approval where the policy says so, and
 * queues one entry for each call that is not a duplicate. Batch::finish hands those entries to the
 * scheduler, applies the repeat guard, copies results to duplicates and builds the messages in
 * call order. A Cancel answer returns Interrupted before finish is reached.
 */
#include "agent_core/agent_loop/tool_call.h"

#include <fmt/format.h>

#include <optional>

#include "agent_core/agent_loop/single_call.h"
#include "agent_core/agent_loop/tool_scheduler.h"
#include "agent_core/tools/argument_validation.h"
#include "agent_core/tools/call_preparation.h"
#include "conversation/credential_arguments.h"
#include "platform/cancel_flag.h"

namespace quorvel::agent_core::tool_call {

namespace {

using permissions::ApprovalDecision;
using permissions::CallDecision;

// Compact JSON text for events, a credential redacted; the empty text if the value cannot be
// written.
std::string compact_text(const std::string& tool_name, const nlohmann::json& arguments) {
  // Arguments pass through redact_arguments before dumping. The replace error handler substitutes
  // bytes that are not valid UTF-8 instead of throwing, and any other json exception gives the
  // empty text.
  try {
    return conversation::redact_arguments(tool_name, arguments)
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

// A call that is not a duplicate, in the order it was queued. Index i here matches entry i of
// entries_ and result i of run_waves, and finish relies on that.
struct OrderItem {
  DedupRecord record;
  std::string tool_name;
};

// A call that repeats an earlier call of the batch. It is never validated, approved or run, and
// its events are sent only in finish, once the first call's result is known.
struct Duplicate {
  DedupRecord record;
  std::string call_id;
  std::string tool_name;
  nlohmann::json arguments;
};

enum class Admission { Admit, Refuse, Cancel };

// What the user's answer means for the call.
Admission admission_of(ApprovalDecision decision) {
  // ApproveAll and DenyAll act on this call like Approve and Deny; what they mean for later calls
  // is left to remember_decision.
  switch (decision) {
    case ApprovalDecision::Approve:
    case ApprovalDecision::ApproveAll:
      return Admission::Admit;
    case ApprovalDecision::Deny:
    case ApprovalDecision::DenyAll:
      return Admission::Refuse;
    case ApprovalDecision::Cancel:
      return Admission::Cancel;
  }
  // Reached only for a value outside the enumerators, which is treated as a refusal.
  return Admission::Refuse;
}

class Batch {
 public:
  Batch(const ToolContext& context, permissions::PermissionPolicy& policy,
        std::shared_ptr<platform::CancelFlag> cancel, ToolDedup& dedup, ToolEventSink sink)
      : context_(context),
        policy_(policy),
        cancel_(std::move(cancel)),
        dedup_(dedup),
        sink_(std::move(sink)) {}

  // Admits or refuses one prepared call; false when the user cancelled the batch.
  [[nodiscard]] bool admit(PreparedToolCall call) {
    // The before-call hook runs for every call, duplicates and unknown tools included, and before
    // the signature is recorded.
    ToolHooks::notify_before_call(context_, call.tool_name, call.arguments);
    const DedupRecord record = dedup_.record(call.tool_name, call.arguments);
    if (record.duplicate()) {
      duplicates_.push_back(Duplicate{record, std::move(call.call_id), std::move(call.tool_name),
                                      std::move(call.arguments)});
      return true;
    }
    // Past this point each call queues exactly one entry, through refuse or admit_call, unless the
    // user cancels. That keeps order_ and entries_ aligned, and a cancel abandons the batch before
    // finish reads them.
    order_.push_back(OrderItem{record, call.tool_name});

    // A missing handler is refused like an unknown tool, with a generic not-found text when
    // preparation supplied none.
    if (call.unknown_tool_text.has_value() || !call.handler) {
      std::string text =
          call.unknown_tool_text.value_or(fmt::format("Tool \"{}\" not found", call.tool_name));
      refuse(std::move(call), std::move(text));
      return true;
    }
    if (auto valid = validate_arguments(*call.handler, call.arguments); !valid) {
      std::string text = invalid_arguments_text(call.tool_name, valid.error());
      refuse(std::move(call), std::move(text));
      return true;
    }
    // The paths are taken before decide, because decide may move the call away while refusing it.
    std::vector<PathAccess> accesses = call.handler->affected_paths(call.arguments);

    switch (decide(call)) {
      case Admission::Admit:
        admit_call(std::move(call), std::move(accesses));
        return true;
      case Admission::Refuse:
        return true;
      case Admission::Cancel:
        return false;
    }
    return true;
  }

  BatchResult finish() {
    // entries_ holds one entry per order_ item, so results[i] is the result of order_[i].
    std::vector<CallResult> results = tool_scheduler::run_waves(std::move(entries_));

    // Slots are indexed by record position, the call's place in the reply, so messages come out in
    // call order whatever order the calls finished in. For calls A, B, A, order_ holds positions 0
    // and 1, duplicates_ holds position 2, and kept has 3 slots.
    std::vector<std::optional<CallResult>> kept(order_.size() + duplicates_.size());
    for (std::size_t i = 0; i < order_.size(); ++i) {
      const OrderItem& item = order_[i];
      // The guard must run before dedup_.run_length below. It folds from the run carried out of
      // earlier batches up to this call's position, and it would count this batch twice once the
      // carried run had absorbed it.
      ToolOutput output = tool_dedup::apply_repeat_guard(dedup_, item.record, item.tool_name,
                                                         std::move(results[i].output));
      kept[item.record.position] = CallResult{std::move(results[i].call_id), std::move(output)};
    }

    for (auto& duplicate : duplicates_) {
      // first_position names the first occurrence, which went through order_. The duplicate gets
      // that call's output after the repeat guard, with any reminder and stop_turn included.
      const auto& original = kept[*duplicate.record.first_position];
      ToolOutput output = original.has_value() ? original->output
                                               : ToolOutput::error(std::string(kLostOriginalText));
      const ToolStatus status = status_of(output);
      // Duplicates are announced and finished only now, with the status of the copied output.
      send(ToolAnnounced{status, duplicate.call_id, duplicate.tool_name,
                         compact_text(duplicate.tool_name, duplicate.arguments)});
      send(ToolFinished{status, duplicate.call_id, output});
      kept[duplicate.record.position] = CallResult{std::move(duplicate.call_id), std::move(output)};
    }

    // Folds this batch into the carried run once, after every guard has read the older state.
    dedup_.run_length();

    BatchResult batch;
    for (auto& result : kept) {
      if (!result.has_value()) {
        continue;
      }
      // A single call whose output asks to stop ends the turn, for example a twelfth identical
      // call caught by the repeat guard.
      batch.stop_turn = batch.stop_turn || result->output.stop_turn;
      conversation::Message message;
      message.role = conversation::Role::Tool;
      message.content = std::move(result->output.content);
      message.tool_call_id = std::move(result->call_id);
      batch.messages.push_back(std::move(message));
    }
    return batch;
  }

 private:
  // The policy's answer for a valid call of a registered tool; asks the user where it must.
  Admission decide(PreparedToolCall& call) {
    const std::string kind = call.handler->approval_kind(call.arguments);
    // The kind and approval key come from the handler; the policy answers Admit, Refuse or Ask.
    const CallDecision decision = policy_.decide_call(
        call.tool_name, kind, call.handler->approval_key(call.arguments), call.arguments, context_);
    switch (decision.kind) {
      case CallDecision::Kind::Admit:
        return Admission::Admit;
      case CallDecision::Kind::Refuse: {
        std::string text = permission_denied_text(call.tool_name);
        refuse(std::move(call), std::move(text));
        return Admission::Refuse;
      }
      case CallDecision::Kind::Ask:
        break;
    }
    // The user is asked with the handler's approval_arguments. The answer is stored through
    // remember_decision, under the policy's key and remember setting, before it is acted on.
    const ApprovalDecision answer =
        permissions::request_approval(policy_, call.tool_name, decision.key,
                                      call.handler->approval_arguments(call.arguments, context_));
    policy_.remember_decision(answer, decision.remember, decision.key);
    return act_on(answer, call);
  }

  // Only a refusal sends events and queues an entry. A Cancel leaves the call without an entry,
  // and admit then returns false so the batch is abandoned before finish.
  Admission act_on(ApprovalDecision answer, PreparedToolCall& call) {
    const Admission admission = admission_of(answer);
    if (admission == Admission::Refuse) {
      std::string text = user_rejected_text(call.tool_name);
      refuse(std::move(call), std::move(text));
    }
    return admission;
  }

  void admit_call(PreparedToolCall call, std::vector<PathAccess> accesses) {
    // Pending is announced before the call is queued, and the call's own events reach the batch's
    // sink through the copied context.
    send(ToolAnnounced{ToolStatus::Pending, call.call_id, call.tool_name,
                       compact_text(call.tool_name, call.arguments)});
    ToolContext call_context = context_;
    call_context.event_sink = sink_;
    // The subagent flag lets the scheduler cap subagent calls separately from plain ones.
    const bool subagent = tool_scheduler::runs_subagents(call.tool_name);
    PendingCall pending =
        execute_cancellable(std::move(call.handler), std::move(call_context), cancel_, call.call_id,
                            call.tool_name, std::move(call.arguments));
    entries_.push_back(tool_scheduler::Entry{std::move(accesses), std::move(call.call_id),
                                             std::move(pending), subagent});
  }

  void refuse(PreparedToolCall call, std::string text) {
    // The result hook sees the refusal like any other result, and the model reads whatever output
    // the hook returns.
    ToolOutput output = ToolHooks::apply_result_hook(context_, call.tool_name, call.arguments,
                                                     ToolOutput::error(std::move(text)));
    send(ToolAnnounced{ToolStatus::Failed, call.call_id, call.tool_name,
                       compact_text(call.tool_name, call.arguments)});
    send(ToolFinished{ToolStatus::Failed, call.call_id, output});
    // A refusal still takes an entry with a ready result, so it keeps its place in the order_ and
    // entries_ alignment.
    entries_.push_back(tool_scheduler::Entry{std::move(call.accesses), call.call_id,
                                             ready_result({call.call_id, std::move(output)})});
  }

  void send(ToolEvent event) const {
    if (sink_) {
      sink_(std::move(event));
    }
  }

  const ToolContext& context_;
  permissions::PermissionPolicy& policy_;
  std::shared_ptr<platform::CancelFlag> cancel_;
  ToolDedup& dedup_;
  ToolEventSink sink_;
  // One entry per order_ item, in the same order.
  std::vector<tool_scheduler::Entry> entries_;
  std::vector<OrderItem> order_;
  std::vector<Duplicate> duplicates_;
};

}  // namespace

std::string invalid_arguments_text(std::string_view tool_name, const AgentError& error) {
  return fmt::format("Invalid arguments for {}: {}", tool_name, error.display());
}

std::string permission_denied_text(std::string_view tool_name) {
  return fmt::format(
      "Permission denied for {}. Do not retry the exact same call; diagnose and adjust your "
      "approach.",
      tool_name);
}

std::string user_rejected_text(std::string_view tool_name) {
  return fmt::format(
      "User rejected approval for {}. Do not retry the exact same call; diagnose and adjust your "
      "approach.",
      tool_name);
}

tl::expected<BatchResult, AgentError> execute_batch(std::vector<conversation::ToolCall> calls,
                                                    LockedToolRegistry& registry,
                                                    const ToolContext& context,
                                                    permissions::PermissionPolicy& policy,
                                                    std::shared_ptr<platform::CancelFlag> cancel,
                                                    ToolDedup& dedup, ToolEventSink event_sink) {
  // Preparation stops at the first call that fails and returns its error, before dedup is reset or
  // any hook runs.
  auto prepared = registry.with(
      [&calls](ToolRegistry& tools) -> tl::expected<std::vector<PreparedToolCall>, AgentError> {
        std::vector<PreparedToolCall> result;
        result.reserve(calls.size());
        for (auto& call : calls) {
          auto one = prepare_tool_call(tools, std::move(call));
          if (!one) {
            return tl::unexpected(std::move(one.error()));
          }
          result.push_back(std::move(*one));
        }
        return result;
      });
  if (!prepared) {
    return tl::unexpected(std::move(prepared.error()));
  }

  if (!cancel) {
    // A caller without a run signal still gets calls that can be driven; nothing cancels them.
    cancel = std::make_shared<platform::CancelFlag>();
  }
  // Clears the previous batch's signatures so positions start at 0; the run across batches is
  // kept.
  dedup.reset();
  Batch batch(context, policy, std::move(cancel), dedup, std::move(event_sink));
  for (auto& call : *prepared) {
    // On the first Cancel finish is not reached, so no entry queued so far goes to the scheduler.
    if (!batch.admit(std::move(call))) {
      return tl::unexpected(AgentError::interrupted());
    }
  }
  return batch.finish();
}

}  // namespace quorvel::agent_core::tool_call
