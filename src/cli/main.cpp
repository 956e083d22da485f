#include <iostream>

#include "cli/base/mascot_glyph.h"
#include "cli/main_flow.h"
#include "platform/console_escape.h"
#include "platform/notice.h"
#include "platform/standard_descriptors.h"

int main(int argc, char** argv) {
  quorvel::platform::fill_closed_standard_descriptors();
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
