// The debug-build checks of the thread marks (ThreadRole.h): an operation called on
// a thread whose role its mark does not allow stops the program; a thread without a
// role may call anything. Release builds have no checks, and these tests skip there.

#include "EngineThread.h"
#include "KConvolver.h"
#include "KSEDelegate.h"
#include "ThreadRole.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{
#ifdef NDEBUG
constexpr bool checksBuiltIn = false;
#else
constexpr bool checksBuiltIn = true;
#endif

// A convolver with a short response: enough for its marked operations to do work.
struct SetUpConvolver
{
    KConvolver convolver;
    SetUpConvolver()
    {
        const float response[4] = { 1.0f, 0.5f, 0.25f, 0.125f };
        convolver.setup (8, 16, response, 4);
    }
};
} // namespace

TEST (ThreadMarks, AScopedRoleEndsWithItsScope)
{
    if (! checksBuiltIn)
        GTEST_SKIP() << "thread roles exist in debug builds only";
    const kse::ScopedThreadRole outer (kse::ThreadRole::message);
    {
        const kse::ScopedThreadRole inner (kse::ThreadRole::audio);
        EXPECT_EQ (kse::currentThreadRole(), kse::ThreadRole::audio);
    }
    EXPECT_EQ (kse::currentThreadRole(), kse::ThreadRole::message);
}

TEST (ThreadMarks, AnAudioOperationStopsTheProgramOnTheMessageThread)
{
    if (! checksBuiltIn)
        GTEST_SKIP() << "the checks exist in debug builds only";
    SetUpConvolver fixture;
    const kse::ScopedThreadRole role (kse::ThreadRole::message);
    EXPECT_DEATH (fixture.convolver.processSample (1.0f),
                  "KConvolver::processSample.* called on the message thread; its thread mark allows: audio");
}

TEST (ThreadMarks, AMessageOperationStopsTheProgramOnTheAudioThread)
{
    if (! checksBuiltIn)
        GTEST_SKIP() << "the checks exist in debug builds only";
    KConvolver convolver;
    const float response[2] = { 1.0f, 0.5f };
    const kse::ScopedThreadRole role (kse::ThreadRole::audio);
    EXPECT_DEATH (convolver.setup (8, 16, response, 2), "KConvolver::setup.* called on the audio thread; its thread mark allows: message loader");
}

TEST (ThreadMarks, TheEngineThreadMayNotResetAnEffect)
{
    if (! checksBuiltIn)
        GTEST_SKIP() << "the checks exist in debug builds only";
    SetUpConvolver fixture;
    const kse::ScopedThreadRole role (kse::ThreadRole::engine);
    EXPECT_DEATH (fixture.convolver.reset(), "KConvolver::reset.* called on the engine thread");
}

TEST (ThreadMarks, EachRoleMayCallWhatItsMarksAllow)
{
    if (! checksBuiltIn)
        GTEST_SKIP() << "the checks exist in debug builds only";
    SetUpConvolver fixture;
    {
        // [message] includes the loading thread, which runs while processing is suspended.
        const kse::ScopedThreadRole role (kse::ThreadRole::loader);
        const float response[2] = { 1.0f, 0.5f };
        EXPECT_TRUE (fixture.convolver.setup (8, 16, response, 2));
        fixture.convolver.reset();
    }
    {
        const kse::ScopedThreadRole role (kse::ThreadRole::audio);
        EXPECT_FLOAT_EQ (fixture.convolver.processSample (1.0f), 1.0f);
        EXPECT_FLOAT_EQ (fixture.convolver.processSample (0.0f), 0.5f);
    }
    // A thread without a role (this one, now) is not checked.
    EXPECT_EQ (kse::currentThreadRole(), kse::ThreadRole::unknown);
    fixture.convolver.reset();
    EXPECT_FLOAT_EQ (fixture.convolver.processSample (2.0f), 2.0f);
}

TEST (ThreadRoles, TheEngineThreadRunsItsClientsAsTheEngine)
{
    if (! checksBuiltIn)
        GTEST_SKIP() << "thread roles exist in debug builds only";

    class RoleProbe : public KSEThreadClient
    {
    public:
        void threadProc() override
        {
            role.store (kse::currentThreadRole());
            calls.fetch_add (1);
        }
        std::atomic<kse::ThreadRole> role { kse::ThreadRole::unknown };
        std::atomic<int> calls { 0 };
    } probe;

    kse::engine::addClient (&probe);
    kse::engine::wake();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    while (probe.calls.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    kse::engine::removeClient (&probe);

    ASSERT_GT (probe.calls.load(), 0) << "the engine thread never ran the client";
    EXPECT_EQ (probe.role.load(), kse::ThreadRole::engine);
    // The role belongs to the engine thread, not to the one that started it.
    EXPECT_EQ (kse::currentThreadRole(), kse::ThreadRole::unknown);
}
