// The effect chain of the main pair: switches, settings application, and each stage
// against what it must compute.

#include "KEffectChain.h"
#include "KInstrument.h"
#include "KWaveshaperTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace
{
// A new instrument's record (the effect fields at their defaults).
KInstrumentRecord defaultRecord()
{
    return KInstrument::newRecord();
}

std::vector<float> noise (size_t count, unsigned seed, float amplitude = 0.5f)
{
    std::mt19937 generator (seed);
    std::uniform_real_distribution<float> dist (-amplitude, amplitude);
    std::vector<float> v (count);
    for (auto& x : v)
        x = dist (generator);
    return v;
}

// The chain is large (two 6 MB delay lines): one per test, on the heap.
std::unique_ptr<KEffectChain> makeChain (double rate = 48000.0)
{
    auto chain = std::make_unique<KEffectChain>();
    chain->prepare (rate);
    return chain;
}
} // namespace

TEST (EffectChain, AllSwitchesOffPassTheMainPairUnchanged)
{
    auto chain = makeChain();
    auto record = defaultRecord();
    chain->applySettings (record);
    const auto left = noise (2000, 1), right = noise (2000, 2);
    for (size_t i = 0; i < left.size(); ++i)
    {
        float l = left[i], r = right[i];
        chain->processSample (l, r);
        ASSERT_EQ (l, left[i]);
        ASSERT_EQ (r, right[i]);
    }
}

TEST (EffectChain, DelayedImpulseArrivesAfterExactlyTheDelayTime)
{
    auto chain = makeChain (48000.0);
    auto record = defaultRecord();
    record.delayEnable = 1;
    record.delayTime = 0.5f;
    record.delayFeedback = 0.0f;
    record.delayMix = 1.0f;
    chain->applySettings (record);
    ASSERT_EQ (chain->delay.length (0), 24000);
    ASSERT_EQ (chain->delay.length (1), 24000);

    std::vector<float> out (24100);
    for (size_t n = 0; n < out.size(); ++n)
    {
        float l = n == 0 ? 1.0f : 0.0f, r = 0.0f;
        chain->processSample (l, r);
        out[n] = l;
        ASSERT_EQ (r, 0.0f);
    }
    for (size_t n = 0; n < 24000; ++n)
        ASSERT_EQ (out[n], 0.0f) << n;
    // Band-limited: what comes out is the impulse through the 12 kHz low-pass and
    // then the 150 Hz high-pass, and nothing a second time (feedback 0).
    KBiquad lowPass, highPass;
    lowPass.design (KBiquad::lowPass, 12000.0, 48000.0, 0.70710677);
    highPass.design (KBiquad::highPass, 150.0, 48000.0, 0.70710677);
    for (size_t n = 24000; n < out.size(); ++n)
        ASSERT_EQ (out[n], highPass.process (lowPass.process (n == 24000 ? 1.0f : 0.0f))) << n;
    EXPECT_GT (out[24000], 0.1f);
    EXPECT_LT (out[24000], 1.0f);
}

TEST (EffectChain, SyncedDelayTimesFollowTempoAndDivision)
{
    const int divisors[14] = { 0, 1, 2, 4, 8, 16, 32, 64, 3, 6, 12, 24, 48, 96 };
    auto record = defaultRecord();
    record.delayTime = 0.3f;
    for (int division = 1; division <= 13; ++division)
    {
        record.delaySyncLeft = division;
        record.delaySyncRight = 0;
        EXPECT_FLOAT_EQ (KEffectChain::delayTimeFor (record, 0, 120.0f, 4), 4.0f * 60.0f / 120.0f / (float) divisors[division]) << division;
        EXPECT_FLOAT_EQ (KEffectChain::delayTimeFor (record, 1, 120.0f, 4), 0.3f);
    }
    record.delaySyncLeft = 14; // outside the enumeration: the plain time
    EXPECT_FLOAT_EQ (KEffectChain::delayTimeFor (record, 0, 120.0f, 4), 0.3f);
    record.delaySyncLeft = 3; // no tempo: the plain time
    EXPECT_FLOAT_EQ (KEffectChain::delayTimeFor (record, 0, 0.0f, 4), 0.3f);

    // Division 3 (a quarter) at 120 BPM in 4/4 is 0.5 s: 24000 samples at 48 kHz.
    auto chain = makeChain (48000.0);
    chain->setTempo (120.0f, 4);
    record.delayEnable = 1;
    record.delaySyncLeft = 3;
    record.delaySyncRight = 8; // a half-note triplet: 4 x 60 / 120 / 3 s
    chain->applySettings (record);
    EXPECT_EQ (chain->delay.length (0), 24000);
    EXPECT_NEAR (chain->delay.time (0), 0.5f, 1e-7f);
    EXPECT_EQ (chain->delay.length (1), (int32_t) ((4.0f * 60.0f / 120.0f / 3.0f) * 48000.0));

    // A whole note at 20 BPM would be 12 s: ignored, the previous length stays.
    chain->setTempo (20.0f, 4);
    record.delaySyncLeft = 1;
    chain->applySettings (record);
    EXPECT_EQ (chain->delay.length (0), 24000);
}

TEST (EffectChain, InstrumentTempoChangeReappliesTheDelay)
{
    auto instrument = std::make_unique<KInstrument>();
    instrument->setSampleRate (48000.0f);
    instrument->record.delayEnable = 1;
    instrument->record.delaySyncLeft = 3;
    instrument->updateSettings();
    EXPECT_EQ (instrument->effects.delay.length (0), 24000); // 120 BPM by default
    instrument->setTempo (60.0f, 4);
    EXPECT_EQ (instrument->effects.delay.length (0), 48000);
    EXPECT_EQ (instrument->effects.getTempo(), 60.0f);
}

TEST (EffectChain, DelayLengthIsLimitedToTheBuffer)
{
    auto chain = makeChain (384000.0);
    auto record = defaultRecord();
    record.delayEnable = 1;
    record.delayTime = 8.0f;
    chain->applySettings (record);
    EXPECT_EQ (chain->delay.length (0), KStereoDelay::bufferLength);
    for (int n = 0; n < 1000; ++n)
    {
        float l = 0.1f, r = -0.1f;
        chain->processSample (l, r);
    }
    // A sample-rate change keeps the lengths until the next settings application.
    chain->prepare (48000.0);
    EXPECT_EQ (chain->delay.length (0), KStereoDelay::bufferLength);
    chain->applySettings (record);
    EXPECT_EQ (chain->delay.length (0), 384000);
}

TEST (EffectChain, ReverbSendTakesOverTheReverbFields)
{
    auto chain = makeChain();
    auto record = defaultRecord();
    record.reverbSend = 0.3f;
    record.reverbEnable = 0;
    record.reverbSize = 0.1f;
    record.reverbDamping = 0.2f;
    record.reverbWidth = 0.3f;
    record.reverbMix = 0.4f;
    chain->applySettings (record);

    EXPECT_TRUE (chain->reverbOn);
    EXPECT_EQ (record.reverbEnable, 0);
    EXPECT_FLOAT_EQ (record.reverbMix, 0.3f);
    EXPECT_FLOAT_EQ (record.reverbDamping, 1.0f);
    EXPECT_FLOAT_EQ (record.reverbSize, 0.6f);
    EXPECT_FLOAT_EQ (record.reverbWidth, 0.7f);
    const auto& p = chain->reverb.getParameters();
    EXPECT_FLOAT_EQ (p.roomSize, 0.6f);
    EXPECT_FLOAT_EQ (p.damping, 1.0f);
    EXPECT_FLOAT_EQ (p.width, 0.7f);
    EXPECT_FLOAT_EQ (p.wetLevel, 0.3f);
    EXPECT_FLOAT_EQ (p.dryLevel, 0.7f);
    EXPECT_EQ (p.freezeMode, 0.0f);

    // With its own switch on, the reverb uses the record's fields as they are.
    record.reverbEnable = 1;
    record.reverbSize = 0.25f;
    chain->applySettings (record);
    EXPECT_FLOAT_EQ (chain->reverb.getParameters().roomSize, 0.25f);
    EXPECT_FLOAT_EQ (record.reverbSize, 0.25f);

    // Reverb on makes a tail out of an impulse.
    float tail = 0.0f;
    for (int n = 0; n < 4000; ++n)
    {
        float l = n == 0 ? 1.0f : 0.0f, r = l;
        chain->processSample (l, r);
        if (n > 2000)
            tail += std::abs (l) + std::abs (r);
    }
    EXPECT_GT (tail, 0.0f);
}

TEST (EffectChain, DistortionWithMixZeroReturnsTheInputOnceTheRampSettles)
{
    auto chain = makeChain();
    auto record = defaultRecord();
    record.distortionEnable = 1;
    record.distortionDrive = 0.5f;
    record.distortionGain = 0.7f;
    record.distortionMix = 0.0f;
    chain->applySettings (record);
    const auto left = noise (3000, 3), right = noise (3000, 4);
    bool differedDuringRamp = false;
    for (size_t i = 0; i < left.size(); ++i)
    {
        float l = left[i], r = right[i];
        chain->processSample (l, r);
        if (i < 100 && l != left[i])
            differedDuringRamp = true;
        if (i >= 441)
        {
            ASSERT_EQ (l, left[i]) << i;
            ASSERT_EQ (r, right[i]) << i;
        }
    }
    EXPECT_TRUE (differedDuringRamp);
}

TEST (EffectChain, DistortionShapesAndStaysBounded)
{
    auto chain = makeChain();
    auto record = defaultRecord();
    record.distortionEnable = 1;
    record.distortionMix = 1.0f;
    record.distortionGain = 1.0f;
    chain->applySettings (record);
    float peak = 0.0f;
    for (int n = 0; n < 4800; ++n)
    {
        float l = 0.9f * (float) std::sin (2.0 * 3.14159265358979 * 220.0 * n / 48000.0), r = l;
        chain->processSample (l, r);
        ASSERT_TRUE (std::isfinite (l));
        ASSERT_EQ (l, r);
        if (n > 1000)
            peak = std::max (peak, std::abs (l));
    }
    // The waveshaper saturates at 0.1607; the output gain is 6.2216 x 0.38.
    EXPECT_GT (peak, 0.2f);
    EXPECT_LE (peak, 0.160730394693f * 6.2215986f * 0.38f + 1e-4f);
}

TEST (EffectChain, DriveChangeRecomputesTheToneFilterAtOnce)
{
    auto chain = makeChain (48000.0);
    auto record = defaultRecord();
    record.distortionEnable = 1;
    record.distortionDrive = 0.5f;
    chain->applySettings (record);
    const auto at05 = KTubeStage::computeTone (0.5, 48000.0);
    const auto at08 = KTubeStage::computeTone (0.8f, 48000.0);
    ASSERT_NE (at05.b0, at08.b0);
    for (auto& stage : chain->tube)
    {
        EXPECT_EQ (stage.toneCoefficients().b0, at05.b0);
        EXPECT_EQ (stage.toneCoefficients().a0, at05.a0);
    }
    record.distortionDrive = 0.8f;
    chain->applySettings (record);
    for (auto& stage : chain->tube)
    {
        const auto c = stage.toneCoefficients();
        EXPECT_EQ (c.b0, at08.b0);
        EXPECT_EQ (c.b1, at08.b1);
        EXPECT_EQ (c.b2, at08.b2);
        EXPECT_EQ (c.a0, at08.a0);
        EXPECT_EQ (c.a1, at08.a1);
        EXPECT_EQ (c.a2, at08.a2);
    }
    // The formula at one point: drive 1 leaves only the 4.7 kOhm resistor.
    const auto c = KTubeStage::computeTone (1.0, 44100.0);
    const double k = 2.0 * 8 * 44100.0, rd = 4700.0, c1 = 0.047e-6, c2 = 10e-12, r1 = 1e6;
    const double l = c1 * rd + c2 * r1, m = c1 * r1 + l, p = c2 * c1 * rd * r1;
    EXPECT_FLOAT_EQ (c.b0, (float) (1 + m * k + p * k * k));
    EXPECT_FLOAT_EQ (c.a2, (float) (1 - l * k + p * k * k));
}

TEST (EffectChain, ChorusReadsEachLineBehindItsWriteIndex)
{
    KChorus chorus;
    chorus.prepare (48000.0);
    chorus.setDepth (0.0f);
    chorus.setMix (1.0f);
    for (int n = 0; n < 441; ++n) // let both ramps settle
    {
        float l = 0, r = 0;
        chorus.process (l, r);
    }
    std::vector<float> outL (400), outR (400);
    for (int n = 0; n < 400; ++n)
    {
        float l = n == 0 ? 1.0f : 0.0f, r = 0.0f;
        chorus.process (l, r);
        outL[(size_t) n] = l;
        outR[(size_t) n] = r;
    }
    // Depth 0: the left line is read 0.5 x 200 + 0.002 samples back, the right line
    // 0.5 x 220 + 0.0015; the left echo crosses into the right line at 0.45.
    EXPECT_NEAR (outL[100], 0.998f, 1e-4f);
    EXPECT_NEAR (outL[101], 0.002f, 1e-4f);
    EXPECT_EQ (outL[99], 0.0f);
    EXPECT_NEAR (outR[210] + outR[211], 0.45f, 1e-3f);
    EXPECT_EQ (outR[100], 0.0f);
}

// ----------------------------------------------------------------------------------
TEST (Waveshaper, TableRowsSymmetryAndMonotony)
{
    const struct
    {
        int index;
        double value;
    } rows[] = {
        { 0, -0.160730394693 }, { 4000, -0.116516797224 }, { 4500, -0.0961742845737 }, { 4900, -0.0450991383555 },
        { 4990, -0.00563296929971 }, { 5000, 0.0 }, { 5010, 0.00563296929971 }, { 5100, 0.0450991383555 },
        { 5500, 0.0961742845737 }, { 6000, 0.116516797224 }, { 7500, 0.142037636313 }, { 9000, 0.154752388655 },
        { 9500, 0.157911802718 }, { 10000, 0.160730394693 },
    };
    for (const auto& row : rows)
        EXPECT_NEAR (kWaveshaperTable[row.index], row.value, 1e-12) << row.index;
    for (int j = 0; j <= kWaveshaperTableCentre; ++j)
        ASSERT_EQ (kWaveshaperTable[kWaveshaperTableCentre + j], -kWaveshaperTable[kWaveshaperTableCentre - j]) << j;
    for (int i = 0; i + 1 < kWaveshaperTableSize; ++i)
        ASSERT_LT (kWaveshaperTable[i], kWaveshaperTable[i + 1]) << i;
    // Saturating: the slope near the ends is a small part of the slope at the centre.
    const double centreSlope = kWaveshaperTable[5001] - kWaveshaperTable[5000];
    const double endSlope = kWaveshaperTable[10000] - kWaveshaperTable[9999];
    EXPECT_LT (endSlope, 0.02 * centreSlope);

    // The interpolator reads the table at whole positions, stays odd, and between
    // two entries stays within them, give or take the small offset its short
    // coefficients leave (c2's two weights differ by 4.5e-5).
    EXPECT_EQ (KTubeStage::shape (0.5), kWaveshaperTable[5500]);
    EXPECT_EQ (KTubeStage::shape (10.0), kWaveshaperTable[9500]);
    EXPECT_EQ (KTubeStage::shape (std::nan ("")), kWaveshaperTable[500]);
    for (double v = -4.5 + 0.00037; v < 4.5; v += 0.00037)
    {
        const double s = KTubeStage::shape (v);
        const int k = (int) std::floor (1000.0 * v + 5000.0);
        ASSERT_GT (s, kWaveshaperTable[k] - 3e-5) << v;
        ASSERT_LT (s, kWaveshaperTable[k + 1] + 3e-5) << v;
        ASSERT_NEAR (s, -KTubeStage::shape (-v), 1e-12) << v;
    }
}
