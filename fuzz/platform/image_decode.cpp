// Image files come from the workspace, so their headers, EXIF blocks and pixel data are outside
// input. Probing and decoding must never crash or overrun, must agree on the size, and must turn
// a decoded image upright without reading past its pixels.
#include "platform/image/image_decode.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/image/exif_orientation.h"
#include "platform/image/image_resize.h"

using namespace quorvel::platform::image;

namespace {
// Small enough that the fuzzer never spends its memory on one huge header.
constexpr std::size_t kLimit = std::size_t{16} << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)orientation_from_tiff(input);
  (void)orientation_from_app1(input);

  const auto header = probe_image(input, kLimit);
  auto decoded = decode_image(input, kLimit);
  if (!decoded) return 0;
  // Anything that decodes also probes, to the same size and orientation.
  if (!header || header->width != decoded->image.width || header->height != decoded->image.height ||
      header->orientation != decoded->orientation) {
    std::abort();
  }
  if (decoded->image.pixels.size() != decoded->image.row_bytes() * decoded->image.height) {
    std::abort();
  }
  const RgbImage upright = apply_orientation(decoded->image, decoded->orientation);
  if (upright.pixels.size() != decoded->image.pixels.size()) std::abort();
  const auto [width, height] = fit_within(upright.width, upright.height, 64);
  auto smaller = resize_rgb(upright, width, height);
  if (smaller && smaller->pixels.size() != smaller->row_bytes() * height) std::abort();
  return 0;
}
