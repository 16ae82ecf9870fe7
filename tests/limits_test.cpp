// Where the system limits what start and its daemon may write: a file size
// limit (ulimit -f) and a full disk under the output.  Each is recreated
// inside the test's own namespaces.  (A descriptor limit lowered below what
// the caller passed down is among the leaks in environment_test.cpp.)

#include "sandbox.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const std::string pidfile = "/tmp/vorkelin.pid";
const std::string start_line = " try to start server\n";
const std::string first_line = "server start...\n";
const std::string beat = "Daemon is running...\n";

off_t file_size(const std::string& path)
{
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// SIGXFSZ dumps core by default; a pipe in core_pattern takes the dump
// whatever the limit, but for 1, which no dump fits in, it takes none.
void no_core_dumps()
{
    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = core.rlim_max < 1 ? core.rlim_max : 1;
    setrlimit(RLIMIT_CORE, &core);
}

// --- A file size limit (ulimit -f) ---------------------------------------

class PidFileOverTheSizeLimit : public Sandbox, public testing::WithParamInterface<Setting> {};

// `( ulimit -f 0; vorkelin start )` on a terminal: the PID file's write
// must fail, not kill the daemon half-way with SIGXFSZ, so that it says so
// and leaves nothing, as on a full /tmp.  Output to a pipe, which no file
// size limit applies to.
TEST_P(PidFileOverTheSizeLimit, FailsWithCreateFileErrorAndLeavesNothing)
{
    Options options = GetParam().options;
    if (!options.refused.empty() && !seccomp_supported())
        GTEST_SKIP() << "no seccomp filter for this architecture";
    if (options.hide_proc && !proc_is_optional)
        GTEST_SKIP() << "the sanitizer runtime needs /proc";
    no_core_dumps();
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    options.out = out[1];
    options.size_limit = rlimit{0, 0};
    Result r = run({"start"}, options);
    close(out[1]);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_to_end(out[0], 5s), start_line + "create file error\n");
    close(out[0]);
    EXPECT_TRUE(wait_until([] { return processes().empty(); }, 5s));
    EXPECT_EQ(tmp_entries(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Limits, PidFileOverTheSizeLimit,
    testing::Values(Setting{"AnyTmp", {}},
        Setting{"WhereAnUnnamedFileCannotBeLinked", without_a_way_to_link_an_unnamed_file()}),
    [](const testing::TestParamInfo<Setting>& p) { return p.param.name; });

struct SizeLimit {
    std::string name;
    rlim_t bytes;
    std::string log;           // what the log holds in the end
    std::vector<int> ignored;  // by the caller
};

void PrintTo(const SizeLimit& c, std::ostream* os)
{
    *os << c.name;
}

class OutputReachesTheSizeLimit : public Sandbox, public testing::WithParamInterface<SizeLimit> {};

// A log that reaches the limit ends the daemon with SIGXFSZ at its first
// line past it, as a closed pipe does with SIGPIPE, and whatever the caller
// ignored: a cut line has nothing glued to it, and the stale file is
// cleared by the next stop.  A line of start's own that is cut does not
// end start.
TEST_P(OutputReachesTheSizeLimit, EndsTheDaemonAndLeavesAStaleFile)
{
    const SizeLimit& c = GetParam();
    no_core_dumps();
    int log = open("/tmp/log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(log, 0);
    Options options;
    options.out = log;
    options.size_limit = rlimit{c.bytes, c.bytes};
    options.ignored = c.ignored;
    Result r = run({"start"}, options);
    close(log);
    EXPECT_EQ(r.status, 0);
    std::optional<pid_t> daemon = registered_daemon();
    ASSERT_TRUE(daemon);
    // A daemon that ends at its first line may end before the child that
    // forked it has exited; that child ignores SIGCHLD, so the kernel reaps
    // the daemon at once and its status is no one's.  It is gone then, and
    // the log shows where the limit cut it.
    std::optional<int> status = wait_exit(*daemon, 5s);
    if (status)
        EXPECT_EQ(*status, 128 + SIGXFSZ);
    else
        EXPECT_FALSE(alive(*daemon));
    EXPECT_EQ(read_file("/tmp/log"), c.log);
    EXPECT_EQ(read_file(pidfile), std::to_string(*daemon) + "\n");

    Result s = run({"stop"});
    EXPECT_EQ(s.out.text(), "server stop...\n");
    EXPECT_EQ(s.err.text(), "vorkelin: /tmp/vorkelin.pid was stale; removed\n");
    EXPECT_EQ(tmp_entries(), std::vector<std::string>{"log"});
}

INSTANTIATE_TEST_SUITE_P(Limits, OutputReachesTheSizeLimit,
    testing::Values(SizeLimit{"InAHeartbeat", 47, start_line + first_line + "Daemon is ", {}},
        SizeLimit{"InAHeartbeatThoughTheCallerIgnoresIt", 47, start_line + first_line + "Daemon is ", {SIGXFSZ}},
        SizeLimit{"InStartsLine", 10, " try to st", {}}),
    [](const testing::TestParamInfo<SizeLimit>& p) { return p.param.name; });

// --- A full disk under the output ----------------------------------------

struct Room {
    std::string name;
    size_t bytes;     // left on the disk when start runs
    std::string cut;  // what of the output fits there
};

void PrintTo(const Room& c, std::ostream* os)
{
    *os << c.name;
}

class FullDisk : public Sandbox, public testing::WithParamInterface<Room> {};

// `vorkelin start >>log` on a disk that fills up: a write finds room for
// part of a line, the next none at all.  Once there is room again, the
// next line must start on a line of its own, not be glued to the cut one.
TEST_P(FullDisk, NextLineAfterACutOneStartsOnANewLine)
{
    const Room& c = GetParam();
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    ASSERT_EQ(mkdir("/tmp/disk", 0755), 0);
    ASSERT_EQ(mount("tmpfs", "/tmp/disk", "tmpfs", 0, ("size=" + std::to_string(page)).c_str()), 0);
    const std::string log = "/tmp/disk/log";
    const std::string earlier = std::string(page - c.bytes - 1, 'x') + "\n";
    write_file(log, earlier);
    int probe = open("/tmp/disk/probe", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(probe, 0);
    ASSERT_EQ(write(probe, "x", 1), -1) << "the disk is not full";
    ASSERT_EQ(errno, ENOSPC);
    close(probe);
    unlink("/tmp/disk/probe");

    int out = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(out, 0);
    Options options;
    options.out = out;
    Result r = run({"start"}, options);
    close(out);
    EXPECT_EQ(r.status, 0);
    std::optional<pid_t> daemon = registered_daemon();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(wait_until([&] { return file_size(log) == static_cast<off_t>(page); }, 5s));
    // A line that finds no room at all in between.
    long long writes = writes_made(*daemon);
    ASSERT_TRUE(wait_until([&] { return writes_made(*daemon) > writes; }, 15s));
    auto output = [&] { return read_file(log).value_or(earlier).substr(earlier.size()); };
    ASSERT_EQ(output(), c.cut);
    ASSERT_EQ(mount("tmpfs", "/tmp/disk", "tmpfs", MS_REMOUNT, ("size=" + std::to_string(16 * page)).c_str()), 0);

    std::string text;
    EXPECT_TRUE(wait_until(
        [&] {
            text = output();
            return text.size() > c.cut.size() + 1 && text.back() == '\n';
        },
        3s));
    ASSERT_EQ(text.substr(0, c.cut.size() + 1), c.cut + "\n") << "glued to the cut line: " << text;
    std::string after = text.substr(c.cut.size() + 1);
    EXPECT_EQ(static_cast<size_t>(count(after, beat)) * beat.size(), after.size()) << after;
    EXPECT_TRUE(alive(*daemon));
}

INSTANTIATE_TEST_SUITE_P(Limits, FullDisk,
    testing::Values(
        Room{"InStartsLine", 10, " try to st"}, Room{"InAHeartbeat", 47, start_line + first_line + "Daemon is "}),
    [](const testing::TestParamInfo<Room>& p) { return p.param.name; });

}  // namespace
