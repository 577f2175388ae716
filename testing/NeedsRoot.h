// Skipping a test that cannot run as a normal user.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

// Skips the rest of a test in a process that is not root, with the reason "needs root: WHY": for a test
// that cannot show its behaviour as a normal user (giving files other owners, dropping to another
// account, running the privileged helper tool). As root it does nothing.
#define TAVIX_SKIP_UNLESS_ROOT(why) \
    if (::geteuid() == 0) {         \
    } else                          \
        GTEST_SKIP() << "needs root: " << (why)
