// The model and the code agree: every system call that the program makes
// on the PID file, on /tmp, or on a process it may signal is one that
// model/steps.tsv names, for the process's role, with the step of
// model/protocol.pml that makes it, or with the reason the model leaves it
// out.  The program runs under the fault tracer, with no fault, in each of
// the ways it meets the file; a call that the table does not name, or a
// step that the model does not have, fails the test, so that a call added
// to the program without its step in the model is seen.
//
// With VORKELIN_CONFORMANCE_VERBOSE set in the environment, every call
// considered is printed as the table names it.

#include "fault_tracer.h"
#include "sandbox.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

const std::string pidfile = "/tmp/vorkelin.pid";

// A call as the table names it: the tracer's description with "fd" for
// a descriptor's number, "/tmp/#unnamed" for the file not yet linked into
// place, no "(deleted)" for a file removed, and /proc/PID for any
// process's directory, /proc/PID/fd/N and /proc/PID/fdinfo/N for any of
// its descriptors.
// The path of a file below /tmp as the process that has it open sees it:
// the link of a descriptor of a process in a mount namespace or root of
// its own (the program started in place, in a chroot) shows the path from
// a root above, "/var/tmp/root/tmp/vorkelin.pid".
std::string from_tmp(std::string text)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        if (text[at] != '/' || (at > 0 && text[at - 1] != '(' && text[at - 1] != ' ')) {
            out += text[at++];
            continue;
        }
        size_t end = text.find_first_of(" ,)", at);
        std::string path = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        size_t tmp = std::string::npos;
        for (const char* name : {"/tmp/vorkelin.pid", "/tmp/#"}) {
            size_t found = path.rfind(name);
            if (found != std::string::npos && found > 0)
                tmp = found;
        }
        if (path.size() > 4 && path.compare(path.size() - 4, 4, "/tmp") == 0)
            tmp = path.size() - 4;
        out += tmp == std::string::npos ? path : path.substr(tmp);
        at += path.size();
    }
    return out;
}

std::string table_name(const Call& call)
{
    std::string text = from_tmp(describe(call));
    // fstat(2) is newfstatat of the descriptor in Debian 12's glibc, and its
    // own call in Debian 13's: one look at the open file either way.
    if (text.rfind("fstat(", 0) == 0)
        text = "newfstatat(" + text.substr(6);
    std::string name;
    auto digits_at = [&](size_t at) {
        size_t end = at;
        while (end < text.size() && isdigit(static_cast<unsigned char>(text[end])))
            ++end;
        return end - at;
    };
    auto follows = [&](size_t at, const char* word) { return text.compare(at, strlen(word), word) == 0; };
    for (size_t at = 0; at < text.size();) {
        size_t n = digits_at(at);
        bool after_bracket =
            !name.empty() && (name.back() == '(' || (name.size() > 1 && name.substr(name.size() - 2) == ", "));
        if (n > 0 && after_bracket && follows(at + n, " /")) {
            name += "fd";
            at += n;
        } else if (follows(at, "/tmp/#") && digits_at(at + 6) > 0) {
            name += "/tmp/#unnamed";
            at += 6 + digits_at(at + 6);
        } else if (follows(at, " (deleted)")) {
            at += strlen(" (deleted)");
        } else if (follows(at, "/proc/") && digits_at(at + 6) > 0) {
            name += "/proc/PID";
            at += 6 + digits_at(at + 6);
            for (const char* dir : {"/fdinfo/", "/fd/"}) {
                if (follows(at, dir) && digits_at(at + strlen(dir)) > 0) {
                    name += std::string(dir) + "N";
                    at += strlen(dir) + digits_at(at + strlen(dir));
                    break;
                }
            }
        } else {
            name += text[at++];
        }
    }
    return name;
}

// Whether the model has something to say about the call: it names the
// file, /tmp, a process's /proc, or signals or pins a process; or the
// tracer does not know it, and cannot say what it names.
bool concerns_the_model(const std::string& name)
{
    for (const char* word : {"/tmp/vorkelin.pid", "/tmp/#", "/tmp)", "/tmp,", "/proc/PID", "pidfd_open",
             "pidfd_send_signal", "kill(", "syscall "})
        if (name.find(word) != std::string::npos)
            return true;
    return false;
}

struct Row {
    std::string step;  // a text of protocol.pml, or "-"
    std::string why;   // for "-": why the model leaves the call out
};

// The source tree's file at path, read before the tests' sandbox can hide
// a tree below /tmp behind a fresh one.
std::optional<std::string> source_file(const char* path)
{
    std::ifstream in(std::string(VORKELIN_SOURCE_DIR) + "/" + path);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::optional<std::string> table_text = source_file("model/steps.tsv");
const std::optional<std::string> model_text = source_file("model/protocol.pml");

// model/steps.tsv: role, call, step, why; # starts a comment.
std::map<std::pair<std::string, std::string>, Row> read_table(std::vector<std::string>& problems)
{
    std::map<std::pair<std::string, std::string>, Row> table;
    if (!table_text)
        problems.push_back("model/steps.tsv cannot be read");
    std::istringstream in(table_text.value_or(""));
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields{""};
        for (char c : line) {
            if (c == '\t')
                fields.emplace_back();
            else
                fields.back() += c;
        }
        if (fields.size() != 4 || (fields[2] == "-") == fields[3].empty()) {
            problems.push_back("model/steps.tsv:" + std::to_string(number) +
                               ": not role, call, step and, for a step \"-\" alone, why: " + line);
            continue;
        }
        table[{fields[0], fields[1]}] = Row{fields[2], fields[3]};
    }
    return table;
}

struct Way {
    std::string name;
    std::function<void()> before;  // sets the scene: a daemon to stop, a file
    std::vector<std::string> args;
    Role role;                         // the first process traced
    std::function<Options()> options;  // the sandbox's options for the program
    bool fuse = false;                 // /tmp on bindfs
};

void PrintTo(const Way& w, std::ostream* os)
{
    *os << w.name;
}

const char* const bindfs = "/usr/bin/bindfs";

void start_a_daemon()
{
    Result r = run({"start"});
    ASSERT_TRUE(registered_daemon(10s));
    ASSERT_TRUE(wait_until([&] { return count(r.out.text(), "server start...\n") == 1; }, 10s));
}

Options plain()
{
    return {};
}

// Where the filesystem's kind cannot be told, the heartbeat tests and
// asserts its lock as on NFS.
Options kind_unknown()
{
    Options options;
    options.refused = {{SYS_fstatfs, ENOSYS}};
    return options;
}

class Conformance : public Sandbox, public testing::WithParamInterface<Way> {};

TEST_P(Conformance, EveryCallIsAStepOfTheModelOrSaysWhyNot)
{
    const Way& way = GetParam();
#ifndef __x86_64__
    GTEST_SKIP() << "model/steps.tsv names the system calls of x86-64";
#endif
#ifdef VORKELIN_SANITIZED
    GTEST_SKIP() << "the sanitizer runtime makes calls of its own, on /proc and elsewhere";
#endif
    if (!fault_injection_supported()) {
        GTEST_SKIP() << "no code here to follow the program's system calls on this architecture";
    }
    if (!way.options().refused.empty() && !seccomp_supported())
        GTEST_SKIP() << "no seccomp filter for this architecture";
    if (!way.options().refused.empty() && !proc_is_optional)
        GTEST_SKIP() << "the sanitizer runtime needs /proc";
    if (way.fuse && (!real_root() || access(bindfs, X_OK) != 0 || access("/dev/fuse", R_OK | W_OK) != 0))
        GTEST_SKIP() << "mounting FUSE needs real root, " << bindfs << " and /dev/fuse (Debian: bindfs)";
    if (way.fuse) {
        ASSERT_EQ(mount("tmpfs", "/mnt", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777"), 0);
        ASSERT_EQ(run_program({bindfs, "/mnt", "/tmp"}), 0);
    }
    std::vector<std::string> problems;
    auto table = read_table(problems);
    if (!model_text)
        problems.push_back("model/protocol.pml cannot be read");
    ASSERT_EQ(problems, std::vector<std::string>{});
    const std::string& model = *model_text;

    way.before();
    Capture out, err;
    Trace t = trace_run(way.args, way.role, std::nullopt, way.options(), out.fd(), err.fd());
    ASSERT_EQ(t.problems, std::vector<std::string>{});
    bool verbose = getenv("VORKELIN_CONFORMANCE_VERBOSE") != nullptr;
    size_t considered = 0;
    for (Role role : {Role::controller, Role::intermediate, Role::daemon, Role::stop}) {
        std::set<std::string> seen;
        for (const Call& call : t.calls[static_cast<size_t>(role)]) {
            std::string name = table_name(call);
            if (!concerns_the_model(name) || !seen.insert(name).second)
                continue;
            ++considered;
            if (verbose)
                printf("%s\t%s\t%s\n", way.name.c_str(), role_name(role), name.c_str());
            auto row = table.find({role_name(role), name});
            if (row == table.end()) {
                ADD_FAILURE() << "model/steps.tsv names no step for the " << role_name(role) << "'s " << name;
                continue;
            }
            if (row->second.step != "-" && model.find(row->second.step) == std::string::npos)
                ADD_FAILURE() << "model/protocol.pml has no step \"" << row->second.step << "\", which "
                              << "model/steps.tsv gives the " << role_name(role) << "'s " << name;
        }
    }
    EXPECT_GT(considered, 0u) << "the tracer saw no call on the file";
}

INSTANTIATE_TEST_SUITE_P(Model, Conformance,
    testing::Values(Way{"StartUnnamed", [] {}, {"start"}, Role::controller, plain},
        Way{"StartInPlace", [] {}, {"start"}, Role::controller, without_a_way_to_link_an_unnamed_file},
        Way{"StartWhereTheKindIsUnknown", [] {}, {"start"}, Role::controller, kind_unknown},
        Way{"StartOnFuse", [] {}, {"start"}, Role::controller, plain, true},
        Way{"StartWhileRegistered", start_a_daemon, {"start"}, Role::controller, plain},
        Way{"StopOfADaemon", start_a_daemon, {"stop"}, Role::stop, plain},
        Way{"StopOfADaemonOnFuse", start_a_daemon, {"stop"}, Role::stop, plain, true},
        Way{"StopOfAStaleFile", [] { write_file(pidfile, "99999\n"); }, {"stop"}, Role::stop, plain},
        Way{"StopOfAStaleFileOnFuse", [] { write_file(pidfile, "99999\n"); }, {"stop"}, Role::stop, plain, true},
        Way{"StopOfAFileNamingNoProcess", [] { write_file(pidfile, "x\n"); }, {"stop"}, Role::stop, plain},
        Way{"StopOfNothing", [] {}, {"stop"}, Role::stop, plain}),
    [](const testing::TestParamInfo<Way>& p) { return p.param.name; });

}  // namespace
