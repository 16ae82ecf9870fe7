#include "util.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

Fd::~Fd()
{
    if (fd_ >= 0)
        close(fd_);
}

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n >= 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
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
        return false;
    }
    return true;
}

void say_joined(int fd, std::initializer_list<std::string_view> parts)
{
    char line[512];
    size_t len = 0;
    for (std::string_view part : parts) {
        size_t n = part.size() < sizeof line - len ? part.size() : sizeof line - len;
        memcpy(line + len, part.data(), n);
        len += n;
    }
    say(fd, std::string_view(line, len));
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
        ssize_t n = read(fd, buf + got, size - got);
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
