// What the mount table says of the filesystem a file lives on.
#pragma once

// The option by which the mount of the file or directory open on fd keeps
// its byte-range locks on this client alone, where it does: "nolock",
// "local_lock=all" or "local_lock=posix" on NFS, "nobrl" on CIFS.  Another
// client's locks on the same file are then never seen here, nor this
// client's there.  nullptr where the locks reach the server, where the
// filesystem is neither, or where the mount table cannot be read.
const char* mount_keeps_locks_local(int fd);
