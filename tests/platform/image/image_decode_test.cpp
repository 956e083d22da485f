/*
 * Tests format detection, probing and decoding of JPEG and PNG data built by the fixtures. Probing
 * reads the size, format and EXIF orientation. Decoding yields 8-bit RGB pixels plus the
 * orientation, and it is refused when the pixels and the reader's working memory exceed a byte
 * limit. Further tests cover a cap on JPEG scans, a cancel flag and corrupt input, each of which
 * must end in an error with a message.
 */
#include "platform/image/image_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/image/image_fixtures.h"

namespace quorvel::platform::image {
namespace {

using namespace testing;

// 64 MiB is enough for every image here except where a test passes its own smaller limit.
constexpr std::size_t kLimit = std::size_t{64} << 20;

TEST(ImageDecode, FormatComesFromTheSignature) {
  const std::string jpeg = jpeg_of(gradient_image(4, 4));
  const std::string png = png_of(gradient_image(4, 4));
  EXPECT_EQ(detect_image_format(jpeg), ImageFormat::Jpeg);
  EXPECT_EQ(detect_image_format(png), ImageFormat::Png);
  // Unknown formats, a PNG signature one byte short, and a bare JPEG start marker all give no
  // format, and probing and decoding both fail.
  for (const std::string& other : {std::string(), std::string("GIF89a"), png.substr(0, 7),
                                   std::string("\xFF\xD8", 2), std::string("RIFF....WEBP")}) {
    EXPECT_EQ(detect_image_format(other), std::nullopt);
    EXPECT_FALSE(probe_image(other, kLimit));
    EXPECT_FALSE(decode_image(other, kLimit));
  }
}

// Every stored PNG layout comes out as the same 8-bit RGB, alpha dropped.
TEST(ImageDecode, PngLayoutsBecomeRgb) {
  constexpr std::uint32_t kW = 5, kH = 3;
  struct Case {
    const char* name;
    PngLayout layout;
    std::function<unsigned(std::uint32_t, std::uint32_t, int)> sample;
    std::function<Rgb(std::uint32_t, std::uint32_t)> expected;
  };
  // Each sample level is a number from 0 to 255. 16-bit cases store level × 257, so the top byte
  // equals the level: 100 × 257 = 0x6464.
  auto level = [](std::uint32_t x, std::uint32_t y) { return (x * 40 + y * 70) % 256; };
  const std::vector<Case> cases = {
      {"rgb 8",
       {PNG_COLOR_TYPE_RGB, 8},
       [&](auto x, auto y, int c) { return (level(x, y) + c * 50) % 256; },
       [&](auto x, auto y) {
         const auto v = level(x, y);
         return Rgb{std::uint8_t(v), std::uint8_t((v + 50) % 256), std::uint8_t((v + 100) % 256)};
       }},
      {"rgb 16",
       {PNG_COLOR_TYPE_RGB, 16},
       [&](auto x, auto y, int) { return level(x, y) * 257; },
       [&](auto x, auto y) {
         return Rgb{std::uint8_t(level(x, y)), std::uint8_t(level(x, y)),
                    std::uint8_t(level(x, y))};
       }},
      {"rgba 8",
       {PNG_COLOR_TYPE_RGBA, 8},
       [&](auto x, auto y, int c) { return c == 3 ? 0u : level(x, y); },
       [&](auto x, auto y) {
         return Rgb{std::uint8_t(level(x, y)), std::uint8_t(level(x, y)),
                    std::uint8_t(level(x, y))};
       }},
      {"grey 8",
       {PNG_COLOR_TYPE_GRAY, 8},
       [&](auto x, auto y, int) { return level(x, y); },
       [&](auto x, auto y) {
         return Rgb{std::uint8_t(level(x, y)), std::uint8_t(level(x, y)),
                    std::uint8_t(level(x, y))};
       }},
      {"grey 16 with alpha",
       {PNG_COLOR_TYPE_GRAY_ALPHA, 16},
       [&](auto x, auto y, int c) { return c == 1 ? 1000u : level(x, y) * 257; },
       [&](auto x, auto y) {
         return Rgb{std::uint8_t(level(x, y)), std::uint8_t(level(x, y)),
                    std::uint8_t(level(x, y))};
       }},
      {"grey 1",
       {PNG_COLOR_TYPE_GRAY, 1},
       [](auto x, auto, int) { return x % 2; },
       [](auto x, auto) {
         return x % 2 ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
       }},
      {"palette 4",
       {PNG_COLOR_TYPE_PALETTE, 4},
       [](auto x, auto y, int) { return x + y; },
       [](auto x, auto y) {
         const auto i = x + y;
         return Rgb{std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i / 2)};
       }},
      {"rgb 8 interlaced",
       {PNG_COLOR_TYPE_RGB, 8, true},
       [&](auto x, auto y, int) { return level(x, y); },
       [&](auto x, auto y) {
         return Rgb{std::uint8_t(level(x, y)), std::uint8_t(level(x, y)),
                    std::uint8_t(level(x, y))};
       }},
  };
  for (const auto& c : cases) {
    const std::string png = png_of(kW, kH, c.layout, c.sample);
    auto decoded = decode_image(png, kLimit);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message;
    ASSERT_EQ(decoded->image.width, kW) << c.name;
    ASSERT_EQ(decoded->image.height, kH) << c.name;
    ASSERT_EQ(decoded->image.pixels.size(), std::size_t{kW} * kH * 3) << c.name;
    for (std::uint32_t y = 0; y < kH; ++y) {
      for (std::uint32_t x = 0; x < kW; ++x) {
        EXPECT_EQ(pixel_at(decoded->image, x, y), c.expected(x, y))
            << c.name << " at " << x << "," << y;
      }
    }
  }
}

// JPEG is lossy, so only thresholds are checked, at x = 8 and x = 56, each 24 pixels from the
// colour edge at x = 32.
TEST(ImageDecode, JpegDecodesToItsSizeAndColours) {
  const RgbImage halves = make_image(64, 32, [](std::uint32_t x, std::uint32_t) {
    return x < 32 ? Rgb{220, 20, 20} : Rgb{20, 20, 220};
  });
  auto decoded = decode_image(jpeg_of(halves), kLimit);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->image.width, 64u);
  EXPECT_EQ(decoded->image.height, 32u);
  const Rgb left = pixel_at(decoded->image, 8, 16);
  const Rgb right = pixel_at(decoded->image, 56, 16);
  EXPECT_GT(left.r, 200);
  EXPECT_LT(left.b, 40);
  EXPECT_GT(right.b, 200);
  EXPECT_LT(right.r, 40);
}

TEST(ImageDecode, ProbeReadsSizeAndOrientationWithoutPixels) {
  // with_app1 inserts directly after the start marker, so the XMP segment ends up ahead of the
  // EXIF one. Stored value 6 reads as Rotate90.
  const std::string jpeg = jpeg_of(gradient_image(30, 20));
  // An XMP block ahead of the EXIF one must not hide it.
  const std::string rotated = with_app1(with_exif_orientation(jpeg, 6),
                                        std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 34));
  auto header = probe_image(rotated, kLimit);
  ASSERT_TRUE(header) << header.error().message;
  EXPECT_EQ(header->format, ImageFormat::Jpeg);
  EXPECT_EQ(header->width, 30u);
  EXPECT_EQ(header->height, 20u);
  EXPECT_EQ(header->orientation, ExifOrientation::Rotate90);
  EXPECT_EQ(decode_image(rotated, kLimit)->orientation, ExifOrientation::Rotate90);
  EXPECT_EQ(probe_image(jpeg, kLimit)->orientation, ExifOrientation::Normal);

  // The PNG carries a little-endian eXIf chunk with value 8, which reads as Rotate270.
  const std::string png = png_of(
      7, 9, {}, [](auto, auto, int) { return 1u; }, tiff_with_orientation(8, false));
  header = probe_image(png, kLimit);
  ASSERT_TRUE(header) << header.error().message;
  EXPECT_EQ(header->format, ImageFormat::Png);
  EXPECT_EQ(header->width, 7u);
  EXPECT_EQ(header->height, 9u);
  EXPECT_EQ(header->orientation, ExifOrientation::Rotate270);

  // A header alone probes; decoding it finds no pixels.
  header = probe_image(png_header_only(70000, 50000), kLimit);
  ASSERT_TRUE(header) << header.error().message;
  EXPECT_EQ(header->width, 70000u);
  EXPECT_FALSE(decode_image(png_header_only(40, 30), kLimit));
}

// A 100 x 100 RGB image holds 30,000 bytes of pixels. JPEG decodes at exactly that limit, while
// PNG needs 64 KiB more for its reader, and 29,999 refuses both with a message naming 30,000
// bytes.
TEST(ImageDecode, PixelBufferOverTheLimitIsRefusedBeforeDecoding) {
  const std::string png = png_of(gradient_image(100, 100));
  const std::string jpeg = jpeg_of(gradient_image(100, 100));
  // The PNG reader's own blocks (rows, inflate state) share the limit with the pixels.
  for (const auto& [data, working] : {std::pair{png, 64 << 10}, {jpeg, 0}}) {
    EXPECT_TRUE(decode_image(data, 30000 + working));
    auto refused = decode_image(data, 29999);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("30000 bytes"), std::string::npos)
        << refused.error().message;
  }
  // One wide row: its 60,000 bytes of pixels fit, the reader's two rows beside them do not.
  const std::string wide = png_of(gradient_image(20000, 1));
  EXPECT_TRUE(decode_image(wide, 1 << 20));
  EXPECT_FALSE(decode_image(wide, 100'000));
  // A progressive JPEG keeps every coefficient (about 3 MB here) beside its 3 MB of pixels.
  const std::string progressive = progressive_jpeg_of(noise_image(1000, 1000));
  EXPECT_TRUE(decode_image(progressive, 64 << 20));
  EXPECT_FALSE(decode_image(progressive, 4 << 20));
  // 3.5 billion pixels: refused by their size alone, nothing allocated for them.
  auto huge = decode_image(png_header_only(70000, 50000), std::size_t{512} << 20);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message.find("limit"), std::string::npos);
}

// Scans are counted as they are read: a file at the limit decodes, one past it is refused however
// small it is.
TEST(ImageDecode, JpegOfMoreScansThanTheLimitIsRefused) {
  const struct {
    int scans;
    AcScans kind;
  } cases[] = {
      {10, AcScans::First},
      {kMaxJpegScans, AcScans::First},
      {kMaxJpegScans, AcScans::Refinement},
      {kMaxJpegScans + 1, AcScans::First},
      {kMaxJpegScans + 1, AcScans::Refinement},
      {5000, AcScans::First},
  };
  for (const auto& [scans, kind] : cases) {
    // One DC scan is written ahead of the scans - 1 AC scans, so the file holds exactly `scans`
    // scans. Probing succeeds for every count, so the cap applies only when decoding.
    const std::string jpeg = empty_scans_jpeg(64, 48, scans - 1, kind);
    ASSERT_TRUE(probe_image(jpeg, kLimit)) << scans;
    auto decoded = decode_image(jpeg, kLimit);
    if (scans <= kMaxJpegScans) {
      ASSERT_TRUE(decoded) << scans << ": " << decoded.error().message;
      EXPECT_EQ(decoded->image.width, 64u);
      EXPECT_EQ(decoded->image.height, 48u);
      // With DC differences of zero and no AC data every pixel is 128 grey. The far corner checks
      // that the last block was decoded too.
      EXPECT_EQ(pixel_at(decoded->image, 63, 47), (Rgb{128, 128, 128})) << scans;
    } else {
      ASSERT_FALSE(decoded) << scans;
      // The expected message names 300, the count that kMaxJpegScans + 1 goes past.
      EXPECT_EQ(decoded.error().message, "the JPEG has more than 300 scans");
    }
  }
}

TEST(ImageDecode, SetCancelFlagEndsAJpegDecode) {
  CancelFlag cancel;
  const std::string baseline = jpeg_of(gradient_image(64, 48));
  // One DC scan plus nine empty AC scans, so cancellation is checked on a progressive decode as
  // well as a baseline one.
  const std::string progressive = empty_scans_jpeg(64, 48, 9);
  for (const std::string& jpeg : {baseline, progressive}) {
    EXPECT_TRUE(decode_image(jpeg, kLimit, &cancel));
  }
  // The flag is set before the call, so both decodes must fail with the cancel message and not
  // return an image.
  cancel.set();
  for (const std::string& jpeg : {baseline, progressive}) {
    auto decoded = decode_image(jpeg, kLimit, &cancel);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, "decode cancelled");
  }
}

TEST(ImageDecode, CorruptDataIsAnErrorNotACrash) {
  const std::string png = png_of(gradient_image(40, 40));
  const std::string jpeg = jpeg_of(noise_image(40, 40));
  std::string bad_crc = png;
  // The IHDR data starts at byte 16, so byte 20 is the first byte of the height, and its CRC no
  // longer matches.
  bad_crc[20] ^= 0x55;  // inside IHDR
  for (const auto& data :
       {png.substr(0, png.size() / 2), bad_crc, jpeg.substr(0, 3), jpeg.substr(0, 100)}) {
    auto decoded = decode_image(data, kLimit);
    EXPECT_FALSE(decoded);
    if (!decoded) {
      EXPECT_FALSE(decoded.error().message.empty());
    }
  }
}

}  // namespace
}  // namespace quorvel::platform::image
