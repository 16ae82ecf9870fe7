// The PID file: the one record that ties a stop to the daemon it ends.
#pragma once

#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

inline constexpr char pidfile_dir[] = "/tmp";
inline constexpr char pidfile_path[] = "/tmp/vorkelin.pid";

// The daemon's lock and the stops' turn are one byte each, far beyond
// anything a stop reads.  SMB enforces byte-range locks on reads, so no
// lock may cover the content; and NFS and SMB emulate flock(2) with a lock
// on the whole file, which would collide with the daemon's, so stops take
// turns on a byte of their own.  A lock beyond the end of a file is
// allowed everywhere.
inline constexpr off_t pidfile_daemon_lock_at = off_t{1} << 30;
inline constexpr off_t pidfile_turn_lock_at = pidfile_daemon_lock_at + 1;

// True if anything the path leads to exists, links followed.
bool pidfile_exists();

// How the heartbeat can learn what happened to the file: here, where this
// kernel keeps it; from an NFS server, which keeps its lock; by asking an
// SMB server what its path names; or, anywhere else, by looking.  Unseen:
// nowhere in time (SMB1), where no daemon registers.
enum class Where : unsigned char { local, nfs, smb, elsewhere, unseen };

// A file handle (struct file_handle with its room), which on NFS names a
// file exactly: a server gives the number of a file another client
// removed to the next one it creates, but not the handle, which carries
// the inode's generation.
struct Handle {
    unsigned int bytes;
    int type;
    unsigned char value[128];
};

// What the daemon keeps of its file from one heartbeat to the next.
struct Registration {
    struct stat seen;                // the file as last looked at
    unsigned long long id;           // smb: the server's number of the file
    unsigned long long change_time;  // smb: the server's, as last asked
    Handle handle;                   // nfs: its handle, where it has one
    pid_t pid;                       // the daemon's, which the file names
    char line[12];                   // what it holds: "<pid>\n"
    unsigned char length;            // of line
    Where where;                     // pidfile_where
    unsigned char partly_written;    // heartbeats in a row that found only a beginning of line
};

// Registers pid under the path, its one name: "<pid>\n", mode 0644 under a
// zero umask, never replacing or following anything already there, and on
// stable storage before it can be read (a network filesystem can accept a
// write it later loses for want of space).  A failure leaves nothing
// behind but a file that a stop holds to remove.  Returns a descriptor that
// holds the daemon's lock on the file for as long as it stays open, or -1:
// the lock is how stop knows that the process the file names is still the
// one that wrote it.  Fills in the registration's seen (what the
// descriptor's fstat gave) and line.  Where what the path names could not
// be seen within two heartbeats (/tmp on SMB1), nothing is created: -1,
// with EOPNOTSUPP and the registration's where unseen.
int pidfile_create(pid_t pid, Registration* registration);

// What an answer about the file open on fd proves, by where the file
// lives: the one table of what is trusted where, which stop reads once for
// each file it acts on, and whose where the daemon keeps from its
// registration on (docs/pidfile.md, "What is trusted where").
struct Trust {
    // How the heartbeat learns what happened to the file.
    Where where;
    // The lock holder's number that fcntl(2) reports is this kernel's own
    // account of a local process, and a live daemon is never without its
    // lock: a local filesystem.  Elsewhere (NFS, CIFS, FUSE) a server or
    // another client answers, CIFS even naming the caller for a lock held
    // elsewhere; only the kernel's record of a process's own locks
    // (/proc/PID/fdinfo) proves it the holder, and a live daemon may be
    // without its lock until its next heartbeat takes it back.
    bool holder_vouched;
    // A lock held for no process of this client may be another host's, or
    // one that the server kept for a process gone: NFS.
    bool locks_on_a_server;
    // Every holder's lock would be seen here: not a mount that keeps its
    // locks on this client (NFS's nolock or local_lock=, CIFS's nobrl).
    bool locks_shared;
};

Trust pidfile_trust(int fd);

// Where the registered file open on fd lives, for its heartbeat's check,
// with what that needs of the file filled in.  Known once, at registration.
Where pidfile_where(int fd, Registration* registration);

enum class Standing { held, gone, unproven };

// How the daemon's registration on fd stands, checked once a heartbeat,
// ending it only on proof: held; gone, when the path no longer names its
// file (removed, replaced, renamed, as the server says now on NFS and
// SMB), the file no longer names it as stop reads it (rewritten with
// another number or none, or left with only a beginning of its line for
// five heartbeats), or another process holds its lock (an NFS server that dropped it for a lease that
// expired, and gave it to another); unproven, with errno, when what was
// seen proves neither (an export briefly away, a soft mount's timeout, a
// descriptor dead after a lease loss).  On NFS, where the lock could not
// be asserted and nobody else holds it, fd has been replaced by a fresh
// descriptor of the same file and the lock taken again, or that failed
// unproven.  The path is looked at every heartbeat; the content is read
// where the file's change time says something happened to it, or when
// look_at_path.  While it is held, the
// file's times are renewed when a_day_passed, or when one was set back by
// a day or more, so that no cleaner of /tmp takes it for a leftover.  The
// file names the daemon as stop reads it (pidfile_parse): its line, but
// also its number with blanks and blank lines before it, text after it, or
// no newline, so that any form stop would act on keeps the daemon.
Standing pidfile_standing(int& fd, Registration& registration, bool look_at_path, bool a_day_passed);

// The process named by text, the start of a PID file: blanks skipped, an
// optional sign, decimal digits, anything after them ignored.  0 unless the
// value is a single process id (1..INT_MAX).  When complete is false the
// text is only a prefix of the file, and digits that reach its end may go
// on beyond it, so they name nothing.
pid_t parse_pid(std::string_view text, bool complete);

// Only the first 4 KiB of a PID file are read: the daemon writes at most 11
// bytes, and a bounded prefix keeps a huge file from costing time or memory.
inline constexpr unsigned long pidfile_prefix = 4096;

// Reads the start of the open file, whatever its offset, into buf, which
// has room for pidfile_prefix bytes; the length read, or -1 on a read error.
long pidfile_read_prefix(int fd, char* buf);

// The process that text, the start of a file as pidfile_read_prefix read
// it, names: the one reading of the file, by the daemon's check and by
// stop alike.
pid_t pidfile_parse(std::string_view text);

// True if text, the start of a file as read, could still become pid's line
// "<pid>\n" (it is empty, or a beginning of that line) but does not name pid
// yet: a writer of that line may be half-way.  "73" of "731\n" could; "731"
// names 731 already, and " 731" or "99" never becomes that line.
bool pidfile_line_begun(std::string_view text, pid_t pid);

// Opens the path for reading without following a link or blocking on a
// FIFO or device; -1 with errno on failure.
int pidfile_open();

enum class Owner { user, squashed, other, unknown };

// Whose the file open on fd is, for stop: the user's own regular file
// linked only at the path (or already unlinked by another stop); on an NFS
// export that maps root to its anonymous user, root's own file belongs to
// that user (squashed); anything else is someone else's; unknown, with
// errno, when the file or its filesystem cannot be examined.
Owner pidfile_owner(int fd);

// Opens the path again, for reading and writing, without following a link
// or blocking: NFS grants a write lock only through a descriptor open for
// writing.  -1 with errno on failure; EROFS means that the file can be read
// but neither locked for writing nor removed.
int pidfile_reopen();

// Takes the turn of one stop at a time on the open file (a lock beside the
// daemon's, never on it), waiting about a second at most.  Anyone who can
// read the file can hold it with a read lock, and no stop takes one: then
// the stop goes on without it, which only its order needs.  False with
// errno: EAGAIN or EACCES if another stop holds it, another if locks
// cannot be had here at all.
bool pidfile_take_turn(int fd);

// True if the path still names the file open on fd; false with errno
// ENOENT if it names another file or nothing, another errno if that cannot
// be told.
bool pidfile_names(int fd);

// The process the open file names, 0 if it names none, -1 on a read error.
pid_t pidfile_read(int fd);

// The process holding the daemon's lock on the open file, as this pid
// namespace numbers it; 0 if none holds it, -1 if the holder cannot be seen
// from here or the lock cannot be tested.
pid_t pidfile_holder(int fd);

// Takes the daemon's lock on the open file for a stop that removes it: only
// the holder of that lock unlinks the file, which no reader can take from
// it.  An open file's lock (F_OFD_SETLK), which shows no process's number,
// so that the stop never passes for the daemon of a file that names it.
// Waits about a second at most.  1 if taken; 0 if a writer holds it (a
// daemon, another stop); -1 with errno otherwise: EAGAIN or EACCES if
// readers kept it, EBADF if the file is open only for reading.
int pidfile_take(int fd);

// True if error, from a look through a descriptor of the file, says that
// the file was removed meanwhile: FUSE (a union filesystem whose branch
// lost it) and NFS give ENOENT or ESTALE for it rather than no link.
bool pidfile_vanished(int error);

// Deletes the path, but only while it names the file open on fd; false
// with errno if the deletion failed, true if the path names another file
// or nothing.  The caller holds the daemon's lock on it.
bool pidfile_remove(int fd);
