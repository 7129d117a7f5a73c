// The process-wide engine thread: started by the first live instrument, stopped by
// the last, and never calling into an instrument whose destruction has begun. The
// concurrent tests here are meant to be run under ThreadSanitizer and AddressSanitizer
// too (scripts/test.sh does): a use of a destroyed client is a report there.

#include "EngineThread.h"
#include "KInstrument.h"
#include "Platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

namespace engine = kse::engine;

namespace
{
// Waits (at most a few seconds) until `condition` holds.
template <typename Condition>
bool eventually (Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::microseconds (200));
    }
    return true;
}

// A thread client that records where and when its work runs.
class ProbeClient : public KSEThreadClient
{
public:
    ~ProbeClient() override { destroyed.store (true); }

    void threadProc() override
    {
        if (removed.load() || destroyed.load())
            callsAfterRemoval.fetch_add (1);
        inside.store (true);
        thread = std::this_thread::get_id();
        // Stay a moment so that a removal has a chance to overlap the call.
        for (int i = 0; i < 200; ++i)
            work.fetch_add (1, std::memory_order_relaxed);
        inside.store (false);
        calls.fetch_add (1);
    }

    std::atomic<int> calls { 0 };
    std::atomic<int> callsAfterRemoval { 0 };
    std::atomic<bool> inside { false };
    std::atomic<bool> removed { false };
    std::atomic<bool> destroyed { false };
    std::atomic<int> work { 0 };
    std::atomic<std::thread::id> thread {};
};
} // namespace

TEST (EngineThread, LifecycleWithTwoAndThreeInstruments)
{
    ASSERT_EQ (engine::userCount(), 0);
    ASSERT_FALSE (engine::isRunning());
    const int startsBefore = engine::threadStarts();

    auto first = std::make_unique<KInstrument>();
    EXPECT_TRUE (engine::isRunning());
    EXPECT_EQ (engine::threadStarts(), startsBefore + 1);
    auto second = std::make_unique<KInstrument>();
    EXPECT_EQ (engine::threadStarts(), startsBefore + 1); // still the one thread
    EXPECT_EQ (engine::userCount(), 2);

    first.reset();
    EXPECT_TRUE (engine::isRunning());
    EXPECT_EQ (engine::userCount(), 1);
    // The thread left running still serves passes.
    const long long passes = engine::passCount();
    engine::wake();
    EXPECT_TRUE (eventually ([&] { return engine::passCount() > passes; }));

    second.reset();
    EXPECT_FALSE (engine::isRunning());
    EXPECT_EQ (engine::userCount(), 0);

    auto third = std::make_unique<KInstrument>();
    EXPECT_TRUE (engine::isRunning());
    EXPECT_EQ (engine::threadStarts(), startsBefore + 2); // a new thread
    const long long passesThird = engine::passCount();
    engine::wake();
    EXPECT_TRUE (eventually ([&] { return engine::passCount() > passesThird; }));
    third.reset();
    EXPECT_FALSE (engine::isRunning());
}

TEST (EngineThread, OneWakeCallsEveryClientOnTheEngineThread)
{
    KInstrument anchor; // keeps the engine running
    ProbeClient a, b;
    engine::addClient (&a);
    engine::addClient (&b);
    engine::wake();
    EXPECT_TRUE (eventually ([&] { return a.calls.load() >= 1 && b.calls.load() >= 1; }));
    EXPECT_NE (a.thread.load(), std::this_thread::get_id());
    EXPECT_EQ (a.thread.load(), b.thread.load());
    engine::removeClient (&a);
    engine::removeClient (&b);
    const int callsA = a.calls.load(), callsB = b.calls.load();
    engine::wake();
    const long long passes = engine::passCount();
    engine::wake();
    EXPECT_TRUE (eventually ([&] { return engine::passCount() > passes; }));
    EXPECT_EQ (a.calls.load(), callsA);
    EXPECT_EQ (b.calls.load(), callsB);
}

TEST (EngineThread, NoCallAfterRemovalWhileWakesKeepComing)
{
    // A waker hammers the engine while clients come and go on this thread, as voices
    // keep requesting refills while the user closes instruments. Every removal must
    // wait out a call in progress and prevent any later one; the probes are freed
    // right after removal, so a late call is also a use after free for the sanitizers.
    KInstrument anchor;
    std::atomic<bool> stop { false };
    std::thread waker ([&] {
        while (! stop.load())
        {
            engine::wake();
            std::this_thread::yield();
        }
    });

    int totalCalls = 0, lateCalls = 0;
    ProbeClient survivor; // stays in the list behind the others
    engine::addClient (&survivor);
    for (int round = 0; round < 200; ++round)
    {
        auto probe = std::make_unique<ProbeClient>();
        auto other = std::make_unique<ProbeClient>();
        engine::addClient (probe.get());
        engine::addClient (other.get());
        // Let a few passes happen, then take the probe out in the middle of the list.
        const int before = probe->calls.load();
        eventually ([&] { return probe->calls.load() > before; });
        engine::removeClient (probe.get());
        probe->removed.store (true);
        EXPECT_FALSE (probe->inside.load());
        totalCalls += probe->calls.load();
        lateCalls += probe->callsAfterRemoval.load();
        probe.reset();
        engine::removeClient (other.get());
        other->removed.store (true);
        lateCalls += other->callsAfterRemoval.load();
        other.reset();
    }
    // The survivor kept being served through all the removals ahead of it.
    const int survivorCalls = survivor.calls.load();
    EXPECT_TRUE (eventually ([&] { return survivor.calls.load() > survivorCalls; }));
    engine::removeClient (&survivor);

    stop.store (true);
    waker.join();
    EXPECT_GT (totalCalls, 0);
    EXPECT_EQ (lateCalls, 0);
    EXPECT_EQ (survivor.callsAfterRemoval.load(), 0);
}

TEST (EngineThread, InstrumentsComeAndGoWhileTheEngineRuns)
{
    // Real instruments with streaming on take their lock in every pass; creating and
    // destroying them while passes run must neither race nor touch a freed instrument.
    KInstrument anchor;
    std::atomic<bool> stop { false };
    std::thread waker ([&] {
        while (! stop.load())
        {
            engine::wake();
            std::this_thread::sleep_for (std::chrono::microseconds (50));
        }
    });
    for (int round = 0; round < 15; ++round)
    {
        std::vector<std::unique_ptr<KInstrument>> instruments;
        for (int i = 0; i < 3; ++i)
            instruments.push_back (std::make_unique<KInstrument>());
        const long long passes = engine::passCount();
        EXPECT_TRUE (eventually ([&] { return engine::passCount() > passes + 1; }));
        // Destroy in an order that removes from the middle of the client list.
        instruments[1].reset();
        instruments[0].reset();
        instruments[2].reset();
    }
    stop.store (true);
    waker.join();
    EXPECT_EQ (engine::userCount(), 1);
}

TEST (EngineThread, ThreadProcSkipsWhenNotStreamingOrClosing)
{
    KInstrument instrument;
    // With streaming off the pass must not wait for the lock, even when it is held.
    instrument.record.diskStreaming = 0;
    {
        std::lock_guard<std::mutex> held (instrument.instrumentLock);
        instrument.threadProc(); // would deadlock if it took the lock
    }
    instrument.record.diskStreaming = 1;
    instrument.closing.store (true);
    {
        std::lock_guard<std::mutex> held (instrument.instrumentLock);
        instrument.threadProc();
    }
    instrument.closing.store (false);
    instrument.threadProc(); // streaming and open: takes and releases the lock
    EXPECT_TRUE (instrument.instrumentLock.try_lock());
    instrument.instrumentLock.unlock();
}

TEST (EngineThread, InstrumentsComeAndGoWhileAPassWaitsForALoad)
{
    // Someone holds an instrument's lock (a load swapping its result in, the editor
    // reading the groups); the engine thread's pass then waits on it. Creating and
    // destroying another instrument meanwhile (the user opens or closes a second
    // plug-in) must not wait for that pass: the holder may itself be waiting for the
    // message thread, which would never come back.
    KInstrument loading;
    std::unique_lock<std::mutex> load (loading.instrumentLock);
    const long long passes = engine::passCount();
    engine::wake();
    std::this_thread::sleep_for (std::chrono::milliseconds (20)); // let the pass reach the lock

    std::atomic<bool> done { false };
    std::thread messageThread ([&] {
        auto other = std::make_unique<KInstrument>();
        other.reset();
        done.store (true);
    });
    const bool finishedWhileLoading = eventually ([&] { return done.load(); });
    EXPECT_TRUE (finishedWhileLoading);
    EXPECT_EQ (engine::passCount(), passes); // the pass is still waiting for the lock
    load.unlock();
    messageThread.join();
    EXPECT_TRUE (eventually ([&] { return engine::passCount() > passes; }));
}

TEST (EngineThread, RunsAtTheStreamingPriorityWhereTheSystemAllowsIt)
{
    // Whether this process may take real-time scheduling at all, asked on a thread of
    // its own that ends right after.
    bool allowed = false;
    std::thread probe ([&] { allowed = kse::takeStreamingPriority(); });
    probe.join();

    // The scheduling the engine thread's passes run with, as seen from a pass.
    struct SchedulingProbe : KSEThreadClient
    {
        std::atomic<int> calls { 0 }, policy { -1 }, priority { -1 };
        void threadProc() override
        {
            int p = 0;
            sched_param parameters {};
            if (pthread_getschedparam (pthread_self(), &p, &parameters) == 0)
            {
                policy.store (p);
                priority.store (parameters.sched_priority);
            }
            calls.fetch_add (1);
        }
    } client;
    KInstrument anchor; // keeps the engine running
    engine::addClient (&client);
    engine::wake();
    EXPECT_TRUE (eventually ([&] { return client.calls.load() >= 1; }));
    engine::removeClient (&client);
    EXPECT_EQ (engine::hasStreamingPriority(), allowed);
    if (allowed)
    {
        EXPECT_EQ (client.policy.load(), SCHED_FIFO);
        EXPECT_EQ (client.priority.load(), sched_get_priority_min (SCHED_FIFO));
    }
    else
        EXPECT_NE (client.policy.load(), SCHED_FIFO);
}
