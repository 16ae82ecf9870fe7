#include "pidfile.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ParseCase {
    std::string text;
    bool complete;
    pid_t pid;
};

// GoogleTest prints a failing row through this; PrintToString quotes the text and escapes control
// characters, so a row such as "\v\f\r731" stays readable.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << testing::PrintToString(c.text) << (c.complete ? "" : " prefix");
}

class ParsePid : public testing::TestWithParam<ParseCase> {};

TEST_P(ParsePid, NamesOnlyOnePositiveProcess)
{
    const ParseCase& c = GetParam();
    EXPECT_EQ(parse_pid(c.text, c.complete), c.pid) << '"' << c.text << '"';
}

// The bounds are those of a signed 32-bit pid: 2147483647 is the largest, 2147483648 one past it.
// 18446744073709551617 is 2^64 + 1, which a 64-bit sum that wrapped would take for process 1.
INSTANTIATE_TEST_SUITE_P(Content, ParsePid,
    testing::Values(
        // What the daemon writes, and what the read rule lets through.
        ParseCase{"731\n", true, 731}, ParseCase{"731", true, 731}, ParseCase{"1\n", true, 1},
        ParseCase{"731 and more text\nmore lines\n", true, 731}, ParseCase{"731abc", true, 731},
        ParseCase{"  \n\n\t 731\n", true, 731}, ParseCase{"\v\f\r731", true, 731}, ParseCase{"+731", true, 731},
        ParseCase{"000731", true, 731}, ParseCase{"2147483647", true, 2147483647},
        ParseCase{"00000000000000000000000000002147483647\n", true, 2147483647},
        // Nothing that could reach kill(0), kill(-1) or a process group.
        ParseCase{"", true, 0}, ParseCase{"\n\n  ", true, 0}, ParseCase{"abc", true, 0}, ParseCase{"0", true, 0},
        ParseCase{"-0", true, 0}, ParseCase{"-1", true, 0}, ParseCase{"-5\n", true, 0}, ParseCase{"- 5", true, 0},
        ParseCase{"+", true, 0}, ParseCase{"+-5", true, 0}, ParseCase{"x731", true, 0},
        ParseCase{"2147483648", true, 0}, ParseCase{"99999999999", true, 0}, ParseCase{"-2147483648", true, 0},
        ParseCase{"18446744073709551617", true, 0},
        // A prefix whose digits reach its end may continue beyond it.
        ParseCase{"731", false, 0}, ParseCase{"   ", false, 0}, ParseCase{"731\n", false, 731},
        ParseCase{"731 x", false, 731}));

struct BegunCase {
    std::string text;
    bool begun;
};

void PrintTo(const BegunCase& c, std::ostream* os)
{
    *os << testing::PrintToString(c.text);
}

class LineBegun : public testing::TestWithParam<BegunCase> {};

// Stop waits for a writer, and the daemon gives it five heartbeats, only
// where what was read could still become the line "731\n": never where it
// names 731 already, nor where it can no longer become that line.
TEST_P(LineBegun, OnlyWhatCouldStillBecomeTheLineAndNamesNoOneYet)
{
    const BegunCase& c = GetParam();
    EXPECT_EQ(pidfile_line_begun(c.text, 731), c.begun) << '"' << c.text << '"';
}

INSTANTIATE_TEST_SUITE_P(Content, LineBegun,
    testing::Values(BegunCase{"", true}, BegunCase{"7", true}, BegunCase{"73", true}, BegunCase{"731", false},
        BegunCase{"731\n", false}, BegunCase{"731\n\n", false}, BegunCase{" 731", false}, BegunCase{" 73", false},
        BegunCase{"\n", false}, BegunCase{"74", false}, BegunCase{"7310", false}, BegunCase{"+73", false}));

}  // namespace
