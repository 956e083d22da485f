#include <iostream>

#include "cli/base/mascot_glyph.h"
#include "cli/main_flow.h"
#include "platform/console_escape.h"
#include "platform/notice.h"
#include "platform/process.h"
#include "platform/standard_descriptors.h"

int main(int argc, char** argv) {
  // Before anything opens a file: a closed standard stream must not become the next file opened.
  quorvel::platform::fill_closed_standard_descriptors();
  // A write past the file-size limit is an error to report, not the end of the run; a session
  // with many servers and parallel calls is not starved of descriptors by a low soft limit.
  quorvel::platform::prepare_process_limits();
  // Warnings name files, entries and servers that came from outside; none of them may act on
  // the terminal.
  quorvel::platform::escape_stream_for_console(std::cerr);
  // A store moved aside or a lock not taken is the user's data: told whatever the log filter.
  quorvel::platform::set_notice_sink([](std::string_view text) {
    using quorvel::cli::GlyphRole;
    std::cerr << quorvel::cli::mascot_glyph(GlyphRole::Notice) << " warning: " << text << '\n'
              << std::flush;
  });
  return quorvel::cli::async_main(argc, argv);
}
