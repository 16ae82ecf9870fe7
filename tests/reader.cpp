/*
 * Forks a child that gives up its privileges and keeps read locks on the files it finds at the PID
 * file's path. The child writes one byte to a pipe for a file newly locked. The caller keeps the
 * read end in Reader and takes one byte per wait.
 */
#include "reader.h"

#include "pidfile.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

const uid_t nobody = 65534;

// A length of 0 reaches past the end of the file, however far it grows.
bool read_lock(int fd, off_t start, off_t length)
{
    struct flock lock = {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return fcntl(fd, F_SETLK, &lock) == 0;
}

// Every byte at once, or, where the daemon holds its own, every byte
// around it, and the daemon's byte too once it is free.
bool lock_every_byte(int fd)
{
    if (read_lock(fd, 0, 0))
        return true;
    bool before = read_lock(fd, 0, pidfile_daemon_lock_at);
    bool after = read_lock(fd, pidfile_daemon_lock_at + 1, 0);
    (void)read_lock(fd, pidfile_daemon_lock_at, 1);
    return before && after;
}

[[noreturn]] void read_for_ever(int report)
{
    struct File {
        int fd;
        ino_t ino;
        bool reported;
    };
    std::vector<File> files;
    files.reserve(64);
    timespec pause{0, 1'000'000};
    for (;;) {
        int fd = open("/tmp/vorkelin.pid", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st = {};
        bool known = false;
        if (fd >= 0 && fstat(fd, &st) == 0) {
            for (const File& f : files)
                known = known || f.ino == st.st_ino;
        }
        if (fd >= 0 && !known && files.size() < 64)
            files.push_back({fd, st.st_ino, false});
        else if (fd >= 0)
            close(fd);
        // Closing a second descriptor of a known file drops this process's fcntl locks on it, so
        // the locks are taken again each round, even for files already reported.
        for (File& f : files) {
            if (lock_every_byte(f.fd) && !f.reported)
                f.reported = write(report, "l", 1) == 1;
        }
        nanosleep(&pause, nullptr);
    }
}

}  // namespace

Reader spawn_reader()
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        // The group goes first, since after setuid the process may no longer change it.
        if (setgid(nobody) != 0 || setuid(nobody) != 0)
            _exit(125);
        read_for_ever(report[1]);
    }
    // While this copy stayed open, the child's death would not show as end of file.
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        return {};
    }
    return {pid, report[0]};
}

bool reader_locked_another(const Reader& reader)
{
    pollfd p{reader.locked, POLLIN, 0};
    char byte;
    // A hangup wakes poll too, but read then returns 0, so a dead child gives false.
    return poll(&p, 1, 5000) == 1 && read(reader.locked, &byte, 1) == 1;
}
