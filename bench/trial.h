// One trial: a subject started, optionally left idle, and stopped, inside
// mount and pid namespaces of its own with a fresh /tmp and /proc.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct Subject {
    std::string label;
    std::string binary;  // whose size is reported
    std::vector<std::string> start;
    std::vector<std::string> stop;
    std::string pidfile;  // inside the trial's private /tmp
    bool present = true;
};

// Plain data: it crosses from the trial's process to the harness by pipe,
// and begins as every such result does (Outcome).
struct TrialResult {
    int ok;
    char error[240];
    double start_wall_us, registration_us, stop_wall_us, gone_us;
    double rss_kb, private_kb, pss_kb;
    double cpu_us_per_s, vcsw_per_s;
    double hb_mean_ms, hb_max_ms;
};

// Runs one trial of s; a slow trial also measures the idle daemon for
// idle_seconds.  A trial that fails comes back with ok 0 and the reason.
TrialResult run_trial(const Subject& s, bool slow, int idle_seconds);
