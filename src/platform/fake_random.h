#pragma once

#include <cstdint>
#include <mutex>

#include "platform/random_source.h"

namespace quorvel::platform {

// A deterministic source for tests: a splitmix64 stream from `seed`. Thread-safe.
class FakeRandom final : public RandomSource {
 public:
  explicit FakeRandom(std::uint64_t seed = 0) : state_(seed) {}
  void fill(std::span<std::byte> out) override;

 private:
  std::uint64_t next_word();

  std::mutex mutex_;
  std::uint64_t state_;
};

}  // namespace quorvel::platform
