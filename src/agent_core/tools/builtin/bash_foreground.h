#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/deadline.h"
#include "platform/line_reader.h"
#include "platform/process.h"

namespace quorvel::platform {
class CancelFlag;
}

namespace quorvel::agent_core::bash {

// Lines held for the model over both streams, each counted with one byte for its line end.
inline constexpr std::size_t kOutputBudget = 16 * 1024 * 1024;
inline constexpr std::string_view kTruncatedMarker = "\n[Output truncated after 16 MiB]";

enum class Stream : std::uint8_t { Stdout, Stderr };

// What became of a foreground command.
struct ForegroundOutcome {
  enum class Kind : std::uint8_t {
    Completed,    // the command ended; `exit_code` holds its code
    TimedOut,     // the deadline passed; `process` and the readers still hold the running command
    Cancelled,    // the call was cancelled; the command has been killed and reaped
    InputFailed,  // writing its input failed on our side; killed and reaped; `error` says why
    WaitFailed,   // its exit status could not be read; `error` says why
  };
  Kind kind = Kind::Completed;
  int exit_code = 0;
  std::string error;
  // Each stream's lines joined by "\n".
  std::string stdout_text;
  std::string stderr_text;
  bool truncated = false;
  std::optional<platform::Process> process;
  platform::LineReader stdout_reader;
  platform::LineReader stderr_reader;
};

// Called for every line kept and every read error, in the order the lines are taken; `text`
// ends with "\n".
using LiveOutput = std::function<void(Stream stream, const std::string& text)>;

// Runs the reading phase of a started command and then waits for it: both output streams are
// read as lines until both end, the shared budget is used up (the command is killed), the
// deadline passes or `cancel` is set; the flag and the deadline are looked at between lines too,
// so a command that writes without pause is stopped as promptly as a quiet one. `input`, when
// given, is written to the command's standard input while the output is read, then the input is
// closed; a command that exits or closes its input before taking all of it is not disturbed, and
// ends as any other. The deadline covers the wait for the exit too, so a command that closes its
// output and runs on is handled as a time-out.
[[nodiscard]] ForegroundOutcome run_foreground(platform::Process process,
                                               std::optional<std::string> input,
                                               const platform::Deadline& deadline,
                                               const platform::CancelFlag& cancel,
                                               const LiveOutput& live);

}  // namespace quorvel::agent_core::bash
