#pragma once

#include <string>
#include <tl/expected.hpp>

#include "platform/image/rgb_image.h"

namespace quorvel::platform::image {

// Encodes the image as a baseline JPEG with the library's standard tables and 4:2:0 chroma at the
// given quality (1 to 100; values outside are clamped).
[[nodiscard]] tl::expected<std::string, ImageError> encode_jpeg(const RgbImage& image, int quality);

}  // namespace quorvel::platform::image
