// The stop command: ends the daemon that the PID file names, and deletes
// the file, but only what it can check is the user's own daemon.

#include "stop.h"

#include "pidfile.h"
#include "util.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace std::string_view_literals;

// Closes the PID file, and with it this stop's turn, before a message:
// a slow reader of the messages must not hold up the next stop, nor a
// daemon writing its file in place.
static void let_go()
{
    (void)close_range(STDERR_FILENO + 1, ~0U, 0);
}

[[noreturn]] static void nothing_to_stop()
{
    let_go();
    say(STDOUT_FILENO, " no find the process\n");
    _exit(0);
}

// Stop leaves the file and every process alone, and says why: line.
[[noreturn]] static void refuse(std::string_view line)
{
    let_go();
    say(STDOUT_FILENO, " no find the process\n");
    say(STDERR_FILENO, line);
    _exit(0);
}

// The same, for a file that cannot be opened or locked: the system's
// reason.
[[noreturn]] static void refuse_for(int error)
{
    let_go();
    say(STDOUT_FILENO, " no find the process\n");
    say_joined(STDERR_FILENO, {"vorkelin: /tmp/vorkelin.pid: "sv, strerror(error), "; not stopping\n"sv});
    _exit(0);
}

[[noreturn]] static void stopped()
{
    say(STDOUT_FILENO, "server stop...\n");
    _exit(0);
}

// Called directly: the C library's wrappers are newer than some systems.
static int pidfd_open(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Signals the process pinned by pidfd, or pid where pidfds cannot be had;
// 0 or -1 as kill(2).
static int send(int pidfd, pid_t pid, int sig)
{
    if (pidfd >= 0)
        return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
    return kill(pid, sig);
}

// A stopped daemon takes SIGTERM only once it is continued.
static int terminate(int pidfd, pid_t pid)
{
    if (pidfd >= 0) {
        if (send(pidfd, pid, SIGTERM) < 0)
            return -1;
        (void)send(pidfd, pid, SIGCONT);
        return 0;
    }
    // An unpinned number could be reused once SIGTERM has ended the daemon,
    // so SIGCONT goes first, while it still names the daemon: SIGCONT
    // cannot end it.
    (void)send(pidfd, pid, SIGCONT);
    return send(pidfd, pid, SIGTERM);
}

// failed: a look at the file failed, with errno.  unseen: a lock held on
// NFS for no process this stop can see.
enum class Verdict { signalled, stale, foreign, strange, unknown, unseen, refused, failed };

// Only ESRCH means that the process is gone; any other failure to signal
// it (a seccomp filter, a security module, a user namespace that maps
// another user's file to this one) leaves a live daemon.
static Verdict failed_signal()
{
    return errno == ESRCH ? Verdict::stale : Verdict::refused;
}

// True if /proc numbers processes as this pid namespace does: one of
// another namespace would show other processes under the same numbers.
static bool proc_is_ours()
{
    char self[16];
    char mine[16];
    ssize_t len = readlink("/proc/self", self, sizeof self);
    return len > 0 && put_decimal(mine, getpid()) - mine == len &&
           memcmp(self, mine, static_cast<size_t>(len)) == 0;
}

// Opens /proc/PID/what; -1 if /proc cannot be trusted for it.
static int open_proc(pid_t pid, std::string_view what)
{
    if (!proc_is_ours())
        return -1;
    char path[48] = "/proc/";
    char* end = put_decimal(path + sizeof "/proc/" - 1, pid);
    memcpy(end, what.data(), what.size());
    end[what.size()] = '\0';
    return open(path, O_RDONLY | O_CLOEXEC);
}

// Where pidfd_open is refused, the process's /proc directory pins it as
// well: pidfd_send_signal takes one (Linux 5.1), and fails with ESRCH once
// that process has ended, whoever has its number since.  -1 where that
// cannot be had either, which leaves kill(2), and with it the one window
// left: the daemon ending, and its number going to another process,
// between the last look at the lock's holder and the signal.
[[gnu::always_inline]] static inline int pin_by_proc(pid_t pid)
{
    int dir = open_proc(pid, ""sv);
    if (dir >= 0 && syscall(SYS_pidfd_send_signal, dir, 0, nullptr, 0) != 0) {
        close(dir);
        return -1;
    }
    return dir;
}

// The handle of the file that dirfd and name lead to, links followed;
// false with errno where it has none.
static bool handle_of(int dirfd, const char* name, int flags, Handle* handle)
{
    handle->bytes = sizeof handle->value;
    int mount_id;
    return syscall(SYS_name_to_handle_at, dirfd, name, handle, &mount_id, flags) == 0;
}

// The file stop has open, as a descriptor of another process must show it
// to be that very file: its device and number, and its handle where it has
// one, since an NFS server gives a removed file's number to the next file
// it creates, but not its handle.
struct Identity {
    struct stat seen;
    Handle handle;  // bytes 0: none to be had
};

// Whether the descriptor name of /proc/PID/fd (open on dir) leads to the
// very file of identity.
static bool leads_to(int dir, const char* name, const Identity& identity)
{
    struct stat target;
    // The descriptor's link is followed to the open file itself.
    if (fstatat(dir, name, &target, 0) != 0 || target.st_dev != identity.seen.st_dev ||
        target.st_ino != identity.seen.st_ino)
        return false;
    if (identity.handle.bytes == 0)
        return true;
    Handle handle;
    // The length and the type first, then the value.
    return handle_of(dir, name, AT_SYMLINK_FOLLOW, &handle) &&
           memcmp(&handle, &identity.handle, offsetof(Handle, value) + handle.bytes) == 0;
}

// What is left of a line, read a word at a time.
struct Words {
    const char* at;
    const char* end;
};

// The next blank-separated word, words moved past it.
static std::string_view next_word(Words& words)
{
    while (words.at < words.end && (*words.at == ' ' || *words.at == '\t'))
        ++words.at;
    const char* begin = words.at;
    while (words.at < words.end && *words.at != ' ' && *words.at != '\t')
        ++words.at;
    return {begin, static_cast<size_t>(words.at - begin)};
}

// The value of c as a digit (lower-case beyond 9), 16 if it is none.
static unsigned digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    return 16;
}

// Reads the digits (in base, 10 or 16) at p into value, p moved past them;
// false if there are none, or too many for value.
static bool take_number(const char*& p, const char* end, unsigned base, unsigned long long& value)
{
    const char* begin = p;
    value = 0;
    for (; p < end; ++p) {
        unsigned digit = digit_value(*p);
        if (digit >= base)
            break;
        if (value > (~0ULL - digit) / base)
            return false;
        value = value * base + digit;
    }
    return p > begin;
}

// The number that word is, in decimal; false unless it is all digits.
static bool number_of(std::string_view word, unsigned long long& value)
{
    const char* p = word.data();
    const char* end = p + word.size();
    return take_number(p, end, 10, value) && p == end;
}

// True if word, a lock line's "<major>:<minor>:<inode>" (the device's
// numbers in hexadecimal), is file.
static bool is_the_file(std::string_view word, const struct stat& file)
{
    const char* p = word.data();
    const char* end = p + word.size();
    unsigned long long major_number, minor_number, inode;
    return take_number(p, end, 16, major_number) && p < end && *p++ == ':' &&
           take_number(p, end, 16, minor_number) && p < end && *p++ == ':' && take_number(p, end, 10, inode) &&
           p == end && major_number == major(file.st_dev) && minor_number == minor(file.st_dev) &&
           inode == file.st_ino;
}

// True if line, one of the lock lines that /proc/PID/fdinfo keeps for the
// open file ("1: POSIX  ADVISORY  WRITE 731 00:2f:12 1073741824
// 1073741824" after "lock:\t"), is pid's write lock of the daemon's byte on
// file: a process's lock (an open file's shows OFDLCK, a whole file's
// FLOCK), of that process, on that device and inode, covering the byte.
static bool is_the_daemons_lock(std::string_view line, pid_t pid, const struct stat& file)
{
    Words words{line.data(), line.data() + line.size()};
    (void)next_word(words);  // its place in the list, "1:"
    if (next_word(words) != "POSIX"sv)
        return false;
    (void)next_word(words);  // ADVISORY (MANDATORY on kernels before 5.15)
    unsigned long long holder, start, end;
    if (next_word(words) != "WRITE"sv || !number_of(next_word(words), holder) ||
        holder != static_cast<unsigned long long>(pid) || !is_the_file(next_word(words), file))
        return false;
    auto byte = static_cast<unsigned long long>(pidfile_daemon_lock_at);
    if (!number_of(next_word(words), start) || start > byte)
        return false;
    // A lock to the end of the file shows EOF for its end.
    std::string_view last = next_word(words);
    return last == "EOF"sv || (number_of(last, end) && byte <= end);
}

// Whether the record of descriptor name in /proc/PID/fdinfo (open on
// info) shows pid's write lock of the daemon's byte on file: 1 if it does,
// 0 if not, -1 if it cannot be read.  The kernel lists there only the
// locks taken through that open file by the table of descriptors it is
// in: not those of a process that forked this one (locks are not
// inherited), nor of one that passed it the descriptor.  The NFS and CIFS
// clients and FUSE (where the filesystem leaves locks to the kernel) keep
// that record of the locks they were granted, as local filesystems do.
static int records_the_lock(int info, const char* name, pid_t pid, const struct stat& file)
{
    Fd fd{openat(info, name, O_RDONLY | O_CLOEXEC)};
    char text[4096];
    long n = fd.valid() ? read_prefix(fd.get(), text, sizeof text) : -1;
    if (n < 0)
        return -1;
    constexpr std::string_view lock = "lock:\t"sv;
    const char* end = text + n;
    for (const char* at = text; at < end;) {
        const auto* line_end = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(end - at)));
        if (line_end == nullptr)
            line_end = end;
        std::string_view line(at, static_cast<size_t>(line_end - at));
        if (line.starts_with(lock) &&
            is_the_daemons_lock({line.data() + lock.size(), line.size() - lock.size()}, pid, file))
            return 1;
        at = line_end + 1;
    }
    return 0;
}

// Whether process pid holds the daemon's lock on the very file of
// identity, as the kernel's own record of its locks shows: 1 if one of its
// descriptors leads to that file and shows that lock as pid's, 0 if none
// does, -1 if that cannot be seen.  Having the file open proves nothing:
// anyone may read it.
[[gnu::always_inline]] static inline int holds_the_lock(pid_t pid, const Identity& identity)
{
    Fd dir{open_proc(pid, "/fd"sv)};
    Fd info{open_proc(pid, "/fdinfo"sv)};
    if (!dir.valid() || !info.valid())
        return -1;
    bool unseen = false;
    alignas(dirent64) char buf[2048];
    for (;;) {
        ssize_t n = getdents64(dir.get(), buf, sizeof buf);
        if (n < 0)
            return -1;
        if (n == 0)
            return unseen ? -1 : 0;
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
            at += entry->d_reclen;
            if (entry->d_name[0] == '.' || !leads_to(dir.get(), entry->d_name, identity))
                continue;
            int recorded = records_the_lock(info.get(), entry->d_name, pid, identity.seen);
            if (recorded > 0)
                return 1;
            unseen = unseen || recorded < 0;
        }
    }
}

// The effective user of process pid, from its status in /proc; -1 if that
// cannot be read.  (The owner of /proc/PID is root for any process that
// cannot dump core, whoever it runs as.)
[[gnu::always_inline]] static inline long process_euid(pid_t pid)
{
    Fd fd{open_proc(pid, "/status"sv)};
    char status[1024];
    long n = fd.valid() ? read_prefix(fd.get(), status, sizeof status - 1) : -1;
    if (n < 0)
        return -1;
    status[n] = '\0';
    // "Uid:" is followed by the real, effective, saved and filesystem ids.
    const char* at = strstr(status, "\nUid:");
    if (at == nullptr)
        return -1;
    // strtol skips the blanks before each.
    char* end = nullptr;
    (void)strtol(at + sizeof "\nUid:" - 1, &end, 10);
    long uid = strtol(end, &end, 10);
    if (uid < 0 || end == nullptr || (*end != '\t' && *end != ' '))
        return -1;
    return uid;
}

// Sends SIGTERM to pid, pinned by pidfd (or not, where pidfds cannot be
// had), once it is known to be the daemon that holds the open file's lock:
// checked again now that the process is pinned, since if it is still alive
// after the check, the holder seen was this process, not a newer one with
// its number, and so was the process whose user was read.
static Verdict signal_pinned(pid_t pid, int pidfd, int file, Owner owner, const Identity* unvouched)
{
    bool vouched = unvouched == nullptr;
    if (!vouched) {
        int holds = holds_the_lock(pid, *unvouched);
        if (holds < 0)
            return Verdict::unknown;
        if (holds == 0)
            return pidfile_holder(file) == 0 ? Verdict::stale : Verdict::foreign;
    }
    pid_t holder = pidfile_holder(file);
    if (holder == 0)
        return Verdict::stale;
    if (vouched && holder != pid)
        return Verdict::unknown;
    if (owner == Owner::squashed) {
        long euid = process_euid(pid);
        if (euid < 0)
            return Verdict::unknown;
        if (euid != static_cast<long>(geteuid()))
            return Verdict::strange;
    }
    if (terminate(pidfd, pid) < 0)
        return failed_signal();
    // The daemon lets go of its lock as it ends, and the removal needs the
    // lock: a pidfd becomes readable once the process has ended (a /proc
    // directory at once, and the removal waits).
    if (pidfd >= 0) {
        pollfd end{pidfd, POLLIN, 0};
        (void)poll(&end, 1, 2000);
    }
    return Verdict::signalled;
}

// Sends SIGTERM to pid if it is the daemon that wrote the open PID file:
// the daemon holds the file's lock for its whole life, so a live holder
// with the file's number is that daemon, and a file nobody holds is stale,
// whoever now has its number.  A file of the anonymous user that an NFS
// export maps root to could also be any other process's of that user: it
// is the daemon only if its holder runs as root.
static Verdict signal_daemon(pid_t pid, int file, Owner owner, const Trust& trust)
{
    pid_t holder = pidfile_holder(file);
    if (holder == 0)
        return Verdict::stale;
    // On NFS a lock held for no process seen here is held on the server:
    // for another host's process, or for none, as an NFSv3 server keeps the
    // lock of a daemon that ended while it refused the unlock (its export
    // withdrawn) until its admin releases it.  To every client that lock
    // looks like any other host's, so nothing here tells the two apart.
    if (holder < 0 && trust.locks_on_a_server)
        return Verdict::unseen;
    // A holder that cannot be seen from here cannot be checked.  No lock
    // of this stop's is on that byte, so a filesystem that names the stop
    // itself as the holder cannot be believed either.
    pid_t self = getpid();
    if (holder < 0 || pid == self || holder == self)
        return Verdict::unknown;
    // Where the holder's number is the kernel's own account, a daemon that
    // holds it under another number is one of another pid namespace, whose
    // file may not be deleted.  Elsewhere the number is whatever the server
    // says; the kernel's own record of the locks of the process the file
    // names must then show that it holds the lock on this very file.
    bool vouched = trust.holder_vouched;
    if (vouched && holder != pid)
        return Verdict::foreign;
    Identity identity;
    if (!vouched && fstat(file, &identity.seen) != 0)
        return Verdict::failed;
    if (!vouched && !handle_of(file, "", AT_EMPTY_PATH, &identity.handle))
        identity.handle.bytes = 0;
    const Identity* unvouched = vouched ? nullptr : &identity;

    Fd pidfd{pidfd_open(pid)};
    if (pidfd.valid())
        return signal_pinned(pid, pidfd.get(), file, owner, unvouched);
    if (errno == ESRCH && vouched)
        return Verdict::stale;
    // A held lock with no process here under the file's number (none, or
    // a thread's number: EINVAL, or ENOENT on newer kernels) is a daemon
    // elsewhere, unless it has just ended.
    if (!vouched && (errno == ESRCH || errno == EINVAL || errno == ENOENT))
        return pidfile_holder(file) == 0 ? Verdict::stale : Verdict::foreign;
    // Kernels before 5.3 have no pidfd_open, and seccomp profiles older
    // than the call refuse it with EPERM, which it never gives by itself.
    if (errno == ENOSYS || errno == EPERM) {
        Fd dir{pin_by_proc(pid)};
        return signal_pinned(pid, dir.get(), file, owner, unvouched);
    }
    return Verdict::unknown;
}

[[noreturn]] static void refuse_locked()
{
    refuse("vorkelin: /tmp/vorkelin.pid is locked by another process; not stopping\n"sv);
}

// True if the file open on fd holds text still: what the stop read of it.
// Read under the daemon's lock, the content is the server's own on NFS,
// whose client checks its cache as it takes a lock.
static bool holds_still(int fd, std::string_view text)
{
    char buf[pidfile_prefix];
    long n = pidfile_read_prefix(fd, buf);
    return n >= 0 && std::string_view(buf, static_cast<size_t>(n)) == text;
}

// Takes the daemon's lock, which only a remover of the file holds, deletes
// the file and closes it, then says on standard error what the user could
// not otherwise know: removed, the line for a file naming no process or a
// stale one (none for a daemon just signalled), or, should the deletion
// fail, failed and the reason.  Readers alone can keep that lock, only once
// the daemon has ended: the file then stays, which a stop that ended the
// daemon says as a failed deletion, and any other as a refusal.  So it does
// where the daemon just signalled (for which removed is empty) has not let
// go of it in time.  False, with the file left open, if a daemon or another
// stop holds the lock of a file no daemon was signalled for, or if that file
// no longer holds text, what the verdict was of (a daemon that wrote its
// line since and is, for now, without its lock): the stop starts over.
static bool remove_and_report(int fd, std::string_view text, std::string_view removed, std::string_view failed)
{
    int taken = pidfile_take(fd);
    bool signalled = removed.empty();
    if (taken == 0 && !signalled)
        return false;
    if (taken == 1 && !signalled && !holds_still(fd, text))
        return false;
    bool kept = taken == 0 || (taken < 0 && (errno == EAGAIN || errno == EACCES));
    if (kept && !signalled)
        refuse_locked();
    // Opened only for reading, on a read-only /tmp: nothing can be removed,
    // and the removal says so.
    if (taken < 0 && !kept && errno != EBADF)
        refuse_for(errno);
    bool gone = !kept && pidfile_remove(fd);
    const char* why = strerror(errno);
    // Unlocked before reporting: a slow reader of the messages must not
    // hold up the next stop.
    close(fd);
    if (gone)
        say(STDERR_FILENO, removed);
    else
        say_joined(STDERR_FILENO, {failed, why, "\n"sv});
    return true;
}

[[noreturn]] static void refuse_stranger()
{
    refuse("vorkelin: /tmp/vorkelin.pid is not a regular file owned by you; not stopping\n"sv);
}

// Opens the file to act on and takes this stop's turn on it (unless readers
// alone hold it), or ends the stop: no file, or not the user's own; -1 if
// the file went as it was looked at, and the stop starts over.  It is
// opened for writing only once it is known to be the user's own, and judged
// again then, since the entry may have changed.  On a read-only /tmp
// nothing can be removed, so no turn is needed, and the file is read
// through the first descriptor.
static int open_own_file(Owner& owner)
{
    Fd opened{pidfile_open()};
    if (!opened.valid() && errno == ENOENT)
        nothing_to_stop();
    // A link (ELOOP) or socket (ENXIO) cannot be opened; neither is a file.
    if (!opened.valid() && errno != ELOOP && errno != ENXIO)
        refuse_for(errno);
    owner = opened.valid() ? pidfile_owner(opened.get()) : Owner::other;
    if (owner == Owner::unknown && pidfile_vanished(errno))
        return -1;
    if (owner == Owner::unknown)
        refuse_for(errno);
    if (owner == Owner::other)
        refuse_stranger();

    Fd writable{pidfile_reopen()};
    if (!writable.valid() && errno == EROFS)
        return opened.release();
    if (!writable.valid() && errno == ENOENT)
        nothing_to_stop();
    if (!writable.valid())
        refuse_for(errno);
    Owner again = pidfile_owner(writable.get());
    if (again == Owner::unknown && pidfile_vanished(errno))
        return -1;
    if (again == Owner::unknown)
        refuse_for(errno);
    if (again != owner)
        refuse_stranger();
    // Closing any descriptor of the file drops the locks taken through
    // another, so the first goes before the turn is taken.
    close(opened.release());
    if (!pidfile_take_turn(writable.get())) {
        if (errno == EAGAIN || errno == EACCES)
            refuse_locked();
        // No locks can be had here at all (ENOLCK, say): nothing can be
        // checked.
        refuse_for(errno);
    }
    return writable.release();
}

// True if a process holds the file's daemon lock and text, what was read of
// the file, could still become that holder's line: a daemon that has just
// created it in place, and is writing it.  Judged on what was read, which
// is what the stop acts on; a file that names its holder already is its
// daemon's, whatever follows, and is acted on at once, as the daemon's own
// check keeps it.
static bool being_written(int fd, std::string_view text)
{
    pid_t holder = pidfile_holder(fd);
    return holder > 0 && pidfile_line_begun(text, holder);
}

// A file that names no process can never name a daemon, and would block
// every start, unless a daemon that has just created it in place holds
// its lock.  Returns only if the stop must start over.
static void clear_nameless(int fd, std::string_view text)
{
    // A daemon writing in place may have locked its file, or written its
    // line, since it was read: then the stop starts over.
    if (pidfile_holder(fd) != 0) {
        char buf[pidfile_prefix];
        long n = pidfile_read_prefix(fd, buf);
        std::string_view now(buf, n < 0 ? 0 : static_cast<size_t>(n));
        if (n < 0 || pidfile_parse(now) != 0 || being_written(fd, now))
            return;
        refuse("vorkelin: /tmp/vorkelin.pid cannot be checked; not stopping\n"sv);
    }
    if (remove_and_report(fd, text, "vorkelin: /tmp/vorkelin.pid names no process; removed\n"sv,
            "vorkelin: /tmp/vorkelin.pid names no process; could not be removed: "sv))
        nothing_to_stop();
}

enum class Watch { free, held, readers, changed, failed };

// The locks anyone but this process holds on the daemon's byte of the file
// open on fd: F_WRLCK if a writer does, F_RDLCK if readers alone do,
// F_UNLCK if none; -1 with errno if that cannot be tested.
static int locks_on_daemon_byte(int fd)
{
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = pidfile_daemon_lock_at;
    lock.l_len = 1;
    return fcntl(fd, F_GETLK, &lock) == 0 ? lock.l_type : -1;
}

// The monotonic clock in milliseconds; -1, with errno, where it cannot be
// read (a seccomp filter that refuses the call where the vDSO is not used).
static long long monotonic_ms()
{
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return -1;
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Watches the daemon's byte of the file open on fd, which holds text, for
// longer than a live daemon that lost its lock takes to take it back (its
// heartbeat tests and asserts it once a second: 2.5 s hold two whole
// heartbeats where a check takes under a quarter of a second).  free:
// nobody locked it meanwhile and the path names the file, which holds text
// still; held: a writer (a daemon, a stop) took it; readers: a read lock was
// seen, which keeps a live daemon from its lock as well as from a stop;
// changed: the path names another file or none, or the file holds another
// text; failed: a test failed, with errno.  It looks every 250 ms: a reader
// that locks and lets go between two looks, at each of a daemon's
// heartbeats, goes unseen.
static Watch watch_free_byte(int fd, std::string_view text)
{
    timespec pause{0, 250'000'000};
    long long began = monotonic_ms();
    if (began < 0)
        return Watch::failed;
    for (;;) {
        int locks = locks_on_daemon_byte(fd);
        if (locks < 0)
            return Watch::failed;
        if (locks == F_WRLCK)
            return Watch::held;
        if (locks == F_RDLCK)
            return Watch::readers;
        if (!pidfile_names(fd))
            return Watch::changed;
        long long now = monotonic_ms();
        if (now < 0)
            return Watch::failed;
        if (now > began + 2500)
            break;
        nanosleep(&pause, nullptr);
    }
    return holds_still(fd, text) ? Watch::free : Watch::changed;
}

enum class Proof { gone, again, local_locks, readers, failed };

// Whether the free lock of a file whose daemon signal_daemon found gone is
// proof of that: only where every holder's lock would be seen, and no live
// daemon can be without it for long.  Where this kernel keeps the locks, a
// daemon holds its own from before its file has a name until it ends; on a
// server, a live daemon can be without it for a while (a lease lost, a lock
// dropped, a reader that read-locked the byte meanwhile), and takes it back
// at its next heartbeat.  gone: proven; again: a writer took the byte, or
// the file changed, and the stop starts over; local_locks: the mount keeps
// its locks on this client, where another client's are never seen;
// readers: a read lock on the byte; failed: with errno.
static Proof prove_gone(int fd, std::string_view text, const Trust& trust)
{
    if (trust.holder_vouched)
        return Proof::gone;
    if (!trust.locks_shared)
        return Proof::local_locks;
    switch (watch_free_byte(fd, text)) {
    case Watch::free:
        return Proof::gone;
    case Watch::readers:
        return Proof::readers;
    case Watch::failed:
        return Proof::failed;
    case Watch::held:
    case Watch::changed:
        break;
    }
    return Proof::again;
}

// Signals the daemon that the file open on fd, which holds text, names and
// deletes the file, or says why not.  Returns only if the stop must start
// over.
static void act_on(pid_t pid, std::string_view text, int fd, Owner owner)
{
    // What the filesystem's answers prove, read once for both verdicts.
    Trust trust = pidfile_trust(fd);
    Verdict verdict = signal_daemon(pid, fd, owner, trust);
    if (verdict == Verdict::failed)
        refuse_for(errno);
    if (verdict == Verdict::foreign)
        refuse("vorkelin: /tmp/vorkelin.pid is held by a process it does not name; not stopping\n"sv);
    if (verdict == Verdict::strange)
        refuse_stranger();
    if (verdict == Verdict::unknown)
        refuse("vorkelin: /tmp/vorkelin.pid names a process that cannot be checked; not stopping\n"sv);
    if (verdict == Verdict::unseen)
        refuse("vorkelin: /tmp/vorkelin.pid is locked on the NFS server for no process here; not stopping\n"sv);
    if (verdict == Verdict::refused)
        refuse("vorkelin: /tmp/vorkelin.pid names a process that cannot be signalled; not stopping\n"sv);
    bool stale = verdict == Verdict::stale;
    Proof proof = stale ? prove_gone(fd, text, trust) : Proof::gone;
    if (proof == Proof::failed)
        refuse_for(errno);
    if (proof == Proof::local_locks)
        refuse(
            "vorkelin: /tmp/vorkelin.pid: /tmp is mounted to keep its locks on this client (nolock, local_lock=, nobrl): a free lock proves no daemon gone; not stopping\n"sv);
    if (proof == Proof::readers)
        refuse(
            "vorkelin: /tmp/vorkelin.pid is read-locked by another process while its daemon may be running; not stopping\n"sv);
    if (proof == Proof::again)
        return;
    // The daemon signalled lets go of its lock as it ends, and the removal
    // waits for that.
    if (remove_and_report(fd, text, stale ? "vorkelin: /tmp/vorkelin.pid was stale; removed\n"sv : ""sv,
            stale ? "vorkelin: /tmp/vorkelin.pid was stale; could not be removed: "sv
                  : "vorkelin: /tmp/vorkelin.pid could not be removed: "sv))
        stopped();
}

// The path lies in a directory where anyone can put anything, so only the
// user's own regular file is believed, and only the file that was read is
// deleted, by the holder of its daemon's lock alone.
[[noreturn]] void stop()
{
    // A file still being written is waited for, about two seconds at most,
    // which a durable write to a network filesystem can take; so is one
    // whose lock another stop holds to remove it.
    timespec pause{0, 20'000'000};
    for (int tries = 1;; ++tries) {
        Owner owner = Owner::other;
        Fd fd{open_own_file(owner)};
        bool named = fd.valid() && pidfile_names(fd.get());
        // Another stop, or someone else, got to the file first.
        if (!named && fd.valid() && errno == ENOENT)
            nothing_to_stop();
        // The file went as it was looked at: the path is looked at again.
        if (!named && pidfile_vanished(errno) && tries < 100) {
            nanosleep(&pause, nullptr);
            continue;
        }
        if (!named)
            refuse_for(errno);
        // One reading: what names the process is what is judged being
        // written.
        char buf[pidfile_prefix];
        long n = pidfile_read_prefix(fd.get(), buf);
        if (n < 0)
            refuse("vorkelin: /tmp/vorkelin.pid cannot be read; not stopping\n"sv);
        std::string_view text(buf, static_cast<size_t>(n));
        pid_t pid = pidfile_parse(text);
        bool writing = being_written(fd.get(), text);
        if (writing && tries == 100)
            refuse("vorkelin: /tmp/vorkelin.pid is still being written; not stopping\n"sv);
        if (!writing) {
            if (pid == 0)
                clear_nameless(fd.get(), text);
            else
                act_on(pid, text, fd.get(), owner);
            if (tries == 100)
                refuse_locked();
        }
        close(fd.release());
        nanosleep(&pause, nullptr);
    }
}
