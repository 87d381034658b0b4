// The waits of the retries of short locks: one operation waits at most about a second, and while
// a budget lives all operations of the thread together wait at most what it holds, so a
// directory that stays locked costs a pass its budget once, not a second per file.
#include <gtest/gtest.h>

#include "kyrlib/platform/os.hpp"

using namespace std::chrono_literals;
namespace os = kyrlib::os;

namespace {
// How often one operation waits before it gives up.
int waits_of_one_operation() {
    os::RetryClock clock;
    int waits = 0;
    while (clock.wait_again()) ++waits;
    return waits;
}
}  // namespace

TEST(RetryBudget, AnEmptyBudgetAllowsNoWait) {
    const os::RetryBudget none(0ms);
    EXPECT_EQ(waits_of_one_operation(), 0);
}

TEST(RetryBudget, OperationsShareTheBudgetUntilItIsSpent) {
    const os::RetryBudget budget(150ms);
    EXPECT_GT(waits_of_one_operation(), 0);
    EXPECT_EQ(budget.left(), 0ms);
    // Every operation after it fails at once.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(waits_of_one_operation(), 0);
}

TEST(RetryBudget, AnInnerBudgetCannotSpendWhatTheOuterOneHasNot) {
    const os::RetryBudget outer(0ms);
    const os::RetryBudget inner(5s);
    EXPECT_EQ(waits_of_one_operation(), 0);
    EXPECT_EQ(inner.left(), 5s);
}

TEST(RetryBudget, OneOperationGivesUpAfterItsOwnPatience) {
    const os::RetryBudget budget(60s);
    EXPECT_GT(waits_of_one_operation(), 0);
    // The operation stopped by itself: most of the budget is left for the others.
    EXPECT_GE(budget.left(), 60s - os::SHORT_LOCK_PATIENCE - 500ms);
    EXPECT_LE(budget.left(), 60s - os::SHORT_LOCK_PATIENCE);
}
