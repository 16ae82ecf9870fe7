// Private namespaces for the tests, the benchmark and the shell tests'
// helper: the pieces each of them needs to run a program where its
// mounts and processes reach nothing outside.
#pragma once

#include <string>

enum class Namespaces { none, privileged, in_user_namespace };

// New mount and pid namespaces for the caller's next child.  Where the
// caller may not make them, they come inside a user namespace of its own,
// in which it is root, or keeps its own ids with keep_ids.  On failure,
// *why says what was refused.
Namespaces unshare_mount_and_pid(bool keep_ids, std::string* why);

// Makes every mount of the caller's mount namespace private, so that what
// it mounts reaches no other namespace: also in a chroot, whose / is no
// mount of its own.  False, with *why, if it cannot; the caller's root and
// working directory are then as they were.
bool make_mounts_private(std::string* why);
