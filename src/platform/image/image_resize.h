#pragma once

#include <cstdint>
#include <tl/expected.hpp>
#include <utility>

#include "platform/cancel_flag.h"
#include "platform/image/rgb_image.h"

namespace quorvel::platform::image {

// The largest size within max_edge x max_edge with the image's aspect ratio: both sides scaled by
// the smaller of max_edge / width and max_edge / height, rounded half away from zero, at least 1.
// An image already within the square keeps its size. Width and height must not be 0.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width,
                                                                 std::uint32_t height,
                                                                 std::uint32_t max_edge);

// Resamples the image to the given size with a triangle (bilinear) filter, edges clamped. Time
// follows the input's pixels and working memory a few output rows, whatever the shape. Fails
// when a side is 0 or when `cancel` (looked at every million or so pixels) is set.
[[nodiscard]] tl::expected<RgbImage, ImageError> resize_rgb(const RgbImage& image,
                                                            std::uint32_t width,
                                                            std::uint32_t height,
                                                            const CancelFlag* cancel = nullptr);

}  // namespace quorvel::platform::image
