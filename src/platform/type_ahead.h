#pragma once

#include <cstddef>
#include <functional>

namespace quorvel::platform {

// Throws away what was typed on the terminal `fd` and not read yet, so the prompt shown next
// is answered only by what is typed after it appears: a pasted block of lines must not answer
// a question nobody had asked yet. Input that is not a terminal (a pipe, a file) holds answers
// prepared for the prompts and is left alone.
//
// What a reader took from the terminal ahead of its use (a paste read in one call) is
// type-ahead too: such a reader registers how to drop it, and each discard for that
// descriptor runs it.
void discard_type_ahead(int fd);

// Registers `drop` for discards of `fd`; gives an id for forget_read_ahead.
std::size_t on_type_ahead_discarded(int fd, std::function<void()> drop);
void forget_read_ahead(std::size_t id);

}  // namespace quorvel::platform
