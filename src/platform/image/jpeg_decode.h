#pragma once

#include <cstddef>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/image/image_decode.h"

namespace quorvel::platform::image {

// The JPEG halves of probe_image and decode_image; the orientation comes from the first EXIF APP1
// segment.
[[nodiscard]] tl::expected<ImageHeader, ImageError> probe_jpeg(std::string_view data,
                                                               std::size_t memory_limit);
[[nodiscard]] tl::expected<DecodedImage, ImageError> decode_jpeg(
    std::string_view data, std::size_t memory_limit, const CancelFlag* cancel = nullptr);

}  // namespace quorvel::platform::image
