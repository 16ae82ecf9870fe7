// A local user who can only read the PID file, as anyone can (mode 0644).
#pragma once

#include <sys/types.h>

struct Reader {
    pid_t pid = -1;
    int locked = -1;  // a byte for each file it holds locks on
};

// Runs as nobody: opens whatever the path names, again and again, keeps
// every file it opened, and takes a read lock on every byte of each that
// no one holds for writing, until killed.  pid -1 if it cannot be had.
Reader spawn_reader();

// Waits up to five seconds for the reader to hold locks on one more file.
bool reader_locked_another(const Reader& reader);
