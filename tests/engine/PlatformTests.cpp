// The operating-system stand-ins: the engine's wake-up semaphore, the clock, the
// open-files limit and the module path.

#include "Config.h"
#include "Platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sys/resource.h>
#include <thread>
#include <vector>

using kse::KSemaphore;

// The expectations assume engineWakeMaximum is 999: release() returns false and leaves the count
// unchanged once the count is at the maximum, so 1500 releases from zero are accepted 999 times.
TEST (Semaphore, ReleasesBeyondTheMaximumAreDropped)
{
    KSemaphore semaphore (0, kse::config::engineWakeMaximum);
    EXPECT_EQ (semaphore.count(), 0);
    EXPECT_FALSE (semaphore.tryAcquire());

    int accepted = 0;
    for (int i = 0; i < 1500; ++i)
        accepted += semaphore.release() ? 1 : 0;
    EXPECT_EQ (accepted, 999);
    EXPECT_EQ (semaphore.count(), 999);

    // Exactly 999 can be taken back, then it is empty.
    int taken = 0;
    while (semaphore.tryAcquire())
        ++taken;
    EXPECT_EQ (taken, 999);
    EXPECT_EQ (semaphore.count(), 0);

    // Taking one makes room for one more release.
    for (int i = 0; i < 999; ++i)
        ASSERT_TRUE (semaphore.release());
    EXPECT_FALSE (semaphore.release());
    // The count is 999 here, so acquire() returns without blocking and drops the count to 998,
    // leaving room for exactly one more release.
    semaphore.acquire();
    EXPECT_TRUE (semaphore.release());
    EXPECT_FALSE (semaphore.release());
}

TEST (Semaphore, InitialCountIsHonouredAndClamped)
{
    KSemaphore two (2, 5);
    EXPECT_TRUE (two.tryAcquire());
    EXPECT_TRUE (two.tryAcquire());
    EXPECT_FALSE (two.tryAcquire());

    // An initial count above the maximum is clamped to the maximum, so a semaphore built as (10,
    // 3) starts full and rejects the next release.
    KSemaphore over (10, 3);
    EXPECT_EQ (over.count(), 3);
    EXPECT_FALSE (over.release());
}

TEST (Semaphore, AcquireWaitsForARelease)
{
    KSemaphore semaphore (0, 999);
    std::atomic<bool> woke { false };
    std::thread waiter ([&] {
        semaphore.acquire();
        woke = true;
    });
    // The pause gives the waiter time to block in acquire(); it makes it likely, not certain, that
    // the release below is what wakes it.
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    EXPECT_FALSE (woke.load());
    EXPECT_TRUE (semaphore.release());
    waiter.join();
    EXPECT_TRUE (woke.load());
    EXPECT_EQ (semaphore.count(), 0);
}

TEST (Semaphore, ConcurrentReleasesNeverExceedTheMaximum)
{
    // Four releasers race one taker; every accepted release is taken exactly once.
    KSemaphore semaphore (0, 50);
    std::atomic<int> accepted { 0 };
    std::atomic<bool> releasersDone { false };
    std::atomic<int> maximumSeen { 0 };
    std::vector<std::thread> releasers;
    for (int t = 0; t < 4; ++t)
        releasers.emplace_back ([&] {
            for (int i = 0; i < 5000; ++i)
                if (semaphore.release())
                    accepted.fetch_add (1);
        });
    int taken = 0;
    std::thread taker ([&] {
        for (;;)
        {
            // Only the taker thread writes maximumSeen, so a plain load followed by a store is
            // enough to track the largest count it samples.
            const int seen = semaphore.count();
            if (seen > maximumSeen.load())
                maximumSeen = seen;
            if (semaphore.tryAcquire())
                ++taken;
            else if (releasersDone.load())
            {
                // One more try after releasersDone is seen catches releases that landed between
                // the failed tryAcquire above and the flag check; without it, taken could fall
                // short of accepted.
                if (! semaphore.tryAcquire())
                    break;
                ++taken;
            }
        }
    });
    for (auto& r : releasers)
        r.join();
    releasersDone = true;
    taker.join();
    EXPECT_EQ (taken, accepted.load());
    EXPECT_LE (maximumSeen.load(), 50);
    EXPECT_EQ (semaphore.count(), 0);
}

TEST (Platform, TickIsSteadyMilliseconds)
{
    const double first = kse::tickMs();
    std::this_thread::sleep_for (std::chrono::milliseconds (15));
    const double second = kse::tickMs();
    // 14 rather than 15 leaves room for rounding in the tick, and the upper bound catches a clock
    // running in the wrong unit.
    EXPECT_GE (second - first, 14.0);
    EXPECT_LT (second - first, 5000.0);
}

TEST (Platform, OpenFilesLimitIsRaisedAsFarAsAllowed)
{
    rlimit before {};
    ASSERT_EQ (getrlimit (RLIMIT_NOFILE, &before), 0);
    const long result = kse::raiseOpenFilesLimit (kse::config::openFilesLimit);
    rlimit after {};
    ASSERT_EQ (getrlimit (RLIMIT_NOFILE, &after), 0);
    // An unlimited soft limit has no finite value to compare against the returned long, so the
    // check is skipped.
    if (after.rlim_cur != RLIM_INFINITY)
        EXPECT_EQ (result, (long) after.rlim_cur);
    // When the hard limit permits the target, the soft limit must reach at least the target;
    // otherwise it is expected to be raised to the hard limit and stop there.
    const bool hardAllows = before.rlim_max == RLIM_INFINITY || before.rlim_max >= (rlim_t) kse::config::openFilesLimit;
    if (hardAllows)
        EXPECT_GE (result, kse::config::openFilesLimit);
    else
        EXPECT_EQ (after.rlim_cur, before.rlim_max);
    // Never lowered.
    if (before.rlim_cur != RLIM_INFINITY && after.rlim_cur != RLIM_INFINITY)
        EXPECT_GE (after.rlim_cur, before.rlim_cur);
}

TEST (Platform, OwnModulePathIsThisProgram)
{
    const std::string path = kse::ownModulePath();
    ASSERT_FALSE (path.empty());
    // The path must be absolute.
    EXPECT_EQ (path.front(), '/');
    // The engine is linked statically into the test program, so the module is it.
    EXPECT_NE (path.find ("engine_tests"), std::string::npos) << path;
}
