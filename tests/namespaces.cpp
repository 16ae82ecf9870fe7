#include "namespaces.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool write_proc(const char* path, const std::string& text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

std::string failed(const char* what)
{
    return std::string(what) + ": " + strerror(errno);
}

// The caller's own mount namespace, to enter again: by a pidfd from Linux
// 5.8 on, else through /proc where it is mounted.
int own_mount_namespace()
{
    int fd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    if (fd >= 0)
        return fd;
    return open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
}

}  // namespace

Namespaces unshare_mount_and_pid(bool keep_ids, std::string* why)
{
    if (unshare(CLONE_NEWNS | CLONE_NEWPID) == 0)
        return Namespaces::privileged;
    std::string privileged = failed("mount and pid namespaces");
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID) != 0) {
        // A chroot refuses user namespaces with EPERM.
        *why = privileged + "; " + failed("a user namespace") +
               (errno == EPERM && getuid() != 0 ? " (as in a chroot, or where they are turned off)" : "");
        return Namespaces::none;
    }
    std::string inside_uid = keep_ids ? std::to_string(uid) : "0";
    std::string inside_gid = keep_ids ? std::to_string(gid) : "0";
    if (!write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", inside_uid + " " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", inside_gid + " " + std::to_string(gid) + " 1")) {
        *why = failed("the user namespace's id maps");
        return Namespaces::none;
    }
    return Namespaces::in_user_namespace;
}

bool make_mounts_private(std::string* why)
{
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        return true;
    if (errno != EINVAL) {
        *why = failed("making the mounts private");
        return false;
    }
    // In a chroot / names a directory, not a mount.  Entering the mount
    // namespace again moves the root to the namespace's own, which can be
    // made private with everything below it; then back to the chroot.
    int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    char cwd[4096];
    int self = own_mount_namespace();
    if (root < 0 || getcwd(cwd, sizeof cwd) == nullptr || self < 0) {
        *why = failed("in a chroot, opening the chroot or the mount namespace");
        return false;
    }
    if (setns(self, CLONE_NEWNS) != 0) {
        *why = failed("in a chroot, entering the mount namespace's root");
        return false;
    }
    close(self);
    bool ok = mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!ok)
        *why = failed("in a chroot, making the mounts private");
    // The chroot, a mount of its own from now on, as / is elsewhere: what
    // remounts / (systemd does) finds one.  Kernels before 5.2 cannot.
    int tree = ok ? open_tree(root, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_EMPTY_PATH) : -1;
    if (tree >= 0 && move_mount(tree, "", root, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) == 0) {
        close(root);
        root = tree;
    } else if (tree >= 0) {
        close(tree);
    }
    // Never go on outside the chroot.
    if (fchdir(root) != 0 || chroot(".") != 0 || chdir(cwd) != 0)
        abort();
    close(root);
    return ok;
}
