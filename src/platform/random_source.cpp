#include "platform/random_source.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorvel::platform {

std::uint64_t RandomSource::next_u64() {
  std::array<std::byte, 8> bytes;
  fill(bytes);
  std::uint64_t value;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

double RandomSource::uniform01() {
  return static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
}

namespace {

// The kernel's generator, the one the crypto libraries seed themselves from; it blocks only
// until the kernel's pool is first initialised at boot.
class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<std::byte> out) override {
    while (!out.empty()) {
      const ssize_t n = ::getrandom(out.data(), out.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Going on with predictable bytes would make ids, temp names and PKCE secrets guessable.
        std::fputs("quorvel: no source of random bytes is available\n", stderr);
        std::abort();
      }
      out = out.subspan(static_cast<std::size_t>(n));
    }
  }
};

}  // namespace

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

}  // namespace quorvel::platform
