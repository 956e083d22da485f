#include <iostream>

#include "cli/main_flow.h"
#include "platform/console_escape.h"

int main(int argc, char** argv) {
  // Warnings name files, entries and servers that came from outside; none of them may act on
  // the terminal.
  quorvel::platform::escape_stream_for_console(std::cerr);
  return quorvel::cli::async_main(argc, argv);
}
