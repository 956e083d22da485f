// Feeds an expression to the cron parser and walks a few of its times. Besides not crashing,
// every time must lie strictly after the instant it was asked for, on a whole second.
#include "agent_core/planning/cron_expression.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorvel::agent_core::CronSchedule;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto schedule = CronSchedule::parse(quorvel::agent_core::normalize_cron_expr(text));
  if (!schedule) return 0;
  quorvel::platform::UtcTime after{std::chrono::seconds{1'700'000'000}};
  for (int i = 0; i < 4; ++i) {
    const auto next = schedule->next_after(after);
    if (!next) break;
    if (*next <= after ||
        next->time_since_epoch() % std::chrono::seconds{1} != std::chrono::nanoseconds{0}) {
      std::abort();
    }
    after = *next;
  }
  return 0;
}
