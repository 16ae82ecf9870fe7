// What the mount table says of the filesystem a file lives on.
#pragma once

// True if the mount of the file or directory open on fd keeps its
// byte-range locks on this client alone: NFS mounted "nolock",
// "local_lock=all" or "local_lock=posix", CIFS mounted "nobrl".  Another
// client's locks on the same file are then never seen here, nor this
// client's there.  False where the locks reach the server, on any other
// filesystem, and where the mount table cannot be read.
bool mount_keeps_locks_local(int fd);

// True if the mount of the file or directory open on fd is CIFS speaking
// SMB1 ("vers=1.0"), whatever its client answers to a query it has no
// SMB1 request for.
bool mount_is_smb1(int fd);
