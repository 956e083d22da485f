#pragma once

// Test images made on the spot: JPEG through libjpeg, PNG through libpng (any layout), EXIF
// orientation blocks written byte by byte, bare PNG headers for sizes too large to encode, and
// progressive JPEGs of many empty scans, written byte by byte as no encoder would.

// clang-format off
// jpeglib.h needs size_t and FILE declared first.
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/image/jpeg_encode.h"
#include "platform/image/rgb_image.h"

namespace quorvel::platform::image::testing {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

template <class ColorOf>
RgbImage make_image(std::uint32_t width, std::uint32_t height, ColorOf color) {
  RgbImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  std::uint8_t* out = image.pixels.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const Rgb c = color(x, y);
      *out++ = c.r;
      *out++ = c.g;
      *out++ = c.b;
    }
  }
  return image;
}

// Smooth colour ramps: compress like a photograph's sky, so a JPEG of it stays small.
inline RgbImage gradient_image(std::uint32_t width, std::uint32_t height) {
  return make_image(width, height, [=](std::uint32_t x, std::uint32_t y) {
    return Rgb{static_cast<std::uint8_t>(x * 255 / width),
               static_cast<std::uint8_t>(y * 255 / height), 128};
  });
}

// Independent random bytes: the worst case for any compressor.
inline RgbImage noise_image(std::uint32_t width, std::uint32_t height, unsigned seed = 7) {
  RgbImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  std::mt19937 random(seed);
  for (auto& byte : image.pixels) byte = static_cast<std::uint8_t>(random());
  return image;
}

inline Rgb pixel_at(const RgbImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 3;
  return {p[0], p[1], p[2]};
}

inline std::string jpeg_of(const RgbImage& image, int quality = 90) {
  auto bytes = encode_jpeg(image, quality);
  if (!bytes) throw std::runtime_error(bytes.error().message);
  return *bytes;
}

// A progressive JPEG through libjpeg's own progression: ten scans for colour, six for grey.
inline std::string progressive_jpeg_of(const RgbImage& image) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(image.pixels.data()) +
                   std::size_t{cinfo.next_scanline} * image.row_bytes();
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

// The kind of the AC scans of empty_scans_jpeg: first scans, or refinement scans (one more bit
// of each coefficient), for which a decoder also looks at each of a block's 63 coefficients.
enum class AcScans { First, Refinement };

// A greyscale progressive JPEG of flat grey: one DC scan, then `ac_scans` scans of the whole AC
// band that hold nothing but end-of-band runs of up to 32,767 blocks. Each such scan is a few
// bytes, yet a decoder passes over every block of the image for it. libjpeg cannot write it in
// reasonable time (it would pass over every block per scan too), so the bytes are written here.
inline std::string empty_scans_jpeg(std::uint16_t width, std::uint16_t height, int ac_scans,
                                    AcScans kind = AcScans::First) {
  std::string out;
  auto bytes = [&](std::initializer_list<int> list) {
    for (const int b : list) out += static_cast<char>(b);
  };
  std::uint32_t pending = 0;
  int pending_bits = 0;
  auto put_bits = [&](std::uint32_t bits, int length) {
    for (int i = length - 1; i >= 0; --i) {
      pending = (pending << 1) | ((bits >> i) & 1u);
      if (++pending_bits == 8) {
        out += static_cast<char>(pending);
        if (pending == 0xFF) out += '\0';  // stuffed, so no marker is seen in the data
        pending = 0;
        pending_bits = 0;
      }
    }
  };
  auto end_scan = [&] {
    while (pending_bits != 0) put_bits(1, 1);  // padded with ones
  };
  bytes({0xFF, 0xD8});
  bytes({0xFF, 0xDB, 0x00, 0x43, 0x00});
  out.append(64, '\1');
  bytes({0xFF, 0xC2, 0x00, 0x0B, 0x08, height >> 8, height & 0xFF, width >> 8, width & 0xFF, 0x01,
         0x01, 0x11, 0x00});
  // DC table: difference category 0 as the one-bit code 0. AC table: end-of-band run symbols
  // 0x00 to 0xE0 as the four-bit codes 0 to 14.
  bytes({0xFF, 0xC4, 0x00, 0x34, 0x00, 1, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
         0,    0x00, 0x10, 0,    0,    0, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  for (int r = 0; r < 15; ++r) bytes({r << 4});
  const std::uint64_t blocks = std::uint64_t{(width + 7u) / 8} * ((height + 7u) / 8);
  bytes({0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00});
  for (std::uint64_t b = 0; b < blocks; ++b) put_bits(0, 1);
  end_scan();
  for (int scan = 0; scan < ac_scans; ++scan) {
    bytes({0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x01, 0x3F,
           kind == AcScans::Refinement ? 0x10 : 0x00});
    for (std::uint64_t left = blocks; left > 0;) {
      const auto run = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 32767));
      int r = 0;
      while ((run >> (r + 1)) != 0) ++r;
      put_bits(static_cast<std::uint32_t>(r), 4);
      put_bits(run - (1u << r), r);
      left -= run;
    }
    end_scan();
  }
  bytes({0xFF, 0xD9});
  return out;
}

// A TIFF structure with one directory entry: the orientation tag as a SHORT.
inline std::string tiff_with_orientation(std::uint16_t orientation, bool big_endian = true) {
  auto u16 = [&](std::uint16_t v) {
    return big_endian ? std::string{char(v >> 8), char(v & 0xFF)}
                      : std::string{char(v & 0xFF), char(v >> 8)};
  };
  auto u32 = [&](std::uint32_t v) {
    return big_endian ? u16(v >> 16) + u16(v & 0xFFFF) : u16(v & 0xFFFF) + u16(v >> 16);
  };
  std::string tiff = big_endian ? "MM" : "II";
  tiff += u16(42) + u32(8);  // header, first directory at offset 8
  tiff += u16(1);            // one entry
  tiff += u16(0x0112) + u16(3) + u32(1) + u16(orientation) + u16(0);
  tiff += u32(0);  // no next directory
  return tiff;
}

// The JPEG with an APP1 segment right after its start marker.
inline std::string with_app1(const std::string& jpeg, const std::string& body) {
  const std::size_t length = body.size() + 2;
  std::string segment = {char(0xFF), char(0xE1), char(length >> 8), char(length & 0xFF)};
  return jpeg.substr(0, 2) + segment + body + jpeg.substr(2);
}

inline std::string with_exif_orientation(const std::string& jpeg, std::uint16_t orientation) {
  return with_app1(jpeg, std::string("Exif\0\0", 6) + tiff_with_orientation(orientation));
}

struct PngLayout {
  int color_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  bool interlaced = false;
};

// A PNG of the given layout. `sample(x, y, channel)` gives each stored sample (0 to 2^depth - 1;
// for a palette image the index into a palette where entry i is (i, 255 - i, i / 2)).
inline std::string png_of(std::uint32_t width, std::uint32_t height, PngLayout layout,
                          const std::function<unsigned(std::uint32_t, std::uint32_t, int)>& sample,
                          std::optional<std::string> exif = std::nullopt) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::string out;
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("libpng could not write the fixture");
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), length);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, layout.bit_depth, layout.color_type,
               layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette(256);
  if (layout.color_type == PNG_COLOR_TYPE_PALETTE) {
    for (int i = 0; i < 256; ++i) {
      palette[i] = {png_byte(i), png_byte(255 - i), png_byte(i / 2)};
    }
    png_set_PLTE(png, info, palette.data(), 1 << std::min(layout.bit_depth, 8));
  }
  if (exif) {
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif->size()),
                   reinterpret_cast<png_bytep>(exif->data()));
  }
  png_write_info(png, info);
  const int channels = png_get_channels(png, info);
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  std::vector<std::vector<png_byte>> rows(height, std::vector<png_byte>(row_bytes));
  for (std::uint32_t y = 0; y < height; ++y) {
    std::size_t bit = 0;
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        const unsigned v = sample(x, y, c);
        if (layout.bit_depth == 16) {
          rows[y][bit / 8] = png_byte(v >> 8);
          rows[y][bit / 8 + 1] = png_byte(v & 0xFF);
        } else if (layout.bit_depth == 8) {
          rows[y][bit / 8] = png_byte(v);
        } else {
          const int shift = 8 - layout.bit_depth - static_cast<int>(bit % 8);
          rows[y][bit / 8] |= png_byte(v << shift);
        }
        bit += layout.bit_depth;
      }
    }
  }
  std::vector<png_bytep> pointers;
  for (auto& row : rows) pointers.push_back(row.data());
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// An 8-bit RGB PNG written a row at a time, for shapes too large to hold as an image:
// `fill(y, row)` writes the width x 3 bytes of row y. Fast settings, as only the size matters.
inline std::string png_by_rows(std::uint32_t width, std::uint32_t height,
                               const std::function<void(std::uint32_t, png_bytep)>& fill) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::string out;
  std::vector<png_byte> row(std::size_t{width} * 3);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("libpng could not write the fixture");
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), length);
      },
      nullptr);
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y) {
    fill(y, row.data());
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// An 8-bit RGB PNG of the image.
inline std::string png_of(const RgbImage& image) {
  return png_of(image.width, image.height, {}, [&](std::uint32_t x, std::uint32_t y, int c) {
    return unsigned{image.pixels[(std::size_t{y} * image.width + x) * 3 + c]};
  });
}

// The signature, an 8-bit RGB IHDR and empty IDAT and IEND chunks: enough to be probed, no
// pixels to decode.
inline std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF),
                       char(v & 0xFF)};
  };
  auto chunk = [&](const std::string& type_and_data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char byte : type_and_data) {
      crc ^= static_cast<std::uint8_t>(byte);
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return be32(static_cast<std::uint32_t>(type_and_data.size() - 4)) + type_and_data +
           be32(crc ^ 0xFFFFFFFFu);
  };
  return std::string("\x89PNG\r\n\x1A\n", 8) +
         chunk("IHDR" + be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5)) +
         chunk("IDAT") + chunk("IEND");
}

}  // namespace quorvel::platform::image::testing
