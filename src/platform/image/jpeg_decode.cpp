#include "platform/image/jpeg_decode.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/image/jpeg_errors.h"

namespace quorvel::platform::image {
namespace {

// libjpeg hands control back only through its progress hook: once per iMCU row while it reads a
// multi-scan file in, and once per jpeg_read_scanlines. Every scan of a progressive file passes
// over every block, so the count of scans, not the size of the file, decides what it costs.
struct DecodeWatch {
  jpeg_progress_mgr manager;  // first, so the library's pointer converts back to the whole struct
  JpegErrors* errors = nullptr;
  const CancelFlag* cancel = nullptr;
};

void watch_decode(j_common_ptr common) {
  auto* watch = reinterpret_cast<DecodeWatch*>(common->progress);
  const auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
  if (cinfo->input_scan_number > kMaxJpegScans) {
    char text[64];
    std::snprintf(text, sizeof text, "the JPEG has more than %d scans", kMaxJpegScans);
    watch->errors->fail(text);
  }
  if (watch->cancel != nullptr && watch->cancel->is_set()) watch->errors->fail("decode cancelled");
}

// One decompression.
class JpegReader {
 public:
  JpegReader() {
    cinfo_.err = errors_.install();
    watch_.manager.progress_monitor = watch_decode;
    watch_.errors = &errors_;
  }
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

  // Fills `image`, whose size is set, once a multi-scan file has been read in whole: a file
  // refused or cancelled on the way costs no pixel buffer.
  bool read_pixels(RgbImage& image, const CancelFlag* cancel) {
    if (setjmp(errors_.jump) != 0) return false;
    cinfo_.out_color_space = JCS_RGB;
    watch_.cancel = cancel;
    cinfo_.progress = &watch_.manager;
    jpeg_start_decompress(&cinfo_);
    if (cinfo_.output_components != 3 || cinfo_.output_width != image.width ||
        cinfo_.output_height != image.height) {
      return false;
    }
    image.pixels.resize(image.row_bytes() * image.height);
    while (cinfo_.output_scanline < cinfo_.output_height) {
      JSAMPROW row = image.pixels.data() + std::size_t{cinfo_.output_scanline} * image.row_bytes();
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
  DecodeWatch watch_{};
};

}  // namespace

tl::expected<ImageHeader, ImageError> probe_jpeg(std::string_view data, std::size_t memory_limit) {
  JpegReader reader;
  if (!reader.open(data, memory_limit)) return tl::unexpected(reader.error());
  return reader.header();
}

tl::expected<DecodedImage, ImageError> decode_jpeg(std::string_view data, std::size_t memory_limit,
                                                   const CancelFlag* cancel) {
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
  if (!reader.read_pixels(decoded.image, cancel)) {
    return tl::unexpected(reader.error());
  }
  return decoded;
}

}  // namespace quorvel::platform::image
