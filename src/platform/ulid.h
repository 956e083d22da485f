#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvel::platform {

class Clock;
class RandomSource;

// ULIDs: 48 bits of Unix milliseconds and 80 random bits in 26 Crockford base32 characters.
// Within one millisecond (or if the clock steps back) the random part of the last id is
// incremented, so ids from one generator sort in the order they were made. Thread-safe.
class UlidGenerator {
 public:
  UlidGenerator(Clock& clock, RandomSource& random) : clock_(clock), random_(random) {}
  std::string next();

 private:
  Clock& clock_;
  RandomSource& random_;
  std::mutex mutex_;
  std::uint64_t last_ms_ = 0;
  std::array<std::uint8_t, 10> last_random_{};
  bool started_ = false;
};

// From one process-wide generator on the real clock and the system random source.
std::string new_ulid();

// 26 characters of the upper-case Crockford alphabet, the first at most '7'.
bool is_ulid(std::string_view text);

}  // namespace quorvel::platform
