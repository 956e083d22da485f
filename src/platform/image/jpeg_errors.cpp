#include "platform/image/jpeg_errors.h"

#include <cstring>

namespace quorvel::platform::image {
namespace {

[[noreturn]] void jump_on_error(j_common_ptr common) {
  auto* errors = reinterpret_cast<JpegErrors*>(common->err);
  (*common->err->format_message)(common, errors->message);
  std::longjmp(errors->jump, 1);
}

// Warnings (a truncated scan, say) are not printed: the caller decides what a bad image means.
void stay_quiet(j_common_ptr /*common*/) {}

}  // namespace

jpeg_error_mgr* JpegErrors::install() {
  jpeg_error_mgr* installed = jpeg_std_error(&manager);
  manager.error_exit = jump_on_error;
  manager.output_message = stay_quiet;
  message[0] = '\0';
  return installed;
}

void JpegErrors::fail(const char* text) {
  std::strncpy(message, text, sizeof message - 1);
  message[sizeof message - 1] = '\0';
  std::longjmp(jump, 1);
}

std::string JpegErrors::text_or(const char* fallback) const {
  return message[0] != '\0' ? std::string(message) : std::string(fallback);
}

}  // namespace quorvel::platform::image
