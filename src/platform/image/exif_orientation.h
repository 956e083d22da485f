#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/image/rgb_image.h"

namespace quorvel::platform::image {

// The EXIF orientation tag: how the stored pixels must be turned to stand upright.
enum class ExifOrientation : std::uint8_t {
  Normal = 1,
  FlipHorizontal = 2,
  Rotate180 = 3,
  FlipVertical = 4,
  Transpose = 5,  // mirrored along the top-left to bottom-right diagonal
  Rotate90 = 6,   // clockwise
  Transverse = 7,
  Rotate270 = 8,  // clockwise
};

// The orientation in a TIFF structure (the body of an EXIF block): the tag in the first image
// directory. A missing tag, a value outside 1 to 8 or a malformed structure count as Normal, so a
// broken block never stops an image from being shown.
[[nodiscard]] ExifOrientation orientation_from_tiff(std::string_view tiff);

// The same for a JPEG APP1 segment body that starts with "Exif\0\0"; nothing for any other APP1
// segment (XMP, say), so the caller can go on looking.
[[nodiscard]] std::optional<ExifOrientation> orientation_from_app1(std::string_view segment);

// True for the orientations that turn the image a quarter, so width and height trade places.
[[nodiscard]] bool swaps_dimensions(ExifOrientation orientation);

// The image turned and mirrored as the orientation asks; Normal hands the image back as it is.
[[nodiscard]] RgbImage apply_orientation(RgbImage image, ExifOrientation orientation);

}  // namespace quorvel::platform::image
