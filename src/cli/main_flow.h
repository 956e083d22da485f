#pragma once

#include <ostream>

#include "cli/base/main_error.h"

namespace quorvel::cli {

// "Error: " and the message, then the causes after "Caused by:" (indented four blanks for one
// cause, numbered for several), and a line feed.
void write_error_report(const MainError& error, std::ostream& out);

// The whole program: start-up, then the headless run or the interactive loop. Gives the exit
// status.
[[nodiscard]] int async_main(int argc, char** argv);

}  // namespace quorvel::cli
