/*
 * Gives the process one real clock, a function-local static made on first use, whose time comes
 * from the standard system and steady clocks. Sleeping with a cancel flag is handed to that flag's
 * own wait.
 */
#include "platform/clock.h"

#include <thread>

#include "platform/cancel_flag.h"

namespace quorvel::platform {

namespace {

class RealClock final : public Clock {
 public:
  system_time now() override { return std::chrono::system_clock::now(); }
  steady_time steady_now() override { return std::chrono::steady_clock::now(); }
  bool sleep_for(duration d, const CancelFlag* cancel) override {
    if (cancel == nullptr) {
      std::this_thread::sleep_for(d);
      return true;
    }
    // The flag's wait is inverted, so a sleep that ran its full length gives true.
    return !cancel->wait_for(d);
  }
};

}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

}  // namespace quorvel::platform
