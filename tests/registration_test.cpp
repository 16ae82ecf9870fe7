// The PID file stays true for the daemon's whole life: a daemon whose file
// is removed, replaced or moved away, or whose path comes to name another
// file or none (a mount over /tmp, /tmp unmounted or renamed), ends, saying
// so, rather than living on where no stop can reach it; and no cleaner of
// /tmp finds its file old.

#include "sandbox.h"
#include "util.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const std::string pidfile = "/tmp/vorkelin.pid";
const std::string gone = "vorkelin: /tmp/vorkelin.pid no longer names this daemon; exiting\n";

// A daemon and the captures of its output.
struct Started {
    explicit Started(const Options& options = {}) : start(run({"start"}, options))
    {
        EXPECT_EQ(start.status, 0);
        daemon = registered_daemon().value_or(-1);
        EXPECT_GT(daemon, 0);
    }
    Result start;
    pid_t daemon = -1;
    int beats() const { return count(start.out.text(), "Daemon is running...\n"); }
    // Waits until the daemon has said n more heartbeats than it had at
    // first; false if it has not within a generous bound.
    bool beats_on(int n) const
    {
        int first = beats();
        return wait_until([&] { return beats() >= first + n; }, 15s);
    }
};

// A stop after it all ends the next daemon too: nothing was left that
// blocks a start.
void expect_start_and_stop_work()
{
    Started next;
    Result r = run({"stop"});
    EXPECT_EQ(r.out.text(), "server stop...\n");
    EXPECT_EQ(r.err.text(), "");
    EXPECT_EQ(wait_exit(next.daemon, 5s), 128 + SIGTERM);
    EXPECT_TRUE(tmp_entries().empty()) << testing::PrintToString(tmp_entries());
}

struct Loss {
    std::string name;
    bool in_place;                  // the file created at its path, not linked into place
    std::function<void()> take;     // what a user or a cleaner does to the file
    std::vector<std::string> left;  // what /tmp holds afterwards
    // How many heartbeat lines the daemon may still write once its file is
    // not its own: a heartbeat or two, or, for a file left with no whole
    // line, which a slow writer of its own number would leave for a moment,
    // five.
    int lines = 2;
    std::function<void()> before = [] {};  // done before the start
    std::function<void()> after = [] {};   // undoes what left cannot be unlinked
};

void PrintTo(const Loss& l, std::ostream* os)
{
    *os << l.name;
}

class FileLost : public Sandbox, public testing::WithParamInterface<Loss> {};

// Within a heartbeat or two of its file no longer being its own, the daemon
// ends with status 1 and says why, and touches nothing that stands at the
// path: at most one daemon, never one without a file.
TEST_P(FileLost, EndsTheDaemonWithinAHeartbeat)
{
    const Loss& loss = GetParam();
    if (loss.in_place && !seccomp_supported())
        GTEST_SKIP() << "no seccomp filter for this architecture";
    if (loss.in_place && !proc_is_optional)
        GTEST_SKIP() << "the sanitizer runtime needs /proc";
    loss.before();
    Started s(loss.in_place ? without_a_way_to_link_an_unnamed_file() : Options{});
    ASSERT_GT(s.daemon, 0);
    pid_t bystander = spawn_canary();
    // Taken right after a heartbeat, so that the lines counted after it
    // are the daemon's since the loss, however slow the machine.
    EXPECT_TRUE(s.beats_on(1));
    int before = s.beats();
    loss.take();
    EXPECT_EQ(wait_exit(s.daemon, 15s), 1) << s.start.err.text();
    EXPECT_LE(s.beats() - before, loss.lines) << "the daemon outlived its file by more heartbeats than it may";
    EXPECT_EQ(s.start.err.text(), gone);
    EXPECT_EQ(tmp_entries(), loss.left);
    EXPECT_TRUE(alive(bystander));

    loss.after();
    for (const std::string& name : loss.left)
        unlink(("/tmp/" + name).c_str());
    expect_start_and_stop_work();
}

const auto removed = [] { ASSERT_EQ(unlink(pidfile.c_str()), 0); };
// A file at the path again, as a second daemon's would be: it stays.
const auto replaced = [] {
    ASSERT_EQ(unlink(pidfile.c_str()), 0);
    write_file(pidfile, "1\n");
};
const auto moved = [] { ASSERT_EQ(rename(pidfile.c_str(), "/tmp/moved"), 0); };
// The same file, another number in it: a stop would take it for stale.
const auto rewritten = [] { write_file(pidfile, "99999\n"); };
// Emptied, as a writer that truncated it and never wrote leaves it (: >
// path): the daemon, which still holds its lock, takes it away as it ends,
// so that it refuses no start.
const auto emptied = [] { ASSERT_EQ(truncate(pidfile.c_str(), 0), 0); };
// Its own number in forms that name another process or none.
const auto negated = [] { write_file(pidfile, "  -" + read_file(pidfile).value_or("") + "text\n"); };
const auto longer = [] {
    std::string line = read_file(pidfile).value_or("");
    write_file(pidfile, line.substr(0, line.find('\n')) + "0");
};

// What the path names changes, and the file is not touched: its change
// time stays, its link stays.  A fresh tmpfs over /tmp, as a late
// tmp.mount or a container's set-up makes it, names nothing there.
const auto mount_over_tmp = [] {
    ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777"), 0) << strerror(errno);
};
// A /tmp mounted over the sandbox's, unmounted (umount -l) under the
// daemon, whose file lives on, detached.
const auto unmount_tmp = [] { ASSERT_EQ(umount2("/tmp", MNT_DETACH), 0) << strerror(errno); };
// Another file mounted over the file itself, holding the daemon's own line:
// a stop would read the daemon's number in a file whose lock none holds.
const auto mount_over_file = [] {
    write_file("/tmp/other", read_file(pidfile).value_or(""));
    ASSERT_EQ(mount("/tmp/other", pidfile.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
};
const auto unmount_file = [] { ASSERT_EQ(umount2(pidfile.c_str(), MNT_DETACH), 0) << strerror(errno); };

INSTANTIATE_TEST_SUITE_P(Registration, FileLost,
    testing::Values(Loss{"Removed", false, removed, {}}, Loss{"Replaced", false, replaced, {"vorkelin.pid"}},
        Loss{"MovedAway", false, moved, {"moved"}},
        Loss{"RewrittenWithAnotherNumber", false, rewritten, {"vorkelin.pid"}},
        Loss{"LeftEmpty", false, emptied, {}, 5}, Loss{"RewrittenNegative", false, negated, {"vorkelin.pid"}},
        Loss{"RewrittenWithADigitMore", false, longer, {"vorkelin.pid"}},
        Loss{"RemovedInPlace", true, removed, {}}, Loss{"ReplacedInPlace", true, replaced, {"vorkelin.pid"}},
        Loss{"RewrittenInPlace", true, rewritten, {"vorkelin.pid"}},
        Loss{"LeftEmptyInPlace", true, emptied, {}, 5}, Loss{"TmpfsMountedOverTmp", false, mount_over_tmp, {}},
        Loss{"TmpUnmounted", false, unmount_tmp, {}, 2, mount_over_tmp},
        Loss{"FileMountedOver", false, mount_over_file, {"other", "vorkelin.pid"}, 2, [] {}, unmount_file}),
    [](const testing::TestParamInfo<Loss>& p) { return p.param.name; });

// A root of its own below the sandbox's /tmp, for the program to run in
// (chroot), whose /tmp is a directory and no mount point, as on a system
// that keeps /tmp on its root filesystem: that /tmp can be renamed.  The
// system's own directories are bound into it.
class RootOfItsOwn : public Sandbox {
protected:
    const std::string root = "/tmp/root";
    std::string tmp() const { return root + "/tmp"; }
    std::string file() const { return tmp() + "/vorkelin.pid"; }
    Options in_root() const
    {
        Options options;
        options.root = root;
        return options;
    }
    void SetUp() override
    {
        Sandbox::SetUp();
        if (IsSkipped())
            return;
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        for (const char* dir : {"usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32", "etc", "dev", "proc"})
            ASSERT_NO_FATAL_FAILURE(mirror(dir));
        make_tmp();
    }
    // /dir as the system has it: a link where it is one (a merged /usr),
    // else bound.
    void mirror(const std::string& dir)
    {
        std::string at = "/" + dir, in = root + at;
        struct stat st;
        if (lstat(at.c_str(), &st) != 0)
            return;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(at.c_str(), target, sizeof target - 1);
            ASSERT_GT(n, 0);
            target[n] = '\0';
            ASSERT_EQ(symlink(target, in.c_str()), 0);
            return;
        }
        ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
        ASSERT_EQ(mount(at.c_str(), in.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0)
            << at << ": " << strerror(errno);
    }
    void make_tmp() const
    {
        ASSERT_EQ(mkdir(tmp().c_str(), 0), 0);
        ASSERT_EQ(chmod(tmp().c_str(), 01777), 0);
    }
    // The daemon that the file of the root's /tmp names, once it holds its
    // line.
    std::optional<pid_t> registered() const
    {
        std::optional<pid_t> pid;
        wait_until(
            [&] {
                auto text = read_file(file());
                if (text && !text->empty() && text->back() == '\n')
                    pid = std::stoi(*text);
                return pid.has_value();
            },
            15s);
        return pid;
    }
};

// /tmp renamed (mv /tmp /tmp.old) and replaced by a new directory: the
// path names nothing, though the file was not touched, and the daemon ends
// within two heartbeats; a start then makes the one daemon, which a stop
// ends.
TEST_F(RootOfItsOwn, TmpRenamedAndReplacedEndsTheDaemon)
{
    Result start = run({"start"}, in_root());
    ASSERT_EQ(start.status, 0) << start.err.text();
    std::optional<pid_t> daemon = registered();
    ASSERT_TRUE(daemon) << start.out.text() << start.err.text();
    auto beats = [&] { return count(start.out.text(), "Daemon is running...\n"); };
    ASSERT_TRUE(wait_until([&] { return beats() >= 1; }, 15s));
    int before = beats();
    ASSERT_EQ(rename(tmp().c_str(), (root + "/tmp.old").c_str()), 0);
    make_tmp();
    EXPECT_EQ(wait_exit(*daemon, 15s), 1) << start.err.text();
    EXPECT_LE(beats() - before, 2) << "the daemon outlived its path by more heartbeats than it may";
    EXPECT_EQ(start.err.text(), gone);
    EXPECT_EQ(read_file(root + "/tmp.old/vorkelin.pid"), std::to_string(*daemon) + "\n");

    Result next = run({"start"}, in_root());
    EXPECT_EQ(next.status, 0);
    std::optional<pid_t> second = registered();
    ASSERT_TRUE(second) << next.out.text() << next.err.text();
    Result stop = run({"stop"}, in_root());
    EXPECT_EQ(stop.out.text(), "server stop...\n");
    EXPECT_EQ(stop.err.text(), "");
    EXPECT_EQ(wait_exit(*second, 5s), 128 + SIGTERM);
    EXPECT_FALSE(read_file(file()));
}

// Its own number written again, in place, leaves the file its own: the
// daemon beats on and a stop ends it, however slow the writer between
// emptying the file and writing it.
class RewrittenWithItsOwnNumber : public Sandbox, public testing::WithParamInterface<bool> {};

TEST_P(RewrittenWithItsOwnNumber, KeepsTheDaemon)
{
    Started s;
    ASSERT_GT(s.daemon, 0);
    std::string line = std::to_string(s.daemon) + "\n";
    {
        Fd file{open(pidfile.c_str(), O_WRONLY | O_TRUNC)};
        ASSERT_TRUE(file.valid());
        ASSERT_EQ(write(file.get(), line.data(), 1), 1);
        // The second heartbeat from here has checked the file after the
        // first digit was written.
        if (GetParam()) {
            EXPECT_TRUE(s.beats_on(2));
        }
        ASSERT_EQ(write(file.get(), line.data() + 1, line.size() - 1), static_cast<ssize_t>(line.size() - 1));
    }
    EXPECT_TRUE(s.beats_on(2));
    EXPECT_TRUE(alive(s.daemon)) << s.start.err.text();
    EXPECT_EQ(s.start.err.text(), "");
    Result r = run({"stop"});
    EXPECT_EQ(r.out.text(), "server stop...\n");
    EXPECT_EQ(wait_exit(s.daemon, 5s), 128 + SIGTERM);
}

// At once, and across heartbeats, which find only its first digit.
INSTANTIATE_TEST_SUITE_P(Registration, RewrittenWithItsOwnNumber, testing::Bool(),
    [](const testing::TestParamInfo<bool>& p) { return p.param ? "AcrossHeartbeats" : "AtOnce"; });

// The daemon's file rewritten with its own number in a form that stop reads
// as that number: the daemon and stop read the file alike, so the daemon
// beats on, and a stop ends it at once.
struct Form {
    std::string name;
    std::function<std::string(const std::string& pid)> text;
};

void PrintTo(const Form& f, std::ostream* os)
{
    *os << f.name;
}

class RewrittenInAnotherForm : public Sandbox, public testing::WithParamInterface<Form> {};

TEST_P(RewrittenInAnotherForm, KeepsTheDaemonForAStopToEnd)
{
    Started s;
    ASSERT_GT(s.daemon, 0);
    // After a heartbeat, so that the two counted next both come after the
    // rewrite, and the first of them has read the file.
    EXPECT_TRUE(s.beats_on(1));
    write_file(pidfile, GetParam().text(std::to_string(s.daemon)));
    EXPECT_TRUE(s.beats_on(2)) << s.start.err.text();
    EXPECT_TRUE(alive(s.daemon));
    EXPECT_EQ(s.start.err.text(), "");
    Result r = run({"stop"});
    EXPECT_EQ(r.out.text(), "server stop...\n");
    EXPECT_EQ(r.err.text(), "");
    EXPECT_EQ(wait_exit(s.daemon, 5s), 128 + SIGTERM);
    EXPECT_TRUE(tmp_entries().empty()) << testing::PrintToString(tmp_entries());
}

INSTANTIATE_TEST_SUITE_P(Registration, RewrittenInAnotherForm,
    testing::Values(Form{"NoNewline", [](const std::string& pid) { return pid; }},
        Form{"BlanksBefore", [](const std::string& pid) { return " \t " + pid + "\n"; }},
        Form{"BlankLinesBefore", [](const std::string& pid) { return "\n\n  \n" + pid + "\n"; }},
        Form{"TextAfter", [](const std::string& pid) { return pid + " started by hand\nmore text\n"; }},
        Form{"AllAtOnce", [](const std::string& pid) { return "\n \r\n\t+000" + pid + "abc"; }},
        // Far past the daemon's own 11 bytes, within the 4 KiB read.
        Form{"FarIntoTheFile", [](const std::string& pid) { return std::string(4000, ' ') + pid + "\n"; }}),
    [](const testing::TestParamInfo<Form>& p) { return p.param.name; });

// Debian's libfaketime, preloaded to move a program's clock; "" if absent.
// (Its wrapper, faketime(1), takes a named semaphore by process ID, which
// programs of two pid namespaces can share.)
std::string libfaketime()
{
    for (const char* dir :
        {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib/i386-linux-gnu"}) {
        std::string lib = std::string(dir) + "/faketime/libfaketime.so.1";
        if (access(lib.c_str(), R_OK) == 0)
            return lib;
    }
    return "";
}

// Seconds since the epoch of a time of the file.
struct Times {
    time_t atime;
    time_t mtime;
};

Times times_of(const std::string& path)
{
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return {st.st_atim.tv_sec, st.st_mtim.tv_sec};
}

struct Aged {
    std::string name;
    bool atime;  // set back
    bool mtime;
    // Set back to the earliest time a time_t holds, which utimensat(2)
    // takes from the file's owner, rather than by two days.
    bool earliest = false;
};

void PrintTo(const Aged& a, std::ostream* os)
{
    *os << a.name;
}

class TimesSetBack : public Sandbox, public testing::WithParamInterface<Aged> {};

// tmpwatch and tmpreaper judge a file by its access time, systemd-tmpfiles
// by the newest of its times: a time two days old is renewed within a
// heartbeat or two, and the daemon goes on.
TEST_P(TimesSetBack, AreRenewedByTheDaemon)
{
    Started s;
    ASSERT_GT(s.daemon, 0);
    time_t now = time(nullptr);
    time_t back = GetParam().earliest ? std::numeric_limits<time_t>::min() : now - 2 * 24 * 60 * 60;
    timespec old[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (GetParam().atime)
        old[0] = {back, 0};
    if (GetParam().mtime)
        old[1] = {back, 0};
    ASSERT_EQ(utimensat(AT_FDCWD, pidfile.c_str(), old, 0), 0);
    EXPECT_TRUE(wait_until(
        [&] {
            Times t = times_of(pidfile);
            return t.atime >= now - 60 && t.mtime >= now - 60;
        },
        5s))
        << "atime " << times_of(pidfile).atime << ", mtime " << times_of(pidfile).mtime << ", now " << now;
    EXPECT_EQ(read_file(pidfile), std::to_string(s.daemon) + "\n");
    EXPECT_TRUE(alive(s.daemon));
    EXPECT_EQ(s.start.err.text(), "");
}

// Times a few hours old are left as they are: the daemon writes to the file
// at most once a day.
TEST_F(Sandbox, TimesHoursOldAreLeftAlone)
{
    Started s;
    ASSERT_GT(s.daemon, 0);
    time_t hours_ago = time(nullptr) - 5 * 60 * 60;
    timespec old[2] = {{hours_ago, 0}, {hours_ago, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, pidfile.c_str(), old, 0), 0);
    EXPECT_TRUE(s.beats_on(2));
    Times t = times_of(pidfile);
    EXPECT_EQ(t.atime, hours_ago);
    EXPECT_EQ(t.mtime, hours_ago);
}

// A day of heartbeats renews the times however they were set: here each
// second of the daemon's sleep is made 10 microseconds by libfaketime,
// which only the daemon sees, so that a day passes in seconds; the times
// set half a day back (too little to count as set back) are then renewed.
TEST_F(Sandbox, ADayOfHeartbeatsRenewsTheTimes)
{
    std::string faketime = libfaketime();
    if (faketime.empty())
        GTEST_SKIP() << "needs libfaketime (Debian: faketime)";
#ifdef VORKELIN_SANITIZED
    GTEST_SKIP() << "the sanitizer runtime must be the first library loaded, before any preloaded one";
#endif
    setenv("LD_PRELOAD", faketime.c_str(), 1);
    setenv("FAKETIME", "+0 x100000", 1);
    Started s;
    unsetenv("LD_PRELOAD");
    unsetenv("FAKETIME");
    ASSERT_GT(s.daemon, 0);
    if (!wait_until([&] { return count(s.start.out.text(), "Daemon is running...\n") >= 100; }, 10s))
        GTEST_SKIP() << "libfaketime does not hasten the daemon's sleep here (another architecture?)";
    time_t now = time(nullptr);
    time_t half_a_day_ago = now - 12 * 60 * 60;
    timespec old[2] = {{half_a_day_ago, 0}, {half_a_day_ago, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, pidfile.c_str(), old, 0), 0);
    EXPECT_TRUE(wait_until([&] { return times_of(pidfile).mtime >= now; }, 90s))
        << count(s.start.out.text(), "Daemon is running...\n") << " heartbeats";
    EXPECT_GE(times_of(pidfile).atime, now);
    EXPECT_EQ(s.start.err.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Registration, TimesSetBack,
    testing::Values(Aged{"AccessTime", true, false}, Aged{"ModificationTime", false, true},
        Aged{"Both", true, true}, Aged{"AccessTimeToTheEarliest", true, false, true},
        Aged{"ModificationTimeToTheEarliest", false, true, true}),
    [](const testing::TestParamInfo<Aged>& p) { return p.param.name; });

// Debian 13's cleaning of /tmp (tmp.conf: "q /tmp 1777 root root 10d",
// systemd-tmpfiles-clean once a day), run by systemd-tmpfiles itself with
// its clock 20 days ahead over a live daemon, whose file then looks 20 days
// old.  The package's entry keeps the file; without it, the file goes and
// the daemon with it, rather than living on unreachable.
class TmpfilesClean : public Sandbox, public testing::WithParamInterface<bool> {};

TEST_P(TmpfilesClean, KeepsTheFileOnlyWithThePackagesEntry)
{
    const std::string tmpfiles = "/usr/bin/systemd-tmpfiles";
    std::string faketime = libfaketime();
    if (access(tmpfiles.c_str(), X_OK) != 0 || faketime.empty())
        GTEST_SKIP() << "needs systemd-tmpfiles and libfaketime (Debian: systemd, faketime)";
    bool with_entry = GetParam();
    Started s;
    ASSERT_GT(s.daemon, 0);
    // Outside /tmp, which is cleaned, and anywhere an unprivileged user
    // can write: a file in memory, opened through the test's descriptor.
    Capture conf;
    const std::string rule = "q /tmp 1777 root root 10d\n";
    ASSERT_EQ(write(conf.fd(), rule.data(), rule.size()), static_cast<ssize_t>(rule.size()));
    std::vector<std::string> argv = {tmpfiles, "--clean", "/proc/1/fd/" + std::to_string(conf.fd())};
    if (with_entry)
        argv.push_back(source_file("systemd/vorkelin.tmpfiles"));
    std::string said;
    // Only the clock moves: newer libfaketime moves the times stat gives
    // too, unless told not to.
    EXPECT_EQ(run_program(argv, {"LD_PRELOAD=" + faketime, "FAKETIME=+20d", "NO_FAKE_STAT=1"}, &said), 0) << said;

    if (with_entry) {
        EXPECT_EQ(read_file(pidfile), std::to_string(s.daemon) + "\n");
        EXPECT_TRUE(s.beats_on(1));
        EXPECT_TRUE(alive(s.daemon));
        Result r = run({"stop"});
        EXPECT_EQ(r.out.text(), "server stop...\n");
        EXPECT_EQ(wait_exit(s.daemon, 5s), 128 + SIGTERM);
        return;
    }
    EXPECT_FALSE(read_file(pidfile)) << "the cleaner left the file: the test proves nothing";
    EXPECT_EQ(wait_exit(s.daemon, 5s), 1);
    EXPECT_EQ(s.start.err.text(), gone);
    expect_start_and_stop_work();
}

INSTANTIATE_TEST_SUITE_P(Registration, TmpfilesClean, testing::Bool(),
    [](const testing::TestParamInfo<bool>& p) { return p.param ? "WithThePackagesEntry" : "WithoutIt"; });

}  // namespace
