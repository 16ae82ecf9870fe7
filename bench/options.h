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
};

// Exits with the usage on a bad option or value.
Options parse_options(int argc, char** argv);
