#include "platform/type_ahead.h"

#include <termios.h>
#include <unistd.h>

namespace quorvel::platform {

void discard_type_ahead(int fd) {
  // A terminal that refuses the flush leaves the type-ahead in place; the prompt still works.
  if (::isatty(fd) == 1) (void)::tcflush(fd, TCIFLUSH);
}

}  // namespace quorvel::platform
