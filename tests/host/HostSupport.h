#pragma once
// What the host test's parts share: waiting on the message thread, and finding the
// plug-in's own state block inside what a host saved.

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <vector>

// Runs the message loop for about this long.
inline void pump (int milliseconds) { juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds); }

namespace juce
{
// JUCE's own (juce_linux_Messaging.cpp): one pass over what is pending; false when
// nothing was.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

// Runs everything already pending on the message thread (X events, and the messages
// their handling posts) and returns once nothing is.
inline void drainMessages()
{
    for (int pass = 0; pass < 10000 && juce::dispatchNextMessageOnSystemQueue (true); ++pass)
    {
    }
}

// Runs the message loop until `done` holds, at most `timeoutMs`; false when it never held.
inline bool waitFor (const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! done())
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        pump (10);
    }
    return true;
}

// Defined in HostTest.cpp: the plug-in's own state block candidates inside what a
// host saved (raw, and every long base64 token decoded).
std::vector<juce::MemoryBlock> stateCandidates (const juce::MemoryBlock& saved);
