#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cancel_flag.h"
#include "platform/image/image_decode.h"

namespace quorvel::platform::image {

inline constexpr std::uint32_t kImageMaxEdgeDefault = 2000;
inline constexpr std::size_t kImageMaxInputBytes = 67'108'864;
inline constexpr std::size_t kImageTargetBytes = 3'750'000;
inline constexpr std::uint64_t kImageMaxPixels = 100'000'000;
inline constexpr std::size_t kImageDecodeAllocLimit = 536'870'912;
inline constexpr std::array<int, 4> kJpegQualityLadder = {80, 60, 40, 20};
inline constexpr std::array<std::uint32_t, 6> kFallbackEdgeLadder = {2000, 1000, 768,
                                                                     512,  384,  256};

// The longest edge an image may keep, from the raw value of QUORVEL_IMAGE_MAX_EDGE_PX (nothing
// when unset): after trimming white space it must be ASCII digits only (no sign) naming a number
// from 1 to 4294967295; anything else, invalid UTF-8 included, gives the default of 2000.
[[nodiscard]] std::uint32_t image_max_edge(std::optional<std::string_view> raw_value);

// An image fit to send, and the size it was brought to.
struct ScaledImage {
  std::string data;
  std::string media_type;
  std::uint32_t width = 0;   // 0 when unchanged
  std::uint32_t height = 0;  // 0 when unchanged
  bool resized = false;
};

// A JPEG encoding and the size of the picture in it.
struct EncodedJpeg {
  std::string data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Encodes at each quality of the ladder in turn and keeps the first encoding of at most
// target_bytes; nothing when none is small enough.
[[nodiscard]] std::optional<EncodedJpeg> encode_jpeg_under_limit(
    const RgbImage& image, std::size_t target_bytes = kImageTargetBytes);

// Brings an upright image within max_edge x max_edge and encodes it under target_bytes, stepping
// down the fallback edges below max_edge when no quality is small enough there. Nothing once
// `cancel` is set.
[[nodiscard]] std::optional<EncodedJpeg> fit_and_encode(
    RgbImage image, std::uint32_t max_edge, std::size_t target_bytes = kImageTargetBytes,
    const CancelFlag* cancel = nullptr);

// Makes a JPEG or PNG ("image/jpeg", "image/png" exactly) fit for a model: when the upright image
// has an edge over max_edge or the file is over kImageTargetBytes, it is resized to fit and
// re-encoded as JPEG, which is used only when it is smaller in bytes or in pixels. Every other
// input, and every image that is too large to try (kImageMaxInputBytes, kImageMaxPixels,
// kImageDecodeAllocLimit) or cannot be decoded or brought under the target, comes back as a copy
// with `resized` false (a JPEG of more than kMaxJpegScans scans among them). An image that needs
// nothing is never fully decoded. A set `cancel` ends the work early with the copy too; it is
// looked at after each row of blocks a JPEG decode reads, within a few milliseconds of resampling
// and between encodings. Nothing is logged; only running out of memory escapes, as std::bad_alloc.
[[nodiscard]] ScaledImage downscale_image(std::string_view data, std::string_view media_type,
                                          std::uint32_t max_edge,
                                          const CancelFlag* cancel = nullptr);

}  // namespace quorvel::platform::image
