// A scratch directory for the binaries the trials run, outside /tmp, which
// each trial covers with a fresh tmpfs.
#pragma once

#include <string>

// Makes the directory, beside the harness or else in the working directory
// or /var/tmp; dies if there is none.
void make_workdir();

// The path of a file in it, removed along with it; slot is 0..7.
std::string work_file(int slot, const char* name);

// Removes the directory and its files; safe from a signal handler.
void remove_workdir();

// For a forked child: leaves the directory to the harness.
void forget_workdir();

bool under_tmp(const std::string& path);

// The absolute path with links resolved, or "" if there is nothing there.
std::string absolute(const std::string& path);

bool copy_file(const std::string& from, const std::string& to);
