#include "mounts.h"

#include "util.h"

#include <cstdint>
#include <fcntl.h>
#include <linux/magic.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

using namespace std::string_view_literals;

namespace {

// Which line of the mount table is the file's mount: the one with its mount
// id (Linux 5.8 on), or else with its device, "major:minor".  Mounts that
// share the device share the superblock, and with it the options looked for.
struct Wanted {
    char id[24];
    char device[24];
    bool by_id;
};

// A line of the mount table, as a scan of it reaches its fields: the
// mount's id, its parent's, the device, the root, the mount point, the
// mount's options, optional fields, a "-", the filesystem, its source and
// the superblock's options, which are the filesystem's own.
struct Scan {
    char token[64];
    unsigned length;
    bool overlong;
    unsigned field;          // from 0
    unsigned options_field;  // the superblock's options: 0 until the "-"
    bool ours;
    bool kept;  // an option that keeps the locks local was found
    bool smb1;  // CIFS's "vers=1.0"
};

}  // namespace

static bool is_network_filesystem(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return false;
    // f_type is a signed word of 32 bits on some targets, 64 on others.
    auto kind = static_cast<uint32_t>(fs.f_type);
    return kind == NFS_SUPER_MAGIC || kind == SMB2_SUPER_MAGIC || kind == CIFS_SUPER_MAGIC;
}

static bool want_mount_of(int fd, Wanted* wanted)
{
    struct statx file;
    if (syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &file) != 0)
        return false;
    wanted->by_id = (file.stx_mask & STATX_MNT_ID) != 0;
    char* end = wanted->id;
    if (wanted->by_id) {
        // Mount ids are ints in the kernel.
        end = put_decimal(wanted->id, static_cast<int>(file.stx_mnt_id));
    }
    *end = '\0';
    end = put_decimal(wanted->device, static_cast<int>(file.stx_dev_major));
    *end++ = ':';
    *put_decimal(end, static_cast<int>(file.stx_dev_minor)) = '\0';
    return true;
}

static bool keeps_locks_local(std::string_view option)
{
    return option == "nolock"sv || option == "local_lock=all"sv || option == "local_lock=posix"sv ||
           option == "nobrl"sv;
}

// A field, or one of the superblock's options, has ended.  A token too long
// for the scan's room is none of those looked for.
static void end_token(Scan& scan, const Wanted& wanted)
{
    std::string_view token = scan.overlong ? ""sv : std::string_view(scan.token, scan.length);
    if (scan.field == 0 && wanted.by_id)
        scan.ours = token == wanted.id;
    if (scan.field == 2 && !wanted.by_id)
        scan.ours = token == wanted.device;
    // The root and the mount point begin with a slash, the optional fields
    // with a word: the first "-" from the seventh field on is the separator.
    if (scan.options_field == 0 && scan.field >= 6 && token == "-"sv)
        scan.options_field = scan.field + 3;
    if (scan.ours && scan.options_field != 0 && scan.field == scan.options_field) {
        scan.kept = scan.kept || keeps_locks_local(token);
        scan.smb1 = scan.smb1 || token == "vers=1.0"sv;
    }
    scan.length = 0;
    scan.overlong = false;
}

// Scans one byte of the table; true once the file's mount's line has ended.
static bool scan_byte(Scan& scan, const Wanted& wanted, char c)
{
    if (c == '\n' || c == ' ' || (c == ',' && scan.options_field != 0 && scan.field == scan.options_field)) {
        end_token(scan, wanted);
        if (c == ' ')
            ++scan.field;
        if (c != '\n')
            return false;
        if (scan.ours)
            return true;
        scan.field = 0;
        scan.options_field = 0;
        scan.kept = false;
        scan.smb1 = false;
        return false;
    }
    if (scan.length < sizeof scan.token)
        scan.token[scan.length++] = c;
    else
        scan.overlong = true;
    return false;
}

// The line of the mount table for the mount of the file open on fd, as
// far as the options looked for go; false where the file is on no network
// filesystem or the table cannot be read.
static bool scan_mount_of(int fd, Scan* scan)
{
    Wanted wanted;
    if (!is_network_filesystem(fd) || !want_mount_of(fd, &wanted))
        return false;
    Fd table{open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)};
    if (!table.valid())
        return false;
    *scan = {};
    char buf[1024];
    for (;;) {
        ssize_t n = read(table.get(), buf, sizeof buf);
        if (n <= 0)
            return false;
        for (ssize_t i = 0; i < n; ++i) {
            if (scan_byte(*scan, wanted, buf[i]))
                return true;
        }
    }
}

bool mount_keeps_locks_local(int fd)
{
    Scan scan;
    return scan_mount_of(fd, &scan) && scan.kept;
}

bool mount_is_smb1(int fd)
{
    Scan scan;
    return scan_mount_of(fd, &scan) && scan.smb1;
}
