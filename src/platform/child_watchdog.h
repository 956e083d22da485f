#pragma once

#include <sys/types.h>

namespace quorvel::platform {

// The process groups of our children must end when this program ends, however it ends: SIGKILL,
// a crash or an abort leave no time to end them here, and the kernel's parent-death signal would
// reach only a direct child (not what a wrapper or a shell started). So a small watchdog process
// of ours holds the read end of a pipe from us and the list of groups to end; when the pipe
// closes, which happens when this program ends, it sends SIGKILL to every group it still holds
// and exits.
//
// The watchdog is started with the first child, not before, so a program that starts none pays
// nothing. It is this program's own binary again, in a process group of its own: a Ctrl-C at
// the terminal or our own ending of child groups does not reach it. One that dies anyway is
// replaced at once and the new one told every group still on the list: a small thread, started
// with the first watchdog and joined when the program exits, sees the pipe lose its reader.
// Watchdogs that keep dying as soon as they start are replaced only at the next change, so a
// broken one cannot make us start processes without end. A process forked from this program
// keeps none of it: its own first child brings it a watchdog of its own.
//
// Only groups are followed: a command that leaves its group on purpose (setsid, a daemon) is
// not ended.

// Puts `group` on the list. Called as soon as its leader has started.
void watch_child_group(pid_t group);

// Takes `group` off the list. Called before its leader is reaped: until then its id cannot be
// given to another process, after that it may be, and a recycled id must never be killed.
void forget_child_group(pid_t group);

}  // namespace quorvel::platform
