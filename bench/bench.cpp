// vorkelin-bench: measures vorkelin against the same job written in the
// leanest C (the yardstick, compiled here at run time with the program's
// own flags) and against Debian's start-stop-daemon running a shell loop,
// interleaved round by round.
//
// Every trial (one start, optionally an idle stretch, one stop of one
// subject) runs in mount and pid namespaces of its own with a fresh tmpfs on
// /tmp and a fresh /proc; the harness process inside is the namespace's
// init, so whatever a subject leaves behind dies with it.
//
// Then, in trials of their own, it counts the system calls of vorkelin's and
// the yardstick's stop and heartbeats under ptrace.
//
// Usage: vorkelin-bench [options] [VORKELIN]    (default: build/vorkelin)
// The benchmark reports; it exits non-zero only when it cannot run at all,
// or when the counts disagree with the text named by --check-counts.

#include "calls.h"
#include "compile.h"
#include "isolate.h"
#include "options.h"
#include "report.h"
#include "trial.h"
#include "util.h"
#include "workdir.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

void on_signal(int sig)
{
    kill_isolated();
    remove_workdir();
    signal(sig, SIG_DFL);
    raise(sig);
}

std::string first_line(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// The trials' /tmp is private: a binary under the real one is copied out.
std::string reachable(const std::string& binary, int slot, const char* name)
{
    if (!under_tmp(binary))
        return binary;
    std::string copy = work_file(slot, name);
    if (!copy_file(binary, copy))
        die("cannot copy " + binary + " out of /tmp");
    return copy;
}

Subject daemon_subject(const char* label, const std::string& binary, const char* pidfile)
{
    return {label, binary, {binary, "start"}, {binary, "stop"}, pidfile};
}

Subject ssd_subject(const std::string& ssd)
{
    return {"start-stop-daemon", ssd,
        {ssd, "--start", "--background", "--no-close", "--make-pidfile", "--pidfile", "/tmp/ssd.pid", "--exec",
            "/bin/sh", "--", "-c",
            "echo 'server start...'; while :; do sleep 1; echo 'Daemon is running...'; done"},
        {ssd, "--stop", "--remove-pidfile", "--pidfile", "/tmp/ssd.pid"}, "/tmp/ssd.pid"};
}

double file_size(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : std::nan("");
}

// Counts the calls of vorkelin and the yardstick side by side, prints them,
// and checks them against the text if asked to; false if they could not be
// counted or disagree with it.
bool count_and_check(const Options& opt, const Subject subjects[kSubjects])
{
    fprintf(stderr, "vorkelin-bench: counting system calls up to heartbeat %d...\n", opt.count_beat);
    std::vector<CallCounts> counts = count_calls({&subjects[kVorkelin], &subjects[kYardstick]}, opt.count_beat);
    for (const CallCounts& c : counts) {
        if (!c.ok) {
            printf("note: system calls not counted: %s\n", c.error);
            return false;
        }
    }
    print_calls(counts[0], counts[1], syscall_names(opt.cc));
    if (opt.check_counts.empty())
        return true;
    if (!calls_agree(opt.check_counts, counts[0], counts[1]))
        return false;
    printf("system calls as %s says\n", opt.check_counts.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options opt = parse_options(argc, argv);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGHUP, on_signal);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    atexit(remove_workdir);

    std::string vorkelin = absolute(opt.vorkelin);
    if (vorkelin.empty() || access(vorkelin.c_str(), X_OK) != 0)
        die("no executable at " + opt.vorkelin + " (build it first, or name it on the command line)");
    std::string source = absolute(opt.yardstick_source);
    if (source.empty())
        die("no yardstick source at " + opt.yardstick_source + " (give --yardstick-source)");
    std::vector<std::string> flags = program_flags(opt.yardstick_flags);

    make_workdir();
    std::string yardstick = work_file(0, "yardstick");
    std::string yardstick2 = work_file(1, "yardstick-2");
    std::string compiled = compile_yardstick(opt.cc, flags, source, yardstick);
    if (opt.noise_floor && !copy_file(yardstick, yardstick2))
        die("cannot copy the yardstick");
    std::string cc_version;
    run_command({opt.cc, "--version"}, &cc_version);
    vorkelin = reachable(vorkelin, 2, "vorkelin");
    std::string ssd = absolute(opt.ssd);
    bool have_ssd = !ssd.empty() && access(ssd.c_str(), X_OK) == 0;
    if (have_ssd)
        ssd = reachable(ssd, 3, "start-stop-daemon");

    Subject subjects[kSubjects];
    subjects[kVorkelin] = daemon_subject("vorkelin", vorkelin, "/tmp/vorkelin.pid");
    subjects[kYardstick] = daemon_subject("yardstick", yardstick, "/tmp/yardstick.pid");
    subjects[kYardstick2] = daemon_subject("yardstick-2", yardstick2, "/tmp/yardstick.pid");
    subjects[kYardstick2].present = opt.noise_floor;
    subjects[kSsd] = ssd_subject(ssd);
    subjects[kSsd].present = have_ssd;

    Sizes sizes;
    const char* stripped_name[kSubjects] = {"vorkelin.stripped", "yardstick.stripped", "ssd.stripped", ""};
    for (int i = 0; i < kSubjects; ++i) {
        sizes.file[i] = subjects[i].present ? file_size(subjects[i].binary) : std::nan("");
        sizes.stripped[i] = std::nan("");
    }
    for (int i : {kVorkelin, kYardstick, kSsd})
        if (subjects[i].present)
            sizes.stripped[i] = stripped_size(subjects[i].binary, work_file(4 + i, stripped_name[i]));
    // The second copy is the same bytes.
    sizes.stripped[kYardstick2] = opt.noise_floor ? sizes.stripped[kYardstick] : std::nan("");

    std::vector<int> order;
    for (int i = 0; i < kSubjects; ++i)
        if (subjects[i].present)
            order.push_back(i);
    const size_t nsub = order.size();

    // A first trial shows at once whether trials can run at all.
    TrialResult probe = run_trial(subjects[kYardstick], false, opt.idle_seconds);
    if (!probe.ok)
        die(std::string("cannot run a trial: ") + probe.error);
    // A warm-up trial of each fills the page cache, and drops a subject
    // that does not work rather than wait out its time-outs every round.
    std::vector<std::string> dropped;
    for (int i : order) {
        Subject& s = subjects[i];
        TrialResult r = run_trial(s, false, opt.idle_seconds);
        if (!r.ok) {
            s.present = false;
            dropped.push_back(std::string(r.error) + "; not measured");
        }
    }

    Trials trials[kSubjects];
    std::vector<std::string> errors[kSubjects];
    int failed_in_a_row[kSubjects] = {};
    auto run_rounds = [&](int rounds, bool is_slow) {
        for (int round = 0; round < rounds; ++round) {
            // Rotating the order spreads any cost of going first or last.
            for (size_t k = 0; k < nsub; ++k) {
                int i = order[(static_cast<size_t>(round) + k) % nsub];
                Subject& s = subjects[i];
                // Every round gets an entry, so that rounds pair up by index.
                TrialResult r{};
                if (s.present)
                    r = run_trial(s, is_slow, opt.idle_seconds);
                if (s.present && !r.ok) {
                    errors[i].push_back(r.error);
                    if (++failed_in_a_row[i] == 3) {
                        s.present = false;
                        dropped.push_back(s.label + ": failed 3 trials in a row; dropped");
                    }
                } else
                    failed_in_a_row[i] = 0;
                (is_slow ? trials[i].slow : trials[i].fast).push_back(r);
            }
        }
    };
    long long began = now_ns();
    fprintf(stderr, "vorkelin-bench: %d rounds of start and stop, %zu subjects...\n", opt.rounds, nsub);
    run_rounds(opt.rounds, false);
    fprintf(stderr, "vorkelin-bench: %d rounds with %d s idle...\n", opt.slow_rounds, opt.idle_seconds);
    run_rounds(opt.slow_rounds, true);
    double took = static_cast<double>(now_ns() - began) / 1e9;

    utsname u{};
    uname(&u);
    printf("vorkelin-bench: %s\n", vorkelin.c_str());
    printf("machine: %s %s, %ld cores; compiler: %s\n", u.sysname, u.release, sysconf(_SC_NPROCESSORS_ONLN),
        first_line(cc_version).c_str());
    printf("yardstick, with the program's flags: %s\n", compiled.c_str());
    printf("rounds: %d start/stop, %d with %d s idle; interleaved, order rotated each round; took %.0f s\n",
        opt.rounds, opt.slow_rounds, opt.idle_seconds, took);
    printf("figures are medians; ratio = median over rounds of vorkelin / yardstick in the same round");
    printf(opt.noise_floor ? "; noise = the same for a second copy of the yardstick\n" : "\n");
    if (!have_ssd)
        printf("note: no start-stop-daemon at %s; its column is n/a\n", opt.ssd.c_str());
    for (const std::string& d : dropped)
        printf("note: %s\n", d.c_str());
    for (int i : order) {
        if (!errors[i].empty())
            printf("note: %zu trials of %s failed, first: %s\n", errors[i].size(), subjects[i].label.c_str(),
                errors[i].front().c_str());
    }

    Worst worst = print_figures(trials, sizes, opt.noise_floor);
    if (std::isnan(worst.ratio)) {
        printf("worst ratio: n/a (vorkelin could not be measured)\n");
        return 1;
    }
    printf("worst ratio: %.2f (%s)\n", worst.ratio, worst.figure.c_str());
    if (opt.count_beat == 0)
        return 0;
    return count_and_check(opt, subjects) ? 0 : 1;
}
