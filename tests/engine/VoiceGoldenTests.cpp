// Golden output of the voice loop. A fixed multi-voice scene (several keys, so every
// voice resamples; a looped stereo zone, a one-shot mono zone that runs to its end, a
// note-off into the release, a pitch bend that makes every voice re-pitch while it
// glides) is rendered with each interpolation, from float and 16-bit data, in memory
// and streaming mode. The fingerprints were taken from the straightforward per-sample
// voice (generic interpolation switch, bounds-checked frame fetch for every sample);
// the tuned voice loop keeps the arithmetic order, so it must reproduce them to the bit.

#include "PlayingFixtures.h"

#include <gtest/gtest.h>
#include <cstring>

using namespace playing;

namespace
{
struct GoldenCase
{
    bool streaming;
    int interpolation;
    bool sixteenBit;
    uint64_t expected;
};

// FNV-1a over the bits of every output sample, both channels.
uint64_t fingerprint (const Output& out)
{
    uint64_t h = 1469598103934665603ull;
    for (const auto& channel : out.channels)
        for (float v : channel)
        {
            uint32_t bits;
            std::memcpy (&bits, &v, 4);
            for (int b = 0; b < 4; ++b)
            {
                h ^= (bits >> (8 * b)) & 0xFF;
                h *= 1099511628211ull;
            }
        }
    return h;
}

Output renderScene (bool streaming, int interpolation, bool sixteenBit, uint64_t* stale)
{
    auto instrument = makeInstrument ({ .streaming = streaming, .sixteenBit = sixteenBit, .preloadFrames = 128,
                                        .polyphony = 8, .interpolation = interpolation });
    auto& group = *instrument->groups[0];
    addZone (*instrument, group, wobbleSamples (5000),
             { .keyLow = 0, .keyHigh = 63, .rootKey = 55, .loopMode = 2, .loopStart = 700, .loopEnd = 1900 });
    std::vector<float> monoData (3000);
    for (size_t k = 0; k < monoData.size(); ++k)
        monoData[k] = 0.6f * (float) std::sin ((double) k * 0.045) + 0.1f * (float) std::cos ((double) k * 0.9);
    addZone (*instrument, group, monoData, { .keyLow = 64, .keyHigh = 127, .rootKey = 70, .sampleRate = 48000, .channels = 1 });

    const std::vector<TimedEvent> events = {
        noteOn (0, 48, 120), noteOn (17, 62, 90), noteOn (40, 75, 100), noteOn (101, 66, 70),
        { 900, 0xE0, 0, 90 },  // bend up: the pitch factor glides there
        noteOff (1500, 62),    { 2600, 0xE0, 0, 64 }, noteOn (3100, 59, 110), noteOff (4200, 48),
    };
    auto out = render (*instrument, events, 6000, 64, 2, [&] (int64_t) {
        if (streaming)
            EXPECT_TRUE (instrument->waitForStreaming (5000));
    });
    *stale = instrument->staleStreamReads();
    return out;
}
} // namespace

TEST (VoiceGolden, SceneMatchesTheStraightforwardVoice)
{
    const GoldenCase cases[] = {
        { false, 0, false, 0xd7f67b76a0d31581ull },
        { false, 1, false, 0x11973e225d11b031ull },
        { false, 2, false, 0x0222154c3b022b84ull },
        { false, 0, true, 0xd7f67b76a0d31581ull },
        { false, 1, true, 0x11973e225d11b031ull },
        { false, 2, true, 0x0222154c3b022b84ull },
        { true, 0, false, 0xc90b454101ab862cull },
        { true, 1, false, 0xde61108e5ebe1198ull },
        { true, 2, false, 0x627083fd2dd34853ull },
        { true, 0, true, 0xc90b454101ab862cull },
        { true, 1, true, 0xde61108e5ebe1198ull },
        { true, 2, true, 0x627083fd2dd34853ull },
    };
    for (const auto& c : cases)
    {
        uint64_t stale = 1;
        const Output out = renderScene (c.streaming, c.interpolation, c.sixteenBit, &stale);
        EXPECT_EQ (stale, 0u);
        float peak = 0.0f;
        for (float v : out.left())
            peak = std::max (peak, std::abs (v));
        EXPECT_GT (peak, 0.1f);
        EXPECT_EQ (fingerprint (out), c.expected)
            << "streaming " << c.streaming << " interpolation " << c.interpolation << " 16-bit " << c.sixteenBit;
    }
}
