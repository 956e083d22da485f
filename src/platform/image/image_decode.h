#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/cancel_flag.h"
#include "platform/image/exif_orientation.h"
#include "platform/image/rgb_image.h"

namespace quorvel::platform::image {

// Real progressive encoders write about ten scans. Each scan passes over every block of the
// image, so a file of a million bytes that holds thousands of empty scans costs minutes.
inline constexpr int kMaxJpegScans = 300;

enum class ImageFormat : std::uint8_t { Jpeg, Png };

// The format named by the file's own signature; the file name and any declared type are not
// consulted, so a .png holding JPEG data is read as JPEG.
[[nodiscard]] std::optional<ImageFormat> detect_image_format(std::string_view data);

// What the header says, without any pixel decoded. `orientation` is Normal when the file has no
// readable EXIF orientation.
struct ImageHeader {
  ImageFormat format = ImageFormat::Jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ExifOrientation orientation = ExifOrientation::Normal;
};

// Every pixel, as stored (the orientation not yet applied).
struct DecodedImage {
  RgbImage image;
  ExifOrientation orientation = ExifOrientation::Normal;
};

// Reads the header of a JPEG or PNG file. `memory_limit` caps what the decoder may allocate for
// header data; width and height themselves are not limited.
[[nodiscard]] tl::expected<ImageHeader, ImageError> probe_image(std::string_view data,
                                                                std::size_t memory_limit);

// Decodes a JPEG or PNG file into 8-bit RGB: grey is widened, alpha dropped, 16-bit samples
// narrowed. The pixel buffer's size (width x height x 3) is checked against `memory_limit` before
// anything is allocated for it, and the decoder's own working memory is capped by it too.
// Corrupt or truncated data, CMYK JPEGs, JPEGs of more than kMaxJpegScans scans and images over
// the limit are errors; nothing is printed. A set `cancel` ends a JPEG's decode within one row of
// blocks, as an error.
[[nodiscard]] tl::expected<DecodedImage, ImageError> decode_image(
    std::string_view data, std::size_t memory_limit, const CancelFlag* cancel = nullptr);

// The size of the RGB buffer for a width x height image, or an error when the image is empty or
// the buffer would pass `memory_limit`. Computed in 64 bits, so no header can overflow it.
[[nodiscard]] tl::expected<std::size_t, ImageError> rgb_buffer_bytes(std::uint32_t width,
                                                                     std::uint32_t height,
                                                                     std::size_t memory_limit);

}  // namespace quorvel::platform::image
