// Runs a command in a mount namespace of its own whose mounts reach no
// other namespace, as `unshare --mount` does, but also in a chroot, whose
// / is no mount that unshare could make private.  The shell tests enter
// their namespaces through it:
//
//   vorkelin-private-mounts COMMAND [ARG...]
//
// Exits 125, saying why on standard error, where it cannot.
#include "namespaces.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: vorkelin-private-mounts COMMAND [ARG...]\n");
        return 125;
    }
    std::string why;
    if (unshare(CLONE_NEWNS) != 0) {
        fprintf(stderr, "vorkelin-private-mounts: a mount namespace: %s\n", strerror(errno));
        return 125;
    }
    if (!make_mounts_private(&why)) {
        fprintf(stderr, "vorkelin-private-mounts: %s\n", why.c_str());
        return 125;
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "vorkelin-private-mounts: %s: %s\n", argv[1], strerror(errno));
    return 127;
}
