// Reads any text as outside JSON. Besides not crashing: it takes exactly what the library's own
// parser takes (unless nested too deeply or too many values), builds the same value, and fails with
// its message.
#include "conversation/outside_json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorvel::conversation::OutsideJsonError;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = quorvel::conversation::parse_outside_json(text, {.max_depth = 16});
  if (parsed) {
    if (*parsed != nlohmann::json::parse(text)) std::abort();
    return 0;
  }
  switch (parsed.error().kind) {
    case OutsideJsonError::Kind::TooDeep:
    case OutsideJsonError::Kind::TooManyValues:
      break;
    case OutsideJsonError::Kind::Stopped:
      std::abort();
    case OutsideJsonError::Kind::Invalid:
      try {
        (void)nlohmann::json::parse(text);
        std::abort();
      } catch (const nlohmann::json::exception& e) {  // a number too large is out_of_range
        if (std::string(e.what()).find(parsed.error().message) == std::string::npos) std::abort();
      }
      break;
  }
  return 0;
}
