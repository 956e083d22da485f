/*
 * Turns an RgbImage into JPEG bytes in memory with libjpeg. encode_jpeg rejects empty images and
 * clamps the quality, then a JpegWriter runs one compression behind a setjmp, so a library error
 * makes write return false instead of ending the process. The writer owns the compress struct and
 * the output buffer until it goes out of scope.
 */
#include "platform/image/jpeg_encode.h"

#include <algorithm>
#include <cstdlib>

#include "platform/image/jpeg_errors.h"

namespace quorvel::platform::image {
namespace {

// One compression into a buffer that libjpeg grows with malloc.
class JpegWriter {
 public:
  JpegWriter() { cinfo_.err = errors_.install(); }
  JpegWriter(const JpegWriter&) = delete;
  JpegWriter& operator=(const JpegWriter&) = delete;
  ~JpegWriter() {
    jpeg_destroy_compress(&cinfo_);
    std::free(buffer_);
  }

  bool write(const RgbImage& image, int quality) {
    // The jump target is set before jpeg_create_compress, so an error from any later call lands
    // here and write returns false.
    if (setjmp(errors_.jump) != 0) return false;
    jpeg_create_compress(&cinfo_);
    jpeg_mem_dest(&cinfo_, &buffer_, &size_);
    cinfo_.image_width = image.width;
    cinfo_.image_height = image.height;
    cinfo_.input_components = 3;
    cinfo_.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo_);
    // TRUE restricts the quantization tables to baseline-compatible values.
    jpeg_set_quality(&cinfo_, quality, TRUE);
    jpeg_start_compress(&cinfo_, TRUE);
    while (cinfo_.next_scanline < cinfo_.image_height) {
      // libjpeg takes non-const rows but only reads them.
      JSAMPROW row = const_cast<std::uint8_t*>(image.pixels.data()) +
                     std::size_t{cinfo_.next_scanline} * image.row_bytes();
      jpeg_write_scanlines(&cinfo_, &row, 1);
    }
    jpeg_finish_compress(&cinfo_);
    return true;
  }

  [[nodiscard]] std::string bytes() const {
    return {reinterpret_cast<const char*>(buffer_), static_cast<std::size_t>(size_)};
  }
  [[nodiscard]] ImageError error() const { return {errors_.text_or("JPEG encoding failed")}; }

 private:
  jpeg_compress_struct cinfo_{};
  JpegErrors errors_{};
  unsigned char* buffer_ = nullptr;
  unsigned long size_ = 0;
};

}  // namespace

tl::expected<std::string, ImageError> encode_jpeg(const RgbImage& image, int quality) {
  if (image.width == 0 || image.height == 0) {
    return tl::unexpected(ImageError{"image has no pixels"});
  }
  JpegWriter writer;
  // A quality of 0 becomes 1, and 150 becomes 100.
  if (!writer.write(image, std::clamp(quality, 1, 100))) return tl::unexpected(writer.error());
  return writer.bytes();
}

}  // namespace quorvel::platform::image
