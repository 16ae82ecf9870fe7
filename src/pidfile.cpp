#include "pidfile.h"

#include "util.h"

#include <cerrno>
#include <charconv>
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

// Gives the unnamed file open on fd the PID file's name.  linkat never
// replaces an entry, so whatever stands at the path is left as it was.
static bool link_into_place(int fd)
{
    if (linkat(fd, "", AT_FDCWD, pidfile_path, AT_EMPTY_PATH) == 0)
        return true;
    // Without CAP_DAC_READ_SEARCH the kernel may refuse an empty path; the
    // descriptor's /proc link names the same file.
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

int pidfile_create(pid_t pid)
{
    // An O_TMPFILE file has no name until it is complete, so no reader can
    // see it half-written and a daemon killed half-way leaves nothing; and
    // it is locked before anyone else can open it.
    Fd fd{open(pidfile_dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644)};
    if (!fd.valid())
        return -1;
    struct flock lock = whole_file(F_WRLCK);
    if (fcntl(fd.get(), F_SETLK, &lock) < 0)
        return -1;
    char line[16];
    char* end = put_decimal(line, pid);
    *end++ = '\n';
    if (!write_all(fd.get(), std::string_view(line, static_cast<size_t>(end - line))) ||
        !link_into_place(fd.get()))
        return -1;
    return fd.release();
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
    // A second link could make another daemon's file look like this one;
    // none at all means another stop has just removed it.
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink <= 1;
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
    struct stat open_file, at_path;
    return fstat(fd, &open_file) == 0 && lstat(pidfile_path, &at_path) == 0 &&
           open_file.st_dev == at_path.st_dev && open_file.st_ino == at_path.st_ino;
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

void pidfile_remove(int fd)
{
    // Only stops unlink the file, and each holds the lock while it does, so
    // the entry checked here is the entry unlinked.
    if (pidfile_names(fd))
        unlink(pidfile_path);
}
