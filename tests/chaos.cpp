#include "chaos.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

using namespace std::chrono_literals;

void expect_chaos_ends_clean(const Options& options)
{
    const std::string pidfile = "/tmp/vorkelin.pid";
    // Whatever runs already (a FUSE server, say) is a bystander too.
    std::vector<pid_t> canaries{spawn_canary(), spawn_canary(), spawn_canary()};
    EXPECT_TRUE(wait_until([&] { return alive(canaries.back()); }, 5s));
    auto others = processes_besides(processes());
    std::mutex complaints_lock;
    std::vector<std::string> complaints;
    auto complain = [&](const std::string& what) {
        std::lock_guard<std::mutex> hold(complaints_lock);
        complaints.push_back(what);
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            std::mt19937 random(static_cast<unsigned>(w) * 7919u + 1u);
            for (int op = 0; op < 75; ++op) {
                bool start = random() % 2 == 0;
                Capture out, err;
                pid_t pid = spawn({start ? "start" : "stop"}, options, out.fd(), err.fd());
                std::optional<int> status = wait_exit(pid, 10s);
                // Refusing a start because a daemon runs is expected, and
                // so are the two lines of a stop that meets a file being
                // created in place; nothing else may go to standard error.
                std::string e = err.text();
                if (status != 0 || (!e.empty() && e != "the server is exited, so safe exit\n" &&
                                       e != "vorkelin: /tmp/vorkelin.pid is still being written; not stopping\n" &&
                                       e != "vorkelin: /tmp/vorkelin.pid names no process; removed\n"))
                    complain(std::string(start ? "start" : "stop") + " ended " +
                             std::to_string(status.value_or(-1)) + ": " + out.text() + e);
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(complaints, std::vector<std::string>{});

    // Daemons still detaching register or give up; then one last stop.
    ASSERT_TRUE(wait_until(
        [&] {
            std::vector<pid_t> rest = others();
            auto text = read_file(pidfile);
            return rest.empty() || (rest.size() == 1 && text && *text == std::to_string(rest[0]) + "\n");
        },
        10s));
    Result last = run({"stop"}, options);
    EXPECT_EQ(last.status, 0);
    EXPECT_EQ(last.err.text(), "");
    EXPECT_TRUE(wait_until([&] { return others().empty(); }, 5s));
    // FUSE keeps the name of an unlinked open file until its last close.
    EXPECT_TRUE(wait_until([] { return std::filesystem::is_empty("/tmp"); }, 5s))
        << testing::PrintToString(tmp_entries());
    for (pid_t canary : canaries)
        EXPECT_TRUE(alive(canary));
}
