// What to measure and for how long, from the command line and environment.
#pragma once

#include <string>

struct Options {
    std::string vorkelin = "build/vorkelin";
    std::string yardstick_source;
    // The program's own compiler flags, one a line, as the build wrote them.
    std::string yardstick_flags;
    std::string cc;
    std::string ssd = "/usr/sbin/start-stop-daemon";
    int rounds = 400;
    int slow_rounds = -1;
    int idle_seconds = 3;
    bool noise_floor = true;
    // The later heartbeat whose system calls are counted; 0: no counts.
    int count_beat = 60;
    // A text whose table of system calls the counts must agree with.
    std::string check_counts;
};

// Exits with the usage on a bad option or value.
Options parse_options(int argc, char** argv);
