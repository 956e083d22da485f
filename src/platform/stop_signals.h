#pragma once

#include <functional>

namespace quorvel::platform {

// Takes the next console interrupt (SIGINT) and runs `on_interrupt` once for it, on a thread of
// its own. The listener is one-shot: the interrupt after it gets the default action again, so a
// second Ctrl-C ends the process at once. Only one listener may be installed per process; false
// when it cannot be (already installed, or the system refused), and then Ctrl-C keeps its
// default action.
bool listen_for_interrupt_once(std::function<void()> on_interrupt);

}  // namespace quorvel::platform
