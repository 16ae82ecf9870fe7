// vorkelin: starts a background daemon that reports once a second, and
// stops it again.

#include "daemonize.h"
#include "pidfile.h"
#include "stop.h"
#include "util.h"

#include <cerrno>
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
    say(STDOUT_FILENO, " try to start server\n");
    daemonize();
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
    open_closed_standard_streams();
    if (argc < 2)
        usage();
    if (strcmp(argv[1], "start") == 0)
        start();
    if (strcmp(argv[1], "stop") == 0)
        stop();
    usage();
}
