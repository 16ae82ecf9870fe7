// What a local user who can only read the PID file can do with read locks
// on every byte of it it can take: keep no daemon running, fail no start,
// and keep only the file of a daemon that has already ended, as it could
// create the file first anyway.
#include "reader.h"
#include "sandbox.h"

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const std::string pidfile = "/tmp/vorkelin.pid";
const std::string stopped = "server stop...\n";
// A reader got the lock of the file as the daemon ended, before the stop.
const std::string kept = "vorkelin: /tmp/vorkelin.pid could not be removed: Resource temporarily unavailable\n";

class AReader : public Sandbox, public testing::WithParamInterface<Setting> {};

// A reader that tries at every moment, from before the file exists: each
// start registers (in place, the file is the owner's alone until it is
// locked), and each stop ends the daemon.  What the stop cannot remove the
// next stop does once the reader has gone.
TEST_P(AReader, KeepsNoDaemonRunningAndFailsNoStart)
{
    SKIP_UNLESS_ROOT();
    const Options& options = GetParam().options;
    if (!options.refused.empty() && !seccomp_supported())
        GTEST_SKIP() << "no seccomp filter for this architecture";
    if (!options.refused.empty() && !proc_is_optional)
        GTEST_SKIP() << "the sanitizer runtime needs /proc";
    for (int round = 0; round < 5; ++round) {
        Reader reader = spawn_reader();
        ASSERT_GT(reader.pid, 0);
        Result r = run({"start"}, options);
        std::optional<pid_t> daemon = registered_daemon();
        ASSERT_TRUE(daemon) << r.out.text() << r.err.text();
        EXPECT_TRUE(wait_until([&] { return count(r.out.text(), "server start...\n") == 1; }, 5s)) << r.out.text();
        ASSERT_TRUE(reader_locked_another(reader)) << "the reader holds no lock on the daemon's file";
        struct stat st = {};
        ASSERT_EQ(stat(pidfile.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);

        Result s = run({"stop"}, options);
        EXPECT_EQ(s.out.text(), stopped);
        EXPECT_TRUE(s.err.text().empty() || s.err.text() == kept) << s.err.text();
        EXPECT_EQ(wait_exit(*daemon, 5s), 128 + SIGTERM);
        ASSERT_EQ(kill(reader.pid, SIGKILL), 0);
        EXPECT_EQ(wait_exit(reader.pid, 5s), 128 + SIGKILL);
        close(reader.locked);
        if (!s.err.text().empty()) {
            EXPECT_EQ(run({"stop"}, options).err.text(), "vorkelin: /tmp/vorkelin.pid was stale; removed\n");
        }
        EXPECT_TRUE(tmp_entries().empty()) << testing::PrintToString(tmp_entries());
    }
}

INSTANTIATE_TEST_SUITE_P(Registrations, AReader,
    testing::Values(Setting{"Unnamed", {}}, Setting{"InPlace", without_a_way_to_link_an_unnamed_file()}),
    [](const testing::TestParamInfo<Setting>& p) { return p.param.name; });

}  // namespace
