#include "pidfile.h"

#include "mounts.h"
#include "util.h"

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

bool pidfile_exists()
{
    return access(pidfile_path, F_OK) == 0;
}

static bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// fstat(2), but with an empty path of the program's own: the C library's
// lies on a page of its read-only data that the daemon would map for it
// alone.
static int stat_open_file(int fd, struct stat* st)
{
    return fstatat(fd, "", st, AT_EMPTY_PATH);
}

// True if the path names the file open on fd, whose fstat goes to *file;
// false with errno as pidfile_names gives it.
static bool names(int fd, struct stat* file)
{
    struct stat at_path;
    if (stat_open_file(fd, file) != 0 || lstat(pidfile_path, &at_path) != 0)
        return false;
    if (same_file(*file, at_path))
        return true;
    errno = ENOENT;
    return false;
}

bool pidfile_names(int fd)
{
    struct stat file;
    return names(fd, &file);
}

// Runs the fcntl(2) lock command cmd with a lock of type on the one byte
// at.  For F_GETLK, *holder is the process whose lock conflicts: 0 if none,
// -1 if its number cannot be seen from this pid namespace.
[[gnu::always_inline]] static inline bool byte_lock(int fd, int cmd, short type, off_t at, pid_t* holder = nullptr)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = at;
    lock.l_len = 1;
    if (fcntl(fd, cmd, &lock) != 0)
        return false;
    if (holder != nullptr)
        *holder = lock.l_type == F_UNLCK ? 0 : lock.l_pid > 0 ? lock.l_pid : -1;
    return true;
}

static bool lock_byte(int fd, off_t at)
{
    return byte_lock(fd, F_SETLK, F_WRLCK, at);
}

// Anyone who can read the file can hold a read lock on the byte, so the
// wait is bounded.  cmd is F_SETLK, or F_OFD_SETLK for an open file's lock.
static bool lock_byte_waiting(int fd, off_t at, int cmd = F_SETLK)
{
    timespec pause{0, 10'000'000};
    for (int tries = 0; tries < 100; ++tries) {
        if (byte_lock(fd, cmd, F_WRLCK, at))
            return true;
        if (errno != EAGAIN && errno != EACCES)
            return false;
        nanosleep(&pause, nullptr);
    }
    return false;
}

// The daemon's own reads of its file leave its access time alone: a
// cleaner of /tmp that ages files by it must see what others did.  Set
// after the open, since an open with O_NOATIME that the owner check
// refuses (a CIFS mount's files belong to its uid=) would leave a file
// created in place behind; refused, reads just set the time.  The other
// status flags (O_NONBLOCK) stay as they were opened.
static void keep_access_time(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)fcntl(fd, F_SETFL, flags | O_NOATIME);
}

// Gives the unnamed file open on fd the PID file's name.  linkat never
// replaces an entry, so whatever stands at the path is left as it was.
static bool link_into_place(int fd)
{
    if (linkat(fd, "", AT_FDCWD, pidfile_path, AT_EMPTY_PATH) == 0)
        return true;
    // Without CAP_DAC_READ_SEARCH, kernels before 6.10 refuse an empty path
    // (ENOENT); the descriptor's /proc link names the same file.
    if (errno == EEXIST)
        return false;
    char link[32] = "/proc/self/fd/";
    char* end = link + sizeof "/proc/self/fd/" - 1;
    *put_decimal(end, fd) = '\0';
    return linkat(AT_FDCWD, link, AT_FDCWD, pidfile_path, AT_SYMLINK_FOLLOW) == 0;
}

// An O_TMPFILE file has no name until it is complete and locked, so no
// reader can see it half-written and a daemon killed half-way leaves
// nothing.  -1 with errno on failure.
static int create_unnamed(std::string_view line, struct stat* file)
{
    Fd fd{open(pidfile_dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0644)};
    if (fd.valid())
        keep_access_time(fd.get());
    if (!fd.valid() || !lock_byte(fd.get(), pidfile_daemon_lock_at) || !write_all(fd.get(), line) ||
        fdatasync(fd.get()) != 0 || stat_open_file(fd.get(), file) != 0 || !link_into_place(fd.get()))
        return -1;
    return fd.release();
}

// True if errno says that an unnamed file cannot be used here, rather than
// that no file can: the filesystem has no O_TMPFILE (EISDIR before Linux
// 3.11), or the file cannot be given a name because neither an empty path
// nor /proc can be used (ENOENT).
static bool unnamed_unsupported()
{
    return errno == EOPNOTSUPP || errno == EISDIR || errno == ENOENT;
}

// Where there are no unnamed files: the file is created at the path itself
// (never replacing or following anything), the owner's alone until it is
// locked, written and its name checked, so that no reader can lock its
// byte first.  Exclusive creation is all it needs of the filesystem: no
// second name, no link(2).  A stop meanwhile finds it empty: locked, it
// waits for the daemon; unlocked, it is the leftover of a daemon that died
// before it could lock it, or this daemon just before, and the stop takes
// the lock to remove it, which the daemon then finds taken.  Kept out of
// the common path's pages.
[[gnu::cold, gnu::noinline]] static int create_in_place(std::string_view line, struct stat* file)
{
    Fd fd{open(pidfile_path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (!fd.valid())
        return -1;
    keep_access_time(fd.get());
    // Where the mode is not the file's own (CIFS's file_mode=, exFAT), a reader
    // may get in first, and let go.
    bool mine = lock_byte_waiting(fd.get(), pidfile_daemon_lock_at);
    // Readable by all once its byte is locked, before it holds a line: no
    // one sees the mode change after "server start...".  Where modes
    // cannot be set (exFAT), the filesystem's own stays.  Called
    // directly: one symbol less to bind.
    if (mine)
        (void)syscall(SYS_fchmod, fd.get(), 0644);
    // Where locks fail altogether (ENOLCK: an NFS client without its lock
    // daemon), no stop can take the lock either.
    bool no_locks = !mine && errno != EAGAIN && errno != EACCES;
    // NFS and CIFS acknowledge a write into the client's cache, and a full
    // export loses it at writeback: only fdatasync reports that.
    if (mine && write_all(fd.get(), line) && fdatasync(fd.get()) == 0 && names(fd.get(), file))
        return fd.release();
    // The path is unlinked only under the lock: a stop that holds it may
    // have checked this empty file, unlocked a moment ago, and be about to
    // unlink it, which must not then reach a file another start has
    // registered since.  Without the lock the empty file stays, for that
    // stop to remove; without any locks it would stay for ever.
    int error = errno;
    if (mine || no_locks)
        pidfile_remove(fd.get());
    errno = error;
    return -1;
}

static bool ask_smb_server(int fd, unsigned long long* id, unsigned long long* change_time);
static uint32_t filesystem_kind(int fd);

// True where /tmp is on SMB1: its client refuses the SMB2 query of what a
// path names (EOPNOTSUPP), and its own lookups are all there is, which
// believe a cached name for as long as it holds an oplock on the file, and
// show a name another client deleted for as long as the file stays open.
// Asked of /tmp, before anything is created.  Only where no unnamed file
// can be made: no network filesystem makes one.
[[gnu::cold, gnu::noinline]] static bool on_smb1()
{
    Fd dir{open(pidfile_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!dir.valid())
        return false;
    uint32_t kind = filesystem_kind(dir.get());
    if (kind != SMB2_SUPER_MAGIC && kind != CIFS_SUPER_MAGIC)
        return false;
    unsigned long long id, change_time;
    if (!ask_smb_server(dir.get(), &id, &change_time) && errno == EOPNOTSUPP)
        return true;
    // Debian 13's 6.12 answers otherwise where SMB1's Unix extensions are
    // on: the mount's own options tell.
    return mount_is_smb1(dir.get());
}

int pidfile_create(pid_t pid, Registration* registration)
{
    registration->pid = pid;
    char* end = put_decimal(registration->line, pid);
    *end++ = '\n';
    registration->length = static_cast<unsigned char>(end - registration->line);
    std::string_view content(registration->line, registration->length);
    int fd = create_unnamed(content, &registration->seen);
    if (fd >= 0 || !unnamed_unsupported())
        return fd;
    if (on_smb1()) {
        registration->where = Where::unseen;
        errno = EOPNOTSUPP;
        return -1;
    }
    return create_in_place(content, &registration->seen);
}

// True if t is more than a day before later.  The owner may set a time to
// anything a time_t holds, so the difference is taken only where it is
// positive, and unsigned, which holds it whole.
static bool a_day_before(const timespec& t, const timespec& later)
{
    return later.tv_sec > t.tv_sec &&
           static_cast<unsigned long long>(later.tv_sec) - static_cast<unsigned long long>(t.tv_sec) > 86400;
}

static bool same_time(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Makes NFS ask its server for the attributes of what dirfd and path name,
// whatever its caches (actimeo, a delegation's answers): what a stat then
// gives is the server's, and a directory that changed has its names looked
// up again.
// Called directly: the C library's wrapper would be one more symbol to
// bind, and one more page of the program's headers.
[[gnu::always_inline]] static inline void ask_server(int dirfd, const char* path, int flags)
{
    struct statx attributes;
    (void)syscall(
        SYS_statx, dirfd, path, flags | AT_STATX_FORCE_SYNC, STATX_INO | STATX_NLINK | STATX_CTIME, &attributes);
}

// True if a process other than this one holds the daemon's lock on fd for
// writing: only a stop or another daemon can.  A read lock, which anyone
// who can read the file may take once the lock is gone, proves nothing.
[[gnu::always_inline]] static inline bool another_holds(int fd)
{
    pid_t holder = 0;
    return byte_lock(fd, F_GETLK, F_RDLCK, pidfile_daemon_lock_at, &holder) && holder != 0;
}

// Takes the daemon's lock on fd: held, or gone where another process
// holds it, or unproven, with errno, where the refusal proves neither.
[[gnu::always_inline]] static inline Standing take_daemon_lock(int fd)
{
    if (lock_byte(fd, pidfile_daemon_lock_at))
        return Standing::held;
    int error = errno;
    if (another_holds(fd))
        return Standing::gone;
    errno = error;
    return Standing::unproven;
}

enum class Content { line, other, beginning, unread };

// What the file open on fd holds, read as stop reads it: the daemon's
// number (line), in whatever form stop would act on; something naming
// another process or none; only a beginning of the daemon's line, or
// nothing, as while a writer that truncated it has yet to write it again;
// or unread, with errno.  Out of line, so that its 4 KiB are on the stack
// only at the heartbeats that read the file.
[[gnu::noinline]] static Content content(int fd, const Registration& registration)
{
    char buf[pidfile_prefix];
    long n = pidfile_read_prefix(fd, buf);
    if (n < 0)
        return Content::unread;
    std::string_view text(buf, static_cast<size_t>(n));
    if (pidfile_parse(text) == registration.pid)
        return Content::line;
    return pidfile_line_begun(text, registration.pid) ? Content::beginning : Content::other;
}

// A fresh descriptor of the registered file, and its lock taken again,
// where the old descriptor may be dead (an NFS client that lost its state
// with its lease).  The old one is closed first: closing any descriptor of
// the file drops this process's locks on it.
[[gnu::always_inline]] static inline Standing reestablish(int& fd, Registration& registration)
{
    Fd fresh{open(pidfile_path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (!fresh.valid())
        return errno == ENOENT ? Standing::gone : Standing::unproven;
    keep_access_time(fresh.get());
    struct stat file;
    if (stat_open_file(fresh.get(), &file) != 0)
        return Standing::unproven;
    if (!same_file(file, registration.seen))
        return Standing::gone;
    switch (content(fresh.get(), registration)) {
    case Content::line:
        break;
    case Content::other:
        return Standing::gone;
    // Half-written by another, for now: the lock's refusal stands.
    case Content::beginning:
    case Content::unread:
        return Standing::unproven;
    }
    close(fd);
    fd = fresh.release();
    return take_daemon_lock(fd);
}

// The handle of what dirfd and path name, links not followed; false with
// errno where it has none.
[[gnu::noinline]] static bool handle_of(int dirfd, const char* path, int flags, Handle* handle)
{
    handle->bytes = sizeof handle->value;
    int mount_id;
    return syscall(SYS_name_to_handle_at, dirfd, path, handle, &mount_id, flags) == 0;
}

// True if errno, of a lookup of the path, says that it names nothing: no
// such entry, or a component of it that is no directory (a /tmp replaced
// by a file).
static bool names_nothing()
{
    return errno == ENOENT || errno == ENOTDIR;
}

// Whether the path names the registered file, as NFS's server says now.
[[gnu::always_inline]] static inline Standing path_standing(const Registration& registration)
{
    if (registration.where == Where::nfs)
        ask_server(AT_FDCWD, pidfile_dir, 0);
    struct stat at_path;
    if (lstat(pidfile_path, &at_path) != 0)
        return names_nothing() ? Standing::gone : Standing::unproven;
    if (!same_file(registration.seen, at_path))
        return Standing::gone;
    if (registration.handle.bytes == 0)
        return Standing::held;
    Handle now;
    if (!handle_of(AT_FDCWD, pidfile_path, 0, &now))
        return errno == ENOENT ? Standing::gone : Standing::unproven;
    // The length and the type first, then the value.
    return memcmp(&now, &registration.handle, offsetof(Handle, value) + now.bytes) == 0 ? Standing::held
                                                                                        : Standing::gone;
}

// The SMB client's own request, FileAllInformation of what the path of
// the file open on fd names on the server: the server opens it by name,
// answers, and closes it, in one round trip.  No lookup of the client
// would do: while it holds a lease on the file it believes its cached
// names for ever, whatever another client renamed.
struct SmbQuery {
    uint32_t info_type;
    uint32_t file_info_class;
    uint32_t additional_information;
    uint32_t flags;
    uint32_t answer_room;  // in: the room for the answer; out: its length
    uint32_t question_length;
};

struct SmbAnswer {
    SmbQuery query;
    unsigned char all[1024];  // FileAllInformation: times, sizes, number, name
};

static unsigned long long little_endian_64(const unsigned char* p)
{
    unsigned long long v;
    __builtin_memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}

// The server's number of the file the path names, and its change time;
// false with errno: ENOENT where it names nothing (or a file being
// deleted), another where it cannot be asked.
[[gnu::noinline]] static bool ask_smb_server(int fd, unsigned long long* id, unsigned long long* change_time)
{
    SmbAnswer answer;
    answer.query = {1, 18, 0, 0, sizeof answer.all, 0};  // SMB2_0_INFO_FILE, FileAllInformation
    if (syscall(SYS_ioctl, fd, _IOWR(0xCF, 7, SmbQuery), &answer) != 0)
        return false;
    if (answer.query.answer_room < 72) {
        errno = EPROTO;
        return false;
    }
    *change_time = little_endian_64(answer.all + 24);
    *id = little_endian_64(answer.all + 64);
    return true;
}

// Whether the path names the registered file, as the SMB server says now;
// *changed tells whether the file changed since it was last read.
[[gnu::always_inline]] static inline Standing smb_path_standing(
    int fd, const Registration& registration, unsigned long long* change_time)
{
    unsigned long long id;
    if (!ask_smb_server(fd, &id, change_time))
        return errno == ENOENT ? Standing::gone : Standing::unproven;
    return id == registration.id ? Standing::held : Standing::gone;
}

// Asserting the lock again reaches an NFS server, which answers for a lock
// it no longer keeps.  It is asserted only once a test of it has reached
// the server: on NFSv2 and 3, a lock request that fails on its way (an
// export withdrawn, whose server refuses the client until it is restored)
// has the client drop its own record of the lock and send an unlock that
// fails the same way, which leaves the server holding the lock for an
// owner that no longer exists, and every later stop and start refused.
// A refusal proves the lock lost only while another process holds it;
// otherwise (state lost with a lease, the lock dropped by the client) the
// descriptor may be dead, and a fresh one takes the lock again.
[[gnu::always_inline]] static inline Standing server_lock_standing(int& fd, Registration& registration)
{
    pid_t holder = 0;
    if (!byte_lock(fd, F_GETLK, F_RDLCK, pidfile_daemon_lock_at, &holder))
        return Standing::unproven;
    if (holder != 0)
        return Standing::gone;
    Standing standing = take_daemon_lock(fd);
    return standing == Standing::unproven ? reestablish(fd, registration) : standing;
}

// systemd-tmpfiles ages a file by the newest of its times, tmpreaper and
// tmpwatch by its access time.  The times are renewed once a day, and at
// once when someone sets the access or modification time back (which sets
// the change time to the present).  The clock is not read: that alone
// would map pages the daemon needs for nothing else.
[[gnu::always_inline]] static inline void keep_times_fresh(int fd, const struct stat& now, bool a_day_passed)
{
    if (a_day_passed || a_day_before(now.st_atim, now.st_ctim) || a_day_before(now.st_mtim, now.st_ctim))
        (void)futimens(fd, nullptr);
}

// What a server says of the registration before the file itself is looked
// at: on NFS its lock, with the file's attributes asked for afresh; on SMB
// what the path names.
[[gnu::always_inline]] static inline Standing server_standing(
    int& fd, Registration& registration, unsigned long long* change_time)
{
    if (registration.where == Where::smb)
        return smb_path_standing(fd, registration, change_time);
    if (registration.where != Where::nfs)
        return Standing::held;
    Standing lock = server_lock_standing(fd, registration);
    int error = errno;
    ask_server(fd, "", AT_EMPTY_PATH);
    errno = error;
    return lock;
}

// What the path names on a local filesystem, and the file's stat in *now:
// where the path names the file (the same device and inode), its stat is
// the file's, one inode's, so that one lstat sees the file removed,
// renamed or replaced, and also what changes the path without a touch of
// the file: a mount over /tmp or over the file, /tmp unmounted, or
// renamed and replaced.
[[gnu::always_inline]] static inline Standing local_standing(const Registration& registration, struct stat* now)
{
    if (lstat(pidfile_path, now) != 0)
        return names_nothing() ? Standing::gone : Standing::unproven;
    return same_file(*now, registration.seen) ? Standing::held : Standing::gone;
}

// Elsewhere: the open file's stat in *now (*seen false where it cannot be
// had), a file with no link gone, and the path's answer, as the server
// gives it.
[[gnu::always_inline]] static inline Standing open_file_standing(
    int fd, const Registration& registration, struct stat* now, bool* seen)
{
    *seen = stat_open_file(fd, now) == 0;
    if (*seen && now->st_nlink == 0)
        return Standing::gone;
    return path_standing(registration);
}

// The lock's standing once the file proved its own: unproven with the
// error its test or assertion gave.
[[gnu::always_inline]] static inline Standing lock_standing(Standing lock, int error)
{
    if (lock == Standing::unproven)
        errno = error;
    return lock;
}

// The file still holds only a beginning of the daemon's line, or nothing,
// five heartbeats after it was first found so: emptied from outside (: >
// path), not half-way through a rewrite.  It names no daemon, and would
// refuse every start until a stop, so the daemon removes it as it ends,
// where this heartbeat proved that it holds its lock, which the removal
// needs: where this kernel keeps it, or where the server just took it
// again.
[[gnu::cold, gnu::noinline]] static Standing left_unfinished(
    int fd, const Registration& registration, Standing lock)
{
    bool proven =
        registration.where == Where::local || (registration.where == Where::nfs && lock == Standing::held);
    if (proven)
        (void)pidfile_remove(fd);
    return Standing::gone;
}

// What the file's content proves: gone where it names another process or
// none; unproven, with errno, where it cannot be read; held otherwise, with
// partly_written counting the heartbeats in a row that found only a
// beginning of the daemon's line.  A writer of the same line may be
// half-way: it is read again at each heartbeat, and only still not whole at
// the fifth is it another's.  A second NFS client under load took more than
// a second between truncating the file and writing it again.
[[gnu::always_inline]] static inline Standing content_standing(int fd, Registration& registration, Standing lock)
{
    Content found = content(fd, registration);
    if (found == Content::unread)
        return Standing::unproven;
    if (found == Content::other)
        return Standing::gone;
    if (found == Content::beginning && registration.partly_written == 4)
        return left_unfinished(fd, registration, lock);
    registration.partly_written =
        found == Content::beginning ? static_cast<unsigned char>(registration.partly_written + 1) : 0;
    return Standing::held;
}

Standing pidfile_standing(int& fd, Registration& registration, bool look_at_path, bool a_day_passed)
{
    // SMB's answer is the path's, and an error leaves nothing to look at;
    // a lock that could not be tested leaves the path to prove the file
    // gone: one that another client removed gives ESTALE for ever.
    unsigned long long change_time = registration.change_time;
    Standing lock = server_standing(fd, registration, &change_time);
    if (lock == Standing::gone || (lock == Standing::unproven && registration.where == Where::smb))
        return lock;
    int lock_error = errno;
    // One call a heartbeat on a local filesystem, the path's lstat: what
    // the path names, and, while that is the file, the file's stat, whose
    // new change time (a rewrite, a change of times, a link) has the
    // content read.  Once a minute it is read anyway, for a change within
    // the same tick of the clock as the one before it.  Elsewhere the
    // path's answer is a server's or a client's cache's, and the file is
    // looked at through the descriptor too: one that CIFS or FUSE can no
    // longer look at that way is judged by its path.
    struct stat now;
    bool seen = true;
    Standing standing = registration.where == Where::local ? local_standing(registration, &now)
                                                           : open_file_standing(fd, registration, &now, &seen);
    if (standing != Standing::held)
        return standing;
    if (!seen)
        return lock_standing(lock, lock_error);
    bool changed = !same_time(now.st_ctim, registration.seen.st_ctim) || change_time != registration.change_time;
    if (changed || look_at_path) {
        standing = content_standing(fd, registration, lock);
        if (standing != Standing::held)
            return standing;
        if (registration.partly_written != 0)
            return lock_standing(lock, lock_error);
    }
    registration.seen = now;
    registration.change_time = change_time;
    keep_times_fresh(fd, now, a_day_passed);
    return lock_standing(lock, lock_error);
}

static bool is_blank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

pid_t parse_pid(std::string_view text, bool complete)
{
    size_t i = 0;
    while (i < text.size() && is_blank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    size_t digits = i;
    int value = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        int digit = text[i] - '0';
        // INT_MAX is 2147483647.
        overflow = overflow || value > 214748364 || (value == 214748364 && digit > 7);
        if (!overflow)
            value = value * 10 + digit;
    }
    if (i == digits || negative || overflow || (i == text.size() && !complete))
        return 0;
    return value;
}

int pidfile_open()
{
    return open(pidfile_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Root's files on an NFS export with root_squash, the default, belong to
// the export's anonymous user, 65534 unless it sets anonuid.
Owner pidfile_owner(int fd)
{
    // No link at all means that another stop has just removed it.
    struct stat st;
    if (fstat(fd, &st) != 0)
        return Owner::unknown;
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1)
        return Owner::other;
    if (st.st_uid == geteuid())
        return Owner::user;
    if (geteuid() != 0 || st.st_uid != 65534)
        return Owner::other;
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return Owner::unknown;
    return fs.f_type == NFS_SUPER_MAGIC ? Owner::squashed : Owner::other;
}

int pidfile_reopen()
{
    return open(pidfile_path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool pidfile_take_turn(int fd)
{
    if (lock_byte_waiting(fd, pidfile_turn_lock_at))
        return true;
    // A read lock conflicts with nothing but a write lock.
    int error = errno;
    pid_t writer = -1;
    if ((error == EAGAIN || error == EACCES) && byte_lock(fd, F_GETLK, F_RDLCK, pidfile_turn_lock_at, &writer) &&
        writer == 0)
        return true;
    errno = error;
    return false;
}

int pidfile_take(int fd)
{
    // Kernels before 3.15 have no open files' locks (EINVAL), nor may a
    // filesystem that keeps locks of its own: a process's lock then.
    if (lock_byte_waiting(fd, pidfile_daemon_lock_at, F_OFD_SETLK))
        return 1;
    if (errno != EAGAIN && errno != EACCES && errno != EBADF && lock_byte_waiting(fd, pidfile_daemon_lock_at))
        return 1;
    if (errno != EAGAIN && errno != EACCES)
        return -1;
    return pidfile_holder(fd) != 0 ? 0 : -1;
}

long pidfile_read_prefix(int fd, char* buf)
{
    return read_prefix(fd, buf, pidfile_prefix);
}

// Digits that reach the end of a full prefix may go on beyond it.
pid_t pidfile_parse(std::string_view text)
{
    return parse_pid(text, text.size() < pidfile_prefix);
}

bool pidfile_line_begun(std::string_view text, pid_t pid)
{
    char line[12];
    char* end = put_decimal(line, pid);
    *end++ = '\n';
    auto length = static_cast<size_t>(end - line);
    return text.size() < length && memcmp(text.data(), line, text.size()) == 0 && pidfile_parse(text) != pid;
}

pid_t pidfile_read(int fd)
{
    char buf[pidfile_prefix];
    long n = pidfile_read_prefix(fd, buf);
    if (n < 0)
        return -1;
    return pidfile_parse(std::string_view(buf, static_cast<size_t>(n)));
}

pid_t pidfile_holder(int fd)
{
    // Only a writer can hold a write lock, and a read lock conflicts with
    // nothing but one, so readers cannot fake the daemon's lock.
    pid_t holder = -1;
    byte_lock(fd, F_GETLK, F_RDLCK, pidfile_daemon_lock_at, &holder);
    return holder;
}

// The kind of filesystem of the file open on fd, as fstatfs(2) tells it;
// 0 where it cannot be told.
static uint32_t filesystem_kind(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return 0;
    // f_type is a signed word of 32 bits on some targets, 64 on others.
    return static_cast<uint32_t>(fs.f_type);
}

// Where a file of the kind of filesystem given lives, as the heartbeat
// checks it.
static Where where_kind_lives(uint32_t kind)
{
    switch (kind) {
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
        return Where::local;
    // Where it cannot be told, the lock is tested and asserted as on NFS,
    // which costs a call or two and changes nothing.
    case 0:
    case NFS_SUPER_MAGIC:
        return Where::nfs;
    case SMB2_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
        return Where::smb;
    default:
        return Where::elsewhere;
    }
}

Trust pidfile_trust(int fd)
{
    uint32_t kind = filesystem_kind(fd);
    Trust trust{};
    trust.where = where_kind_lives(kind);
    trust.holder_vouched = trust.where == Where::local;
    trust.locks_on_a_server = kind == NFS_SUPER_MAGIC;
    trust.locks_shared = trust.holder_vouched || !mount_keeps_locks_local(fd);
    return trust;
}

Where pidfile_where(int fd, Registration* registration)
{
    Where where = where_kind_lives(filesystem_kind(fd));
    // SMB1 has no such request: its client's lookups are all there is.
    if (where == Where::smb && !ask_smb_server(fd, &registration->id, &registration->change_time))
        return Where::elsewhere;
    // Without a handle, the number is all there is.
    if (where == Where::nfs && !handle_of(fd, "", AT_EMPTY_PATH, &registration->handle))
        registration->handle.bytes = 0;
    return where;
}

bool pidfile_remove(int fd)
{
    // Only the holder of the daemon's lock unlinks the path: a stop, or a
    // daemon that failed to register; so the entry checked here is the
    // entry unlinked.  Gone already is removed, whoever removed it: an
    // outside rm may come between the look and the unlink, and a union
    // filesystem whose branch lost the file fails a look through its
    // descriptor rather than show no link.
    struct stat open_file, at_path;
    if (fstat(fd, &open_file) != 0)
        return pidfile_vanished(errno);
    if (lstat(pidfile_path, &at_path) != 0)
        return errno == ENOENT;
    return !same_file(open_file, at_path) || unlink(pidfile_path) == 0 || errno == ENOENT;
}

bool pidfile_vanished(int error)
{
    return error == ENOENT || error == ESTALE;
}
