#include "platform/memory_return.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/failing_new.hpp"

namespace tamsel::platform {
namespace {

TEST(MemoryReturn, AProcessThatCannotStartTheTrimmingThreadGoesOnAndGivesNothingBack) {
    // The trimming thread starts at the first ask, once per process: the
    // ask runs in a process of its own (the test program run again).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            {
                // Neither the trimmer's state nor its thread's can be had.
                tamsel::testing::failingAllocations none(1);
                giveMemoryBackSoon();
            }
            giveMemoryBackSoon();
            std::exit(memoryReturnsAsked() == 2 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tamsel::platform
