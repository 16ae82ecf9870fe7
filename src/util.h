// Small system helpers shared by the controller and the daemon.
#pragma once

#include <initializer_list>
#include <string_view>

// Owns a file descriptor and closes it on every path out of the scope,
// errno left as it was.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Writes all of data to fd, resuming after interruptions and short writes;
// false if a write fails, or writes nothing (ENOSPC).
bool write_all(int fd, std::string_view data);

// Writes a message whole, in one write(2) where the kernel allows, so that a
// line is never duplicated or held back in a buffer.  Errors are dropped:
// the message is all there is to report.
inline void say(int fd, std::string_view msg)
{
    write_all(fd, msg);
}

// A fixed message: its length is known here, so no strlen runs for it (in
// the daemon, strlen would be the one C library page it touches for nothing).
template <unsigned long N> inline void say(int fd, const char (&msg)[N])
{
    write_all(fd, std::string_view(msg, N - 1));
}

// Writes a line as say does and returns whether it leaves the output in
// the middle of a line, the last byte written not a line feed: cut short,
// as by a full disk.  cut is what the line before left; a line after a cut
// one goes after a line feed, in the same write, so that it is never glued
// to the rest of the cut one.  A line of which nothing is written leaves
// cut as it was.  At most 511 bytes of the line are written.
[[nodiscard]] bool say_line(int fd, std::string_view line, bool cut);

template <unsigned long N> [[nodiscard]] inline bool say(int fd, const char (&msg)[N], bool cut)
{
    return say_line(fd, std::string_view(msg, N - 1), cut);
}

// Joins parts into one message so that it reaches the stream in one write;
// a message longer than 512 bytes is cut.  With cut, and the result, as
// say_line's.
bool say_joined(int fd, std::initializer_list<std::string_view> parts, bool cut = false);

// Writes v, which is not negative, in decimal at p, which has room for
// any int; returns the end.
char* put_decimal(char* p, int v);

// Reads the file open on fd from its start, wherever its offset stands
// (a second reading of it sees it whole), into buf until end of file or
// size bytes; returns the byte count, or -1 on a read error.
long read_prefix(int fd, char* buf, unsigned long size);
