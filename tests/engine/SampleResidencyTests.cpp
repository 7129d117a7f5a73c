// Giving back the samples of zones that have not played since the load, and taking
// them back when a note asks: the note must sound exactly as without the purge, the
// memory must follow, and a sample file gone meanwhile must leave silence, not noise.

#include "PlayingFixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace playing;

namespace
{
constexpr int sampleFrames = 3 * 44100;

// Two zones of three seconds: keys below 60 play the first, 60 and above the second
// (its root key 60, so note 60 plays it at its own rate).
struct TwoZones
{
    std::unique_ptr<KInstrument> instrument;
    KZone* low = nullptr;
    KZone* high = nullptr;

    explicit TwoZones (bool streaming = false)
        : instrument (makeInstrument ({ .streaming = streaming, .sixteenBit = true, .preloadFrames = 4096, .polyphony = 4 }))
    {
        low = addZone (*instrument, *instrument->groups[0], wobbleSamples (sampleFrames), { .keyLow = 0, .keyHigh = 59, .rootKey = 48 });
        high = addZone (*instrument, *instrument->groups[0], wobbleSamples (sampleFrames), { .keyLow = 60, .keyHigh = 127, .rootKey = 60 });
    }
};

// Renders silent blocks until the engine thread and the audio thread are done with
// what was asked (as a host's blocks keep coming); the frames rendered, or -1 after
// five seconds.
int64_t settle (KInstrument& instrument)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (5);
    int64_t frames = 0;
    while (instrument.sampleResidencyBusy())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        render (instrument, {}, 64);
        frames += 64;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return frames;
}

// Before a block: whatever the engine thread has to prepare is ready for the block to
// take (as a fast engine thread would have it).
void serveBeforeEachBlock (TwoZones& z)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (5);
    while (z.instrument->sampleResidencyBusy() && ! z.low->hasOffer() && ! z.high->hasOffer()
           && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::microseconds (200));
}
} // namespace

TEST (SampleResidency, PurgeKeepsPlayedZonesAndANoteOnAPurgedOneSoundsAsBefore)
{
    TwoZones purged, untouched;
    const size_t wholeBytes = (size_t) sampleFrames * 2 * sizeof (int16_t);
    ASSERT_EQ (purged.high->memoryBytes(), wholeBytes);

    // The low zone plays; then the purge.
    const std::vector<TimedEvent> first = { noteOn (0, 50), noteOff (3000, 50) };
    const Output lowBefore = render (*purged.instrument, first, 20000);
    render (*untouched.instrument, first, 20000);
    const int64_t processBefore = KZone::processMemoryBytes();
    purged.instrument->purgeUnusedSamples();
    const int64_t settled = settle (*purged.instrument);
    ASSERT_GE (settled, 0);
    render (*untouched.instrument, {}, settled);

    const size_t keptBytes = (size_t) purged.high->purgeKeepFrames() * 2 * sizeof (int16_t);
    EXPECT_EQ (purged.high->purgeKeepFrames(), 44100); // a second of the sample
    purged.low->record.sampleStart = 50000;                 // a second from where notes start
    EXPECT_EQ (purged.low->purgeKeepFrames(), 94100);
    purged.low->record.sampleStart = 0;
    EXPECT_EQ (purged.high->residency(), KZone::Residency::purged);
    EXPECT_EQ (purged.high->memoryBytes(), keptBytes);
    EXPECT_EQ (purged.low->residency(), KZone::Residency::whole);
    EXPECT_EQ (purged.low->memoryBytes(), wholeBytes);
    EXPECT_EQ (processBefore - KZone::processMemoryBytes(), (int64_t) (wholeBytes - keptBytes));
    EXPECT_GT (std::abs (lowBefore.left()[1000]), 0.0f);

    // A second purge finds nothing more to give back.
    purged.instrument->purgeUnusedSamples();
    const int64_t settledAgain = settle (*purged.instrument);
    ASSERT_GE (settledAgain, 0);
    render (*untouched.instrument, {}, settledAgain);
    EXPECT_EQ (purged.low->memoryBytes(), wholeBytes);

    // Two seconds of the high zone: past its kept second, into what is read again.
    const std::vector<TimedEvent> second = { noteOn (0, 60), noteOn (700, 72, 90), noteOff (80000, 60) };
    const Output after = render (*purged.instrument, second, 2 * 44100, 64, 2, [&] (int64_t) { serveBeforeEachBlock (purged); });
    const Output reference = render (*untouched.instrument, second, 2 * 44100, 64);
    EXPECT_EQ (purged.high->residency(), KZone::Residency::whole);
    EXPECT_EQ (purged.high->memoryBytes(), wholeBytes);
    size_t firstDifference = after.left().size();
    for (size_t k = 0; k < after.left().size() && firstDifference == after.left().size(); ++k)
        if (after.left()[k] != reference.left()[k] || after.right()[k] != reference.right()[k])
            firstDifference = k;
    EXPECT_EQ (firstDifference, after.left().size()) << "first difference at sample " << firstDifference;
    EXPECT_GT (std::abs (after.left()[60000]), 0.0f);
    ASSERT_GE (settle (*purged.instrument), 0);
}

TEST (SampleResidency, StreamingInstrumentsAndZonesWhoseFileWentAway)
{
    // A streaming instrument holds its preloads only: nothing to give back.
    {
        TwoZones streamed (true);
        const size_t before = streamed.high->memoryBytes();
        streamed.instrument->purgeUnusedSamples();
        ASSERT_GE (settle (*streamed.instrument), 0);
        EXPECT_EQ (streamed.high->memoryBytes(), before);
        EXPECT_EQ (streamed.high->residency(), KZone::Residency::whole);
    }
    // The sample file of a purged zone is deleted: the note plays its kept second,
    // then silence.
    TwoZones purged;
    purged.instrument->purgeUnusedSamples();
    ASSERT_GE (settle (*purged.instrument), 0);
    ASSERT_EQ (purged.high->residency(), KZone::Residency::purged);
    ASSERT_EQ (std::remove (purged.high->source->path().c_str()), 0);
    const Output out = render (*purged.instrument, { noteOn (0, 60) }, 2 * 44100, 64, 2,
                               [&] (int64_t) { serveBeforeEachBlock (purged); });
    EXPECT_EQ (purged.high->residency(), KZone::Residency::whole);
    const int64_t kept = purged.high->purgeKeepFrames();
    float keptPeak = 0.0f, afterPeak = 0.0f;
    for (int64_t k = 0; k < (int64_t) out.left().size(); ++k)
    {
        const float v = std::max (std::abs (out.left()[(size_t) k]), std::abs (out.right()[(size_t) k]));
        if (k < kept - 4)
            keptPeak = std::max (keptPeak, v);
        else if (k > kept + 4)
            afterPeak = std::max (afterPeak, v);
    }
    EXPECT_GT (keptPeak, 0.1f);
    EXPECT_EQ (afterPeak, 0.0f);
}
