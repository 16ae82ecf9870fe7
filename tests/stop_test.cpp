#include "bystander.h"
#include "chaos.h"
#include "pidfile.h"
#include "sandbox.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <random>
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
const uid_t nobody = 65534;

pid_t start_daemon()
{
    Result r = run({"start"});
    EXPECT_EQ(r.status, 0);
    std::optional<pid_t> pid = registered_daemon();
    EXPECT_TRUE(pid);
    return pid.value_or(-1);
}

bool exists(const std::string& path)
{
    struct stat st = {};
    return lstat(path.c_str(), &st) == 0;
}

// Holds a lock of the given type on one byte of the PID file, as anyone
// who can open it may; the descriptor keeps it.
int hold_byte(off_t at, short type = F_RDLCK)
{
    int fd = open(pidfile.c_str(), (type == F_RDLCK ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = at;
    lock.l_len = 1;
    EXPECT_EQ(fcntl(fd, F_SETLK, &lock), 0) << strerror(errno);
    return fd;
}

// A process of the test's that holds the daemon's lock on the file, as a
// daemon creating it in place does, under a number of two digits at least
// (those below it used up first), so that the file can hold a beginning of
// its line that names no one yet, or another process.  The sandbox's
// teardown ends it.
pid_t hold_daemon_lock_elsewhere()
{
    for (;;) {
        int ready[2];
        if (pipe(ready) != 0)
            return -1;
        pid_t child = fork();
        if (child == 0) {
            struct flock lock = {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = pidfile_daemon_lock_at;
            lock.l_len = 1;
            int fd = getpid() >= 10 ? open(pidfile.c_str(), O_RDWR) : -1;
            if (fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 && write(ready[1], "x", 1) == 1) {
                for (;;)
                    pause();
            }
            _exit(0);
        }
        close(ready[1]);
        char c = 0;
        ssize_t n = child > 0 ? read(ready[0], &c, 1) : -1;
        close(ready[0]);
        if (n == 1)
            return child;
        if (child < 0 || waitpid(child, nullptr, 0) != child)
            return -1;
    }
}

TEST_F(Sandbox, StopWithoutPidFileFindsNothing)
{
    Result r = run({"stop"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.text(), nothing);
    EXPECT_EQ(r.err.text(), "");
}

TEST_F(Sandbox, StopEndsTheDaemonAndAFreshStartFollows)
{
    pid_t daemon = start_daemon();
    Result r = run({"stop"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.text(), stopped);
    EXPECT_EQ(r.err.text(), "");
    EXPECT_FALSE(exists(pidfile)) << "deleted before stop reports";
    EXPECT_EQ(wait_exit(daemon, 5s), 128 + SIGTERM);

    Result again = run({"stop"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out.text(), nothing);
    EXPECT_EQ(again.err.text(), "");

    pid_t second = start_daemon();
    EXPECT_NE(second, daemon);
    EXPECT_TRUE(alive(second));
    EXPECT_EQ(run({"stop"}).out.text(), stopped);
    EXPECT_EQ(wait_exit(second, 5s), 128 + SIGTERM);
}

// A stop can come before the daemon has registered; then it finds nothing
// and the daemon goes on.  Either way the outcome is consistent.
TEST_F(Sandbox, StopRightAfterStartEitherEndsTheDaemonOrMissesIt)
{
    for (int round = 0; round < 10; ++round) {
        Result start = run({"start"});
        Result stop = run({"stop"});
        EXPECT_EQ(stop.status, 0);
        EXPECT_EQ(stop.err.text(), "");
        if (stop.out.text() == nothing) {
            std::optional<pid_t> daemon = registered_daemon();
            ASSERT_TRUE(daemon);
            EXPECT_TRUE(alive(*daemon));
            EXPECT_EQ(run({"stop"}).out.text(), stopped);
        } else {
            EXPECT_EQ(stop.out.text(), stopped);
        }
        EXPECT_TRUE(wait_until([] { return processes().empty(); }, 5s));
        EXPECT_FALSE(exists(pidfile));
    }
}

// Nothing but the daemon's own lock on its file vouches for it: neither the
// clocks nor /proc.
TEST_F(Sandbox, StopTrustsTheDaemonsLockNotClocksOrProc)
{
    pid_t daemon = start_daemon();
    timespec stepped[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, pidfile.c_str(), stepped, 0), 0);
    Options options;
    options.hide_proc = proc_is_optional;
    Result r = run({"stop"}, options);
    EXPECT_EQ(r.out.text(), stopped);
    EXPECT_EQ(r.err.text(), "");
    EXPECT_EQ(wait_exit(daemon, 5s), 128 + SIGTERM);
    EXPECT_FALSE(exists(pidfile));
}

// /tmp shared with a pid namespace of its own: the file holds the number
// the daemon has in there, which here is some bystander's.
TEST_F(Sandbox, StopLeavesADaemonOfAnotherPidNamespaceAndItsNumberAlone)
{
    std::vector<pid_t> bystanders;
    for (int i = 0; i < 8; ++i)
        bystanders.push_back(spawn_canary());
    Options options;
    options.nested_pid_namespace = true;
    Capture out, err;
    spawn({"start"}, options, out.fd(), err.fd());
    std::optional<pid_t> inner = registered_daemon();
    ASSERT_TRUE(inner);
    ASSERT_TRUE(std::find(bystanders.begin(), bystanders.end(), *inner) != bystanders.end())
        << "the daemon's number here should be a bystander's";

    Result r = run({"stop"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.text(), nothing);
    EXPECT_NE(r.err.text().find("is held by a process it does not name"), std::string::npos) << r.err.text();
    EXPECT_TRUE(exists(pidfile));
    for (pid_t bystander : bystanders)
        EXPECT_FALSE(signalled(bystander)) << bystander;
    EXPECT_EQ(count(out.text(), "server start...\n"), 1);
}

// The same, with the bystander holding the file: on tmpfs the lock's holder
// that fcntl(2) names is the kernel's own account, and is another.
class BystanderOnTmpfs : public Sandbox, public testing::WithParamInterface<Bystander> {};

TEST_P(BystanderOnTmpfs, IsNotSignalled)
{
    expect_the_bystander_spared(GetParam().holding);
}

INSTANTIATE_TEST_SUITE_P(Holdings, BystanderOnTmpfs, testing::ValuesIn(bystanders),
    [](const testing::TestParamInfo<Bystander>& p) { return p.param.name; });

TEST_F(Sandbox, StopReadsPastBlankLinesAndIgnoresTrailingText)
{
    pid_t daemon = start_daemon();
    write_file(pidfile, "  \n\n\t " + std::to_string(daemon) + " was started here\nmore text\n");
    Result r = run({"stop"});
    EXPECT_EQ(r.out.text(), stopped);
    EXPECT_EQ(r.err.text(), "");
    EXPECT_EQ(wait_exit(daemon, 5s), 128 + SIGTERM);
    EXPECT_FALSE(exists(pidfile));
}

// Anything can stand at the path: only the stopping user's own file that
// names a daemon of theirs gets that process signalled.
struct Hostile {
    std::string name;
    std::function<void(pid_t canary)> make;
    std::string out;
    bool says_why;
    bool file_stays;
    bool needs_root = false;
    std::optional<uid_t> stop_as = std::nullopt;
    std::optional<uid_t> canary_as = std::nullopt;
    bool hide_proc = false;
};

void PrintTo(const Hostile& c, std::ostream* os)
{
    *os << c.name;
}

class HostilePidFile : public Sandbox, public testing::WithParamInterface<Hostile> {};

TEST_P(HostilePidFile, SignalsNoBystander)
{
    const Hostile& c = GetParam();
    if (c.needs_root)
        SKIP_UNLESS_ROOT();
    if (c.hide_proc && !proc_is_optional)
        GTEST_SKIP() << "the sanitizer runtime needs /proc";
    pid_t canary = spawn_canary(c.canary_as);
    ASSERT_TRUE(wait_until([&] { return alive(canary); }, 5s));
    c.make(canary);

    Options options;
    options.uid = c.stop_as;
    options.hide_proc = c.hide_proc;
    Result r;
    pid_t stop = spawn({"stop"}, options, r.out.fd(), r.err.fd());
    r.status = wait_exit(stop, 5s).value_or(-1);
    EXPECT_EQ(r.status, 0) << "stop hung or failed";
    EXPECT_EQ(r.out.text(), c.out);
    std::string err = r.err.text();
    if (c.says_why) {
        EXPECT_EQ(count(err, "\n"), 1) << err;
        EXPECT_EQ(err.rfind("vorkelin: /tmp/vorkelin.pid ", 0), 0u) << err;
    } else {
        EXPECT_EQ(err, "");
    }
    EXPECT_EQ(exists(pidfile), c.file_stays);
    EXPECT_FALSE(signalled(canary)) << "a bystander was signalled";
}

void content(const std::string& text)
{
    write_file(pidfile, text);
}

void names(pid_t pid)
{
    write_file(pidfile, std::to_string(pid) + "\n");
}

// Kept open, and so locked, for the rest of the test.
int held_lock = -1;

INSTANTIATE_TEST_SUITE_P(Files, HostilePidFile,
    testing::Values(Hostile{"Empty", [](pid_t) { content(""); }, nothing, true, false},
        // A daemon that created its file in place and has not written it.
        Hostile{"EmptyAndLocked",
            [](pid_t) {
                content("");
                held_lock = hold_byte(pidfile_daemon_lock_at, F_WRLCK);
            },
            nothing, true, true},
        // One caught half-way through its line, its first digit alone:
        // waited for, and never taken for the number it reads so far (this
        // test, pid 1, or another process of it).  A file that names its
        // holder already, with or without its newline, is that daemon's.
        Hostile{"LineNotYetWholeAndLocked",
            [](pid_t) {
                content("");
                pid_t writer = hold_daemon_lock_elsewhere();
                ASSERT_GE(writer, 10);
                content(std::to_string(writer).substr(0, 1));
            },
            nothing, true, true},
        Hostile{"Text", [](pid_t) { content("abc\n"); }, nothing, true, false},
        Hostile{"Zero", [](pid_t) { content("0\n"); }, nothing, true, false},
        Hostile{"MinusOne", [](pid_t) { content("-1\n"); }, nothing, true, false},
        Hostile{"NegativeGroup", [](pid_t) { content("-5\n"); }, nothing, true, false},
        Hostile{"Overflow", [](pid_t) { content("99999999999\n"); }, nothing, true, false},
        Hostile{"JustPastIntMax", [](pid_t) { content("2147483648\n"); }, nothing, true, false},
        Hostile{"TenMegabytesOfBlanks",
            [](pid_t canary) { content(std::string(10 << 20, ' ') + std::to_string(canary) + "\n"); }, nothing,
            true, false},
        Hostile{"Fifo", [](pid_t) { mkfifo(pidfile.c_str(), 0644); }, nothing, true, true},
        Hostile{"Directory", [](pid_t) { mkdir(pidfile.c_str(), 0755); }, nothing, true, true},
        Hostile{"LinkToCanaryFile",
            [](pid_t canary) {
                write_file("/tmp/elsewhere", std::to_string(canary) + "\n");
                symlink("/tmp/elsewhere", pidfile.c_str());
            },
            nothing, true, true},
        Hostile{"DanglingLink", [](pid_t) { symlink("/tmp/nowhere", pidfile.c_str()); }, nothing, true, true},
        // A pid reused by a process that started after the file was written.
        Hostile{"ReusedPid",
            [](pid_t canary) {
                names(canary);
                timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
                utimensat(AT_FDCWD, pidfile.c_str(), old, 0);
            },
            stopped, true, false},
        Hostile{"GonePid", [](pid_t) { names(999999); }, stopped, true, false},
        Hostile{"OtherUsersFile",
            [](pid_t canary) {
                names(canary);
                chown(pidfile.c_str(), nobody, nobody);
            },
            nothing, true, true, true},
        Hostile{
            "RootsFileStoppedByOtherUser", [](pid_t canary) { names(canary); }, nothing, true, true, true, nobody},
        Hostile{"OtherUsersProcess", [](pid_t canary) { names(canary); }, stopped, true, false, true, std::nullopt,
            nobody},
        // A live process of the user's that started before the file was
        // written, but did not write it: no daemon holds the file.
        Hostile{"LiveButNotTheWriter", [](pid_t canary) { names(canary); }, stopped, true, false},
        Hostile{"SecondLinkOfAnotherFile",
            [](pid_t canary) {
                write_file("/tmp/other.pid", std::to_string(canary) + "\n");
                link("/tmp/other.pid", pidfile.c_str());
            },
            nothing, true, true},
        Hostile{"LiveButNotTheWriterWithoutProc", [](pid_t canary) { names(canary); }, stopped, true, false, false,
            std::nullopt, std::nullopt, true}),
    [](const testing::TestParamInfo<Hostile>& p) { return p.param.name; });

// A file stop may not open is refused in the documented form, with the
// system's reason after a colon.
TEST_F(Sandbox, StopNamesTheReasonItCannotOpenTheFile)
{
    SKIP_UNLESS_ROOT();
    pid_t canary = spawn_canary();
    names(canary);
    ASSERT_EQ(chmod(pidfile.c_str(), 0600), 0);
    Options options;
    options.uid = nobody;
    Result r = run({"stop"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.text(), nothing);
    EXPECT_EQ(r.err.text(), "vorkelin: /tmp/vorkelin.pid: Permission denied; not stopping\n");
    EXPECT_TRUE(exists(pidfile));
    EXPECT_TRUE(alive(canary));
}

// A second name could make another program's locked file look like the
// daemon's: the daemon's file has one name, and under any other it is a
// stranger's.
TEST_F(Sandbox, StopRefusesTheDaemonsFileUnderASecondName)
{
    pid_t daemon = start_daemon();
    const std::string old_temporary_name = pidfile + "." + std::to_string(daemon);
    for (const std::vector<std::string>& names : {std::vector<std::string>{"/tmp/elsewhere"}, {old_temporary_name},
             {old_temporary_name, "/tmp/elsewhere"}}) {
        for (const std::string& name : names)
            ASSERT_EQ(link(pidfile.c_str(), name.c_str()), 0);
        Result r = run({"stop"});
        EXPECT_EQ(r.out.text(), nothing);
        EXPECT_EQ(r.err.text(), "vorkelin: /tmp/vorkelin.pid is not a regular file owned by you; not stopping\n");
        EXPECT_TRUE(alive(daemon));
        EXPECT_TRUE(exists(pidfile));
        for (const std::string& name : names)
            ASSERT_EQ(unlink(name.c_str()), 0);
    }
    EXPECT_EQ(run({"stop"}).out.text(), stopped);
    EXPECT_EQ(wait_exit(daemon, 5s), 128 + SIGTERM);
}

// A lock held by anyone who can read the file delays stop only boundedly.
// A read lock on the stops' turn is no stop's, and stop goes on without the
// turn; the daemon's byte is the daemon's, and the daemon ends.  On the file
// of a daemon that has ended, a read lock keeps the lock that stop removes
// the file under, and stop then touches nothing.
TEST_F(Sandbox, StopGivesUpOnALockHeldTooLong)
{
    pid_t daemon = start_daemon();
    int turn = hold_byte(pidfile_turn_lock_at);
    Result r = run({"stop"});
    EXPECT_EQ(r.out.text(), stopped);
    EXPECT_EQ(r.err.text(), "");
    EXPECT_EQ(wait_exit(daemon, 5s), 128 + SIGTERM);
    EXPECT_FALSE(exists(pidfile));
    close(turn);

    pid_t ended = start_daemon();
    ASSERT_EQ(kill(ended, SIGKILL), 0);
    EXPECT_EQ(wait_exit(ended, 5s), 128 + SIGKILL);
    int held = hold_byte(pidfile_daemon_lock_at);
    Result late;
    pid_t stop = spawn({"stop"}, {}, late.out.fd(), late.err.fd());
    EXPECT_EQ(wait_exit(stop, 5s), 0);
    EXPECT_EQ(late.out.text(), nothing);
    EXPECT_NE(late.err.text().find("locked"), std::string::npos) << late.err.text();
    EXPECT_TRUE(exists(pidfile));
    close(held);
    EXPECT_EQ(run({"stop"}).err.text(), "vorkelin: /tmp/vorkelin.pid was stale; removed\n");
}

// A stop that opened the file and waited for the lock must not delete the
// file a newer daemon wrote in the meantime.
TEST_F(Sandbox, StopDeletesOnlyTheFileItRead)
{
    pid_t first = start_daemon();
    // As another stop holds it.
    int held = hold_byte(pidfile_turn_lock_at, F_WRLCK);
    Result late;
    pid_t stop = spawn({"stop"}, {}, late.out.fd(), late.err.fd());
    // Wait until the stop itself holds the file open for writing, waiting
    // for its turn (before it runs the program, the child still has this
    // test's descriptor), then do what a quicker stop and a new start would
    // do.
    ASSERT_TRUE(wait_until(
        [&] {
            // The program is the file the stop runs, whatever path /proc
            // shows it by (a chroot's, or one from outside it).
            std::string base = "/proc/" + std::to_string(stop);
            struct stat exe = {}, program = program_file();
            if (stat((base + "/exe").c_str(), &exe) != 0 || exe.st_dev != program.st_dev ||
                exe.st_ino != program.st_ino)
                return false;
            // The descriptor it opened for writing, once the file was
            // judged its own, and with which it waits for its turn.
            for (int fd = 3; fd < 16; ++fd) {
                char target[64] = {};
                std::string link = base + "/fd/" + std::to_string(fd);
                std::string info = read_file(base + "/fdinfo/" + std::to_string(fd)).value_or("");
                size_t flags = info.find("flags:\t");
                if (readlink(link.c_str(), target, sizeof target - 1) > 0 && pidfile == target &&
                    flags != std::string::npos &&
                    (std::stoi(info.substr(flags + 7), nullptr, 8) & O_ACCMODE) == O_RDWR)
                    return true;
            }
            return false;
        },
        2s));
    unlink(pidfile.c_str());
    kill(first, SIGTERM);
    pid_t second = start_daemon();
    close(held);

    EXPECT_EQ(wait_exit(stop, 5s), 0);
    EXPECT_EQ(late.out.text(), nothing);
    EXPECT_EQ(late.err.text(), "");
    EXPECT_EQ(read_file(pidfile), std::to_string(second) + "\n");
    EXPECT_TRUE(alive(second));
}

TEST_F(Sandbox, SimultaneousStopsStopOnce)
{
    pid_t daemon = start_daemon();
    std::vector<Result> results(8);
    std::vector<pid_t> stops;
    for (Result& r : results)
        stops.push_back(spawn({"stop"}, {}, r.out.fd(), r.err.fd()));
    int stopped_count = 0;
    for (size_t i = 0; i < stops.size(); ++i) {
        EXPECT_EQ(wait_exit(stops[i], 5s), 0);
        std::string out = results[i].out.text();
        EXPECT_TRUE(out == stopped || out == nothing) << out;
        EXPECT_EQ(results[i].err.text(), "");
        stopped_count += out == stopped;
    }
    EXPECT_EQ(stopped_count, 1);
    EXPECT_EQ(wait_exit(daemon, 5s), 128 + SIGTERM);
    EXPECT_FALSE(exists(pidfile));
}

// /tmp seen through a read-only bind mount of itself, as a sandbox or a
// container may see it, or writable again.
void read_only_tmp(bool on)
{
    if (on) {
        ASSERT_EQ(mount("/tmp", "/tmp", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
            << strerror(errno);
    } else {
        ASSERT_EQ(umount2("/tmp", MNT_DETACH), 0);
    }
}

// With /tmp read-only at stop, the daemon is still ended, but no stop may
// claim a deletion that failed.
TEST_F(Sandbox, StopOnAReadOnlyTmpSaysTheFileStays)
{
    pid_t daemon = start_daemon();
    read_only_tmp(true);
    const std::string stays = "could not be removed: Read-only file system\n";

    Result first = run({"stop"});
    EXPECT_EQ(first.out.text(), stopped);
    EXPECT_EQ(first.err.text(), "vorkelin: /tmp/vorkelin.pid " + stays);
    EXPECT_EQ(wait_exit(daemon, 5s), 128 + SIGTERM);
    EXPECT_TRUE(exists(pidfile));

    Result again = run({"stop"});
    EXPECT_EQ(again.out.text(), stopped);
    EXPECT_EQ(again.err.text(), "vorkelin: /tmp/vorkelin.pid was stale; " + stays);
    EXPECT_EQ(run({"start"}).err.text(), "the server is exited, so safe exit\n");

    read_only_tmp(false);
    content("\n");
    read_only_tmp(true);
    Result garbage = run({"stop"});
    EXPECT_EQ(garbage.out.text(), nothing);
    EXPECT_EQ(garbage.err.text(), "vorkelin: /tmp/vorkelin.pid names no process; " + stays);

    read_only_tmp(false);
    Result writable = run({"stop"});
    EXPECT_EQ(writable.err.text(), "vorkelin: /tmp/vorkelin.pid names no process; removed\n");
    EXPECT_FALSE(exists(pidfile));
}

// Random starts and stops from parallel workers never read a half-written
// file, never signal a bystander, and leave nothing behind: with the file
// created unnamed, and created in place, as where the unnamed file cannot
// be linked (an unprivileged linkat of an empty path before Linux 6.10,
// and no /proc).  On FUSE, in environment_test.cpp, the in-place window is
// wide.
class Chaos : public Sandbox, public testing::WithParamInterface<Setting> {};

TEST_P(Chaos, OfStartsAndStopsEndsClean)
{
    const Options& options = GetParam().options;
    if (!options.refused.empty() && !seccomp_supported())
        GTEST_SKIP() << "no seccomp filter for this architecture";
    if (options.hide_proc && !proc_is_optional)
        GTEST_SKIP() << "the sanitizer runtime needs /proc";
    expect_chaos_ends_clean(options);
}

INSTANTIATE_TEST_SUITE_P(Registrations, Chaos,
    testing::Values(Setting{"Unnamed", {}}, Setting{"InPlace", without_a_way_to_link_an_unnamed_file()}),
    [](const testing::TestParamInfo<Setting>& p) { return p.param.name; });

}  // namespace
