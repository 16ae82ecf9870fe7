// The system calls a subject makes, counted under ptrace(2) in a trial of
// its own: those of a stop once its start-up is over, and those of the
// daemon's heartbeats.
#pragma once

#include "trial.h"

#include <string>
#include <vector>

// Plain data: it crosses from the trial's process to the harness by pipe,
// and begins as every such result does (Outcome).
struct CallCounts {
    int ok;
    char error[240];
    int later_beat;  // which heartbeat later counts
    // How many calls, and the first of them by number, -1 after the last.
    struct List {
        int count;
        short numbers[64];
    } stop, first_beat, second_beat, later;
};

// Counts the calls of each subject, side by side, each in namespaces of its
// own: its start is traced until the daemon's later_beat-th heartbeat, then
// its stop.  A heartbeat's calls are those after the daemon's line before
// it ("server start..." for the first) up to its own line; a stop's, those
// after the dynamic loader's last, its exit included.
std::vector<CallCounts> count_calls(const std::vector<const Subject*>& subjects, int later_beat);

// The counts of vorkelin and the yardstick as a table, then each list's
// calls named (by number where names is short of it).
void print_calls(const CallCounts& vorkelin, const CallCounts& yardstick, const std::vector<std::string>& names);

// True if the text of doc has each row of that table with the same two
// counts; otherwise says on standard error which differ.
bool calls_agree(const std::string& doc, const CallCounts& vorkelin, const CallCounts& yardstick);
