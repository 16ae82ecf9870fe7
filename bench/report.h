// The table: medians per subject, and ratios to the yardstick paired round
// by round.
#pragma once

#include "trial.h"

#include <string>
#include <vector>

enum Column { kVorkelin, kYardstick, kSsd, kYardstick2, kSubjects };

// One subject's trials, one entry a round, so that rounds pair up by index.
struct Trials {
    std::vector<TrialResult> fast, slow;
};

// Sizes of the binaries, as run and stripped; NaN where unknown.
struct Sizes {
    double file[kSubjects];
    double stripped[kSubjects];
};

struct Worst {
    double ratio;  // NaN if vorkelin was never measured
    std::string figure;
};

// Prints the column heads and one row per figure.
Worst print_figures(const Trials trials[kSubjects], const Sizes& sizes, bool noise_floor);
