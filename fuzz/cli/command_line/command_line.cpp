// Feeds arbitrary argument lists and environment values to the command-line parser: it must
// never crash, and every early exit must be a help/version text (0) or a usage error (2).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/command_line/cli_options.h"

namespace {

// Variables of several kinds (list, flag, enum, number, float, text), set from the input.
constexpr const char* kVariables[] = {"QUORVEL_ALLOW_PATH", "QUORVEL_PLAN",  "QUORVEL_REGION",
                                      "QUORVEL_MAX_TURNS",  "QUORVEL_TOP_P", "QUORVEL_MODEL"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Arguments are separated by NUL bytes, as in /proc/self/cmdline.
  std::vector<std::string> chunks(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      chunks.emplace_back();
    } else {
      chunks.back() += static_cast<char>(data[i]);
    }
  }
  quorvel::cli::MapEnvironment env;
  // A first chunk starting with '=' names variables (by bit) that all take the last chunk.
  if (!chunks.front().empty() && chunks.front().front() == '=' && chunks.size() > 1) {
    const unsigned mask =
        chunks.front().size() > 1 ? static_cast<unsigned char>(chunks.front()[1]) : 0;
    for (std::size_t bit = 0; bit < std::size(kVariables); ++bit) {
      if (mask & (1u << bit)) env.set(kVariables[bit], chunks.back());
    }
    chunks.front() = "quorvel";
  } else {
    chunks.insert(chunks.begin(), "quorvel");
  }

  auto cli = quorvel::cli::Cli::try_parse(chunks, env);
  if (cli) return 0;
  const auto& exit = cli.error();
  if (exit.status != 0 && exit.status != 2) std::abort();
  if (exit.text.empty() || exit.text.back() != '\n') std::abort();
  if (exit.status == 2 && (!exit.to_stderr || exit.text.rfind("error: ", 0) != 0)) std::abort();
  return 0;
}
