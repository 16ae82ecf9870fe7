// The PID file: the one record that ties a stop to the daemon it ends.
#pragma once

#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

inline constexpr char pidfile_dir[] = "/tmp";
inline constexpr char pidfile_path[] = "/tmp/vorkelin.pid";

// True if anything the path leads to exists, links followed.
bool pidfile_exists();

// Registers pid: the file appears at the path complete ("<pid>\n", mode
// 0644 under a zero umask) or not at all, and never replaces or follows
// anything already there.  A failure leaves nothing behind.  Where /tmp
// cannot hold an unnamed file, the file also has a temporary name,
// pidfile_path.<pid>, for as long as the daemon lives.  Returns a descriptor that holds a write lock on
// the file for as long as it stays open, or -1: the lock is how stop knows
// that the process the file names is still the one that wrote it.
int pidfile_create(pid_t pid);

// The process named by text, the start of a PID file: blanks skipped, an
// optional sign, decimal digits, anything after them ignored.  0 unless the
// value is a single process id (1..INT_MAX).  When complete is false the
// text is only a prefix of the file, and digits that reach its end may go
// on beyond it, so they name nothing.
pid_t parse_pid(std::string_view text, bool complete);

// Opens the path for reading without following a link or blocking on a
// FIFO or device; -1 with errno on failure.
int pidfile_open();

// True if the open file is a regular file owned by the effective user with
// at most two links.
bool pidfile_trusted(int fd);

// The descriptor through which to test the lock of the daemon pid, which
// the open file names: fd itself if the file is linked nowhere else, a new
// descriptor if it is also linked at the temporary name the daemon gives
// it where /tmp has no unnamed files, -1 if it has any other second name.
// Some FUSE filesystems keep a lock to the name it was taken through.
int pidfile_registration(int fd, pid_t pid);

// The file open on fd, opened again through the temporary name of the
// daemon pid; -1 if that name is not the file.
int pidfile_open_temporary(int fd, pid_t pid);

// Takes the stop lock on the open file, waiting about a second at most,
// since anyone who can read the file can hold it.
bool pidfile_lock(int fd);

// True if the path still names the file open on fd.
bool pidfile_names(int fd);

// The process the open file names, 0 if it names none, -1 on a read error.
pid_t pidfile_read(int fd);

// The process holding the registration lock of the open file, as this pid
// namespace numbers it; 0 if none holds it, -1 if the holder cannot be seen
// from here or the lock cannot be tested.
pid_t pidfile_holder(int fd);

// Deletes the path, but only while it names the file open on fd.
void pidfile_remove(int fd);

// Deletes the temporary name of the daemon pid, but only while it names
// the file open on fd.
void pidfile_remove_temporary(int fd, pid_t pid);
