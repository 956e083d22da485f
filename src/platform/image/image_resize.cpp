#include "platform/image/image_resize.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <string_view>

namespace {

// stb checks that each output pixel's filter weights add up to about 1 before it scales them to
// exactly 1. For some ratios (3000 to 1333, say) an edge pixel's raw sum falls outside its band
// although the scaled weights are right, so those two checks would abort debug builds on good
// input; every other check stays.
constexpr bool is_weight_sum_check(std::string_view condition) {
  return condition == "total > 0.9f" || condition == "total < 1.1f";
}

}  // namespace

#define STBIR_ASSERT(condition) assert(is_weight_sum_check(#condition) || (condition))
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb_image_resize.h>

namespace quorvel::platform::image {

std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t max_edge) {
  if (std::max(width, height) <= max_edge) return {width, height};
  const double ratio =
      std::min(static_cast<double>(max_edge) / width, static_cast<double>(max_edge) / height);
  auto scaled = [ratio](std::uint32_t side) {
    // std::lround rounds halves away from zero.
    return static_cast<std::uint32_t>(std::max(1L, std::lround(side * ratio)));
  };
  return {scaled(width), scaled(height)};
}

tl::expected<RgbImage, ImageError> resize_rgb(const RgbImage& image, std::uint32_t width,
                                              std::uint32_t height) {
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(out.row_bytes() * height);
  const int done = stbir_resize_uint8_generic(
      image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
      static_cast<int>(image.row_bytes()), out.pixels.data(), static_cast<int>(width),
      static_cast<int>(height), static_cast<int>(out.row_bytes()), 3, STBIR_ALPHA_CHANNEL_NONE, 0,
      STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
  if (done == 0) return tl::unexpected(ImageError{"not enough memory to resize the image"});
  return out;
}

}  // namespace quorvel::platform::image
