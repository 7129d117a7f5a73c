// Refills of streaming voices from what a zone keeps (KZoneStream): the stream must be
// the same, to the bit, as reading every frame from the sample file, for short and
// long loops, with and without crossfades, in both storage types; and bad points or a
// sample file that goes away while a zone streams must neither crash nor read outside
// a buffer.

#include "EngineThread.h"
#include "KZoneStream.h"
#include "PlayingFixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

using namespace playing;

namespace
{
// Turns keeping off for one scope (the refills then read the file for every pass).
struct DirectReads
{
    DirectReads() { KZoneStream::setKeeping (false); }
    ~DirectReads() { KZoneStream::setKeeping (true); }
};

// The frame after the preload, as a streaming voice starts its stream.
uint64_t streamStart (const KZone& zone)
{
    const auto& r = zone.record;
    uint64_t next = r.sampleStart + (uint64_t) zone.preloadFrames;
    if (r.loopMode > 1 && next > r.loopEnd && r.loopEnd > r.loopStart)
        next = r.loopStart + (next - r.loopEnd) % (r.loopEnd - r.loopStart);
    return next;
}

struct LoopCase
{
    uint64_t loopStart, loopLength;
    int crossfade; // the record's code: 0 none, 1 4800 frames
    bool sixteenBit;
    int channels;
};

// Reads `halves` consecutive stream halves; each element is one half's bytes.
std::vector<std::vector<uint8_t>> readHalves (KZone& zone, int halves, std::vector<uint64_t>& starts)
{
    std::vector<std::vector<uint8_t>> out;
    const size_t samples = (size_t) zone.preloadFrames * (size_t) zone.channelCount();
    uint64_t at = streamStart (zone);
    starts.clear();
    for (int h = 0; h < halves; ++h)
    {
        starts.push_back (at);
        std::vector<uint8_t> bytes;
        if (zone.sixteenBit)
        {
            std::vector<int16_t> half (samples, 7);
            at = zone.readStream (at, half.data());
            bytes.resize (samples * 2);
            std::memcpy (bytes.data(), half.data(), bytes.size());
        }
        else
        {
            std::vector<float> half (samples, 7.0f);
            at = zone.readStream (at, half.data());
            bytes.resize (samples * 4);
            std::memcpy (bytes.data(), half.data(), bytes.size());
        }
        out.push_back (std::move (bytes));
    }
    starts.push_back (at);
    return out;
}
} // namespace

TEST (StreamRefills, KeptLoopsGiveTheSameStreamAsFileReadsOverManyHalves)
{
    constexpr int sampleFrames = 6000, halfFrames = 700, halves = 30;
    std::vector<LoopCase> cases;
    for (bool sixteenBit : { true, false })
        for (int crossfade : { 0, 1 })
            for (uint64_t length : { 1u, 2u, 37u, 290u, 699u, 700u, 701u, 2500u })
                cases.push_back ({ 5400 - length, length, crossfade, sixteenBit, 2 });
    // Mono, a loop starting early enough for real crossfade material, and a loop of
    // the whole sample.
    cases.push_back ({ 5000, 300, 1, true, 1 });
    cases.push_back ({ 4900, 300, 1, false, 2 });
    cases.push_back ({ 4900, 999, 1, true, 2 });
    cases.push_back ({ 0, sampleFrames - 1, 0, true, 2 });

    for (const auto& c : cases)
    {
        SCOPED_TRACE (::testing::Message() << "loop " << c.loopStart << "+" << c.loopLength << " crossfade " << c.crossfade
                                           << (c.sixteenBit ? " 16-bit " : " float ") << c.channels << " ch");
        auto instrument = makeInstrument ({ .streaming = true, .sixteenBit = c.sixteenBit, .preloadFrames = halfFrames });
        auto samples = wobbleSamples (sampleFrames);
        if (c.channels == 1)
            samples.resize (sampleFrames);
        KZone* zone = addZone (*instrument, *instrument->groups[0], samples,
                               { .loopMode = KLoopMode::Loop, .loopStart = c.loopStart, .loopEnd = c.loopStart + c.loopLength,
                                 .channels = c.channels });
        ASSERT_NE (zone, nullptr);
        zone->record.loopCrossfade = c.crossfade;
        zone->clampPoints();

        std::vector<uint64_t> keptStarts, directStarts;
        const auto kept = readHalves (*zone, halves, keptStarts);
        EXPECT_TRUE (zone->source->isOpen()); // refills keep the file open
        {
            DirectReads direct;
            const auto fromFile = readHalves (*zone, halves, directStarts);
            EXPECT_FALSE (zone->source->isOpen());
            ASSERT_EQ (keptStarts, directStarts);
            for (int h = 0; h < halves; ++h)
                ASSERT_TRUE (kept[(size_t) h] == fromFile[(size_t) h]) << "half " << h;
        }
        if (c.loopLength <= halfFrames)
            EXPECT_GT (zone->keptStreamBytes(), 0u);

        // Without a crossfade the stream is the sample in memory with the loop
        // unrolled: frame after frame up to the loop end, then back to the loop start.
        if (c.crossfade == 0)
        {
            auto memory = makeInstrument ({ .streaming = false, .sixteenBit = c.sixteenBit });
            KZone* whole = addZone (*memory, *memory->groups[0], samples, { .channels = c.channels });
            ASSERT_NE (whole, nullptr);
            uint64_t frame = keptStarts.front();
            const uint64_t loopEnd = zone->record.loopEnd, loopStart = zone->record.loopStart;
            for (int h = 0; h < halves; ++h)
                for (int i = 0; i < halfFrames; ++i)
                {
                    float expectedLeft, expectedRight, left, right;
                    whole->frameAt ((int64_t) frame, expectedLeft, expectedRight);
                    const size_t at = (size_t) i * (size_t) c.channels;
                    const auto value = [&] (size_t k) {
                        if (c.sixteenBit)
                        {
                            int16_t v;
                            std::memcpy (&v, kept[(size_t) h].data() + 2 * k, 2);
                            return (float) v / 32768.0f;
                        }
                        float v;
                        std::memcpy (&v, kept[(size_t) h].data() + 4 * k, 4);
                        return v;
                    };
                    left = value (at);
                    right = c.channels == 2 ? value (at + 1) : left;
                    ASSERT_EQ (left, expectedLeft) << "half " << h << " frame " << i << " file frame " << frame;
                    ASSERT_EQ (right, expectedRight) << "half " << h << " frame " << i;
                    if (++frame == loopEnd)
                        frame = loopStart;
                }
        }
    }
}

namespace
{
// A small piano-like instrument: 32 kHz samples played at 44.1 kHz, short and long
// loops, an 8 ms attack, a long decay toward -100 dB and a 1.2 s release, one zone per
// key range, optionally with loop crossfades. Enough voices that no note is stolen.
std::unique_ptr<KInstrument> pianoLike (bool streaming, int sourceRate, int crossfade, int interpolation)
{
    auto instrument = makeInstrument ({ .streaming = streaming, .sixteenBit = true, .preloadFrames = 512, .polyphony = 96,
                                        .interpolation = interpolation });
    struct Plan { int frames; uint64_t loop; };
    const Plan plans[] = { { 12000, 9000 }, { 9000, 2900 }, { 6000, 290 }, { 5000, 60 }, { 4000, 7 } };
    for (int k = 0; k < 5; ++k)
    {
        const auto& p = plans[k];
        const uint64_t loopEnd = (uint64_t) p.frames - 100;
        KZone* zone = addZone (*instrument, *instrument->groups[0], wobbleSamples (p.frames),
                               { .keyLow = 36 + 12 * k, .keyHigh = 47 + 12 * k, .rootKey = 40 + 12 * k, .loopMode = KLoopMode::Loop,
                                 .loopStart = loopEnd - p.loop, .loopEnd = loopEnd, .sampleRate = sourceRate, .releaseMs = 1200.0f });
        zone->record.attackMs = 8.0f;
        zone->record.decayMs = 4000.0f;
        zone->record.sustainDb = -100.0f;
        zone->record.loopCrossfade = crossfade;
        zone->clampPoints();
        zone->updateCoefficients();
    }
    return instrument;
}

// Overlapping notes over all zones, some released while others start: every voice
// state, loop turns of every loop, releases through loop turns.
std::vector<TimedEvent> densePhrase (bool rootsOnly)
{
    std::vector<TimedEvent> events;
    for (int n = 0; n < 60; ++n)
    {
        const int zone = (n * 3) % 5;
        const int key = rootsOnly ? 40 + 12 * zone + ((n % 4 == 0) ? 0 : 0) : 36 + 12 * zone + (n * 7) % 12;
        const int64_t at = n * 700;
        events.push_back (noteOn (at, key, 60 + n % 60));
        events.push_back (noteOff (at + 3000 + (n % 5) * 900, key));
    }
    std::stable_sort (events.begin(), events.end(), [] (const TimedEvent& a, const TimedEvent& b) { return a.at < b.at; });
    return events;
}

// Whether the zone's file is open, read as the engine thread writes it: under the lock.
bool fileOpen (KInstrument& instrument, const KZone& zone)
{
    std::lock_guard<std::mutex> lock (instrument.instrumentLock);
    return zone.source->isOpen();
}

// An offline render: blocks shorter than any stream half lasts here, each waiting for
// the refills asked for so far.
Output renderOffline (KInstrument& instrument, const std::vector<TimedEvent>& events, int64_t frames)
{
    return render (instrument, events, frames, 64, 2, [&] (int64_t) { EXPECT_TRUE (instrument.waitForStreaming (5000)); });
}
} // namespace

TEST (StreamRefills, RealisticInstrumentRendersTheSameWithKeptLoopsAsWithFileReads)
{
    for (int crossfade : { 0, 1 })
        for (int interpolation : { 0, 2 })
        {
            SCOPED_TRACE (::testing::Message() << "crossfade " << crossfade << " interpolation " << interpolation);
            const auto events = densePhrase (false);
            auto kept = pianoLike (true, 32000, crossfade, interpolation);
            const auto keptOut = renderOffline (*kept, events, 50000);
            EXPECT_EQ (kept->staleStreamReads(), 0u);
            Output directOut;
            {
                DirectReads direct;
                auto fromFile = pianoLike (true, 32000, crossfade, interpolation);
                directOut = renderOffline (*fromFile, events, 50000);
                EXPECT_EQ (fromFile->staleStreamReads(), 0u);
            }
            float peak = 0.0f;
            for (float v : keptOut.left())
                peak = std::max (peak, std::abs (v));
            EXPECT_GT (peak, 0.01f);
            ASSERT_TRUE (keptOut.left() == directOut.left());
            ASSERT_TRUE (keptOut.right() == directOut.right());
        }
}

TEST (StreamRefills, RealisticInstrumentStreamedSoundsAsInMemoryAtWholeFrameSteps)
{
    // Source and engine at the same rate and notes on the root keys: every position is
    // a whole frame, where the stream's unrolled loop and the memory voice's jump to
    // the loop start meet the same frames, so both modes agree to the bit.
    for (int interpolation : { 0, 1, 2 })
    {
        SCOPED_TRACE (interpolation);
        const auto events = densePhrase (true);
        auto streamed = pianoLike (true, 44100, 0, interpolation);
        auto memory = pianoLike (false, 44100, 0, interpolation);
        const auto streamedOut = renderOffline (*streamed, events, 50000);
        const auto memoryOut = renderOffline (*memory, events, 50000);
        EXPECT_EQ (streamed->staleStreamReads(), 0u);
        ASSERT_TRUE (streamedOut.left() == memoryOut.left());
        ASSERT_TRUE (streamedOut.right() == memoryOut.right());
    }
}

TEST (StreamRefills, BadPointsPlayWhatExistsWithoutReadingOutsideBuffers)
{
    // Points as a stored record or an edit may leave them (set after the clamping).
    struct BadCase
    {
        const char* name;
        uint64_t sampleEnd, loopStart, loopEnd;
    };
    constexpr uint64_t frames = 3000;
    const BadCase cases[] = {
        { "loop of one frame", frames - 1, 2000, 2001 },
        { "loop of the whole sample", frames - 1, 0, frames - 1 },
        { "loop end beyond the sample", frames - 1, 2500, frames + 700 },
        { "loop beyond the sample", frames - 1, frames + 10, frames + 400 },
        { "sample end before the loop end", 1500, 1000, 2500 },
    };
    for (const auto& c : cases)
        for (bool streaming : { true, false })
            for (bool sixteenBit : { true, false })
            {
                SCOPED_TRACE (::testing::Message() << c.name << (streaming ? " streaming" : " memory") << (sixteenBit ? " 16-bit" : " float"));
                const auto play = [&] {
                    auto instrument = makeInstrument ({ .streaming = streaming, .sixteenBit = sixteenBit, .preloadFrames = 256,
                                                        .interpolation = KInterpolation::High });
                    KZone* zone = addZone (*instrument, *instrument->groups[0], wobbleSamples ((int) frames),
                                           { .loopMode = KLoopMode::Loop, .loopStart = 10, .loopEnd = 20 });
                    zone->record.sampleEnd = c.sampleEnd;
                    zone->record.loopStart = c.loopStart;
                    zone->record.loopEnd = c.loopEnd;
                    auto out = renderOffline (*instrument, { noteOn (0, 60), noteOn (100, 67), noteOff (9000, 60) }, 12000);
                    for (size_t k = 0; k < out.left().size(); ++k)
                        if (! std::isfinite (out.left()[k]) || std::abs (out.left()[k]) > 4.0f)
                        {
                            ADD_FAILURE() << "sample " << k << " is " << out.left()[k];
                            break;
                        }
                    return out;
                };
                const auto kept = play();
                if (streaming)
                {
                    DirectReads direct;
                    const auto fromFile = play();
                    EXPECT_TRUE (kept.left() == fromFile.left());
                }
            }
}

TEST (StreamRefills, ZoneWhoseFileGoesAwayWhileStreamingGoesSilent)
{
    for (bool truncate : { false, true })
    {
        SCOPED_TRACE (truncate ? "file cut short" : "file deleted");
        auto instrument = makeInstrument ({ .streaming = true, .sixteenBit = true, .preloadFrames = 256, .polyphony = 2 });
        // Long and unlooped, so nothing beyond the preload is kept in memory.
        KZone* zone = addZone (*instrument, *instrument->groups[0], constantSamples (0.5f, 40000), { .releaseMs = 1.0f });
        ASSERT_NE (zone, nullptr);
        const std::string path = zone->source->path();
        render (*instrument, { noteOn (0, 60) }, 1);
        const auto step = [&] (int frames) { return renderOffline (*instrument, {}, frames); };
        auto before = step (2000);
        EXPECT_EQ (before.left().back(), before.left()[1000]); // steady, from the file
        EXPECT_GT (before.left().back(), 0.0f);

        if (truncate)
            std::filesystem::resize_file (path, 44 + 4 * 3000); // the open file now ends early
        else
            std::filesystem::remove (path);
        // The file kept open still serves a deleted file; once closed (as the idle
        // sweep does), it cannot be opened again.
        {
            std::lock_guard<std::mutex> lock (instrument->instrumentLock);
            EXPECT_TRUE (zone->closeIdleStreamFile (zone->lastAccess + 10.0, 0.0));
        }
        const auto after = step (6000);
        for (float v : after.left())
            ASSERT_TRUE (std::isfinite (v) && std::abs (v) <= 1.0f);
        if (! truncate)
        {
            // Two halves later every frame read from the vanished file is silence.
            for (size_t k = 1000; k < after.left().size(); ++k)
                ASSERT_EQ (after.left()[k], 0.0f) << k;
        }
        instrument->stopAllVoices();
    }
}

TEST (StreamRefills, IdleSweepClosesFilesNoVoicePlays)
{
    auto instrument = makeInstrument ({ .streaming = true, .sixteenBit = true, .preloadFrames = 128, .polyphony = 2 });
    KZone* zone = addZone (*instrument, *instrument->groups[0], wobbleSamples (20000), { .releaseMs = 1.0f });
    EXPECT_FALSE (fileOpen (*instrument, *zone)); // the preload closes it
    render (*instrument, { noteOn (0, 60) }, 1);
    renderOffline (*instrument, {}, 1000);
    EXPECT_TRUE (fileOpen (*instrument, *zone)); // refills keep it open while the note plays
    {
        // Playing: even long unread, the file stays open.
        std::lock_guard<std::mutex> lock (instrument->instrumentLock);
        zone->lastAccess -= 10000.0;
    }
    // A pass runs the sweep at most every 250 ms; keep the engine busy meanwhile.
    const auto sweepSoon = [&] {
        for (int k = 0; k < 40; ++k)
        {
            kse::engine::wake();
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    };
    sweepSoon();
    EXPECT_TRUE (fileOpen (*instrument, *zone));
    render (*instrument, { noteOff (0, 60) }, 2000);
    EXPECT_EQ (activeVoices (*instrument), 0);
    {
        std::lock_guard<std::mutex> lock (instrument->instrumentLock);
        zone->lastAccess -= 10000.0;
    }
    sweepSoon();
    EXPECT_FALSE (fileOpen (*instrument, *zone));
}

TEST (StreamRefills, OfflineWaitReturnsOnceTheEngineHasWrittenEveryHalf)
{
    // Many voices asking at once: the wait ends when the pass that wrote the last half
    // signals it, and nothing is left outstanding then.
    auto instrument = makeInstrument ({ .streaming = true, .sixteenBit = false, .preloadFrames = 64, .polyphony = 32 });
    addZone (*instrument, *instrument->groups[0], wobbleSamples (20000), { .loopMode = KLoopMode::Loop, .loopStart = 3000, .loopEnd = 9000 });
    std::vector<TimedEvent> notes;
    for (int n = 0; n < 32; ++n)
        notes.push_back (noteOn (n, 40 + n));
    const auto out = render (*instrument, notes, 4000, 32, 2, [&] (int64_t) {
        ASSERT_TRUE (instrument->waitForStreaming (5000));
        for (auto* voice : instrument->voicePool)
            ASSERT_FALSE (voice->isActive() && static_cast<KDSVoice*> (voice)->hasOutstandingRequest());
    });
    EXPECT_EQ (instrument->staleStreamReads(), 0u);
    EXPECT_EQ (activeVoices (*instrument), 32);
}

// The velocity moves the start on: sampleStartVelocityFrames at velocity 127, in
// proportion below, kept within the sample (a looping zone: before the loop's end)
// and, streamed, within three quarters of the preload; streamed and in memory play
// the same frames.
TEST (StreamRefills, VelocityMovesTheStartOnInMemoryAndStreamed)
{
    // Each frame its own value: what plays says where the note started.
    const auto ramp = rampSamples (6000, 8192.0f);
    constexpr int preload = 1024;
    struct Case
    {
        int velocity;
        float perVelocity;
        int loopMode;
        double memoryStart, streamedStart; // frames after the zone's start (100)
    };
    const Case cases[] = {
        { 127, 508.0f, 0, 508, 508 },        // the whole amount at 127
        { 64, 508.0f, 0, 256, 256 },         // in proportion below
        { 127, 0.0f, 0, 0, 0 },              // none
        { 127, -300.0f, 0, 0, 0 },           // never before the start
        { 127, 1.0e6f, 0, 5898, 768 },       // before the sample's last frame; the preload's three quarters
        { 127, 3000.0f, 2, 1899, 768 },      // a loop ending at frame 2000
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (::testing::Message() << "velocity " << c.velocity << ", " << c.perVelocity << " frames, loop mode " << c.loopMode);
        std::vector<float> played[2];
        for (const bool streaming : { false, true })
        {
            const auto make = [&] {
                auto instrument = makeInstrument ({ .streaming = streaming, .preloadFrames = preload, .polyphony = 2 });
                KZone* zone = addZone (*instrument, *instrument->groups[0], ramp,
                                       { .loopMode = c.loopMode, .loopStart = c.loopMode != 0 ? 1000u : 0u, .loopEnd = c.loopMode != 0 ? 2000u : 0u });
                zone->record.sampleStart = 100;
                zone->record.sampleStartVelocityFrames = c.perVelocity;
                zone->clampPoints();
                return std::make_pair (std::move (instrument), zone);
            };
            {
                auto [instrument, zone] = make();
                KVoice& voice = *instrument->voicePool[0];
                ASSERT_TRUE (voice.start (zone, 60, (uint8_t) c.velocity, 0));
                EXPECT_EQ (voice.playPosition(), 100.0 + (streaming ? c.streamedStart : c.memoryStart));
            }
            auto [instrument, zone] = make();
            const auto out = renderOffline (*instrument, { noteOn (0, 60, c.velocity) }, 2000);
            EXPECT_EQ (instrument->staleStreamReads(), 0u);
            played[streaming ? 1 : 0] = out.left();
        }
        if (c.memoryStart == c.streamedStart)
            EXPECT_TRUE (played[0] == played[1]) << "streamed and in memory play the same frames";
        // At velocity 127 the voice's gain is 1: the first sample is the start frame's own.
        if (c.velocity == 127 && c.memoryStart < 5000)
            EXPECT_FLOAT_EQ (played[0][0], (float) (100.0 + c.memoryStart + 1.0) / 8192.0f);
    }
}
