#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel::platform {

// Where random bytes come from; tests use a FakeRandom.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::byte> out) = 0;
  virtual std::uint64_t next_u64();
  // Uniform in [0, 1), from 53 random bits.
  double uniform01();
};

// The operating system's cryptographic source (OpenSSL RAND_bytes, getrandom as fallback).
// Thread-safe.
RandomSource& system_random();

}  // namespace quorvel::platform
