#pragma once

// clang-format off
// jpeglib.h needs size_t and FILE declared first.
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <string>

namespace quorvel::platform::image {

// libjpeg reports errors by calling error_exit, which must not return; we jump back to the guarded
// call instead of letting the library end the process. A call into libjpeg runs behind
// `if (setjmp(errors.jump) != 0)` and holds no C++ objects with destructors, so the jump skips
// nothing.
struct JpegErrors {
  jpeg_error_mgr manager;  // first, so the library's pointer converts back to the whole struct
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];

  // Sets the manager up to jump on errors and stay quiet on warnings; the result goes into the
  // compress or decompress struct's `err`.
  [[nodiscard]] jpeg_error_mgr* install();

  // Ends the guarded call as an error of the library's would, with our own text: for checks made
  // from inside libjpeg's callbacks.
  [[noreturn]] void fail(const char* text);

  // The library's text of the error that jumped, else `fallback`.
  [[nodiscard]] std::string text_or(const char* fallback) const;
};

}  // namespace quorvel::platform::image
