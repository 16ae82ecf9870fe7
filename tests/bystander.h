// A process that has the number in the PID file of a daemon of another pid
// namespace, and holds that file without holding the daemon's lock.
#pragma once

#include <ostream>
#include <string>
#include <vector>

enum class Holding {
    opened,              // opened for reading, as tail -f or less do
    daemons_descriptor,  // the daemon's own descriptor, taken over (pidfd_getfd)
    another_byte,        // opened for writing, with its own lock of byte 0
};

struct Bystander {
    std::string name;
    Holding holding;
};

void PrintTo(const Bystander& b, std::ostream* os);

// Each way, a case each.
extern const std::vector<Bystander> bystanders;

// Starts a daemon in a pid namespace of its own, gives its number in the
// file to a bystander holding the file as holding says, and expects a stop
// to refuse, naming why, and to leave the bystander, the daemon and its
// file alone.  Uses gtest's assertions; the test skips where a bystander
// with that number cannot be had.
void expect_the_bystander_spared(Holding holding);
