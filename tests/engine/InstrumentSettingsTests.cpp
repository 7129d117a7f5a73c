// Settings that the instrument derives from its record, the host tempo, and the
// voice pool that follows the engine settings.

#include "KGroup.h"
#include "KInstrument.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace
{
struct CountingDelegate : KSEDelegate
{
    int settingsChangedCalls = 0;
    int groupsChangedCalls = 0;
    bool loadProgress (float, const std::string&, const std::string&) override { return true; }
    bool reservedQuery() override { return true; }
    void groupsChanged() override { ++groupsChangedCalls; }
    void locateMissingSample (const std::string&, char*, int) override {}
    void settingsChanged() override { ++settingsChangedCalls; }
    void reservedNotify() override {}
};

// The main filter is designed by the audio thread as a block starts: one block of one
// frame.
void renderOneFrame (KInstrument& instrument)
{
    float left = 0.0f, right = 0.0f;
    float* channels[] = { &left, &right };
    instrument.renderBlock (channels, 2, 1);
}
} // namespace

TEST (InstrumentSettings, MasterGainFromDb)
{
    KInstrument instrument;
    struct Case { float db; float expected; };
    const Case cases[] = {
        { 0.0f, 1.0f },
        { -6.0f, (float) std::pow (10.0, -6.0 / 20.0) },
        { 6.0f, (float) std::pow (10.0, 6.0 / 20.0) },
        { -60.0f, 0.001f },
        { -119.0f, (float) std::pow (10.0, -119.0 / 20.0) }, // 1.1e-6: still above the floor
        { -121.0f, 0.0f },                                   // below 0.000001 becomes silence
        { -200.0f, 0.0f },
    };
    for (const auto& c : cases)
    {
        instrument.record.gainDb = c.db;
        instrument.updateSettings();
        EXPECT_FLOAT_EQ (instrument.masterGainTarget, c.expected) << c.db << " dB";
    }
    instrument.record.gainDb = -200.0f;
    instrument.updateSettings();
    EXPECT_EQ (instrument.masterGainTarget, 0.0f);
}

TEST (InstrumentSettings, BalanceGains)
{
    KInstrument instrument;
    struct Case { float pan; float left; float right; };
    const Case cases[] = {
        { -1.0f, 1.0f, 0.0f },
        { -0.25f, 1.0f, 0.75f },
        { 0.0f, 1.0f, 1.0f },
        { 0.5f, 0.5f, 1.0f },
        { 1.0f, 0.0f, 1.0f },
        { 2.0f, 1.0f, 1.0f },  // not clamped: abs (1 - 2)
        { -3.0f, 1.0f, 2.0f }, // not clamped: abs (-3 + 1)
    };
    for (const auto& c : cases)
    {
        instrument.record.pan = c.pan;
        instrument.updateSettings();
        EXPECT_FLOAT_EQ (instrument.panGainLeft, c.left) << "pan " << c.pan;
        EXPECT_FLOAT_EQ (instrument.panGainRight, c.right) << "pan " << c.pan;
    }
}

TEST (InstrumentSettings, UpdateReportsToTheDelegate)
{
    KInstrument instrument;
    CountingDelegate delegate;
    instrument.updateSettings(); // no delegate: nothing to call
    instrument.setDelegate (&delegate);
    instrument.updateSettings();
    instrument.updateSettings();
    EXPECT_EQ (delegate.settingsChangedCalls, 2);
    instrument.setDelegate (nullptr);
    instrument.updateSettings();
    EXPECT_EQ (delegate.settingsChangedCalls, 2);
}

TEST (InstrumentSettings, LfoFollowsRateAndSampleRate)
{
    KInstrument instrument;
    instrument.setSampleRate (48000.0f);
    EXPECT_EQ (instrument.getSampleRate(), 48000.0f);
    EXPECT_EQ (instrument.lfo.sampleRate(), 48000.0f);
    instrument.record.lfoRate = 5.0f;
    instrument.updateSettings();
    EXPECT_EQ (instrument.lfo.increment(), (uint32_t) std::trunc (5.0f * 256.0f / 48000.0f * 16777216.0f));

    instrument.setSampleRate (0.0f); // an invalid rate leaves the LFO on its fallback
    EXPECT_EQ (instrument.lfo.sampleRate(), 44100.0f);
}

TEST (InstrumentSettings, FilterCoefficientsOnlyWithAFilterType)
{
    KInstrument instrument;
    instrument.record.filterType = KFilterType::None;
    instrument.record.filterCutoff = 0.3f;
    instrument.updateSettings();
    renderOneFrame (instrument);
    EXPECT_EQ (instrument.filterLeft.b0, KBiquad {}.b0); // untouched
    EXPECT_EQ (instrument.filterLeft.a1, KBiquad {}.a1);

    instrument.record.filterType = KFilterType::LowPass;
    instrument.updateSettings();
    EXPECT_EQ (instrument.filterLeft.b0, KBiquad {}.b0); // not before the next block
    renderOneFrame (instrument);
    const KBiquad lowPass = instrument.filterLeft;
    EXPECT_NE (lowPass.b0, 0.0f);
    EXPECT_EQ (instrument.filterRight.b0, lowPass.b0);
    // Unity gain at DC for a low-pass: (b0 + b1 + b2) / (1 + a1 + a2) = 1.
    EXPECT_NEAR ((lowPass.b0 + lowPass.b1 + lowPass.b2) / (1.0f + lowPass.a1 + lowPass.a2), 1.0f, 1e-4f);

    // Switching the filter off and moving the cutoff keeps the last coefficients.
    instrument.record.filterType = KFilterType::None;
    instrument.record.filterCutoff = 0.9f;
    instrument.updateSettings();
    renderOneFrame (instrument);
    EXPECT_EQ (instrument.filterLeft.b0, lowPass.b0);
    EXPECT_EQ (instrument.filterLeft.a1, lowPass.a1);
}

TEST (InstrumentSettings, TempoThresholds)
{
    KInstrument instrument;
    struct Step { float bpm; int32_t denominator; float tempoAfter; int32_t denominatorAfter; };
    const Step steps[] = {
        { 120.0f, 4, 120.0f, 4 },
        { 120.05f, 4, 120.0f, 4 },  // within 0.1 BPM, same denominator: ignored
        { 120.1f, 4, 120.0f, 4 },   // 0.1 BPM is still "or less"
        { 120.2f, 4, 120.2f, 4 },   // beyond: stored
        { 120.2f, 8, 120.2f, 8 },   // denominator change alone is stored
        { 120.25f, 4, 120.25f, 4 }, // small tempo change with a denominator change
        { 90.0f, 4, 90.0f, 4 },
        // Reports no tempo can be built from keep the stored values.
        { 0.0f, 4, 90.0f, 4 },
        { -120.0f, 4, 90.0f, 4 },
        { std::numeric_limits<float>::quiet_NaN(), 4, 90.0f, 4 },
        { std::numeric_limits<float>::infinity(), 4, 90.0f, 4 },
        { 100.0f, 0, 90.0f, 4 },
    };
    for (const auto& s : steps)
    {
        instrument.setTempo (s.bpm, s.denominator);
        EXPECT_EQ (instrument.tempoBpm, s.tempoAfter) << "after " << s.bpm << "/" << s.denominator;
        EXPECT_EQ (instrument.timeSigDenominator, s.denominatorAfter) << "after " << s.bpm << "/" << s.denominator;
    }
}

TEST (InstrumentSettings, StoredSettingsAndVoicePool)
{
    KInstrument instrument;
    instrument.record.storedPreloadFrames = 1000;
    instrument.record.storedSixteenBit = 0;
    instrument.record.storedDiskStreaming = 0;
    instrument.record.storedPolyphony = 5;
    instrument.applyStoredSettings();
    EXPECT_EQ (instrument.record.preloadFrames, 1000);
    EXPECT_EQ (instrument.record.sixteenBit, 0);
    EXPECT_EQ (instrument.record.diskStreaming, 0);
    EXPECT_EQ (instrument.record.polyphony, 5);

    struct Case { int32_t polyphony; int32_t streaming; size_t voices; };
    const Case cases[] = { { 5, 0, 5 }, { 3, 1, 3 }, { 64, 0, 64 }, { 0, 0, 0 }, { -4, 1, 0 }, { 1, 1, 1 } };
    for (const auto& c : cases)
    {
        instrument.record.polyphony = c.polyphony;
        instrument.record.diskStreaming = c.streaming;
        instrument.rebuildVoices();
        ASSERT_EQ (instrument.voices.size(), c.voices) << c.polyphony;
        ASSERT_EQ (instrument.voicePool.size(), c.voices) << c.polyphony;
        for (size_t i = 0; i < c.voices; ++i)
        {
            EXPECT_EQ (instrument.voicePool[i], instrument.voices[i].get());
            EXPECT_EQ (dynamic_cast<KDSVoice*> (instrument.voices[i].get()) != nullptr, c.streaming != 0);
            EXPECT_FALSE (instrument.voices[i]->isActive());
        }
    }
}

// Records from files and hosts' state blocks may hold any bit pattern: float fields
// that are not finite take the value of a new instrument or group before anything
// renders with them (a NaN LFO depth made every voice position NaN); finite values
// stay as they are.
TEST (InstrumentSettings, NonFiniteFloatFieldsTakeTheValuesOfANewRecord)
{
    const auto fresh = KInstrument::newRecord();
    const auto freshGroup = KGroup::defaultRecord();
    for (const float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity() })
    {
        SCOPED_TRACE (bad);
        KInstrument instrument;
        instrument.record.lfoDepth = bad;
        instrument.record.lfoRate = bad;
        instrument.record.gainDb = bad;
        instrument.record.reverbMix = bad;
        instrument.record.delayTime = bad;
        instrument.record.pan = 0.25f;
        instrument.updateSettings();
        EXPECT_EQ (instrument.record.lfoDepth, fresh.lfoDepth);
        EXPECT_EQ (instrument.record.lfoRate, fresh.lfoRate);
        EXPECT_EQ (instrument.record.gainDb, fresh.gainDb);
        EXPECT_EQ (instrument.record.reverbMix, fresh.reverbMix);
        EXPECT_EQ (instrument.record.delayTime, fresh.delayTime);
        EXPECT_EQ (instrument.record.pan, 0.25f);

        KGroup& group = *instrument.groupAt (0);
        group.record.tuneSemitones = bad;
        group.record.volumeDb = bad;
        group.record.releaseDecayMs = bad;
        group.record.pan = -0.5f;
        group.updateZones();
        EXPECT_EQ (group.record.tuneSemitones, freshGroup.tuneSemitones);
        EXPECT_EQ (group.record.volumeDb, freshGroup.volumeDb);
        EXPECT_EQ (group.record.releaseDecayMs, freshGroup.releaseDecayMs);
        EXPECT_EQ (group.record.pan, -0.5f);
    }
}
