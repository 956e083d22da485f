#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace quorvel::platform {

// Which layout characters of outside text still reach the console as they are.
enum class KeptControls {
  // Line feed, tab and carriage return: command output keeps its columns and progress lines.
  LineLayout,
  // Line feed only: a prompt's text must not move the cursor back over what was written.
  LineFeed,
  // None: a name or an entry of a listing stays on its one line.
  None,
  // Line feed only, and the characters that change how a line reads without being seen
  // (bidirectional controls, zero-width characters) written out as well: a call the user
  // approves, or sees announced, must read as it will run. Prose keeps them, as right-to-left
  // text needs them.
  AsItRuns,
};

// Text that came from outside (a model, a provider, a server, a command, a file name) as the
// console may show it, so it cannot retitle the window, clear the screen or draw lines of its
// own: every C0 control character not kept and DEL written as \x1b, every C1 control character
// (U+0080 to U+009F) as \u009b, ill-formed bytes as U+FFFD; under AsItRuns also U+061C,
// U+200B to U+200F, U+202A to U+202E, U+2060, U+2066 to U+2069 and U+FEFF as \u202e. Text
// without any of these comes back unchanged.
[[nodiscard]] std::string escape_for_console(std::string_view text,
                                             KeptControls kept = KeptControls::LineLayout);

// From now on everything written through `stream` is escaped as above (line layout kept),
// whoever writes it: warnings name files, entries and servers of a repository someone else
// wrote. A character split across two writes is held back until it is whole, and a secret
// (secret_redaction.h) written in one piece is shown as "[redacted]". For the process's
// own long-lived streams; the stream's old buffer must outlive it.
void escape_stream_for_console(std::ostream& stream);

}  // namespace quorvel::platform
