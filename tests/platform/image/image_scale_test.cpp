#include "platform/image/image_scale.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/image/image_fixtures.h"
#include "platform/image/image_resize.h"
#include "support/child_usage.h"

namespace quorvel::platform::image {
namespace {

using namespace testing;

TEST(ImageMaxEdge, OnlyPlainPositiveNumbersCount) {
  struct Case {
    std::optional<std::string> raw;
    std::uint32_t edge;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 2000},
      {"", 2000},
      {"0", 2000},
      {"-5", 2000},
      {"+1500", 2000},
      {"1e3", 2000},
      {"12px", 2000},
      {"4294967296", 2000},
      {"\xFF"
       "1500",
       2000},
      {" \t1500\n", 1500},
      {"\u30001500\u2003", 1500},
      {"4294967295", 4294967295u},
      {"000300", 300},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_max_edge(c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt),
              c.edge)
        << (c.raw ? *c.raw : "<unset>");
  }
}

TEST(ImageResize, FitKeepsTheAspectAndRoundsHalvesUp) {
  struct Case {
    std::uint32_t w, h, edge, fit_w, fit_h;
  };
  const std::vector<Case> cases = {
      {4000, 3000, 2000, 2000, 1500}, {2000, 3000, 2000, 1333, 2000}, {1000, 800, 2000, 1000, 800},
      {2000, 2000, 2000, 2000, 2000}, {1000, 15, 100, 100, 2},        {1000, 5, 100, 100, 1},
      {1, 100000, 2000, 1, 2000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_within(c.w, c.h, c.edge), std::make_pair(c.fit_w, c.fit_h))
        << c.w << "x" << c.h << " in " << c.edge;
  }
}

TEST(ImageResize, TriangleFilterAveragesNeighbours) {
  // Columns alternate black and white: halving the width blends each pair to mid grey.
  const RgbImage stripes = make_image(8, 2, [](std::uint32_t x, std::uint32_t) {
    return x % 2 ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
  });
  auto half = resize_rgb(stripes, 4, 2);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->pixels.size(), 4u * 2 * 3);
  for (std::uint32_t x = 1; x < 3; ++x) {
    EXPECT_NEAR(pixel_at(*half, x, 0).r, 128, 2) << x;
  }
}

TEST(ImageResize, FlatColourStaysFlatAtEveryShape) {
  // Edge pixels have part of their filter outside the image; what is left must still weigh 1.
  struct Case {
    std::uint32_t w, h, to_w, to_h;
  };
  const std::vector<Case> cases = {
      {1000, 3, 10, 1}, {3, 1000, 1, 10}, {300, 200, 7, 5}, {5, 5, 12, 9},
      {40, 3, 9, 7},    {1, 1, 3, 2},     {2000, 1, 1, 1},  {97, 89, 96, 88},
  };
  const Rgb colour{200, 17, 90};
  for (const auto& c : cases) {
    const RgbImage flat =
        make_image(c.w, c.h, [&](std::uint32_t, std::uint32_t) { return colour; });
    auto out = resize_rgb(flat, c.to_w, c.to_h);
    ASSERT_TRUE(out) << c.w << "x" << c.h;
    ASSERT_EQ(out->pixels.size(), std::size_t{c.to_w} * c.to_h * 3);
    for (std::uint32_t y = 0; y < c.to_h; ++y) {
      for (std::uint32_t x = 0; x < c.to_w; ++x) {
        ASSERT_EQ(pixel_at(*out, x, y), colour)
            << c.w << "x" << c.h << " to " << c.to_w << "x" << c.to_h << " at " << x << "," << y;
      }
    }
  }
}

TEST(ImageResize, SameSizeCopiesAndHalvingAveragesAcrossRows) {
  const RgbImage noise = noise_image(33, 17);
  auto same = resize_rgb(noise, 33, 17);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->pixels, noise.pixels);
  // Rows alternate black and white: halving the height blends each pair to mid grey.
  const RgbImage rows = make_image(3, 8, [](std::uint32_t, std::uint32_t y) {
    return y % 2 ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
  });
  auto half = resize_rgb(rows, 3, 4);
  ASSERT_TRUE(half);
  for (std::uint32_t y = 1; y < 3; ++y) EXPECT_NEAR(pixel_at(*half, 1, y).g, 128, 2) << y;
}

TEST(ImageResize, CancelEndsTheResizeAndTheScaling) {
  const RgbImage noise = noise_image(2000, 1500);
  CancelFlag cancel;
  ASSERT_TRUE(resize_rgb(noise, 100, 75, &cancel));
  cancel.set();
  auto stopped = resize_rgb(noise, 100, 75, &cancel);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "resize cancelled");
  // One row wider than the stride between looks is stopped inside the row.
  EXPECT_FALSE(resize_rgb(noise_image(1'500'000, 1), 20, 1, &cancel));

  const std::string input = jpeg_of(gradient_image(4000, 3000));
  const ScaledImage out = downscale_image(input, "image/jpeg", 2000, &cancel);
  EXPECT_FALSE(out.resized);
  EXPECT_EQ(out.data, input);
  EXPECT_FALSE(fit_and_encode(noise, 800, kImageTargetBytes, &cancel));
}

RgbImage decoded_jpeg(const std::string& data) {
  auto decoded = decode_image(data, kImageDecodeAllocLimit);
  EXPECT_TRUE(decoded) << decoded.error().message;
  return decoded ? decoded->image : RgbImage{};
}

TEST(DownscaleImage, LargeJpegShrinksToTheMaxEdge) {
  const std::string input = jpeg_of(gradient_image(4000, 3000));
  const ScaledImage out = downscale_image(input, "image/jpeg", 2000);
  ASSERT_TRUE(out.resized);
  EXPECT_EQ(out.media_type, "image/jpeg");
  EXPECT_EQ(out.width, 2000u);
  EXPECT_EQ(out.height, 1500u);
  EXPECT_LE(out.data.size(), kImageTargetBytes);
  const RgbImage image = decoded_jpeg(out.data);
  EXPECT_EQ(image.width, 2000u);
  EXPECT_EQ(image.height, 1500u);
  // The first quality of the ladder already fits, and the output is exactly that encoding.
  auto resized = resize_rgb(decoded_jpeg(input), 2000, 1500);
  ASSERT_TRUE(resized);
  EXPECT_EQ(out.data, jpeg_of(*resized, 80));
}

TEST(DownscaleImage, ExifRotationIsAppliedBeforeFitting) {
  // Stored 3000 x 2000 with the left third red; turned a quarter clockwise the red band is on top.
  const RgbImage stored = make_image(3000, 2000, [](std::uint32_t x, std::uint32_t) {
    return x < 1000 ? Rgb{230, 10, 10} : Rgb{10, 10, 230};
  });
  const std::string input = with_exif_orientation(jpeg_of(stored), 6);
  const ScaledImage out = downscale_image(input, "image/jpeg", 2000);
  ASSERT_TRUE(out.resized);
  EXPECT_EQ(out.width, 1333u);
  EXPECT_EQ(out.height, 2000u);
  const RgbImage upright = decoded_jpeg(out.data);
  ASSERT_EQ(upright.width, 1333u);
  EXPECT_GT(pixel_at(upright, 666, 100).r, 200);
  EXPECT_GT(pixel_at(upright, 666, 1900).b, 200);
  EXPECT_LT(pixel_at(upright, 666, 1900).r, 40);
}

TEST(DownscaleImage, PassesThroughWhatItNeedNotOrCannotTouch) {
  const std::string small_png = png_of(noise_image(300, 200));
  const std::string big_jpeg = jpeg_of(gradient_image(2400, 100));
  struct Case {
    const char* name;
    std::string data;
    std::string media_type;
  };
  const std::vector<Case> cases = {
      {"small png", small_png, "image/png"},
      {"upper-case type", big_jpeg, "image/JPEG"},
      {"webp type", big_jpeg, "image/webp"},
      {"empty", "", "image/png"},
      {"not an image", std::string(5'000'000, 'x'), "image/png"},
      {"over the input cap",
       big_jpeg + std::string(kImageMaxInputBytes + 1 - big_jpeg.size(), '\0'), "image/jpeg"},
      {"12000 x 9000 pixels", png_header_only(12000, 9000), "image/png"},
      {"header without pixels", png_header_only(4000, 3000), "image/png"},
  };
  for (const auto& c : cases) {
    const ScaledImage out = downscale_image(c.data, c.media_type, 2000);
    EXPECT_FALSE(out.resized) << c.name;
    EXPECT_EQ(out.data, c.data) << c.name;
    EXPECT_EQ(out.media_type, c.media_type) << c.name;
    EXPECT_EQ(out.width, 0u) << c.name;
    EXPECT_EQ(out.height, 0u) << c.name;
  }
  // The same large JPEG under its exact type is resized, and a .png holding it is read as JPEG.
  EXPECT_TRUE(downscale_image(big_jpeg, "image/jpeg", 2000).resized);
  const ScaledImage as_png = downscale_image(big_jpeg, "image/png", 2000);
  EXPECT_TRUE(as_png.resized);
  EXPECT_EQ(as_png.media_type, "image/jpeg");
  EXPECT_EQ(as_png.width, 2000u);
}

TEST(DownscaleImage, HeavyImageWithinTheEdgeIsReencodedAtItsOwnSize) {
  const std::string noisy = png_of(noise_image(1200, 1200));
  ASSERT_GT(noisy.size(), kImageTargetBytes);
  const ScaledImage out = downscale_image(noisy, "image/png", 2000);
  ASSERT_TRUE(out.resized);
  EXPECT_EQ(out.media_type, "image/jpeg");
  EXPECT_EQ(out.width, 1200u);
  EXPECT_EQ(out.height, 1200u);
  EXPECT_LT(out.data.size(), noisy.size());
}

TEST(DownscaleImage, TransparencyIsDroppedOnlyWhenReencoding) {
  auto rgba = [](std::uint32_t w, std::uint32_t h) {
    return png_of(w, h, {PNG_COLOR_TYPE_RGBA, 8},
                  [](auto x, auto y, int c) { return c == 3 ? (x + y) % 256 : (x * 7 + c) % 256; });
  };
  const std::string small = rgba(50, 40);
  const ScaledImage kept = downscale_image(small, "image/png", 2000);
  EXPECT_FALSE(kept.resized);
  EXPECT_EQ(kept.data, small);

  const ScaledImage flat = downscale_image(rgba(2100, 40), "image/png", 2000);
  ASSERT_TRUE(flat.resized);
  EXPECT_EQ(flat.media_type, "image/jpeg");
  EXPECT_EQ(flat.width, 2000u);
  EXPECT_EQ(decoded_jpeg(flat.data).width, 2000u);
}

TEST(DownscaleImage, MaxEdgeComesFromTheCaller) {
  const std::string input = jpeg_of(gradient_image(1600, 1200));
  EXPECT_FALSE(downscale_image(input, "image/jpeg", 2000).resized);
  const ScaledImage out = downscale_image(input, "image/jpeg", 800);
  ASSERT_TRUE(out.resized);
  EXPECT_EQ(out.width, 800u);
  EXPECT_EQ(out.height, 600u);
}

TEST(DownscaleImage, ProgressiveJpegIsScaledUnlessItHasTooManyScans) {
  const std::string progressive = progressive_jpeg_of(gradient_image(4000, 4000));
  const ScaledImage out = downscale_image(progressive, "image/jpeg", 2000);
  ASSERT_TRUE(out.resized);
  EXPECT_EQ(out.width, 2000u);
  EXPECT_EQ(out.height, 2000u);

  const ScaledImage at_limit =
      downscale_image(empty_scans_jpeg(2400, 100, kMaxJpegScans - 1), "image/jpeg", 2000);
  EXPECT_TRUE(at_limit.resized);
  EXPECT_EQ(at_limit.width, 2000u);
  const std::string over = empty_scans_jpeg(2400, 100, kMaxJpegScans);
  const ScaledImage kept = downscale_image(over, "image/jpeg", 2000);
  EXPECT_FALSE(kept.resized);
  EXPECT_TRUE(kept.data == over);
}

TEST(FitAndEncode, StepsDownTheEdgesWhenNoQualityFits) {
  // Noise barely compresses, so with a small target no quality fits until the edge ladder
  // reaches its last step.
  constexpr std::size_t kTarget = 5'000;
  const RgbImage noise = noise_image(700, 700);
  ASSERT_FALSE(encode_jpeg_under_limit(noise, kTarget));
  for (const std::uint32_t max_edge : {800u, 300u}) {
    auto encoded = fit_and_encode(noise, max_edge, kTarget);
    ASSERT_TRUE(encoded) << max_edge;
    EXPECT_EQ(encoded->width, 256u) << max_edge;
    EXPECT_EQ(encoded->height, 256u) << max_edge;
    EXPECT_LE(encoded->data.size(), kTarget) << max_edge;
  }
  EXPECT_FALSE(fit_and_encode(noise, 800, 2'000));

  const RgbImage gradient = gradient_image(700, 700);
  auto first = fit_and_encode(gradient, 800, kTarget * 100);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 700u);
  EXPECT_EQ(first->data, jpeg_of(gradient, 80));
}

// Images of extreme shape under the pixel cap: reading and scaling each stays within the decode
// limit and costs time in proportion to its pixels. The widest one needs two 300 MB rows inside
// the PNG reader beside its 300 MB of pixels, more than the decode limit, so it is sent as it is.
TEST(ImageScaleHeavy, ExtremeShapesScaleWithinTheDecodeLimit) {
  const struct {
    std::uint32_t width, height;
    bool resized;
    std::uint32_t to_width, to_height;
  } cases[] = {
      {99'000'000, 1, false, 0, 0},
      {600'000, 160, true, 2000, 1},
      {160, 600'000, true, 1, 2000},
  };
  for (const auto& c : cases) {
    const std::string png = png_by_rows(c.width, c.height, [&](std::uint32_t y, png_bytep row) {
      for (std::size_t i = 0; i < std::size_t{c.width} * 3; ++i) {
        row[i] = static_cast<png_byte>((i / 3 + y) * (i % 3 + 1));
      }
    });
    const auto usage = quorvel::testing::run_measured([&] {
      const ScaledImage out = downscale_image(png, "image/png", 2000);
      return out.resized == c.resized && out.width == c.to_width && out.height == c.to_height;
    });
    ASSERT_TRUE(usage);
    EXPECT_TRUE(usage->succeeded) << c.width << "x" << c.height;
    usage->print(std::to_string(c.width) + "x" + std::to_string(c.height));
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(usage->cpu_seconds, 10.0) << c.width << "x" << c.height;
    EXPECT_LT(usage->peak_mib, 700.0) << c.width << "x" << c.height;
#endif
  }
}

// About 1 MB holding 30,000 scans of nothing: each scan passes over all 250,000 blocks, so read
// to its end it costs about a minute. The scans past the limit are never read.
TEST(ImageScaleHeavy, JpegOfThirtyThousandEmptyScansIsSentAsItIs) {
  const std::string jpeg = empty_scans_jpeg(4000, 4000, 30'000);
  ASSERT_GT(jpeg.size(), 1'000'000u);
  ASSERT_LT(jpeg.size(), 1'200'000u);
  const auto usage = quorvel::testing::run_measured([&] {
    const ScaledImage out = downscale_image(jpeg, "image/jpeg", 2000);
    return !out.resized && out.data == jpeg;
  });
  ASSERT_TRUE(usage);
  EXPECT_TRUE(usage->succeeded);
  usage->print("4000x4000 of 30,000 scans");
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(usage->cpu_seconds, 2.0);
#endif
}

// Just under the scan limit, a file of refinement scans takes seconds to read in; a cancel soon
// after the start ends it within a row of blocks, not after the last scan.
TEST(ImageScaleHeavy, CancelEndsALongJpegDecode) {
  const std::string jpeg = empty_scans_jpeg(4000, 4000, kMaxJpegScans - 2, AcScans::Refinement);
  const auto usage = quorvel::testing::run_measured([&] {
    CancelFlag cancel;
    const std::jthread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel.set();
    });
    const ScaledImage out = downscale_image(jpeg, "image/jpeg", 2000, &cancel);
    return !out.resized && out.data == jpeg;
  });
  ASSERT_TRUE(usage);
  EXPECT_TRUE(usage->succeeded);
  usage->print("4000x4000 of 299 scans, cancelled after 0.2 s");
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(usage->cpu_seconds, 1.5);
#endif
}

}  // namespace
}  // namespace quorvel::platform::image
