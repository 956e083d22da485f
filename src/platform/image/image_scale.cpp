/*
 * Brings an incoming JPEG or PNG within an edge limit and a byte target by re-encoding it as JPEG.
 * The header is probed first so an image that already fits is never decoded. Otherwise the image
 * is decoded, shrunk, then turned upright, and encoded down a quality ladder and then a ladder of
 * smaller edges. Any failure, refusal or cancel gives back an unchanged copy. The edge limit
 * itself can come from a raw setting value parsed here.
 */
#include "platform/image/image_scale.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/image/exif_orientation.h"
#include "platform/image/image_resize.h"
#include "platform/image/jpeg_encode.h"
#include "platform/unicode_text.h"
#include "platform/utf8.h"

namespace quorvel::platform::image {
namespace {

ScaledImage unchanged(std::string_view data, std::string_view media_type) {
  // Zero sizes and `resized` false mark the copy as the original bytes.
  return {std::string(data), std::string(media_type), 0, 0, false};
}

tl::expected<RgbImage, ImageError> resize_to_fit(RgbImage image, std::uint32_t max_edge,
                                                 const CancelFlag* cancel) {
  const auto [width, height] = fit_within(image.width, image.height, max_edge);
  // When fit_within keeps the size the image comes back as it is, with no resample pass.
  if (width == image.width && height == image.height) return image;
  return resize_rgb(image, width, height, cancel);
}

bool scale_cancelled(const CancelFlag* cancel) {
  return cancel != nullptr && cancel->is_set();
}

// The decoded image upright and within max_edge. It is shrunk before it is turned, so only the
// small copy is ever rotated: resampling and quarter turns commute, and a full-size rotation
// would hold a second full-size buffer.
tl::expected<RgbImage, ImageError> upright_within(DecodedImage decoded, std::uint32_t max_edge,
                                                  const CancelFlag* cancel) {
  const bool swap = swaps_dimensions(decoded.orientation);
  RgbImage& stored = decoded.image;
  // For example, stored 3000 x 4000 with Rotate90 is upright 4000 x 3000. At max_edge 2000 that
  // fits to 2000 x 1500, so the stored image is resized to 1500 x 2000 and the turn then gives
  // 2000 x 1500.
  const std::uint32_t upright_width = swap ? stored.height : stored.width;
  const std::uint32_t upright_height = swap ? stored.width : stored.height;
  const auto [width, height] = fit_within(upright_width, upright_height, max_edge);
  if (width != upright_width || height != upright_height) {
    auto smaller = swap ? resize_rgb(stored, height, width, cancel)
                        : resize_rgb(stored, width, height, cancel);
    if (!smaller) return tl::unexpected(smaller.error());
    stored = std::move(*smaller);
  }
  return apply_orientation(std::move(stored), decoded.orientation);
}

}  // namespace

std::uint32_t image_max_edge(std::optional<std::string_view> raw_value) {
  // " 1024 " gives 1024; "+5", "1.5", "-1" and "0" give the default.
  if (!raw_value || !is_valid_utf8(*raw_value)) return kImageMaxEdgeDefault;
  const std::string_view digits = trim_white_space(*raw_value);
  if (digits.empty()) return kImageMaxEdgeDefault;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return kImageMaxEdgeDefault;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the value far from 64-bit overflow however long the input;
    // "4294967296" gives the default.
    if (value > std::numeric_limits<std::uint32_t>::max()) return kImageMaxEdgeDefault;
  }
  if (value == 0) return kImageMaxEdgeDefault;
  return static_cast<std::uint32_t>(value);
}

std::optional<EncodedJpeg> encode_jpeg_under_limit(const RgbImage& image,
                                                   std::size_t target_bytes) {
  // Qualities run from high to low, so the first encoding that fits is the best one; a failed
  // encoding just moves to the next rung.
  for (const int quality : kJpegQualityLadder) {
    auto encoded = encode_jpeg(image, quality);
    if (encoded && encoded->size() <= target_bytes) {
      return EncodedJpeg{std::move(*encoded), image.width, image.height};
    }
  }
  return std::nullopt;
}

std::optional<EncodedJpeg> fit_and_encode(RgbImage image, std::uint32_t max_edge,
                                          std::size_t target_bytes, const CancelFlag* cancel) {
  auto current = resize_to_fit(std::move(image), max_edge, cancel);
  if (!current || scale_cancelled(cancel)) return std::nullopt;
  if (auto encoded = encode_jpeg_under_limit(*current, target_bytes)) return encoded;
  // Rungs at or above max_edge are skipped: with max_edge 2000 the tries are 1000, 768, 512, 384,
  // then 256. Each rung resizes the previous result.
  for (const std::uint32_t edge : kFallbackEdgeLadder) {
    if (edge >= max_edge) continue;
    current = resize_to_fit(std::move(*current), edge, cancel);
    if (!current || scale_cancelled(cancel)) return std::nullopt;
    if (auto encoded = encode_jpeg_under_limit(*current, target_bytes)) return encoded;
  }
  return std::nullopt;
}

ScaledImage downscale_image(std::string_view data, std::string_view media_type,
                            std::uint32_t max_edge, const CancelFlag* cancel) {
  // Only these exact strings are handled; a type with parameters comes back as a copy.
  if (media_type != "image/jpeg" && media_type != "image/png") return unchanged(data, media_type);
  if (data.empty() || data.size() > kImageMaxInputBytes) return unchanged(data, media_type);

  const auto header = probe_image(data, kImageDecodeAllocLimit);
  if (!header) return unchanged(data, media_type);
  const bool swap = swaps_dimensions(header->orientation);
  const std::uint32_t width = swap ? header->height : header->width;
  const std::uint32_t height = swap ? header->width : header->height;
  // Sizes are compared upright, so a rotated phone photo is judged by how it will be shown.
  if (width <= max_edge && height <= max_edge && data.size() <= kImageTargetBytes) {
    return unchanged(data, media_type);
  }
  const std::uint64_t pixels = std::uint64_t{width} * height;
  // For example, 12000 x 9000 is 108,000,000 pixels, over the cap, and is returned unchanged
  // without decoding.
  if (pixels > kImageMaxPixels) return unchanged(data, media_type);

  auto decoded = decode_image(data, kImageDecodeAllocLimit, cancel);
  // The flag is looked at again here because a PNG decode does not watch it.
  if (!decoded || scale_cancelled(cancel)) return unchanged(data, media_type);
  auto upright = upright_within(std::move(*decoded), max_edge, cancel);
  if (!upright) return unchanged(data, media_type);
  auto encoded = fit_and_encode(std::move(*upright), max_edge, kImageTargetBytes, cancel);
  if (!encoded) return unchanged(data, media_type);
  // The re-encoding is kept when it is smaller in bytes or has fewer pixels; otherwise the
  // original is returned.
  if (encoded->data.size() >= data.size() &&
      std::uint64_t{encoded->width} * encoded->height >= pixels) {
    return unchanged(data, media_type);
  }
  return {std::move(encoded->data), "image/jpeg", encoded->width, encoded->height, true};
}

}  // namespace quorvel::platform::image
