// The realistic instrument (the piano-like material of bench/realistic, and the stereo
// piano of Debian's General MIDI sound font when it is installed) sounds the same
// streamed as in memory. Both modes play a loop seamlessly: past the loop end the
// interpolator's taps are the loop start's frames (the stream has the loop unrolled,
// the memory voice reads across the seam).
//
// Where every playback position is exact in single precision (steps of 1/2 and 5/4
// frame on the root keys) the two renders are equal to the bit, with all three
// interpolators. Elsewhere (32 kHz samples at 48 kHz on every key) they differ only by
// where each mode takes its position: the memory voice rounds it to single precision,
// the streaming voice keeps its stream position in double precision. The comparison
// allows exactly that, worked out from the material: below 2^16 frames the rounding
// moves a read by at most 2^-9 frame (2^-8 below 2^17), which moves an interpolated
// value by at most 1.5 times the largest step between neighbouring frames per frame
// moved (Catmull-Rom's bound; linear 1); every voice gain is at most 1, so the bound is
// that per voice times the voices sounding. That comparison runs with the linear and
// the cubic interpolators, which pass through the frames. The optimal 4-point
// polynomial (High) does not: where the memory voice's rounded position lands on a
// whole frame it reads the frame itself while the stream interpolates next to it, a
// difference as large as the polynomial's deviation at the frames (a few hundredths on
// piano material; bench/realistic prints it for the dense phrase), so on every key
// it is not compared; its seams are held to the bit by the first test.

#include "../../bench/realistic/RealisticMaterial.h"
#include "PlayingFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

using namespace playing;

namespace
{
constexpr const char* soundFontFile = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

// Every `step`-th sample, the highest included (the shortest samples and loops, which
// a short render turns most often).
std::vector<realistic::RealSample> everyNth (std::vector<realistic::RealSample> all, size_t step)
{
    std::vector<realistic::RealSample> some;
    for (size_t k = all.empty() ? 0 : (all.size() - 1) % step; k < all.size(); k += step)
        some.push_back (std::move (all[k]));
    return some;
}

const std::vector<realistic::RealSample>& syntheticPiano()
{
    static const std::vector<realistic::RealSample> samples = everyNth (realistic::makeSamples ({}, {}), 3);
    return samples;
}

const std::vector<realistic::RealSample>& soundFontPiano()
{
    static const std::vector<realistic::RealSample> samples =
        std::filesystem::exists (soundFontFile) ? everyNth (realistic::readSoundFontPiano (soundFontFile, "P200 Piano"), 2)
                                                : std::vector<realistic::RealSample>();
    return samples;
}

// The realistic instrument: one zone per sample over the keys around its root, an
// 8 ms attack, a decay toward -100 dB over about 4 s and a 1.2 s release.
std::unique_ptr<KInstrument> realisticInstrument (const std::vector<realistic::RealSample>& samples, bool streaming,
                                                  int interpolation, float engineRate)
{
    auto instrument = makeInstrument ({ .streaming = streaming, .sixteenBit = true, .preloadFrames = 4096, .polyphony = 64,
                                        .interpolation = interpolation });
    instrument->setSampleRate (engineRate);
    const int count = (int) samples.size();
    for (int k = 0; k < count; ++k)
    {
        const auto& s = samples[(size_t) k];
        const int64_t frames = (int64_t) s.frames.size() / 2;
        const bool loops = s.loopEnd > s.loopStart && s.loopStart >= 0 && s.loopEnd < frames;
        KZone* zone = addZone (*instrument, *instrument->groups[0], s.frames,
                               { .keyLow = k == 0 ? 0 : (samples[(size_t) k - 1].rootKey + s.rootKey) / 2 + 1,
                                 .keyHigh = k == count - 1 ? 127 : (s.rootKey + samples[(size_t) k + 1].rootKey) / 2,
                                 .rootKey = s.rootKey, .loopMode = loops ? KLoopMode::Loop : 0,
                                 .loopStart = loops ? (uint64_t) s.loopStart : 0, .loopEnd = loops ? (uint64_t) s.loopEnd : 0,
                                 .sampleRate = s.rate, .releaseMs = 1200.0f });
        EXPECT_NE (zone, nullptr);
        if (zone == nullptr)
            continue;
        zone->record.attackMs = 8.0f;
        zone->record.decayMs = 4000.0f;
        zone->record.sustainDb = -100.0f;
        zone->clampPoints();
        zone->updateCoefficients();
    }
    return instrument;
}

// Overlapping notes on the given keys, one every `spacing` samples, each held `hold`.
std::vector<TimedEvent> phrase (const std::vector<int>& keys, int64_t spacing, int64_t hold)
{
    std::vector<TimedEvent> events;
    for (size_t n = 0; n < keys.size(); ++n)
    {
        const int64_t at = (int64_t) n * spacing;
        events.push_back (noteOn (at, keys[n], 70 + (int) (n * 13) % 58));
        events.push_back (noteOff (at + hold, keys[n]));
    }
    std::stable_sort (events.begin(), events.end(), [] (const TimedEvent& a, const TimedEvent& b) { return a.at < b.at; });
    return events;
}

// An offline render in blocks shorter than a stream half lasts, each waiting for the
// refills asked for so far; `mostVoices` gets the most voices that sounded in a block.
Output renderOffline (KInstrument& instrument, const std::vector<TimedEvent>& events, int64_t frames, int* mostVoices = nullptr)
{
    constexpr int blockSize = 256;
    int most = 0;
    size_t next = 0;
    auto out = render (instrument, events, frames, blockSize, 2, [&] (int64_t start) {
        EXPECT_TRUE (instrument.waitForStreaming (5000));
        // The voices still sounding from the block before, and every note starting in
        // this one.
        int starting = 0;
        while (next < events.size() && events[next].at < start + blockSize)
            starting += (events[next++].status & 0xF0) == 0x90 ? 1 : 0;
        most = std::max (most, activeVoices (instrument) + starting);
    });
    if (mostVoices != nullptr)
        *mostVoices = most;
    return out;
}

float peakOf (const Output& out)
{
    float peak = 0.0f;
    for (const auto& channel : out.channels)
        for (float v : channel)
            peak = std::max (peak, std::abs (v));
    return peak;
}

// The frame the stream plays at index i (loops unrolled), one channel; 0 before the
// sample.
float unrolledValue (const realistic::RealSample& s, int64_t i, int channel)
{
    if (i < 0)
        return 0.0f;
    const int64_t frames = (int64_t) s.frames.size() / 2;
    if (s.loopEnd > s.loopStart && i >= s.loopEnd)
        i = s.loopStart + (i - s.loopEnd) % (s.loopEnd - s.loopStart);
    return s.frames[(size_t) (2 * std::min (i, frames - 1) + channel)];
}

// What the comparison allows per voice with the linear or the cubic interpolator (see
// the top of this file).
double perVoiceAllowance (const std::vector<realistic::RealSample>& samples)
{
    double largestStep = 0.0;
    int64_t longest = 1;
    for (const auto& s : samples)
    {
        const int64_t frames = (int64_t) s.frames.size() / 2;
        longest = std::max (longest, frames);
        const int64_t end = s.loopEnd > s.loopStart ? s.loopEnd + 3 : frames;
        for (int channel = 0; channel < 2; ++channel)
            for (int64_t i = 0; i < end; ++i)
            {
                const float x0 = unrolledValue (s, i - 1, channel), x1 = unrolledValue (s, i, channel);
                largestStep = std::max (largestStep, (double) std::abs (x1 - x0));
            }
    }
    // Half a unit in the last place of single precision at the longest sample's end,
    // and the stream's own rounding of its fraction.
    const double rounding = std::ldexp (1.0, (int) std::floor (std::log2 ((double) longest)) - 24) + std::ldexp (1.0, -24);
    return 1.5 * largestStep * rounding + 1.0e-6;
}

struct Material
{
    const char* name;
    const std::vector<realistic::RealSample>* samples;
};

std::vector<Material> materials()
{
    std::vector<Material> list { { "synthetic", &syntheticPiano() } };
    if (! soundFontPiano().empty())
        list.push_back ({ "sound font", &soundFontPiano() });
    return list;
}
} // namespace

TEST (StreamMemoryAgreement, RealisticInstrumentIsBitIdenticalWherePositionsAreExact)
{
    if (soundFontPiano().empty())
        std::printf ("(no %s: the synthetic material only)\n", soundFontFile);
    for (const auto& material : materials())
    {
        const auto& samples = *material.samples;
        ASSERT_FALSE (samples.empty());
        std::vector<int> roots;
        for (const auto& s : samples)
            roots.push_back (s.rootKey);
        // Every root key, held long enough for the shorter samples to turn their loops
        // many times, then released through further turns.
        const auto events = phrase (roots, 2000, 20000);
        const int64_t frames = (int64_t) roots.size() * 2000 + 30000;
        // The engine at twice and at four fifths of the samples' rate: steps of 1/2 and
        // 5/4 frame, so the loop seams are met between frames.
        for (double stepInverse : { 2.0, 0.8 })
            for (int interpolation : { 0, 1, 2 })
            {
                const float engineRate = (float) (samples.front().rate * stepInverse);
                SCOPED_TRACE (::testing::Message() << material.name << ", engine at " << engineRate << " Hz, interpolation "
                                                   << interpolation);
                for (const auto& s : samples)
                    ASSERT_EQ (s.rate, samples.front().rate);
                auto memory = realisticInstrument (samples, false, interpolation, engineRate);
                auto streamed = realisticInstrument (samples, true, interpolation, engineRate);
                const auto memoryOut = renderOffline (*memory, events, frames);
                const auto streamedOut = renderOffline (*streamed, events, frames);
                EXPECT_EQ (streamed->staleStreamReads(), 0u);
                EXPECT_GT (peakOf (memoryOut), 0.05f);
                size_t differing = 0, first = memoryOut.left().size();
                for (size_t k = 0; k < memoryOut.left().size(); ++k)
                    if (memoryOut.left()[k] != streamedOut.left()[k] || memoryOut.right()[k] != streamedOut.right()[k])
                    {
                        first = std::min (first, k);
                        ++differing;
                    }
                EXPECT_EQ (differing, 0u) << "first at sample " << first;
            }
    }
}

TEST (StreamMemoryAgreement, RealisticInstrumentOnEveryKeyDiffersOnlyByPositionRounding)
{
    for (const auto& material : materials())
    {
        const auto& samples = *material.samples;
        ASSERT_FALSE (samples.empty());
        // Keys over the whole keyboard, a new one every quarter second at 48 kHz, each
        // held a second: loops turn under the hold and the release.
        std::vector<int> keys;
        for (int n = 0; n < 12; ++n)
            keys.push_back (21 + (n * 37) % 88);
        const auto events = phrase (keys, 12000, 48000);
        const int64_t frames = 12 * 12000 + 48000 + 48000;
        for (int interpolation : { 0, 1 })
        {
            SCOPED_TRACE (::testing::Message() << material.name << ", interpolation " << interpolation);
            auto memory = realisticInstrument (samples, false, interpolation, 48000.0f);
            auto streamed = realisticInstrument (samples, true, interpolation, 48000.0f);
            int voices = 0;
            const auto memoryOut = renderOffline (*memory, events, frames, &voices);
            const auto streamedOut = renderOffline (*streamed, events, frames);
            EXPECT_EQ (streamed->staleStreamReads(), 0u);
            const double allowed = perVoiceAllowance (samples) * voices;
            double largest = 0.0, sumSquares = 0.0, signalSquares = 0.0;
            size_t largestAt = 0;
            for (size_t c = 0; c < 2; ++c)
                for (size_t k = 0; k < memoryOut.channels[c].size(); ++k)
                {
                    const double d = std::abs ((double) memoryOut.channels[c][k] - streamedOut.channels[c][k]);
                    if (d > largest)
                    {
                        largest = d;
                        largestAt = k;
                    }
                    sumSquares += d * d;
                    signalSquares += (double) memoryOut.channels[c][k] * memoryOut.channels[c][k];
                }
            std::printf ("%s, interpolation %d: %d voices at most, largest difference %.3g at sample %zu (allowed %.3g), "
                         "difference %.1f dB below the signal\n",
                         material.name, interpolation, voices, largest, largestAt, allowed,
                         10.0 * std::log10 (signalSquares / std::max (sumSquares, 1e-30)));
            EXPECT_GT (peakOf (memoryOut), 0.05f);
            EXPECT_LE (largest, allowed);
        }
    }
}
