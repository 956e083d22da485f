/*
 * Tests how an orientation is read from a TIFF block or an APP1 body, how apply_orientation
 * rearranges pixels, and which orientations swap width and height. The TIFF inputs come from
 * tiff_with_orientation, and some tests edit its bytes at fixed offsets.
 */
#include "platform/image/exif_orientation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/image/image_fixtures.h"

namespace quorvel::platform::image {
namespace {

using testing::tiff_with_orientation;

// Values 1 to 8 must map to the enumerator of the same number in both byte orders.
TEST(ExifOrientation, ReadsTheTagInEitherByteOrder) {
  for (std::uint16_t value = 1; value <= 8; ++value) {
    EXPECT_EQ(orientation_from_tiff(tiff_with_orientation(value, true)),
              static_cast<ExifOrientation>(value));
    EXPECT_EQ(orientation_from_tiff(tiff_with_orientation(value, false)),
              static_cast<ExifOrientation>(value));
  }
}

TEST(ExifOrientation, BrokenOrForeignBlocksCountAsNormal) {
  const std::string good = tiff_with_orientation(6);
  // In the big-endian fixture the entry type sits at bytes 12 and 13, and the value starts at byte
  // 18. Writing type 4 and a four-byte 6 turns the tag into a LONG.
  std::string long_type = good;  // the tag stored as a LONG is still read
  long_type[13] = 4;
  long_type.replace(18, 4, std::string("\0\0\0\x06", 4));
  EXPECT_EQ(orientation_from_tiff(long_type), ExifOrientation::Rotate90);

  struct Case {
    const char* name;
    std::string tiff;
  };
  // Each case below breaks one part of the block: the byte order mark, the 42 magic, the directory
  // offset, the entry length, the value range, or the tag number at bytes 10 and 11. None of them
  // is reported as an error.
  std::vector<Case> cases = {
      {"empty", ""},
      {"unknown byte order", "XX" + good.substr(2)},
      {"wrong magic", good.substr(0, 3) + "\x2B" + good.substr(4)},
      {"directory past the end",
       good.substr(0, 4) + std::string("\0\0\xFF\xFF", 4) + good.substr(8)},
      {"entry cut off", good.substr(0, 16)},
      {"value 0", tiff_with_orientation(0)},
      {"value 9", tiff_with_orientation(9)},
      {"other tag", good.substr(0, 10) + "\x01\x13" + good.substr(12)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orientation_from_tiff(c.tiff), ExifOrientation::Normal) << c.name;
  }
  // An APP1 body without the "Exif\0\0" prefix gives no orientation at all, while a broken TIFF
  // after that prefix gives Normal.
  EXPECT_EQ(orientation_from_app1("http://ns.adobe.com/xap/1.0/\0<x/>"), std::nullopt);
  EXPECT_EQ(orientation_from_app1(std::string("Exif\0\0", 6) + good), ExifOrientation::Rotate90);
}

// The stored image    0 1 2
//                     3 4 5   (value = red channel) turned by each orientation.
TEST(ExifOrientation, TurnsPixelsUpright) {
  // A 3 x 2 image whose red channel numbers the pixels 0 to 5 in row order.
  RgbImage stored{3, 2, {}};
  for (std::uint8_t v = 0; v < 6; ++v) stored.pixels.insert(stored.pixels.end(), {v, 0, 0});
  struct Case {
    ExifOrientation orientation;
    std::uint32_t width;
    std::vector<std::uint8_t> upright;
  };
  // For Rotate90 the stored bottom-left pixel 3 ends up top-left, and the rows become {3,0}, {4,1}
  // and {5,2}.
  const std::vector<Case> cases = {
      {ExifOrientation::Normal, 3, {0, 1, 2, 3, 4, 5}},
      {ExifOrientation::FlipHorizontal, 3, {2, 1, 0, 5, 4, 3}},
      {ExifOrientation::Rotate180, 3, {5, 4, 3, 2, 1, 0}},
      {ExifOrientation::FlipVertical, 3, {3, 4, 5, 0, 1, 2}},
      {ExifOrientation::Transpose, 2, {0, 3, 1, 4, 2, 5}},
      {ExifOrientation::Rotate90, 2, {3, 0, 4, 1, 5, 2}},
      {ExifOrientation::Transverse, 2, {5, 2, 4, 1, 3, 0}},
      {ExifOrientation::Rotate270, 2, {2, 5, 1, 4, 0, 3}},
  };
  for (const auto& c : cases) {
    const RgbImage out = apply_orientation(stored, c.orientation);
    EXPECT_EQ(out.width, c.width) << int(c.orientation);
    // All six pixels survive each turn, so the height is 6 divided by the width.
    EXPECT_EQ(out.height, 6 / c.width) << int(c.orientation);
    // The orientations that come out 2 wide are the ones that must report swapped dimensions.
    EXPECT_EQ(swaps_dimensions(c.orientation), c.width == 2) << int(c.orientation);
    std::vector<std::uint8_t> reds;
    for (std::size_t i = 0; i < out.pixels.size(); i += 3) reds.push_back(out.pixels[i]);
    EXPECT_EQ(reds, c.upright) << int(c.orientation);
  }
}

}  // namespace
}  // namespace quorvel::platform::image
