// vorkelin: starts a background daemon that reports once a second, and
// stops it again.

#include "daemonize.h"
#include "pidfile.h"
#include "util.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace std::string_view_literals;

[[noreturn]] static void usage()
{
    say(STDERR_FILENO, "Usage: vorkelin start|stop\n");
    _exit(1);
}

// Joins parts into one line so that it reaches the stream in one write.
static void say_joined(int fd, std::initializer_list<std::string_view> parts)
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

[[noreturn]] static void start()
{
    if (pidfile_exists()) {
        say(STDERR_FILENO, "the server is exited, so safe exit\n");
        _exit(0);
    }
    say(STDOUT_FILENO, " try to start server\n");
    daemonize();
}

[[noreturn]] static void nothing_to_stop()
{
    say(STDOUT_FILENO, " no find the process\n");
    _exit(0);
}

// Stop leaves the file and every process alone, and says why.
[[noreturn]] static void refuse(std::string_view why)
{
    say(STDOUT_FILENO, " no find the process\n");
    say_joined(STDERR_FILENO, {"vorkelin: "sv, pidfile_path, " "sv, why, "; not stopping\n"sv});
    _exit(0);
}

[[noreturn]] static void stopped()
{
    say(STDOUT_FILENO, "server stop...\n");
    _exit(0);
}

// Reads a small /proc file of pid's into buf as a string.
static std::string_view read_proc(pid_t pid, const char* name, char* buf, size_t size)
{
    char path[64] = "/proc/";
    char* end = std::to_chars(path + 6, path + 32, pid).ptr;
    *end++ = '/';
    memcpy(end, name, strlen(name) + 1);
    Fd fd{open(path, O_RDONLY | O_CLOEXEC)};
    long n = fd.valid() ? read_prefix(fd.get(), buf, size) : -1;
    return n > 0 ? std::string_view(buf, static_cast<size_t>(n)) : std::string_view();
}

// Takes the decimal number that starts text after its blanks off text; -1
// if there is none.
static long long take_number(std::string_view& text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    long long value = -1;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc())
        return -1;
    text.remove_prefix(static_cast<size_t>(ptr - text.data()));
    return value;
}

// The real and effective user of pid, from the "Uid:" line of its status.
static bool process_users(pid_t pid, uid_t* real, uid_t* effective)
{
    char buf[4096];
    std::string_view status = read_proc(pid, "status", buf, sizeof buf);
    size_t at = status.find("\nUid:");
    if (at == std::string_view::npos)
        return false;
    status.remove_prefix(at + 5);
    long long r = take_number(status);
    long long e = take_number(status);
    if (r < 0 || e < 0)
        return false;
    *real = static_cast<uid_t>(r);
    *effective = static_cast<uid_t>(e);
    return true;
}

// When pid started, in nanoseconds of the real-time clock; -1 if unknown.
static long long process_start(pid_t pid)
{
    char buf[4096];
    std::string_view stat = read_proc(pid, "stat", buf, sizeof buf);
    // The command name in parentheses may hold blanks and parentheses.
    size_t paren = stat.rfind(')');
    if (paren == std::string_view::npos)
        return -1;
    stat.remove_prefix(paren + 1);
    // starttime is field 22; field 3 is the first after the name.
    for (int n = 3; n < 22; ++n) {
        size_t gap = stat.find(' ', 1);
        if (gap == std::string_view::npos)
            return -1;
        stat.remove_prefix(gap);
    }
    long long ticks = take_number(stat);
    long hz = sysconf(_SC_CLK_TCK);
    timespec real, boot;
    if (ticks < 0 || hz <= 0 || clock_gettime(CLOCK_REALTIME, &real) < 0 ||
        clock_gettime(CLOCK_BOOTTIME, &boot) < 0)
        return -1;
    long long boot_at = (real.tv_sec - boot.tv_sec) * 1'000'000'000LL + (real.tv_nsec - boot.tv_nsec);
    return boot_at + ticks / hz * 1'000'000'000LL + ticks % hz * (1'000'000'000LL / hz);
}

// Called directly: the C library's wrappers are newer than some systems.
static int pidfd_open(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

static int pidfd_send_signal(int pidfd, int sig)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// True while the process is alive; pidfd, where there is one, pins it.
static bool alive(int pidfd, pid_t pid)
{
    int r = pidfd >= 0 ? pidfd_send_signal(pidfd, 0) : kill(pid, 0);
    return r == 0 || errno == EPERM;
}

enum class Verdict { signalled, stale, unknown };

// Sends SIGTERM to pid if it is the daemon that wrote the PID file: a live
// process of the file's owner that was already running when the file was
// written, so that a process that later got a dead daemon's pid is spared.
static Verdict signal_daemon(pid_t pid, const struct stat& file)
{
    Fd pidfd{pidfd_open(pid)};
    if (!pidfd.valid() && errno == ESRCH)
        return Verdict::stale;
    if (!pidfd.valid() && errno != ENOSYS)
        return Verdict::unknown;

    uid_t real = 0, effective = 0;
    bool known = process_users(pid, &real, &effective);
    long long started = process_start(pid);
    // Still alive after /proc was read: what was read is the process pinned
    // by the pidfd, not a newer one with the same number.
    if (!alive(pidfd.get(), pid))
        return Verdict::stale;
    if (!known || started < 0)
        return Verdict::unknown;

    // Start times are whole clock ticks and file times may be a tick
    // behind, so the daemon gets a second's benefit of the doubt.
    long long written = file.st_mtim.tv_sec * 1'000'000'000LL + file.st_mtim.tv_nsec;
    if (real != file.st_uid || effective != file.st_uid || started > written + 1'000'000'000LL)
        return Verdict::stale;

    int r = pidfd.valid() ? pidfd_send_signal(pidfd.get(), SIGTERM) : kill(pid, SIGTERM);
    return r == 0 ? Verdict::signalled : Verdict::stale;
}

// The path lies in a directory where anyone can put anything, so only the
// owner's own regular file is believed, and only the file that was read is
// deleted: the lock keeps concurrent stops from acting on it twice.
[[noreturn]] static void stop()
{
    Fd fd{pidfile_open()};
    if (!fd.valid()) {
        if (errno == ENOENT)
            nothing_to_stop();
        if (errno == ELOOP || errno == ENXIO)
            refuse("is not a regular file owned by you");
        refuse(strerror(errno));
    }
    struct stat file;
    if (!pidfile_trusted(fd.get(), &file))
        refuse("is not a regular file owned by you");
    if (!pidfile_lock(fd.get()))
        refuse("is locked by another process");
    // Another stop got to the file first.
    if (!pidfile_names(fd.get()))
        nothing_to_stop();

    pid_t pid = pidfile_read(fd.get());
    if (pid < 0)
        refuse("cannot be read");
    if (pid == 0) {
        // It can never name a daemon, and would block every start.
        pidfile_remove(fd.get());
        say_joined(STDERR_FILENO, {"vorkelin: "sv, pidfile_path, " names no process; removed\n"sv});
        nothing_to_stop();
    }

    Verdict verdict = signal_daemon(pid, file);
    if (verdict == Verdict::unknown)
        refuse("names a process that cannot be checked");
    pidfile_remove(fd.get());
    if (verdict == Verdict::stale)
        say_joined(STDERR_FILENO, {"vorkelin: "sv, pidfile_path, " was stale; removed\n"sv});
    stopped();
}

int main(int argc, char* argv[])
{
    if (argc < 2)
        usage();
    std::string_view command = argv[1];
    if (command == "start")
        start();
    if (command == "stop")
        stop();
    usage();
}
