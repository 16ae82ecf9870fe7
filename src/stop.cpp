// The stop command: ends the daemon that the PID file names, and deletes
// the file, but only what it can check is the user's own daemon.

#include "stop.h"

#include "pidfile.h"
#include "util.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>

using namespace std::string_view_literals;

[[noreturn]] static void nothing_to_stop()
{
    say(STDOUT_FILENO, " no find the process\n");
    _exit(0);
}

// Stop leaves the file and every process alone, and says why.
[[noreturn]] static void refuse(std::string_view separator, std::string_view why)
{
    say(STDOUT_FILENO, " no find the process\n");
    say_joined(STDERR_FILENO, {"vorkelin: "sv, pidfile_path, separator, why, "; not stopping\n"sv});
    _exit(0);
}

[[noreturn]] static void refuse(std::string_view why)
{
    refuse(" "sv, why);
}

[[noreturn]] static void stopped()
{
    say(STDOUT_FILENO, "server stop...\n");
    _exit(0);
}

// Called directly: the C library's wrappers are newer than some systems.
static int pidfd_open(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Signals the process pinned by pidfd, or pid where pidfds cannot be had;
// 0 or -1 as kill(2).
static int send(int pidfd, pid_t pid, int sig)
{
    if (pidfd >= 0)
        return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
    return kill(pid, sig);
}

// A stopped daemon takes SIGTERM only once it is continued.
static int terminate(int pidfd, pid_t pid)
{
    if (pidfd >= 0) {
        if (send(pidfd, pid, SIGTERM) < 0)
            return -1;
        (void)send(pidfd, pid, SIGCONT);
        return 0;
    }
    // An unpinned number could be reused once SIGTERM has ended the daemon,
    // so SIGCONT goes first, while it still names the daemon: SIGCONT
    // cannot end it.
    (void)send(pidfd, pid, SIGCONT);
    return send(pidfd, pid, SIGTERM);
}

enum class Verdict { signalled, stale, foreign, unknown, refused };

// Only ESRCH means that the process is gone; any other failure to signal
// it (a seccomp filter, a security module, a user namespace that maps
// another user's file to this one) leaves a live daemon.
static Verdict failed_signal()
{
    return errno == ESRCH ? Verdict::stale : Verdict::refused;
}

// Sends SIGTERM to pid if it is the daemon that wrote the open PID file:
// the daemon holds the file's lock for its whole life, so a live holder
// with the file's number is that daemon, and a file nobody holds is stale,
// whoever now has its number.
static Verdict signal_daemon(pid_t pid, int file)
{
    pid_t holder = pidfile_holder(file);
    if (holder == 0)
        return Verdict::stale;
    // A daemon holds it, but not under this number: one of another pid
    // namespace, whose file may not be deleted.
    if (holder != pid)
        return holder < 0 ? Verdict::unknown : Verdict::foreign;

    Fd pidfd{pidfd_open(pid)};
    if (!pidfd.valid() && errno == ESRCH)
        return Verdict::stale;
    // Kernels before 5.3 have no pidfd_open, and seccomp profiles older
    // than the call refuse it with EPERM, which it never gives by itself:
    // both leave kill(2).
    if (!pidfd.valid() && errno != ENOSYS && errno != EPERM)
        return Verdict::unknown;
    // Checked again with the process pinned: if it is still alive after
    // the check, the holder seen was this process, not a newer one with its
    // number.
    holder = pidfile_holder(file);
    if (holder == 0)
        return Verdict::stale;
    if (holder != pid)
        return Verdict::unknown;
    if (send(pidfd.get(), pid, 0) < 0 || terminate(pidfd.get(), pid) < 0)
        return failed_signal();
    return Verdict::signalled;
}

// The path lies in a directory where anyone can put anything, so only the
// owner's own regular file is believed, and only the file that was read is
// deleted: the lock keeps concurrent stops from acting on it twice.
[[noreturn]] void stop()
{
    Fd fd{pidfile_open()};
    if (!fd.valid() && errno == ENOENT)
        nothing_to_stop();
    // A link (ELOOP) or socket (ENXIO) cannot be opened; neither is a file.
    if (!fd.valid() && errno != ELOOP && errno != ENXIO)
        refuse(": "sv, strerror(errno));
    if (!fd.valid() || !pidfile_trusted(fd.get()))
        refuse("is not a regular file owned by you");
    if (!pidfile_lock(fd.get()))
        refuse("is locked by another process");
    // Another stop got to the file first.
    if (!pidfile_names(fd.get()))
        nothing_to_stop();

    pid_t pid = pidfile_read(fd.get());
    if (pid < 0)
        refuse("cannot be read");
    int registration = pidfile_registration(fd.get(), pid);
    if (registration < 0)
        refuse("is not a regular file owned by you");
    Fd temporary{registration != fd.get() ? registration : -1};
    if (pid == 0) {
        // It can never name a daemon, and would block every start.
        pidfile_remove(fd.get());
        close(fd.release());
        say_joined(STDERR_FILENO, {"vorkelin: "sv, pidfile_path, " names no process; removed\n"sv});
        nothing_to_stop();
    }

    Verdict verdict = signal_daemon(pid, registration);
    // Some FUSE filesystems report one link whatever the count, and show
    // the daemon's lock only through the name it was taken through.
    Fd hidden{verdict == Verdict::stale && !temporary.valid() ? pidfile_open_temporary(fd.get(), pid) : -1};
    if (hidden.valid())
        verdict = signal_daemon(pid, hidden.get());
    if (verdict == Verdict::foreign)
        refuse("is held by a process it does not name");
    if (verdict == Verdict::unknown)
        refuse("names a process that cannot be checked");
    if (verdict == Verdict::refused)
        refuse("names a process that cannot be signalled");
    if (temporary.valid() || hidden.valid())
        pidfile_remove_temporary(fd.get(), pid);
    pidfile_remove(fd.get());
    // Unlocked before reporting: a slow reader of the messages must not
    // hold up the next stop.
    close(fd.release());
    if (verdict == Verdict::stale)
        say_joined(STDERR_FILENO, {"vorkelin: "sv, pidfile_path, " was stale; removed\n"sv});
    stopped();
}
