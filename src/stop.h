// The stop command.
#pragma once

// Ends the daemon that the PID file names and deletes the file, or says
// why not.  Never returns: every outcome ends the process with status 0.
[[noreturn]] void stop();
