/*
 * Turns one chat request into a ModelReply. generate derives the request settings and a
 * completion-token budget, links the run's cancel flag to a flag owned by this request, and opens
 * the provider's stream. It forwards every non-usage event to the sinks and feeds every event to a
 * ReplyAssembler. The assembler accumulates text, reasoning and tool calls, the calls keyed by
 * stream index in order of first sighting, and sums usage. Its finish builds one assistant message
 * with sanitized call ids, or fails with ApiEmptyResponse when nothing usable came.
 */
#include "agent_core/agent_loop/streamed_request.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "agent_core/context/collection_helpers.h"
#include "agent_core/context/context_compaction.h"
#include "lm_bridge/tool_call_ids.h"
#include "platform/cancel_flag.h"

namespace quorvel::agent_core::llm {
namespace {

using conversation::ContentPart;
using conversation::Message;
using conversation::Role;
using conversation::ToolCall;
using lm_bridge::LlmError;
using lm_bridge::StreamEvent;
using lm_bridge::StreamIndexKey;

// Providers send a reply a few characters at a time: each piece is appended where the text so far
// lies, so a long reply or a big tool argument costs time in proportion to its size.
void append_piece(std::optional<std::string>& whole, std::string&& piece) {
  // The first piece is moved in whole; later pieces are appended.
  if (whole) {
    whole->append(piece);
  } else {
    whole = std::move(piece);
  }
}

// Builds the fallback key for a tool-call delta that carries no usable index.
StreamIndexKey unsigned_key(std::uint64_t value) {
  return StreamIndexKey{StreamIndexKey::NumberKind::Unsigned, value};
}

// Links the run's flag to a flag of this request only, for as long as the request lasts: the
// provider aborts the transfer when its flag is set, so a Ctrl-C during a long streamed reply
// stops it at once instead of after its last token. Released when the request is over, so a
// late Ctrl-C cannot reach a transfer that is no longer this request's.
class StartCancelLink {
 public:
  explicit StartCancelLink(const CancelHandle& run)
      : run_(run), request_(std::make_shared<platform::CancelFlag>()) {
    // With no run flag, the request flag still exists but nothing links to it, and id_ stays 0.
    if (run_) {
      auto request = request_;
      id_ = run_->on_set([request] { request->set(); });
    }
  }
  StartCancelLink(const StartCancelLink&) = delete;
  StartCancelLink& operator=(const StartCancelLink&) = delete;
  ~StartCancelLink() { release(); }

  const CancelHandle& request_flag() const { return request_; }
  void release() {
    // An id of 0 means no callback is held, so a second release, such as the one in the
    // destructor, does nothing.
    if (run_ && id_ != 0) {
      run_->remove_callback(id_);
      id_ = 0;
    }
  }

 private:
  CancelHandle run_;
  CancelHandle request_;
  std::size_t id_ = 0;
};

}  // namespace

std::uint32_t completion_token_budget(std::uint64_t context_window, std::uint64_t input_estimate,
                                      std::optional<std::uint64_t> env_limit,
                                      std::optional<std::uint32_t> limit_in_force) {
  // Saturates at 0 when the estimate reaches the window. For a window of 128000, an estimate of
  // 100000, an env limit of 16000 and a limit in force of 8000, the steps give 28000, then 16000,
  // then 8000.
  std::uint64_t base = input_estimate >= context_window ? 0 : context_window - input_estimate;
  if (env_limit) {
    base = std::min(base, *env_limit);
  }
  // The floor of 1 also lifts an env limit of 0, but it comes before limit_in_force, so a limit in
  // force of 0 still gives 0.
  base = std::max<std::uint64_t>(base, 1);
  // Clamped so the narrowing cast below cannot wrap.
  base = std::min<std::uint64_t>(base, std::numeric_limits<std::uint32_t>::max());
  if (limit_in_force) {
    base = std::min<std::uint64_t>(base, *limit_in_force);
  }
  return static_cast<std::uint32_t>(base);
}

lm_bridge::ChatSettings request_settings(const GenerationSettings& settings,
                                         std::uint32_t max_completion_tokens) {
  lm_bridge::ChatSettings out;
  out.prompt_cache_key = settings.prompt_cache_key;
  // An explicit setting wins; each unset setting falls back to its environment reader.
  out.reasoning_effort =
      settings.reasoning_effort ? settings.reasoning_effort : reasoning_effort_from_env();
  out.temperature = settings.temperature ? settings.temperature : temperature_from_env();
  out.top_p = settings.top_p ? settings.top_p : top_p_from_env();
  // The first of the two limits: the second one stays free for providers that need it.
  out.max_tokens = max_completion_tokens;
  out.stream = true;
  out.thinking_keep = settings.thinking_keep ? settings.thinking_keep : thinking_keep_from_env();
  out.thinking = settings.thinking;
  return out;
}

std::function<void(const StreamEvent&)> stream_event_dispatch(const StreamSinks& sinks) {
  // With no sinks, an empty function is returned, and generate tests it before calling.
  if (sinks.empty()) {
    return {};
  }
  return [sinks](const StreamEvent& event) {
    if (const auto* content = event.get_if<StreamEvent::Content>()) {
      if (const auto* text = content->part.as_text()) {
        if (sinks.on_text) {
          (*sinks.on_text)(*text);
        }
      } else if (const auto* think = content->part.as_think()) {
        if (sinks.on_thinking) {
          (*sinks.on_thinking)(*think);
        }
      }
    } else if (const auto* delta = event.get_if<StreamEvent::ToolCallDelta>()) {
      if (sinks.on_tool_call) {
        (*sinks.on_tool_call)(delta->call);
      }
    }
  };
}

ReplyAssembler::ReplyAssembler(std::optional<lm_bridge::TokenUsage> usage,
                               std::optional<std::string> response_id,
                               std::optional<conversation::FinishReason> finish_reason)
    : usage_(std::move(usage)),
      response_id_(std::move(response_id)),
      finish_reason_(finish_reason) {}

// The first sighting of a key fixes its position in order_, and later sightings reuse the stored
// key. The search is linear in the number of calls.
const StreamIndexKey& ReplyAssembler::note_index(const StreamIndexKey& key) {
  auto found = std::find(order_.begin(), order_.end(), key);
  if (found != order_.end()) {
    return *found;
  }
  order_.push_back(key);
  return order_.back();
}

void ReplyAssembler::add(StreamEvent event) {
  // Usage does not set saw_event_, so a stream that carries only usage still counts as empty.
  if (auto* usage = std::get_if<StreamEvent::Usage>(&event.value())) {
    if (!usage_) {
      usage_ = usage->usage;
    } else {
      lm_bridge::add_token_usage(*usage_, usage->usage);
    }
    return;
  }
  saw_event_ = true;
  std::visit(
      [this](auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, StreamEvent::Content>) {
          if (auto* text = std::get_if<ContentPart::Text>(&value.part.value)) {
            append_piece(text_, std::move(text->text));
          } else if (auto* think = std::get_if<ContentPart::Think>(&value.part.value)) {
            append_piece(reasoning_, std::move(think->think));
          }
        } else if constexpr (std::is_same_v<T, StreamEvent::ToolCallDelta>) {
          // A missing index, or one stream_index_key cannot read, takes a number equal to the
          // count of keys known so far. For example, with two keys known it gets 2.
          std::optional<StreamIndexKey> key;
          if (value.call.index) {
            key = lm_bridge::stream_index_key(*value.call.index);
          }
          if (!key) {
            key = unsigned_key(order_.size());
          }
          const StreamIndexKey& noted = note_index(*key);
          value.call.index.reset();
          // A later delta for the same key replaces the stored call entirely, including any
          // arguments gathered under it.
          calls_[noted] = std::move(value.call);
        } else if constexpr (std::is_same_v<T, StreamEvent::ToolCallArguments>) {
          auto key = lm_bridge::stream_index_key(value.index);
          // Argument pieces whose index cannot be read are dropped.
          if (!key) {
            return;
          }
          const StreamIndexKey& noted = note_index(*key);
          // Arguments may arrive before their call's delta, so an empty call is created to hold
          // them.
          auto [entry, inserted] = calls_.try_emplace(noted);
          if (value.arguments) {
            append_piece(entry->second.arguments, std::move(*value.arguments));
          }
        } else if constexpr (std::is_same_v<T, StreamEvent::Finish>) {
          finish_reason_ = value.finish_reason;
        }
      },
      event.value());
}

tl::expected<ModelReply, LlmError> ReplyAssembler::finish() && {
  // No events, or only usage events, gives ApiEmptyResponse.
  if (!saw_event_) {
    return tl::unexpected(LlmError(LlmError::ApiEmptyResponse{}));
  }
  std::vector<ToolCall> calls = stream_tool_calls_collect(std::move(order_), calls_);
  // Ids are sanitized as one batch and come back aligned by position with calls.
  auto ids = lm_bridge::sanitize_tool_call_ids(tool_calls_map(calls));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    calls[i].id = std::move(ids[i]);
  }

  ModelReply reply;
  reply.message.role = Role::Assistant;
  if (text_) {
    reply.message.content.push_back(ContentPart::text(std::move(*text_)));
  }
  if (reasoning_) {
    reply.message.content.push_back(ContentPart::think(std::move(*reasoning_)));
  }
  // A finish event alone, with neither content nor calls, is also an empty response.
  if (reply.message.content.empty() && calls.empty()) {
    return tl::unexpected(LlmError(LlmError::ApiEmptyResponse{}));
  }
  // The message keeps a copy of the calls, and reply.tool_calls takes the originals.
  reply.message.tool_calls = calls;
  reply.tool_calls = std::move(calls);
  // When no usage was reported, the reply carries zeroed usage.
  reply.usage = usage_.value_or(lm_bridge::TokenUsage{});
  reply.response_id = std::move(response_id_);
  reply.finish_reason = finish_reason_;
  return reply;
}

tl::expected<ModelReply, LlmError> generate(const LlmAdapter& adapter,
                                            std::vector<Message> messages,
                                            std::vector<conversation::Tool> tools,
                                            std::optional<std::uint32_t> request_limit,
                                            const CancelHandle& cancel, const StreamSinks& sinks) {
  const lm_bridge::LlmProvider& provider = adapter.provider();
  // llm_request_collect is applied only when the provider lacks vision support.
  if (!provider.supports_vision()) {
    messages = llm_request_collect(std::move(messages));
  }
  // The 0 is a placeholder that the budget overwrites two lines below.
  lm_bridge::ChatSettings settings = request_settings(adapter.settings(), 0);
  // A per-request limit overrides the adapter's max_tokens.
  const std::optional<std::uint32_t> limit_in_force =
      request_limit ? request_limit : adapter.settings().max_tokens;
  const std::uint64_t estimate = estimate_messages_tokens(messages, tools);
  settings.max_tokens = completion_token_budget(provider.context_window(), estimate,
                                                adapter.env_completion_limit(), limit_in_force);
  const auto observer = stream_event_dispatch(sinks);

  StartCancelLink link(cancel);
  // A cancel that came before the request is refused here, before any transfer opens.
  if (cancel && cancel->is_set()) {
    return tl::unexpected(LlmError(LlmError::Cancelled{}));
  }
  auto chat = provider.chat(std::nullopt, tools, messages, settings, link.request_flag());
  const auto cancelled = [&link] { return link.request_flag()->is_set(); };
  // Opening the stream may have ended because the request flag was set meanwhile. That counts as a
  // cancellation even if chat reports something else.
  if (cancelled()) {
    return tl::unexpected(LlmError(LlmError::Cancelled{}));
  }
  if (!chat) {
    return tl::unexpected(std::move(chat.error()));
  }

  ReplyAssembler assembler(std::move(chat->usage), std::move(chat->response_id),
                           chat->finish_reason);
  while (auto item = chat->next()) {
    if (!*item) {
      // The aborted transfer shows up as a broken stream; it is the cancellation.
      if (cancelled()) return tl::unexpected(LlmError(LlmError::Cancelled{}));
      return tl::unexpected(std::move(item->error()));
    }
    // Usage events go to the assembler only, never to the sinks.
    if (observer && !item->value().get_if<StreamEvent::Usage>()) {
      observer(item->value());
    }
    assembler.add(std::move(item->value()));
  }
  chat->events.reset();
  // A stream ends quietly only once its reply is complete: a cancel that came after the finish
  // reason or "[DONE]" keeps the reply, like any finished one.
  link.release();
  return std::move(assembler).finish();
}

}  // namespace quorvel::agent_core::llm
