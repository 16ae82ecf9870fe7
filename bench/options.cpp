/*
 * Turns the environment and the command line into the Options the harness runs by, or ends the
 * process with a message. Built-in defaults come first, then the VORKELIN_BENCH_ variables, then
 * the arguments, with later sources overwriting earlier ones. Checks on the final values, and the
 * derived number of slow rounds, wait until the whole command line has been read, so the order of
 * the options does not matter to them.
 */
#include "options.h"

#include "util.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#ifndef VORKELIN_BENCH_YARDSTICK
// The build may define these three; the two fallback paths are relative, so they resolve against
// the working directory.
#define VORKELIN_BENCH_YARDSTICK "bench/yardstick.c"
#endif
#ifndef VORKELIN_BENCH_FLAGS
#define VORKELIN_BENCH_FLAGS "build/bench/yardstick.flags"
#endif
#ifndef VORKELIN_BENCH_CC
#define VORKELIN_BENCH_CC "cc"
#endif

namespace {

// Help that was asked for goes to stdout with status 0, a complaint to stderr. The text is itself
// the format string, so a percent sign added to it must be doubled.
[[noreturn]] void usage(int status)
{
    fprintf(status == 0 ? stdout : stderr,
        "Usage: vorkelin-bench [options] [VORKELIN]\n"
        "Measures VORKELIN (default build/vorkelin) against a minimal C daemon and\n"
        "start-stop-daemon, interleaved round by round.\n"
        "  --rounds N            rounds of the start/stop figures (default 400;\n"
        "                        environment VORKELIN_BENCH_ROUNDS)\n"
        "  --slow-rounds N       rounds of the idle, heartbeat and memory figures\n"
        "                        (default rounds/40 within 1..8; VORKELIN_BENCH_SLOW_ROUNDS)\n"
        "  --idle-seconds N      idle stretch of a slow round (default 3;\n"
        "                        VORKELIN_BENCH_IDLE_SECONDS)\n"
        "  --yardstick-source F  C source of the yardstick\n"
        "  --yardstick-flags F   the program's compiler and linker flags, one a line\n"
        "                        (default: the build's bench/yardstick.flags)\n"
        "  --cc CC               C compiler for the yardstick (default: the C compiler\n"
        "                        of the program's C++ compiler)\n"
        "  --start-stop-daemon P (default /usr/sbin/start-stop-daemon)\n"
        "  --no-noise-floor      do not run a second copy of the yardstick\n"
        "  --count-beat N        count the system calls of the stop and of the daemon's\n"
        "                        heartbeats 1, 2 and N under ptrace (default 60; 0: none;\n"
        "                        VORKELIN_BENCH_COUNT_BEAT)\n"
        "  --check-counts FILE   exit 1 unless FILE's table of system calls says the\n"
        "                        same counts\n");
    exit(status);
}

int parse_count(const char* text, const char* what, int low)
{
    // strtol sets errno only on failure, hence the reset. end shows what was consumed: for "" it
    // stays at text, for "12x" it stops at the x, and both die. The cap of a million keeps the
    // cast to int lossless.
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > 1'000'000)
        die(std::string("bad ") + what + ": " + text);
    return static_cast<int>(v);
}

}  // namespace

Options parse_options(int argc, char** argv)
{
    Options o;
    o.yardstick_source = VORKELIN_BENCH_YARDSTICK;
    o.yardstick_flags = VORKELIN_BENCH_FLAGS;
    o.cc = VORKELIN_BENCH_CC;
    // An empty variable counts as unset. A set one is parsed even when an option will replace it,
    // so a malformed value ends the run either way.
    if (const char* e = getenv("VORKELIN_BENCH_ROUNDS"); e && *e)
        o.rounds = parse_count(e, "VORKELIN_BENCH_ROUNDS", 1);
    if (const char* e = getenv("VORKELIN_BENCH_SLOW_ROUNDS"); e && *e)
        o.slow_rounds = parse_count(e, "VORKELIN_BENCH_SLOW_ROUNDS", 0);
    if (const char* e = getenv("VORKELIN_BENCH_IDLE_SECONDS"); e && *e)
        o.idle_seconds = parse_count(e, "VORKELIN_BENCH_IDLE_SECONDS", 1);
    if (const char* e = getenv("VORKELIN_BENCH_COUNT_BEAT"); e && *e)
        o.count_beat = parse_count(e, "VORKELIN_BENCH_COUNT_BEAT", 0);
    bool have_binary = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // Moves i onto the option's value, so the loop does not take that word for an option; it
        // is accepted as it stands, even if it begins with a dash.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                die(std::string("missing value after ") + argv[i]);
            return argv[++i];
        };
        if (a == "-h" || a == "--help")
            usage(0);
        else if (a == "--rounds")
            o.rounds = parse_count(value(), "--rounds", 1);
        else if (a == "--slow-rounds")
            o.slow_rounds = parse_count(value(), "--slow-rounds", 0);
        else if (a == "--idle-seconds")
            o.idle_seconds = parse_count(value(), "--idle-seconds", 1);
        else if (a == "--yardstick-source")
            o.yardstick_source = value();
        else if (a == "--yardstick-flags")
            o.yardstick_flags = value();
        else if (a == "--cc")
            o.cc = value();
        else if (a == "--start-stop-daemon")
            o.ssd = value();
        else if (a == "--no-noise-floor")
            o.noise_floor = false;
        else if (a == "--count-beat")
            o.count_beat = parse_count(value(), "--count-beat", 0);
        else if (a == "--check-counts")
            o.check_counts = value();
        else if (!a.empty() && a[0] == '-')
            usage(2);
        else if (!have_binary) {
            // One bare word is accepted; a second falls through to the usage.
            o.vorkelin = argv[i];
            have_binary = true;
        } else
            usage(2);
    }
    // The third heartbeat row must be one of its own.
    if (o.count_beat == 1 || o.count_beat == 2)
        die("--count-beat must be 0 or at least 3");
    if (o.count_beat == 0 && !o.check_counts.empty())
        die("--check-counts needs the counts (--count-beat)");
    // Still -1 only if neither source set it, since parse_count accepts nothing below 0 here; an
    // explicit 0 stays 0. 400 rounds give 10, clamped to 8; 20 rounds give 0, raised to 1.
    if (o.slow_rounds < 0)
        o.slow_rounds = std::clamp(o.rounds / 40, 1, 8);
    return o;
}
