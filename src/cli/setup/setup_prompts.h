#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "cli/base/console_prompts.h"

// The console questions of the set-up. Each writes to the streams' output, flushes it and reads
// the streams' input; an error is the one-line message that ends the set-up.
namespace quorvel::cli::onboarding {

// Writes and flushes; a failure to write is not the set-up's concern.
void say(const ConsoleStreams& console, std::string_view text);

// One line, its line feed included. The input ending before any byte is "input closed".
[[nodiscard]] tl::expected<std::string, std::string> read_line(const ConsoleStreams& console);

// Writes "{label} [{default_number}]: " and reads until the answer is empty (the default) or a
// number from 1 to `count` (a leading "+" allowed); gives the chosen number minus one.
[[nodiscard]] tl::expected<std::size_t, std::string> choose_number(const ConsoleStreams& console,
                                                                   std::string_view label,
                                                                   std::size_t count,
                                                                   std::size_t default_number);

// Reads a yes/no answer (the question is already written): "y" and "yes" in any case are yes,
// an empty answer is `empty_means`, anything else no.
[[nodiscard]] tl::expected<bool, std::string> confirm(const ConsoleStreams& console,
                                                      bool empty_means = true);

// Writes "{label}: " and reads the answer trimmed; from a terminal without echo.
[[nodiscard]] tl::expected<std::string, std::string> prompt_line(const ConsoleStreams& console,
                                                                 std::string_view label);

}  // namespace quorvel::cli::onboarding
