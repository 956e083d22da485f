#pragma once

#include <functional>

namespace quorvel::platform {

// Takes the signals that ask the program to stop — Ctrl-C (SIGINT), SIGTERM, and SIGHUP when the
// terminal goes away — and runs `on_signal` with the signal's number for each, on a listener
// thread of its own, in the order they came. Each signal is taken once: its handler gives way to
// the default action as it fires, so a second Ctrl-C (or a second SIGTERM) ends the process at
// once. A signal the program was started with ignored (nohup, a background job) stays ignored.
//
// Only one listener may be installed per process; false when it cannot be (already installed,
// or the system refused), and then every signal keeps the action it had.
bool listen_for_stop_signals(std::function<void(int signal)> on_signal);

// Hands `signal` to the installed listener as if it had come from outside, without touching its
// handler; for a stop the program decides on itself. False when no listener is installed.
bool deliver_stop_signal(int signal);

}  // namespace quorvel::platform
