#include "PlayingFixtures.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>

using namespace playing;

namespace
{
struct StreamCase
{
    int sampleRate;      // source rate: the pitch ratio at the root key is rate / 44100
    int interpolation;
    bool sixteenBit;
    int loopMode;
    uint64_t loopStart, loopEnd;
    int frames;          // output samples rendered
};

Output renderCase (const StreamCase& c, bool streaming, uint64_t* staleReads = nullptr)
{
    auto instrument = makeInstrument ({ .streaming = streaming, .sixteenBit = c.sixteenBit, .preloadFrames = 64,
                                        .polyphony = 4, .interpolation = c.interpolation });
    KZone* zone = addZone (*instrument, *instrument->groups[0], wobbleSamples (3000),
                           { .loopMode = c.loopMode, .loopStart = c.loopStart, .loopEnd = c.loopEnd, .sampleRate = c.sampleRate });
    EXPECT_EQ (zone->dataFrameCount(), streaming ? 64 : 3000); // the preload only, or everything
    // Blocks shorter than one half's playing time, each waiting for the refills asked
    // for so far, as an offline render does.
    auto out = render (*instrument, { noteOn (0, 60), noteOn (333, 60, 90) }, c.frames, 32, 2,
                       [&] (int64_t) { EXPECT_TRUE (instrument->waitForStreaming (5000)); });
    if (staleReads != nullptr)
        *staleReads = instrument->staleStreamReads();
    return out;
}
} // namespace

TEST (Streaming, SameOutputAsMemoryAcrossHalfBoundaries)
{
    // Ratios 1.5 and 0.75 keep every position exact in single precision, so the two
    // modes must agree to the bit; 64-frame halves are crossed dozens of times.
    std::vector<StreamCase> cases;
    for (int rate : { 66150, 33075 })
        for (int interpolation : { 0, 1, 2 })
            for (bool sixteenBit : { false, true })
                cases.push_back ({ rate, interpolation, sixteenBit, 0, 0, 0, 1200 });
    // Loops (longer and shorter than a half) at whole-frame steps, where the stream's
    // unrolled loop and the memory voice's jump meet the same frames.
    for (int rate : { 44100, 88200 })
        for (auto loop : { std::pair<uint64_t, uint64_t> { 500, 900 }, { 100, 130 } })
            cases.push_back ({ rate, 0, true, 2, loop.first, loop.second, 3000 });

    for (const auto& c : cases)
    {
        uint64_t stale = 1;
        const auto memory = renderCase (c, false);
        const auto streamed = renderCase (c, true, &stale);
        EXPECT_EQ (stale, 0u);
        float peak = 0.0f;
        for (float v : memory.left())
            peak = std::max (peak, std::abs (v));
        EXPECT_GT (peak, 0.2f);
        size_t firstDifference = memory.left().size();
        for (size_t k = 0; k < memory.left().size(); ++k)
            if (memory.left()[k] != streamed.left()[k] || memory.right()[k] != streamed.right()[k])
            {
                firstDifference = k;
                break;
            }
        EXPECT_EQ (firstDifference, memory.left().size())
            << "rate " << c.sampleRate << " interpolation " << c.interpolation << " 16-bit " << c.sixteenBit << " loop "
            << c.loopStart << "-" << c.loopEnd;
    }
}

TEST (Streaming, StressWithRestartsAndTwoEventWriters)
{
    // Many streaming voices with tiny halves, notes restarting (and stealing) while
    // the engine thread refills, the host's writer on the render thread and the
    // editor's writer (notes and group selections) on another. Meant for
    // ThreadSanitizer: no report, no crash, and the audio stays finite.
    auto instrument = makeInstrument ({ .streaming = true, .sixteenBit = true, .preloadFrames = 48, .polyphony = 24,
                                        .interpolation = KInterpolation::High });
    for (int k = 0; k < 4; ++k)
        addZone (*instrument, *instrument->groups[0], wobbleSamples (4000),
                 { .keyLow = 32 * k, .keyHigh = 32 * k + 31, .rootKey = 32 * k + 16, .loopMode = k % 2 ? 2 : 0,
                   .loopStart = 1000, .loopEnd = 1500 });
    instrument->addGroup ("Second");
    addZone (*instrument, *instrument->groups[1], wobbleSamples (2000), { .loopMode = 2, .loopStart = 10, .loopEnd = 40 });
    instrument->activateGroup (instrument->groups[1].get());

    std::atomic<bool> stop { false };
    std::thread editor ([&]
    {
        uint32_t seed = 7;
        while (! stop.load())
        {
            seed = seed * 1664525u + 1013904223u;
            const uint8_t note = (uint8_t) (seed >> 25);
            instrument->postMidiEvent (0x90, 1, note, 100, 0);
            instrument->postMidiEvent (0x80, 1, note, 0, 0);
            if ((seed & 15) == 0)
                instrument->postSelectGroup ((int) ((seed >> 8) & 1));
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
    });

    std::vector<float> l (64), r (64);
    float* channels[2] = { l.data(), r.data() };
    uint32_t seed = 99;
    bool finite = true;
    for (int block = 0; block < 600; ++block)
    {
        for (int e = 0; e < 6; ++e)
        {
            seed = seed * 1664525u + 1013904223u;
            const uint8_t note = (uint8_t) (seed >> 25);
            instrument->pushMidiEvent ((seed & 3) ? 0x90 : 0x80, 0, note, 110, (int32_t) ((seed >> 8) & 63));
        }
        instrument->renderBlock (channels, 2, 64);
        for (int k = 0; k < 64; ++k)
            finite = finite && std::isfinite (l[(size_t) k]) && std::isfinite (r[(size_t) k]);
        if (block % 50 == 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    stop.store (true);
    editor.join();
    EXPECT_TRUE (finite);
    EXPECT_GT (instrument->streamingPassCount(), 0);
    instrument->stopAllVoices();
    EXPECT_EQ (activeVoices (*instrument), 0);
}

TEST (Streaming, OfflineWaitIsBoundedAndIdleInstrumentsReturnAtOnce)
{
    auto memory = makeInstrument();
    EXPECT_TRUE (memory->waitForStreaming (0));

    auto streaming = makeInstrument ({ .streaming = true, .preloadFrames = 64 });
    addZone (*streaming, *streaming->groups[0], wobbleSamples (5000));
    // The engine thread cannot serve while the instrument's lock is held (as during a
    // load): the wait gives up after its time-out instead of hanging.
    {
        std::lock_guard<std::mutex> lock (streaming->instrumentLock);
        render (*streaming, { noteOn (0, 60) }, 8);
        EXPECT_FALSE (streaming->waitForStreaming (20));
    }
    EXPECT_TRUE (streaming->waitForStreaming (5000));
}

TEST (Streaming, HalvesAlternateAfterThePreload)
{
    auto instrument = makeInstrument ({ .streaming = true, .preloadFrames = 100, .polyphony = 1 });
    addZone (*instrument, *instrument->groups[0], wobbleSamples (5000), { .releaseMs = 1.0f });
    auto* voice = static_cast<KDSVoice*> (instrument->voicePool[0]);
    const auto step = [&] (int frames) { render (*instrument, {}, frames, 16, 2, [&] (int64_t) { instrument->waitForStreaming (5000); }); };

    // A note shorter than the preload never leaves it.
    render (*instrument, { noteOn (0, 60), noteOff (10, 60) }, 20);
    step (180);
    EXPECT_FALSE (voice->isActive());
    EXPECT_EQ (voice->playingHalf(), -1);

    // Frames 100 ... 199 come from half 0, then 1, 0, 1 ...
    render (*instrument, { noteOn (0, 60) }, 99);
    EXPECT_EQ (voice->playingHalf(), -1);
    struct Expect { int frames; int half; uint32_t chunk; };
    for (const Expect e : { Expect { 1, 0, 0 }, Expect { 100, 1, 1 }, Expect { 100, 0, 2 }, Expect { 100, 1, 3 }, Expect { 99, 1, 3 } })
    {
        step (e.frames);
        EXPECT_EQ (voice->playingHalf(), e.half) << voice->streamPosition();
        EXPECT_EQ (voice->playingChunk(), e.chunk) << voice->streamPosition();
    }
    EXPECT_FALSE (voice->hasOutstandingRequest());
    EXPECT_EQ (voice->staleReadCount(), 0u);
}

TEST (Streaming, StolenVoiceStartsItsNoteAsInMemory)
{
    // Polyphony 1: the second note steals the releasing voice, which fades out fast and
    // starts the pending note inside its render, a frame already stepped (the new
    // note's first sample is silent). The streaming voice's stream must start as the
    // memory voice's position does, not a sample behind. Then a steal by another key
    // (another zone), a steal of a voice still held, and a steal after the first half
    // switch. Steps of 3/4 and 5/4 frame keep every position exact, so the two modes
    // must agree to the bit.
    struct StealCase
    {
        int sampleRate;
        int interpolation;
        std::vector<TimedEvent> events;
    };
    const std::vector<TimedEvent> sameKey = { noteOn (0, 60), noteOff (1000, 60), noteOn (1500, 60, 90) };
    const std::vector<TimedEvent> otherKey = { noteOn (0, 60), noteOff (700, 60), noteOn (900, 72, 90) };
    const std::vector<TimedEvent> held = { noteOn (0, 72), noteOn (400, 60, 100), noteOn (2600, 72, 80) };
    std::vector<StealCase> cases;
    for (int rate : { 33075, 55125 })
        for (int interpolation : { 0, 2 })
            for (const auto* events : { &sameKey, &otherKey, &held })
                cases.push_back ({ rate, interpolation, *events });

    for (const auto& c : cases)
    {
        SCOPED_TRACE (::testing::Message() << "rate " << c.sampleRate << " interpolation " << c.interpolation << " stealing note at "
                                           << c.events[2].at);
        Output outs[2];
        for (bool streaming : { false, true })
        {
            auto instrument = makeInstrument ({ .streaming = streaming, .sixteenBit = true, .preloadFrames = 256, .polyphony = 1,
                                                .interpolation = c.interpolation });
            addZone (*instrument, *instrument->groups[0], wobbleSamples (6000),
                     { .keyLow = 0, .keyHigh = 65, .rootKey = 60, .loopMode = 2, .loopStart = 1000, .loopEnd = 1400,
                       .sampleRate = c.sampleRate });
            addZone (*instrument, *instrument->groups[0], wobbleSamples (5000),
                     { .keyLow = 66, .keyHigh = 127, .rootKey = 72, .sampleRate = c.sampleRate });
            outs[streaming ? 1 : 0] = render (*instrument, c.events, 5000, 32, 2,
                                              [&] (int64_t) { EXPECT_TRUE (instrument->waitForStreaming (5000)); });
            EXPECT_EQ (instrument->staleStreamReads(), 0u);
        }
        EXPECT_GT (std::abs (outs[0].left()[4000]) + std::abs (outs[0].left()[4001]), 0.0f);
        size_t first = outs[0].left().size();
        for (size_t k = 0; k < outs[0].left().size() && first == outs[0].left().size(); ++k)
            if (outs[0].left()[k] != outs[1].left()[k] || outs[0].right()[k] != outs[1].right()[k])
                first = k;
        EXPECT_EQ (first, outs[0].left().size()) << "first difference at sample " << first;
    }
}

TEST (Streaming, ALoneNoteIsRefilledWithoutAnyOtherWake)
{
    // Nothing but the note itself wakes the engine here (no other note, no half played
    // out, no offline wait): its first refills must be served on that wake alone. The
    // engine thread runs on another core and may start its pass the moment it is
    // woken, so the wake has to come once the voice counts as playing; many notes give
    // a pass that starts too early its chance to be seen.
    auto instrument = makeInstrument ({ .streaming = true, .preloadFrames = 2048, .polyphony = 1 });
    addZone (*instrument, *instrument->groups[0], wobbleSamples (20000), { .releaseMs = 1.0f });
    auto* voice = static_cast<KDSVoice*> (instrument->voicePool[0]);
    constexpr int notes = 3000;
    int unserved = 0;
    for (int n = 0; n < notes && unserved == 0; ++n)
    {
        render (*instrument, { noteOn (0, 60) }, 1, 1);
        ASSERT_TRUE (voice->isActive());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (500);
        while (voice->hasOutstandingRequest() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        if (voice->hasOutstandingRequest())
            unserved = n + 1;
        // Off and played out within the preload, so that no half asks for more.
        render (*instrument, { noteOff (0, 60) }, 1024, 256);
        ASSERT_FALSE (voice->isActive());
    }
    EXPECT_EQ (unserved, 0) << "note " << unserved << " still waits for its refill";
}
