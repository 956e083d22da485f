// Feeds a pattern and a text (split at the first NUL byte) to the glob matcher. Besides not
// crashing, a pattern without wildcard characters must match its own text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/glob_pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t split = input.find('\0');
  std::string_view pattern = input.substr(0, split);
  std::string_view text = split == std::string_view::npos ? pattern : input.substr(split + 1);

  auto glob = quorvel::platform::GlobPattern::compile(pattern);
  if (!glob) {
    return 0;
  }
  (void)glob->matches(text);
  if (pattern.find_first_of("*?[]{},\\") == std::string_view::npos && !glob->matches(pattern)) {
    std::abort();
  }
  return 0;
}
