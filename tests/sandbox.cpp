#include "sandbox.h"

#include "namespaces.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

bool in_sandbox = false;
bool in_user_namespace = false;
// Why there is no sandbox, once entering one failed.
std::string no_sandbox;
// The program under test and the source tree, opened before /tmp is
// covered: the checkout may itself lie below /tmp.
int program_fd = -1;
int source_fd = -1;

bool fresh_tmp()
{
    while (umount2("/tmp", MNT_DETACH) == 0) {
    }
    return mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
}

// Makes the next fork of this pid namespace give the number after last.
bool give_numbers_past(pid_t last)
{
    int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text = std::to_string(last);
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// Makes the caller's child the init of a new pid namespace, which lives on
// after the program it runs has exited, and whose numbers start past
// numbers_past where that is not 0; only the program returns true.
bool run_under_nested_init(pid_t numbers_past)
{
    if (unshare(CLONE_NEWPID) != 0)
        return false;
    pid_t init = fork();
    if (init != 0)
        _exit(init > 0 ? 0 : 1);
    if (numbers_past != 0 && !give_numbers_past(numbers_past))
        _exit(1);
    pid_t program = fork();
    if (program == 0)
        return true;
    for (;;)
        pause();
}

// The architecture that seccomp_data.arch names for this build's system
// calls, as the kernel reports it; the call numbers are this build's own
// (SYS_*).  0 where the architecture is not known here.
#if defined(__x86_64__)
constexpr unsigned audit_arch = AUDIT_ARCH_X86_64;  // x32 too: its numbers carry __X32_SYSCALL_BIT
#elif defined(__i386__)
constexpr unsigned audit_arch = AUDIT_ARCH_I386;
#elif defined(__aarch64__) && !defined(__AARCH64EB__)
constexpr unsigned audit_arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr unsigned audit_arch = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? AUDIT_ARCH_ARM : AUDIT_ARCH_ARMEB;
#elif defined(__mips__) && _MIPS_SIM == _ABI64
constexpr unsigned audit_arch =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? AUDIT_ARCH_MIPSEL64 : AUDIT_ARCH_MIPS64;
#elif defined(__mips__) && _MIPS_SIM == _ABIN32
constexpr unsigned audit_arch =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? AUDIT_ARCH_MIPSEL64N32 : AUDIT_ARCH_MIPS64N32;
#elif defined(__mips__)
constexpr unsigned audit_arch = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? AUDIT_ARCH_MIPSEL : AUDIT_ARCH_MIPS;
#elif defined(__powerpc64__)
constexpr unsigned audit_arch = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? AUDIT_ARCH_PPC64LE : AUDIT_ARCH_PPC64;
#elif defined(__powerpc__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr unsigned audit_arch = AUDIT_ARCH_PPC;
#elif defined(__s390x__)
constexpr unsigned audit_arch = AUDIT_ARCH_S390X;
#elif defined(__s390__)
constexpr unsigned audit_arch = AUDIT_ARCH_S390;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr unsigned audit_arch = AUDIT_ARCH_RISCV64;
#elif defined(__riscv) && __riscv_xlen == 32
constexpr unsigned audit_arch = AUDIT_ARCH_RISCV32;
#elif defined(__loongarch64) && defined(AUDIT_ARCH_LOONGARCH64)
constexpr unsigned audit_arch = AUDIT_ARCH_LOONGARCH64;
#else
constexpr unsigned audit_arch = 0;
#endif

// Where the low 32 bits of argument n lie in seccomp_data: every argument
// is a 64-bit field, also on 32-bit machines, and its low half comes
// second on a big-endian one (s390x).
constexpr unsigned low_half_of_argument(int n)
{
    constexpr size_t low = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0;
    return static_cast<unsigned>(offsetof(seccomp_data, args) + 8 * static_cast<size_t>(n) + low);
}

// A classic BPF filter that makes each refused call fail with its errno and
// lets everything else through.
std::vector<sock_filter> filter_refusing(const std::vector<Refusal>& refused)
{
    std::vector<sock_filter> prog;
    prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, audit_arch, 1, 0));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    for (const Refusal& r : refused) {
        bool by_arg = r.arg >= 0;
        prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(r.nr), 0,
            static_cast<unsigned char>(by_arg ? 3 : 1)));
        if (by_arg) {
            prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_half_of_argument(r.arg)));
            prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, r.value, 0, 1));
        }
        prog.push_back(
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(r.err) & SECCOMP_RET_DATA)));
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return prog;
}

bool install_filter(std::vector<sock_filter>& prog)
{
    sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

bool refuse_system_calls(const std::vector<Refusal>& refused)
{
    std::vector<sock_filter> prog = filter_refusing(refused);
    return install_filter(prog);
}

// Whether a filter can be installed at all: a kernel without seccomp, or
// an emulator (qemu-user refuses PR_SET_SECCOMP, since a filter would
// judge the emulator's own calls), cannot have one.  Tried in a child, so
// that this process stays as it is.
bool filters_can_be_installed()
{
    std::vector<sock_filter> prog = filter_refusing({});
    pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0)
        _exit(install_filter(prog) ? 0 : 1);
    int raw = 0;
    while (waitpid(child, &raw, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

int status_of(int raw)
{
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

}  // namespace

bool sandboxed()
{
    return in_sandbox;
}

bool seccomp_supported()
{
    static const bool supported = [] {
        if (audit_arch == 0)
            return false;
        if (filters_can_be_installed())
            return true;
        fprintf(stderr,
            "sandbox: no seccomp filter can be installed here (no seccomp in the kernel, or an emulator "
            "such as qemu-user that refuses PR_SET_SECCOMP)\n");
        return false;
    }();
    return supported;
}

bool real_root()
{
    return in_sandbox && !in_user_namespace && geteuid() == 0;
}

bool enter_sandbox()
{
    // Kept from the first call: a child of the sandbox that calls this
    // again for namespaces of its own can no longer open a tree below /tmp.
    if (program_fd < 0)
        program_fd = open(VORKELIN_BINARY, O_PATH | O_CLOEXEC);
    if (source_fd < 0)
        source_fd = open(VORKELIN_SOURCE_DIR, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (program_fd < 0 || source_fd < 0) {
        no_sandbox = std::string("cannot open the program or the source tree: ") + strerror(errno);
        return false;
    }
    Namespaces made = unshare_mount_and_pid(false, &no_sandbox);
    if (made == Namespaces::none)
        return false;
    in_user_namespace = made == Namespaces::in_user_namespace;
    pid_t init = fork();
    if (init < 0) {
        no_sandbox = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (init > 0) {
        // The first fork is pid 1 of the new namespace; this process only
        // passes its status on.
        int raw = 0;
        while (waitpid(init, &raw, 0) < 0 && errno == EINTR) {
        }
        _exit(status_of(raw));
    }
    // Should the test runner kill the parent, the namespace goes with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string why;
    if (!make_mounts_private(&why)) {
        fprintf(stderr, "sandbox: %s\n", why.c_str());
        _exit(1);
    }
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 || !fresh_tmp()) {
        fprintf(stderr, "sandbox: cannot mount: %s\n", strerror(errno));
        _exit(1);
    }
    in_sandbox = true;
    return true;
}

const std::string& why_no_sandbox()
{
    return no_sandbox;
}

struct stat program_file()
{
    struct stat st = {};
    fstat(program_fd, &st);
    return st;
}

std::string source_file(const std::string& relative)
{
    // pid 1 is the test: any process of the sandbox can follow its
    // descriptor, which /proc shows as a link to the tree.
    return "/proc/1/fd/" + std::to_string(source_fd) + "/" + relative;
}

Capture::Capture() : fd_(memfd_create("capture", MFD_CLOEXEC)) {}

Capture::~Capture()
{
    if (fd_ >= 0)
        close(fd_);
}

Capture::Capture(Capture&& other) noexcept : fd_(other.fd_)
{
    other.fd_ = -1;
}

std::string Capture::text() const
{
    std::string text;
    char buf[4096];
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(fd_, buf, sizeof buf, at);
        if (n <= 0)
            return text;
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
}

Options without_a_way_to_link_an_unnamed_file()
{
    Options options;
    options.hide_proc = true;
    options.refused = {{SYS_linkat, ENOENT, 4, AT_EMPTY_PATH}};
    return options;
}

void PrintTo(const Setting& s, std::ostream* os)
{
    *os << s.name;
}

pid_t spawn(const std::vector<std::string>& args, const Options& options, int out, int err)
{
    std::vector<std::string> words;
    words.push_back(options.argv0.value_or("vorkelin"));
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (in > STDERR_FILENO)
        close(in);
    if (options.own_terminal && (setsid() < 0 || ioctl(1, TIOCSCTTY, 0) < 0))
        _exit(124);
    if (options.hide_proc &&
        (unshare(CLONE_NEWNS) != 0 || mount("tmpfs", "/proc", "tmpfs", MS_NOSUID | MS_NODEV, "mode=555") != 0))
        _exit(123);
    for (int fd : options.keep_fds)
        fcntl(fd, F_SETFD, 0);
    for (int fd : options.closed_fds)
        close(fd);
    if (options.fd_limit && setrlimit(RLIMIT_NOFILE, &*options.fd_limit) != 0)
        _exit(121);
    if (options.size_limit && setrlimit(RLIMIT_FSIZE, &*options.size_limit) != 0)
        _exit(119);
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : options.blocked)
        sigaddset(&mask, sig);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    for (int sig : options.ignored)
        signal(sig, SIG_IGN);
    if (options.umask)
        umask(*options.umask);
    if (options.root && (chroot(options.root->c_str()) != 0 || chdir("/") != 0))
        _exit(118);
    if (options.uid && (setgid(*options.uid) != 0 || setuid(*options.uid) != 0))
        _exit(125);
    if (options.nested_pid_namespace && !run_under_nested_init(options.nested_numbers_past))
        _exit(122);
    if (options.traced && (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || raise(SIGSTOP) != 0))
        _exit(119);
    if (!options.refused.empty() && !refuse_system_calls(options.refused))
        _exit(120);
    fexecve(program_fd, argv.data(), environ);
    _exit(126);
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        pid_t r = waitpid(pid, &raw, WNOHANG);
        if (r == pid)
            return status_of(raw);
        // A daemon becomes this process's child only once the parent that
        // forked it has exited, which may come after the daemon registers.
        if (r < 0 && errno != EINTR && !(errno == ECHILD && kill(pid, 0) == 0))
            return std::nullopt;
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* output)
{
    Capture out;
    pid_t pid = fork();
    if (pid == 0) {
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        int to = output != nullptr ? out.fd() : open("/dev/null", O_RDWR);
        dup2(to, 1);
        dup2(to, 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = wait_exit(pid, std::chrono::seconds(30)).value_or(-1);
    if (output != nullptr)
        *output = out.text();
    return status;
}

Result run(const std::vector<std::string>& args, const Options& options)
{
    Result result;
    pid_t pid = spawn(args, options, options.out >= 0 ? options.out : result.out.fd(), result.err.fd());
    result.status = wait_exit(pid, std::chrono::seconds(30)).value_or(-1);
    return result;
}

std::vector<Result> run_at_once(const std::vector<std::string>& args, size_t n)
{
    std::vector<Result> results(n);
    std::vector<pid_t> pids;
    for (Result& r : results)
        pids.push_back(spawn(args, {}, r.out.fd(), r.err.fd()));
    for (size_t i = 0; i < n; ++i)
        results[i].status = wait_exit(pids[i], std::chrono::seconds(20)).value_or(-1);
    return results;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::optional<std::string> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<std::string> read_to_end(int fd, std::chrono::milliseconds timeout)
{
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0)
            return text;
        if (n < 0 && errno != EINTR)
            break;
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
    }
    return std::nullopt;
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::vector<std::string> tmp_entries()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp"))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

int count(const std::string& text, const std::string& line)
{
    int n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size()))
        ++n;
    return n;
}

std::optional<pid_t> registered_daemon(std::chrono::milliseconds timeout)
{
    std::optional<pid_t> pid;
    wait_until(
        [&] {
            auto text = read_file("/tmp/vorkelin.pid");
            if (text && !text->empty() && text->back() == '\n')
                pid = std::stoi(*text);
            return pid.has_value();
        },
        timeout);
    // The daemon registers before the child that forked it has exited, and
    // until then it is that child's: a daemon that ended then would be
    // reaped by it (it ignores SIGCHLD), its status no one's.  Once it is
    // this process's, whatever ends it can be waited for.  A number of
    // another namespace's process, here someone else's or no one's, is
    // waited for no longer than a daemon's adoption takes.
    if (pid)
        wait_until(
            [&] {
                std::string parent = proc_stat(*pid, 4);
                return parent.empty() || parent == std::to_string(getpid());
            },
            std::chrono::seconds(5));
    return pid;
}

std::map<std::string, std::string> proc_status(pid_t pid)
{
    std::map<std::string, std::string> fields;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        size_t value = line.find_first_not_of(" \t", colon + 1);
        fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    return fields;
}

std::string proc_stat(pid_t pid, int n)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return "";
    std::istringstream rest(stat.substr(paren + 2));
    std::string field;
    for (int i = 3; i <= n && rest >> field; ++i) {
    }
    return field;
}

// The live processes one reading of /proc finds.  It lists the numbers at
// once and looks at each after, so it misses a child forked meanwhile by
// a parent that then exits, as the double fork does.
static std::set<pid_t> processes_seen()
{
    std::set<pid_t> pids;
    DIR* dir = opendir("/proc");
    if (!dir)
        return pids;
    while (dirent* entry = readdir(dir)) {
        pid_t pid = atoi(entry->d_name);
        if (pid > 0 && pid != getpid() && alive(pid))
            pids.insert(pid);
    }
    closedir(dir);
    return pids;
}

// Two readings: a child missed by the first was forked before it ended,
// and is listed by the second unless it has ended too.
std::vector<pid_t> processes()
{
    std::set<pid_t> pids = processes_seen();
    std::set<pid_t> again = processes_seen();
    pids.insert(again.begin(), again.end());
    return {pids.begin(), pids.end()};
}

std::function<std::vector<pid_t>()> processes_besides(std::vector<pid_t> before)
{
    return [before = std::move(before)] {
        std::vector<pid_t> since;
        for (pid_t pid : processes())
            if (std::find(before.begin(), before.end(), pid) == before.end())
                since.push_back(pid);
        return since;
    };
}

bool alive(pid_t pid)
{
    std::string state = proc_stat(pid, 3);
    return !state.empty() && state != "Z" && state != "X";
}

namespace {

bool pending(const std::string& mask, int sig)
{
    unsigned long long bits = std::strtoull(mask.c_str(), nullptr, 16);
    return (bits >> (sig - 1) & 1) != 0;
}

}  // namespace

bool signalled(pid_t pid)
{
    if (!alive(pid))
        return true;
    std::map<std::string, std::string> status = proc_status(pid);
    // A fatal signal is pending for the whole process (ShdPnd) and has made
    // a SIGKILL pending for each of its threads (SigPnd).
    for (const char* field : {"SigPnd", "ShdPnd"})
        if (pending(status[field], SIGTERM) || pending(status[field], SIGKILL))
            return true;
    return false;
}

long long writes_made(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = 0;
    while (in >> key >> value)
        if (key == "syscw:")
            return value;
    return -1;
}

pid_t spawn_canary(std::optional<uid_t> uid)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (uid && (setgid(*uid) != 0 || setuid(*uid) != 0))
        _exit(125);
    for (;;)
        pause();
}

pid_t last_pid_given()
{
    std::optional<std::string> text = read_file("/proc/sys/kernel/ns_last_pid");
    return text ? static_cast<pid_t>(std::stol(*text)) : -1;
}

pid_t spawn_numbered(pid_t number, const std::function<bool()>& prepare)
{
    // Another fork may come between: a FUSE server's thread, say.
    for (int tries = 0; tries < 20; ++tries) {
        int ready[2];
        if (!give_numbers_past(number - 1) || pipe2(ready, O_CLOEXEC) != 0)
            return -1;
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            if (getpid() != number || !prepare())
                _exit(1);
            (void)write(ready[1], "", 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char byte;
        bool prepared = pid > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        if (prepared)
            return pid;
        if (pid > 0)
            wait_exit(pid, std::chrono::seconds(5));
        if (pid == number)
            return -1;
    }
    return -1;
}

void Sandbox::SetUp()
{
    if (!sandboxed())
        GTEST_SKIP() << "no private mount and pid namespaces (" << why_no_sandbox()
                     << "); not touching the real /tmp";
    ASSERT_EQ(getpid(), 1);
    ASSERT_TRUE(fresh_tmp());
    ASSERT_TRUE(processes().empty());
}

void Sandbox::TearDown()
{
    // pid 1 of the namespace: -1 reaches every other process in it.
    if (!sandboxed() || getpid() != 1)
        return;
    kill(-1, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
}
