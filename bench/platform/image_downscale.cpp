// Cost of making an image fit for a model: a 48-megapixel photo-like JPEG brought down to the
// default edge, and a noisy PNG that no quality fits at its own size, so every quality of the
// ladder is encoded before the first fallback edge. Each benchmark reports the process's peak
// resident memory while it ran (the kernel's high-water mark is reset first), next to the input
// size, so the decode-once, shrink-before-rotate design shows in the numbers.
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <string>

#include "peak_memory.h"
#include "platform/image/image_fixtures.h"
#include "platform/image/image_scale.h"

namespace {

namespace img = quorvel::platform::image;

using quorvel::bench::peak_memory_mib;
using quorvel::bench::reset_peak_memory;

// Gradients with a little grain: about as compressible as a photograph.
std::string photo_jpeg(std::uint32_t width, std::uint32_t height) {
  std::mt19937 random(3);
  const img::RgbImage image = img::testing::make_image(width, height, [&](auto x, auto y) {
    const auto grain = static_cast<int>(random() % 16);
    return img::testing::Rgb{static_cast<std::uint8_t>(x * 200 / width + grain),
                             static_cast<std::uint8_t>(y * 200 / height + grain),
                             static_cast<std::uint8_t>((x + y) % 200 + grain)};
  });
  return img::testing::jpeg_of(image, 92);
}

void run(benchmark::State& state, const std::string& data, std::string_view media_type,
         std::uint32_t max_edge) {
  double peak = 0;
  img::ScaledImage out;
  for (auto _ : state) {
    state.PauseTiming();
    out = {};
    reset_peak_memory();
    state.ResumeTiming();
    out = img::downscale_image(data, media_type, max_edge);
    benchmark::DoNotOptimize(out.data.data());
    state.PauseTiming();
    peak = std::max(peak, peak_memory_mib());
    state.ResumeTiming();
  }
  if (!out.resized) state.SkipWithError("the image was not scaled");
  state.counters["input_MiB"] = static_cast<double>(data.size()) / (1 << 20);
  state.counters["output_KiB"] = static_cast<double>(out.data.size()) / 1024;
  state.counters["out_width"] = out.width;
  state.counters["peak_rss_MiB"] = peak;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}

void BM_Downscale8000x6000Jpeg(benchmark::State& state) {
  static const std::string jpeg = photo_jpeg(8000, 6000);
  run(state, jpeg, "image/jpeg", img::kImageMaxEdgeDefault);
}
BENCHMARK(BM_Downscale8000x6000Jpeg)->Unit(benchmark::kMillisecond)->Iterations(5);

// 4500 x 4500 noise within a 5000-pixel edge: qualities 80, 60, 40 and 20 all stay over
// 3,750,000 bytes, so the image is then shrunk to the 2000 edge and encoded again.
void BM_DownscaleNoisyPngWholeLadder(benchmark::State& state) {
  static const std::string png = img::testing::png_of(img::testing::noise_image(4500, 4500));
  run(state, png, "image/png", 5000);
}
BENCHMARK(BM_DownscaleNoisyPngWholeLadder)->Unit(benchmark::kMillisecond)->Iterations(3);

// An image within limits: only its header is read.
void BM_SmallPngPassesThrough(benchmark::State& state) {
  static const std::string png = img::testing::png_of(img::testing::noise_image(800, 600));
  for (auto _ : state) {
    auto out = img::downscale_image(png, "image/png", img::kImageMaxEdgeDefault);
    benchmark::DoNotOptimize(out.data.data());
  }
}
BENCHMARK(BM_SmallPngPassesThrough);

}  // namespace
