// What the harness reads about a daemon: its /proc files and its PID file.
#pragma once

#include <string>
#include <sys/types.h>

std::string proc_path(pid_t pid, const char* name);

// The number after "key:" at the start of a line of text; -1 if absent.
long long field(const std::string& text, const char* key);

// CPU time the process has run, from schedstat; -1 if unknown.
long long cpu_ns(pid_t pid);

// The pid a PID file names once it holds a whole line; 0 until then.
pid_t read_pidfile(const char* path);
