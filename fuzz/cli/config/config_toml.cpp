// Feeds arbitrary bytes to the configuration file reader: it must accept or refuse them without
// crashing, and an accepted file must read the same way twice.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = quorvel::cli::Config::from_toml(text);
  auto second = quorvel::cli::Config::from_toml(text);
  if (first.has_value() != second.has_value()) __builtin_trap();
  if (first && first->mcp_servers != second->mcp_servers) __builtin_trap();
  return 0;
}
