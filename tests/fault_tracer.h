// A small ptrace tracer that runs the program, follows its forks, counts
// the system calls of each of its processes apart (the controller, the
// child between the two forks, the daemon, or a stop), and can give one of
// those calls a fault: its process killed as it enters the call, or the
// call not run at all and failing with an errno of the tracer's choice.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

enum class Role { controller, intermediate, daemon, stop, other };
inline constexpr size_t role_count = 5;
const char* role_name(Role role);

// One system call as its process entered it, and what it returned
// (-errno on failure).
struct Call {
    long nr = -1;
    unsigned long long args[6] = {};
    long result = 0;
    std::string path;  // the path it names, if it takes one
    std::string file;  // what its first argument, a descriptor, names (from /proc/PID/fd)
    // For fcntl's lock commands: the lock's type (F_RDLCK, F_WRLCK,
    // F_UNLCK; -1 if it cannot be read) and first byte.
    short lock_type = -1;
    long long lock_start = 0;
};

// The call that meets the fault: the index-th of role's calls (from 0),
// expected to be call nr.  err 0 kills the process at the call's entry
// (SIGKILL), unless returns or before is set; any other value makes the
// call fail with it, unrun.
struct Fault {
    Role role = Role::controller;
    size_t index = 0;
    long nr = -1;
    int err = 0;
    // If not 0, this process (a stop's daemon) is killed at the call's
    // entry instead, and the call then runs: the daemon ends just as the
    // stop makes it.
    pid_t vanishes = 0;
    // If not empty, the program is run with these arguments, untraced, at
    // the call's entry instead, while the traced process waits there; a
    // start's daemon is waited for until it has registered or given up.
    std::vector<std::string> meanwhile;
    // If set, the call is not run and returns this instead, and so does
    // every later call of its process with the same number and first
    // argument: a write that says it wrote nothing, say.
    std::optional<long> returns;
    // After the fault's call, each of these calls of the same process in
    // turn (the next one with that number) fails with its error, unrun.
    std::vector<std::pair<long, int>> then;
    // If set, run by the tracer at the call's entry, while the traced
    // process waits there; the call then runs, unless err or returns says
    // otherwise.
    std::function<void()> before;
};

struct Trace {
    std::vector<Call> calls[role_count];  // by role; "other" is not kept
    int status = -1;                      // of the process started, as Result::status
    bool hit = false;                     // the fault's call was reached and given it
    std::vector<std::string> problems;    // what the tracer itself met: a hang, a sequence that changed
    std::string meanwhile_said;           // the output of the program run meanwhile
};

// False where the registers of a system call cannot be rewritten here.
bool fault_injection_supported();

// Runs the program with args and options, its first process in role first,
// under the tracer, until every process it traces has ended or the daemon has
// written its third line to standard output ("server start..." and two
// heartbeats), when the daemon is let go.  The daemon's sleeps end at
// once while it is traced, so that its heartbeats come without waiting.
struct Options;
Trace trace_run(const std::vector<std::string>& args, Role first, const std::optional<Fault>& fault,
    const Options& options, int out, int err);

// True for the calls that look at a file's status: stat, fstat, lstat,
// fstatat, statx.
bool is_stat(const Call& call);
// True for the calls behind nanosleep(2): nanosleep, clock_nanosleep.
bool is_sleep(long nr);

// The errors that call can meet in the field, for the fault table.
std::vector<int> plausible_errors(const Call& call);

// "openat(/tmp/vorkelin.pid)", "fcntl(F_SETLK)", "write(1)", ...
std::string describe(const Call& call);
