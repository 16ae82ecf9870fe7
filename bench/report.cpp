/*
 * Turns the trials of each subject into the printed table and picks out the worst ratio. For each
 * entry of kFigures, series pulls one value a round, median condenses it for the subject's column,
 * and paired_ratio compares two subjects round by round. NaN stands for "not measured" throughout:
 * it is left out of medians, printed as n/a and passed over when looking for the worst. The size
 * rows follow the timed figures and compete for the same worst ratio.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double median(std::vector<double> v)
{
    // NaN has to go before the sort, because it compares false with everything and breaks the
    // ordering std::sort relies on. For 4, NaN, 1, 3, 2 the rest sorts to 1, 2, 3, 4 and the
    // median is (2 + 3) / 2 = 2.5.
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty())
        return kNaN;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Median of a[i] / b[i] over the rounds where both were measured.
double paired_ratio(const std::vector<double>& a, const std::vector<double>& b)
{
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (!std::isnan(a[i]) && !std::isnan(b[i]) && b[i] > 0)
            r.push_back(a[i] / b[i]);
    return median(r);
}

std::string format(double v, int decimals)
{
    if (std::isnan(v))
        return "n/a";
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// A figure of a trial (named, not declared in place: clang-format 14 and 19
// space a member pointer's declarator differently).
using Measure = double TrialResult::*;

struct Figure {
    const char* name;
    const char* unit;
    // Picks the slow or the fast trials. It must be true for whatever a trial fills in only after
    // an idle stretch, since fast trials leave those members at zero and a zero would pass for a
    // measurement.
    bool slow;
    Measure member;
    int decimals;
};

const Figure kFigures[] = {
    {"start wall time", "us", false, &TrialResult::start_wall_us, 1},
    {"registration latency", "us", false, &TrialResult::registration_us, 1},
    {"stop wall time", "us", false, &TrialResult::stop_wall_us, 1},
    {"stop until daemon gone", "us", false, &TrialResult::gone_us, 1},
    {"VmRSS", "kB", true, &TrialResult::rss_kb, 0},
    {"private memory", "kB", true, &TrialResult::private_kb, 0},
    {"Pss", "kB", true, &TrialResult::pss_kb, 0},
    {"idle CPU", "us/s", true, &TrialResult::cpu_us_per_s, 2},
    {"voluntary context switches", "/s", true, &TrialResult::vcsw_per_s, 2},
    {"heartbeat mean interval", "ms", true, &TrialResult::hb_mean_ms, 3},
    {"heartbeat max interval", "ms", true, &TrialResult::hb_max_ms, 3},
};

// Values of one figure for one subject, a round each; NaN where a trial
// failed.
std::vector<double> series(const Figure& f, const Trials& t)
{
    std::vector<double> v;
    // A failed round still yields an entry, which keeps index i the same round for every subject,
    // as paired_ratio needs.
    for (const TrialResult& r : f.slow ? t.slow : t.fast)
        v.push_back(r.ok ? r.*(f.member) : kNaN);
    return v;
}

void row(
    const std::string& name, const double value[kSubjects], double ratio, double noise, int decimals, Worst& worst)
{
    printf("%-34s %12s %12s %18s %8s %8s\n", name.c_str(), format(value[kVorkelin], decimals).c_str(),
        format(value[kYardstick], decimals).c_str(), format(value[kSsd], decimals).c_str(),
        format(ratio, 2).c_str(), format(noise, 2).c_str());
    // The first real ratio replaces the initial NaN through the isnan test; a plain comparison
    // with NaN would be false for good.
    if (!std::isnan(ratio) && (std::isnan(worst.ratio) || ratio > worst.ratio)) {
        worst.ratio = ratio;
        // Drops the unit: "start wall time (us)" becomes "start wall time".
        worst.figure = name.substr(0, name.find(" ("));
    }
}

// A size has no rounds: the ratio is of the one value.
void size_row(const char* name, const double size[kSubjects], bool noise_floor, Worst& worst)
{
    // An unknown size is NaN, which passes through the division and prints as n/a.
    row(name, size, size[kVorkelin] / size[kYardstick], noise_floor ? size[kYardstick2] / size[kYardstick] : kNaN,
        0, worst);
}

}  // namespace

Worst print_figures(const Trials trials[kSubjects], const Sizes& sizes, bool noise_floor)
{
    printf("\n%-34s %12s %12s %18s %8s %8s\n", "figure", "vorkelin", "yardstick", "start-stop-daemon", "ratio",
        "noise");
    Worst worst{kNaN, ""};
    for (const Figure& f : kFigures) {
        double value[kSubjects];
        for (size_t i = 0; i < kSubjects; ++i)
            value[i] = median(series(f, trials[i]));
        // This is not the quotient of the two printed medians. With 10, 30, 20 against 10, 10, 20
        // the rounds give 1, 3, 1 and so a ratio of 1, though the medians are 20 and 10.
        double ratio = paired_ratio(series(f, trials[kVorkelin]), series(f, trials[kYardstick]));
        double noise =
            noise_floor ? paired_ratio(series(f, trials[kYardstick2]), series(f, trials[kYardstick])) : kNaN;
        row(std::string(f.name) + " (" + f.unit + ")", value, ratio, noise, f.decimals, worst);
    }
    size_row("binary size (bytes)", sizes.file, noise_floor, worst);
    size_row("stripped size (bytes)", sizes.stripped, noise_floor, worst);
    // The sizes give a ratio even if no trial of vorkelin succeeded, so without one good fast
    // trial the worst ratio is reset to NaN, which the caller reports as a failure to measure.
    bool measured = std::any_of(
        trials[kVorkelin].fast.begin(), trials[kVorkelin].fast.end(), [](const TrialResult& r) { return r.ok; });
    if (!measured)
        worst.ratio = kNaN;
    return worst;
}
