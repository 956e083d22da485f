/*
 * Fills byte spans from a splitmix64 word sequence kept in one state word. fill holds the mutex
 * across every word it draws.
 */
#include "platform/fake_random.h"

#include <cstring>

namespace quorvel::platform {

// Called only from fill, under its lock; it takes no lock of its own.
std::uint64_t FakeRandom::next_word() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

void FakeRandom::fill(std::span<std::byte> out) {
  std::lock_guard lock(mutex_);
  while (!out.empty()) {
    const std::uint64_t word = next_word();
    // A tail shorter than a word uses the leading bytes of a fresh word and drops the rest. A
    // 12-byte fill therefore takes two words, so fills of 8 then 4 bytes match one fill of 12.
    const std::size_t n = std::min(out.size(), sizeof word);
    std::memcpy(out.data(), &word, n);
    out = out.subspan(n);
  }
}

}  // namespace quorvel::platform
