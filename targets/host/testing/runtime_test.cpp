// The test harness itself: crashes nobody announced fail the test, interrupt lines keep their
// own handlers.
#include "testing/runtime.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "kora/core/check.h"
#include "kora/core/kernel.h"

using sim::testing::Runtime;

namespace {

TEST(Harness, AnUnannouncedCrashFailsTheTest) {
    // The Runtime lives inside the statement, so run() reports its failure while gtest is
    // intercepting; the text need only be part of the failure's message.
    EXPECT_NONFATAL_FAILURE(
        {
            Runtime rt;
            rt.run([] { kora_check(false, "mid-test"); });
        },
        "the firmware crashed in Test: mid-test");
    Runtime announced;
    announced.expect_crash = true;
    EXPECT_EQ(announced.run([] { kora_check(false); }).outcome, sim::Outcome::Crash);
}

TEST(Harness, InterruptLinesKeepTheirOwnHandlers) {
    // Static, so the handlers reach it without a capture; it also outlives a repeated run, hence
    // the clear.
    static std::string taken;
    taken.clear();
    Runtime rt;
    rt.run([] {
        sim::testing::interrupt_at(0, 0, [] { taken += "0 "; });
        sim::testing::interrupt_at(0, 8, [] { taken += "8 "; });
        sim::testing::interrupt_at(0, 120, [] { taken += "120 "; });
        // Gives the three interrupts device time to be taken before the body ends.
        kora_delay_ms(1);
    });
    EXPECT_EQ(taken, "0 8 120 ");
}

}  // namespace
