// Random starts and stops at once, and what they must leave.
#pragma once

#include "sandbox.h"

// Four workers run 75 random starts and stops each with options, inside
// the test's sandbox; then every daemon has registered or given up, one
// last stop ends the one that runs, /tmp is empty, and no bystander (a
// process that was there before) was signalled.
void expect_chaos_ends_clean(const Options& options);
