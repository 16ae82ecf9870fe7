/*
 * Runs each subject's start and then its stop under ptrace(2) in an isolated trial, records system
 * calls as they are entered, and prints or checks the counts. Control goes from count_calls
 * through launch_isolated to count_trial, which hands its callbacks to one shared trace loop and
 * sends a CallCounts back by pipe. The start must be traced first, because it leaves running the
 * daemon that the stop is to end. The callbacks hold the counting rules, while trace deals only
 * with processes, stops and signals.
 */
#include "calls.h"

#include "isolate.h"
#include "util.h"
#include "workdir.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

// send_failure and fail_into write through an Outcome pointer into whatever result type they are
// given, so ok and error must sit at the same offsets here.
static_assert(offsetof(CallCounts, ok) == offsetof(Outcome, ok) &&
              offsetof(CallCounts, error) == offsetof(Outcome, error) &&
              sizeof(CallCounts::error) == sizeof(Outcome::error));

namespace {

// The traced programs get this environment and not the harness's, so variables set there cannot
// change the calls counted. The array is writable because execve takes pointers to non-const char.
char env_path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
char* subject_env[] = {env_path, nullptr};

// What is known of one traced process.
struct Traced {
    // Only the first process is traced before its exec; the others are
    // its forks.
    bool exec_seen = true;
    // The span of the dynamic loader's mappings, where its exec left it
    // to run first; empty for a static program.
    unsigned long long loader_low = 0, loader_high = 0;
    std::vector<short> calls;  // since its last line
    bool is_daemon = false;
    int beats = 0;
};

// Keeps the true count even where the numbers do not fit. With 10 calls and from 7, count is 3,
// three slots are filled and the other 61 get -1; with 100 calls and from 0, count is 100 and the
// first 64 are kept. from must not exceed calls.size().
void set_list(CallCounts::List& list, const std::vector<short>& calls, size_t from)
{
    list.count = static_cast<int>(calls.size() - from);
    for (size_t i = 0; i < sizeof list.numbers / sizeof list.numbers[0]; ++i)
        list.numbers[i] = from + i < calls.size() ? calls[from + i] : -1;
}

// The span of the mappings of the file that address lies in, in process
// pid, unless that file is the program itself.
void find_loader(pid_t pid, unsigned long long address, Traced& t)
{
    // The pid belongs to the trial's own pid namespace, so this needs the /proc that fresh_mounts
    // put there.
    std::string maps = read_file("/proc/" + std::to_string(pid) + "/maps");
    std::string program = absolute("/proc/" + std::to_string(pid) + "/exe");
    std::string path;
    // The first pass finds the file that holds the address; the second takes the lowest and
    // highest address over all its mappings, since some may lie before the one that matched. For a
    // static program path stays empty, so the span stays 0 to 0 and contains no address.
    for (int pass = 0; pass < 2; ++pass) {
        size_t at = 0;
        while (at < maps.size()) {
            size_t nl = maps.find('\n', at);
            std::string line = maps.substr(at, nl - at);
            at = nl == std::string::npos ? maps.size() : nl + 1;
            char* end = nullptr;
            unsigned long long low = strtoull(line.c_str(), &end, 16);
            unsigned long long high = strtoull(end + 1, nullptr, 16);
            size_t slash = line.find('/');
            std::string file = slash == std::string::npos ? "" : line.substr(slash);
            if (pass == 0 && address >= low && address < high && file != program)
                path = file;
            if (pass == 1 && !path.empty() && file == path) {
                t.loader_low = t.loader_low == 0 ? low : std::min(t.loader_low, low);
                t.loader_high = std::max(t.loader_high, high);
            }
        }
    }
}

// The first bytes a write(2) of the process is about to write.
std::string written(pid_t pid, const __ptrace_syscall_info& info)
{
    // Long enough for the longer of the two prefixes count_beats looks for, which has 20
    // characters. A failed read gives an empty string, which matches neither.
    char buf[32] = {};
    size_t n = std::min<size_t>(sizeof buf, static_cast<size_t>(info.entry.args[2]));
    iovec local{buf, n};
    iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(info.entry.args[1])), n};
    ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    return got > 0 ? std::string(buf, static_cast<size_t>(got)) : std::string();
}

// Runs argv traced, with its output to out_fd, following the processes it
// forks.  on_entry sees each call's entry, after the exec; it returns false
// to let that process go untraced.  Returns when no traced process is left;
// false, with why, if tracing failed.
template <class OnEntry> bool trace(std::vector<char*>& argv, int out_fd, OnEntry on_entry, std::string* why)
{
    pid_t root = fork();
    if (root < 0) {
        *why = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (root == 0) {
        dup2(out_fd, STDOUT_FILENO);
        dup2(out_fd, STDERR_FILENO);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        // Stopping here lets the parent set its options before the execve, so that the exec event
        // is reported.
        raise(SIGSTOP);
        execve(argv[0], argv.data(), subject_env);
        _exit(127);
    }
    int status = 0;
    if (waitpid(root, &status, 0) != root || !WIFSTOPPED(status)) {
        *why = "the traced process did not stop";
        return false;
    }
    // TRACESYSGOOD sets bit 0x80 in the signal of a system call stop, which tells it from a real
    // SIGTRAP. EXITKILL ends the traced processes if the tracer exits, as it does on a failure.
    long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                   PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, root, nullptr, reinterpret_cast<void*>(options)) != 0) {
        *why = std::string("ptrace: ") + strerror(errno);
        return false;
    }
    std::map<pid_t, Traced> traced;
    traced[root].exec_seen = false;
    ptrace(PTRACE_SYSCALL, root, nullptr, nullptr);
    while (!traced.empty()) {
        pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0) {
            *why = std::string("waitpid: ") + strerror(errno);
            return false;
        }
        // A process let go of earlier, ending: the trial is its init.
        if (traced.count(pid) == 0 && !WIFSTOPPED(status))
            continue;
        if (!WIFSTOPPED(status)) {
            on_entry(pid, traced[pid], nullptr);
            traced.erase(pid);
            continue;
        }
        // A new child's first stop can come before its parent's fork event. The entry is then made
        // here, and try_emplace below leaves it as it is.
        Traced& t = traced[pid];
        int sig = WSTOPSIG(status);
        int event = status >> 16;
        int deliver = 0;
        if (sig == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info);
            // PTRACE_SYSCALL stops a process both on entering and on leaving a call; taking only
            // entries counts each once. Before the exec, only the execve itself is passed on, so
            // calls made by the forked harness code are left out.
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY && (t.exec_seen || info.entry.nr == SYS_execve) &&
                !on_entry(pid, t, &info)) {
                ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
                traced.erase(pid);
                continue;
            }
        } else if (sig == SIGTRAP && event == PTRACE_EVENT_EXEC) {
            __ptrace_syscall_info info{};
            ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info);
            t.exec_seen = true;
            find_loader(pid, info.instruction_pointer, t);
        } else if (sig == SIGTRAP && event != 0) {
            // A fork: the child comes traced, and stops first with SIGSTOP.
            unsigned long child = 0;
            ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child);
            traced.try_emplace(static_cast<pid_t>(child));
        } else if (sig != SIGSTOP) {
            // A signal that stops a traced process reaches it only if it is named on resuming.
            // SIGSTOP is dropped, because new children start with one that the program never sent.
            deliver = sig;
        }
        ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    }
    return true;
}

bool is_line_out(const __ptrace_syscall_info& info)
{
    return info.entry.nr == SYS_write && info.entry.args[0] == STDOUT_FILENO;
}

// Traces the start until the daemon's later_beat-th heartbeat, and lets the
// daemon go on untraced.
bool count_beats(std::vector<char*>& argv, int null_fd, CallCounts& c, std::string* why)
{
    bool counted = false;
    // The call is appended before the line is examined, so a heartbeat's list includes the write
    // of its own line. If the daemon sleeps in one call and then writes, the count is 2.
    auto on_entry = [&](pid_t pid, Traced& t, const __ptrace_syscall_info* info) {
        if (info == nullptr)
            return true;
        t.calls.push_back(static_cast<short>(info->entry.nr));
        if (!is_line_out(*info))
            return true;
        std::string line = written(pid, *info);
        // The daemon is known by what it writes, not by its pid, so it does not matter how many
        // forks the start goes through.
        if (!t.is_daemon && line.rfind("server start...", 0) == 0) {
            t.is_daemon = true;
        } else if (t.is_daemon && line.rfind("Daemon is running...", 0) == 0) {
            ++t.beats;
            if (t.beats == 1)
                set_list(c.first_beat, t.calls, 0);
            if (t.beats == 2)
                set_list(c.second_beat, t.calls, 0);
            // Not an else branch: with later_beat 1 or 2 the same span goes into two lists.
            // Returning false makes trace detach the daemon, which stays running for count_stop.
            if (t.beats == c.later_beat) {
                set_list(c.later, t.calls, 0);
                counted = true;
                return false;
            }
        }
        t.calls.clear();
        return true;
    };
    if (!trace(argv, null_fd, on_entry, why))
        return false;
    if (!counted)
        *why = "the daemon was not seen to beat";
    return counted;
}

// Traces the stop, and counts its calls after the loader's last.
bool count_stop(std::vector<char*>& argv, int null_fd, CallCounts& c, std::string* why)
{
    std::vector<short> calls;
    size_t start_up = 0;
    auto on_entry = [&](pid_t, Traced& t, const __ptrace_syscall_info* info) {
        if (info == nullptr)
            return true;
        // The execve is entered before the loader is mapped, so it is put down to start-up by its
        // number. If the 26th of 30 calls is the loader's last, start_up ends at 26 and the list
        // gets the remaining 4.
        bool by_loader = info->entry.nr == SYS_execve ||
                         (info->instruction_pointer >= t.loader_low && info->instruction_pointer < t.loader_high);
        calls.push_back(static_cast<short>(info->entry.nr));
        if (by_loader)
            start_up = calls.size();
        return true;
    };
    if (!trace(argv, null_fd, on_entry, why))
        return false;
    set_list(c.stop, calls, start_up);
    return true;
}

[[noreturn]] void count_trial(Subject s, int later_beat, int result_fd)
{
    CallCounts c{};
    c.later_beat = later_beat;
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    std::vector<char*> start_argv = to_argv(s.start);
    std::vector<char*> stop_argv = to_argv(s.stop);
    std::string why;
    if (!count_beats(start_argv, null_fd, c, &why))
        send_failure(result_fd, sizeof c, s.label, "counting the heartbeats: " + why);
    if (!count_stop(stop_argv, null_fd, c, &why))
        send_failure(result_fd, sizeof c, s.label, "counting the stop: " + why);
    c.ok = 1;
    send_result(result_fd, &c, sizeof c);
}

}  // namespace

std::vector<CallCounts> count_calls(const std::vector<const Subject*>& subjects, int later_beat)
{
    // All are launched before any is collected, so they run at the same time and share one
    // deadline. isolate.cpp remembers at most two running trials for kill_isolated, so pass no
    // more than two subjects.
    std::vector<Isolated> children;
    for (const Subject* s : subjects) {
        children.push_back(
            launch_isolated(s->label, sizeof(CallCounts), [&](int fd) { count_trial(*s, later_beat, fd); }));
    }
    // One kSecond for each heartbeat and 20 more for everything else: with later_beat 5, 25 for
    // the trials together.
    long long deadline = now_ns() + (later_beat + 20) * kSecond;
    std::vector<CallCounts> counts(subjects.size());
    for (size_t i = 0; i < subjects.size(); ++i)
        collect_isolated(children[i], subjects[i]->label, deadline, &counts[i], sizeof counts[i]);
    return counts;
}

namespace {

// Which of a CallCounts' lists a row shows.
using ListOf = const CallCounts::List CallCounts::*;

struct Row {
    std::string label;
    ListOf list;
};

// The labels are printed by print_calls and searched for by calls_agree, so changing one here also
// changes what the checked text must contain.
std::vector<Row> rows(int later_beat)
{
    return {{"stop, after its start-up", &CallCounts::stop}, {"heartbeat 1", &CallCounts::first_beat},
        {"heartbeat 2", &CallCounts::second_beat},
        {"heartbeat " + std::to_string(later_beat), &CallCounts::later}};
}

std::string named(const CallCounts::List& list, const std::vector<std::string>& names)
{
    std::string out;
    for (int i = 0; i < list.count && i < static_cast<int>(sizeof list.numbers / sizeof list.numbers[0]); ++i) {
        auto nr = static_cast<size_t>(list.numbers[i]);
        out +=
            (out.empty() ? "" : " ") + (nr < names.size() && !names[nr].empty() ? names[nr] : std::to_string(nr));
    }
    return list.count > 64 ? out + " ..." : out;
}

// The two counts that follow label on a line of text that begins with it
// (blanks aside); false if there is no such line.
bool find_row(const std::string& text, const std::string& label, long counts[2])
{
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        size_t begin = line.find_first_not_of(' ');
        if (begin == std::string::npos || line.compare(begin, label.size(), label) != 0)
            continue;
        const char* p = line.c_str() + begin + label.size();
        char* end = nullptr;
        counts[0] = strtol(p, &end, 10);
        // A blank must follow the label. Otherwise "heartbeat 1" would match the line "heartbeat
        // 10  5  5", and the leftover 0 would be read as the first count.
        if (end == p || (*p != ' ' && *p != '\t'))
            continue;
        p = end;
        counts[1] = strtol(p, &end, 10);
        if (end != p)
            return true;
    }
    return false;
}

}  // namespace

void print_calls(const CallCounts& vorkelin, const CallCounts& yardstick, const std::vector<std::string>& names)
{
    printf("\n%-34s %12s %12s\n", "system calls, counted under ptrace", "vorkelin", "yardstick");
    for (const Row& r : rows(vorkelin.later_beat))
        printf("%-34s %12d %12d\n", r.label.c_str(), (vorkelin.*r.list).count, (yardstick.*r.list).count);
    for (const Row& r : rows(vorkelin.later_beat))
        printf("vorkelin's %s: %s\n", r.label.c_str(), named(vorkelin.*r.list, names).c_str());
    for (const Row& r : rows(vorkelin.later_beat))
        printf("the yardstick's %s: %s\n", r.label.c_str(), named(yardstick.*r.list, names).c_str());
}

bool calls_agree(const std::string& doc, const CallCounts& vorkelin, const CallCounts& yardstick)
{
    std::string text = read_file(doc);
    if (text.empty()) {
        fprintf(stderr, "vorkelin-bench: cannot read %s\n", doc.c_str());
        return false;
    }
    // Goes through all rows even after a mismatch, so that one run reports every difference; a row
    // missing from the text counts as one.
    bool agree = true;
    for (const Row& r : rows(vorkelin.later_beat)) {
        long written[2] = {0, 0};
        long counted[2] = {(vorkelin.*r.list).count, (yardstick.*r.list).count};
        if (!find_row(text, r.label, written)) {
            fprintf(stderr, "vorkelin-bench: %s has no row \"%s\"\n", doc.c_str(), r.label.c_str());
            agree = false;
        } else if (written[0] != counted[0] || written[1] != counted[1]) {
            fprintf(stderr,
                "vorkelin-bench: %s says %s makes %ld calls, and the yardstick %ld; counted %ld and %ld\n",
                doc.c_str(), r.label.c_str(), written[0], written[1], counted[0], counted[1]);
            agree = false;
        }
    }
    return agree;
}
