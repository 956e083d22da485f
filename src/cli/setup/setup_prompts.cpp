/*
 * Console helpers for the set-up dialogue: say writes escaped text, read_line takes one line from
 * the input, and choose_number, confirm and prompt_line build on those two, turning the end of
 * input or a read error into the error message. Menu answers come back zero-based so callers can
 * index their tables directly. The key prompt reads without echo when the input is a terminal.
 */
#include "cli/setup/setup_prompts.h"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>

#include "platform/console_escape.h"
#include "platform/secret_prompt.h"
#include "platform/unicode_text.h"

namespace quorvel::cli::onboarding {

namespace {

// Error text shared by read_line and prompt_line when the input ends.
constexpr std::string_view kInputClosed = "input closed";

// A 1-based menu number, or nullopt. Example with count 3: "+2" gives 2; "0", "4", "2x", "+" and
// "-1" give nullopt, the last because from_chars into an unsigned type takes no sign; a number too
// big for size_t fails as out of range.
std::optional<std::size_t> parse_choice(std::string_view answer, std::size_t count) {
  if (answer.starts_with('+')) answer.remove_prefix(1);
  std::size_t number = 0;
  const auto [end, error] = std::from_chars(answer.data(), answer.data() + answer.size(), number);
  if (answer.empty() || error != std::errc() || end != answer.data() + answer.size()) {
    return std::nullopt;
  }
  if (number < 1 || number > count) return std::nullopt;
  return number;
}

}  // namespace

void say(const ConsoleStreams& console, std::string_view text) {
  // What the wizard says carries what an endpoint answered and what a file held.
  const std::string shown = platform::escape_for_console(text, platform::KeptControls::LineFeed);
  std::fwrite(shown.data(), 1, shown.size(), console.output);
  (void)std::fflush(console.output);
}

tl::expected<std::string, std::string> read_line(const ConsoleStreams& console) {
  ConsoleLine line = read_console_line(console.input_fd, console.cancel.get());
  switch (line.kind) {
    case ConsoleLine::Kind::Line:
      return std::move(line.text);
    case ConsoleLine::Kind::End:
      return tl::unexpected(std::string(kInputClosed));
    case ConsoleLine::Kind::Error:
      // A read error's message travels in the line's text and becomes the error.
      break;
  }
  return tl::unexpected(std::move(line.text));
}

tl::expected<std::size_t, std::string> choose_number(const ConsoleStreams& console,
                                                     std::string_view label, std::size_t count,
                                                     std::size_t default_number) {
  for (;;) {
    say(console, fmt::format("{} [{}]: ", label, default_number));
    auto line = read_line(console);
    if (!line) return tl::unexpected(std::move(line.error()));
    const std::string_view answer = platform::trim_white_space(*line);
    // An empty answer takes the default; a wrong one prints the allowed range and asks again, and
    // only a read failure leaves the loop.
    if (answer.empty()) return default_number - 1;
    if (auto chosen = parse_choice(answer, count)) return *chosen - 1;
    say(console, fmt::format("  enter a number from 1 to {}\n", count));
  }
}

tl::expected<bool, std::string> confirm(const ConsoleStreams& console, bool empty_means) {
  auto line = read_line(console);
  if (!line) return tl::unexpected(std::move(line.error()));
  const std::string answer = platform::to_lower(platform::trim_white_space(*line));
  if (answer.empty()) return empty_means;
  return answer == "y" || answer == "yes";
}

tl::expected<std::string, std::string> prompt_line(const ConsoleStreams& console,
                                                   std::string_view label) {
  const std::string prompt = fmt::format("{}: ", label);
  // On a terminal, read_secret_line is given the prompt and the output; piped input is read as an
  // ordinary line after say writes the prompt.
  if (::isatty(console.input_fd) == 1) {
    platform::SecretRead read =
        platform::read_secret_line(console.input_fd, console.output, prompt);
    switch (read.kind) {
      case platform::SecretRead::Kind::Line:
        return std::string(platform::trim_white_space(read.text));
      case platform::SecretRead::Kind::End:
        return tl::unexpected(std::string(kInputClosed));
      case platform::SecretRead::Kind::Interrupted:
        return tl::unexpected(std::string("interrupted"));
      case platform::SecretRead::Kind::Error:
        break;
    }
    return tl::unexpected(std::move(read.text));
  }
  say(console, prompt);
  auto line = read_line(console);
  if (!line) return tl::unexpected(std::move(line.error()));
  return std::string(platform::trim_white_space(*line));
}

}  // namespace quorvel::cli::onboarding
