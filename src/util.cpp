#include "util.h"

#include <cerrno>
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
