// The yardstick, compiled and linked with exactly the program's flags.
#pragma once

#include <string>
#include <vector>

// The flags the build gave the program, one a line in the file the build
// wrote, less warnings and the flags that mean something to C++ alone; dies
// if the file cannot be read.
std::vector<std::string> program_flags(const std::string& path);

// Compiles and links the C source into out; returns the command line, and
// dies if it fails.
std::string compile_yardstick(const std::string& cc, const std::vector<std::string>& flags,
    const std::string& source, const std::string& out);

// The size of binary stripped as a package strips it, by a copy at out;
// NaN if strip cannot be run.
double stripped_size(const std::string& binary, const std::string& out);

// The names of the system calls by number, as the C library's headers for
// cc give them; empty if cc cannot say.
std::vector<std::string> syscall_names(const std::string& cc);
