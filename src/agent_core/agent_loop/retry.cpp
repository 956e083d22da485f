/*
 * Runs one model request with retries. with_retry asks the model up to kMaxAttempts times and
 * returns at once on success, on a permanent, overflow or non-retryable error, or on cancellation.
 * Between attempts it takes a wait from llm_retry_backoff, announces it through on_retry or a
 * warning log, and sleeps on the pacing clock, which a cancel cuts short. When on_retry is set,
 * the stream sinks are wrapped so that a shared flag records whether the current attempt already
 * showed output, and the notice carries that flag.
 */
#include "agent_core/agent_loop/retry.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>

#include "agent_core/agent_loop/agent_error.h"
#include "platform/cancel_flag.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/random_source.h"

namespace quorvel::agent_core::retry {
namespace {

using lm_bridge::LlmError;

// Only an ApiStatus error can carry the provider's retry_after; every other error kind gives no
// server wait.
std::optional<std::chrono::nanoseconds> server_wait(const LlmError& error) {
  if (const auto* status = error.get_if<LlmError::ApiStatus>()) {
    if (status->retry_after) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(*status->retry_after);
    }
  }
  return std::nullopt;
}

// Tenths are enough to tell the short waits apart; whole seconds need no ".0".
std::string wait_text(double seconds) {
  std::string text = fmt::format("{:.1f}", seconds);
  // For example, 2.0 gives "2" while 0.5 stays "0.5".
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

// The sinks with each stream sink noting in `shown` that it was handed something to show.
StreamSinks noting_output(const StreamSinks& sinks,
                          const std::shared_ptr<std::atomic<bool>>& shown) {
  StreamSinks noted = sinks;
  // A null inner sink stays null, so no sink appears where none was set. Only non-empty text or
  // thinking deltas count as shown.
  const auto note_text = [&](const std::shared_ptr<const TextDeltaSink>& inner) {
    return inner ? make_sink<TextDeltaSink>([inner, shown](std::string_view delta) {
      if (!delta.empty()) *shown = true;
      (*inner)(delta);
    })
                 : inner;
  };
  noted.on_text = note_text(sinks.on_text);
  noted.on_thinking = note_text(sinks.on_thinking);
  // A tool-call delta counts as shown whatever it holds.
  if (sinks.on_tool_call) {
    noted.on_tool_call = make_sink<ToolCallDeltaSink>(
        [inner = sinks.on_tool_call, shown](const conversation::ToolCall& call) {
          *shown = true;
          (*inner)(call);
        });
  }
  return noted;
}

}  // namespace

double llm_retry_backoff(std::uint32_t attempt, std::optional<std::chrono::nanoseconds> retry_after,
                         double jitter) {
  // A zero or negative retry_after falls through to the exponential schedule.
  if (retry_after && retry_after->count() > 0) {
    return std::chrono::duration<double>(*retry_after).count();
  }
  // Attempt 0 is treated like attempt 1. Attempt 1 gives 0.5 s, attempt 3 gives 2 s, and attempt 7
  // or later is capped at 32 s. With jitter 0.5 at a base of 2 s, the wait is 2.25 s.
  const std::uint32_t n = attempt == 0 ? 0 : attempt - 1;
  const double base = std::min(0.5 * std::pow(2.0, static_cast<double>(n)), 32.0);
  return base + base * 0.25 * jitter;
}

tl::expected<ModelReply, LlmError> with_retry(const AgentModel& model,
                                              const std::vector<conversation::Message>& messages,
                                              const std::vector<conversation::Tool>& tools,
                                              const StreamSinks& sinks, const CancelHandle& cancel,
                                              const RetryPacing& pacing) {
  platform::Clock& clock = pacing.clock ? *pacing.clock : platform::real_clock();
  platform::RandomSource& random = pacing.random ? *pacing.random : platform::system_random();
  const auto cancelled = [&] { return cancel && cancel->is_set(); };

  // Whether the attempt under way has shown anything: its retry must say that it is discarded.
  const auto shown = std::make_shared<std::atomic<bool>>(false);
  // Without on_retry the sinks pass through unwrapped, shown stays false, and the notice only
  // reaches the log.
  const StreamSinks attempt_sinks = sinks.on_retry ? noting_output(sinks, shown) : sinks;

  std::optional<LlmError> last_error;
  for (std::uint32_t attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (cancelled()) {
      return tl::unexpected(LlmError(LlmError::Cancelled{}));
    }
    *shown = false;
    auto reply = model.generate(messages, tools, attempt_sinks, cancel);
    if (reply) {
      return reply;
    }
    LlmError error = std::move(reply.error());
    // An overflow goes back to the caller even when the model would retry it, because run_turn
    // answers overflows by shrinking the history.
    if (error.is_permanent() || error.kind() == LlmError::Kind::ApiContextOverflow ||
        !model.is_retryable(error)) {
      return tl::unexpected(std::move(error));
    }
    // Read before the error is moved into last_error.
    const auto retry_after = server_wait(error);
    last_error = std::move(error);
    // The last failure is not followed by a wait: the loop ends and that error is returned.
    if (attempt == kMaxAttempts) {
      break;
    }
    // A random draw is taken only when the server named no wait, since the server's wait ignores
    // jitter.
    const bool server_named_wait = retry_after && retry_after->count() > 0;
    const double seconds =
        llm_retry_backoff(attempt, retry_after, server_named_wait ? 0.0 : random.uniform01());
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds));
    // A wait of up to two and a half minutes in all must not pass in silence.
    RetryNotice notice{attempt + 1, kMaxAttempts,
                       fmt::format("{}; retrying in {} s (attempt {} of {})",
                                   AgentError::llm(*last_error).display(), wait_text(seconds),
                                   attempt + 1, kMaxAttempts),
                       shown->load()};
    if (sinks.on_retry) {
      (*sinks.on_retry)(notice);
    } else {
      platform::log_warn(kLogTarget, "{}", notice.message);
    }
    // Waits run up to 40 s (120 s for a server's wait): a cancel must not sit them out.
    if (!clock.sleep_for(wait, cancel.get())) {
      return tl::unexpected(LlmError(LlmError::Cancelled{}));
    }
  }
  // Reached only through the break, after last_error has been set.
  return tl::unexpected(std::move(*last_error));
}

}  // namespace quorvel::agent_core::retry
