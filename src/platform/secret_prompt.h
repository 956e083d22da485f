#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace quorvel::platform {

struct SecretRead {
  enum class Kind {
    Line,         // `text` holds what was typed, without the line end
    End,          // Ctrl-D on an empty line, or the terminal went away
    Interrupted,  // Ctrl-C
    Error,        // `text` holds the reason
  };
  Kind kind = Kind::End;
  std::string text;
};

// Reads one line from the terminal `fd` without showing it: echo goes off before `prompt` is
// written to `out`, and the typed line is never written anywhere. Ctrl-C arrives as a key (it
// ends the read as Interrupted) rather than as a signal, Backspace and Ctrl-U edit the line,
// and a line feed goes to `out` afterwards. The terminal's mode is restored on every way out,
// including a SIGTERM, SIGHUP, SIGQUIT or SIGINT that arrives while the read waits (that
// signal then takes its course as before). For one thread at a time.
[[nodiscard]] SecretRead read_secret_line(int fd, std::FILE* out, std::string_view prompt);

}  // namespace quorvel::platform
