// Golden output of the voice loop. A fixed multi-voice scene (several keys, so every
// voice resamples; a looped stereo zone, a one-shot mono zone that runs to its end, a
// note-off into the release, a pitch bend that makes every voice re-pitch while it
// glides) is rendered with each interpolation, from float and 16-bit data, in memory
// and streaming mode. The fingerprints were taken from the straightforward per-sample
// voice (generic interpolation switch, bounds-checked frame fetch for every sample);
// the tuned voice loop keeps the arithmetic order, so it must reproduce them to the bit.
// Each scene is also rendered by the straightforward voice itself (the fast paths
// switched off), which must give the same fingerprint.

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

// Notes started in its scope play as the straightforward voice: every sample through
// the general step with the checked frame fetch, no block runs or direct kernels.
struct StraightforwardVoices
{
    StraightforwardVoices() { KVoice::setFastPaths (false); }
    ~StraightforwardVoices() { KVoice::setFastPaths (true); }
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

const GoldenCase sceneCases[] = {
    { false, 0, false, 0xbc7eeac28c9f1914ull },
    { false, 1, false, 0xc54baa12d4781994ull },
    { false, 2, false, 0xe2b60217e987c437ull },
    { false, 0, true, 0xbc7eeac28c9f1914ull },
    { false, 1, true, 0xc54baa12d4781994ull },
    { false, 2, true, 0xe2b60217e987c437ull },
    { true, 0, false, 0xc90b454101ab862cull },
    { true, 1, false, 0xde61108e5ebe1198ull },
    { true, 2, false, 0x627083fd2dd34853ull },
    { true, 0, true, 0xc90b454101ab862cull },
    { true, 1, true, 0xde61108e5ebe1198ull },
    { true, 2, true, 0x627083fd2dd34853ull },
};
} // namespace

TEST (VoiceGolden, SceneMatchesTheStraightforwardVoice)
{
    for (const auto& c : sceneCases)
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
        StraightforwardVoices straightforward;
        EXPECT_EQ (fingerprint (renderScene (c.streaming, c.interpolation, c.sixteenBit, &stale)), c.expected)
            << "straightforward voice: streaming " << c.streaming << " interpolation " << c.interpolation << " 16-bit "
            << c.sixteenBit;
    }
}

// The rarer paths of the voice loop, pinned the same way: a pitch LFO with a bend
// over it, polyphony 3 so that notes steal and wait as pending notes, a one-shot zone
// that runs to its end, releases that fade out, a zone that ignores velocity (its
// gains smooth toward the new target), envelope scaling by controllers mid-note,
// expression, an all-notes-off fast release and a group on aux channels 2/3; then
// Mono glide with a pan LFO and Legato glide with an expression LFO. Each at two
// block sizes, so runs between events are long and short (streaming blocks stay
// below a stream half, so no refill can be late).
namespace
{
struct ModulationCase
{
    int scene; // 0 poly + pitch LFO, 1 mono + pan LFO, 2 legato + expression LFO
    bool streaming;
    int interpolation;
    uint64_t expected;
};

Output renderModulationScene (const ModulationCase& c, int blockSize, uint64_t* stale)
{
    auto instrument = makeInstrument ({ .streaming = c.streaming, .sixteenBit = true, .preloadFrames = 2048,
                                        .polyphony = c.scene == 0 ? 3 : 4, .interpolation = c.interpolation });
    auto& first = *instrument->groups[0];
    addZone (*instrument, first, wobbleSamples (4000),
             { .keyLow = 0, .keyHigh = 59, .rootKey = 52, .loopMode = 2, .loopStart = 500, .loopEnd = 2700, .releaseMs = 20.0f });
    std::vector<float> shot (1500);
    for (size_t k = 0; k < shot.size(); ++k)
        shot[k] = 0.7f * (float) std::sin ((double) k * 0.071);
    KZone* oneShot = addZone (*instrument, first, shot,
                              { .keyLow = 60, .keyHigh = 71, .rootKey = 65, .loopMode = 1, .sampleRate = 32000, .channels = 1 });
    KGroup* aux = nullptr;
    {
        std::lock_guard<std::mutex> lock (instrument->instrumentLock);
        aux = instrument->addGroup ("Aux");
        aux->record.output = 1;
        instrument->activateGroup (aux);
    }
    KZone* plain = addZone (*instrument, *aux, wobbleSamples (3000),
                            { .keyLow = 72, .keyHigh = 127, .rootKey = 80, .loopMode = 2, .loopStart = 300, .loopEnd = 2200,
                              .sampleRate = 22050, .releaseMs = 5.0f });
    {
        std::lock_guard<std::mutex> lock (instrument->instrumentLock);
        oneShot->record.ignoreVelocity = 1;
        plain->record.ignoreVelocity = 1;
        auto& r = instrument->record;
        r.voiceMode = c.scene == 0 ? KVoiceMode::Poly : c.scene == 1 ? KVoiceMode::Mono : KVoiceMode::Legato;
        r.glideTime = c.scene == 0 ? 0.0f : 40.0f;
        r.lfoTarget = c.scene == 0 ? KLfoTarget::Pitch : c.scene == 1 ? KLfoTarget::Pan : KLfoTarget::Expression;
        r.lfoDepth = 0.6f;
        r.lfoRate = 7.5f;
        r.lfoWaveform = 1;
        for (auto& group : instrument->groups)
            group->updateZones();
    }
    instrument->updateSettings();

    std::vector<TimedEvent> events = {
        noteOn (0, 48, 120),  noteOn (30, 64, 90),   noteOn (95, 50, 60),   noteOn (333, 77, 100),
        { 400, 0xE0, 0, 100 }, controller (700, 73, 20), noteOff (900, 48), controller (1200, 11, 70),
        noteOn (1250, 55, 127), noteOn (1251, 57, 40), noteOff (1800, 55), { 2000, 0xE0, 0, 64 },
        controller (2100, 75, 100), noteOn (2400, 74, 80), noteOff (2500, 50), noteOn (2900, 62, 100),
        controller (3300, 11, 127), noteOn (3500, 45, 110), controller (4100, 123, 0), noteOn (4300, 79, 90),
        noteOff (5000, 79),
    };
    auto out = render (*instrument, events, 6000, blockSize, 4, [&] (int64_t) {
        if (c.streaming)
            EXPECT_TRUE (instrument->waitForStreaming (5000));
    });
    *stale = instrument->staleStreamReads();
    return out;
}

const ModulationCase modulationCases[] = {
    { 0, false, 0, 0x4aec912e6ce029b0ull }, { 0, false, 2, 0x53b4dc4c4990b25bull },
    { 0, true, 0, 0x50185a4b0da28f67ull },  { 0, true, 2, 0x3a16f3fe2a20d53dull },
    { 1, false, 1, 0x8d4e814a1781bd1eull }, { 1, true, 1, 0x9296c6073a34430full },
    { 2, false, 2, 0x6cb998fda2e2167aull }, { 2, true, 2, 0x3d83916b04eda265ull },
};
} // namespace

TEST (VoiceGolden, ModulationScenesMatchThePerSampleLoop)
{
    for (const auto& c : modulationCases)
        for (int blockSize : { 64, c.streaming ? 128 : 4096 })
        {
            uint64_t stale = 1;
            const Output out = renderModulationScene (c, blockSize, &stale);
            EXPECT_EQ (stale, 0u);
            float mainPeak = 0.0f, auxPeak = 0.0f;
            for (size_t k = 0; k < out.left().size(); ++k)
            {
                mainPeak = std::max (mainPeak, std::abs (out.channels[0][k]));
                auxPeak = std::max (auxPeak, std::abs (out.channels[2][k]));
            }
            EXPECT_GT (mainPeak, 0.05f);
            EXPECT_GT (auxPeak, 0.05f);
            EXPECT_EQ (fingerprint (out), c.expected)
                << "scene " << c.scene << " streaming " << c.streaming << " interpolation " << c.interpolation << " block " << blockSize;
            if (blockSize == 64)
            {
                StraightforwardVoices straightforward;
                EXPECT_EQ (fingerprint (renderModulationScene (c, blockSize, &stale)), c.expected)
                    << "straightforward voice: scene " << c.scene << " streaming " << c.streaming << " interpolation "
                    << c.interpolation;
            }
        }
}

// Short loops, loop turns under a release, attacks and mono data, pinned the same way
// from the per-sample loop: a 40-frame stereo loop and a 330-frame one, a mono 50-frame
// loop, a mono loop that ends at the sample's last frame and a stereo loop over the
// whole sample; samples at 32, 48 and 22.05 kHz played at 44.1 kHz; slow attacks,
// decays to a sustain and releases that fade over many loop turns; a bend; in the
// second scene a pitch LFO as well. Every format, interpolation and playback mode, at
// two block sizes (streaming blocks stay below a stream half, so no refill is late).
namespace
{
struct LoopCase
{
    int scene; // 0 plain with a bend, 1 with a pitch LFO
    bool streaming;
    bool sixteenBit;
    int interpolation;
    uint64_t expected;
};

std::vector<float> monoSamples (int frames, double step)
{
    std::vector<float> data ((size_t) frames);
    for (int k = 0; k < frames; ++k)
        data[(size_t) k] = 0.55f * (float) std::sin (k * step) + 0.2f * (float) std::cos (k * 0.37);
    return data;
}

Output renderLoopScene (const LoopCase& c, int blockSize, uint64_t* stale)
{
    auto instrument = makeInstrument ({ .streaming = c.streaming, .sixteenBit = c.sixteenBit, .preloadFrames = 256,
                                        .polyphony = 12, .interpolation = c.interpolation });
    auto& group = *instrument->groups[0];
    struct Envelope
    {
        float attackMs, decayMs, sustainDb;
    };
    const std::pair<KZone*, Envelope> zones[] = {
        { addZone (*instrument, group, wobbleSamples (1200),
                   { .keyLow = 0, .keyHigh = 39, .rootKey = 36, .loopMode = 2, .loopStart = 1000, .loopEnd = 1040,
                     .sampleRate = 32000, .releaseMs = 60.0f }),
          { 15.0f, 300.0f, -12.0f } },
        { addZone (*instrument, group, wobbleSamples (2600),
                   { .keyLow = 40, .keyHigh = 59, .rootKey = 50, .loopMode = 2, .loopStart = 2000, .loopEnd = 2330,
                     .sampleRate = 48000, .releaseMs = 40.0f }),
          { 5.0f, 0.0f, 0.0f } },
        { addZone (*instrument, group, monoSamples (900, 0.11),
                   { .keyLow = 60, .keyHigh = 79, .rootKey = 70, .loopMode = 2, .loopStart = 300, .loopEnd = 350,
                     .sampleRate = 32000, .releaseMs = 80.0f, .channels = 1 }),
          { 10.0f, 200.0f, -6.0f } },
        { addZone (*instrument, group, monoSamples (2000, 0.023),
                   { .keyLow = 80, .keyHigh = 99, .rootKey = 90, .loopMode = 2, .loopStart = 1600, .loopEnd = 2000,
                     .sampleRate = 22050, .releaseMs = 30.0f, .channels = 1 }),
          { 0.0f, 0.0f, 0.0f } },
        { addZone (*instrument, group, wobbleSamples (1500),
                   { .keyLow = 100, .keyHigh = 127, .rootKey = 110, .loopMode = 2, .releaseMs = 50.0f }),
          { 2.0f, 100.0f, -3.0f } },
    };
    {
        std::lock_guard<std::mutex> lock (instrument->instrumentLock);
        for (const auto& [zone, envelope] : zones)
        {
            zone->record.attackMs = envelope.attackMs;
            zone->record.decayMs = envelope.decayMs;
            zone->record.sustainDb = envelope.sustainDb;
        }
        auto& r = instrument->record;
        r.lfoTarget = c.scene == 1 ? KLfoTarget::Pitch : KLfoTarget::None;
        r.lfoDepth = c.scene == 1 ? 0.5f : 0.0f;
        r.lfoRate = 6.0f;
        group.updateZones();
    }
    instrument->updateSettings();

    const std::vector<TimedEvent> events = {
        noteOn (0, 30, 110),    noteOn (10, 45, 90),    noteOn (25, 66, 100),   noteOn (60, 88, 120),
        noteOn (90, 105, 80),   noteOff (700, 30),      noteOn (900, 38, 127),  noteOff (1100, 66),
        noteOn (1400, 75, 70),  { 1600, 0xE0, 0, 96 },  noteOff (2000, 45),     noteOff (2300, 88),
        noteOn (2500, 52, 100), noteOff (2800, 105),    { 3200, 0xE0, 0, 40 },  noteOn (3300, 62, 90),
        noteOff (3500, 38),     noteOn (3600, 95, 100), noteOff (4100, 75),     { 4400, 0xE0, 0, 64 },
        noteOn (4500, 33, 60),  noteOff (5200, 52),     noteOff (5300, 62),     noteOff (5400, 95),
        noteOn (5500, 120, 90), noteOff (6400, 33),     noteOff (6900, 120),
    };
    auto out = render (*instrument, events, 8000, blockSize, 2, [&] (int64_t) {
        if (c.streaming)
            EXPECT_TRUE (instrument->waitForStreaming (5000));
    });
    *stale = instrument->staleStreamReads();
    return out;
}

const LoopCase loopCases[] = {
    { 0, false, false, 0, 0x56fdf0dfc22a7745ull },
    { 0, false, false, 1, 0x6f1b33282c19e3f9ull },
    { 0, false, false, 2, 0x72004a8cb46f8d12ull },
    { 0, false, true, 0, 0x56fdf0dfc22a7745ull },
    { 0, false, true, 1, 0x6f1b33282c19e3f9ull },
    { 0, false, true, 2, 0x72004a8cb46f8d12ull },
    { 0, true, false, 0, 0xdd0a44a9c62da96cull },
    { 0, true, false, 1, 0x3f1c3eb999c91be4ull },
    { 0, true, false, 2, 0x709c706bdd1c863dull },
    { 0, true, true, 0, 0xdd0a44a9c62da96cull },
    { 0, true, true, 1, 0x3f1c3eb999c91be4ull },
    { 0, true, true, 2, 0x709c706bdd1c863dull },
    { 1, false, false, 0, 0xe1a93cd71c88fff7ull },
    { 1, false, false, 1, 0xa2157d12e02a86deull },
    { 1, false, false, 2, 0x8f436fa3211f6789ull },
    { 1, false, true, 0, 0xe1a93cd71c88fff7ull },
    { 1, false, true, 1, 0xa2157d12e02a86deull },
    { 1, false, true, 2, 0x8f436fa3211f6789ull },
    { 1, true, false, 0, 0xa1b10a668f2403ebull },
    { 1, true, false, 1, 0x7f4d59a06b3ffc26ull },
    { 1, true, false, 2, 0x942033858ea0bd56ull },
    { 1, true, true, 0, 0xa1b10a668f2403ebull },
    { 1, true, true, 1, 0x7f4d59a06b3ffc26ull },
    { 1, true, true, 2, 0x942033858ea0bd56ull },
};
} // namespace

TEST (VoiceGolden, ShortLoopsReleasesAndMonoMatchThePerSampleLoop)
{
    for (const auto& c : loopCases)
        for (int blockSize : { 64, c.streaming ? 96 : 1000 })
        {
            uint64_t stale = 1;
            const Output out = renderLoopScene (c, blockSize, &stale);
            EXPECT_EQ (stale, 0u) << "stale stream reads";
            float peak = 0.0f;
            for (float v : out.left())
                peak = std::max (peak, std::abs (v));
            EXPECT_GT (peak, 0.1f);
            EXPECT_EQ (fingerprint (out), c.expected)
                << "scene " << c.scene << " streaming " << c.streaming << " 16-bit " << c.sixteenBit << " interpolation "
                << c.interpolation << " block " << blockSize;
            if (blockSize == 64)
            {
                StraightforwardVoices straightforward;
                EXPECT_EQ (fingerprint (renderLoopScene (c, blockSize, &stale)), c.expected)
                    << "straightforward voice: scene " << c.scene << " streaming " << c.streaming << " 16-bit " << c.sixteenBit
                    << " interpolation " << c.interpolation;
            }
        }
}

// The block runs take AVX2 where the processor has it (four stereo output samples to
// a vector) and SSE alone otherwise (two): every scene above, in every format,
// interpolation and playback mode, must give its pinned fingerprint either way. On a
// processor without AVX2 only the SSE runs can be checked.
namespace
{
// Notes started in its scope play with AVX2 runs on or off.
struct Avx2Runs
{
    explicit Avx2Runs (bool enabled) { KVoice::setAvx2Runs (enabled); }
    ~Avx2Runs() { KVoice::setAvx2Runs (true); }
};
} // namespace

TEST (VoiceGolden, SseAndAvx2RunsGiveThePinnedBits)
{
    std::vector<bool> instructionSets { false };
    if (KVoice::avx2Runs())
        instructionSets.push_back (true);
    for (const bool avx2 : instructionSets)
    {
        const Avx2Runs runs (avx2);
        ASSERT_EQ (KVoice::avx2Runs(), avx2);
        const char* const name = avx2 ? "AVX2 runs: " : "SSE runs: ";
        uint64_t stale = 1;
        for (const auto& c : sceneCases)
            EXPECT_EQ (fingerprint (renderScene (c.streaming, c.interpolation, c.sixteenBit, &stale)), c.expected)
                << name << "streaming " << c.streaming << " interpolation " << c.interpolation << " 16-bit " << c.sixteenBit;
        for (const auto& c : modulationCases)
            for (int blockSize : { 64, c.streaming ? 128 : 4096 })
                EXPECT_EQ (fingerprint (renderModulationScene (c, blockSize, &stale)), c.expected)
                    << name << "scene " << c.scene << " streaming " << c.streaming << " interpolation " << c.interpolation
                    << " block " << blockSize;
        for (const auto& c : loopCases)
            for (int blockSize : { 64, c.streaming ? 96 : 1000 })
                EXPECT_EQ (fingerprint (renderLoopScene (c, blockSize, &stale)), c.expected)
                    << name << "scene " << c.scene << " streaming " << c.streaming << " 16-bit " << c.sixteenBit
                    << " interpolation " << c.interpolation << " block " << blockSize;
    }
    if (instructionSets.size() == 1)
        GTEST_SKIP() << "this processor has no AVX2: only the SSE runs were checked";
}
