/*
 * Sniffs the format from the file's leading bytes and sends probing and decoding to the matching
 * JPEG or PNG reader, so no caller has to pick a decoder itself. It also works out the size of an
 * 8-bit RGB pixel buffer and refuses an empty image or one over the memory limit.
 */
#include "platform/image/image_decode.h"

#include <fmt/format.h>

#include "platform/image/jpeg_decode.h"
#include "platform/image/png_decode.h"

namespace quorvel::platform::image {

std::optional<ImageFormat> detect_image_format(std::string_view data) {
  // These are the JPEG start-of-image marker followed by the 0xFF that opens the next marker;
  // PNG's check below is its full eight-byte signature.
  if (data.starts_with("\xFF\xD8\xFF")) return ImageFormat::Jpeg;
  if (data.starts_with("\x89PNG\r\n\x1A\n")) return ImageFormat::Png;
  return std::nullopt;
}

tl::expected<std::size_t, ImageError> rgb_buffer_bytes(std::uint32_t width, std::uint32_t height,
                                                       std::size_t memory_limit) {
  // The product is taken in 64 bits: a 4000 x 3000 image gives 36,000,000 bytes, well past 32-bit
  // range once sides grow.
  const std::uint64_t bytes = std::uint64_t{width} * height * 3;
  if (width == 0 || height == 0) return tl::unexpected(ImageError{"image has no pixels"});
  if (bytes > memory_limit) {
    return tl::unexpected(ImageError{fmt::format(
        "a {}x{} image needs {} bytes, over the limit of {}", width, height, bytes, memory_limit)});
  }
  return static_cast<std::size_t>(bytes);
}

tl::expected<ImageHeader, ImageError> probe_image(std::string_view data, std::size_t memory_limit) {
  const auto format = detect_image_format(data);
  if (!format) return tl::unexpected(ImageError{"not a JPEG or PNG image"});
  return *format == ImageFormat::Jpeg ? probe_jpeg(data, memory_limit)
                                      : probe_png(data, memory_limit);
}

tl::expected<DecodedImage, ImageError> decode_image(std::string_view data, std::size_t memory_limit,
                                                    const CancelFlag* cancel) {
  const auto format = detect_image_format(data);
  if (!format) return tl::unexpected(ImageError{"not a JPEG or PNG image"});
  // The cancel flag reaches only the JPEG decoder; a PNG decode runs to the end.
  return *format == ImageFormat::Jpeg ? decode_jpeg(data, memory_limit, cancel)
                                      : decode_png(data, memory_limit);
}

}  // namespace quorvel::platform::image
