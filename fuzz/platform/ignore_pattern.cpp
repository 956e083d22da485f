#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/walker/ignore_rules.h"

// The first line is a path to test, the rest an ignore file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view path = input.substr(0, newline);
  const std::string_view rules =
      newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);
  const auto compiled = quorvel::platform::IgnoreRules::parse(rules);
  (void)compiled.match(path, false);
  (void)compiled.match(path, true);
  return 0;
}
