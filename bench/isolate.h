// A child run as the init of mount and pid namespaces of its own, with a
// fresh tmpfs on /tmp and a fresh /proc, which sends its result back by
// pipe: whatever a subject leaves behind dies with the namespace.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>

// Every result that crosses the pipe is plain data that begins as this
// does; a child that fails sends only this, the rest zero.
struct Outcome {
    int ok;
    char error[240];
};

struct Isolated {
    pid_t mid = -1;  // the process the namespace's init hangs from
    int fd = -1;     // the result's pipe
};

// Starts body(result_fd) as the init of fresh namespaces, with /tmp and
// /proc mounted anew; body sends a result of size bytes with
// send_result or send_failure, which end it.
Isolated launch_isolated(const std::string& label, size_t size, const std::function<void(int)>& body);

// Reads the result (size bytes) into out by the deadline, and reaps the
// child; on a failure out holds ok 0 and the reason.
void collect_isolated(Isolated& child, const std::string& label, long long deadline, void* out, size_t size);

[[noreturn]] void send_result(int fd, const void* result, size_t size);
[[noreturn]] void send_failure(
    int fd, size_t size, const std::string& label, const std::string& what, int err = 0);

// Kills the children launched and not yet collected; safe from a signal
// handler.
void kill_isolated();
