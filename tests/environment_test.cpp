// Where users run it: a /tmp without unnamed files, no /proc, seccomp
// profiles that refuse newer system calls, closed standard streams, and a
// daemon someone has paused.  Each environment is recreated inside the
// test's own namespaces.

#include "sandbox.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const std::string pidfile = "/tmp/vorkelin.pid";
const std::string nothing = " no find the process\n";
const std::string stopped = "server stop...\n";

std::vector<std::string> tmp_entries()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp"))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::string fd_target(pid_t pid, int fd)
{
    char target[256] = {};
    readlink(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return target;
}

pid_t started(const Result& r)
{
    EXPECT_EQ(r.status, 0);
    std::optional<pid_t> daemon = registered_daemon();
    EXPECT_TRUE(daemon);
    return daemon.value_or(-1);
}

enum class Way { unnamed, named };

// The daemon and its file as a registration must leave them: the file
// whole, 0644, and no other name than the daemon's temporary one where
// it could not create the file unnamed.
void expect_registered(pid_t daemon, Way way = Way::unnamed)
{
    EXPECT_EQ(read_file(pidfile), std::to_string(daemon) + "\n");
    struct stat st {};
    ASSERT_EQ(lstat(pidfile.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    std::vector<std::string> names{"vorkelin.pid"};
    if (way == Way::named)
        names.push_back("vorkelin.pid." + std::to_string(daemon));
    EXPECT_EQ(st.st_nlink, names.size());
    EXPECT_EQ(tmp_entries(), names);
}

// Stop ends the daemon and leaves /tmp empty.  A FUSE filesystem hides
// the names of a file still open until its last close, which follows the
// daemon's end.
void expect_stops(pid_t daemon, const Options& options = {}, bool output_seen = true)
{
    Result r = run({"stop"}, options);
    EXPECT_EQ(r.status, 0);
    if (output_seen) {
        EXPECT_EQ(r.out.text(), stopped);
    }
    EXPECT_EQ(r.err.text(), "");
    EXPECT_EQ(wait_exit(daemon, 5s), 128 + SIGTERM);
    EXPECT_TRUE(wait_until([] { return tmp_entries().empty(); }, 5s)) << testing::PrintToString(tmp_entries());
}

// --- Closed standard streams -------------------------------------------

class ClosedStreams : public Sandbox, public testing::WithParamInterface<std::vector<int>> {};

// `vorkelin start >&-`: a file the program opens must not take the place
// of a closed stream, or the messages meant for it go into the PID file.
TEST_P(ClosedStreams, NeverTakeTheirPlace)
{
    Options options;
    options.closed_fds = GetParam();
    Result r = run({"start"}, options);
    pid_t daemon = started(r);
    ASSERT_GT(daemon, 0);
    // Long enough for a heartbeat.
    std::this_thread::sleep_for(1500ms);
    expect_registered(daemon);
    for (int fd : GetParam())
        EXPECT_EQ(fd_target(daemon, fd), "/dev/null") << "descriptor " << fd;
    EXPECT_TRUE(alive(daemon));
    bool out_closed = std::find(GetParam().begin(), GetParam().end(), 1) != GetParam().end();
    expect_stops(daemon, options, !out_closed);
}

INSTANTIATE_TEST_SUITE_P(Streams, ClosedStreams,
    testing::Values(std::vector<int>{0}, std::vector<int>{1}, std::vector<int>{2}, std::vector<int>{0, 1, 2}),
    [](const testing::TestParamInfo<std::vector<int>>& p) {
        std::string name = "Closed";
        for (int fd : p.param)
            name += std::to_string(fd);
        return name;
    });

// --- Descriptors where close_range is refused ---------------------------

struct Leak {
    std::string name;
    int fd;        // where the caller's pipe end lies
    rlimit limit;  // the caller's descriptor limit when it runs start
    bool hide_proc;
};

void PrintTo(const Leak& c, std::ostream* os)
{
    *os << c.name;
}

class LeakWithoutCloseRange : public Sandbox, public testing::WithParamInterface<Leak> {};

// Kernels before 5.9 and older container profiles refuse close_range; a
// descriptor above the soft limit, or far up under a large one, must still
// be closed, or whoever waits for the pipe's end waits for ever.
TEST_P(LeakWithoutCloseRange, IsClosedInTheDaemon)
{
    const Leak& c = GetParam();
    if (!seccomp_supported())
        GTEST_SKIP() << "no seccomp filter for this architecture";
    if (c.hide_proc && !proc_is_optional)
        GTEST_SKIP() << "the sanitizer runtime needs /proc";
    rlimit room{static_cast<rlim_t>(c.fd) + 1, static_cast<rlim_t>(c.fd) + 1};
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    if (now.rlim_cur < room.rlim_cur && setrlimit(RLIMIT_NOFILE, &room) != 0)
        GTEST_SKIP() << "cannot raise the descriptor limit to " << room.rlim_cur << " (needs CAP_SYS_RESOURCE)";

    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    ASSERT_EQ(dup3(pipe_fds[1], c.fd, O_CLOEXEC), c.fd);
    close(pipe_fds[1]);
    Options options;
    options.keep_fds = {c.fd};
    options.fd_limit = c.limit;
    options.hide_proc = c.hide_proc;
    options.refused = {{SYS_close_range, ENOSYS}};
    Result r = run({"start"}, options);
    close(c.fd);
    pid_t daemon = started(r);
    ASSERT_GT(daemon, 0);

    pollfd p{pipe_fds[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "the daemon still holds the pipe";
    char byte;
    EXPECT_EQ(read(pipe_fds[0], &byte, 1), 0);
    close(pipe_fds[0]);
    EXPECT_TRUE(alive(daemon));
}

INSTANTIATE_TEST_SUITE_P(Limits, LeakWithoutCloseRange,
    testing::Values(Leak{"AboveALoweredSoftLimit", 2000, {1024, 4096}, false},
        Leak{"HighUnderALargeLimit", 70000, {1 << 20, 1 << 20}, false},
        Leak{"AboveALoweredSoftLimitWithoutProc", 2000, {1024, 4096}, true},
        Leak{"HighUnderALargeLimitWithoutProc", 70000, {1 << 20, 1 << 20}, true}),
    [](const testing::TestParamInfo<Leak>& p) { return p.param.name; });

// --- A /tmp without unnamed files ----------------------------------------

bool tmpfile_supported()
{
    int fd = open("/tmp", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// /tmp on a FUSE filesystem, which has no O_TMPFILE, as under rootless
// Podman's fuse-overlayfs: bindfs mirrors a tmpfs of the test's own.
class FuseTmp : public Sandbox {
protected:
    bool hide_hard_links = false;
    void SetUp() override
    {
        Sandbox::SetUp();
        if (IsSkipped())
            return;
        if (!real_root())
            GTEST_SKIP() << "mounting FUSE needs real root";
        if (access("/usr/bin/bindfs", X_OK) != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no bindfs or /dev/fuse: apt-get install bindfs";
        ASSERT_EQ(mount("tmpfs", "/mnt", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777"), 0);
        pid_t pid = fork();
        if (pid == 0) {
            if (hide_hard_links)
                execl("/usr/bin/bindfs", "bindfs", "--hide-hard-links", "/mnt", "/tmp", nullptr);
            execl("/usr/bin/bindfs", "bindfs", "/mnt", "/tmp", nullptr);
            _exit(127);
        }
        // bindfs returns once the mount is in place and leaves its server
        // running, a child of this test, which ends with the namespace.
        ASSERT_EQ(wait_exit(pid, 10s), 0);
        ASSERT_FALSE(tmpfile_supported()) << "this FUSE filesystem has O_TMPFILE";
    }
};

TEST_F(FuseTmp, StartRegistersAndStopEnds)
{
    Result r = run({"start"});
    pid_t daemon = started(r);
    ASSERT_GT(daemon, 0);
    EXPECT_TRUE(wait_until([&] { return count(r.out.text(), "Daemon is running...\n") >= 1; }, 5s));
    EXPECT_EQ(r.out.text().rfind(" try to start server\nserver start...\n", 0), 0u) << r.out.text();
    EXPECT_EQ(r.err.text(), "");
    expect_registered(daemon, Way::named);
    EXPECT_EQ(run({"start"}).err.text(), "the server is exited, so safe exit\n");
    expect_stops(daemon);
}

// A FUSE filesystem that reports one link for every file (bindfs
// --hide-hard-links): a live daemon must not be taken for stale.
class FuseTmpOneLink : public FuseTmp {
protected:
    void SetUp() override
    {
        hide_hard_links = true;
        FuseTmp::SetUp();
    }
};

TEST_F(FuseTmpOneLink, StopEndsTheLiveDaemon)
{
    Result r = run({"start"});
    pid_t daemon = started(r);
    ASSERT_GT(daemon, 0);
    Result s = run({"stop"});
    EXPECT_EQ(s.out.text(), stopped);
    EXPECT_EQ(s.err.text(), "");
    EXPECT_EQ(wait_exit(daemon, 5s), 128 + SIGTERM);
    EXPECT_TRUE(wait_until([] { return tmp_entries().empty(); }, 5s)) << testing::PrintToString(tmp_entries());
}

// Every daemon tries a name of its own; one links it into place, the rest
// fail, and none leaves its temporary name behind.
TEST_F(FuseTmp, SimultaneousStartsLeaveOneDaemonAndNoTemporaryName)
{
    std::vector<Result> results = run_at_once({"start"}, 16);
    std::optional<pid_t> daemon = registered_daemon();
    ASSERT_TRUE(daemon);
    int tried = 0, failed = 0, registered = 0;
    EXPECT_TRUE(wait_until(
        [&] {
            tried = failed = registered = 0;
            for (const Result& r : results) {
                tried += count(r.out.text(), " try to start server\n");
                failed += count(r.out.text(), "create file error\n");
                registered += count(r.out.text(), "server start...\n");
            }
            return registered == 1 && failed == tried - 1;
        },
        10s))
        << tried << " tried, " << failed << " failed, " << registered << " registered";
    expect_registered(*daemon, Way::named);
    expect_stops(*daemon);
}

// Kernels before 6.10 refuse an unprivileged linkat of an empty path
// (ENOENT), and a chroot or sandbox may have no /proc: the unnamed file
// cannot be given a name, and the daemon must take another way.
Options without_a_way_to_link_an_unnamed_file()
{
    Options options;
    options.hide_proc = true;
    options.refused = {{SYS_linkat, ENOENT, 4, AT_EMPTY_PATH}};
    return options;
}

TEST_F(Sandbox, RegistersWhereAnUnnamedFileCannotBeLinked)
{
    if (!seccomp_supported())
        GTEST_SKIP() << "no seccomp filter for this architecture";
    if (!proc_is_optional)
        GTEST_SKIP() << "the sanitizer runtime needs /proc";
    Result r = run({"start"}, without_a_way_to_link_an_unnamed_file());
    pid_t daemon = started(r);
    ASSERT_GT(daemon, 0);
    EXPECT_TRUE(wait_until([&] { return count(r.out.text(), "server start...\n") == 1; }, 5s)) << r.out.text();
    expect_registered(daemon, Way::named);
    expect_stops(daemon);
}

// A temporary name left by a daemon killed before it linked its file: the
// next daemon with that number, as in a container whose pids come round
// each run, replaces it, but only if no live process can own it.
struct Leftover {
    std::string name;
    std::function<void(const std::string& path)> make;
    bool replaced;
};

void PrintTo(const Leftover& c, std::ostream* os)
{
    *os << c.name;
}

class LeftoverTemporaryName : public Sandbox, public testing::WithParamInterface<Leftover> {};

TEST_P(LeftoverTemporaryName, IsReplacedOnlyIfNoOneCanOwnIt)
{
    const Leftover& c = GetParam();
    if (!seccomp_supported())
        GTEST_SKIP() << "no seccomp filter for this architecture";
    if (!proc_is_optional)
        GTEST_SKIP() << "the sanitizer runtime needs /proc";
    // Pids come in order in a fresh namespace: the controller, its child,
    // then the daemon.
    pid_t probe = fork();
    if (probe == 0)
        _exit(0);
    ASSERT_EQ(wait_exit(probe, 5s), 0);
    const pid_t daemon = probe + 3;
    const std::string leftover = pidfile + "." + std::to_string(daemon);
    c.make(leftover);
    struct stat before {};
    ASSERT_EQ(lstat(leftover.c_str(), &before), 0);

    Result r = run({"start"}, without_a_way_to_link_an_unnamed_file());
    EXPECT_EQ(r.status, 0);
    if (c.replaced) {
        ASSERT_EQ(registered_daemon(), daemon);
        expect_registered(daemon, Way::named);
        expect_stops(daemon);
        return;
    }
    EXPECT_TRUE(wait_until([&] { return count(r.out.text(), "create file error\n") == 1; }, 5s)) << r.out.text();
    EXPECT_FALSE(read_file(pidfile));
    struct stat after {};
    ASSERT_EQ(lstat(leftover.c_str(), &after), 0) << "a name someone may own was removed";
    EXPECT_EQ(after.st_ino, before.st_ino);
}

// Kept open, and so locked, for the rest of the test.
int held_lock = -1;

INSTANTIATE_TEST_SUITE_P(Owners, LeftoverTemporaryName,
    testing::Values(Leftover{"OfADeadDaemon", [](const std::string& path) { write_file(path, "9\n"); }, true},
        // A daemon of another pid namespace with the same number, between
        // creating the name and linking it.
        Leftover{"LockedByALiveProcess",
            [](const std::string& path) {
                write_file(path, "9\n");
                held_lock = open(path.c_str(), O_RDWR | O_CLOEXEC);
                struct flock lock {};
                lock.l_type = F_WRLCK;
                lock.l_whence = SEEK_SET;
                fcntl(held_lock, F_SETLK, &lock);
            },
            false},
        Leftover{"OfAnotherUser",
            [](const std::string& path) {
                write_file(path, "9\n");
                chown(path.c_str(), 65534, 65534);
            },
            false},
        Leftover{"LinkedElsewhere",
            [](const std::string& path) {
                write_file(path, "9\n");
                link(path.c_str(), "/tmp/elsewhere");
            },
            false},
        Leftover{"ASymbolicLink", [](const std::string& path) { symlink("/tmp/nowhere", path.c_str()); }, false}),
    [](const testing::TestParamInfo<Leftover>& p) { return p.param.name; });

// --- Stop where the signal takes another way ------------------------------

struct StopWay {
    std::string name;
    std::vector<Refusal> refused;
    bool paused;
};

void PrintTo(const StopWay& c, std::ostream* os)
{
    *os << c.name;
}

class StopsTheDaemon : public Sandbox, public testing::WithParamInterface<StopWay> {};

// A paused daemon takes SIGTERM only once continued; a profile older than
// pidfd_open refuses it with EPERM, and a kernel older than it has none.
TEST_P(StopsTheDaemon, WhereverItRuns)
{
    const StopWay& c = GetParam();
    if (!c.refused.empty() && !seccomp_supported())
        GTEST_SKIP() << "no seccomp filter for this architecture";
    pid_t daemon = started(run({"start"}));
    ASSERT_GT(daemon, 0);
    if (c.paused) {
        ASSERT_EQ(kill(daemon, SIGSTOP), 0);
        ASSERT_TRUE(wait_until([&] { return proc_stat(daemon, 3) == "T"; }, 5s));
    }
    Options options;
    options.refused = c.refused;
    expect_stops(daemon, options);
    // Nothing blocks the next start.
    pid_t next = started(run({"start"}));
    EXPECT_TRUE(alive(next));
}

INSTANTIATE_TEST_SUITE_P(Ways, StopsTheDaemon,
    testing::Values(StopWay{"Paused", {}, true}, StopWay{"WithoutPidfdOpen", {{SYS_pidfd_open, EPERM}}, false},
        StopWay{"PausedWithoutPidfdOpen", {{SYS_pidfd_open, EPERM}}, true},
        StopWay{"OnAKernelWithoutPidfds", {{SYS_pidfd_open, ENOSYS}}, true}),
    [](const testing::TestParamInfo<StopWay>& p) { return p.param.name; });

class SignalRefused : public Sandbox, public testing::WithParamInterface<StopWay> {};

// A filter or security module that refuses the signal leaves the daemon
// alive: stop must not take it for gone and delete its file.
TEST_P(SignalRefused, LeavesTheDaemonAndItsFile)
{
    if (!seccomp_supported())
        GTEST_SKIP() << "no seccomp filter for this architecture";
    pid_t daemon = started(run({"start"}));
    ASSERT_GT(daemon, 0);
    Options options;
    options.refused = GetParam().refused;
    Result r = run({"stop"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.text(), nothing);
    EXPECT_EQ(
        r.err.text(), "vorkelin: /tmp/vorkelin.pid names a process that cannot be signalled; not stopping\n");
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(alive(daemon));
    EXPECT_EQ(read_file(pidfile), std::to_string(daemon) + "\n");
    expect_stops(daemon);
}

INSTANTIATE_TEST_SUITE_P(Refusals, SignalRefused,
    testing::Values(StopWay{"ThroughThePidfd", {{SYS_pidfd_send_signal, EPERM}}, false},
        StopWay{"ThroughKill", {{SYS_pidfd_open, EPERM}, {SYS_kill, EPERM}}, false},
        StopWay{"TheTerminationOnly", {{SYS_pidfd_send_signal, EPERM, 1, SIGTERM}}, false}),
    [](const testing::TestParamInfo<StopWay>& p) { return p.param.name; });

}  // namespace
