#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "agent_core/agent_loop/llm_adapter.h"
#include "conversation/message.h"
#include "lm_bridge/llm_error.h"

namespace quorvel::platform {
class Clock;
class RandomSource;
}  // namespace quorvel::platform

namespace quorvel::agent_core::retry {

// Attempts of one step request, the first one included.
inline constexpr std::uint32_t kMaxAttempts = 10;

// Each wait before another attempt is announced as "{error}; retrying in {N} s (attempt {k} of
// {m})": the error as the run's final error line would give it, and the number of the attempt to
// come. The sinks' on_retry hears it; without one (a subagent's request) it is logged at warning
// level under this target.
inline constexpr std::string_view kLogTarget = "agent_core::agent_loop::retry";

// Where the waits between attempts come from; null members mean the real clock and the system's
// random source.
struct RetryPacing {
  platform::Clock* clock = nullptr;
  platform::RandomSource* random = nullptr;
};

// The wait in seconds after the failed `attempt` (from 1): exactly `retry_after` when the
// provider named a non-zero one, else 0.5 s doubled per attempt up to 32 s, stretched by
// `jitter` × 25 % (`jitter` in [0, 1)).
[[nodiscard]] double llm_retry_backoff(std::uint32_t attempt,
                                       std::optional<std::chrono::nanoseconds> retry_after,
                                       double jitter);

// One step request: the model is asked up to kMaxAttempts times while its errors are transient,
// with a wait between attempts, each one announced. Permanent errors, context overflows and errors
// the model does not call retryable come back after their attempt; a cancellation before an attempt
// or during a wait gives Cancelled at once.
[[nodiscard]] tl::expected<ModelReply, lm_bridge::LlmError> with_retry(
    const AgentModel& model, const std::vector<conversation::Message>& messages,
    const std::vector<conversation::Tool>& tools, const StreamSinks& sinks,
    const CancelHandle& cancel, const RetryPacing& pacing = {});

}  // namespace quorvel::agent_core::retry
