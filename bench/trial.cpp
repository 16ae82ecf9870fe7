/*
 * Measures one start and stop of a subject from inside a child that is the init of its own
 * namespaces. run_trial launches that child and collects a TrialResult from its pipe; trial does
 * the work there, in the order start, optional idle stretch, stop, and ends through report or
 * report_error. Output turns the lines of the subject's stdout into time stamps, which place the
 * idle stretch and give the heartbeat figures.
 */
#include "trial.h"

#include "isolate.h"
#include "proc.h"
#include "util.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <string_view>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// A failed child sends an Outcome followed by zeros, which run_trial reads as a TrialResult, so
// both must keep ok and error in the same place.
static_assert(offsetof(TrialResult, ok) == offsetof(Outcome, ok) &&
              offsetof(TrialResult, error) == offsetof(Outcome, error) &&
              sizeof(TrialResult::error) == sizeof(Outcome::error));

namespace {

[[noreturn]] void report(int fd, const TrialResult& r)
{
    send_result(fd, &r, sizeof r);
}

[[noreturn]] void report_error(int fd, const std::string& label, const std::string& what, int err = 0)
{
    send_failure(fd, sizeof(TrialResult), label, what, err);
}

// Subjects get this PATH and nothing else of the harness's environment. It is a writable array
// because envp takes char*.
char env_path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
char* subject_env[] = {env_path, nullptr};

// argv[0] is used as a path, without a search. The dup2 copies lose close-on-exec, so the subject
// keeps them while the originals close. posix_spawn returns its error, which is moved to errno for
// the callers that report it.
pid_t spawn(char* const* argv, int in_fd, int out_fd)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, subject_env);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

// What the subject writes to the start command's stdout, line by line,
// each stamped when the harness read it.
struct Output {
    int fd = -1;
    bool eof = false;
    bool started = false;
    // When "server start..." came, then each "Daemon is running...".
    std::vector<long long> heartbeats;
    // The start of a line whose newline has not arrived yet; a later read completes it.
    std::string pending;

    // Reads until the pipe is empty or closed, so fd must be non-blocking. Lines completed by one
    // read share a stamp, and a line split over two reads gets the later one.
    void drain()
    {
        char buf[4096];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n == 0)
                eof = true;
            if (n <= 0)
                break;
            long long t = now_ns();
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                // A view into pending, invalid once the erase below has run.
                std::string_view line(pending.data(), nl);
                if (line == "server start..." && !started) {
                    started = true;
                    heartbeats.push_back(t);
                } else if (line == "Daemon is running..." && started)
                    heartbeats.push_back(t);
                pending.erase(0, nl + 1);
            }
        }
    }

    // Reads lines until done() or the deadline; false on the deadline.
    template <class Done> bool wait(Done done, long long deadline)
    {
        for (;;) {
            if (done())
                return true;
            long long left = deadline - now_ns();
            if (left <= 0)
                return false;
            timespec ts{static_cast<time_t>(left / kSecond), static_cast<long>(left % kSecond)};
            if (eof) {
                // Polling a closed pipe would report the hang-up at once, again and again, so the
                // time left is slept away instead.
                nanosleep(&ts, nullptr);
                continue;
            }
            pollfd p{fd, POLLIN, 0};
            if (ppoll(&p, 1, &ts, nullptr) > 0)
                drain();
        }
    }
};

// Returns -1 where the kernel lacks the call, which sends gone() to its fallback.
int pidfd_open(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// True once the daemon has exited.  The harness is the namespace's init, so
// without a pidfd the orphaned daemon can be waited for directly.
bool gone(int pidfd, pid_t pid)
{
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    // waitpid must come first: a dead but unreaped child still answers kill(pid, 0). The kill
    // covers a daemon that is not, or no longer, a child to wait for.
    return waitpid(pid, nullptr, WNOHANG) == pid || (kill(pid, 0) != 0 && errno == ESRCH);
}

// One start, in slow trials an idle stretch, and one stop, as the init of
// fresh namespaces.  Never returns: the result goes to result_fd, and the
// namespace with everything in it ends when this process exits.
[[noreturn]] void trial(Subject s, bool slow, int idle_seconds, int result_fd)
{
    const std::string& who = s.label;
    // The vectors point into s's own strings, so s is taken by value and must live as long as they
    // do.
    std::vector<char*> start_argv = to_argv(s.start);
    std::vector<char*> stop_argv = to_argv(s.stop);
    const char* pidfile = s.pidfile.c_str();
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    int out[2];
    if (null_fd < 0 || pipe2(out, O_CLOEXEC) != 0)
        report_error(result_fd, who, "cannot make descriptors", errno);
    // Set on the read end alone; the subject's writes still block as usual.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    Output output;
    output.fd = out[0];
    output.heartbeats.reserve(64);
    output.pending.reserve(4096);
    TrialResult r{};

    // Start: its controller's exit, and the PID file naming a live process.
    long long t0 = now_ns();
    pid_t ctl = spawn(start_argv.data(), null_fd, out[1]);
    if (ctl < 0)
        report_error(result_fd, who, "cannot run start", errno);
    // With the harness's copy closed, end of file comes once the subject's processes have let go
    // of theirs.
    close(out[1]);
    long long t_ctl = -1, t_reg = -1;
    pid_t daemon = 0;
    int status = 0;
    // The two events may come in either order, so both are polled for and share one limit of 5 s.
    while (t_ctl < 0 || t_reg < 0) {
        if (t_ctl < 0 && waitpid(ctl, &status, WNOHANG) == ctl)
            t_ctl = now_ns();
        if (t_reg < 0) {
            pid_t p = read_pidfile(pidfile);
            if (p > 0 && kill(p, 0) == 0) {
                t_reg = now_ns();
                daemon = p;
            }
        }
        if (now_ns() - t0 > 5 * kSecond)
            report_error(result_fd, who,
                t_reg < 0 ? "the PID file named no live process within 5 s" : "start did not exit within 5 s");
        // A subject that shares this CPU runs at once instead of waiting out
        // the poller's time slice.
        sched_yield();
    }
    // The message carries the raw wait status: an exit code of 1 shows as 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        report_error(result_fd, who, "start failed, status " + std::to_string(status));
    r.start_wall_us = us(t_ctl - t0);
    r.registration_us = us(t_reg - t0);

    // Opened while the daemon runs, so that it refers to this process during the stop. The pipe is
    // first read below, so the stamp of "server start..." is the time of that read and may be
    // later than the write.
    int pidfd = pidfd_open(daemon);
    if (!output.wait([&] { return output.started; }, now_ns() + 3 * kSecond))
        report_error(result_fd, who, "the daemon wrote no \"server start...\" within 3 s");

    if (slow) {
        // Both ends of the stretch fall half-way between heartbeats, so it
        // holds exactly idle_seconds of them.
        auto never = [] { return false; };
        // With a condition that is never true, wait is a sleep that goes on stamping heartbeats.
        // front() exists because started is set.
        output.wait(never, output.heartbeats.front() + kSecond / 2);
        long long ta = now_ns();
        long long cpu_a = cpu_ns(daemon);
        long long csw_a = field(read_file(proc_path(daemon, "status")), "voluntary_ctxt_switches");
        output.wait(never, ta + idle_seconds * kSecond);
        long long tb = now_ns();
        long long cpu_b = cpu_ns(daemon);
        std::string st = read_file(proc_path(daemon, "status"));
        long long csw_b = field(st, "voluntary_ctxt_switches");
        std::string smaps = read_file(proc_path(daemon, "smaps_rollup"));
        if (cpu_a < 0 || cpu_b < 0 || csw_a < 0 || csw_b < 0 || smaps.empty())
            report_error(result_fd, who, "cannot read the daemon's /proc files");
        // Rates use the measured stretch, not idle_seconds, so a late wake-up does not skew them:
        // 3 switches in 3.0 s give 1 per second.
        double seconds = static_cast<double>(tb - ta) / 1e9;
        r.cpu_us_per_s = us(cpu_b - cpu_a) / seconds;
        r.vcsw_per_s = static_cast<double>(csw_b - csw_a) / seconds;
        r.rss_kb = static_cast<double>(field(st, "VmRSS"));
        r.pss_kb = static_cast<double>(field(smaps, "Pss"));
        r.private_kb = static_cast<double>(field(smaps, "Private_Clean") + field(smaps, "Private_Dirty"));
        const std::vector<long long>& hb = output.heartbeats;
        // The mean divides by the number of gaps, so at least one is needed. Four stamps at 0, 1,
        // 2 and 3 s make three gaps and a mean of 1000 ms.
        if (hb.size() < 2)
            report_error(result_fd, who, "no heartbeat in the idle stretch");
        long long worst = 0;
        for (size_t i = 1; i < hb.size(); ++i)
            worst = std::max(worst, hb[i] - hb[i - 1]);
        r.hb_mean_ms = static_cast<double>(hb.back() - hb.front()) / 1e6 / static_cast<double>(hb.size() - 1);
        r.hb_max_ms = static_cast<double>(worst) / 1e6;
    }

    // Stop: its controller's exit, and the daemon's.
    long long t1 = now_ns();
    // stop's stdout goes to /dev/null, apart from the daemon's pipe.
    pid_t stopper = spawn(stop_argv.data(), null_fd, null_fd);
    if (stopper < 0)
        report_error(result_fd, who, "cannot run stop", errno);
    long long t_stop = -1, t_gone = -1;
    while (t_stop < 0 || t_gone < 0) {
        if (t_stop < 0 && waitpid(stopper, &status, WNOHANG) == stopper)
            t_stop = now_ns();
        if (t_gone < 0 && gone(pidfd, daemon))
            t_gone = now_ns();
        if (now_ns() - t1 > 5 * kSecond)
            report_error(
                result_fd, who, t_gone < 0 ? "the daemon outlived stop by 5 s" : "stop did not exit within 5 s");
        sched_yield();
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        report_error(result_fd, who, "stop failed, status " + std::to_string(status));
    r.stop_wall_us = us(t_stop - t1);
    r.gone_us = us(t_gone - t1);
    // r began zeroed, so ok is set only after every step has succeeded.
    r.ok = 1;
    report(result_fd, r);
}

}  // namespace

TrialResult run_trial(const Subject& s, bool slow, int idle_seconds)
{
    Isolated child =
        launch_isolated(s.label, sizeof(TrialResult), [&](int fd) { trial(s, slow, idle_seconds, fd); });
    TrialResult r{};
    // The trial's own limits add up to 5 + 3 + 5 s, plus half a second and the idle stretch in a
    // slow one, so its own reason for failing normally arrives before this deadline. With 3 idle
    // seconds that is 16.5 s against 23.
    collect_isolated(child, s.label, now_ns() + (slow ? idle_seconds + 20 : 20) * kSecond, &r, sizeof r);
    return r;
}
