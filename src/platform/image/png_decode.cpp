#include "platform/image/png_decode.h"

#include <png.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace quorvel::platform::image {
namespace {

// Where libpng reads from, and the text of the last error it raised.
struct PngSource {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t offset = 0;
  char message[256] = {};
};

void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (source->size - source->offset < length) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, source->data + source->offset, length);
  source->offset += length;
}

// libpng's error handler must not return; we jump back to the guarded call, which is what
// png_longjmp does with the buffer that png_jmpbuf set up.
[[noreturn]] void png_jump_on_error(png_structp png, png_const_charp message) {
  auto* source = static_cast<PngSource*>(png_get_error_ptr(png));
  std::strncpy(source->message, message, sizeof source->message - 1);
  png_longjmp(png, 1);
}

void png_stay_quiet(png_structp /*png*/, png_const_charp /*message*/) {}

// What libpng holds, counted against the caller's limit. Its two row buffers follow the image's
// width (a 99,000,000 x 1 image needs 300 MB each), so they count with the pixels.
struct PngMemory {
  std::size_t used = 0;
  std::size_t limit = std::numeric_limits<std::size_t>::max();
};

// Each block carries its size in front, so the free can take it off the count.
constexpr std::size_t kPngBlockHeader = alignof(std::max_align_t);

png_voidp png_counted_malloc(png_structp png, png_alloc_size_t size) {
  auto* memory = static_cast<PngMemory*>(png_get_mem_ptr(png));
  // A refusal makes libpng raise "Out of memory", which ends the read as an error.
  if (memory->used > memory->limit || size > memory->limit - memory->used) return nullptr;
  if (size > std::numeric_limits<std::size_t>::max() - kPngBlockHeader) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kPngBlockHeader));
  if (block == nullptr) return nullptr;
  const std::size_t held = size;
  std::memcpy(block, &held, sizeof held);
  memory->used += held;
  return block + kPngBlockHeader;
}

void png_counted_free(png_structp png, png_voidp pointer) {
  if (pointer == nullptr) return;
  auto* block = static_cast<unsigned char*>(pointer) - kPngBlockHeader;
  std::size_t held = 0;
  std::memcpy(&held, block, sizeof held);
  auto* memory = static_cast<PngMemory*>(png_get_mem_ptr(png));
  if (memory != nullptr) memory->used -= std::min(held, memory->used);
  std::free(block);
}

// One read. The methods that call into libpng hold no C++ objects with destructors, so jumping
// out of them skips nothing.
class PngReader {
 public:
  explicit PngReader(std::string_view data) {
    source_.data = reinterpret_cast<const unsigned char*>(data.data());
    source_.size = data.size();
  }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;
  ~PngReader() {
    if (png_ != nullptr)
      png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
  }

  // What libpng may hold from now on, all its blocks counted.
  void limit_memory(std::size_t limit) { memory_.limit = limit; }

  bool open() {
    png_ = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &source_, png_jump_on_error,
                                    png_stay_quiet, &memory_, png_counted_malloc, png_counted_free);
    if (png_ == nullptr) return fail("cannot create a PNG reader");
    info_ = png_create_info_struct(png_);
    if (info_ == nullptr) return fail("cannot create a PNG reader");
    if (setjmp(png_jmpbuf(png_)) != 0) return false;
    // Width and height are judged by the caller against its own pixel and memory limits.
    png_set_user_limits(png_, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_read_fn(png_, &source_, read_from_memory);
    png_read_info(png_, info_);
    return true;
  }

  // Asks libpng for 8-bit RGB rows whatever the stored layout is.
  bool prepare_rgb() {
    if (setjmp(png_jmpbuf(png_)) != 0) return false;
    const int color_type = png_get_color_type(png_, info_);
    const int bit_depth = png_get_bit_depth(png_, info_);
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png_);
    if ((color_type & PNG_COLOR_MASK_COLOR) == 0 && bit_depth < 8) {
      png_set_expand_gray_1_2_4_to_8(png_);
    }
    if (bit_depth == 16) png_set_scale_16(png_);
    if ((color_type & PNG_COLOR_MASK_ALPHA) != 0) png_set_strip_alpha(png_);
    if ((color_type & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png_);
    png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    return true;
  }

  bool read_rows(png_bytepp rows) {
    if (setjmp(png_jmpbuf(png_)) != 0) return false;
    png_read_image(png_, rows);
    return true;
  }

  [[nodiscard]] ImageHeader header() const {
    ImageHeader header;
    header.format = ImageFormat::Png;
    header.width = png_get_image_width(png_, info_);
    header.height = png_get_image_height(png_, info_);
    png_uint_32 exif_length = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(png_, info_, &exif_length, &exif) != 0 && exif != nullptr) {
      header.orientation =
          orientation_from_tiff(std::string_view(reinterpret_cast<const char*>(exif), exif_length));
    }
    return header;
  }

  [[nodiscard]] bool rows_are_rgb(std::uint32_t width) const {
    return png_get_channels(png_, info_) == 3 && png_get_bit_depth(png_, info_) == 8 &&
           png_get_rowbytes(png_, info_) == std::size_t{width} * 3;
  }

  [[nodiscard]] ImageError error() const {
    return {source_.message[0] != '\0' ? std::string(source_.message)
                                       : std::string("unexpected PNG layout")};
  }

 private:
  bool fail(const char* message) {
    std::strncpy(source_.message, message, sizeof source_.message - 1);
    return false;
  }

  PngSource source_;
  PngMemory memory_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

}  // namespace

tl::expected<ImageHeader, ImageError> probe_png(std::string_view data, std::size_t memory_limit) {
  PngReader reader(data);
  reader.limit_memory(memory_limit);
  if (!reader.open()) return tl::unexpected(reader.error());
  return reader.header();
}

tl::expected<DecodedImage, ImageError> decode_png(std::string_view data, std::size_t memory_limit) {
  PngReader reader(data);
  if (!reader.open()) return tl::unexpected(reader.error());
  const ImageHeader header = reader.header();
  auto bytes = rgb_buffer_bytes(header.width, header.height, memory_limit);
  if (!bytes) return tl::unexpected(bytes.error());
  // The pixels and everything libpng holds beside them share the limit.
  reader.limit_memory(memory_limit - *bytes);
  if (!reader.prepare_rgb()) return tl::unexpected(reader.error());
  if (!reader.rows_are_rgb(header.width)) return tl::unexpected(reader.error());

  DecodedImage decoded;
  decoded.orientation = header.orientation;
  decoded.image.width = header.width;
  decoded.image.height = header.height;
  decoded.image.pixels.resize(*bytes);
  std::vector<png_bytep> rows(header.height);
  for (std::size_t y = 0; y < rows.size(); ++y) {
    rows[y] = decoded.image.pixels.data() + y * decoded.image.row_bytes();
  }
  if (!reader.read_rows(rows.data())) return tl::unexpected(reader.error());
  return decoded;
}

}  // namespace quorvel::platform::image
