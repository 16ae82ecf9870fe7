/*
 * Runs a function as the init of fresh namespaces and brings its fixed-size result back through a
 * pipe. launch_isolated forks a middle process, which unshares and forks the init; the init
 * mounts, runs the body and sends, and collect_isolated reads the result and reaps the middle
 * process. Each launch needs one collect, which closes the pipe and frees the slot in in_progress
 * that kill_isolated reads. A result type must begin like Outcome, since failures are written
 * through that type.
 */
#include "isolate.h"

#include "namespaces.h"
#include "util.h"
#include "workdir.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Up to two at once: the counts of two subjects run side by side.
volatile pid_t in_progress[2] = {0, 0};

// Takes the first free slot; with both taken, the pid is not recorded and kill_isolated cannot
// reach it.
void remember(pid_t mid)
{
    for (volatile pid_t& p : in_progress) {
        if (p == 0) {
            p = mid;
            return;
        }
    }
}

void forget(pid_t mid)
{
    for (volatile pid_t& p : in_progress) {
        if (p == mid)
            p = 0;
    }
}

// Mounts must be made private first, or the new ones could propagate out of the namespace. A proc
// mount shows the pid namespace of the process that mounts it, so the init has to do this.
void fresh_mounts(int fd, size_t size, const std::string& label)
{
    std::string why;
    if (!make_mounts_private(&why))
        send_failure(fd, size, label, why);
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        send_failure(fd, size, label, "cannot mount a tmpfs on /tmp", errno);
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        send_failure(fd, size, label, "cannot mount /proc", errno);
}

void fail_into(void* out, size_t size, const std::string& label, const char* what)
{
    memset(out, 0, size);
    auto* outcome = static_cast<Outcome*>(out);
    snprintf(outcome->error, sizeof outcome->error, "%s: %s", label.c_str(), what);
}

}  // namespace

void send_result(int fd, const void* result, size_t size)
{
    ssize_t n = write(fd, result, size);
    _exit(n == static_cast<ssize_t>(size) ? 0 : 1);
}

void send_failure(int fd, size_t size, const std::string& label, const std::string& what, int err)
{
    // Zeroed bytes leave ok at 0, which marks the failure.
    std::vector<char> bytes(size, '\0');
    auto* outcome = reinterpret_cast<Outcome*>(bytes.data());
    snprintf(outcome->error, sizeof outcome->error, "%s: %s%s%s", label.c_str(), what.c_str(), err ? ": " : "",
        err ? strerror(err) : "");
    send_result(fd, bytes.data(), size);
}

Isolated launch_isolated(const std::string& label, size_t size, const std::function<void(int)>& body)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        die(std::string("pipe: ") + strerror(errno));
    fflush(stdout);
    fflush(stderr);
    pid_t harness = getpid();
    pid_t mid = fork();
    if (mid < 0)
        die(std::string("fork: ") + strerror(errno));
    if (mid == 0) {
        // If the harness dies, this dies, and with it the namespace's init.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the harness died before the prctl, no signal will come; a changed parent shows it.
        if (getppid() != harness)
            _exit(1);
        // The subjects get the dispositions a shell would give them, and
        // only the harness itself cleans up its files.
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP})
            signal(sig, SIG_DFL);
        forget_workdir();
        close(p[0]);
        std::string why;
        if (unshare_mount_and_pid(true, &why) == Namespaces::none)
            send_failure(p[1], size, label, why);
        pid_t init = fork();
        if (init < 0)
            send_failure(p[1], size, label, "fork", errno);
        if (init == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            fresh_mounts(p[1], size, label);
            body(p[1]);
            send_failure(p[1], size, label, "sent no result");
        }
        // The copies of the write end outside the init must be closed, here and in the harness, or
        // its death without a result would not show as end of file.
        close(p[1]);
        int status;
        while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    remember(mid);
    close(p[1]);
    return {mid, p[0]};
}

void collect_isolated(Isolated& child, const std::string& label, long long deadline, void* out, size_t size)
{
    size_t got = 0;
    auto* bytes = static_cast<char*>(out);
    while (got < size) {
        long long left = deadline - now_ns();
        pollfd pf{child.fd, POLLIN, 0};
        // The added 1 ms rounds up: with 400,000 ns left the division gives 0, and poll would
        // return at once as if timed out.
        if (left <= 0 || poll(&pf, 1, static_cast<int>(left / 1'000'000) + 1) == 0) {
            kill(child.mid, SIGKILL);
            fail_into(out, size, label, "trial timed out");
            break;
        }
        ssize_t n = read(child.fd, bytes + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fail_into(out, size, label, "trial ended without a result");
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(child.fd);
    // The sweep below may already have reaped this process while another was being collected;
    // waitpid then fails with ECHILD and the loop ends.
    while (waitpid(child.mid, nullptr, 0) < 0 && errno == EINTR) {
    }
    forget(child.mid);
    child = Isolated{};
    // Orphans handed to the harness as subreaper.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

void kill_isolated()
{
    for (pid_t p : in_progress) {
        // An empty slot is 0, and kill with pid 0 would signal the harness's whole process group.
        if (p > 0)
            kill(p, SIGKILL);
    }
}
