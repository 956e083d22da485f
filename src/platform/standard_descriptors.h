#pragma once

namespace quorvel::platform {

// Puts /dev/null on each of descriptors 0, 1 and 2 that the program was started without. Called
// first thing at start, before anything else opens a file: otherwise the next file opened would
// become "standard output" and the reply would be written into it.
void fill_closed_standard_descriptors();

// Whether descriptor 1 was closed when fill_closed_standard_descriptors ran: what is written to
// standard output then reaches no one, and must count as a failed write.
[[nodiscard]] bool standard_output_was_closed();

}  // namespace quorvel::platform
