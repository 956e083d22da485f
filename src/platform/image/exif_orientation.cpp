/*
 * Reads the EXIF orientation from TIFF data and turns a stored RGB image upright to match.
 * TiffReader gives bounded reads in the byte order named by the header. find_orientation searches
 * the first directory for the orientation entry, and orientation_from_tiff falls back to Normal
 * when nothing valid is found. apply_orientation builds a new pixel buffer by mapping each output
 * pixel back to its stored pixel.
 */
#include "platform/image/exif_orientation.h"

#include <cstddef>

namespace quorvel::platform::image {
namespace {

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kTypeShort = 3;
constexpr std::uint16_t kTypeLong = 4;

// Reads the byte-order-dependent numbers of a TIFF structure, refusing anything past its end.
class TiffReader {
 public:
  TiffReader(std::string_view data, bool big_endian) : data_(data), big_endian_(big_endian) {}

  [[nodiscard]] std::optional<std::uint32_t> u16(std::size_t at) const { return read(at, 2); }
  [[nodiscard]] std::optional<std::uint32_t> u32(std::size_t at) const { return read(at, 4); }

 private:
  // Checking at > size before subtracting avoids unsigned wraparound. Bytes are assembled most
  // significant first, so for little-endian data they are read from the last byte back: "II" bytes
  // 2A 00 read as 42.
  [[nodiscard]] std::optional<std::uint32_t> read(std::size_t at, std::size_t width) const {
    if (at > data_.size() || data_.size() - at < width) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const auto byte = static_cast<std::uint8_t>(data_[at + (big_endian_ ? i : width - 1 - i)]);
      value = (value << 8) | byte;
    }
    return value;
  }

  std::string_view data_;
  bool big_endian_;
};

std::optional<ExifOrientation> find_orientation(std::string_view tiff) {
  // Layout: a 2-byte order mark, the magic 42, and a 4-byte offset of the first directory. That
  // directory holds a 2-byte count, then 12-byte entries of tag, type, value count and inline
  // value.
  if (tiff.size() < 8) return std::nullopt;
  const std::string_view order = tiff.substr(0, 2);
  if (order != "II" && order != "MM") return std::nullopt;
  const TiffReader reader(tiff, order == "MM");
  if (reader.u16(2) != 42u) return std::nullopt;
  const auto directory = reader.u32(4);
  if (!directory) return std::nullopt;
  const auto count = reader.u16(*directory);
  if (!count) return std::nullopt;
  // Only the first directory is searched. The first orientation entry decides, and a malformed one
  // ends the search with nothing.
  for (std::uint32_t i = 0; i < *count; ++i) {
    // Computed in size_t; an entry beyond the data fails its bounded read.
    const std::size_t entry = std::size_t{*directory} + 2 + std::size_t{i} * 12;
    const auto tag = reader.u16(entry);
    if (!tag) return std::nullopt;
    if (*tag != kOrientationTag) continue;
    const auto type = reader.u16(entry + 2);
    const auto values = reader.u32(entry + 4);
    if (!values || *values < 1) return std::nullopt;
    std::optional<std::uint32_t> value;
    // A SHORT value takes the first 2 bytes of the inline field and a LONG the full 4. Any other
    // type leaves `value` empty.
    if (type == kTypeShort) value = reader.u16(entry + 8);
    if (type == kTypeLong) value = reader.u32(entry + 8);
    if (!value || *value < 1 || *value > 8) return std::nullopt;
    return static_cast<ExifOrientation>(*value);
  }
  return std::nullopt;
}

}  // namespace

// Missing or unreadable data gives Normal, so the image is left as it is stored.
ExifOrientation orientation_from_tiff(std::string_view tiff) {
  return find_orientation(tiff).value_or(ExifOrientation::Normal);
}

// Empty only when the segment lacks the "Exif\0\0" header; past that point a failure reads as
// Normal.
std::optional<ExifOrientation> orientation_from_app1(std::string_view segment) {
  constexpr std::string_view kExifHeader("Exif\0\0", 6);
  if (!segment.starts_with(kExifHeader)) return std::nullopt;
  return orientation_from_tiff(segment.substr(kExifHeader.size()));
}

bool swaps_dimensions(ExifOrientation orientation) {
  switch (orientation) {
    case ExifOrientation::Transpose:
    case ExifOrientation::Rotate90:
    case ExifOrientation::Transverse:
    case ExifOrientation::Rotate270:
      return true;
    default:
      return false;
  }
}

// Expects pixels to hold width*height*3 bytes in rows of the stored width. The output has the same
// byte count, with width and height exchanged for the four swapping orientations.
RgbImage apply_orientation(RgbImage image, ExifOrientation orientation) {
  if (orientation == ExifOrientation::Normal) return image;
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  RgbImage out;
  const bool swap = swaps_dimensions(orientation);
  out.width = swap ? image.height : image.width;
  out.height = swap ? image.width : image.height;
  out.pixels.resize(image.pixels.size());
  // For every output pixel (x, y), the stored pixel it comes from.
  auto source = [&](std::size_t x, std::size_t y) -> std::size_t {
    std::size_t sx = x;
    std::size_t sy = y;
    switch (orientation) {
      case ExifOrientation::FlipHorizontal:
        sx = w - 1 - x;
        break;
      case ExifOrientation::Rotate180:
        sx = w - 1 - x;
        sy = h - 1 - y;
        break;
      case ExifOrientation::FlipVertical:
        sy = h - 1 - y;
        break;
      case ExifOrientation::Transpose:
        sx = y;
        sy = x;
        break;
      case ExifOrientation::Rotate90:
        sx = y;
        sy = h - 1 - x;
        break;
      case ExifOrientation::Transverse:
        sx = w - 1 - y;
        sy = h - 1 - x;
        break;
      case ExifOrientation::Rotate270:
        sx = w - 1 - y;
        sy = x;
        break;
      case ExifOrientation::Normal:
        break;
    }
    // Stored rows are w pixels wide. For Rotate90 with w=3 and h=2, output (0,0) takes sx=0, sy=1,
    // the stored bottom-left pixel.
    return (sy * w + sx) * 3;
  };
  std::uint8_t* target = out.pixels.data();
  for (std::size_t y = 0; y < out.height; ++y) {
    for (std::size_t x = 0; x < out.width; ++x) {
      const std::uint8_t* from = image.pixels.data() + source(x, y);
      *target++ = from[0];
      *target++ = from[1];
      *target++ = from[2];
    }
  }
  return out;
}

}  // namespace quorvel::platform::image
