#include "pidfile.h"

#include "util.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

bool pidfile_exists()
{
    return access(pidfile_path, F_OK) == 0;
}

// Writes v in decimal at p, which has room for any int; returns the end.
// Kept out of line: two inlined copies would cost a page of code.
[[gnu::noinline]] static char* put_decimal(char* p, int v)
{
    return std::to_chars(p, p + 11, v).ptr;
}

// True if path names the file open on fd.
static bool names_file(int fd, const char* path)
{
    struct stat open_file, at_path;
    return fstat(fd, &open_file) == 0 && lstat(path, &at_path) == 0 && open_file.st_dev == at_path.st_dev &&
           open_file.st_ino == at_path.st_ino;
}

// The name a daemon gives its file where it cannot create it unnamed:
// pidfile_path, a dot and its pid.  Stop derives it from the file's
// content, so it knows the one second name the file may have.
static void temporary_name(pid_t pid, char (&name)[32])
{
    constexpr std::string_view base = "/tmp/vorkelin.pid.";
    memcpy(name, base.data(), base.size());
    *put_decimal(name + base.size(), pid) = '\0';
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

// A lock of the given type over the whole file.
static struct flock whole_file(short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

// Locks the new file before anyone else can open it, then writes it whole.
static bool lock_and_write(int fd, std::string_view line)
{
    struct flock lock = whole_file(F_WRLCK);
    return fcntl(fd, F_SETLK, &lock) == 0 && write_all(fd, line);
}

// An O_TMPFILE file has no name until it is complete, so no reader can see
// it half-written and a daemon killed half-way leaves nothing.  -1 with
// errno on failure.
static int create_unnamed(std::string_view line)
{
    Fd fd{open(pidfile_dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644)};
    if (!fd.valid() || !lock_and_write(fd.get(), line) || !link_into_place(fd.get()))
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

// A temporary name left by a daemon killed before it linked its file into
// place would fail every later daemon with its number, and in a container
// that number comes round each run.  No live process can have left it: one
// with this number in another pid namespace would hold its lock.
static bool remove_leftover(const char* temporary)
{
    Fd fd{open(temporary, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        st.st_nlink != 1 || pidfile_holder(fd.get()) != 0 || !names_file(fd.get(), temporary))
        return false;
    return unlink(temporary) == 0;
}

// Creates the name new, never following a link.
static int create_exclusive(const char* temporary)
{
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(temporary, flags, 0644);
    if (fd < 0 && errno == EEXIST && remove_leftover(temporary))
        fd = open(temporary, flags, 0644);
    return fd;
}

// Where there are no unnamed files: a name of the daemon's own, created
// exclusively (never following a link), locked and written, then linked to
// the path, which never replaces or follows anything.  The temporary name
// stays for the daemon's life: NFS and many FUSE filesystems do not remove
// the name of a file that is open but rename it out of sight, and the file
// would keep a second name that stop could not tell from a stranger's.
// Kept out of the common path's pages.
[[gnu::cold, gnu::noinline]] static int create_named(pid_t pid, std::string_view line)
{
    char temporary[32];
    temporary_name(pid, temporary);
    Fd fd{create_exclusive(temporary)};
    if (!fd.valid())
        return -1;
    if (lock_and_write(fd.get(), line) && link(temporary, pidfile_path) == 0)
        return fd.release();
    unlink(temporary);
    return -1;
}

int pidfile_create(pid_t pid)
{
    char line[16];
    char* end = put_decimal(line, pid);
    *end++ = '\n';
    std::string_view content(line, static_cast<size_t>(end - line));
    int fd = create_unnamed(content);
    if (fd < 0 && unnamed_unsupported())
        fd = create_named(pid, content);
    return fd;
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
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i;
    if (i == digits || negative || (i == text.size() && !complete))
        return 0;
    int value = 0;
    auto [ptr, ec] = std::from_chars(text.data() + digits, text.data() + i, value);
    if (ec != std::errc() || ptr != text.data() + i)
        return 0;
    return value;
}

int pidfile_open()
{
    return open(pidfile_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool pidfile_trusted(int fd)
{
    // No link at all means another stop has just removed it; a second one
    // is judged once the content says which name it may be.
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink <= 2;
}

[[gnu::cold, gnu::noinline]] int pidfile_open_temporary(int fd, pid_t pid)
{
    char temporary[32];
    temporary_name(pid, temporary);
    Fd named{open(temporary, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    struct stat open_file, at_name;
    if (!named.valid() || fstat(fd, &open_file) != 0 || fstat(named.get(), &at_name) != 0 ||
        open_file.st_dev != at_name.st_dev || open_file.st_ino != at_name.st_ino)
        return -1;
    return named.release();
}

int pidfile_registration(int fd, pid_t pid)
{
    // A second link could make another program's locked file look like the
    // daemon's; the one second name allowed is the temporary name of the
    // daemon the file names.
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_nlink > 2)
        return -1;
    return st.st_nlink <= 1 ? fd : pidfile_open_temporary(fd, pid);
}

bool pidfile_lock(int fd)
{
    timespec pause{0, 10'000'000};
    for (int tries = 0; tries < 100; ++tries) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK)
            return false;
        nanosleep(&pause, nullptr);
    }
    return false;
}

bool pidfile_names(int fd)
{
    return names_file(fd, pidfile_path);
}

pid_t pidfile_read(int fd)
{
    // The daemon writes at most 11 bytes; a bounded prefix keeps a huge
    // file from costing time or memory.
    char buf[4096];
    long n = read_prefix(fd, buf, sizeof buf);
    if (n < 0)
        return -1;
    return parse_pid(std::string_view(buf, static_cast<size_t>(n)), n < static_cast<long>(sizeof buf));
}

pid_t pidfile_holder(int fd)
{
    // Only a writer can hold a write lock, and a read lock conflicts with
    // nothing but one, so readers cannot fake the daemon's lock.
    struct flock lock = whole_file(F_RDLCK);
    if (fcntl(fd, F_GETLK, &lock) < 0)
        return -1;
    if (lock.l_type == F_UNLCK)
        return 0;
    return lock.l_pid > 0 ? lock.l_pid : -1;
}

// Only stops unlink the file's names, and each holds the lock while it
// does, so the entry checked here is the entry unlinked.
static void unlink_if_names(int fd, const char* path)
{
    if (names_file(fd, path))
        unlink(path);
}

void pidfile_remove(int fd)
{
    unlink_if_names(fd, pidfile_path);
}

[[gnu::cold, gnu::noinline]] void pidfile_remove_temporary(int fd, pid_t pid)
{
    char temporary[32];
    temporary_name(pid, temporary);
    unlink_if_names(fd, temporary);
}
