#include "bystander.h"

#include "sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const std::string pidfile = "/tmp/vorkelin.pid";

// The process of this namespace whose number in its own namespace, a
// child of this one, is number; -1 if none is.
pid_t numbered_inside(pid_t number)
{
    for (pid_t pid : processes()) {
        std::istringstream numbers(proc_status(pid)["NSpid"]);
        pid_t here = 0, inside = 0;
        if (numbers >> here >> inside && inside == number)
            return pid;
    }
    return -1;
}

// A descriptor of pid's that is open on the file at path; -1 if none is.
int descriptor_of(pid_t pid, const std::string& path)
{
    struct stat file;
    if (stat(path.c_str(), &file) != 0)
        return -1;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(dir.c_str());
    if (fds == nullptr)
        return -1;
    int found = -1;
    while (dirent* entry = readdir(fds)) {
        struct stat target;
        if (entry->d_name[0] != '.' && stat((dir + "/" + entry->d_name).c_str(), &target) == 0 &&
            target.st_dev == file.st_dev && target.st_ino == file.st_ino)
            found = std::stoi(entry->d_name);
    }
    closedir(fds);
    return found;
}

bool lock_first_byte(int fd)
{
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    return fcntl(fd, F_SETLK, &lock) == 0;
}

// Takes hold of the file as holding says, in the bystander; daemon is the
// daemon's number here, fd its descriptor of the file.
bool take_hold(Holding holding, pid_t daemon, int fd)
{
    switch (holding) {
    case Holding::opened:
        return open(pidfile.c_str(), O_RDONLY) >= 0;
    case Holding::daemons_descriptor: {
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, daemon, 0));
        return pidfd >= 0 && syscall(SYS_pidfd_getfd, pidfd, fd, 0) >= 0;
    }
    case Holding::another_byte: {
        int own = open(pidfile.c_str(), O_RDWR);
        return own >= 0 && lock_first_byte(own);
    }
    }
    return false;
}

}  // namespace

const std::vector<Bystander> bystanders = {
    {"OpensTheFile", Holding::opened},
    {"HoldsTheDaemonsDescriptor", Holding::daemons_descriptor},
    {"LocksAnotherByte", Holding::another_byte},
};

void PrintTo(const Bystander& b, std::ostream* os)
{
    *os << b.name;
}

void expect_the_bystander_spared(Holding holding)
{
    // The daemon's numbers start far past any this namespace has given, so
    // that its number in the file is free here.
    Options nested;
    nested.nested_pid_namespace = true;
    nested.nested_numbers_past = last_pid_given() + 1000;
    Capture out, err;
    spawn({"start"}, nested, out.fd(), err.fd());
    std::optional<pid_t> number = registered_daemon();
    ASSERT_TRUE(number) << out.text() << err.text();
    pid_t daemon = numbered_inside(*number);
    ASSERT_GT(daemon, 0);
    ASSERT_NE(daemon, *number);
    int fd = descriptor_of(daemon, pidfile);
    ASSERT_GE(fd, 0);
    pid_t bystander = spawn_numbered(*number, [&] { return take_hold(holding, daemon, fd); });
    if (bystander < 0)
        GTEST_SKIP() << "no process here can have the number " << *number
                     << " and hold the file so (the daemon's descriptor needs pidfd_getfd, Linux 5.6)";

    Result r = run({"stop"});
    EXPECT_EQ(r.out.text(), " no find the process\n");
    EXPECT_EQ(r.err.text(), "vorkelin: /tmp/vorkelin.pid is held by a process it does not name; not stopping\n");
    EXPECT_FALSE(signalled(bystander));
    EXPECT_EQ(read_file(pidfile), std::to_string(*number) + "\n");
    int beats = count(out.text(), "Daemon is running...\n");
    EXPECT_TRUE(wait_until([&] { return count(out.text(), "Daemon is running...\n") > beats; }, 15s))
        << "the daemon did not live on";
    EXPECT_FALSE(signalled(daemon));
}
