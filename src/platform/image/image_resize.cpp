#include "platform/image/image_resize.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace quorvel::platform::image {
namespace {

// Input pixels resampled between looks at the cancel flag: a few milliseconds of work, so a
// cancel is seen quickly even inside one row of a very wide image.
constexpr std::size_t kResizeCancelStride = std::size_t{1} << 20;

// Counts work and tells when the caller's flag has been set.
class ResizeCancel {
 public:
  explicit ResizeCancel(const CancelFlag* flag) : flag_(flag) {}

  // Charges `pixels` of work; true once the flag is seen set.
  bool charge(std::size_t pixels) {
    if (flag_ == nullptr) return false;
    done_ += pixels;
    if (done_ < kResizeCancelStride) return false;
    done_ = 0;
    return flag_->is_set();
  }

 private:
  const CancelFlag* flag_;
  std::size_t done_ = 0;
};

// One axis of a triangle filter whose radius is one pixel of the smaller side. Shrinking, input i
// (centre at u in output pixels) spreads over outputs floor(u) and floor(u) + 1 with weights
// 1 - t and t; growing, output j reads the two inputs either side of its centre. Either way each
// pixel costs a constant, whatever the ratio, and nothing is held per input pixel.
class ResizeAxis {
 public:
  ResizeAxis(std::uint32_t in, std::uint32_t out)
      : in_(in), out_(out), scale_(static_cast<double>(out) / in) {}

  [[nodiscard]] bool shrinks() const { return out_ < in_; }
  [[nodiscard]] std::uint32_t in() const { return in_; }
  [[nodiscard]] std::uint32_t out() const { return out_; }

  struct Spread {
    std::int64_t first;  // -1 or out() - 1 at the edges, where one side falls off
    float t;
  };
  [[nodiscard]] Spread spread(std::uint32_t i) const {
    // u >= -0.5, so truncating u + 1 is floor(u) + 1.
    const double u = (i + 0.5) * scale_ - 0.5;
    const auto first = static_cast<std::int64_t>(u + 1.0) - 1;
    return {first, static_cast<float>(u - static_cast<double>(first))};
  }

  struct Gather {
    std::uint32_t lo;
    std::uint32_t hi;
    float t;
  };
  // Edges are clamped: a centre beyond the first or last input reads that input alone.
  [[nodiscard]] Gather gather(std::uint32_t j) const {
    const double c = std::max(0.0, (j + 0.5) / scale_ - 0.5);
    const auto lo = std::min(static_cast<std::uint32_t>(c), in_ - 1);
    const auto hi = std::min(lo + 1, in_ - 1);
    return {lo, hi, lo == hi ? 0.0F : static_cast<float>(c - lo)};
  }

 private:
  std::uint32_t in_;
  std::uint32_t out_;
  double scale_;
};

// Resamples one row of RGB bytes across the width into floats.
class ResizeRows {
 public:
  ResizeRows(std::uint32_t in, std::uint32_t out) : axis_(in, out) {
    if (!axis_.shrinks()) return;
    // Each output's weights add up to 1 inside the image; at the edges the part that falls
    // outside is made up by scaling what is left.
    std::vector<float> sums(out, 0.0F);
    for (std::uint32_t i = 0; i < in; ++i) add_spread(axis_.spread(i), 1.0F, sums.data(), 1);
    inverse_.resize(out);
    for (std::uint32_t j = 0; j < out; ++j) inverse_[j] = sums[j] > 0 ? 1.0F / sums[j] : 0.0F;
  }

  // `row` holds in * 3 bytes, `out` gets out * 3 floats. False when cancelled.
  bool resample(const std::uint8_t* row, float* out, ResizeCancel& cancel) const {
    const std::uint32_t width = axis_.out();
    if (!axis_.shrinks()) {
      for (std::uint32_t j = 0; j < width; ++j) {
        const auto g = axis_.gather(j);
        for (int c = 0; c < 3; ++c) {
          out[std::size_t{j} * 3 + c] =
              (1.0F - g.t) * row[std::size_t{g.lo} * 3 + c] + g.t * row[std::size_t{g.hi} * 3 + c];
        }
      }
      return !cancel.charge(width);
    }
    std::fill(out, out + std::size_t{width} * 3, 0.0F);
    const std::uint32_t in = axis_.in();
    for (std::uint32_t start = 0; start < in;) {
      const std::uint32_t end =
          static_cast<std::uint32_t>(std::min<std::size_t>(in, start + kResizeCancelStride));
      for (std::uint32_t i = start; i < end; ++i) {
        add_spread(axis_.spread(i), row + std::size_t{i} * 3, out);
      }
      if (cancel.charge(end - start)) return false;
      start = end;
    }
    for (std::uint32_t j = 0; j < width; ++j) {
      for (int c = 0; c < 3; ++c) out[std::size_t{j} * 3 + c] *= inverse_[j];
    }
    return true;
  }

 private:
  void add_spread(ResizeAxis::Spread s, float value, float* out, int stride) const {
    if (s.first >= 0) out[s.first * stride] += (1.0F - s.t) * value;
    if (s.first + 1 < axis_.out()) out[(s.first + 1) * stride] += s.t * value;
  }
  void add_spread(ResizeAxis::Spread s, const std::uint8_t* pixel, float* out) const {
    for (int c = 0; c < 3; ++c) add_spread(s, static_cast<float>(pixel[c]), out + c, 3);
  }

  ResizeAxis axis_;
  std::vector<float> inverse_;
};

void resize_store_row(const float* values, float scale, std::uint8_t* out, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    const float v = std::clamp(values[k] * scale, 0.0F, 255.0F);
    out[k] = static_cast<std::uint8_t>(v + 0.5F);
  }
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t max_edge) {
  if (std::max(width, height) <= max_edge) return {width, height};
  const double ratio =
      std::min(static_cast<double>(max_edge) / width, static_cast<double>(max_edge) / height);
  auto scaled = [ratio](std::uint32_t side) {
    // std::lround rounds halves away from zero.
    return static_cast<std::uint32_t>(std::max(1L, std::lround(side * ratio)));
  };
  return {scaled(width), scaled(height)};
}

// Rows are read once, top to bottom, each resampled across and then spread over (shrinking) or
// read by (growing) the output rows around it. Working memory is a few output rows of floats,
// so a very wide or very tall input costs no more than its pixels.
tl::expected<RgbImage, ImageError> resize_rgb(const RgbImage& image, std::uint32_t width,
                                              std::uint32_t height, const CancelFlag* cancel) {
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0 ||
      image.pixels.size() < image.row_bytes() * image.height) {
    return tl::unexpected(ImageError{"cannot resize an empty image"});
  }
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(out.row_bytes() * height);
  const std::size_t row_values = out.row_bytes();
  const ResizeRows across(image.width, width);
  const ResizeAxis down(image.height, height);
  ResizeCancel watch(cancel);
  const auto cancelled = [] { return tl::unexpected(ImageError{"resize cancelled"}); };
  const auto input_row = [&](std::uint32_t y) {
    return image.pixels.data() + std::size_t{y} * image.row_bytes();
  };

  if (!down.shrinks()) {
    // Two resampled input rows at a time: the pair either side of the current output row.
    std::vector<float> rows(row_values * 2);
    std::int64_t loaded = -1;
    for (std::uint32_t k = 0; k < height; ++k) {
      const auto g = down.gather(k);
      while (loaded < static_cast<std::int64_t>(g.hi)) {
        ++loaded;
        float* slot = rows.data() + static_cast<std::size_t>(loaded % 2) * row_values;
        if (!across.resample(input_row(static_cast<std::uint32_t>(loaded)), slot, watch)) {
          return cancelled();
        }
      }
      const float* lo = rows.data() + std::size_t{g.lo % 2} * row_values;
      const float* hi = rows.data() + std::size_t{g.hi % 2} * row_values;
      std::uint8_t* target = out.pixels.data() + std::size_t{k} * row_values;
      for (std::size_t v = 0; v < row_values; ++v) {
        const float value = std::clamp((1.0F - g.t) * lo[v] + g.t * hi[v], 0.0F, 255.0F);
        target[v] = static_cast<std::uint8_t>(value + 0.5F);
      }
    }
    return out;
  }

  // Shrinking: output rows `pending` and `pending + 1` collect weighted input rows; a row is
  // written once no later input reaches it.
  std::vector<float> across_row(row_values);
  std::vector<float> sums(row_values * 2, 0.0F);
  float weights[2] = {0.0F, 0.0F};
  std::int64_t pending = -1;
  const auto flush = [&] {
    if (pending >= 0 && pending < height) {
      resize_store_row(sums.data(), weights[0] > 0 ? 1.0F / weights[0] : 0.0F,
                       out.pixels.data() + static_cast<std::size_t>(pending) * row_values,
                       row_values);
    }
    std::copy(sums.begin() + static_cast<std::ptrdiff_t>(row_values), sums.end(), sums.begin());
    std::fill(sums.begin() + static_cast<std::ptrdiff_t>(row_values), sums.end(), 0.0F);
    weights[0] = weights[1];
    weights[1] = 0.0F;
    ++pending;
  };
  for (std::uint32_t y = 0; y < image.height; ++y) {
    if (!across.resample(input_row(y), across_row.data(), watch)) return cancelled();
    const auto s = down.spread(y);
    while (pending < s.first) flush();
    const float parts[2] = {1.0F - s.t, s.t};
    for (int side = 0; side < 2; ++side) {
      if (parts[side] == 0.0F) continue;
      float* sum = sums.data() + static_cast<std::size_t>(side) * row_values;
      for (std::size_t v = 0; v < row_values; ++v) sum[v] += parts[side] * across_row[v];
      weights[side] += parts[side];
    }
  }
  flush();
  flush();
  return out;
}

}  // namespace quorvel::platform::image
