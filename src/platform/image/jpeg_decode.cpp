#include "platform/image/jpeg_decode.h"

#include <algorithm>
#include <string>

#include "platform/image/jpeg_errors.h"

namespace quorvel::platform::image {
namespace {

// One decompression.
class JpegReader {
 public:
  JpegReader() { cinfo_.err = errors_.install(); }
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;
  ~JpegReader() { jpeg_destroy_decompress(&cinfo_); }

  bool open(std::string_view data, std::size_t memory_limit) {
    if (setjmp(errors_.jump) != 0) return false;
    jpeg_create_decompress(&cinfo_);
    cinfo_.mem->max_memory_to_use = static_cast<long>(memory_limit);
    jpeg_mem_src(&cinfo_, reinterpret_cast<const unsigned char*>(data.data()),
                 static_cast<unsigned long>(data.size()));
    jpeg_save_markers(&cinfo_, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&cinfo_, TRUE);
    return true;
  }

  // What libjpeg may take for its whole-image buffers (a progressive file keeps every
  // coefficient); 0 would mean no limit to it.
  void limit_memory(std::size_t limit) {
    cinfo_.mem->max_memory_to_use = static_cast<long>(std::max<std::size_t>(limit, 1));
  }

  bool read_pixels(std::uint8_t* out, std::size_t row_bytes) {
    if (setjmp(errors_.jump) != 0) return false;
    cinfo_.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo_);
    if (cinfo_.output_components != 3 || cinfo_.output_width != cinfo_.image_width ||
        cinfo_.output_height != cinfo_.image_height) {
      return false;
    }
    while (cinfo_.output_scanline < cinfo_.output_height) {
      JSAMPROW row = out + std::size_t{cinfo_.output_scanline} * row_bytes;
      jpeg_read_scanlines(&cinfo_, &row, 1);
    }
    jpeg_finish_decompress(&cinfo_);
    return true;
  }

  [[nodiscard]] ImageHeader header() const {
    ImageHeader header;
    header.format = ImageFormat::Jpeg;
    header.width = cinfo_.image_width;
    header.height = cinfo_.image_height;
    for (jpeg_saved_marker_ptr marker = cinfo_.marker_list; marker != nullptr;
         marker = marker->next) {
      if (marker->marker != JPEG_APP0 + 1) continue;
      const std::string_view body(reinterpret_cast<const char*>(marker->data), marker->data_length);
      if (auto orientation = orientation_from_app1(body)) {
        header.orientation = *orientation;
        break;
      }
    }
    return header;
  }

  [[nodiscard]] bool is_cmyk() const {
    return cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK;
  }

  [[nodiscard]] ImageError error() const { return {errors_.text_or("unexpected JPEG layout")}; }

 private:
  jpeg_decompress_struct cinfo_{};
  JpegErrors errors_{};
};

}  // namespace

tl::expected<ImageHeader, ImageError> probe_jpeg(std::string_view data, std::size_t memory_limit) {
  JpegReader reader;
  if (!reader.open(data, memory_limit)) return tl::unexpected(reader.error());
  return reader.header();
}

tl::expected<DecodedImage, ImageError> decode_jpeg(std::string_view data,
                                                   std::size_t memory_limit) {
  JpegReader reader;
  if (!reader.open(data, memory_limit)) return tl::unexpected(reader.error());
  if (reader.is_cmyk()) return tl::unexpected(ImageError{"CMYK JPEG images are not supported"});
  const ImageHeader header = reader.header();
  auto bytes = rgb_buffer_bytes(header.width, header.height, memory_limit);
  if (!bytes) return tl::unexpected(bytes.error());
  // The pixels and what libjpeg holds beside them share the limit.
  reader.limit_memory(memory_limit - *bytes);

  DecodedImage decoded;
  decoded.orientation = header.orientation;
  decoded.image.width = header.width;
  decoded.image.height = header.height;
  decoded.image.pixels.resize(*bytes);
  if (!reader.read_pixels(decoded.image.pixels.data(), decoded.image.row_bytes())) {
    return tl::unexpected(reader.error());
  }
  return decoded;
}

}  // namespace quorvel::platform::image
