// Where users run it: a /tmp without unnamed files, no /proc, seccomp
// profiles that refuse newer system calls, closed standard streams, and a
// daemon someone has paused.  Each environment is recreated inside the
// test's own namespaces.

#include "bystander.h"
#include "chaos.h"
#include "fault_tracer.h"
#include "pidfile.h"
#include "reader.h"
#include "sandbox.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <linux/close_range.h>
#include <map>
#include <poll.h>
#include <set>
#include <sys/mount.h>
#include <sys/ptrace.h>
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

// The daemon and its file as a registration must leave them: the file
// whole, 0644 where the filesystem keeps modes, and its one name.
void expect_registered(pid_t daemon, bool modes_kept = true)
{
    EXPECT_EQ(read_file(pidfile), std::to_string(daemon) + "\n");
    struct stat st = {};
    ASSERT_EQ(lstat(pidfile.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    if (modes_kept) {
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(tmp_entries(), std::vector<std::string>{"vorkelin.pid"});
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
    // A heartbeat, wherever its line went (the first write may still be
    // its "server start...").
    long long writes = writes_made(daemon);
    EXPECT_TRUE(wait_until([&] { return writes_made(daemon) >= writes + 2; }, 15s));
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
    int err = ENOSYS;  // with which close_range is refused
};

void PrintTo(const Leak& c, std::ostream* os)
{
    *os << c.name;
}

class LeakWithoutCloseRange : public Sandbox, public testing::WithParamInterface<Leak> {};

// Kernels before 5.9 and older container profiles refuse close_range; a
// descriptor above the soft limit, far up under a large one, or above a
// hard limit lowered after it was opened (`ulimit -n 64` in bash lowers
// both), must still be closed, or whoever waits for the pipe's end waits
// for ever.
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

    // Whatever the test runner left open would take the few numbers a
    // small limit leaves the program's loader.
    close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    ASSERT_EQ(dup3(pipe_fds[1], c.fd, O_CLOEXEC), c.fd);
    close(pipe_fds[1]);
    Options options;
    options.keep_fds = {c.fd};
    options.fd_limit = c.limit;
    options.hide_proc = c.hide_proc;
    options.refused = {{SYS_close_range, c.err}};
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
    EXPECT_EQ(read_file(pidfile), std::to_string(daemon) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Limits, LeakWithoutCloseRange,
    testing::Values(Leak{"AboveALoweredSoftLimit", 2000, {1024, 4096}, false},
        Leak{"HighUnderALargeLimit", 70000, {1 << 20, 1 << 20}, false},
        Leak{"AboveALoweredSoftLimitWithoutProc", 2000, {1024, 4096}, true},
        Leak{"HighUnderALargeLimitWithoutProc", 70000, {1 << 20, 1 << 20}, true},
        Leak{"AboveALoweredHardLimit", 100, {64, 64}, true},
        Leak{"AboveALoweredHardLimitUnderAProfile", 100, {64, 64}, true, EPERM},
        Leak{"UnderATinyLimit", 100, {4, 4}, true},
        // The highest descriptor the kernel gives out unless fs.nr_open is
        // raised.
        Leak{"AtTheKernelsDefaultCeiling", (1 << 20) - 1, {64, 64}, true}),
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

// /tmp on a real FUSE filesystem, none of which has O_TMPFILE, mounted in
// the test's own namespace over a tmpfs of its own on /mnt: bindfs, also
// reporting one link for every file; rootless Podman's fuse-overlayfs; the
// union filesystems mergerfs and unionfs-fuse (up to Debian 12), which give
// each name an inode number of its own; and exFAT, which has no hard
// links, owners or modes.
struct Fuse {
    std::string name;
    std::string program;
    std::vector<std::string> args;  // "/mnt" is the backing store
    bool modes_kept = true;
    bool on_an_image = false;              // a loop-mounted exFAT image in /mnt
    std::vector<std::string> layers = {};  // directories made in /mnt first, mode 1777
};

void PrintTo(const Fuse& f, std::ostream* os)
{
    *os << f.name;
}

std::string attach_loop(const std::string& image)
{
    Capture out;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out.fd(), 1);
        execlp("losetup", "losetup", "--find", "--show", image.c_str(), nullptr);
        _exit(127);
    }
    if (wait_exit(pid, 10s) != 0)
        return "";
    std::string device = out.text();
    return device.substr(0, device.find('\n'));
}

// Mounts f on /tmp, or skips saying why.
void mount_fuse_tmp(const Fuse& f)
{
    if (!real_root())
        GTEST_SKIP() << "mounting FUSE needs real root";
    if (access(f.program.c_str(), X_OK) != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no " << f.program << " or /dev/fuse (Debian: bindfs, fuse-overlayfs, mergerfs, "
                     << "unionfs-fuse (gone from Debian 13), exfat-fuse and exfatprogs)";
    ASSERT_EQ(mount("tmpfs", "/mnt", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777"), 0);
    for (const std::string& layer : f.layers) {
        std::string dir = "/mnt/" + layer;
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    }
    std::vector<std::string> words{f.program};
    words.insert(words.end(), f.args.begin(), f.args.end());
    if (f.on_an_image) {
        if (access("/usr/sbin/mkfs.exfat", X_OK) != 0 || access("/dev/loop-control", R_OK) != 0)
            GTEST_SKIP() << "no mkfs.exfat (exfatprogs) or loop devices";
        ASSERT_EQ(run_program({"truncate", "-s", "32M", "/mnt/exfat.img"}), 0);
        ASSERT_EQ(run_program({"mkfs.exfat", "/mnt/exfat.img"}), 0);
        // exfat-fuse wants a block device; detached at once, the loop
        // device goes when the filesystem lets go of it.
        std::string device = attach_loop("/mnt/exfat.img");
        ASSERT_FALSE(device.empty());
        words.insert(words.end(), {device, "/tmp"});
        int mounted = run_program(words);
        run_program({"losetup", "-d", device});
        ASSERT_EQ(mounted, 0);
    } else {
        // Each returns once the mount is in place and leaves its server
        // running, a child of this test, which ends with the namespace.
        ASSERT_EQ(run_program(words), 0);
    }
    ASSERT_FALSE(tmpfile_supported()) << f.name << " has O_TMPFILE";
}

class FuseTmp : public Sandbox, public testing::WithParamInterface<Fuse> {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        if (!IsSkipped())
            mount_fuse_tmp(GetParam());
    }
};

TEST_P(FuseTmp, StartRegistersAndStopEnds)
{
    Result r = run({"start"});
    pid_t daemon = started(r);
    ASSERT_GT(daemon, 0);
    EXPECT_TRUE(wait_until([&] { return count(r.out.text(), "Daemon is running...\n") >= 1; }, 5s));
    EXPECT_EQ(r.out.text().rfind(" try to start server\nserver start...\n", 0), 0u) << r.out.text();
    EXPECT_EQ(r.err.text(), "");
    expect_registered(daemon, GetParam().modes_kept);
    EXPECT_EQ(run({"start"}).err.text(), "the server is exited, so safe exit\n");
    expect_stops(daemon);
}

// errno of an open of the PID file for reading by nobody, 0 if it opens.
int open_as_nobody()
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(125);
        _exit(open(pidfile.c_str(), O_RDONLY | O_NONBLOCK) >= 0 ? 0 : errno);
    }
    return wait_exit(pid, 5s).value_or(-1);
}

// A reader of the file with read locks on every byte it can take keeps no
// daemon running here either; what it can keep is the file of the daemon
// that ended, which the stop then says it could not remove, and the next
// stop removes once the reader has gone.
TEST_P(FuseTmp, AReaderOfEveryByteKeepsNoDaemonRunning)
{
    Reader reader = spawn_reader();
    ASSERT_GT(reader.pid, 0);
    Result r = run({"start"});
    pid_t daemon = started(r);
    ASSERT_GT(daemon, 0);
    if (open_as_nobody() == EACCES)
        GTEST_SKIP() << "other users cannot open files here (a FUSE mount without allow_other)";
    EXPECT_TRUE(reader_locked_another(reader)) << "the reader holds no lock on the daemon's file";
    Result s = run({"stop"});
    EXPECT_EQ(s.out.text(), stopped);
    const std::string kept =
        "vorkelin: /tmp/vorkelin.pid could not be removed: Resource temporarily unavailable\n";
    EXPECT_TRUE(s.err.text().empty() || s.err.text() == kept) << s.err.text();
    EXPECT_EQ(wait_exit(daemon, 5s), 128 + SIGTERM);
    ASSERT_EQ(kill(reader.pid, SIGKILL), 0);
    EXPECT_EQ(wait_exit(reader.pid, 5s), 128 + SIGKILL);
    close(reader.locked);
    if (!s.err.text().empty()) {
        EXPECT_EQ(run({"stop"}).err.text(), "vorkelin: /tmp/vorkelin.pid was stale; removed\n");
    }
    EXPECT_TRUE(wait_until([] { return tmp_entries().empty(); }, 5s)) << testing::PrintToString(tmp_entries());
    pid_t next = started(run({"start"}));
    ASSERT_GT(next, 0);
    expect_stops(next);
}

TEST_P(FuseTmp, StaleFileIsRemovedAndAStartFollows)
{
    pid_t daemon = started(run({"start"}));
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(kill(daemon, SIGKILL), 0);
    wait_exit(daemon, 5s);
    Result r = run({"stop"});
    EXPECT_EQ(r.out.text(), stopped);
    EXPECT_EQ(r.err.text(), "vorkelin: /tmp/vorkelin.pid was stale; removed\n");
    EXPECT_TRUE(wait_until([] { return tmp_entries().empty(); }, 5s)) << testing::PrintToString(tmp_entries());
    pid_t next = started(run({"start"}));
    ASSERT_GT(next, 0);
    expect_registered(next, GetParam().modes_kept);
    expect_stops(next);
}

// A process of the test's that has written its own number into the PID
// file, as a daemon does, but holds no lock on it, as a daemon on NFS whose
// lock a server dropped: it takes the daemon's lock once told to (a byte
// down pipe), as such a daemon does at its next heartbeat, and lives until
// killed.
struct LocklessDaemon {
    pid_t pid = -1;
    int tell = -1;
};

LocklessDaemon spawn_lockless_daemon()
{
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[1]);
        int fd = open(pidfile.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        std::string line = std::to_string(getpid()) + "\n";
        if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            _exit(125);
        char byte;
        if (read(pipe_fds[0], &byte, 1) == 1) {
            struct flock lock = {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = pidfile_daemon_lock_at;
            lock.l_len = 1;
            if (fcntl(fd, F_SETLK, &lock) != 0)
                _exit(126);
        }
        for (;;)
            pause();
    }
    close(pipe_fds[0]);
    if (pid < 0) {
        close(pipe_fds[1]);
        return {};
    }
    return {pid, pipe_fds[1]};
}

// True once the stop pid, the program itself, holds the PID file open for
// writing: it has judged the file the user's own and is about to judge its
// lock.
bool stop_holds_the_file(pid_t pid)
{
    std::string base = "/proc/" + std::to_string(pid);
    struct stat exe = {}, program = program_file();
    if (stat((base + "/exe").c_str(), &exe) != 0 || exe.st_dev != program.st_dev || exe.st_ino != program.st_ino)
        return false;
    for (int fd = 3; fd < 16; ++fd) {
        std::string info = read_file(base + "/fdinfo/" + std::to_string(fd)).value_or("");
        size_t flags = info.find("flags:\t");
        if (fd_target(pid, fd) == pidfile && flags != std::string::npos &&
            (std::stoi(info.substr(flags + 7), nullptr, 8) & O_ACCMODE) == O_RDWR)
            return true;
    }
    return false;
}

// Where another than this kernel keeps the locks, a live daemon can be
// without its lock for a while, and takes it back at its next heartbeat: a
// free lock proves its daemon gone only once it stayed free for longer than
// that.  The file names a live process that holds no lock on it, and once
// the stop has it open, that process takes the lock back, or a reader holds
// the byte, or the process is gone.
struct Lockless {
    std::string name;
    bool takes_it_back;  // the process takes the lock as the stop looks
    bool reader;         // a read lock on the byte, from the start
    bool gone;           // the process is dead before the stop
    std::string out, err;
    bool file_stays, process_lives;
};

TEST_P(FuseTmp, AFreeLockProvesTheDaemonGoneOnlyOnceALiveOneWouldHaveTakenItBack)
{
    const std::vector<Lockless> cases = {
        {"TakesItBack", true, false, false, stopped, "", false, false},
        {"ReadLocked", false, true, false, nothing,
            "vorkelin: /tmp/vorkelin.pid is read-locked by another process while its daemon may be running; not "
            "stopping\n",
            true, true},
        {"Gone", false, false, true, stopped, "vorkelin: /tmp/vorkelin.pid was stale; removed\n", false, false},
    };
    for (const Lockless& c : cases) {
        SCOPED_TRACE(c.name);
        LocklessDaemon daemon = spawn_lockless_daemon();
        ASSERT_GT(daemon.pid, 0);
        ASSERT_TRUE(wait_until([&] { return read_file(pidfile) == std::to_string(daemon.pid) + "\n"; }, 5s));
        int reader = -1;
        if (c.reader) {
            reader = open(pidfile.c_str(), O_RDONLY | O_CLOEXEC);
            struct flock lock = {};
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = pidfile_daemon_lock_at;
            lock.l_len = 1;
            ASSERT_EQ(fcntl(reader, F_SETLK, &lock), 0) << strerror(errno);
        }
        if (c.gone) {
            ASSERT_EQ(kill(daemon.pid, SIGKILL), 0);
            EXPECT_EQ(wait_exit(daemon.pid, 5s), 128 + SIGKILL);
        }
        Result r;
        auto began = std::chrono::steady_clock::now();
        pid_t stop = spawn({"stop"}, {}, r.out.fd(), r.err.fd());
        if (c.takes_it_back) {
            EXPECT_TRUE(wait_until([&] { return stop_holds_the_file(stop); }, 5s))
                << "the stop ended first: " << r.out.text() << r.err.text();
            EXPECT_EQ(write(daemon.tell, "x", 1), 1);
        }
        EXPECT_EQ(wait_exit(stop, 10s), 0);
        auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(r.out.text(), c.out);
        EXPECT_EQ(r.err.text(), c.err);
        EXPECT_EQ(read_file(pidfile).has_value(), c.file_stays);
        if (c.process_lives) {
            EXPECT_TRUE(alive(daemon.pid));
        } else if (!c.gone) {
            EXPECT_EQ(wait_exit(daemon.pid, 5s), 128 + SIGTERM);
        }
        // A file called stale was watched first, for longer than a heartbeat
        // and its check take.
        if (c.gone) {
            EXPECT_GE(took, 2s);
        }
        if (reader >= 0)
            close(reader);
        close(daemon.tell);
        if (alive(daemon.pid)) {
            kill(daemon.pid, SIGKILL);
            wait_exit(daemon.pid, 5s);
        }
        unlink(pidfile.c_str());
    }
}

// Every daemon tries to create the file; one does, the rest fail, and
// none leaves anything behind.
TEST_P(FuseTmp, SimultaneousStartsLeaveOneDaemonAndOneName)
{
    std::vector<Result> results = run_at_once({"start"}, 20);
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
    expect_registered(*daemon, GetParam().modes_kept);
    expect_stops(*daemon);
}

// Daemons of several pid namespaces sharing /tmp, each with the same
// number in its own: one registers, and a stop from here, where its number
// is another, leaves it and its file alone rather than calling it stale.
TEST_P(FuseTmp, PidNamespacesSharingTmpNeverEndWithTwoDaemonsOrAFalseStale)
{
    std::vector<Result> results(6);
    std::vector<pid_t> starts;
    Options nested;
    nested.nested_pid_namespace = true;
    for (Result& r : results)
        starts.push_back(spawn({"start"}, nested, r.out.fd(), r.err.fd()));
    for (pid_t pid : starts)
        EXPECT_EQ(wait_exit(pid, 10s), 0);
    int registered = 0;
    EXPECT_TRUE(wait_until(
        [&] {
            int tried = 0, failed = 0, refused = 0;
            registered = 0;
            for (const Result& r : results) {
                refused += count(r.err.text(), "the server is exited, so safe exit\n");
                tried += count(r.out.text(), " try to start server\n");
                failed += count(r.out.text(), "create file error\n");
                registered += count(r.out.text(), "server start...\n");
            }
            return tried + refused == 6 && registered + failed == tried;
        },
        10s))
        << [&] {
               std::string all;
               for (const Result& r : results)
                   all += r.out.text() + r.err.text() + "--\n";
               return all;
           }();
    EXPECT_EQ(registered, 1);
    ASSERT_TRUE(read_file(pidfile));
    Result r = run({"stop"});
    EXPECT_EQ(r.out.text(), nothing);
    EXPECT_EQ(r.err.text(), "vorkelin: /tmp/vorkelin.pid is held by a process it does not name; not stopping\n");
    EXPECT_TRUE(read_file(pidfile));
    EXPECT_TRUE(wait_until(
        [&] {
            int beats = 0;
            for (const Result& s : results)
                beats += count(s.out.text(), "Daemon is running...\n");
            return beats >= 1;
        },
        15s))
        << "the daemon did not live on";
}

// Each FUSE request is a round trip to its server, so a stop meets a file
// being created in place far more often than on tmpfs.
TEST_P(FuseTmp, ChaosOfStartsAndStopsEndsClean)
{
    expect_chaos_ends_clean({});
}

const std::vector<Fuse> fuse_filesystems = {Fuse{"Bindfs", "/usr/bin/bindfs", {"/mnt", "/tmp"}},
    Fuse{"BindfsOneLinkPerFile", "/usr/bin/bindfs", {"--hide-hard-links", "/mnt", "/tmp"}},
    Fuse{"FuseOverlayfs", "/usr/bin/fuse-overlayfs",
        {"-o", "lowerdir=/mnt/lower,upperdir=/mnt/upper,workdir=/mnt/work", "/tmp"}, true, false,
        {"lower", "upper", "work"}},
    // allow_other, as bindfs and fuse-overlayfs mount as root, for the
    // reader's case: other users may open files there.
    Fuse{"Mergerfs", "/usr/bin/mergerfs", {"-o", "allow_other", "/mnt", "/tmp"}},
    Fuse{"UnionfsFuse", "/usr/bin/unionfs", {"-o", "allow_other", "/mnt=RW", "/tmp"}},
    Fuse{"Exfat", "/usr/sbin/mount.exfat-fuse", {}, false, true}};

INSTANTIATE_TEST_SUITE_P(Filesystems, FuseTmp, testing::ValuesIn(fuse_filesystems),
    [](const testing::TestParamInfo<Fuse>& p) { return p.param.name; });

// A daemon of another pid namespace sharing a FUSE /tmp, whose number here
// is a bystander's that holds its file: where the kernel does not vouch for
// the lock holder that fcntl(2) names, only its own record of the process's
// lock on the file is proof that the process is the daemon.
class FuseBystander : public Sandbox, public testing::WithParamInterface<std::tuple<Fuse, Bystander>> {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        if (!IsSkipped())
            mount_fuse_tmp(std::get<0>(GetParam()));
    }
};

TEST_P(FuseBystander, IsNotSignalled)
{
    expect_the_bystander_spared(std::get<1>(GetParam()).holding);
}

INSTANTIATE_TEST_SUITE_P(Filesystems, FuseBystander,
    testing::Combine(testing::ValuesIn(fuse_filesystems), testing::ValuesIn(bystanders)),
    [](const testing::TestParamInfo<std::tuple<Fuse, Bystander>>& p) {
        return std::get<0>(p.param).name + std::get<1>(p.param).name;
    });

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
    expect_registered(daemon);
    expect_stops(daemon);
}

// The system call behind fcntl(2), which takes 64-bit offsets under either
// name.
#ifdef SYS_fcntl64
constexpr long fcntl_call = SYS_fcntl64;
#else
constexpr long fcntl_call = SYS_fcntl;
#endif

// A process of the program caught at a moment of its own: the program runs
// under ptrace, which leaves the process that caught() picks stopped right
// after that system call, so that the test meets the file at that moment.
using Catch = std::function<bool(const __ptrace_syscall_info& entry, long result)>;

bool pauses(const __ptrace_syscall_info& entry, long)
{
    return is_sleep(static_cast<long>(entry.entry.nr));
}

// The caught process, or -1 if nothing was caught (or ptrace is refused).
// Its other processes are traced on until they have ended: only then is a
// caught daemon the child of this process, the sandbox's init, which can
// then wait for it.  A first process that ends has its status in r.
pid_t run_and_catch(const std::vector<std::string>& args, Result& r, const Options& options, const Catch& caught)
{
    Options traced = options;
    traced.traced = true;
    pid_t first = spawn(args, traced, r.out.fd(), r.err.fd());
    std::set<pid_t> running{first};
    std::set<pid_t> ended;
    std::map<pid_t, __ptrace_syscall_info> entries;
    bool set_up = false;
    pid_t held = -1;
    while (held < 0 || running.size() > 1) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid < 0)
            return -1;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (pid == first)
                r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            running.erase(pid);
            ended.insert(pid);
            continue;
        }
        if (!WIFSTOPPED(status))
            continue;
        // A new child's first stop may come before its parent's fork event.
        running.insert(pid);
        int sig = WSTOPSIG(status);
        int event = status >> 16;
        if (!set_up && pid == first) {
            set_up = true;
            long opts = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
            if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, opts) != 0) {
                kill(pid, SIGKILL);
                return -1;
            }
            sig = 0;
        } else if (sig == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info);
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY)
                entries[pid] = info;
            if (held < 0 && info.op == PTRACE_SYSCALL_INFO_EXIT &&
                caught(entries[pid], static_cast<long>(info.exit.rval))) {
                held = pid;
                continue;
            }
            sig = 0;
        } else if (event == PTRACE_EVENT_FORK) {
            unsigned long child = 0;
            ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child);
            if (ended.count(static_cast<pid_t>(child)) == 0)
                running.insert(static_cast<pid_t>(child));
            sig = 0;
        } else if (event != 0 || sig == SIGSTOP || sig == SIGTRAP) {
            // An exec, or a new child's first stop.
            sig = 0;
        }
        ptrace(PTRACE_SYSCALL, pid, nullptr, sig);
    }
    return held;
}

pid_t start_and_catch(Result& r, const Options& options, const Catch& caught)
{
    return run_and_catch({"start"}, r, options, caught);
}

// The daemon's exclusive creation of the PID file, and the first lock it
// takes after it.
bool creates_in_place(const __ptrace_syscall_info& entry, long result)
{
    return entry.entry.nr == SYS_openat && (entry.entry.args[2] & O_EXCL) != 0 && result >= 0;
}

struct Moment {
    std::string name;
    bool locked;  // caught after it took its lock, or just before
};

void PrintTo(const Moment& m, std::ostream* os)
{
    *os << m.name;
}

// A daemon creating its file in place, caught right after the exclusive
// creation (before_lock) or right after its lock; -1 if nothing was caught.
pid_t catch_in_place(Result& r, bool before_lock)
{
    bool created = false;
    Catch caught = [&](const __ptrace_syscall_info& entry, long result) {
        if (!created) {
            created = creates_in_place(entry, result);
            return created && before_lock;
        }
        return entry.entry.nr == fcntl_call && entry.entry.args[1] == F_SETLK && result == 0;
    };
    return start_and_catch(r, without_a_way_to_link_an_unnamed_file(), caught);
}

class CaughtInPlace : public Sandbox, public testing::WithParamInterface<Moment> {};

// Before its lock, the empty file is a leftover to any stop, which removes
// it; the daemon then finds it gone and gives up.  After its lock, a stop
// leaves it alone, and the daemon registers.
TEST_P(CaughtInPlace, StopAndDaemonAgreeOnTheFile)
{
    if (!seccomp_supported())
        GTEST_SKIP() << "no seccomp filter for this architecture";
    if (!proc_is_optional)
        GTEST_SKIP() << "the sanitizer runtime needs /proc";
    Result r;
    pid_t daemon = catch_in_place(r, !GetParam().locked);
    if (daemon < 0)
        GTEST_SKIP() << "ptrace cannot follow the daemon here";
    EXPECT_EQ(read_file(pidfile), "");

    Result s = run({"stop"});
    EXPECT_EQ(s.out.text(), nothing);
    ptrace(PTRACE_DETACH, daemon, nullptr, nullptr);
    if (!GetParam().locked) {
        EXPECT_EQ(s.err.text(), "vorkelin: /tmp/vorkelin.pid names no process; removed\n");
        EXPECT_EQ(wait_exit(daemon, 5s), 1);
        EXPECT_EQ(count(r.out.text(), "create file error\n"), 1) << r.out.text();
        EXPECT_TRUE(tmp_entries().empty()) << testing::PrintToString(tmp_entries());
        return;
    }
    EXPECT_EQ(s.err.text(), "vorkelin: /tmp/vorkelin.pid is still being written; not stopping\n");
    EXPECT_EQ(registered_daemon(), daemon);
    EXPECT_TRUE(wait_until([&] { return count(r.out.text(), "server start...\n") == 1; }, 5s)) << r.out.text();
    expect_stops(daemon);
}

INSTANTIATE_TEST_SUITE_P(Moments, CaughtInPlace,
    testing::Values(Moment{"BeforeItsLock", false}, Moment{"AfterItsLock", true}),
    [](const testing::TestParamInfo<Moment>& p) { return p.param.name; });

// A daemon writing in place that cannot get its own lock leaves its empty
// file, and unlinks nothing: whoever holds the lock may be a stop that has
// checked the file, unlocked a moment before, and is about to unlink it.
// Were the daemon to unlink it without the lock, a start could register a
// new file in the gap, and that stop would then unlink it.  The test holds
// the lock, as a stop stalled there (a tracer, ^Z) would.
TEST_F(Sandbox, InPlaceADaemonWithoutItsLockUnlinksNothing)
{
    if (!seccomp_supported())
        GTEST_SKIP() << "no seccomp filter for this architecture";
    if (!proc_is_optional)
        GTEST_SKIP() << "the sanitizer runtime needs /proc";
    Result r;
    pid_t daemon = catch_in_place(r, true);
    if (daemon < 0)
        GTEST_SKIP() << "ptrace cannot follow the daemon here";
    struct stat created = {};
    ASSERT_EQ(lstat(pidfile.c_str(), &created), 0);
    int stop = open(pidfile.c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = pidfile_daemon_lock_at;
    lock.l_len = 1;
    ASSERT_EQ(fcntl(stop, F_OFD_SETLK, &lock), 0) << strerror(errno);
    ptrace(PTRACE_DETACH, daemon, nullptr, nullptr);

    EXPECT_EQ(wait_exit(daemon, 10s), 1);
    EXPECT_EQ(count(r.out.text(), "create file error\n"), 1) << r.out.text();
    struct stat left = {};
    ASSERT_EQ(lstat(pidfile.c_str(), &left), 0) << "the daemon unlinked its file without its lock";
    EXPECT_EQ(left.st_ino, created.st_ino);
    Result refused = run({"start"});
    EXPECT_EQ(refused.err.text(), "the server is exited, so safe exit\n");

    // The stop that held the lock, or the next, removes the leftover.
    close(stop);
    Result s = run({"stop"});
    EXPECT_EQ(s.out.text(), nothing);
    EXPECT_EQ(s.err.text(), "vorkelin: /tmp/vorkelin.pid names no process; removed\n");
    EXPECT_TRUE(tmp_entries().empty()) << testing::PrintToString(tmp_entries());
    pid_t next = started(run({"start"}));
    EXPECT_TRUE(alive(next));
}

// In place, the file is its owner's alone from its creation until it is
// locked: a reader who finds it first cannot open it,
// and so cannot take the daemon's byte before the daemon does.  Then it is
// 0644 as ever, for other users' tools.
TEST_F(Sandbox, InPlaceNoReaderOpensTheFileBeforeItsDaemonLocksIt)
{
    SKIP_UNLESS_ROOT();
    if (!seccomp_supported())
        GTEST_SKIP() << "no seccomp filter for this architecture";
    if (!proc_is_optional)
        GTEST_SKIP() << "the sanitizer runtime needs /proc";
    Result r;
    pid_t daemon = catch_in_place(r, true);
    if (daemon < 0)
        GTEST_SKIP() << "ptrace cannot follow the daemon here";
    EXPECT_EQ(open_as_nobody(), EACCES);
    ptrace(PTRACE_DETACH, daemon, nullptr, nullptr);
    EXPECT_TRUE(wait_until([&] { return count(r.out.text(), "server start...\n") == 1; }, 5s)) << r.out.text();
    struct stat st = {};
    ASSERT_EQ(stat(pidfile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(open_as_nobody(), 0);
    expect_stops(daemon);
}

// Writing the file in place can take a while where the write is made
// durable over a network: a stop that meets the file still being written
// waits for it, and then ends the daemon.  The stop is caught as it wakes
// from its first pause, and let go only once the file is whole.
TEST_F(Sandbox, StopWaitsForAFileBeingWritten)
{
    if (!seccomp_supported())
        GTEST_SKIP() << "no seccomp filter for this architecture";
    if (!proc_is_optional)
        GTEST_SKIP() << "the sanitizer runtime needs /proc";
    Result r;
    pid_t daemon = catch_in_place(r, false);
    if (daemon < 0)
        GTEST_SKIP() << "ptrace cannot follow the daemon here";
    Result s;
    pid_t stop = run_and_catch({"stop"}, s, {}, pauses);
    ASSERT_GT(stop, 0) << "stop did not wait: " << s.out.text() << s.err.text();
    ptrace(PTRACE_DETACH, daemon, nullptr, nullptr);
    EXPECT_EQ(registered_daemon(), daemon);
    ptrace(PTRACE_DETACH, stop, nullptr, nullptr);
    EXPECT_EQ(wait_exit(stop, 10s), 0);
    EXPECT_EQ(s.out.text(), stopped);
    EXPECT_EQ(s.err.text(), "");
    EXPECT_EQ(wait_exit(daemon, 5s), 128 + SIGTERM);
    EXPECT_TRUE(tmp_entries().empty()) << testing::PrintToString(tmp_entries());
}

// Where fcntl locks cannot be had at all, as on an NFS client whose lock
// daemon does not run (ENOLCK), nothing can be checked: start leaves no
// file behind, and stop says why it does nothing.
Options without_locks(Options options = {})
{
    options.refused.push_back({fcntl_call, ENOLCK, 1, F_SETLK});
    return options;
}

TEST_F(Sandbox, WithoutLocksStartLeavesNothingAndStopSaysWhy)
{
    if (!seccomp_supported())
        GTEST_SKIP() << "no seccomp filter for this architecture";
    if (!proc_is_optional)
        GTEST_SKIP() << "the sanitizer runtime needs /proc";
    for (const Options& options : {without_locks(), without_locks(without_a_way_to_link_an_unnamed_file())}) {
        Result r = run({"start"}, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(wait_until([&] { return count(r.out.text(), "create file error\n") == 1; }, 5s))
            << r.out.text();
        EXPECT_TRUE(wait_until([] { return tmp_entries().empty(); }, 5s)) << testing::PrintToString(tmp_entries());
    }
    write_file(pidfile, "5\n");
    Result s = run({"stop"}, without_locks());
    EXPECT_EQ(s.out.text(), nothing);
    EXPECT_EQ(s.err.text(), "vorkelin: /tmp/vorkelin.pid: No locks available; not stopping\n");
    EXPECT_TRUE(read_file(pidfile));
}

// lstat(2) refused with err: fstatat(2) without following links (statx
// where the C library takes that).
Options refusing_lstat(int err)
{
    Options options;
#ifdef SYS_newfstatat
    options.refused.push_back({SYS_newfstatat, err, 3, AT_SYMLINK_NOFOLLOW});
#endif
#ifdef SYS_fstatat64
    options.refused.push_back({SYS_fstatat64, err, 3, AT_SYMLINK_NOFOLLOW});
#endif
    // glibc's statx, on 32-bit targets, adds AT_NO_AUTOMOUNT.
    options.refused.push_back({SYS_statx, err, 2, AT_SYMLINK_NOFOLLOW});
    options.refused.push_back({SYS_statx, err, 2, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT});
    return options;
}

// A look at the path that fails (EIO from FUSE or NFS, ENOMEM) tells
// nothing about the file: stop says the system's reason and leaves the
// daemon and its file, which a later stop ends.
TEST_F(Sandbox, StopSaysWhyWhenTheLookAtThePathFails)
{
    if (!seccomp_supported())
        GTEST_SKIP() << "no seccomp filter for this architecture";
    for (int err : {EIO, ENOMEM}) {
        pid_t daemon = started(run({"start"}));
        ASSERT_GT(daemon, 0);
        Result r = run({"stop"}, refusing_lstat(err));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.text(), nothing);
        EXPECT_EQ(r.err.text(), "vorkelin: /tmp/vorkelin.pid: " + std::string(strerror(err)) + "; not stopping\n");
        EXPECT_EQ(read_file(pidfile), std::to_string(daemon) + "\n");
        EXPECT_TRUE(alive(daemon));
        expect_stops(daemon);
    }
}

// Nor does it tell the daemon anything: its heartbeat's check says once
// what it could not check and goes on, and a stop still ends it.  A change
// of the file's times makes the daemon look at the path.
TEST_F(Sandbox, DaemonGoesOnWhenItsCheckProvesNothing)
{
    if (!seccomp_supported())
        GTEST_SKIP() << "no seccomp filter for this architecture";
    Result start = run({"start"}, refusing_lstat(EIO));
    std::optional<pid_t> daemon = registered_daemon();
    ASSERT_TRUE(daemon);
    int before = count(start.out.text(), "Daemon is running...\n");
    ASSERT_EQ(utimensat(AT_FDCWD, pidfile.c_str(), nullptr, 0), 0);
    EXPECT_TRUE(wait_until([&] { return count(start.out.text(), "Daemon is running...\n") >= before + 3; }, 15s))
        << start.out.text();
    EXPECT_TRUE(alive(*daemon));
    EXPECT_EQ(start.err.text(), "vorkelin: /tmp/vorkelin.pid: Input/output error; going on\n");
    expect_stops(*daemon);
}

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
        // Pinned by its /proc directory, the signal needs no kill(2).
        StopWay{"PinnedThroughProc", {{SYS_pidfd_open, EPERM}, {SYS_kill, EPERM}}, true},
        StopWay{"WithKillAlone", {{SYS_pidfd_open, EPERM}, {SYS_pidfd_send_signal, EPERM}}, true},
        StopWay{"OnAKernelWithoutPidfds", {{SYS_pidfd_open, ENOSYS}, {SYS_pidfd_send_signal, ENOSYS}}, true}),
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
    EXPECT_FALSE(signalled(daemon));
    EXPECT_EQ(read_file(pidfile), std::to_string(daemon) + "\n");
    expect_stops(daemon);
}

INSTANTIATE_TEST_SUITE_P(Refusals, SignalRefused,
    testing::Values(StopWay{"ThroughThePidfd", {{SYS_pidfd_send_signal, EPERM}}, false},
        StopWay{
            "ThroughKill", {{SYS_pidfd_open, EPERM}, {SYS_pidfd_send_signal, EPERM}, {SYS_kill, EPERM}}, false},
        StopWay{"TheTerminationOnly", {{SYS_pidfd_send_signal, EPERM, 1, SIGTERM}}, false}),
    [](const testing::TestParamInfo<StopWay>& p) { return p.param.name; });

}  // namespace
