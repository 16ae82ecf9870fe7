// vorkelin: starts a background daemon that reports once a second, and
// stops it again.

#include "daemonize.h"
#include "pidfile.h"
#include "stop.h"
#include "util.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

using namespace std::string_view_literals;

[[noreturn]] static void usage()
{
    say(STDERR_FILENO, "Usage: vorkelin start|stop\n");
    _exit(1);
}

[[noreturn]] static void start()
{
    if (pidfile_exists()) {
        say(STDERR_FILENO, "the server is exited, so safe exit\n");
        _exit(0);
    }
    // Whether the line was cut short goes to the daemon, whose first line
    // must then start on a new one.
    bool cut = say(STDOUT_FILENO, " try to start server\n", false);
    daemonize(cut);
}

// A closed standard stream would be taken by the next file opened, and the
// messages meant for it would be written into that file: the PID file.
static void open_closed_standard_streams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free descriptor, so this one.
        int null = open("/dev/null", O_RDWR);
        if (null == fd)
            continue;
        say_joined(STDERR_FILENO, {"vorkelin: /dev/null: "sv, strerror(errno), "\n"sv});
        _exit(1);
    }
}

int main(int argc, char* argv[])
{
    // A write past a file size limit (ulimit -f) then fails with EFBIG
    // instead of killing the process half-way: a message is dropped as on
    // a full disk, and the daemon, which keeps it ignored until it has
    // registered, reports that it cannot create its PID file.
    (void)signal(SIGXFSZ, SIG_IGN);
    open_closed_standard_streams();
    if (argc < 2)
        usage();
    if (strcmp(argv[1], "start") == 0)
        start();
    if (strcmp(argv[1], "stop") == 0)
        stop();
    usage();
}
