// Clocks, files and child processes, as the harness's units all use them.
#pragma once

#include <string>
#include <vector>

constexpr long long kSecond = 1'000'000'000LL;

long long now_ns();
double us(long long ns);

[[noreturn]] void die(const std::string& msg);

// The whole of a file, or "" if it cannot be read.
std::string read_file(const std::string& path);

// argv for exec from words, which must outlive it.
std::vector<char*> to_argv(std::vector<std::string>& words);

// Runs words (searched in PATH) and returns its exit status, or -1 if it
// cannot be run; output, if wanted, gets what it wrote to stdout.
int run_command(std::vector<std::string> words, std::string* output);
