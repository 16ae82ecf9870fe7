/*
 * Reads numbers from a daemon's /proc files and its PID file. Trouble shows in the return value
 * (-1, or 0 for a pid), so that a caller can poll again or word its own error.
 */
#include "proc.h"

#include "util.h"

#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

std::string proc_path(pid_t pid, const char* name)
{
    return "/proc/" + std::to_string(pid) + "/" + name;
}

long long field(const std::string& text, const char* key)
{
    std::string needle = std::string(key) + ":";
    size_t at = 0;
    for (;;) {
        at = text.find(needle, at);
        if (at == std::string::npos)
            return -1;
        // A search for voluntary_ctxt_switches also hits inside nonvoluntary_ctxt_switches, so a
        // match counts only at the start of a line.
        if (at == 0 || text[at - 1] == '\n')
            break;
        at += needle.size();
    }
    return strtoll(text.c_str() + at + needle.size(), nullptr, 10);
}

long long cpu_ns(pid_t pid)
{
    std::string s = read_file(proc_path(pid, "schedstat"));
    return s.empty() ? -1 : strtoll(s.c_str(), nullptr, 10);
}

pid_t read_pidfile(const char* path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[32];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    long pid = 0;
    for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n')
            return pid > 0 && pid <= std::numeric_limits<pid_t>::max() ? static_cast<pid_t>(pid) : 0;
        // A pid of at most 100,000,000 becomes at most 1,000,000,009 below, so even a 32-bit long
        // cannot overflow.
        if (buf[i] < '0' || buf[i] > '9' || pid > 100'000'000)
            return 0;
        pid = pid * 10 + (buf[i] - '0');
    }
    // Without a newline the file may be half written: 123 could be the start of 1234.
    return 0;
}
