// Runs the tests where a daemon can do no harm: private mount and pid
// namespaces with a fresh /tmp, whose init is the test process itself, so
// that every daemon is reparented to it and ends with it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// Moves the calling process into new namespaces; false if none can be had.
// A child of a sandboxed test may call it again for namespaces of its own.
bool enter_sandbox();
bool sandboxed();
// What stood in the way, where enter_sandbox failed.
const std::string& why_no_sandbox();

// The program under test as fstat(2) gives it, and a path that names a
// file of the source tree in the sandbox too: its fresh /tmp hides a
// checkout below /tmp.
struct stat program_file();
std::string source_file(const std::string& relative);

// A file that a program writes its output to and the test reads back at
// any time, also while a daemon goes on writing to it.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(Capture&& other) noexcept;
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    int fd() const { return fd_; }
    std::string text() const;

private:
    int fd_;
};

// A system call that a seccomp filter refuses with err, as a container's
// profile or an older kernel does; only where argument arg (0-based)
// equals value, if arg is not -1.
struct Refusal {
    long nr;
    int err;
    int arg = -1;
    unsigned value = 0;
};

struct Options {
    std::optional<std::string> argv0;
    std::optional<uid_t> uid;
    std::optional<mode_t> umask;
    std::vector<int> blocked;           // signals blocked in the caller
    std::vector<int> ignored;           // signals ignored by the caller
    std::vector<int> keep_fds;          // descriptors the caller leaks to the program
    std::vector<int> closed_fds;        // standard streams the caller has closed
    std::vector<Refusal> refused;       // system calls refused to the program
    std::optional<rlimit> fd_limit;     // RLIMIT_NOFILE set by the caller
    std::optional<rlimit> size_limit;   // RLIMIT_FSIZE set by the caller (ulimit -f)
    int out = -1;                       // standard output instead of a capture
    bool own_terminal = false;          // a new session whose terminal is out
    bool hide_proc = false;             // an empty /proc, as where none is mounted
    bool nested_pid_namespace = false;  // under the init of a pid namespace of its own
    pid_t nested_numbers_past = 0;      // where that namespace's numbers start, if not 0
    bool traced = false;                // stopped for this process to trace before it runs
    std::optional<std::string> root;    // chroot(2) into it, and cwd its "/"
};

struct Result {
    int status = -1;  // exit status, or 128 + signal
    Capture out;
    Capture err;
};

// Where the daemon cannot give an unnamed file its name and creates the
// PID file in place: kernels before 6.10 refuse an unprivileged linkat of
// an empty path (ENOENT), and a chroot or sandbox may have no /proc.
Options without_a_way_to_link_an_unnamed_file();

// Options with a name, for tables of cases.
struct Setting {
    std::string name;
    Options options;
};
void PrintTo(const Setting& s, std::ostream* os);

// Runs another program, found on PATH, to its end in the sandbox, with the
// environment variables env added; its exit status.  Its output and error
// output go to *output, or nowhere.
int run_program(
    const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, std::string* output = nullptr);

// Runs the program with args and waits for it to end.
Result run(const std::vector<std::string>& args, const Options& options = {});
// Runs n copies of the program with args at once and waits for each.
std::vector<Result> run_at_once(const std::vector<std::string>& args, size_t n);
// Starts the program with args and returns its pid without waiting.
pid_t spawn(const std::vector<std::string>& args, const Options& options, int out, int err);
// Waits up to timeout for the child pid to end; its status or nullopt.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout);

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
std::optional<std::string> read_file(const std::string& path);
// What a pipe's read end gives until every writer has closed it, or until
// timeout; nullopt if a writer still holds it then.
std::optional<std::string> read_to_end(int fd, std::chrono::milliseconds timeout);
void write_file(const std::string& path, const std::string& content);
int count(const std::string& text, const std::string& line);
// The names in /tmp, sorted.
std::vector<std::string> tmp_entries();

// The PID file's pid once it holds a complete line, waiting up to timeout.
std::optional<pid_t> registered_daemon(std::chrono::milliseconds timeout = std::chrono::seconds(15));
// The "Key:" lines of /proc/PID/status.
std::map<std::string, std::string> proc_status(pid_t pid);
// Field n (1-based, as in proc(5)) of /proc/PID/stat.
std::string proc_stat(pid_t pid, int n);
// Every live process of the sandbox but the test itself.
std::vector<pid_t> processes();
// A function that lists the live processes of the sandbox that before
// does not hold: what a test started, and not a FUSE server, say.
std::function<std::vector<pid_t>()> processes_besides(std::vector<pid_t> before);
// True if pid exists and is not a zombie.
bool alive(pid_t pid);
// Whether a signal that ends pid has reached it: it is gone, or a SIGTERM
// or SIGKILL is pending, not yet acted on.  A signal sent before this is
// asked is seen, however long the process then takes to die.
bool signalled(pid_t pid);
// The write(2) calls pid has made so far, failed ones too, as
// /proc/PID/io counts them (-1 if it cannot be read): a daemon makes one a
// heartbeat, wherever its output goes and whether or not it gets through.
long long writes_made(pid_t pid);
// A child that sleeps until killed, running as uid.
pid_t spawn_canary(std::optional<uid_t> uid = std::nullopt);
// The number the sandbox's pid namespace gave last.
pid_t last_pid_given();
// A child numbered number, which runs prepare (true if it did what it
// should) and then sleeps until killed; -1 if that number cannot be had or
// prepare failed.
pid_t spawn_numbered(pid_t number, const std::function<bool()>& prepare);

// Every test starts with a fresh /tmp and no process but itself, and ends
// with every process it started gone.
class Sandbox : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

#define SKIP_UNLESS_ROOT()                                                                                        \
    do {                                                                                                          \
        if (!real_root())                                                                                         \
            GTEST_SKIP() << "needs real root to act as another user";                                             \
    } while (0)
bool real_root();

// False where seccomp filters for this architecture are not known here.
bool seccomp_supported();

// The sanitizers' runtime reads /proc and complains on standard error
// without it.
#ifdef VORKELIN_SANITIZED
inline constexpr bool proc_is_optional = false;
#else
inline constexpr bool proc_is_optional = true;
#endif
