#pragma once

namespace quorvel::platform {

// Throws away what was typed on the terminal `fd` and not read yet, so the prompt shown next
// is answered only by what is typed after it appears: a pasted block of lines must not answer
// a question nobody had asked yet. Input that is not a terminal (a pipe, a file) holds answers
// prepared for the prompts and is left alone.
void discard_type_ahead(int fd);

}  // namespace quorvel::platform
