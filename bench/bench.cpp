// vorkelin-bench: measures vorkelin against the same job written in the
// leanest C (the yardstick, compiled here at run time) and against Debian's
// start-stop-daemon running a shell loop, interleaved round by round.
//
// Every trial (one start, optionally an idle stretch, one stop of one
// subject) runs in mount and pid namespaces of its own with a fresh tmpfs on
// /tmp and a fresh /proc; the harness process inside is the namespace's
// init, so whatever a subject leaves behind dies with it.  Times are taken
// with CLOCK_MONOTONIC around posix_spawn and a tight poll of the PID file
// that yields the CPU on every pass, so that on a small machine the poller
// never holds up the subject it watches.
//
// Usage: vorkelin-bench [options] [VORKELIN]    (default: build/vorkelin)
// The benchmark reports; it exits non-zero only when it cannot run at all.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef VORKELIN_BENCH_YARDSTICK
#define VORKELIN_BENCH_YARDSTICK "bench/yardstick.c"
#endif

extern char** environ;

namespace {

constexpr long long kSecond = 1'000'000'000LL;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

long long now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * kSecond + ts.tv_nsec;
}

double us(long long ns)
{
    return static_cast<double>(ns) / 1e3;
}

[[noreturn]] void die(const std::string& msg)
{
    fprintf(stderr, "vorkelin-bench: %s\n", msg.c_str());
    exit(1);
}

// ---------------------------------------------------------------- options

struct Options {
    std::string vorkelin = "build/vorkelin";
    std::string yardstick_source = VORKELIN_BENCH_YARDSTICK;
    std::string ssd = "/usr/sbin/start-stop-daemon";
    std::string cc = "cc";
    int rounds = 400;
    int slow_rounds = -1;
    int idle_seconds = 3;
    bool noise_floor = true;
};

[[noreturn]] void usage(int status)
{
    fprintf(status == 0 ? stdout : stderr,
        "Usage: vorkelin-bench [options] [VORKELIN]\n"
        "Measures VORKELIN (default build/vorkelin) against a minimal C daemon and\n"
        "start-stop-daemon, interleaved round by round.\n"
        "  --rounds N            rounds of the start/stop figures (default 400;\n"
        "                        environment VORKELIN_BENCH_ROUNDS)\n"
        "  --slow-rounds N       rounds of the idle, heartbeat and memory figures\n"
        "                        (default rounds/40 within 1..8; VORKELIN_BENCH_SLOW_ROUNDS)\n"
        "  --idle-seconds N      idle stretch of a slow round (default 3;\n"
        "                        VORKELIN_BENCH_IDLE_SECONDS)\n"
        "  --yardstick-source F  C source of the yardstick\n"
        "  --cc CC               C compiler for the yardstick (default cc)\n"
        "  --start-stop-daemon P (default /usr/sbin/start-stop-daemon)\n"
        "  --no-noise-floor      do not run a second copy of the yardstick\n");
    exit(status);
}

int parse_count(const char* text, const char* what, int low)
{
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > 1'000'000)
        die(std::string("bad ") + what + ": " + text);
    return static_cast<int>(v);
}

Options parse_options(int argc, char** argv)
{
    Options o;
    if (const char* e = getenv("VORKELIN_BENCH_ROUNDS"); e && *e)
        o.rounds = parse_count(e, "VORKELIN_BENCH_ROUNDS", 1);
    if (const char* e = getenv("VORKELIN_BENCH_SLOW_ROUNDS"); e && *e)
        o.slow_rounds = parse_count(e, "VORKELIN_BENCH_SLOW_ROUNDS", 0);
    if (const char* e = getenv("VORKELIN_BENCH_IDLE_SECONDS"); e && *e)
        o.idle_seconds = parse_count(e, "VORKELIN_BENCH_IDLE_SECONDS", 1);
    bool have_binary = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                die(std::string("missing value after ") + argv[i]);
            return argv[++i];
        };
        if (a == "-h" || a == "--help")
            usage(0);
        else if (a == "--rounds")
            o.rounds = parse_count(value(), "--rounds", 1);
        else if (a == "--slow-rounds")
            o.slow_rounds = parse_count(value(), "--slow-rounds", 0);
        else if (a == "--idle-seconds")
            o.idle_seconds = parse_count(value(), "--idle-seconds", 1);
        else if (a == "--yardstick-source")
            o.yardstick_source = value();
        else if (a == "--cc")
            o.cc = value();
        else if (a == "--start-stop-daemon")
            o.ssd = value();
        else if (a == "--no-noise-floor")
            o.noise_floor = false;
        else if (!a.empty() && a[0] == '-')
            usage(2);
        else if (!have_binary) {
            o.vorkelin = argv[i];
            have_binary = true;
        } else
            usage(2);
    }
    if (o.slow_rounds < 0)
        o.slow_rounds = std::clamp(o.rounds / 40, 1, 8);
    return o;
}

// ------------------------------------------------------------- subjects

struct Subject {
    std::string label;
    std::string binary;  // whose size is reported
    std::vector<std::string> start;
    std::vector<std::string> stop;
    std::string pidfile;  // inside the trial's private /tmp
    bool present = true;
};

enum { kVorkelin, kYardstick, kSsd, kYardstick2, kSubjects };

// ------------------------------------------------------------ /proc reads

std::string read_file(const std::string& path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

std::string proc_path(pid_t pid, const char* name)
{
    return "/proc/" + std::to_string(pid) + "/" + name;
}

// The number after "key:" at the start of a line of text; -1 if absent.
long long field(const std::string& text, const char* key)
{
    std::string needle = std::string(key) + ":";
    size_t at = 0;
    for (;;) {
        at = text.find(needle, at);
        if (at == std::string::npos)
            return -1;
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

// The pid a PID file names once it holds a whole line; 0 until then.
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
        if (buf[i] < '0' || buf[i] > '9' || pid > 100'000'000)
            return 0;
        pid = pid * 10 + (buf[i] - '0');
    }
    return 0;
}

// --------------------------------------------------------------- trials

struct TrialResult {
    int ok;
    char error[240];
    double start_wall_us, registration_us, stop_wall_us, gone_us;
    double rss_kb, private_kb, pss_kb;
    double cpu_us_per_s, vcsw_per_s;
    double hb_mean_ms, hb_max_ms;
};

[[noreturn]] void report(int fd, const TrialResult& r)
{
    ssize_t n = write(fd, &r, sizeof r);
    _exit(n == static_cast<ssize_t>(sizeof r) ? 0 : 1);
}

[[noreturn]] void report_error(int fd, const std::string& label, const std::string& what, int err = 0)
{
    TrialResult r{};
    snprintf(r.error, sizeof r.error, "%s: %s%s%s", label.c_str(), what.c_str(), err ? ": " : "",
        err ? strerror(err) : "");
    report(fd, r);
}

std::vector<char*> to_argv(std::vector<std::string>& words)
{
    std::vector<char*> v;
    for (std::string& w : words)
        v.push_back(w.data());
    v.push_back(nullptr);
    return v;
}

char env_path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
char* subject_env[] = {env_path, nullptr};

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
    std::string pending;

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
                nanosleep(&ts, nullptr);
                continue;
            }
            pollfd p{fd, POLLIN, 0};
            if (ppoll(&p, 1, &ts, nullptr) > 0)
                drain();
        }
    }
};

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
    return waitpid(pid, nullptr, WNOHANG) == pid || (kill(pid, 0) != 0 && errno == ESRCH);
}

// One start, in slow trials an idle stretch, and one stop, as the init of
// fresh namespaces.  Never returns: the result goes to result_fd, and the
// namespace with everything in it ends when this process exits.
[[noreturn]] void trial(Subject s, bool slow, int idle_seconds, int result_fd)
{
    const std::string& who = s.label;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        report_error(result_fd, who, "cannot make the mounts private", errno);
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        report_error(result_fd, who, "cannot mount a tmpfs on /tmp", errno);
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        report_error(result_fd, who, "cannot mount /proc", errno);

    std::vector<char*> start_argv = to_argv(s.start);
    std::vector<char*> stop_argv = to_argv(s.stop);
    const char* pidfile = s.pidfile.c_str();
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    int out[2];
    if (null_fd < 0 || pipe2(out, O_CLOEXEC) != 0)
        report_error(result_fd, who, "cannot make descriptors", errno);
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
    close(out[1]);
    long long t_ctl = -1, t_reg = -1;
    pid_t daemon = 0;
    int status = 0;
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
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        report_error(result_fd, who, "start failed, status " + std::to_string(status));
    r.start_wall_us = us(t_ctl - t0);
    r.registration_us = us(t_reg - t0);

    int pidfd = pidfd_open(daemon);
    if (!output.wait([&] { return output.started; }, now_ns() + 3 * kSecond))
        report_error(result_fd, who, "the daemon wrote no \"server start...\" within 3 s");

    if (slow) {
        // Both ends of the stretch fall half-way between heartbeats, so it
        // holds exactly idle_seconds of them.
        auto never = [] { return false; };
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
        double seconds = static_cast<double>(tb - ta) / 1e9;
        r.cpu_us_per_s = us(cpu_b - cpu_a) / seconds;
        r.vcsw_per_s = static_cast<double>(csw_b - csw_a) / seconds;
        r.rss_kb = static_cast<double>(field(st, "VmRSS"));
        r.pss_kb = static_cast<double>(field(smaps, "Pss"));
        r.private_kb = static_cast<double>(field(smaps, "Private_Clean") + field(smaps, "Private_Dirty"));
        const std::vector<long long>& hb = output.heartbeats;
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
    r.ok = 1;
    report(result_fd, r);
}

bool write_text(const char* path, const std::string& text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// New mount and pid namespaces for the next child; an unprivileged user
// gets them inside a user namespace of its own.
bool enter_namespaces()
{
    if (unshare(CLONE_NEWNS | CLONE_NEWPID) == 0)
        return true;
    if (errno != EPERM)
        return false;
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID) != 0)
        return false;
    write_text("/proc/self/setgroups", "deny");
    return write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") &&
           write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
}

char workdir[4096];
char workfiles[4][sizeof workdir + 64];
volatile pid_t current_child = 0;
pid_t harness_pid = 0;

TrialResult run_trial(const Subject& s, bool slow, int idle_seconds)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        die(std::string("pipe: ") + strerror(errno));
    fflush(stdout);
    fflush(stderr);
    pid_t mid = fork();
    if (mid < 0)
        die(std::string("fork: ") + strerror(errno));
    if (mid == 0) {
        // If the harness dies, this dies, and with it the namespace's init.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != harness_pid)
            _exit(1);
        // The subjects get the dispositions a shell would give them, and
        // only the harness itself cleans up its files.
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP})
            signal(sig, SIG_DFL);
        workdir[0] = '\0';
        close(p[0]);
        if (!enter_namespaces())
            report_error(p[1], s.label, "cannot make mount and pid namespaces", errno);
        pid_t init = fork();
        if (init < 0)
            report_error(p[1], s.label, "fork", errno);
        if (init == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            trial(s, slow, idle_seconds, p[1]);
        }
        close(p[1]);
        int status;
        while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    current_child = mid;
    close(p[1]);
    TrialResult r{};
    long long deadline = now_ns() + (slow ? idle_seconds + 20 : 20) * kSecond;
    size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(&r);
    while (got < sizeof r) {
        long long left = deadline - now_ns();
        pollfd pf{p[0], POLLIN, 0};
        if (left <= 0 || poll(&pf, 1, static_cast<int>(left / 1'000'000) + 1) == 0) {
            kill(mid, SIGKILL);
            r = TrialResult{};
            snprintf(r.error, sizeof r.error, "%s: trial timed out", s.label.c_str());
            break;
        }
        ssize_t n = read(p[0], bytes + got, sizeof r - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            r = TrialResult{};
            snprintf(r.error, sizeof r.error, "%s: trial ended without a result", s.label.c_str());
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(p[0]);
    while (waitpid(mid, nullptr, 0) < 0 && errno == EINTR) {
    }
    current_child = 0;
    // Orphans handed to the harness as subreaper.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return r;
}

// ------------------------------------------------------------ preparing

void remove_workdir()
{
    if (workdir[0] == '\0')
        return;
    for (char* f : workfiles)
        if (f[0] != '\0')
            unlink(f);
    rmdir(workdir);
    workdir[0] = '\0';
}

void on_signal(int sig)
{
    if (current_child > 0)
        kill(current_child, SIGKILL);
    remove_workdir();
    signal(sig, SIG_DFL);
    raise(sig);
}

bool under_tmp(const std::string& path)
{
    return path == "/tmp" || path.rfind("/tmp/", 0) == 0;
}

std::string absolute(const std::string& path)
{
    char* real = realpath(path.c_str(), nullptr);
    if (!real)
        return std::string();
    std::string out = real;
    free(real);
    return out;
}

// A directory for the yardstick that the trials' private /tmp does not hide.
void make_workdir()
{
    std::vector<std::string> candidates;
    std::string self = absolute("/proc/self/exe");
    if (!self.empty())
        candidates.push_back(self.substr(0, self.rfind('/')));
    candidates.push_back(absolute("."));
    candidates.push_back("/var/tmp");
    for (const std::string& dir : candidates) {
        if (dir.empty() || under_tmp(dir))
            continue;
        std::string templ = dir + "/vorkelin-bench.XXXXXX";
        if (templ.size() + 32 >= sizeof workdir)
            continue;
        snprintf(workdir, sizeof workdir, "%s", templ.c_str());
        if (mkdtemp(workdir))
            return;
        workdir[0] = '\0';
    }
    die("found no writable directory outside /tmp for the yardstick");
}

std::string work_file(int slot, const char* name)
{
    snprintf(workfiles[slot], sizeof workfiles[slot], "%s/%s", workdir, name);
    return workfiles[slot];
}

bool copy_file(const std::string& from, const std::string& to)
{
    std::string data = read_file(from);
    int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0 || data.empty())
        return false;
    bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    return close(fd) == 0 && ok;
}

// Runs argv (searched in PATH) and returns its exit status; output, if
// wanted, is what it wrote to stdout.
int run_command(std::vector<std::string> words, std::string* output)
{
    std::vector<char*> argv = to_argv(words);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (output)
        posix_spawn_file_actions_adddup2(&fa, p[1], STDOUT_FILENO);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    if (rc != 0) {
        close(p[0]);
        return -1;
    }
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        if (output)
            output->append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string first_line(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// ------------------------------------------------------------ reporting

double median(std::vector<double> v)
{
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty())
        return kNaN;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Median of a[i] / b[i] over the rounds where both were measured.
double paired_ratio(const std::vector<double>& a, const std::vector<double>& b)
{
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (!std::isnan(a[i]) && !std::isnan(b[i]) && b[i] > 0)
            r.push_back(a[i] / b[i]);
    return median(r);
}

std::string format(double v, int decimals)
{
    if (std::isnan(v))
        return "n/a";
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

struct Figure {
    const char* name;
    const char* unit;
    bool slow;
    double TrialResult::*member;
    int decimals;
};

const Figure kFigures[] = {
    {"start wall time", "us", false, &TrialResult::start_wall_us, 1},
    {"registration latency", "us", false, &TrialResult::registration_us, 1},
    {"stop wall time", "us", false, &TrialResult::stop_wall_us, 1},
    {"stop until daemon gone", "us", false, &TrialResult::gone_us, 1},
    {"VmRSS", "kB", true, &TrialResult::rss_kb, 0},
    {"private memory", "kB", true, &TrialResult::private_kb, 0},
    {"Pss", "kB", true, &TrialResult::pss_kb, 0},
    {"idle CPU", "us/s", true, &TrialResult::cpu_us_per_s, 2},
    {"voluntary context switches", "/s", true, &TrialResult::vcsw_per_s, 2},
    {"heartbeat mean interval", "ms", true, &TrialResult::hb_mean_ms, 3},
    {"heartbeat max interval", "ms", true, &TrialResult::hb_max_ms, 3},
};

}  // namespace

int main(int argc, char** argv)
{
    Options opt = parse_options(argc, argv);
    harness_pid = getpid();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGHUP, on_signal);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    atexit(remove_workdir);

    std::string vorkelin = absolute(opt.vorkelin);
    if (vorkelin.empty() || access(vorkelin.c_str(), X_OK) != 0)
        die("no executable at " + opt.vorkelin + " (build it first, or name it on the command line)");
    std::string source = absolute(opt.yardstick_source);
    if (source.empty())
        die("no yardstick source at " + opt.yardstick_source + " (give --yardstick-source)");

    make_workdir();
    std::string yardstick = work_file(0, "yardstick");
    std::string yardstick2 = work_file(1, "yardstick-2");
    if (run_command({opt.cc, "-O2", "-o", yardstick, source}, nullptr) != 0)
        die("cannot compile the yardstick with " + opt.cc + " -O2 " + source);
    if (opt.noise_floor && !copy_file(yardstick, yardstick2))
        die("cannot copy the yardstick");
    std::string cc_version;
    run_command({opt.cc, "--version"}, &cc_version);
    // The trials' /tmp is private: binaries under the real one are copied out.
    if (under_tmp(vorkelin)) {
        std::string copy = work_file(2, "vorkelin");
        if (!copy_file(vorkelin, copy))
            die("cannot copy " + vorkelin + " out of /tmp");
        vorkelin = copy;
    }
    std::string ssd = absolute(opt.ssd);
    bool have_ssd = !ssd.empty() && access(ssd.c_str(), X_OK) == 0;
    if (have_ssd && under_tmp(ssd)) {
        std::string copy = work_file(3, "start-stop-daemon");
        have_ssd = copy_file(ssd, copy);
        ssd = copy;
    }

    std::vector<Subject> subjects(kSubjects);
    subjects[kVorkelin] = {"vorkelin", vorkelin, {vorkelin, "start"}, {vorkelin, "stop"}, "/tmp/vorkelin.pid"};
    subjects[kYardstick] = {
        "yardstick", yardstick, {yardstick, "start"}, {yardstick, "stop"}, "/tmp/yardstick.pid"};
    subjects[kYardstick2] = {
        "yardstick-2", yardstick2, {yardstick2, "start"}, {yardstick2, "stop"}, "/tmp/yardstick.pid"};
    subjects[kYardstick2].present = opt.noise_floor;
    subjects[kSsd] = {"start-stop-daemon", ssd,
        {ssd, "--start", "--background", "--no-close", "--make-pidfile", "--pidfile", "/tmp/ssd.pid", "--exec",
            "/bin/sh", "--", "-c",
            "echo 'server start...'; while :; do sleep 1; echo 'Daemon is running...'; done"},
        {ssd, "--stop", "--remove-pidfile", "--pidfile", "/tmp/ssd.pid"}, "/tmp/ssd.pid"};
    subjects[kSsd].present = have_ssd;

    std::vector<int> order;
    for (int i = 0; i < kSubjects; ++i)
        if (subjects[static_cast<size_t>(i)].present)
            order.push_back(i);
    const size_t nsub = order.size();

    // A first trial shows at once whether trials can run at all.
    TrialResult probe = run_trial(subjects[kYardstick], false, opt.idle_seconds);
    if (!probe.ok)
        die(std::string("cannot run a trial: ") + probe.error);
    // A warm-up trial of each fills the page cache, and drops a subject
    // that does not work rather than wait out its time-outs every round.
    std::vector<std::string> dropped;
    for (int i : order) {
        Subject& s = subjects[static_cast<size_t>(i)];
        TrialResult r = run_trial(s, false, opt.idle_seconds);
        if (!r.ok) {
            s.present = false;
            dropped.push_back(std::string(r.error) + "; not measured");
        }
    }

    std::vector<TrialResult> fast[kSubjects], slow[kSubjects];
    std::vector<std::string> errors[kSubjects];
    int failed_in_a_row[kSubjects] = {};
    auto run_rounds = [&](int rounds, bool is_slow, std::vector<TrialResult>* into) {
        for (int round = 0; round < rounds; ++round) {
            // Rotating the order spreads any cost of going first or last.
            for (size_t k = 0; k < nsub; ++k) {
                size_t i = static_cast<size_t>(order[(static_cast<size_t>(round) + k) % nsub]);
                Subject& s = subjects[i];
                // Every round gets an entry, so that rounds pair up by index.
                TrialResult r{};
                if (s.present)
                    r = run_trial(s, is_slow, opt.idle_seconds);
                if (s.present && !r.ok) {
                    errors[i].push_back(r.error);
                    if (++failed_in_a_row[i] == 3) {
                        s.present = false;
                        dropped.push_back(s.label + ": failed 3 trials in a row; dropped");
                    }
                } else
                    failed_in_a_row[i] = 0;
                into[i].push_back(r);
            }
        }
    };
    long long began = now_ns();
    fprintf(stderr, "vorkelin-bench: %d rounds of start and stop, %zu subjects...\n", opt.rounds, nsub);
    run_rounds(opt.rounds, false, fast);
    fprintf(stderr, "vorkelin-bench: %d rounds with %d s idle...\n", opt.slow_rounds, opt.idle_seconds);
    run_rounds(opt.slow_rounds, true, slow);
    double took = static_cast<double>(now_ns() - began) / 1e9;

    // Values of one figure, per subject and round; NaN where a trial failed.
    auto series = [&](const Figure& f, size_t subject) {
        std::vector<double> v;
        for (const TrialResult& r : f.slow ? slow[subject] : fast[subject])
            v.push_back(r.ok ? r.*(f.member) : kNaN);
        return v;
    };

    utsname u{};
    uname(&u);
    printf("vorkelin-bench: %s\n", vorkelin.c_str());
    printf("machine: %s %s, %ld cores; yardstick: %s -O2 (%s)\n", u.sysname, u.release,
        sysconf(_SC_NPROCESSORS_ONLN), opt.cc.c_str(), first_line(cc_version).c_str());
    printf("rounds: %d start/stop, %d with %d s idle; interleaved, order rotated each round; took %.0f s\n",
        opt.rounds, opt.slow_rounds, opt.idle_seconds, took);
    printf("figures are medians; ratio = median over rounds of vorkelin / yardstick in the same round");
    printf(opt.noise_floor ? "; noise = the same for a second copy of the yardstick\n" : "\n");
    if (!have_ssd)
        printf("note: no start-stop-daemon at %s; its column is n/a\n", opt.ssd.c_str());
    for (const std::string& d : dropped)
        printf("note: %s\n", d.c_str());
    for (int i : order) {
        const auto& e = errors[static_cast<size_t>(i)];
        if (!e.empty())
            printf("note: %zu trials of %s failed, first: %s\n", e.size(),
                subjects[static_cast<size_t>(i)].label.c_str(), e.front().c_str());
    }
    printf("\n%-34s %12s %12s %18s %8s %8s\n", "figure", "vorkelin", "yardstick", "start-stop-daemon", "ratio",
        "noise");

    double worst = kNaN;
    std::string worst_name;
    auto row = [&](const std::string& name, const double value[kSubjects], double ratio, double noise,
                   int decimals) {
        printf("%-34s %12s %12s %18s %8s %8s\n", name.c_str(), format(value[kVorkelin], decimals).c_str(),
            format(value[kYardstick], decimals).c_str(), format(value[kSsd], decimals).c_str(),
            format(ratio, 2).c_str(), format(noise, 2).c_str());
        if (!std::isnan(ratio) && (std::isnan(worst) || ratio > worst)) {
            worst = ratio;
            worst_name = name.substr(0, name.find(" ("));
        }
    };
    for (const Figure& f : kFigures) {
        double value[kSubjects];
        for (size_t i = 0; i < kSubjects; ++i)
            value[i] = median(series(f, i));
        double ratio = paired_ratio(series(f, kVorkelin), series(f, kYardstick));
        double noise = opt.noise_floor ? paired_ratio(series(f, kYardstick2), series(f, kYardstick)) : kNaN;
        row(std::string(f.name) + " (" + f.unit + ")", value, ratio, noise, f.decimals);
    }
    double size[kSubjects];
    for (size_t i = 0; i < kSubjects; ++i) {
        struct stat st;
        size[i] = stat(subjects[i].binary.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : kNaN;
    }
    row("binary size (bytes)", size, size[kVorkelin] / size[kYardstick],
        opt.noise_floor ? size[kYardstick2] / size[kYardstick] : kNaN, 0);

    bool measured =
        std::any_of(fast[kVorkelin].begin(), fast[kVorkelin].end(), [](const TrialResult& r) { return r.ok; });
    if (!measured || std::isnan(worst)) {
        printf("worst ratio: n/a (vorkelin could not be measured)\n");
        return measured ? 0 : 1;
    }
    printf("worst ratio: %.2f (%s)\n", worst, worst_name.c_str());
    return 0;
}
