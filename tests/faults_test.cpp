// Every system call of start, of the child between its two forks, of the
// daemon up to its second heartbeat, and of stop, given in turn each fault
// it can meet: its process killed there, or the call failing with each
// error the table in fault_tracer.cpp gives it; a stop's call also meets
// its daemon ending just then, and a daemon's call a stop or a start run
// while the daemon waits at it.  Whatever a fault leaves
// must be recoverable: at most one daemon lives, a plain stop ends it and
// clears /tmp, a start then registers a new daemon that a stop ends too,
// nothing else is ever signalled, and no stop signals itself.  A stop that
// leaves its daemon running also says why.
//
// Each case runs in namespaces of its own, a few cases a core at once.
// Below the table, single faults, each for one behaviour: a write that
// takes nothing, a close that fails after another failure, a writer that
// comes between two of stop's looks at the file.
//
// With VORKELIN_FAULTS_VERBOSE set in the environment, the dry run's calls
// and what the program said in each case are printed too.

#include "fault_tracer.h"
#include "pidfile.h"
#include "sandbox.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

void PrintTo(Role role, std::ostream* os)
{
    *os << role_name(role);
}

namespace {

std::string fault_name(int err)
{
    return err == 0 ? "killed" : strerrorname_np(err);
}

// The fault err (0: a kill) at the index-th of role's calls, call nr.
Fault fault_at(Role role, size_t index, long nr, int err = 0)
{
    Fault fault;
    fault.role = role;
    fault.index = index;
    fault.nr = nr;
    fault.err = err;
    return fault;
}

std::string quoted(std::string text)
{
    std::string q = "\"";
    for (char c : text) {
        if (c == '\n')
            q += "\\n";
        else
            q += c;
    }
    return q + "\"";
}

// The traced command for role: start, or stop once an untraced start has
// registered a daemon, which *daemon is then.
Trace run_traced(Role role, const std::optional<Fault>& fault, const Options& options, Capture& out, Capture& err,
    pid_t* daemon = nullptr)
{
    if (role != Role::stop)
        return trace_run({"start"}, Role::controller, fault, options, out.fd(), err.fd());
    Result start = run({"start"}, options);
    std::optional<pid_t> registered = registered_daemon(10s);
    // A file created in place is complete before its daemon lets go of the
    // stops' turn, and says "server start..." once it has: a stop that came
    // between would wait, and make calls other than the dry run's.
    if (!wait_until([&] { return count(start.out.text(), "server start...\n") == 1; }, 10s))
        registered.reset();
    if (!registered) {
        Trace none;
        none.problems.push_back(
            "an untraced start registered no daemon: " + quoted(start.out.text() + start.err.text()));
        return none;
    }
    if (daemon != nullptr)
        *daemon = *registered;
    std::optional<Fault> f = fault;
    if (f && f->vanishes != 0)
        f->vanishes = *registered;
    return trace_run({"stop"}, Role::stop, f, options, out.fd(), err.fd());
}

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Where the PID file lives: an unnamed file linked into place on tmpfs,
// a file created at its path on tmpfs (as where no unnamed file can be
// linked), or a FUSE /tmp (bindfs), where the file is created in place too
// and stop checks in /proc that the lock's holder has the file open.
enum class Store { unnamed, in_place, fuse };

struct Where {
    std::string name;
    Store store;
    // A FUSE /tmp's server and its arguments, bindfs's if empty; "/mnt" is
    // its backing store.
    std::vector<std::string> fuse = {};
};

void PrintTo(const Where& w, std::ostream* os)
{
    *os << (w.name.empty() ? "Unnamed" : w.name);
}

Options options_for(const Where& where)
{
    return where.store == Store::in_place ? without_a_way_to_link_an_unnamed_file() : Options{};
}

const char* const bindfs = "/usr/bin/bindfs";

// Mounts where's /tmp over the sandbox's fresh one; its server, if any,
// is left running as a child of the caller.
bool prepare(const Where& where)
{
    if (where.store != Store::fuse)
        return true;
    std::vector<std::string> server = where.fuse;
    if (server.empty())
        server = {bindfs, "/mnt", "/tmp"};
    return mount("tmpfs", "/mnt", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0 && run_program(server) == 0;
}

// Why a test on where's /tmp cannot run here, or "" if it can.
std::string unmountable(const Where& where)
{
    if (where.store == Store::in_place && !seccomp_supported())
        return "no seccomp filter for this architecture";
    if (where.store == Store::in_place && !proc_is_optional)
        return "the sanitizer runtime needs /proc";
    if (where.store == Store::fuse && !real_root())
        return "mounting FUSE needs real root";
    const std::string program = where.fuse.empty() ? bindfs : where.fuse[0];
    if (where.store == Store::fuse &&
        (access(program.c_str(), X_OK) != 0 || access("/dev/fuse", R_OK | W_OK) != 0))
        return "no " + program + " or /dev/fuse (Debian: bindfs, mergerfs, unionfs-fuse up to Debian 12)";
    return "";
}

struct Case {
    Fault fault;
    Call call;  // as the dry run saw it
    Where where;
    std::string name;  // "daemon[41] write(1): ENOSPC"
};

// What the fault left, checked from the sandbox's init; one line for each
// way it is not recoverable, and lines starting "note: " that only inform.
std::vector<std::string> check(const Case& c)
{
    std::vector<std::string> bad;
    if (!prepare(c.where)) {
        bad.push_back("cannot mount /tmp");
        return bad;
    }
    Options options = options_for(c.where);
    // Whatever runs already (a FUSE server) is a bystander too.
    pid_t canary = spawn_canary();
    wait_until([&] { return alive(canary); }, 5s);
    std::vector<pid_t> bystanders = processes();
    auto others = processes_besides(bystanders);

    Capture out, err;
    pid_t first = 0;
    Trace t = run_traced(c.fault.role, c.fault, options, out, err, &first);
    for (const std::string& p : t.problems)
        bad.push_back("tracer: " + p);
    if (!t.hit && t.problems.empty() && c.fault.vanishes == 0)
        bad.push_back("tracer: the call was never reached");
    std::string said = quoted(out.text() + err.text());
    if (!c.fault.meanwhile.empty())
        said += " and the " + c.fault.meanwhile[0] + " meanwhile " + quoted(t.meanwhile_said);
    if (getenv("VORKELIN_FAULTS_VERBOSE"))
        bad.push_back("note: exit " + std::to_string(t.status) + ", said " + said);
    if (c.fault.role == Role::stop) {
        if (t.status == 128 + SIGTERM)
            bad.push_back("the faulted stop ended by SIGTERM, saying " + said);
        // A stop that leaves the daemon running says why, unless the fault
        // took its voice: a kill, a failed write of the message, or a
        // failure of the loader before the program ran (which exits 127).
        bool mute = c.fault.err == 0 || c.fault.nr == SYS_write || t.status != 0;
        if (!mute && first > 0 && !ends_with(err.text(), "; not stopping\n") &&
            !wait_until([&] { return !alive(first); }, 2s))
            bad.push_back("the faulted stop left the daemon running without saying why: " + said);
        // A failed look at the file is the system's reason, said as such.
        bool at_file = c.call.path == "/tmp/vorkelin.pid" || c.call.file == "/tmp/vorkelin.pid";
        std::string reason =
            "vorkelin: /tmp/vorkelin.pid: " + std::string(strerror(c.fault.err)) + "; not stopping\n";
        if (!mute && first > 0 && is_stat(c.call) && at_file && alive(first) && !ends_with(err.text(), reason))
            bad.push_back("the faulted stop did not give the system's reason " + quoted(reason) + ": " + said);
    }

    if (!wait_until([&] { return others().size() <= 1; }, 5s))
        bad.push_back(std::to_string(others().size()) + " processes of the program live, after " + said);
    std::vector<pid_t> live = others();

    // One plain stop ends the daemon that lives, or clears what a dead one
    // left behind.
    Result s = run({"stop"}, options);
    std::string stop_said = quoted(s.out.text() + s.err.text());
    if (s.status != 0)
        bad.push_back("a plain stop exited " + std::to_string(s.status) + ", saying " + stop_said);
    bool outlived = false;
    for (pid_t pid : live) {
        if (!wait_until([&] { return !alive(pid); }, 5s)) {
            outlived = true;
            bad.push_back(
                "a daemon outlived a plain stop, which said " + stop_said + "; the faulted run said " + said);
        }
    }
    if (!wait_until([&] { return others().empty() && tmp_entries().empty(); }, outlived ? 0s : 5s))
        bad.push_back("after a plain stop, which said " + stop_said + ", /tmp holds " +
                      testing::PrintToString(tmp_entries()) + " and " + std::to_string(others().size()) +
                      " processes live; the faulted run said " + said);

    // No start is refused for ever.
    Result again = run({"start"}, options);
    std::optional<pid_t> daemon;
    // The daemon's lines follow start's on the same output.
    if (again.out.text().rfind(" try to start server\n", 0) == 0)
        daemon = registered_daemon(10s);
    if (daemon && !wait_until([&] { return count(again.out.text(), "server start...\n") == 1; }, 10s))
        daemon.reset();
    if (!daemon) {
        bad.push_back(
            "a start after it registered no daemon, saying " + quoted(again.out.text() + again.err.text()));
    } else {
        Result last = run({"stop"}, options);
        if (!wait_until([&] { return !alive(*daemon) && tmp_entries().empty(); }, 10s))
            bad.push_back(
                "a stop did not end the next daemon, saying " + quoted(last.out.text() + last.err.text()));
    }
    for (pid_t pid : bystanders)
        if (!alive(pid) || proc_stat(pid, 3) == "T")
            bad.push_back("bystander " + read_file("/proc/" + std::to_string(pid) + "/comm").value_or("?") +
                          " was signalled");
    return bad;
}

// Runs c in a child with namespaces of its own; its complaints go to
// report.
[[noreturn]] void run_case(const Case& c, int report)
{
    if (!enter_sandbox()) {
        dprintf(report, "no namespaces for the case\n");
        _exit(1);
    }
    for (const std::string& line : check(c))
        dprintf(report, "%s\n", line.c_str());
    kill(-1, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    _exit(0);
}

size_t cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 2;
    return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
}

// Runs every case, a few at a time, each in a child of its own; what each
// reported, in order.
std::vector<std::string> run_cases(const std::vector<Case>& cases, size_t jobs)
{
    std::vector<std::string> reports(cases.size());
    struct Worker {
        size_t index;
        Capture report;
        std::chrono::steady_clock::time_point began;
    };
    std::map<pid_t, Worker> running;
    size_t next = 0;
    while (next < cases.size() || !running.empty()) {
        while (running.size() < jobs && next < cases.size()) {
            Capture report;
            pid_t pid = fork();
            if (pid == 0)
                run_case(cases[next], report.fd());
            running.emplace(pid, Worker{next++, std::move(report), std::chrono::steady_clock::now()});
        }
        int raw = 0;
        pid_t pid = waitpid(-1, &raw, WNOHANG);
        if (pid <= 0) {
            auto now = std::chrono::steady_clock::now();
            for (auto& [p, w] : running)
                if (now - w.began > 90s && reports[w.index].empty()) {
                    reports[w.index] = "the case took more than 90 s; killed\n";
                    kill(p, SIGKILL);
                }
            usleep(2000);
            continue;
        }
        auto it = running.find(pid);
        if (it == running.end())
            continue;
        Worker& w = it->second;
        reports[w.index] += w.report.text();
        if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0)
            reports[w.index] += "the case's process ended with status " + std::to_string(raw) + "\n";
        running.erase(it);
    }
    return reports;
}

class InEverySystemCall : public Sandbox, public testing::WithParamInterface<std::tuple<Role, Where>> {};

TEST_P(InEverySystemCall, AFaultLeavesARecoverableState)
{
    if (!fault_injection_supported()) {
        GTEST_SKIP() << "no code here to rewrite a system call's registers on this architecture";
    }
#ifdef VORKELIN_SANITIZED
    GTEST_SKIP() << "the sanitizer runtime's own system calls would be the ones faulted";
#endif
    auto [role, where] = GetParam();
    std::string why = unmountable(where);
    if (!why.empty())
        GTEST_SKIP() << why;
    ASSERT_TRUE(prepare(where));
    Options options = options_for(where);
    Capture out, err;
    Trace dry = run_traced(role, std::nullopt, options, out, err);
    ASSERT_EQ(dry.problems, std::vector<std::string>{});
    const std::vector<Call>& calls = dry.calls[static_cast<size_t>(role)];
    if (calls.empty()) {
        GTEST_SKIP() << "ptrace cannot follow the program here";
    }
    if (role != Role::stop) {
        ASSERT_EQ(count(out.text(), "Daemon is running...\n"), 2) << out.text() << err.text();
    }
    if (getenv("VORKELIN_FAULTS_VERBOSE"))
        for (size_t i = 0; i < calls.size(); ++i)
            printf("%s[%zu] %s = %ld\n", role_name(role), i, describe(calls[i]).c_str(), calls[i].result);
    // The dry run's daemon is of no more use.
    kill(-1, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }

    // Every call gets the kill and each error of its row in the table; each
    // call of a stop also meets a daemon that ends just then, and each call
    // of the daemon a stop, and then a start, that run while it waits
    // there.
    std::vector<Case> cases;
    for (size_t i = 0; i < calls.size(); ++i) {
        std::string call =
            std::string(role_name(role)) + "[" + std::to_string(i) + "] " + describe(calls[i]) + ": ";
        std::vector<int> faults{0};
        std::vector<int> errors = plausible_errors(calls[i]);
        faults.insert(faults.end(), errors.begin(), errors.end());
        Fault at = fault_at(role, i, calls[i].nr);
        for (int e : faults) {
            Fault f = at;
            f.err = e;
            cases.push_back(Case{f, calls[i], where, call + fault_name(e)});
        }
        if (role == Role::stop) {
            Fault f = at;
            f.vanishes = 1;  // the daemon, once there is one
            cases.push_back(Case{f, calls[i], where, call + "the daemon ends"});
        }
        for (const char* command : {"stop", "start"}) {
            Fault f = at;
            f.meanwhile = {command};
            if (role == Role::daemon)
                cases.push_back(Case{f, calls[i], where, call + "a " + command + " runs meanwhile"});
        }
    }

    size_t jobs = 2 * cpus();
    auto began = std::chrono::steady_clock::now();
    std::vector<std::string> reports = run_cases(cases, jobs);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    size_t broken = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string complaints;
        std::istringstream lines(reports[i]);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("note: ", 0) == 0)
                printf("%s: %s\n", cases[i].name.c_str(), line.c_str() + 6);
            else
                complaints += line + "\n";
        }
        if (complaints.empty())
            continue;
        ++broken;
        ADD_FAILURE() << cases[i].name << ":\n" << complaints;
    }
    printf("%zu calls of the %s, %zu cases, %zu broken, in %.1f s with %zu at a time\n", calls.size(),
        role_name(role), cases.size(), broken, static_cast<double>(took.count()) / 1000, jobs);
}

std::string test_name(const testing::TestParamInfo<std::tuple<Role, Where>>& p)
{
    static const char* const names[] = {"Start", "IntermediateChild", "Daemon", "Stop", "Other"};
    return names[static_cast<size_t>(std::get<0>(p.param))] + std::get<1>(p.param).name;
}

INSTANTIATE_TEST_SUITE_P(Faults, InEverySystemCall,
    testing::Combine(testing::Values(Role::controller, Role::intermediate, Role::daemon, Role::stop),
        testing::Values(
            Where{"", Store::unnamed}, Where{"InPlace", Store::in_place}, Where{"Bindfs", Store::fuse})),
    test_name);

// Single faults: each call is found in a dry run of the same command,
// whose daemon is then ended and its file removed.

const std::string pidfile = "/tmp/vorkelin.pid";

std::vector<Call> dry_run(const std::vector<std::string>& args, Role role, const Options& options)
{
    Capture out, err;
    Trace dry = trace_run(
        args, role == Role::stop ? Role::stop : Role::controller, std::nullopt, options, out.fd(), err.fd());
    EXPECT_EQ(dry.problems, std::vector<std::string>{});
    kill(-1, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    unlink(pidfile.c_str());
    return dry.calls[static_cast<size_t>(role)];
}

// The index of the n-th (from 0) of calls that match.
std::optional<size_t> nth_call(
    const std::vector<Call>& calls, const std::function<bool(const Call&)>& match, int n)
{
    for (size_t i = 0; i < calls.size(); ++i)
        if (match(calls[i]) && n-- == 0)
            return i;
    return std::nullopt;
}

// fcntl(2) command cmd on the daemon's byte.
// The system call behind fcntl(2), which takes 64-bit offsets under either
// name.
#ifdef SYS_fcntl64
constexpr long fcntl_call = SYS_fcntl64;
#else
constexpr long fcntl_call = SYS_fcntl;
#endif

std::function<bool(const Call&)> on_daemons_byte(unsigned long long cmd)
{
    return [cmd](const Call& c) {
        return c.nr == fcntl_call && c.args[1] == cmd && c.lock_start == pidfile_daemon_lock_at;
    };
}

// Where the kind of the filesystem cannot be told (a seccomp profile that
// refuses fstatfs), the daemon tests and asserts its lock at each
// heartbeat, as on NFS, and takes a fresh descriptor where an assertion
// fails for want of one.
Options kind_unknown()
{
    Options options;
    options.refused = {{SYS_fstatfs, ENOSYS}};
    return options;
}

// The daemon's heartbeat 1: its lock's assertion fails (as an NFS
// client's whose state went with its lease), and the fresh descriptor
// that takes its place meets then.
Fault heartbeat_assertion_fails(const std::vector<Call>& calls, std::vector<std::pair<long, int>> then = {})
{
    // The first lock taken is the registration's.
    std::optional<size_t> at = nth_call(calls, on_daemons_byte(F_SETLK), 1);
    EXPECT_TRUE(at);
    Fault fault = fault_at(Role::daemon, at.value_or(0), fcntl_call, EIO);
    fault.then = std::move(then);
    return fault;
}

// A write that returns 0 and no error (a FUSE file at its quota gives that
// for ever) is given up as a failed write is: the line is lost, and the
// daemon goes on to its next heartbeat and check.  Here its file is
// removed, and it ends, as it must, rather than write for ever.  Nothing
// in the sandbox makes write(2) return 0 for a count that is not 0 (a
// seccomp filter cannot make a call return without failing it): the
// tracer stands in for the FUSE file, every write to the daemon's standard
// output from "server start..." on made to return 0, unrun.
TEST_F(Sandbox, AnOutputThatTakesNothingLeavesTheDaemonBeating)
{
    if (!fault_injection_supported()) {
        GTEST_SKIP() << "no code here to rewrite a system call's registers on this architecture";
    }
    std::vector<Call> calls = dry_run({"start"}, Role::daemon, {});
    auto to_output = [](const Call& c) { return c.nr == SYS_write && c.args[0] == STDOUT_FILENO; };
    std::optional<size_t> first_line = nth_call(calls, to_output, 0);
    ASSERT_TRUE(first_line);
    Fault fault = fault_at(Role::daemon, *first_line, SYS_write);
    fault.returns = 0;
    fault.before = [] { unlink(pidfile.c_str()); };
    Capture out, err;
    Trace t = trace_run({"start"}, Role::controller, fault, {}, out.fd(), err.fd());
    EXPECT_TRUE(t.hit);
    EXPECT_EQ(t.problems, std::vector<std::string>{});
    EXPECT_EQ(out.text(), " try to start server\n");
    EXPECT_EQ(err.text(), "vorkelin: /tmp/vorkelin.pid no longer names this daemon; exiting\n");
    EXPECT_TRUE(processes().empty());
}

// The descriptor that takes the place of one whose lock could not be
// asserted is opened as the first was, non-blocking: only the access time
// is added to its flags.
TEST_F(Sandbox, AFreshDescriptorKeepsItsFlags)
{
    if (!fault_injection_supported()) {
        GTEST_SKIP() << "no code here to rewrite a system call's registers on this architecture";
    }
    if (!seccomp_supported())
        GTEST_SKIP() << "no seccomp filter for this architecture";
    Options options = kind_unknown();
    Fault fault = heartbeat_assertion_fails(dry_run({"start"}, Role::daemon, options));
    Capture out, err;
    Trace t = trace_run({"start"}, Role::controller, fault, options, out.fd(), err.fd());
    ASSERT_TRUE(t.hit);
    ASSERT_EQ(t.problems, std::vector<std::string>{});
    std::optional<pid_t> daemon = registered_daemon(10s);
    ASSERT_TRUE(daemon);
    std::string fds = "/proc/" + std::to_string(*daemon) + "/fd/";
    int fresh = -1;
    for (int fd = 3; fd < 16; ++fd) {
        char target[64] = {};
        if (readlink((fds + std::to_string(fd)).c_str(), target, sizeof target - 1) > 0 && pidfile == target)
            fresh = fd;
    }
    ASSERT_GT(fresh, 3) << "the daemon's file is not open on a fresh descriptor: " << out.text() << err.text();
    std::string info =
        read_file("/proc/" + std::to_string(*daemon) + "/fdinfo/" + std::to_string(fresh)).value_or("");
    ASSERT_NE(info.find("flags:"), std::string::npos) << info;
    int flags = std::stoi(info.substr(info.find("flags:") + 6), nullptr, 8);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_NE(flags & O_NONBLOCK, 0) << info;
    EXPECT_NE(flags & O_NOATIME, 0) << info;
}

// A failure is reported, or acted on, for its own errno, not for that of
// the close of a descriptor that ends with the failing function: here
// that close fails too.
struct KeptError {
    std::string name;
    Options options;
    std::function<Fault(const std::vector<Call>&)> fault;  // from the dry run's daemon calls
    std::string err;                                       // what the daemon says on standard error
};

void PrintTo(const KeptError& k, std::ostream* os)
{
    *os << k.name;
}

class ErrorOfAFailure : public Sandbox, public testing::WithParamInterface<KeptError> {};

TEST_P(ErrorOfAFailure, OutlivesTheCloseAfterIt)
{
    if (!fault_injection_supported()) {
        GTEST_SKIP() << "no code here to rewrite a system call's registers on this architecture";
    }
    if (!seccomp_supported())
        GTEST_SKIP() << "no seccomp filter for this architecture";
    if (GetParam().options.hide_proc && !proc_is_optional)
        GTEST_SKIP() << "the sanitizer runtime needs /proc";
    const Options& options = GetParam().options;
    Fault fault = GetParam().fault(dry_run({"start"}, Role::daemon, options));
    Capture out, err;
    Trace t = trace_run({"start"}, Role::controller, fault, options, out.fd(), err.fd());
    EXPECT_TRUE(t.hit);
    EXPECT_EQ(t.problems, std::vector<std::string>{});
    EXPECT_EQ(count(out.text(), "server start...\n"), 1) << out.text() << err.text();
    EXPECT_TRUE(registered_daemon(10s));
    EXPECT_EQ(err.text(), GetParam().err);
}

#ifdef SYS_newfstatat
constexpr long fstatat_call = SYS_newfstatat;
#else
constexpr long fstatat_call = SYS_fstatat64;
#endif

INSTANTIATE_TEST_SUITE_P(Errors, ErrorOfAFailure,
    testing::Values(
        // An unnamed file that cannot be given its name (ENOENT) is given
        // up for a file created in place, whatever its close says.
        KeptError{"AnUnnamedFileThatCannotBeLinked", without_a_way_to_link_an_unnamed_file(),
            [](const std::vector<Call>& calls) {
                auto links = [](const Call& c) { return c.nr == SYS_linkat; };
                std::optional<size_t> linked = nth_call(calls, links, 0);
                EXPECT_TRUE(linked);
                size_t at = linked.value_or(0);
                while (at < calls.size() && calls[at].nr != SYS_close)
                    ++at;
                return fault_at(Role::daemon, at, SYS_close, EIO);
            },
            ""},
        // A fresh descriptor that cannot be looked at (ESTALE) is said to
        // be so.
        KeptError{"AFreshDescriptorThatCannotBeLookedAt", kind_unknown(),
            [](const std::vector<Call>& calls) {
                return heartbeat_assertion_fails(calls, {{fstatat_call, ESTALE}, {SYS_close, EINTR}});
            },
            "vorkelin: /tmp/vorkelin.pid: Stale file handle; going on\n"}),
    [](const testing::TestParamInfo<KeptError>& p) { return p.param.name; });

// A file that names no process as stop reads it, then locked and given a
// line by its writer before stop looks at its lock, as a daemon writing in
// place does (here a process of the test's, which stands in for one), is
// read again from its start: the stop starts over and ends that writer.
TEST_F(Sandbox, AFileWrittenAfterStopReadItIsReadAgainFromItsStart)
{
    write_file(pidfile, "\n");
    // Its first test of the lock is whether the file is being written; the
    // second, whether a writer came since it was read.
    std::vector<Call> calls = dry_run({"stop"}, Role::stop, {});
    std::optional<size_t> second_look = nth_call(calls, on_daemons_byte(F_GETLK), 1);
    ASSERT_TRUE(second_look);
    write_file(pidfile, "\n");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t writer = -1;
    Fault fault = fault_at(Role::stop, *second_look, fcntl_call);
    fault.before = [&] {
        writer = fork();
        if (writer == 0) {
            struct flock lock = {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = pidfile_daemon_lock_at;
            lock.l_len = 1;
            char line[16];
            int n = snprintf(line, sizeof line, "%d\n", getpid());
            int fd = open(pidfile.c_str(), O_RDWR);
            if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0 || ftruncate(fd, 0) != 0 ||
                pwrite(fd, line, static_cast<size_t>(n), 0) != n)
                _exit(1);
            (void)!write(ready[1], "", 1);
            pause();
            _exit(0);
        }
        char byte;
        (void)!read(ready[0], &byte, 1);
    };
    Capture out, err;
    Trace t = trace_run({"stop"}, Role::stop, fault, {}, out.fd(), err.fd());
    close(ready[0]);
    close(ready[1]);
    EXPECT_TRUE(t.hit);
    EXPECT_EQ(t.problems, std::vector<std::string>{});
    EXPECT_EQ(out.text(), "server stop...\n");
    EXPECT_EQ(err.text(), "");
    ASSERT_GT(writer, 0);
    EXPECT_TRUE(wait_until([&] { return !alive(writer); }, 5s));
    EXPECT_EQ(tmp_entries(), std::vector<std::string>{});
}

// A stale file removed from outside as stop meets it, at each of stop's
// calls in turn: the file is gone, which is all that stop had to do, and
// stop says so, as what it says of a stale file or of none, never that it
// could not be removed or looked at.  On a union filesystem the removal
// may come through a branch (another container sharing it, say), behind
// the back of the union's caches: a look through a descriptor of the file
// then fails (ENOENT, ESTALE) rather than show no link.
struct Removal {
    Where where;
    std::string path;  // the name removed: the PID file's, or a branch's
};

void PrintTo(const Removal& r, std::ostream* os)
{
    *os << r.where.name;
}

class OutsideRemoval : public Sandbox, public testing::WithParamInterface<Removal> {};

TEST_P(OutsideRemoval, DuringStopLeavesNothingAndIsNoFailure)
{
    if (!fault_injection_supported()) {
        GTEST_SKIP() << "no code here to rewrite a system call's registers on this architecture";
    }
#ifdef VORKELIN_SANITIZED
    GTEST_SKIP() << "the sanitizer runtime's own system calls change where each removal comes";
#endif
    const Removal& removal = GetParam();
    std::string why = unmountable(removal.where);
    if (!why.empty())
        GTEST_SKIP() << why;
    ASSERT_TRUE(prepare(removal.where));
    const std::string stale = "99999\n";
    write_file(pidfile, stale);
    // Not dry_run(), which would end the FUSE server too.
    Capture dry_out, dry_err;
    Trace dry = trace_run({"stop"}, Role::stop, std::nullopt, {}, dry_out.fd(), dry_err.fd());
    ASSERT_EQ(dry.problems, std::vector<std::string>{});
    const std::vector<Call>& calls = dry.calls[static_cast<size_t>(Role::stop)];
    ASSERT_FALSE(calls.empty());
    const std::string found_none = " no find the process\n";
    const std::string removed = "vorkelin: /tmp/vorkelin.pid was stale; removed\n";
    // Where the stop watches a free lock for seconds, its looks repeat:
    // the first and the last of each call are the removal's places, which
    // come before and after whatever the stop does between.
    std::map<std::string, std::pair<size_t, size_t>> places;
    for (size_t i = 0; i < calls.size(); ++i) {
        auto [at, fresh] = places.try_emplace(describe(calls[i]), i, i);
        if (!fresh)
            at->second.second = i;
    }
    for (size_t i = 0; i < calls.size(); ++i) {
        auto place = places.at(describe(calls[i]));
        if (i != place.first && i != place.second)
            continue;
        // A FUSE /tmp of its own for each case, whose caches know nothing
        // of the one before: its server ends as it is unmounted.
        if (removal.where.store == Store::fuse) {
            ASSERT_EQ(umount2("/tmp", MNT_DETACH), 0);
            ASSERT_EQ(umount2("/mnt", MNT_DETACH), 0);
            ASSERT_TRUE(prepare(removal.where));
        }
        write_file(pidfile, stale);
        Fault fault = fault_at(Role::stop, i, calls[i].nr);
        fault.before = [&] { unlink(removal.path.c_str()); };
        Capture out, err;
        Trace t = trace_run({"stop"}, Role::stop, fault, {}, out.fd(), err.fd());
        std::string call = "stop[" + std::to_string(i) + "] " + describe(calls[i]);
        EXPECT_EQ(t.problems, std::vector<std::string>{}) << call;
        bool none = out.text() == found_none && err.text().empty();
        bool stopped = out.text() == "server stop...\n" && err.text() == removed;
        EXPECT_TRUE(none || stopped) << call << ": " << quoted(out.text() + err.text());
        EXPECT_EQ(t.status, 0) << call;
        EXPECT_EQ(tmp_entries(), std::vector<std::string>{}) << call;
    }
}

const std::vector<std::string> mergerfs = {"/usr/bin/mergerfs", "-o", "allow_other", "/mnt", "/tmp"};
const std::vector<std::string> unionfs = {"/usr/bin/unionfs", "-o", "allow_other", "/mnt=RW", "/tmp"};

INSTANTIATE_TEST_SUITE_P(Filesystems, OutsideRemoval,
    testing::Values(Removal{{"Tmpfs", Store::unnamed}, pidfile}, Removal{{"Bindfs", Store::fuse}, pidfile},
        Removal{{"Mergerfs", Store::fuse, mergerfs}, pidfile},
        Removal{{"UnionfsFuse", Store::fuse, unionfs}, pidfile},
        Removal{{"MergerfsBranch", Store::fuse, mergerfs}, "/mnt/vorkelin.pid"},
        Removal{{"UnionfsFuseBranch", Store::fuse, unionfs}, "/mnt/vorkelin.pid"}),
    [](const testing::TestParamInfo<Removal>& p) { return p.param.where.name; });

}  // namespace
