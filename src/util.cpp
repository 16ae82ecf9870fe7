#include "util.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

// A holder often goes out of scope on a failure's way out, before its
// errno is judged or reported: its close, whose failure no one asks
// about, must not replace it.
Fd::~Fd()
{
    if (fd_ < 0)
        return;
    int error = errno;
    close(fd_);
    errno = error;
}

// How much of data was written: all of it, unless a write fails.  A
// write that takes nothing and gives no error (a FUSE file at its quota)
// would take nothing for ever: it fails as a full disk does.
static size_t write_most(int fd, std::string_view data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            errno = ENOSPC;
            break;
        }
        if (errno == EINTR)
            continue;
        // Someone else may have made the shared descriptor non-blocking;
        // wait for room rather than drop the line.
        if (errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, -1) >= 0 || errno == EINTR)
                continue;
        }
        break;
    }
    return done;
}

bool write_all(int fd, std::string_view data)
{
    return write_most(fd, data) == data.size();
}

// Joins parts into one write.  After a line cut short (cut), a line feed
// goes first, so that the next line is never glued to the rest of it.
// Returns whether the output is left in the middle of a line: the last
// byte written was not a line feed, or nothing was written and it was.
static bool write_joined(int fd, std::initializer_list<std::string_view> parts, bool cut)
{
    char line[512];
    size_t len = 0;
    if (cut)
        line[len++] = '\n';
    for (std::string_view part : parts) {
        size_t n = part.size() < sizeof line - len ? part.size() : sizeof line - len;
        memcpy(line + len, part.data(), n);
        len += n;
    }
    size_t n = write_most(fd, std::string_view(line, len));
    return n == 0 ? cut : line[n - 1] != '\n';
}

bool say_joined(int fd, std::initializer_list<std::string_view> parts, bool cut)
{
    return write_joined(fd, parts, cut);
}

bool say_line(int fd, std::string_view line, bool cut)
{
    return write_joined(fd, {line}, cut);
}

// Writes v, which is not negative, in decimal at p; returns the end.
// Kept out of line: two inlined copies would cost more than the call.
[[gnu::noinline]] char* put_decimal(char* p, int v)
{
    auto u = static_cast<unsigned>(v);
    for (unsigned rest = u / 10; rest != 0; rest /= 10)
        ++p;
    char* end = p + 1;
    do {
        *p-- = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    return end;
}

long read_prefix(int fd, char* buf, unsigned long size)
{
    unsigned long got = 0;
    while (got < size) {
        ssize_t n = pread(fd, buf + got, size - got, static_cast<off_t>(got));
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        got += static_cast<unsigned long>(n);
    }
    return static_cast<long>(got);
}
