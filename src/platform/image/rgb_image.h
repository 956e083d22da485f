#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::platform::image {

// Pixels as 8-bit R, G, B triples, row after row with no padding.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  [[nodiscard]] std::size_t row_bytes() const { return std::size_t{width} * 3; }
};

// Why an image could not be read, scaled or written.
struct ImageError {
  std::string message;
};

}  // namespace quorvel::platform::image
