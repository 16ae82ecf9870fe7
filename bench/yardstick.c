/* The same job as vorkelin done as cheaply as C allows: system calls only,
 * no stdio and no checks beyond the existence test start needs and the one
 * that keeps a missing PID file from turning into kill(0, SIGTERM).  Stop
 * returns once the daemon has ended, as vorkelin's does: it waits on the
 * daemon's pidfd, two seconds at most.  The benchmark compiles it at run
 * time with the flags the build gives vorkelin, hardening included, and
 * takes it as the lowest cost the job can have.
 *
 * Usage: yardstick start|stop   (PID file: /tmp/yardstick.pid)
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define PIDFILE "/tmp/yardstick.pid"

static void start(void)
{
    /* The existence test and the first message are part of the job. */
    if (access(PIDFILE, F_OK) == 0) {
        if (write(2, "the server is exited, so safe exit\n", 35) < 0) {
        }
        _exit(0);
    }
    if (write(1, " try to start server\n", 21) < 0) {
    }
    if (fork() != 0)
        _exit(0);
    setsid();
    signal(SIGCHLD, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    if (fork() != 0)
        _exit(0);
    umask(0);
    if (chdir("/") != 0) {
        /* nothing: the leanest daemon does not check */
    }

    char line[16];
    char* end = line + sizeof line;
    char* p = end;
    *--p = '\n';
    for (unsigned pid = (unsigned)getpid(); pid != 0; pid /= 10)
        *--p = (char)('0' + pid % 10);
    int fd = open(PIDFILE, O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (write(fd, p, (size_t)(end - p)) < 0) {
    }
    if (write(1, "server start...\n", 16) < 0) {
    }

    struct timespec second = {1, 0};
    for (;;) {
        nanosleep(&second, 0);
        if (write(1, "Daemon is running...\n", 21) < 0) {
        }
    }
}

static void stop(void)
{
    char buf[32];
    int fd = open(PIDFILE, O_RDONLY);
    ssize_t n = read(fd, buf, sizeof buf);
    int pid = 0;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i)
        pid = pid * 10 + (buf[i] - '0');
    if (pid > 0) {
        /* The pidfd becomes readable when the daemon has ended. */
        struct pollfd end = {(int)syscall(SYS_pidfd_open, pid, 0), POLLIN, 0};
        kill(pid, SIGTERM);
        poll(&end, 1, 2000);
    }
    unlink(PIDFILE);
    if (write(1, "server stop...\n", 15) < 0) {
    }
}

int main(int argc, char** argv)
{
    if (argc > 1 && argv[1][0] == 's' && argv[1][1] == 't' && argv[1][2] == 'a')
        start();
    else if (argc > 1 && argv[1][0] == 's' && argv[1][1] == 't' && argv[1][2] == 'o')
        stop();
    return 0;
}
