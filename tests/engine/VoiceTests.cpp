#include "PlayingFixtures.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>

using namespace playing;

// ---- Interpolators ----------------------------------------------------------------
TEST (Interpolators, LinearAndCubicReproduceWhatTheyShould)
{
    // Linear is exact on a straight line; the cubic Hermite is exact on a parabola.
    for (float t : { 0.0f, 0.25f, 0.5f, 0.75f, 0.999f })
    {
        EXPECT_FLOAT_EQ (kse::interpolate (0, t, -7.0f, 2.0f, 5.0f, 99.0f), 2.0f + 3.0f * t) << t;
        const auto square = [] (float x) { return x * x; };
        EXPECT_NEAR (kse::interpolate (1, t, square (-1), square (0), square (1), square (2)), square (t), 1e-6f) << t;
    }
    EXPECT_EQ (kse::interpolate (3, 0.5f, 1, 1, 1, 1), 0.0f);
    EXPECT_EQ (kse::interpolate (-1, 0.5f, 1, 1, 1, 1), 0.0f);
}

TEST (Interpolators, OptimalFollowsAnOversampledSine)
{
    // A sine with 64 samples per period (well oversampled): the optimal polynomial
    // stays close to the true curve between the points.
    const double step = 2.0 * M_PI / 64.0;
    double worst = 0.0;
    for (int i = 1; i < 63; ++i)
        for (float t = 0.0f; t < 1.0f; t += 0.125f)
        {
            const auto x = [&] (int k) { return (float) std::sin (k * step); };
            const float y = kse::interpolate (2, t, x (i - 1), x (i), x (i + 1), x (i + 2));
            worst = std::max (worst, std::abs ((double) y - std::sin ((i + t) * step)));
        }
    EXPECT_LT (worst, 3e-3);
    // Its z-form at the midpoint is the even part only.
    EXPECT_NEAR (kse::interpolate (2, 0.5f, 0, 1, 1, 0), 2 * 0.45868972f - 2 * 0.246185f * 0.0f, 1e-6f);
}

// ---- Velocity curves and coefficients ------------------------------------------------
TEST (VelocityCurves, TablesAndGains)
{
    EXPECT_FLOAT_EQ (kse::velocityCurveValue (0, 0), 3.0f / 300.0f);
    EXPECT_FLOAT_EQ (kse::velocityCurveValue (0, 84), 256.0f / 300.0f);
    EXPECT_FLOAT_EQ (kse::velocityCurveValue (0, 127), 1.0f);
    EXPECT_NEAR (kse::velocityCurveValue (1, 63), 0.133975f, 1e-6f);
    EXPECT_FLOAT_EQ (kse::velocityCurveValue (1, 0), 0.0f);
    EXPECT_FLOAT_EQ (kse::velocityCurveValue (1, 127), 1.0f);
    EXPECT_FLOAT_EQ (kse::velocityCurveValue (7, 63), kse::velocityCurveValue (1, 63));
    EXPECT_FLOAT_EQ (kse::velocityCurveValue (2, 127), 1.0f);

    // Velocity gain of a started voice with the default floor of -48 dB.
    struct Case { int curve, velocity; float db; };
    for (const Case c : { Case { 2, 0, -48.0f }, Case { 1, 0, -48.0f }, Case { 0, 0, -47.52f }, Case { 0, 127, 0.0f },
                          Case { 1, 127, 0.0f }, Case { 2, 127, 0.0f } })
    {
        auto instrument = makeInstrument();
        instrument->record.velocityCurve = c.curve;
        KZone* zone = addZone (*instrument, *instrument->groups[0], constantSamples (0.5f, 1000));
        KVoice& voice = *instrument->voicePool[0];
        ASSERT_TRUE (voice.start (zone, 60, (uint8_t) c.velocity, 0));
        EXPECT_NEAR (voice.velocityGainNow(), std::pow (10.0f, c.db / 20.0f), 1e-4f) << c.curve << " " << c.velocity;
    }
}

// ---- Voice output ------------------------------------------------------------------
TEST (Voice, RootKeyWithLowInterpolationIsSampleTimesGains)
{
    auto instrument = makeInstrument();
    KZone* zone = addZone (*instrument, *instrument->groups[0], wobbleSamples (3000));
    zone->record.volumeDb = -6.0f;
    zone->record.pan = 0.5f;
    zone->updateCoefficients();

    const int velocity = 100;
    const auto out = render (*instrument, { noteOn (0, 60, velocity) }, 1000);
    const float velocityGain = kse::dbToGain (velocity / 127.0f * 48.0f - 48.0f);
    const double leftGain = zone->leftPanGain * zone->volumeGain * velocityGain;
    const double rightGain = zone->rightPanGain * zone->volumeGain * velocityGain;
    const auto samples = quantized (wobbleSamples (3000));
    for (int k = 0; k < 1000; ++k)
    {
        ASSERT_EQ (out.left()[(size_t) k], (float) (samples[(size_t) (2 * k)] * leftGain)) << k;
        ASSERT_EQ (out.right()[(size_t) k], (float) (samples[(size_t) (2 * k + 1)] * rightGain)) << k;
    }
}

TEST (Voice, EachInterpolatorThroughTheVoice)
{
    // Half speed over a ramp: every second output falls between two frames.
    for (int mode : { 0, 1, 2 })
    {
        auto instrument = makeInstrument ({ .interpolation = mode });
        addZone (*instrument, *instrument->groups[0], rampSamples (400, 512.0f), { .sampleRate = 22050 });
        const auto out = render (*instrument, { noteOn (0, 60) }, 300);
        for (int k = 4; k < 300; ++k)
        {
            const float at = k * 0.5f;
            const int i = (int) at;
            const float t = at - (float) i;
            const auto x = [] (int frame) { return (float) (frame + 1) / 512.0f; };
            const float expected = t == 0.0f ? x (i) : kse::interpolate (mode, t, x (i - 1), x (i), x (i + 1), x (i + 2));
            ASSERT_FLOAT_EQ (out.left()[(size_t) k], expected) << "mode " << mode << " sample " << k;
        }
        if (mode < 2)
            EXPECT_FLOAT_EQ (out.left()[101], (50.5f + 1.0f) / 512.0f); // exact on a line
    }
}

TEST (Voice, LoopEndingAtSampleEndNeverFinishes)
{
    auto instrument = makeInstrument();
    addZone (*instrument, *instrument->groups[0], constantSamples (0.25f, 100), { .loopMode = 2 });
    const auto out = render (*instrument, { noteOn (0, 60) }, 2000);
    EXPECT_EQ (activeVoices (*instrument), 1);
    EXPECT_FLOAT_EQ (out.left()[1999], 0.25f);
}

TEST (Voice, ReleaseEnvelopeAndEnd)
{
    auto instrument = makeInstrument();
    addZone (*instrument, *instrument->groups[0], constantSamples (0.5f, 44100), { .releaseMs = 10.0f });
    const auto out = render (*instrument, { noteOn (0, 60), noteOff (100, 60) }, 2000);
    EXPECT_FLOAT_EQ (out.left()[99], 0.5f);
    EXPECT_LT (out.left()[100], 0.5f);
    // The release aims below zero and ends after about one time constant (441 samples).
    EXPECT_GT (out.left()[400], 0.0f);
    EXPECT_EQ (out.left()[700], 0.0f);
    EXPECT_EQ (activeVoices (*instrument), 0);

    // One-shot with a release of 0: the voice would end at once, but one-shot zones
    // ignore note-offs, so it plays to its end.
    auto oneShot = makeInstrument();
    addZone (*oneShot, *oneShot->groups[0], constantSamples (0.5f, 500), { .loopMode = 1, .releaseMs = 0.0f });
    const auto shot = render (*oneShot, { noteOn (0, 60), noteOff (10, 60), controller (20, 64, 127), controller (30, 64, 0) }, 600);
    EXPECT_FLOAT_EQ (shot.left()[400], 0.5f);
    EXPECT_EQ (shot.left()[550], 0.0f);
}

TEST (Voice, StealingWithAPendingNote)
{
    auto instrument = makeInstrument();
    KZone* zone = addZone (*instrument, *instrument->groups[0], constantSamples (0.5f, 44100));
    KVoice& voice = *instrument->voicePool[0];
    ASSERT_TRUE (voice.start (zone, 60, 127, 0));

    // steal, start, clearPending: the voice fades out and ends without the queued note.
    voice.steal();
    EXPECT_FALSE (voice.start (zone, 64, 127, 0));
    EXPECT_TRUE (voice.isPendingFor (64, 3));
    voice.clearPending();
    float l, r;
    int rendered = 0;
    while (voice.render (l, r) && rendered < 10000)
        ++rendered;
    EXPECT_FALSE (voice.isActive());
    EXPECT_LT (rendered, 300); // the fast release: about 44 samples per time constant

    // A pending note starts inside render: its first sample is silent and its position
    // has already moved by one increment.
    ASSERT_TRUE (voice.start (zone, 60, 127, 0));
    voice.steal();
    voice.start (zone, 72, 127, 0);
    for (int k = 0; k < 10000 && voice.note() != 72; ++k)
    {
        voice.render (l, r);
        if (voice.note() == 72)
        {
            EXPECT_EQ (l, 0.0f);
            EXPECT_DOUBLE_EQ (voice.playPosition(), voice.pitchIncrement());
        }
    }
    EXPECT_TRUE (voice.isActive());
    EXPECT_EQ (voice.note(), 72);
    // A second steal finishes at once.
    voice.steal();
    voice.steal();
    EXPECT_FALSE (voice.isActive());
}

// ---- LFO --------------------------------------------------------------------------
TEST (LFO, IncrementsTablesAndTick)
{
    KLFO lfo;
    EXPECT_EQ (lfo.increment(), 292174u);
    lfo.setSampleRate (48000.0f);
    EXPECT_EQ (lfo.increment(), 268435u) << "3 Hz at the new rate";
    lfo.setRate (3.0f);
    EXPECT_EQ (lfo.increment(), 268435u);
    lfo.setRate (0.0f);
    EXPECT_EQ (lfo.increment(), 0u);
    lfo.setSampleRate (-1.0f);
    EXPECT_EQ (lfo.sampleRate(), 44100.0f);

    struct Case { int waveform; int index; float value; };
    for (const Case c : { Case { 0, 64, 1.0f }, Case { 0, 192, -1.0f }, Case { 0, 256, 0.0f }, Case { 2, 0, -1.0f },
                          Case { 2, 255, 1.0f }, Case { 2, 256, -1.0f }, Case { 3, 127, 1.0f }, Case { 3, 128, -1.0f },
                          Case { 3, 256, 1.0f }, Case { 4, 0, -1.0f }, Case { 4, 128, 1.0f }, Case { 4, 256, -1.0f } })
    {
        lfo.setWaveform (c.waveform);
        EXPECT_NEAR (lfo.table()[c.index], c.value, 1e-6f) << c.waveform << " " << c.index;
    }
    lfo.setWaveform (1);
    EXPECT_NEAR (lfo.table()[64], 1.0f, 1e-6f);

    // Square through the render loop as expression at depth 1: the gain is 1 or 0.
    auto instrument = makeInstrument();
    instrument->record.lfoWaveform = KLfoWaveform::Square;
    instrument->record.lfoTarget = KLfoTarget::Expression;
    instrument->record.lfoDepth = 1.0f;
    instrument->record.lfoRate = 100.0f;
    instrument->updateSettings();
    int ones = 0, zeros = 0;
    float buffer[2][1];
    float* channels[2] = { buffer[0], buffer[1] };
    for (int k = 0; k < 2000; ++k)
    {
        instrument->renderBlock (channels, 2, 1);
        const float gain = instrument->masterGain;
        ones += gain == 1.0f;
        zeros += gain == 0.0f;
    }
    EXPECT_GT (ones, 800);
    EXPECT_GT (zeros, 800);
    EXPECT_GT (ones + zeros, 1950); // only the one-step transitions lie between
}

TEST (LFO, RebuildsFromTwoThreadsNeverTearTheTable)
{
    // Square and Saw tables have distinct values; a torn read would show a value that
    // neither waveform produces at that phase. Run under ThreadSanitizer as well.
    KLFO lfo;
    lfo.setRate (1000.0f);
    std::atomic<bool> stop { false };
    auto rebuild = [&] (int a, int b)
    {
        for (int k = 0; k < 3000 && ! stop.load(); ++k)
            lfo.setWaveform ((k & 1) ? a : b);
    };
    std::thread first (rebuild, 3, 2), second (rebuild, 2, 3);
    int bad = 0;
    for (int k = 0; k < 200000; ++k)
    {
        const float v = lfo.tick();
        bad += (v < -1.0001f || v > 1.0001f);
    }
    stop.store (true);
    first.join();
    second.join();
    EXPECT_EQ (bad, 0);
    // Whatever happened, the table in use is complete and one of the two.
    lfo.setWaveform (3);
    EXPECT_EQ (lfo.waveform(), 3);
    EXPECT_EQ (lfo.table()[0], 1.0f);
    EXPECT_EQ (lfo.table()[255], -1.0f);
}

// ---- Sample rates a pitch ratio cannot be made of ----------------------------------
TEST (Voice, ZeroSampleRatesStartNoNote)
{
    // A WAV that says 0 Hz is read; its notes do not start (in memory and streaming
    // mode, where no stream request may be left behind), while a healthy zone beside
    // it plays. An engine rate of 0 starts no note either. Nothing is ever NaN.
    for (bool streaming : { false, true })
    {
        auto instrument = makeInstrument ({ .streaming = streaming, .preloadFrames = 64 });
        auto& group = *instrument->groups[0];
        ASSERT_NE (addZone (*instrument, group, constantSamples (0.5f, 400), { .keyLow = 0, .keyHigh = 59, .sampleRate = 0 }),
                   nullptr);
        ASSERT_NE (addZone (*instrument, group, constantSamples (0.25f, 400), { .keyLow = 60, .keyHigh = 127 }), nullptr);
        const auto silent = render (*instrument, { noteOn (0, 48) }, 300);
        EXPECT_EQ (activeVoices (*instrument), 0) << streaming;
        EXPECT_TRUE (instrument->waitForStreaming (5000)) << streaming;
        for (float v : silent.left())
            ASSERT_EQ (v, 0.0f) << streaming;

        const auto played = render (*instrument, { noteOn (0, 60) }, 300);
        EXPECT_EQ (activeVoices (*instrument), 1) << streaming;
        EXPECT_GT (*std::max_element (played.left().begin(), played.left().end()), 0.1f) << streaming;

        instrument->stopAllVoices();
        instrument->setSampleRate (0.0f);
        const auto noEngineRate = render (*instrument, { noteOn (0, 60) }, 300);
        EXPECT_EQ (activeVoices (*instrument), 0) << streaming;
        for (float v : noEngineRate.left())
            ASSERT_TRUE (std::isfinite (v) && v == 0.0f) << streaming;
    }
}

// Loop points a file may hold that make no sense, played through every voice state
// (attack, decay, a pitch LFO, release): a loop of one frame, a loop over the whole
// sample, a loop end past the data, a sample end before the loop end and a loop that
// ends before it starts. Nothing may be read outside the data (the sanitizer trees run
// this too), the output stays finite and bounded, and it does not depend on where
// the blocks fall.
TEST (Voice, OddLoopPointsPlayThroughEveryState)
{
    struct LoopPoints
    {
        const char* name;
        uint64_t loopStart, loopEnd, sampleEnd;
    };
    const LoopPoints cases[] = {
        { "one frame", 300, 301, 599 },
        { "the whole sample", 0, 599, 599 },
        { "loop end past the data", 200, 5000, 599 },
        { "sample end before the loop end", 300, 500, 400 },
        { "loop ending before it starts", 500, 200, 599 },
    };
    for (const auto& c : cases)
        for (bool streaming : { false, true })
            for (int channels : { 1, 2 })
            {
                std::vector<Output> outs;
                for (int blockSize : { 64, 37 })
                {
                    auto instrument = makeInstrument ({ .streaming = streaming, .sixteenBit = true, .preloadFrames = 128,
                                                        .polyphony = 4, .interpolation = KInterpolation::High });
                    auto& group = *instrument->groups[0];
                    std::vector<float> data ((size_t) 600 * (size_t) channels);
                    for (size_t k = 0; k < data.size(); ++k)
                        data[k] = 0.8f * (float) std::sin ((double) k * 0.13);
                    KZone* zone = addZone (*instrument, group, data,
                                           { .rootKey = 60, .loopMode = 2, .sampleRate = 32000, .releaseMs = 20.0f, .channels = channels });
                    ASSERT_NE (zone, nullptr);
                    {
                        std::lock_guard<std::mutex> lock (instrument->instrumentLock);
                        zone->record.loopStart = c.loopStart;
                        zone->record.loopEnd = c.loopEnd;
                        zone->record.sampleEnd = c.sampleEnd;
                        zone->record.attackMs = 5.0f;
                        zone->record.decayMs = 50.0f;
                        zone->record.sustainDb = -6.0f;
                        instrument->record.lfoTarget = KLfoTarget::Pitch;
                        instrument->record.lfoDepth = 0.7f;
                        instrument->record.lfoRate = 9.0f;
                        group.updateZones();
                    }
                    instrument->updateSettings();
                    const std::vector<TimedEvent> events = { noteOn (0, 60, 100), noteOn (5, 72, 90), noteOn (300, 55, 127),
                                                             { 500, 0xE0, 0, 110 }, noteOff (1200, 60), noteOff (1300, 72),
                                                             noteOff (2000, 55) };
                    outs.push_back (render (*instrument, events, 3000, blockSize, 2, [&] (int64_t) {
                        if (streaming)
                            EXPECT_TRUE (instrument->waitForStreaming (5000));
                    }));
                }
                bool bounded = true;
                float peak = 0.0f;
                for (const auto& channel : outs[0].channels)
                    for (float v : channel)
                    {
                        bounded = bounded && std::isfinite (v) && std::abs (v) < 8.0f;
                        peak = std::max (peak, std::abs (v));
                    }
                EXPECT_GT (peak, 0.05f) << c.name << " streaming " << streaming << " channels " << channels;
                EXPECT_TRUE (bounded) << c.name << " streaming " << streaming << " channels " << channels;
                EXPECT_EQ (outs[0].channels, outs[1].channels) << c.name << " streaming " << streaming << " channels " << channels;
            }
}
