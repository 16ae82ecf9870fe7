/*
 * Wraps clock, file and process calls; read_file and run_command report failure by value, while
 * die ends the process. run_command takes its argument array from to_argv, collects the child's
 * output through a pipe and then reaps the child.
 */
#include "util.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

long long now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * kSecond + ts.tv_nsec;
}

double us(long long ns)
{
    return static_cast<double>(ns) / 1e3;
}

void die(const std::string& msg)
{
    fprintf(stderr, "vorkelin-bench: %s\n", msg.c_str());
    exit(1);
}

std::string read_file(const std::string& path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

std::vector<char*> to_argv(std::vector<std::string>& words)
{
    std::vector<char*> v;
    // The pointers lead into the strings themselves, so changing words afterwards can leave them
    // dangling.
    for (std::string& w : words)
        v.push_back(w.data());
    v.push_back(nullptr);
    return v;
}

int run_command(std::vector<std::string> words, std::string* output)
{
    std::vector<char*> argv = to_argv(words);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (output)
        posix_spawn_file_actions_adddup2(&fa, p[1], STDOUT_FILENO);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's write end still open, the loop below would never see end of file.
    close(p[1]);
    if (rc != 0) {
        close(p[0]);
        return -1;
    }
    char buf[512];
    ssize_t n;
    // Drained before the wait, even with no output wanted: a child blocked on a full pipe would
    // never exit.
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        if (output)
            output->append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    // A child killed by SIGKILL, signal 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
