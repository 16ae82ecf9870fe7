// Detaching the daemon and its service loop.
#pragma once

// Forks the daemon away from the caller's session and terminal and runs its
// heartbeat loop.  Never returns: the caller ends with status 0 once the
// first child exists (1 if it cannot be made), and the daemon ends only by
// a signal.  cut says whether the caller's last line on standard output
// was cut short (util.h's say_line), which the next line must not follow
// on the same line.
[[noreturn]] void daemonize(bool cut);
