// The polling loop's back-off and stop conditions, driven through its seam without real sleeps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "selvo_bridge/service/service.hpp"
#include "test_support.hpp"

using namespace selvo_bridge;

namespace {
// Runs the loop over a scripted list of cycle outcomes (inbound errors, outbound errors) and
// returns the sleeps it asked for.
std::vector<int> sleeps_for(const std::vector<std::pair<bool, bool>>& outcomes) {
    size_t cycle = 0;
    std::vector<int> sleeps;
    LoopSteps steps{
        [&] { return cycle < outcomes.size(); },
        [&] { return outcomes[cycle].first; },
        [&] { return outcomes[cycle].second; },
        [&](int s) {
            sleeps.push_back(s);
            ++cycle;
        },
    };
    polling_loop(steps);
    return sleeps;
}
}  // namespace

TEST(PollingLoop, BacksOffUnderErrorsAndResetsAfterACleanCycle) {
    const bool E = true, C = false;
    EXPECT_EQ(sleeps_for({{E, C}, {C, E}, {E, E}, {E, C}, {E, C}, {C, E}, {C, C}, {E, C}}),
              (std::vector<int>{2, 4, 8, 16, 30, 30, 1, 2}));
    EXPECT_EQ(sleeps_for({{C, C}, {C, C}}), (std::vector<int>{1, 1}));
    EXPECT_TRUE(sleeps_for({}).empty());
}

TEST(PollingLoop, NextSleepIsCappedAtSleepMax) {
    EXPECT_EQ(next_sleep(16, true), 30);
    EXPECT_EQ(next_sleep(30, true), SLEEP_MAX);
    EXPECT_EQ(next_sleep(30, false), 1);
}

TEST(PollingLoop, RunFlagIsTestedBeforeEveryCycleSoAStopWaitsForTheSleep) {
    int inbound_calls = 0, sleeps = 0;
    bool run = true;
    LoopSteps steps{
        [&] { return run; },
        [&] {
            ++inbound_calls;
            run = false;  // a quit request arriving in the middle of a cycle
            return false;
        },
        [] { return false; },
        [&](int) { ++sleeps; },
    };
    polling_loop(steps);
    EXPECT_EQ(inbound_calls, 1);
    EXPECT_EQ(sleeps, 1);  // the cycle under way still ends with its sleep
}

TEST(PollingLoop, KeyboardInterruptLeavesAtOnce) {
    int outbound_calls = 0;
    LoopSteps steps{
        [] { return true; },
        []() -> bool { throw KeyboardInterrupt{}; },
        [&] { return ++outbound_calls, false; },
        [](int) {},
    };
    EXPECT_THROW(polling_loop(steps), KeyboardInterrupt);
    EXPECT_EQ(outbound_calls, 0);
}

// An interrupt that arrives before the loop starts: exits 0 when the loop leaves by the interrupt
// without having run a pass.
[[noreturn]] void interrupted_before_the_loop() {
    install_interrupt_handler();
    testsupport::raise_console_interrupt();
    int passes = 0, checks = 0;
    // A lost interrupt ends the loop after a while (exit status 2) instead of hanging the test.
    LoopSteps steps{
        [&] { return ++checks <= 1000; },
        [&] { return ++passes, false; },
        [&] { return ++passes, false; },
        [](int) {},
    };
    try {
        polling_loop(steps);
    } catch (const KeyboardInterrupt&) {
        std::_Exit(passes == 0 ? 0 : 10 + passes);
    }
    std::_Exit(2);
}

// Run in a child process, as the interrupt flag stays set for the rest of the process.
TEST(PollingLoopDeathTest, InterruptDuringStartUpStopsBeforeTheFirstPass) {
    EXPECT_EXIT(interrupted_before_the_loop(), ::testing::ExitedWithCode(0), "");
}
