// A zone's sample data: opening, whole samples and preloads, point clamping, streaming
// reads with unrolled and crossfaded loops, and frames for voices.
#include "FileFixtures.h"
#include "KInstrument.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace fixtures;

namespace
{
void setStorage (KInstrument& instrument, bool streaming, bool sixteenBit, int preload)
{
    instrument.record.diskStreaming = streaming ? 1 : 0;
    instrument.record.sixteenBit = sixteenBit ? 1 : 0;
    instrument.record.preloadFrames = preload;
}

// Mono 16-bit ramp: frame i holds i (so float frame i is i / 32768).
std::vector<int32_t> ramp (int frames)
{
    std::vector<int32_t> samples ((size_t) frames);
    for (int i = 0; i < frames; ++i)
        samples[(size_t) i] = i;
    return samples;
}

float rampValue (int64_t frame) { return (float) frame / 32768.0f; }
} // namespace

TEST (ZoneSamples, OpenSoundTakesPointsAndDefaultsFromTheFile)
{
    TempDir dir;
    writeWav (dir.file ("looped.wav"), 1, 16, ramp (100), { { "smpl", smplPayload (200, { { 10, 90 } }) } });
    KInstrument instrument;
    setStorage (instrument, false, true, 64);
    KZone zone (instrument);
    zone.record.attackMs = 5.0f;
    ASSERT_TRUE (zone.openSound (dir.file ("looped.wav"), nullptr, 0));
    EXPECT_TRUE (zone.loaded);
    EXPECT_TRUE (zone.mono);
    EXPECT_EQ (zone.record.sampleEnd, 99u);
    EXPECT_EQ (zone.record.loopMode, KLoopMode::Loop);
    EXPECT_EQ (zone.record.loopStart, 10u);
    EXPECT_EQ (zone.record.loopEnd, 90u);
    EXPECT_EQ (zone.record.rootKey, -56); // the unity note taken as a signed byte
    EXPECT_EQ (zone.record.attackMs, 0.0f);
    EXPECT_EQ (zone.record.releaseMs, 100.0f);
    // Memory mode: the whole sample, and the file is closed again.
    EXPECT_EQ (zone.dataFrameCount(), 100);
    EXPECT_FALSE (zone.source->isOpen());
    float left, right;
    zone.frameAt (42, left, right);
    EXPECT_EQ (left, rampValue (42));
    EXPECT_EQ (right, left);
    zone.frameAt (1000, left, right);
    EXPECT_EQ (left, rampValue (99));
    zone.frameAt (-3, left, right);
    EXPECT_EQ (left, 0.0f);

    // A second source keeps the zone's own settings but takes the new points.
    writeWav (dir.file ("plain.wav"), 2, 24, std::vector<int32_t> (40, 4096));
    zone.record.loopMode = KLoopMode::OneShot;
    zone.record.releaseMs = 7.0f;
    ASSERT_TRUE (zone.openSound (dir.file ("plain.wav"), nullptr, 0));
    EXPECT_FALSE (zone.mono);
    EXPECT_EQ (zone.record.loopMode, KLoopMode::OneShot);
    EXPECT_EQ (zone.record.releaseMs, 7.0f);
    EXPECT_EQ (zone.record.loopStart, 0u);
    EXPECT_EQ (zone.record.loopEnd, 19u);
    zone.frameAt (3, left, right);
    EXPECT_EQ (left, 16.0f / 32768.0f);
    EXPECT_EQ (right, left);

    // A missing file leaves the zone without data.
    EXPECT_FALSE (zone.openSound (dir.file ("missing.wav"), nullptr, 0));
    EXPECT_FALSE (zone.loaded);
    EXPECT_EQ (zone.dataFrameCount(), 0);
    zone.frameAt (0, left, right);
    EXPECT_EQ (left, 0.0f);
}

TEST (ZoneSamples, OneFrameSampleThroughClampPoints)
{
    TempDir dir;
    writeWav (dir.file ("one.wav"), 1, 16, { 1000 });
    for (bool streaming : { false, true })
    {
        SCOPED_TRACE (streaming);
        KInstrument instrument;
        setStorage (instrument, streaming, true, 16);
        KZone zone (instrument);
        ASSERT_TRUE (zone.openSound (dir.file ("one.wav"), nullptr, 0));
        std::memset (&zone.record, 0, sizeof (zone.record)); // the stored points are all 0
        zone.clampPoints();
        EXPECT_EQ (zone.record.sampleEnd, 1u);
        EXPECT_EQ (zone.record.sampleStart, 0u);
        EXPECT_EQ (zone.record.loopEnd, 1u);
        EXPECT_EQ (zone.record.loopStart, 0u);
        // Memory zones clamp the index to the sample, so index 1 still reads frame 0;
        // a streaming zone's preload holds the frame and then zeros.
        float left, right;
        zone.frameAt (1, left, right);
        EXPECT_EQ (left, streaming ? 0.0f : 1000.0f / 32768.0f);
        zone.frameAt (0, left, right);
        EXPECT_EQ (left, 1000.0f / 32768.0f);
    }
}

TEST (ZoneSamples, ClampPointsBringsStoredPointsIntoTheSample)
{
    TempDir dir;
    writeWav (dir.file ("s.wav"), 1, 16, ramp (100));
    KInstrument instrument;
    setStorage (instrument, false, false, 16);
    KZone zone (instrument);
    ASSERT_TRUE (zone.openSound (dir.file ("s.wav"), nullptr, 0));
    zone.record.sampleStart = 500;
    zone.record.sampleEnd = 1000;
    zone.record.loopStart = 3;
    zone.record.loopEnd = 2000;
    zone.clampPoints();
    EXPECT_EQ (zone.record.sampleEnd, 99u);
    EXPECT_EQ (zone.record.sampleStart, 98u);
    EXPECT_EQ (zone.record.loopEnd, 99u);
    EXPECT_EQ (zone.record.loopStart, 98u);
}

TEST (ZoneSamples, PreloadLongerThanTheSampleIsPaddedWithZeros)
{
    TempDir dir;
    std::vector<int32_t> stereo;
    for (int i = 0; i < 10; ++i)
    {
        stereo.push_back (100 + i);
        stereo.push_back (-100 - i);
    }
    writeWav (dir.file ("short.wav"), 2, 16, stereo);
    KInstrument instrument;
    setStorage (instrument, true, true, 64);
    KZone zone (instrument);
    ASSERT_TRUE (zone.openSound (dir.file ("short.wav"), nullptr, 0));
    EXPECT_FALSE (zone.source->isOpen()); // streaming zones close after every read
    ASSERT_EQ (zone.dataFrameCount(), 64);
    const int16_t* data = zone.int16Samples();
    EXPECT_EQ (data[18], 109);
    EXPECT_EQ (data[19], -109);
    for (int i = 20; i < 128; ++i)
        ASSERT_EQ (data[i], 0) << i;
    float left, right;
    zone.frameAt (9, left, right);
    EXPECT_EQ (right, -109.0f / 32768.0f);
    zone.frameAt (500, left, right); // clamped to the preload
    EXPECT_EQ (left, 0.0f);
    EXPECT_GT (zone.lastAccess, 0.0);
}

TEST (ZoneSamples, StreamedLoopShorterThanThePreloadIsCrossfadedOnEveryPass)
{
    TempDir dir;
    writeWav (dir.file ("ramp.wav"), 1, 16, ramp (8000));
    KInstrument instrument;
    setStorage (instrument, true, false, 3000);
    KZone zone (instrument);
    ASSERT_TRUE (zone.openSound (dir.file ("ramp.wav"), nullptr, 0));
    zone.record.loopMode = KLoopMode::Loop;
    zone.record.loopStart = 5000;
    zone.record.loopEnd = 6000; // 1000 frames, shorter than the 4800-frame crossfade
    zone.record.loopCrossfade = 1;
    zone.clampPoints();
    ASSERT_TRUE (zone.hasCrossfadeBuffer());

    std::vector<float> out (3000, 9.0f);
    EXPECT_EQ (zone.readStream (5500, out.data()), 5500u);
    // Head: frames 5500 ... 5999 blended into the frames before the loop start.
    for (int i = 0; i < 500; ++i)
    {
        const float c = (float) i / 500.0f;
        ASSERT_NEAR (out[(size_t) i], rampValue (5500 + i) * (1 - c) + rampValue (4500 + i) * c, 1e-6) << i;
    }
    // Two whole passes, each crossfaded over its whole length.
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < 1000; ++i)
        {
            const float c = (float) i / 1000.0f;
            ASSERT_NEAR (out[(size_t) (500 + p * 1000 + i)], rampValue (5000 + i) * (1 - c) + rampValue (4000 + i) * c, 1e-6) << p << "/" << i;
        }
    // The partial pass is not crossfaded.
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ (out[(size_t) (2500 + i)], rampValue (5000 + i));

    // Without a loop the stream is the file as far as it goes.
    zone.record.loopMode = KLoopMode::None;
    std::vector<float> plain (3000, 0.0f);
    EXPECT_EQ (zone.readStream (6000, plain.data()), 8000u);
    EXPECT_EQ (plain[0], rampValue (6000));
    EXPECT_EQ (plain[1999], rampValue (7999));

    // The storage type must match.
    std::vector<int16_t> wrongType (3000, 5);
    EXPECT_EQ (zone.readStream (0, wrongType.data()), 0u);
    EXPECT_EQ (wrongType[0], 5);
}

TEST (ZoneSamples, CrossfadeFadesToSilenceWhenTheLoopStartsEarly)
{
    TempDir dir;
    writeWav (dir.file ("ramp.wav"), 1, 16, ramp (2000));
    for (bool sixteenBit : { false, true })
    {
        SCOPED_TRACE (sixteenBit);
        KInstrument instrument;
        setStorage (instrument, true, sixteenBit, 1000);
        KZone zone (instrument);
        ASSERT_TRUE (zone.openSound (dir.file ("ramp.wav"), nullptr, 0));
        zone.record.loopMode = KLoopMode::Loop;
        zone.record.loopStart = 100; // below the 4800-frame crossfade: the material stays silent
        zone.record.loopEnd = 400;
        zone.record.loopCrossfade = 1;
        zone.clampPoints();
        std::vector<float> f (1000);
        std::vector<int16_t> s (1000);
        const uint64_t next = sixteenBit ? zone.readStream (0, s.data()) : zone.readStream (0, f.data());
        EXPECT_EQ (next, 100u); // two whole passes after the head end exactly at the loop start
        const auto value = [&] (int i) { return sixteenBit ? (float) s[(size_t) i] / 32768.0f : f[(size_t) i]; };
        const auto expected = [&] (int64_t frame, float c) {
            const float v = sixteenBit ? std::trunc ((float) frame * (1 - c)) : (float) frame * (1 - c);
            return v / 32768.0f;
        };
        for (int i = 0; i < 400; ++i)
            ASSERT_NEAR (value (i), expected (i, (float) i / 400.0f), 1e-6) << i;
        for (int p = 0; p < 2; ++p)
            for (int i = 0; i < 300; ++i)
                ASSERT_NEAR (value (400 + p * 300 + i), expected (100 + i, (float) i / 300.0f), 1e-6) << p << "/" << i;
        // The preload made by clampPoints holds the same stream.
        float left, right;
        zone.frameAt (450, left, right);
        EXPECT_NEAR (left, value (450), 1e-6);
    }
}

TEST (ZoneSamples, CrossfadeMaterialOnlyForStreamingZonesThatCrossfade)
{
    TempDir dir;
    writeWav (dir.file ("st.wav"), 2, 24, std::vector<int32_t> (2 * 60000, 1 << 16));
    struct Case
    {
        bool streaming;
        int crossfade;
        bool buffer;
        size_t bytes;
    };
    const std::vector<Case> cases {
        { true, 0, false, 256 * 2 * 2 },
        { true, 3, true, 256 * 2 * 2 + 48000 * 2 * 4 },
        { true, -1, false, 256 * 2 * 2 },
        { false, 3, false, 60000 * 2 * 2 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.streaming) + "/" + std::to_string (c.crossfade));
        KInstrument instrument;
        setStorage (instrument, c.streaming, true, 256);
        KZone zone (instrument);
        ASSERT_TRUE (zone.openSound (dir.file ("st.wav"), nullptr, 0));
        zone.record.loopMode = KLoopMode::Loop;
        zone.record.loopStart = 50000;
        zone.record.loopEnd = 59000;
        zone.record.loopCrossfade = c.crossfade;
        zone.clampPoints();
        EXPECT_EQ (zone.hasCrossfadeBuffer(), c.buffer);
        EXPECT_EQ (zone.memoryBytes(), c.bytes);
    }
}
