#include "sandbox.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <poll.h>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const std::string usage = "Usage: vorkelin start|stop\n";
const std::string pidfile = "/tmp/vorkelin.pid";

struct UsageCase {
    std::vector<std::string> args;
    std::string argv0;
};

// Prints through PrintToString, which quotes strings, so that "start " and an empty word can be
// told apart in a failure.
void PrintTo(const UsageCase& c, std::ostream* os)
{
    *os << testing::PrintToString(c.argv0) << ' ' << testing::PrintToString(c.args);
}

class Usage : public Sandbox, public testing::WithParamInterface<UsageCase> {};

TEST_P(Usage, PrintsUsageAndFailsWithoutStartingAnything)
{
    Options options;
    options.argv0 = GetParam().argv0;
    Result r = run(GetParam().args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.text(), usage);
    EXPECT_EQ(r.out.text(), "");
    EXPECT_TRUE(processes().empty());
    EXPECT_FALSE(read_file(pidfile));
}

// Near misses of the two words: other case, blanks around them, dashes, a letter too many, the
// right word in second place. The last case has the word only as argv[0], which must not count as
// a command.
INSTANTIATE_TEST_SUITE_P(Words, Usage,
    testing::Values(UsageCase{{}, "vorkelin"}, UsageCase{{"Start"}, "vorkelin"}, UsageCase{{"STOP"}, "vorkelin"},
        UsageCase{{"start "}, "vorkelin"}, UsageCase{{" start"}, "vorkelin"}, UsageCase{{"--start"}, "vorkelin"},
        UsageCase{{"-stop"}, "vorkelin"}, UsageCase{{"--help"}, "vorkelin"}, UsageCase{{""}, "vorkelin"},
        UsageCase{{"restart"}, "vorkelin"}, UsageCase{{"stopp"}, "vorkelin"},
        UsageCase{{"help", "start"}, "vorkelin"},
        // The name it runs under never shows.
        UsageCase{{}, "/opt/elsewhere/renamed"}, UsageCase{{"status"}, ""}, UsageCase{{}, "start"}));

// What can stand at the path before a start.
struct Occupant {
    // Also the suffix of the test's name, so gtest allows only letters, digits and underscores,
    // and no duplicates.
    std::string name;
    std::function<void()> make;
};

void PrintTo(const Occupant& c, std::ostream* os)
{
    *os << c.name;
}

class StartRefused : public Sandbox, public testing::WithParamInterface<Occupant> {};

TEST_P(StartRefused, LeavesThePathAndStartsNothing)
{
    GetParam().make();
    struct stat before = {};
    // lstat looks at the entry itself, so for a symbolic link the link is compared and not its
    // target.
    ASSERT_EQ(lstat(pidfile.c_str(), &before), 0);
    // The live case has a canary running already, so the check is for no change rather than for no
    // process.
    std::vector<pid_t> already = processes();

    Result r = run({"start"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.text(), "the server is exited, so safe exit\n");
    EXPECT_EQ(r.out.text(), "");
    EXPECT_EQ(processes(), already);
    struct stat after = {};
    ASSERT_EQ(lstat(pidfile.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// Start does not judge what it finds: a stale number, an empty file or a directory blocks it as
// much as a live daemon's file.
INSTANTIATE_TEST_SUITE_P(Occupants, StartRefused,
    testing::Values(Occupant{"LiveDaemonFile", [] { write_file(pidfile, std::to_string(spawn_canary()) + "\n"); }},
        Occupant{"StaleFile", [] { write_file(pidfile, "999999\n"); }},
        Occupant{"EmptyFile", [] { write_file(pidfile, ""); }},
        Occupant{"Directory", [] { mkdir(pidfile.c_str(), 0755); }},
        Occupant{"LinkToFile",
            [] {
                // The target exists here. A dangling link gets past this refusal and fails later,
                // in the daemon; see RegistrationFails.
                write_file("/tmp/target", "1\n");
                symlink("/tmp/target", pidfile.c_str());
            }}),
    [](const testing::TestParamInfo<Occupant>& p) { return p.param.name; });

// The daemon's pid once it has registered and said so.
pid_t started_daemon(const Result& r)
{
    EXPECT_EQ(r.status, 0);
    std::optional<pid_t> pid = registered_daemon();
    EXPECT_TRUE(pid);
    // The line may reach the capture after the file is complete, so it is waited for separately.
    EXPECT_TRUE(wait_until([&] { return count(r.out.text(), "server start...\n") == 1; }, 5s));
    // The value is -1 if no daemon registered. Check it before any kill, where -1 means every
    // process that may be signalled.
    return pid.value_or(-1);
}

TEST_F(Sandbox, StartTakesOnlyTheFirstWord)
{
    Result r = run({"start", "now"});
    // rfind with position 0 tests for a prefix. The daemon may have added its own lines by now, so
    // the whole text cannot be compared.
    EXPECT_EQ(r.out.text().rfind(" try to start server\n", 0), 0u);
    pid_t daemon = started_daemon(r);
    EXPECT_TRUE(alive(daemon));
}

std::set<int> open_descriptors(pid_t pid)
{
    std::set<int> fds;
    for (int fd = 0; fd < 1024; ++fd) {
        struct stat st = {};
        // stat follows the /proc link to the open file, so it succeeds just for descriptors in
        // use. A process that is gone gives an empty set.
        if (stat(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), &st) == 0)
            fds.insert(fd);
    }
    return fds;
}

// Whatever state the caller leaves behind, the daemon starts clean.
TEST_F(Sandbox, StartDetachesADaemonOfItsOwn)
{
    int leaked[2];
    // O_CLOEXEC keeps the read end out of the program; only the write end is passed on, through
    // keep_fds.
    ASSERT_EQ(pipe2(leaked, O_CLOEXEC), 0);
    Options options;
    // If the daemon kept this mask, a file created with 0644 would end up as 0600, and the mode
    // check below would fail.
    options.umask = 077;
    // Blocked and ignored signals both survive fork and exec, so the daemon has to undo each of
    // them itself.
    options.blocked = {SIGTERM, SIGUSR1};
    options.ignored = {SIGTERM, SIGINT, SIGPIPE};
    options.keep_fds = {leaked[1]};
    Result r;
    // spawn rather than run, because the checks below count on from the controller's pid.
    pid_t controller = spawn({"start"}, options, r.out.fd(), r.err.fd());
    r.status = wait_exit(controller, 10s).value_or(-1);
    EXPECT_EQ(r.out.text().rfind(" try to start server\n", 0), 0u);
    pid_t daemon = started_daemon(r);
    ASSERT_GT(daemon, 0);

    // A fresh pid namespace numbers processes in order: the intermediate
    // child leads the daemon's session and group, then goes.
    EXPECT_EQ(daemon, controller + 2);
    // With controller 5, the child is 6 and the daemon 7, in session 6. As it does not lead that
    // session, the daemon cannot acquire a controlling terminal by opening one.
    EXPECT_EQ(getsid(daemon), controller + 1);
    EXPECT_EQ(getpgid(daemon), controller + 1);
    EXPECT_FALSE(alive(controller + 1));
    auto status = proc_status(daemon);
    // Pid 1 is this test, which is why wait_exit can reap the daemon further down.
    EXPECT_EQ(status["PPid"], "1");
    EXPECT_EQ(proc_stat(daemon, 7), "0") << "has a controlling terminal";
    EXPECT_EQ(status["Umask"], "0000");
    EXPECT_EQ(status["SigBlk"], "0000000000000000");
    // Signal n is bit n-1: SIGHUP (1) gives 0x1 and SIGCHLD (17) gives 0x10000. The caller's
    // SIGTERM (15) would show as 0x4000.
    EXPECT_EQ(status["SigIgn"], "0000000000010001") << "only SIGHUP and SIGCHLD ignored";
    char cwd[64] = {};
    // readlink adds no terminator; the byte held back keeps the zero from the initializer.
    EXPECT_GT(readlink(("/proc/" + std::to_string(daemon) + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
    EXPECT_STREQ(cwd, "/");

    EXPECT_EQ(read_file(pidfile), std::to_string(daemon) + "\n");
    struct stat st = {};
    ASSERT_EQ(lstat(pidfile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, geteuid());
    // A second link would mean that a temporary name was left behind.
    EXPECT_EQ(st.st_nlink, 1u);

    // Standard streams, the PID file whose lock it holds and the two
    // /dev/null descriptors, nothing the caller passed down: whoever waits
    // on that pipe sees it close.
    EXPECT_EQ(open_descriptors(daemon), (std::set<int>{0, 1, 2, 3, 4, 5}));
    struct stat registration = {};
    ASSERT_EQ(stat(("/proc/" + std::to_string(daemon) + "/fd/3").c_str(), &registration), 0);
    // The same inode shows that descriptor 3 is the file now at the path, not one since replaced.
    EXPECT_EQ(registration.st_ino, st.st_ino);
    for (int fd : {4, 5}) {
        std::string base = "/proc/" + std::to_string(daemon);
        char target[64] = {};
        readlink((base + "/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        EXPECT_STREQ(target, "/dev/null");
        std::string info = read_file(base + "/fdinfo/" + std::to_string(fd)).value_or("");
        // fdinfo gives the flags in octal: "flags:" is 6 characters, stoi skips the tab, and
        // 0100002 masked with O_ACCMODE leaves 2, O_RDWR.
        int flags = std::stoi(info.substr(info.find("flags:") + 6), nullptr, 8);
        EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    }
    // The test's own write end has to go first, or the pipe would stay open whatever the daemon
    // did.
    close(leaked[1]);
    pollfd p{leaked[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 2000), 1);
    char byte;
    // Zero bytes is end of file: no writer is left.
    EXPECT_EQ(read(leaked[0], &byte, 1), 0);
    close(leaked[0]);

    // SIGTERM, blocked and ignored by the caller, still ends it, and the
    // PID file stays for stop to delete.
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    EXPECT_EQ(wait_exit(daemon, 5s), 128 + SIGTERM);
    EXPECT_EQ(read_file(pidfile), std::to_string(daemon) + "\n");
}

// When each line was written, as the kernel stamped it: the capture's
// modification time, read while that line was the last one written.  The
// test's own clock would measure when the test got to look.
std::map<int, std::chrono::nanoseconds> stamp_heartbeats(const Capture& out, int consecutive)
{
    std::map<int, std::chrono::nanoseconds> stamps;
    auto pairs = [&] {
        int n = 0;
        for (auto& [beat, at] : stamps)
            n += stamps.count(beat + 1) != 0 ? 1 : 0;
        return n;
    };
    auto at = [](const struct stat& st) {
        return std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    };
    wait_until(
        [&] {
            struct stat before = {}, after = {};
            fstat(out.fd(), &before);
            std::string text = out.text();
            fstat(out.fd(), &after);
            if (at(before) == at(after) && before.st_size == after.st_size && !text.empty() && text.back() == '\n')
                stamps.emplace(count(text, "Daemon is running...\n"), at(after));
            return pairs() >= consecutive;
        },
        20s);
    return stamps;
}

TEST_F(Sandbox, HeartbeatFollowsEverySecondAndEachLineAppearsOnce)
{
    Result r = run({"start"});
    pid_t daemon = started_daemon(r);
    // Beat 0 is "server start...".
    std::map<int, std::chrono::nanoseconds> stamps = stamp_heartbeats(r.out, 3);
    int intervals = 0;
    for (auto& [beat, at] : stamps) {
        auto next = stamps.find(beat + 1);
        if (next == stamps.end())
            continue;
        ++intervals;
        EXPECT_GT(next->second - at, 500ms) << "beat " << beat + 1;
        EXPECT_LT(next->second - at, 2500ms) << "beat " << beat + 1;
    }
    EXPECT_GE(intervals, 3);
    // Lines are whole and in order, however the stream is buffered: the
    // capture is a plain file, where stdio would buffer fully.
    std::string text = r.out.text();
    EXPECT_EQ(text.rfind(" try to start server\nserver start...\nDaemon is running...\n", 0), 0u) << text;
    EXPECT_EQ(count(text, " try to start server\n"), 1);
    EXPECT_EQ(count(text, "server start...\n"), 1);
    EXPECT_EQ(r.err.text(), "");
    EXPECT_TRUE(alive(daemon));
}

// Returns what has arrived once want is in it, at end of file, on a read error or at the timeout;
// the caller has to compare the text. It may hold more than want.
std::string read_until(int fd, const std::string& want, std::chrono::milliseconds timeout)
{
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count(text, want) == 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Short polls, so that the deadline is looked at even when nothing arrives.
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

TEST_F(Sandbox, HeartbeatIntoAPipeEndsByBrokenPipeOnceTheReaderGoes)
{
    int out[2];
    // Without O_CLOEXEC the daemon could inherit the read end too, and its own copy would keep the
    // pipe from ever breaking.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    Options options;
    options.out = out[1];
    // Were this still ignored in the daemon, its write would fail with EPIPE instead of ending it
    // with status 128 + 13.
    options.ignored = {SIGPIPE};
    Result r = run({"start"}, options);
    close(out[1]);
    EXPECT_EQ(r.status, 0);
    std::string text = read_until(out[0], "Daemon is running...\n", 5s);
    EXPECT_EQ(text, " try to start server\nserver start...\nDaemon is running...\n");
    std::optional<pid_t> daemon = registered_daemon();
    ASSERT_TRUE(daemon);
    close(out[0]);
    EXPECT_EQ(wait_exit(*daemon, 5s), 128 + SIGPIPE);
    EXPECT_EQ(read_file(pidfile), std::to_string(*daemon) + "\n") << "the stale file stays";
}

// A pseudo-terminal pair that closes itself. A member stays -1 if it could not be opened, so check
// slave before use; whoever closes one early must set it to -1, or the destructor closes that
// number again.
struct Terminal {
    int master = -1;
    int slave = -1;
    Terminal()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The slave can be opened only after grantpt and unlockpt; O_NOCTTY keeps it from becoming
        // this test's own controlling terminal.
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~Terminal()
    {
        close(slave);
        close(master);
    }
};

// Started as the leader of a terminal's session (as `exec vorkelin start`
// in a login shell is), the controller's exit hangs the terminal up.
Result start_on_terminal(const Terminal& terminal)
{
    Options options;
    options.out = terminal.slave;
    options.own_terminal = true;
    return run({"start"}, options);
}

TEST_F(Sandbox, DaemonSurvivesTheHangupOfItsSessionLeader)
{
    // The hangup races with the daemon's detaching, so one good round would prove little.
    for (int round = 0; round < 10; ++round) {
        Terminal terminal;
        ASSERT_GE(terminal.slave, 0);
        EXPECT_EQ(start_on_terminal(terminal).status, 0);
        std::optional<pid_t> daemon = registered_daemon();
        ASSERT_TRUE(daemon) << "round " << round;
        // A killed daemon leaves its file, so it is reaped and the file unlinked before the next
        // round's start.
        kill(*daemon, SIGKILL);
        wait_exit(*daemon, 5s);
        unlink(pidfile.c_str());
    }
}

TEST_F(Sandbox, DaemonLeavesTheTerminalAndOutlivesIt)
{
    Terminal terminal;
    ASSERT_GE(terminal.slave, 0);
    EXPECT_EQ(start_on_terminal(terminal).status, 0);
    close(terminal.slave);
    terminal.slave = -1;
    std::string text = read_until(terminal.master, "Daemon is running...\r\n", 5s);
    EXPECT_EQ(text, " try to start server\r\nserver start...\r\nDaemon is running...\r\n");
    std::optional<pid_t> daemon = registered_daemon();
    ASSERT_TRUE(daemon);
    EXPECT_EQ(proc_stat(*daemon, 7), "0");
    EXPECT_NE(getsid(*daemon), getsid(0));
    long long writes = writes_made(*daemon);
    close(terminal.master);
    terminal.master = -1;
    // Two heartbeats that meet the hung-up terminal.
    EXPECT_TRUE(wait_until([&] { return writes_made(*daemon) >= writes + 2 || !alive(*daemon); }, 15s));
    EXPECT_TRUE(alive(*daemon)) << "hangup or failed writes ended the daemon";
}

// Hides the Refusal of sandbox.h inside this namespace; Options::refused still means that other
// type.
struct Refusal {
    std::string name;
    std::function<void()> prepare;
    bool link_stays;
};

void PrintTo(const Refusal& c, std::ostream* os)
{
    *os << c.name;
}

class RegistrationFails : public Sandbox, public testing::WithParamInterface<Refusal> {};

// The start command has already succeeded; the daemon says why it could
// not register and leaves no daemon, file or temporary file behind.
TEST_P(RegistrationFails, ReportsCreateFileErrorAndLeavesNothing)
{
    GetParam().prepare();
    std::vector<std::string> before;
    // Listed after prepare, so that the obstacle itself counts as part of what must stay.
    for (const auto& entry : std::filesystem::directory_iterator("/tmp"))
        before.push_back(entry.path());
    Result r = run({"start"});
    EXPECT_EQ(r.status, 0);
    // The daemon fails after the command has returned; once no process is left, the output is
    // final.
    EXPECT_TRUE(wait_until([] { return processes().empty(); }, 5s));
    EXPECT_EQ(r.out.text(), " try to start server\ncreate file error\n");
    EXPECT_EQ(r.err.text(), "");
    std::vector<std::string> after;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp"))
        after.push_back(entry.path());
    EXPECT_EQ(after, before);
    if (GetParam().link_stays) {
        char target[64] = {};
        // The link must still be a link, and its target must not have been created through it.
        EXPECT_GT(readlink(pidfile.c_str(), target, sizeof target - 1), 0);
        EXPECT_STREQ(target, "/tmp/nowhere");
        EXPECT_FALSE(read_file("/tmp/nowhere")) << "the link was followed";
    }
}

INSTANTIATE_TEST_SUITE_P(Causes, RegistrationFails,
    testing::Values(Refusal{"DanglingLink", [] { symlink("/tmp/nowhere", pidfile.c_str()); }, true},
        Refusal{"ReadOnlyTmp",
            [] {
                // MNT_DETACH takes the old /tmp away even while it is in use.
                umount2("/tmp", MNT_DETACH);
                mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, "mode=1777");
            },
            false},
        Refusal{"FullTmp",
            [] {
                umount2("/tmp", MNT_DETACH);
                mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777,size=4k");
                int fd = open("/tmp/filler", O_WRONLY | O_CREAT, 0600);
                char page[512] = {};
                // Writes until the file system is full: with 4 KiB pages, eight writes of 512
                // bytes fit and the ninth fails.
                while (write(fd, page, sizeof page) > 0) {
                }
                close(fd);
            },
            false}),
    [](const testing::TestParamInfo<Refusal>& p) { return p.param.name; });

// Many starts at once: whichever registers first is the one daemon left,
// and the PID file names it.
TEST_F(Sandbox, SimultaneousStartsLeaveExactlyOneDaemon)
{
    for (int round = 0; round < 3; ++round) {
        std::vector<Result> results = run_at_once({"start"}, 64);
        std::optional<pid_t> daemon = registered_daemon();
        ASSERT_TRUE(daemon);
        // Daemons that lost may still be on their way out, so the count is waited for.
        ASSERT_TRUE(wait_until([] { return processes().size() == 1; }, 10s)) << processes().size();
        EXPECT_EQ(processes(), std::vector<pid_t>{*daemon});

        int tried = 0, refused = 0, failed = 0, registered = 0;
        ASSERT_TRUE(wait_until(
            [&] {
                // Reset on each poll, since every pass counts the whole captures again.
                tried = refused = failed = registered = 0;
                for (const Result& r : results) {
                    tried += count(r.out.text(), " try to start server\n");
                    refused += count(r.err.text(), "the server is exited, so safe exit\n");
                    failed += count(r.out.text(), "create file error\n");
                    registered += count(r.out.text(), "server start...\n");
                }
                // If 10 of 64 were refused at once, 54 tried, of which 1 registers and 53 report
                // an error.
                return registered == 1 && failed == tried - 1;
            },
            5s));
        EXPECT_EQ(tried + refused, 64);
        for (const Result& r : results)
            EXPECT_EQ(r.status, 0);

        kill(*daemon, SIGKILL);
        wait_exit(*daemon, 5s);
        unlink(pidfile.c_str());
    }
}

}  // namespace
