// The worker group: every thread it starts is joined, and nothing starts once it is
// closed, whatever start() was doing when joinAll() ran.

#include "common/WorkerGroup.h"

#include <gtest/gtest.h>

#include <atomic>

namespace
{
    /** Runs one job to its end, so the next start() has a thread to join first. */
    void runOneJobToItsEnd (WorkerGroup& group)
    {
        ASSERT_TRUE (group.start ([] {}));
        ASSERT_TRUE (group.waitUntilIdle (10000));
    }
} // namespace

TEST (WorkerGroup, AStartThatWasJoiningEndedThreadsWhenTheGroupClosedStartsNothing)
{
    WorkerGroup group;
    runOneJobToItsEnd (group);

    // The owner's destructor closes the group while start() has let the lock go.
    group.whileJoiningEnded = [&group] { group.joinAll(); };

    std::atomic<bool> ran { false };
    EXPECT_FALSE (group.start ([&ran] { ran = true; }));
    EXPECT_TRUE (group.isClosed());
    EXPECT_EQ (group.numRunning(), 0);

    group.whileJoiningEnded = nullptr;
    group.joinAll();
    EXPECT_FALSE (ran.load());
}

TEST (WorkerGroup, AClosedGroupRefusesJobsUntilItIsOpenedAgain)
{
    WorkerGroup group;
    group.joinAll();
    EXPECT_FALSE (group.start ([] {}));

    group.reopen();
    std::atomic<bool> ran { false };
    ASSERT_TRUE (group.start ([&ran] { ran = true; }));
    group.joinAll();
    EXPECT_TRUE (ran.load());
}
