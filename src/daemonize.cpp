#include "daemonize.h"

#include "mounts.h"
#include "pidfile.h"
#include "util.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::string_view_literals;

// cut: whether standard output was left in the middle of a line.  Standard
// error is often the same file (2>&1), so a message there after a cut line
// starts on a new line too.
[[noreturn]] static void fail(int fd, std::string_view msg, bool cut)
{
    (void)say_line(fd, msg, cut);
    _exit(1);
}

// Leaves only the daemon to go on; the parent's caller sees status 0.
static void fork_and_leave_parent(bool cut)
{
    pid_t pid = fork();
    if (pid < 0)
        fail(STDERR_FILENO, "can not creat process\n"sv, cut);
    if (pid > 0)
        _exit(0);
}

// The caller's mask and ignored signals survive fork and exec; a daemon
// that inherited a blocked or ignored SIGTERM could never be stopped.
// Stop may come as soon as the PID file exists, so this much is done
// before the daemon registers.
static void prepare_signals()
{
    (void)signal(SIGTERM, SIG_DFL);
    (void)signal(SIGCHLD, SIG_IGN);
    (void)signal(SIGHUP, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Every other signal back at its default action: one system call each,
// so done once registered rather than on the way to it.
static void reset_other_signals()
{
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP && sig != SIGTERM && sig != SIGCHLD && sig != SIGHUP)
            sigaction(sig, &dfl, nullptr);
    }
}

// Every descriptor below the kernel's default ceiling (fs.nr_open),
// whatever the limits now, since one lowered after a descriptor was opened
// leaves it above them.  A close for each would
// take a fifth of a second under a seccomp filter; poll marks the closed
// ones POLLNVAL, 256 at a time in a fifteenth of that.
[[gnu::cold, gnu::noinline]] static void close_below_ceiling()
{
    pollfd batch[256];
    nfds_t n = 256;
    for (int base = STDERR_FILENO + 1; base < (1 << 20);) {
        for (nfds_t i = 0; i < n; ++i)
            batch[i] = {base + static_cast<int>(i), 0, 0};
        // poll takes no more entries than the soft limit (EINVAL); where
        // one entry fails too, it is closed.
        if (poll(batch, n, 0) < 0 && n > 1) {
            n /= 2;
            continue;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if ((batch[i].revents & POLLNVAL) == 0)
                close(batch[i].fd);
        }
        base += static_cast<int>(n);
    }
}

// A pipe or lock passed down by the caller's caller would otherwise stay
// open for the daemon's whole life, and whoever waits on it, for ever.
static void close_inherited_descriptors()
{
    if (close_range(STDERR_FILENO + 1, ~0U, 0) == 0)
        return;
    // Kernels before 5.9, or a seccomp profile older than the call.
    close_below_ceiling();
}

// A daemon whose file is gone could never be stopped, and one whose lock
// another holds would be taken for the process of another namespace or
// host: either ends here, saying why.  A check that proves neither is said
// once, and the daemon goes on: ended on a doubt, it would leave its lock
// on a server that still keeps it, and its user locked out by it.  Said
// again only after a minute of checks that held: within one outage a
// client's caches may answer a check or two.  held_for counts them.
static void check_registration(int& fd, Registration& registration, unsigned beats, unsigned& held_for, bool cut)
{
    Standing standing = pidfile_standing(fd, registration, beats % 60 == 0, beats == 24 * 60 * 60);
    if (standing == Standing::gone)
        fail(STDERR_FILENO, "vorkelin: /tmp/vorkelin.pid no longer names this daemon; exiting\n"sv, cut);
    if (standing == Standing::held) {
        held_for += held_for < 60 ? 1 : 0;
        return;
    }
    if (held_for >= 60)
        (void)say_joined(
            STDERR_FILENO, {"vorkelin: /tmp/vorkelin.pid: "sv, strerror(errno), "; going on\n"sv}, cut);
    held_for = 0;
}

[[noreturn]] static void serve(int fd, Registration& registration, bool cut)
{
    cut = say(STDOUT_FILENO, "server start...\n", cut);
    // Never read or written, but held for the daemon's whole life: two
    // descriptors on /dev/null are part of what the daemon is documented
    // to hold (docs/daemon.md), beside its standard streams and its file,
    // which whoever looks at its descriptors may count on.  An open that
    // fails changes nothing else.
    Fd null_in{open("/dev/null", O_RDWR)};
    Fd null_out{open("/dev/null", O_RDWR)};
    timespec second{1, 0};
    unsigned held_for = 60;
    // A minute's heartbeats take a minute at least, a day's a day.
    for (unsigned beats = 1;; beats = beats % (24 * 60 * 60) + 1) {
        nanosleep(&second, nullptr);
        check_registration(fd, registration, beats, held_for, cut);
        cut = say(STDOUT_FILENO, "Daemon is running...\n", cut);
    }
}

// Where /tmp's mount keeps its locks on this client (NFS's nolock or
// local_lock=, CIFS's nobrl), no other client could see the daemon's lock,
// and a stop there would take its file for a stale one: no daemon
// registers, and the reason is said beside the usual line.
static void refuse_where_locks_stay_local(bool cut)
{
    Fd dir{open(pidfile_dir, O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (!dir.valid() || !mount_keeps_locks_local(dir.get()))
        return;
    cut = say_line(STDOUT_FILENO, "create file error\n"sv, cut);
    (void)say_line(STDERR_FILENO,
        "vorkelin: /tmp/vorkelin.pid: /tmp is mounted to keep its locks on this client (nolock, local_lock=, nobrl), where no other client sees them; not registering\n"sv,
        cut);
    _exit(1);
}

void daemonize(bool cut)
{
    // A controller that leads its session hangs up its terminal's
    // foreground group as it exits, and the first child is in that group
    // until setsid: it must not die of that SIGHUP.
    (void)signal(SIGHUP, SIG_IGN);
    fork_and_leave_parent(cut);
    if (setsid() < 0)
        fail(STDERR_FILENO, "can not new secion\n"sv, cut);
    prepare_signals();
    close_inherited_descriptors();
    fork_and_leave_parent(cut);

    umask(0);
    if (chdir("/") < 0)
        _exit(1);
    refuse_where_locks_stay_local(cut);
    // Held for the daemon's whole life: its lock vouches for the file.
    Registration registration{};
    Fd fd{pidfile_create(getpid(), &registration)};
    if (!fd.valid() && registration.where == Where::unseen) {
        cut = say(STDOUT_FILENO, "create file error\n", cut);
        fail(STDERR_FILENO,
            "vorkelin: /tmp/vorkelin.pid: on SMB1 its removal or move cannot be seen; not registering\n"sv, cut);
    }
    if (!fd.valid())
        fail(STDOUT_FILENO, "create file error\n"sv, cut);
    registration.where = pidfile_where(fd.get(), &registration);
    // SIGXFSZ too: ignored until here, so that a file size limit failed the
    // PID file's write rather than killing the daemon half-way, it now ends
    // the daemon whose output reaches the limit, as SIGPIPE does a closed
    // pipe's.
    reset_other_signals();
    // The heartbeat's check may replace it with a fresh one.
    serve(fd.release(), registration, cut);
}
