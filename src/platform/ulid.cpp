#include "platform/ulid.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <span>

#include "platform/clock.h"
#include "platform/random_source.h"

namespace quorvel::platform {

namespace {

constexpr std::string_view kCrockfordAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::uint64_t kMaxTime = (std::uint64_t{1} << 48) - 1;

// Adds one to the 80-bit big-endian number; false when it wraps to zero.
bool increment(std::array<std::uint8_t, 10>& value) {
  for (auto it = value.rbegin(); it != value.rend(); ++it) {
    if (++*it != 0) return true;
  }
  return false;
}

std::string encode(std::uint64_t ms, const std::array<std::uint8_t, 10>& random) {
  std::string out(26, '0');
  for (int i = 9; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kCrockfordAlphabet[ms & 0x1F];
    ms >>= 5;
  }
  // 80 random bits are exactly 16 characters: take them five bits at a time from the top.
  std::size_t bit = 0;
  for (std::size_t i = 10; i < 26; ++i, bit += 5) {
    unsigned value = 0;
    for (std::size_t k = 0; k < 5; ++k) {
      const std::size_t b = bit + k;
      value = (value << 1) | ((random[b / 8] >> (7 - b % 8)) & 1U);
    }
    out[i] = kCrockfordAlphabet[value];
  }
  return out;
}

}  // namespace

std::string UlidGenerator::next() {
  const auto since_epoch = clock_.now().time_since_epoch();
  const auto ms_signed = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  std::uint64_t ms = std::min<std::uint64_t>(ms_signed < 0 ? 0 : ms_signed, kMaxTime);

  std::lock_guard lock(mutex_);
  if (started_ && ms <= last_ms_) {
    // Same millisecond, or the clock stepped back: stay after the last id.
    ms = last_ms_;
    if (!increment(last_random_)) {
      ms = std::min(ms + 1, kMaxTime);
      random_.fill(std::as_writable_bytes(std::span(last_random_)));
    }
  } else {
    random_.fill(std::as_writable_bytes(std::span(last_random_)));
  }
  started_ = true;
  last_ms_ = ms;
  return encode(ms, last_random_);
}

std::string new_ulid() {
  static UlidGenerator generator(real_clock(), system_random());
  return generator.next();
}

bool is_ulid(std::string_view text) {
  if (text.size() != 26 || text[0] > '7') return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return kCrockfordAlphabet.find(c) != std::string_view::npos; });
}

}  // namespace quorvel::platform
