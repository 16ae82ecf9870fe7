#include "fault_tracer.h"

#include "sandbox.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <sys/user.h>
#endif

const char* role_name(Role role)
{
    switch (role) {
    case Role::controller:
        return "controller";
    case Role::intermediate:
        return "intermediate";
    case Role::daemon:
        return "daemon";
    case Role::stop:
        return "stop";
    case Role::other:
        break;
    }
    return "other";
}

namespace {

// The registers of a stopped tracee: at a call's entry, a call number of
// -1 makes the kernel skip the call; at its exit, the return register
// holds what the process sees.  Only written for x86_64 so far.
#if defined(__x86_64__)
constexpr bool registers_known = true;

bool skip_call(pid_t pid)
{
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0)
        return false;
    regs.orig_rax = ~0ULL;
    return ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
}

bool set_result(pid_t pid, long value)
{
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0)
        return false;
    regs.rax = static_cast<unsigned long long>(value);
    return ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
}
#else
constexpr bool registers_known = false;

bool skip_call(pid_t)
{
    return false;
}

bool set_result(pid_t, long)
{
    return false;
}
#endif

// The calls behind fstatat(2) and mmap(2) have other names on 32-bit
// machines.
#ifdef SYS_newfstatat
constexpr long sys_fstatat = SYS_newfstatat;
#else
constexpr long sys_fstatat = SYS_fstatat64;
#endif
#ifdef SYS_mmap
constexpr long sys_mmap = SYS_mmap;
#else
constexpr long sys_mmap = SYS_mmap2;
#endif

int status_of(int raw)
{
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

Role child_role(Role parent)
{
    if (parent == Role::controller)
        return Role::intermediate;
    if (parent == Role::intermediate)
        return Role::daemon;
    return Role::other;
}

bool is_fcntl(long nr)
{
#ifdef SYS_fcntl64
    if (nr == SYS_fcntl64)
        return true;
#endif
    return nr == SYS_fcntl;
}

// Which argument of call nr is a path, or -1.
int path_argument(long nr)
{
    switch (nr) {
#ifdef SYS_open
    case SYS_open:
#endif
#ifdef SYS_stat
    case SYS_stat:
#endif
#ifdef SYS_lstat
    case SYS_lstat:
#endif
#ifdef SYS_access
    case SYS_access:
#endif
#ifdef SYS_unlink
    case SYS_unlink:
#endif
#ifdef SYS_readlink
    case SYS_readlink:
#endif
#ifdef SYS_stat64
    case SYS_stat64:
    case SYS_lstat64:
#endif
    case SYS_chdir:
        return 0;
    case SYS_openat:
    case sys_fstatat:
    case SYS_faccessat:
#ifdef SYS_faccessat2
    case SYS_faccessat2:
#endif
    case SYS_unlinkat:
    case SYS_readlinkat:
    case SYS_utimensat:
#ifdef SYS_utimensat_time64
    case SYS_utimensat_time64:
#endif
    case SYS_statx:
    case SYS_name_to_handle_at:
        return 1;
    case SYS_linkat:
        return 3;
    default:
        return -1;
    }
}

// Whether the first argument of call is a descriptor: the calls on an
// open file, and the *at calls given an empty path (AT_EMPTY_PATH).
bool on_descriptor(const Call& call)
{
    switch (call.nr) {
    case SYS_read:
    case SYS_write:
    case SYS_pread64:
    case SYS_pwrite64:
    case SYS_close:
    case SYS_fstat:
#ifdef SYS_fstat64
    case SYS_fstat64:
#endif
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_fstatfs:
#ifdef SYS_fstatfs64
    case SYS_fstatfs64:
#endif
    case SYS_ftruncate:
    case SYS_fchmod:
    case SYS_ioctl:
    case SYS_getdents64:
    case SYS_fcntl:
#ifdef SYS_fcntl64
    case SYS_fcntl64:
#endif
        return true;
    case sys_fstatat:
    case SYS_statx:
    case SYS_linkat:
    case SYS_utimensat:
    case SYS_name_to_handle_at:
        return call.path.empty();
    default:
        return false;
    }
}

std::string read_string(pid_t pid, unsigned long long at)
{
    if (at == 0)
        return "";
    char buf[256] = {};
    iovec local{buf, sizeof buf - 1};
    iovec remote{reinterpret_cast<void*>(at), sizeof buf - 1};
    // A read across the end of a mapping fails whole; retried short.
    for (size_t size = sizeof buf - 1; size >= 16; size /= 4) {
        local.iov_len = remote.iov_len = size;
        if (process_vm_readv(pid, &local, 1, &remote, 1, 0) > 0)
            return std::string(buf, strnlen(buf, size));
    }
    return "?";
}

bool lock_command(unsigned long long cmd)
{
    return cmd == F_SETLK || cmd == F_SETLKW || cmd == F_GETLK || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW ||
           cmd == F_OFD_GETLK;
}

// The lock at at, as the tracee passed it.
void read_lock(pid_t pid, unsigned long long at, Call& call)
{
    struct flock lock = {};
    iovec local{&lock, sizeof lock};
    iovec remote{reinterpret_cast<void*>(at), sizeof lock};
    if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof lock))
        return;
    call.lock_type = lock.l_type;
    call.lock_start = lock.l_start;
}

struct Process {
    Process(Role r, bool c) : role(r), counting(c) {}
    Role role;
    bool counting;               // its calls count: from its exec, or from its fork
    bool fresh = true;           // its first stop, a SIGSTOP, is still to come
    size_t count = 0;            // calls entered so far
    std::optional<long> forced;  // what the call being skipped returns
    Call call;                   // the call it is in
    bool kept = false;           // and whether that call is in the trace
    size_t lines = 0;            // a daemon's writes to standard output
};

// Only there to interrupt waitpid.
void tick(int) {}

// Interrupts the tracer's waits a few times a second, so that a traced
// process that never ends cannot hold it for ever.
class Ticker {
public:
    Ticker()
    {
        struct sigaction act = {};
        act.sa_handler = tick;
        sigaction(SIGALRM, &act, &old_);
        itimerval every{{0, 200'000}, {0, 200'000}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~Ticker()
    {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }

private:
    struct sigaction old_ = {};
};

// Runs the program with args while a traced process waits at a call;
// what it said.  A start's daemon has its say too: registered, or not.
std::string run_meanwhile(const std::vector<std::string>& args, const Options& options)
{
    using namespace std::chrono_literals;
    Capture out, err;
    pid_t pid = spawn(args, options, out.fd(), err.fd());
    // The traced process may hold a lock that this one waits for, a
    // second at most.
    std::optional<int> status = wait_exit(pid, 15s);
    if (!status) {
        kill(pid, SIGKILL);
        wait_exit(pid, 5s);
    }
    wait_until(
        [&] {
            std::string text = out.text();
            return text.rfind(" try to start server\n", 0) != 0 || count(text, "server start...\n") > 0 ||
                   count(text, "create file error\n") > 0;
        },
        5s);
    return out.text() + err.text() + (status ? "" : "(still running after 15 s; killed)");
}

}  // namespace

bool fault_injection_supported()
{
    return registers_known;
}

Trace trace_run(const std::vector<std::string>& args, Role first, const std::optional<Fault>& fault,
    const Options& given, int out, int err)
{
    using namespace std::chrono_literals;
    Trace trace;
    Ticker ticker;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    Options options = given;
    options.traced = true;
    pid_t started = spawn(args, options, out, err);
    std::map<pid_t, Process> procs;
    procs.emplace(started, Process(first, false));
    // Children whose first stop came before their parent's fork event.
    std::set<pid_t> early;
    // Once the fault's call is reached: the first argument of the calls
    // that return fault->returns from then on, and how many of fault->then
    // have been given.
    std::optional<unsigned long long> returning_on;
    size_t then_given = 0;
    auto problem = [&](const std::string& what) { trace.problems.push_back(what); };

    while (!procs.empty()) {
        int raw = 0;
        pid_t pid = waitpid(-1, &raw, __WALL);
        if (pid < 0 && errno == EINTR) {
            if (std::chrono::steady_clock::now() < deadline)
                continue;
            std::string who;
            for (auto& [p, proc] : procs)
                who += std::string(" ") + role_name(proc.role) + " in " + describe(proc.call);
            problem("still running after 20 s, killed:" + who);
            for (auto& [p, proc] : procs)
                kill(p, SIGKILL);
            deadline += 10s;
            continue;
        }
        if (pid < 0)
            break;
        auto it = procs.find(pid);
        if (WIFEXITED(raw) || WIFSIGNALED(raw)) {
            if (pid == started)
                trace.status = status_of(raw);
            if (it != procs.end())
                procs.erase(it);
            continue;
        }
        if (!WIFSTOPPED(raw))
            continue;
        if (it == procs.end()) {
            early.insert(pid);
            continue;
        }
        Process& p = it->second;
        int sig = WSTOPSIG(raw);
        int event = raw >> 16;
        int inject = 0;
        if (p.fresh && sig == SIGSTOP) {
            p.fresh = false;
            if (pid == started) {
                long opts = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                            PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
                if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, opts) != 0) {
                    problem(std::string("PTRACE_SETOPTIONS: ") + strerror(errno));
                    kill(pid, SIGKILL);
                }
            }
        } else if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE) {
            unsigned long child = 0;
            ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child);
            Process c(child_role(p.role), true);
            auto cpid = static_cast<pid_t>(child);
            if (early.erase(cpid) != 0) {
                c.fresh = false;
                ptrace(PTRACE_SYSCALL, cpid, nullptr, 0);
            }
            procs.emplace(cpid, c);
        } else if (event == PTRACE_EVENT_EXEC) {
            p.counting = true;
        } else if (sig == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info);
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                p.call = Call{};
                p.call.nr = static_cast<long>(info.entry.nr);
                for (int a = 0; a < 6; ++a)
                    p.call.args[a] = info.entry.args[a];
                int arg = path_argument(p.call.nr);
                if (arg >= 0)
                    p.call.path = read_string(pid, p.call.args[arg]);
                // A path relative to a directory's descriptor is shown
                // whole.
                bool relative = arg == 1 && !p.call.path.empty() && p.call.path[0] != '/' &&
                                static_cast<int>(p.call.args[0]) != AT_FDCWD;
                if ((on_descriptor(p.call) || relative) && p.call.args[0] < 1u << 20) {
                    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(p.call.args[0]);
                    char target[256];
                    ssize_t n = readlink(link.c_str(), target, sizeof target);
                    if (n > 0)
                        p.call.file.assign(target, static_cast<size_t>(n));
                    if (relative)
                        p.call.path = p.call.file + "/" + p.call.path;
                }
                if (is_fcntl(p.call.nr) && lock_command(p.call.args[1]))
                    read_lock(pid, p.call.args[2], p.call);
                p.forced.reset();
                p.kept = false;
                if (p.counting) {
                    size_t index = p.count++;
                    bool target = fault && fault->role == p.role && fault->index == index;
                    if (target && fault->nr != p.call.nr) {
                        problem(std::string("the ") + role_name(p.role) + "'s call " + std::to_string(index) +
                                " is " + describe(p.call) + " this time, not the dry run's: no fault given");
                        target = false;
                    }
                    bool after = fault && fault->role == p.role && trace.hit && !target;
                    if (target)
                        trace.hit = true;
                    if (target && fault->returns)
                        returning_on = p.call.args[0];
                    bool returning = fault && fault->role == p.role && returning_on && p.call.nr == fault->nr &&
                                     p.call.args[0] == *returning_on;
                    std::optional<int> then;
                    if (after && then_given < fault->then.size() && fault->then[then_given].first == p.call.nr)
                        then = fault->then[then_given++].second;
                    if (target && fault->before) {
                        fault->before();
                        target = fault->returns || fault->err != 0;
                    }
                    if (target && fault->vanishes != 0) {
                        // Gone, its locks with it, before the call runs.
                        kill(fault->vanishes, SIGKILL);
                        while (waitpid(fault->vanishes, nullptr, 0) < 0 && errno == EINTR) {
                        }
                        target = false;
                    }
                    if (target && !fault->meanwhile.empty()) {
                        trace.meanwhile_said = run_meanwhile(fault->meanwhile, given);
                        target = false;
                    }
                    if (target && !fault->returns && fault->err == 0) {
                        kill(pid, SIGKILL);
                        continue;
                    }
                    if (returning)
                        p.forced = *fault->returns;
                    else if (target)
                        p.forced = -fault->err;
                    else if (then)
                        p.forced = -*then;
                    else if (p.role == Role::daemon && is_sleep(p.call.nr))
                        p.forced = 0;
                    if (p.forced && !skip_call(pid))
                        problem(std::string("cannot skip a call: ") + strerror(errno));
                    // Kept as it is entered: exit_group never returns.
                    p.kept = p.role != Role::other;
                    if (p.kept)
                        trace.calls[static_cast<size_t>(p.role)].push_back(p.call);
                }
            } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && p.call.nr >= 0) {
                p.call.result = static_cast<long>(info.exit.rval);
                if (p.forced) {
                    p.call.result = *p.forced;
                    if (!set_result(pid, *p.forced))
                        problem(std::string("cannot set a result: ") + strerror(errno));
                }
                if (p.kept)
                    trace.calls[static_cast<size_t>(p.role)].back().result = p.call.result;
                bool line = p.call.nr == SYS_write && p.call.args[0] == 1 && p.call.result > 0;
                p.call.nr = -1;
                if (p.role == Role::daemon && line && ++p.lines >= 3) {
                    ptrace(PTRACE_DETACH, pid, nullptr, 0);
                    procs.erase(it);
                    continue;
                }
            }
        } else if (sig == SIGTRAP && event != 0) {
            // Another event stop: nothing to pass on.
        } else {
            inject = sig;
        }
        ptrace(PTRACE_SYSCALL, pid, nullptr, inject);
    }
    return trace;
}

namespace {

#define FAULTS_CALL_NAME(name) std::pair<const long, const char*>(SYS_##name, #name)

const std::map<long, const char*>& call_names()
{
    static const std::map<long, const char*> names = {
#ifdef SYS_open
        FAULTS_CALL_NAME(open),
#endif
#ifdef SYS_stat
        FAULTS_CALL_NAME(stat),
#endif
#ifdef SYS_lstat
        FAULTS_CALL_NAME(lstat),
#endif
#ifdef SYS_access
        FAULTS_CALL_NAME(access),
#endif
#ifdef SYS_unlink
        FAULTS_CALL_NAME(unlink),
#endif
#ifdef SYS_readlink
        FAULTS_CALL_NAME(readlink),
#endif
#ifdef SYS_nanosleep
        FAULTS_CALL_NAME(nanosleep),
#endif
#ifdef SYS_poll
        FAULTS_CALL_NAME(poll),
#endif
#ifdef SYS_fork
        FAULTS_CALL_NAME(fork),
#endif
#ifdef SYS_vfork
        FAULTS_CALL_NAME(vfork),
#endif
#ifdef SYS_arch_prctl
        FAULTS_CALL_NAME(arch_prctl),
#endif
#ifdef SYS_getrlimit
        FAULTS_CALL_NAME(getrlimit),
#endif
#ifdef SYS_fcntl64
        FAULTS_CALL_NAME(fcntl64),
#endif
#ifdef SYS_rseq
        FAULTS_CALL_NAME(rseq),
#endif
#ifdef SYS_faccessat2
        FAULTS_CALL_NAME(faccessat2),
#endif
#ifdef SYS_close_range
        FAULTS_CALL_NAME(close_range),
#endif
        FAULTS_CALL_NAME(read),
        FAULTS_CALL_NAME(write),
        FAULTS_CALL_NAME(close),
        FAULTS_CALL_NAME(fstat),
        {sys_mmap, "mmap"},
        FAULTS_CALL_NAME(mprotect),
        FAULTS_CALL_NAME(munmap),
        FAULTS_CALL_NAME(brk),
        FAULTS_CALL_NAME(rt_sigaction),
        FAULTS_CALL_NAME(rt_sigprocmask),
        FAULTS_CALL_NAME(pread64),
        FAULTS_CALL_NAME(fchmod),
        FAULTS_CALL_NAME(ioctl),
        FAULTS_CALL_NAME(name_to_handle_at),
        FAULTS_CALL_NAME(pwrite64),
        FAULTS_CALL_NAME(ppoll),
        FAULTS_CALL_NAME(clone),
        FAULTS_CALL_NAME(clone3),
        FAULTS_CALL_NAME(execve),
        FAULTS_CALL_NAME(execveat),
        FAULTS_CALL_NAME(exit),
        FAULTS_CALL_NAME(exit_group),
        FAULTS_CALL_NAME(kill),
        FAULTS_CALL_NAME(fcntl),
        FAULTS_CALL_NAME(fsync),
        FAULTS_CALL_NAME(fdatasync),
        FAULTS_CALL_NAME(ftruncate),
        FAULTS_CALL_NAME(chdir),
        FAULTS_CALL_NAME(umask),
        FAULTS_CALL_NAME(getpid),
        FAULTS_CALL_NAME(getppid),
        FAULTS_CALL_NAME(getuid),
        FAULTS_CALL_NAME(geteuid),
        FAULTS_CALL_NAME(getgid),
        FAULTS_CALL_NAME(getegid),
        FAULTS_CALL_NAME(setsid),
        FAULTS_CALL_NAME(fstatfs),
        FAULTS_CALL_NAME(statfs),
        FAULTS_CALL_NAME(prlimit64),
        FAULTS_CALL_NAME(set_tid_address),
        FAULTS_CALL_NAME(set_robust_list),
        FAULTS_CALL_NAME(openat),
        {sys_fstatat, "newfstatat"},
        FAULTS_CALL_NAME(faccessat),
        FAULTS_CALL_NAME(unlinkat),
        FAULTS_CALL_NAME(linkat),
        FAULTS_CALL_NAME(readlinkat),
        FAULTS_CALL_NAME(utimensat),
        FAULTS_CALL_NAME(statx),
        FAULTS_CALL_NAME(clock_nanosleep),
        FAULTS_CALL_NAME(clock_gettime),
        FAULTS_CALL_NAME(getrandom),
        FAULTS_CALL_NAME(pidfd_open),
        FAULTS_CALL_NAME(pidfd_send_signal),
        FAULTS_CALL_NAME(memfd_create),
        FAULTS_CALL_NAME(prctl),
        FAULTS_CALL_NAME(dup),
        FAULTS_CALL_NAME(dup3),
        FAULTS_CALL_NAME(lseek),
        FAULTS_CALL_NAME(getdents64),
        FAULTS_CALL_NAME(wait4),
        FAULTS_CALL_NAME(tgkill),
        FAULTS_CALL_NAME(sched_yield),
    };
    return names;
}

#undef FAULTS_CALL_NAME

// The errors each call can meet where this program runs: a local disk or
// tmpfs, NFS, CIFS and FUSE, a container's seccomp profile, memory
// pressure, a quota, a signal.  A call not listed (the C library's and
// the loader's set-up, the signal calls, getpid, umask, exit_group) fails
// only on a bad argument, so it only gets the kill.
struct Errors {
    std::vector<long> calls;
    std::vector<int> errors;
};

const std::vector<Errors>& error_table()
{
    static const std::vector<Errors> table = {
        // Opening or creating a file: a full or over-quota filesystem at
        // creation, a file handle the server no longer knows (ESTALE),
        // permissions, the descriptor limits, a signal on NFS or FUSE.
        {{SYS_openat,
#ifdef SYS_open
             SYS_open
#endif
         },
            {EIO, ENOSPC, EDQUOT, EINTR, ENOMEM, EACCES, EPERM, EMFILE, ENFILE, ESTALE}},
        // Looking at a file or path: NFS and FUSE fail it with EIO or
        // ESTALE, a signal interrupts a FUSE request, memory runs out.
        {{
             sys_fstatat,
             SYS_fstat,
             SYS_statx,
#ifdef SYS_fstat64
             SYS_fstat64,
             SYS_stat64,
             SYS_lstat64,
#endif
#ifdef SYS_stat
             SYS_stat,
             SYS_lstat,
#endif
         },
            {EIO, EINTR, ENOMEM, EACCES, ESTALE}},
        {{
             SYS_faccessat,
#ifdef SYS_faccessat2
             SYS_faccessat2,
#endif
#ifdef SYS_access
             SYS_access,
#endif
         },
            {EIO, ENOMEM, EACCES, ESTALE}},
        // Locks (only the lock commands, below): NFS without its lock
        // daemon (ENOLCK), a lock lost with its lease (EIO), a signal
        // during the server's round trip, memory.  Taking a lock also
        // meets another holder (EAGAIN, EACCES); testing one or letting it
        // go never does.
        {{
             SYS_fcntl,
#ifdef SYS_fcntl64
             SYS_fcntl64,
#endif
         },
            {EIO, EINTR, ENOMEM, ENOLCK, EAGAIN, EACCES}},
        // Writing: a full disk or quota, a file size limit, a device
        // error, a signal, a non-blocking output.
        {{SYS_write, SYS_pwrite64}, {EIO, ENOSPC, EDQUOT, EFBIG, EINTR, EAGAIN}},
        {{SYS_read, SYS_pread64}, {EIO, EINTR, EAGAIN, ESTALE}},
        // Writeback errors come out of fsync and close.
        {{SYS_fsync, SYS_fdatasync}, {EIO, ENOSPC, EDQUOT, EINTR}},
        {{SYS_close}, {EIO, EINTR}},
        {{SYS_ftruncate}, {EIO, EINTR, EPERM}},
        {{SYS_linkat}, {EIO, ENOSPC, EDQUOT, EACCES, EPERM, EEXIST, ENOENT, EMLINK, ENOMEM}},
        {{
             SYS_unlinkat,
#ifdef SYS_unlink
             SYS_unlink,
#endif
         },
            {EIO, EACCES, EPERM, EBUSY, ENOMEM, EROFS}},
        {{
             SYS_utimensat,
#ifdef SYS_utimensat_time64
             SYS_utimensat_time64,
#endif
         },
            {EIO, EACCES, EPERM, EROFS, ESTALE}},
        {{
             SYS_fstatfs,
             SYS_statfs,
#ifdef SYS_fstatfs64
             SYS_fstatfs64,
             SYS_statfs64,
#endif
         },
            {EIO, ENOMEM, ESTALE}},
        {{
             SYS_readlinkat,
#ifdef SYS_readlink
             SYS_readlink,
#endif
         },
            {EIO, EACCES, ENOMEM, ENOENT}},
        {{SYS_chdir}, {EIO, EACCES, ENOMEM}},
        // A directory read: of /proc/PID/fd, say.
        {{SYS_getdents64}, {EIO, ENOMEM}},
        // A process limit or memory; seccomp profiles refuse clone3.
        {{
             SYS_clone,
#ifdef SYS_fork
             SYS_fork,
#endif
         },
            {EAGAIN, ENOMEM}},
        {{SYS_clone3}, {EAGAIN, ENOMEM, ENOSYS, EPERM}},
        {{SYS_setsid}, {EPERM}},
        // Older kernels lack these (ENOSYS), older seccomp profiles refuse
        // them (EPERM).  ESRCH is left out: the kernel gives it only for a
        // process that is gone, which a skipped call cannot make so.
        {{
#ifdef SYS_close_range
             SYS_close_range
#endif
         },
            {ENOSYS, EPERM, ENOMEM}},
        {{SYS_pidfd_open}, {ENOSYS, EPERM, EMFILE, ENOMEM}},
        {{SYS_pidfd_send_signal}, {ENOSYS, EPERM}},
        {{SYS_kill}, {EPERM}},
        {{
             SYS_clock_nanosleep,
#ifdef SYS_clock_nanosleep_time64
             SYS_clock_nanosleep_time64,
#endif
#ifdef SYS_nanosleep
             SYS_nanosleep,
#endif
         },
            {EINTR}},
        {{
             SYS_ppoll,
#ifdef SYS_ppoll_time64
             SYS_ppoll_time64,
#endif
#ifdef SYS_poll
             SYS_poll,
#endif
         },
            {EINTR, ENOMEM}},
        // The loader's and the allocator's memory.
        {{sys_mmap, SYS_mprotect, SYS_brk}, {ENOMEM}},
    };
    return table;
}

}  // namespace

bool is_sleep(long nr)
{
#ifdef SYS_nanosleep
    if (nr == SYS_nanosleep)
        return true;
#endif
#ifdef SYS_clock_nanosleep_time64
    if (nr == SYS_clock_nanosleep_time64)
        return true;
#endif
    return nr == SYS_clock_nanosleep;
}

bool is_stat(const Call& call)
{
    switch (call.nr) {
#ifdef SYS_stat
    case SYS_stat:
    case SYS_lstat:
#endif
#ifdef SYS_stat64
    case SYS_stat64:
    case SYS_lstat64:
    case SYS_fstat64:
#endif
    case SYS_fstat:
    case sys_fstatat:
    case SYS_statx:
        return true;
    default:
        return false;
    }
}

std::vector<int> plausible_errors(const Call& call)
{
    // Only the lock commands of fcntl go to the filesystem.
    if (is_fcntl(call.nr) && !lock_command(call.args[1]))
        return {};
    bool taking = call.lock_type == F_RDLCK || call.lock_type == F_WRLCK;
    if (is_fcntl(call.nr) && (!taking || call.args[1] == F_GETLK || call.args[1] == F_OFD_GETLK))
        return {EIO, EINTR, ENOMEM, ENOLCK};
    for (const Errors& row : error_table())
        for (long nr : row.calls)
            if (nr == call.nr)
                return row.errors;
    return {};
}

std::string describe(const Call& call)
{
    auto name = call_names().find(call.nr);
    std::string text = name != call_names().end() ? name->second : "syscall " + std::to_string(call.nr);
    // "4 /tmp/vorkelin.pid": a descriptor and its file, but for the
    // standard streams, which are the test's captures.
    std::string fd = std::to_string(static_cast<int>(call.args[0]));
    if (call.args[0] > 2 && !call.file.empty())
        fd += " " + call.file;
    if (is_fcntl(call.nr)) {
        static const std::map<unsigned long long, const char*> commands = {{F_GETFD, "F_GETFD"},
            {F_SETFD, "F_SETFD"}, {F_GETFL, "F_GETFL"}, {F_SETFL, "F_SETFL"}, {F_SETLK, "F_SETLK"},
            {F_SETLKW, "F_SETLKW"}, {F_GETLK, "F_GETLK"}, {F_OFD_SETLK, "F_OFD_SETLK"},
            {F_OFD_GETLK, "F_OFD_GETLK"}};
        auto cmd = commands.find(call.args[1]);
        std::string lock;
        if (call.lock_type >= 0)
            lock = std::string(", ") +
                   (call.lock_type == F_RDLCK      ? "F_RDLCK"
                       : call.lock_type == F_WRLCK ? "F_WRLCK"
                                                   : "F_UNLCK") +
                   " " + std::to_string(call.lock_start);
        return text + "(" + fd + ", " + (cmd != commands.end() ? cmd->second : std::to_string(call.args[1])) +
               lock + ")";
    }
    if (!call.path.empty())
        return text + "(" + call.path + ")";
    // fstat(2) is newfstatat of fd with an empty path.
    if (on_descriptor(call))
        return text + "(" + fd + ")";
    if (call.nr == SYS_rt_sigaction || call.nr == SYS_kill || call.nr == SYS_pidfd_send_signal) {
        int sig = static_cast<int>(call.args[call.nr == SYS_rt_sigaction ? 0 : 1]);
        const char* abbrev = sigabbrev_np(sig);
        return text + "(" + (abbrev ? std::string("SIG") + abbrev : std::to_string(sig)) + ")";
    }
    return text;
}
