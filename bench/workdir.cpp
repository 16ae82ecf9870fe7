/*
 * Makes a uniquely named directory outside /tmp and keeps its path, and those of its files, in
 * static buffers for cleanup. make_workdir has to run before work_file, which builds on the
 * recorded path. An empty first byte marks a buffer as unused, and remove_workdir skips those.
 */
#include "workdir.h"

#include "util.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

// Fixed buffers, so that a signal handler can remove them.
char workdir[4096];
char workfiles[8][sizeof workdir + 64];

}  // namespace

void make_workdir()
{
    std::vector<std::string> candidates;
    std::string self = absolute("/proc/self/exe");
    // /opt/b/bench gives /opt/b; a binary in the root directory gives an empty string, skipped
    // below.
    if (!self.empty())
        candidates.push_back(self.substr(0, self.rfind('/')));
    candidates.push_back(absolute("."));
    candidates.push_back("/var/tmp");
    for (const std::string& dir : candidates) {
        if (dir.empty() || under_tmp(dir))
            continue;
        std::string templ = dir + "/vorkelin-bench.XXXXXX";
        if (templ.size() + 32 >= sizeof workdir)
            continue;
        snprintf(workdir, sizeof workdir, "%s", templ.c_str());
        if (mkdtemp(workdir))
            return;
        // mkdtemp failed, so remove_workdir must find no directory recorded.
        workdir[0] = '\0';
    }
    die("found no writable directory outside /tmp for the yardstick");
}

std::string work_file(int slot, const char* name)
{
    snprintf(workfiles[slot], sizeof workfiles[slot], "%s/%s", workdir, name);
    return workfiles[slot];
}

void remove_workdir()
{
    if (workdir[0] == '\0')
        return;
    // Files go first, as rmdir takes only an empty directory.
    for (char* f : workfiles)
        if (f[0] != '\0')
            unlink(f);
    rmdir(workdir);
    workdir[0] = '\0';
}

void forget_workdir()
{
    workdir[0] = '\0';
}

bool under_tmp(const std::string& path)
{
    // The trailing slash keeps a sibling such as /tmpfoo from matching.
    return path == "/tmp" || path.rfind("/tmp/", 0) == 0;
}

std::string absolute(const std::string& path)
{
    char* real = realpath(path.c_str(), nullptr);
    if (!real)
        return std::string();
    std::string out = real;
    free(real);
    return out;
}

bool copy_file(const std::string& from, const std::string& to)
{
    std::string data = read_file(from);
    // read_file returns an empty string on failure too, so an empty source also counts as failed.
    if (data.empty())
        return false;
    int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0)
        return false;
    bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    return close(fd) == 0 && ok;
}
