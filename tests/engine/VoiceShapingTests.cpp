// The shaped voice: the volume envelope's delay, hold and key-scaled times against a
// per-sample reference envelope, the filter's gain against the analytic response of
// its design, the modulation envelope and the LFOs by the frequency and level they
// give, pitch key tracking, the controller state, and extreme or broken values.
// Each shaped render is compared with the same zone played plain (all its shaping
// fields zero), which gives the gains the shaping multiplies.

#include "KBiquad.h"
#include "PlayingFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <numbers>

using namespace playing;

namespace
{
constexpr double rate = 44100.0;

// A looped zone of `frames` frames of `samples`, shaped by `shape`.
struct Played
{
    Output out;
    float cutoffHz = 0.0f;     // the shaper's cutoff at the end (0: no voice)
    bool shaped = false;
};

Played play (const std::vector<float>& samples, const std::function<void (KZoneRecord&)>& shape, int key, int frames,
             int noteOffAt = -1, int velocity = 127, const std::function<void (KVoice&, int64_t)>& everyBlock = {},
             int blockSize = 64)
{
    auto instrument = makeInstrument();
    auto& group = *instrument->groups[0];
    KZone* zone = addZone (*instrument, group, samples, { .rootKey = 60, .loopMode = 2 });
    if (zone == nullptr)
        return {};
    zone->record.releaseMs = 20.0f;
    if (shape)
        shape (zone->record);
    zone->updateCoefficients();
    std::vector<TimedEvent> events { noteOn (0, key, velocity) };
    if (noteOffAt >= 0)
        events.push_back (noteOff (noteOffAt, key));
    Played played;
    played.out = render (*instrument, events, frames, blockSize, 2, [&] (int64_t at) {
        if (everyBlock)
            for (KVoice* v : instrument->voicePool)
                if (v->isActive())
                    everyBlock (*v, at);
    });
    for (KVoice* v : instrument->voicePool)
        if (v->isActive())
        {
            played.shaped = v->isShaped();
            played.cutoffHz = (float) v->shaping().cutoffHz();
        }
    return played;
}

std::vector<float> sine (double hz, int frames, double amplitude = 0.5)
{
    std::vector<float> data ((size_t) frames * 2);
    for (int k = 0; k < frames; ++k)
        data[(size_t) (2 * k)] = data[(size_t) (2 * k + 1)] = (float) (amplitude * std::sin (2.0 * M_PI * hz * k / rate));
    return data;
}

double rms (const std::vector<float>& x, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t k = from; k < to; ++k)
        sum += (double) x[k] * x[k];
    return std::sqrt (sum / (double) (to - from));
}

// The frequency from upward zero crossings (interpolated) within from ... to.
double measuredHz (const std::vector<float>& x, size_t from, size_t to)
{
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (size_t k = from + 1; k < to; ++k)
        if (x[k - 1] < 0.0f && x[k] >= 0.0f)
        {
            const double t = (double) (k - 1) + x[k - 1] / (double) (x[k - 1] - x[k]);
            if (first < 0.0)
                first = t;
            last = t;
            ++crossings;
        }
    return crossings > 1 ? (crossings - 1) * rate / (last - first) : 0.0;
}

double coefficientOf (double ms) { return ms > 0.0 ? 1.0 - std::exp (-1.0 / (ms * rate / 1000.0)) : 0.0; }
int64_t samplesOf (double ms) { return std::llround (ms * rate / 1000.0); }

// The volume envelope, sample by sample: silence for the delay, the one-pole attack to
// 1, the hold, the one-pole decay toward the sustain, the release after noteOffAt.
std::vector<double> referenceEnvelope (double delayMs, double attackMs, double holdMs, double decayMs, double sustainDb,
                                       double releaseMs, int noteOffAt, int frames)
{
    std::vector<double> level ((size_t) frames, 0.0);
    const int64_t delay = samplesOf (delayMs);
    const double attack = attackMs > 0.0 ? coefficientOf (attackMs) : 1.0;
    const double decay = coefficientOf (decayMs), release = coefficientOf (releaseMs);
    const double sustain = std::pow (10.0, sustainDb / 20.0);
    int64_t hold = samplesOf (holdMs);
    double l = 0.0;
    enum { attacking, holding, decaying, releasing } stage = attacking;
    for (int n = 0; n < frames; ++n)
    {
        if (n == noteOffAt)
            stage = releasing;
        if (n < delay && stage != releasing)
            continue;
        switch (stage)
        {
            case attacking:
                l += (1.5873016 - l) * attack;
                if (l > 1.0)
                {
                    l = 1.0;
                    stage = hold > 0 ? holding : decaying;
                }
                break;
            case holding:
                if (--hold <= 0)
                    stage = decaying;
                break;
            case decaying: l += (sustain - l) * decay; break;
            case releasing: l = std::max (0.0, l + (-0.5873016 - l) * release); break;
        }
        level[(size_t) n] = l;
    }
    return level;
}

// |H| of a section's coefficients at `hz`.
double responseOf (const KBiquad& s, double hz)
{
    const std::complex<double> z = std::polar (1.0, -2.0 * M_PI * hz / rate);
    return std::abs (((double) s.b0 + (double) s.b1 * z + (double) s.b2 * z * z) / (1.0 + (double) s.a1 * z + (double) s.a2 * z * z));
}

KBiquad::Kind kindOf (int filterType)
{
    switch (filterType)
    {
        case KVoiceFilter::HighPass2: return KBiquad::highPass;
        case KVoiceFilter::BandPass2: return KBiquad::bandPass;
        case KVoiceFilter::LowPass1: return KBiquad::lowPass1;
        case KVoiceFilter::HighPass1: return KBiquad::highPass1;
        default: return KBiquad::lowPass;
    }
}
} // namespace

TEST (VoiceShaping, OnlyZonesWithShapingTakeTheShapedPath)
{
    KZoneRecord r {};
    EXPECT_FALSE (KZone::recordIsShaped (r));
    r.notePolyphony = 3; // note handling's, not the voice's
    r.offTimeMs = 5.0f;
    EXPECT_FALSE (KZone::recordIsShaped (r));
    const std::function<void (KZoneRecord&)> each[] = {
        [] (KZoneRecord& z) { z.ampDelayMs = 1.0f; },         [] (KZoneRecord& z) { z.filterType = KVoiceFilter::LowPass1; },
        [] (KZoneRecord& z) { z.vibLfoToPitchCents = 5.0f; }, [] (KZoneRecord& z) { z.zoneFlags = KZoneFlags::PitchKeyTrack; },
        [] (KZoneRecord& z) { z.zoneFlags = KZoneFlags::SoundFontEnvelope; },
        [] (KZoneRecord& z) { z.controllerModulation[7].target = KModTarget::Pan; },
        [] (KZoneRecord& z) { z.zoneFlags = KZoneFlags::StereoWidth; }, // width 0
    };
    for (const auto& set : each)
    {
        KZoneRecord s {};
        set (s);
        EXPECT_TRUE (KZone::recordIsShaped (s));
    }
    r.zoneFlags = KZoneFlags::StereoWidth;
    r.stereoWidth = 1.0f; // as recorded: nothing to do
    EXPECT_FALSE (KZone::recordIsShaped (r));
}

// A stereo sample's width, after its pan: each side its own channel and a share of the
// other's, equal in power; a mono sample keeps its own.
// An inverted zone plays its sample turned over, on the plain path and the shaped one,
// through attack, pan and release.
TEST (VoiceShaping, InvertedPolarityTurnsTheSampleOver)
{
    const auto tone = sine (441.0, 4400);
    const std::function<void (KZoneRecord&)> paths[] = {
        [] (KZoneRecord& z) { z.pan = 0.3f; z.attackMs = 5.0f; },
        [] (KZoneRecord& z) { z.pan = 0.3f; z.attackMs = 5.0f; z.filterType = KVoiceFilter::LowPass2; z.filterCutoffHz = 2000.0f; },
    };
    std::vector<bool> shaped;
    for (const auto& path : paths)
    {
        const Played normal = play (tone, path, 60, 3500, 3000);
        shaped.push_back (normal.shaped);
        const Played inverted = play (tone, [&] (KZoneRecord& z) { path (z); z.zoneFlags |= KZoneFlags::InvertPolarity; }, 60, 3500, 3000);
        SCOPED_TRACE (normal.shaped ? "shaped" : "plain");
        ASSERT_EQ (normal.shaped, inverted.shaped);
        ASSERT_EQ (normal.out.left().size(), inverted.out.left().size());
        double largest = 0.0;
        for (size_t k = 0; k < normal.out.left().size(); ++k)
        {
            ASSERT_EQ (inverted.out.left()[k], -normal.out.left()[k]) << k;
            ASSERT_EQ (inverted.out.right()[k], -normal.out.right()[k]) << k;
            largest = std::max (largest, (double) std::abs (normal.out.left()[k]));
        }
        EXPECT_GT (largest, 0.1);
    }
    EXPECT_EQ (shaped, (std::vector<bool> { false, true }));
}

TEST (VoiceShaping, StereoWidthMixesTheChannelsAfterThePan)
{
    struct Case
    {
        float width, pan;
        int channels;
        float left, right;
        int controller = -1; // controller 31's value, which adds its width (0 ... 1)
    };
    const float half = (float) M_SQRT1_2;
    const Case cases[] = {
        { 1.0f, 0.0f, 2, 0.5f, 0.25f },                    // as recorded
        { 0.0f, 0.0f, 2, half * 0.75f, half * 0.75f },      // the sum in the middle
        { -1.0f, 0.0f, 2, 0.25f, 0.5f },                    // swapped
        { 0.5f, 0.0f, 2, 0.5f * 0.9238795f + 0.25f * 0.3826834f, 0.5f * 0.3826834f + 0.25f * 0.9238795f },
        { 0.0f, 0.5f, 2, half * 0.5f, half * 0.5f },        // the left channel halved first
        { 0.0f, 0.0f, 1, 0.5f, 0.5f },                      // mono: no width
        { 0.0f, 0.0f, 2, 0.5f, 0.25f, 127 },                // the controller opens it up
        { 0.0f, 0.0f, 2, half * 0.75f, half * 0.75f, 0 },
        { -0.5f, 0.0f, 2, 0.5f * 0.9238795f + 0.25f * 0.3826834f, 0.5f * 0.3826834f + 0.25f * 0.9238795f, 127 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "width " << c.width << ", pan " << c.pan << ", channels " << c.channels);
        std::vector<float> samples;
        for (int k = 0; k < 4000; ++k)
        {
            samples.push_back (0.5f);
            if (c.channels == 2)
                samples.push_back (0.25f);
        }
        auto instrument = makeInstrument();
        KZone* zone = addZone (*instrument, *instrument->groups[0], samples, { .loopMode = 2, .channels = c.channels });
        ASSERT_NE (zone, nullptr);
        zone->record.zoneFlags = KZoneFlags::StereoWidth;
        zone->record.stereoWidth = c.width;
        zone->record.pan = c.pan;
        std::vector<TimedEvent> events { noteOn (0, 60) };
        if (c.controller >= 0)
        {
            zone->record.controllerModulation[0] = { KModTarget::Width, 31, KModCurve::Linear, 0, 1.0f };
            events.insert (events.begin(), controller (0, 31, c.controller));
        }
        zone->updateCoefficients();
        const auto out = render (*instrument, events, 3000);
        EXPECT_NEAR (out.left()[2500], c.left, 1.0e-4f);
        EXPECT_NEAR (out.right()[2500], c.right, 1.0e-4f);
    }
}

TEST (VoiceShaping, VolumeEnvelopeFollowsThePerSampleReference)
{
    struct Case
    {
        float delayMs, attackMs, holdMs, decayMs, sustainDb, keyToHold, keyToDecay;
        int key, noteOffAt;
    };
    const Case cases[] = {
        { 10.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 60, -1 },       // delay alone
        { 0.0f, 5.0f, 20.0f, 30.0f, -12.0f, 0.0f, 0.0f, 60, -1 },    // hold between attack and decay
        { 3.0f, 2.0f, 10.0f, 20.0f, -6.0f, 100.0f, 0.0f, 48, -1 },   // hold twice as long a octave down
        { 0.0f, 0.0f, 0.0f, 40.0f, -20.0f, 0.0f, -200.0f, 72, -1 },  // decay twice as long an octave up
        { 8.0f, 4.0f, 30.0f, 10.0f, -10.0f, 0.0f, 0.0f, 60, 1500 },  // released in the hold
        { 30.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 60, 600 },      // released in the delay: never sounds
    };
    const auto dc = constantSamples (0.5f, 2000);
    constexpr int frames = 5000;
    for (const Case& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "delay " << c.delayMs << " hold " << c.holdMs << " key " << c.key);
        const auto base = [&] (KZoneRecord& z) {
            z.attackMs = c.attackMs;
            z.decayMs = c.decayMs;
            z.sustainDb = c.sustainDb;
        };
        // Plain, without attack or decay: the gains alone.
        const Played plain = play (dc, nullptr, c.key, frames);
        const Played shaped = play (dc, [&] (KZoneRecord& z) {
            base (z);
            z.ampDelayMs = c.delayMs;
            z.ampHoldMs = c.holdMs;
            z.ampKeyToHoldCents = c.keyToHold;
            z.ampKeyToDecayCents = c.keyToDecay;
            if (c.delayMs == 0.0f && c.holdMs == 0.0f)
                z.modLfoHz = 1.0f; // shaped, with nothing that changes the level
        }, c.key, frames, c.noteOffAt);
        ASSERT_TRUE (plain.out.channels.size() == 2 && shaped.out.channels.size() == 2);
        const double hold = c.holdMs * std::exp2 ((60.0 - c.key) * c.keyToHold / 1200.0);
        const double decay = (c.decayMs > 0.0f || c.sustainDb >= 0.0f ? c.decayMs : 1.0f)
                             * std::exp2 ((60.0 - c.key) * c.keyToDecay / 1200.0);
        const auto level = referenceEnvelope (c.delayMs, c.attackMs, hold, decay, c.sustainDb, 20.0, c.noteOffAt, frames);
        int mismatches = 0;
        for (int n = 0; n < frames; ++n)
        {
            const double expected = plain.out.left()[(size_t) n] * level[(size_t) n];
            if (std::abs (shaped.out.left()[(size_t) n] - expected) > 1.0e-5 + 1.0e-4 * std::abs (expected) && mismatches++ < 5)
                ADD_FAILURE() << "sample " << n << ": " << shaped.out.left()[(size_t) n] << ", expected " << expected;
        }
    }
}

// The sound fonts' curves: the attack rises in a straight line, the decay falls
// evenly in decibels (its time the time constant of that rate) and stops at the
// sustain level, the release falls the same way until 90 dB down, where the note ends.
TEST (VoiceShaping, SoundFontEnvelopeRisesStraightAndFallsEvenlyInDecibels)
{
    const auto dc = constantSamples (0.5f, 2000);
    constexpr int frames = 10000, offAt = 5000;
    const Played plain = play (dc, nullptr, 60, frames);
    const Played shaped = play (dc, [] (KZoneRecord& z) {
        z.zoneFlags = KZoneFlags::SoundFontEnvelope;
        z.attackMs = 20.0f;  // 882 samples
        z.decayMs = 10.0f;   // 441 samples per neper
        z.sustainDb = -20.0f;
        z.releaseMs = 10.0f;
    }, 60, frames, offAt);
    ASSERT_TRUE (shaped.out.channels.size() == 2 && plain.out.channels.size() == 2);
    const auto gain = [&] (int n) { return shaped.out.left()[(size_t) n] / plain.out.left()[(size_t) n]; };
    EXPECT_NEAR (gain (220), 0.25, 0.01);
    EXPECT_NEAR (gain (441), 0.5, 0.01);
    EXPECT_NEAR (gain (882 + 441), std::exp (-1.0), 0.01);
    EXPECT_NEAR (gain (882 + 2 * 441), std::exp (-2.0), 0.01);
    EXPECT_NEAR (gain (3000), 0.1, 1.0e-4); // at the sustain level, and no lower
    EXPECT_NEAR (gain (offAt + 441), 0.1 * std::exp (-1.0), 0.002);
    EXPECT_NEAR (20.0 * std::log10 (gain (offAt + 6 * 441)), -20.0 - 6.0 * 8.686, 0.5);
    // 90 dB down (70 dB below the sustain level, 8.1 time constants) the note has ended.
    EXPECT_GT (std::abs (shaped.out.left()[(size_t) (offAt + 3450)]), 0.0f);
    EXPECT_EQ (shaped.out.left()[(size_t) (offAt + 3700)], 0.0f);
}

// Attack and release scaled by velocity: the attack 40 ms at velocity 0 (nearly so at
// 1), an octave of time shorter at 127 (20 ms), about half an octave at 64, the
// straight attack showing where it is; the release's time constant 10 ms at velocity 0
// and an octave longer at 127.
TEST (VoiceShaping, AttackAndReleaseTimesFollowVelocity)
{
    const auto dc = constantSamples (0.5f, 2000);
    constexpr int offAt = 2000;
    for (int velocity : { 127, 64, 1 })
    {
        SCOPED_TRACE (velocity);
        const Played plain = play (dc, nullptr, 60, 6000, -1, velocity);
        const Played shaped = play (dc, [] (KZoneRecord& z) {
            z.zoneFlags = KZoneFlags::SoundFontEnvelope;
            z.attackMs = 40.0f;
            z.ampVelocityToAttackCents = -1200.0f;
            z.releaseMs = 10.0f;
            z.ampVelocityToReleaseCents = 1200.0f;
        }, 60, 6000, offAt, velocity);
        const auto gain = [&] (int n) {
            const float reference = plain.out.left()[(size_t) n];
            EXPECT_NE (reference, 0.0f) << n;
            return shaped.out.left()[(size_t) n] / reference;
        };
        const double attackSamples = 40.0 * std::exp2 (-1.0 * velocity / 127.0) * rate / 1000.0;
        EXPECT_NEAR (gain (441), 441.0 / attackSamples, 0.01);
        const double timeConstant = 10.0 * std::exp2 (velocity / 127.0) * rate / 1000.0;
        ASSERT_NEAR (gain (offAt - 1), 1.0, 1.0e-3);
        EXPECT_NEAR (gain (offAt + 600), std::exp (-600.0 / timeConstant), 0.01);
    }
}

TEST (VoiceShaping, FilterGainIsTheResponseOfItsDesign)
{
    struct Case
    {
        int type;
        float cutoffHz, resonanceDb, toneHz;
    };
    const Case cases[] = {
        { KVoiceFilter::LowPass2, 1000.0f, 0.0f, 200.0f },   { KVoiceFilter::LowPass2, 1000.0f, 0.0f, 1000.0f },
        { KVoiceFilter::LowPass2, 1000.0f, 0.0f, 4000.0f },  { KVoiceFilter::LowPass2, 1000.0f, 12.0f, 1000.0f },
        { KVoiceFilter::HighPass2, 2000.0f, 6.0f, 500.0f },  { KVoiceFilter::HighPass2, 2000.0f, 6.0f, 2000.0f },
        { KVoiceFilter::BandPass2, 1500.0f, 10.0f, 1500.0f }, { KVoiceFilter::BandPass2, 1500.0f, 10.0f, 3000.0f },
        { KVoiceFilter::LowPass1, 800.0f, 0.0f, 2400.0f },   { KVoiceFilter::HighPass1, 800.0f, 0.0f, 300.0f },
        { KVoiceFilter::LowPass2, 30000.0f, 0.0f, 10000.0f }, // beyond Nyquist: designed just below it
        // Low cutoffs, where the state's step is nearly the identity: a tone of one period
        // to 4000 frames.
        { KVoiceFilter::LowPass2, 25.0f, 0.0f, 11.025f },    { KVoiceFilter::HighPass2, 25.0f, 0.0f, 11.025f },
        { KVoiceFilter::HighPass2, 8.0f, 0.0f, 11.025f },
    };
    constexpr int frames = 12000;
    for (const Case& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "type " << c.type << " cutoff " << c.cutoffHz << " tone " << c.toneHz);
        // Whole periods (the loop is seamless), quiet enough for a resonant peak.
        const auto tone = sine (c.toneHz, c.toneHz < 20.0f ? 4000 : 4410, 0.1);
        const Played open = play (tone, [] (KZoneRecord& z) { z.modLfoHz = 1.0f; }, 60, frames);
        const Played filtered = play (tone, [&] (KZoneRecord& z) {
            z.filterType = c.type;
            z.filterCutoffHz = c.cutoffHz;
            z.filterResonanceDb = c.resonanceDb;
        }, 60, frames);
        ASSERT_TRUE (filtered.shaped);
        KBiquad design;
        design.design (kindOf (c.type), c.cutoffHz, rate, KBiquad::qForResonanceDb (c.resonanceDb));
        const double expected = responseOf (design, c.toneHz);
        const double measured = rms (filtered.out.left(), 4000, frames) / rms (open.out.left(), 4000, frames);
        EXPECT_NEAR (measured, expected, 0.01 * expected + 1.0e-4);
        EXPECT_NEAR (filtered.cutoffHz, KBiquad::designedFrequency (c.cutoffHz, rate), 0.01);
    }
}

// A resonant low-pass that an envelope of 1 ms attack throws open, from below the tone
// to far above the Nyquist frequency within one control interval: the tone comes
// through at once, without the burst of ringing near the Nyquist frequency that a
// section keeping past outputs gives when its coefficients leap.
TEST (VoiceShaping, AResonantFilterThrownOpenDoesNotRing)
{
    // A bright tone: a sawtooth of 441 Hz, its harmonics up to the Nyquist frequency.
    std::vector<float> tone (2 * 4400);
    for (int k = 0; k < 4400; ++k)
    {
        double v = 0.0;
        for (int h = 1; 441.0 * h < 0.5 * rate; ++h)
            v += std::sin (2.0 * M_PI * 441.0 * h * k / rate) / h;
        tone[(size_t) (2 * k)] = tone[(size_t) (2 * k + 1)] = (float) (0.05 * v);
    }
    const Played p = play (tone, [] (KZoneRecord& z) {
        z.filterType = KVoiceFilter::LowPass2;
        z.filterCutoffHz = 300.0f;
        z.filterResonanceDb = 17.0f;
        z.modAttackMs = 1.0f;
        z.modDecayMs = 5000.0f;
        z.modSustain = 1.0f;
        z.modEnvToCutoffCents = 7200.0f;
    }, 60, 9000);
    ASSERT_TRUE (p.shaped);
    const auto& x = p.out.left();
    float early = 0.0f, steady = 0.0f;
    for (size_t k = 0; k < 2000; ++k)
        early = std::max (early, std::abs (x[k]));
    for (size_t k = 4000; k < 9000; ++k)
        steady = std::max (steady, std::abs (x[k]));
    ASSERT_GT (steady, 0.0f);
    EXPECT_LT (early, 1.3f * steady) << "3.4 times with the section in direct form";
}

// The filter runs four samples at a time from matrices; each sample must still be the
// two integrators' recursion, one sample after another, here in double precision on
// the unfiltered voice, with blocks of 17 samples cutting the groups of four anywhere.
TEST (VoiceShaping, FilterIsItsRecursionSampleBySample)
{
    struct Case
    {
        int type;
        float cutoffHz, resonanceDb;
    };
    const Case cases[] = { { KVoiceFilter::LowPass2, 700.0f, 15.0f },
                           { KVoiceFilter::HighPass2, 3000.0f, 6.0f },
                           { KVoiceFilter::BandPass2, 1500.0f, 10.0f } };
    // Noise, different on each side.
    std::vector<float> noise (2 * 4000);
    uint32_t seed = 12345;
    for (float& x : noise)
    {
        seed = seed * 1664525u + 1013904223u;
        x = (float) ((double) (seed >> 8) / (double) (1u << 24) - 0.5);
    }
    constexpr int frames = 3000;
    const Played open = play (noise, [] (KZoneRecord& z) { z.modLfoHz = 1.0f; }, 60, frames, -1, 127, {}, 17);
    for (const Case& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "type " << c.type);
        const Played filtered = play (noise, [&] (KZoneRecord& z) {
            z.filterType = c.type;
            z.filterCutoffHz = c.cutoffHz;
            z.filterResonanceDb = c.resonanceDb;
        }, 60, frames, -1, 127, {}, 17);
        ASSERT_TRUE (filtered.shaped && open.shaped);
        const double g = std::tan (std::numbers::pi * KBiquad::designedFrequency (c.cutoffHz, rate) / rate);
        const double k = 1.0 / KBiquad::qForResonanceDb (c.resonanceDb);
        const double a1 = 1.0 / (1.0 + g * (g + k)), a2 = g * a1, a3 = g * a2;
        for (int side = 0; side < 2; ++side)
        {
            const auto& x = side == 0 ? open.out.left() : open.out.right();
            const auto& y = side == 0 ? filtered.out.left() : filtered.out.right();
            double ic1 = 0.0, ic2 = 0.0, largest = 0.0, worst = 0.0;
            for (int n = 0; n < frames; ++n)
            {
                // One step of the trapezoidal state-variable filter.
                const double v3 = x[(size_t) n] - ic2;
                const double v1 = a1 * ic1 + a2 * v3;
                const double v2 = ic2 + a2 * ic1 + a3 * v3;
                ic1 = 2.0 * v1 - ic1;
                ic2 = 2.0 * v2 - ic2;
                const double expected = c.type == KVoiceFilter::LowPass2 ? v2
                                        : c.type == KVoiceFilter::HighPass2 ? x[(size_t) n] - k * v1 - v2
                                                                            : k * v1;
                largest = std::max (largest, std::abs (expected));
                worst = std::max (worst, std::abs (y[(size_t) n] - expected));
            }
            ASSERT_GT (largest, 0.05);
            EXPECT_LT (worst, 1.0e-5 * largest) << "side " << side;
        }
    }
}

// A filter swept by its envelope glides from one control step's design to the next:
// a tone far above a low-pass falling 17 cents a step keeps its sidebands at the
// control rate more than 50 dB below it (steps put the lower one 41 dB below).
TEST (VoiceShaping, ASweptFilterHasNoControlRateSidebands)
{
    constexpr double toneHz = 1050.0; // 42 samples a period, a seamless loop
    const Played p = play (sine (toneHz, 4200), [] (KZoneRecord& z) {
        z.filterType = KVoiceFilter::LowPass2;
        z.filterCutoffHz = 250.0f;
        z.modDecayMs = 200.0f;
        z.modSustain = 0.0f;
        z.modEnvToCutoffCents = 2400.0f;
    }, 60, 9000);
    ASSERT_TRUE (p.shaped);
    // The sweep's middle, 50 ... 150 ms, windowed.
    const auto& x = p.out.left();
    const size_t from = (size_t) (0.05 * rate), count = (size_t) (0.1 * rate);
    const auto level = [&] (double hz) {
        std::complex<double> sum = 0.0;
        for (size_t k = 0; k < count; ++k)
        {
            const double window = 0.5 - 0.5 * std::cos (2.0 * M_PI * (double) k / (double) count);
            sum += window * x[from + k] * std::polar (1.0, -2.0 * M_PI * hz * (double) k / rate);
        }
        return 20.0 * std::log10 (std::abs (sum) + 1.0e-30);
    };
    const double tone = level (toneHz);
    const double controlHz = rate / kse::voice::Shaper::controlInterval;
    // The steps' sidebands lie at multiples of the control rate from the tone (a
    // glide that moves in steps shows at those multiples too); the one that folds back
    // close to the tone, in its window's skirt, tells nothing.
    for (int k = 1; k <= 4; ++k)
        for (const double hz : { std::abs (toneHz - k * controlHz), toneHz + k * controlHz })
        {
            if (std::abs (hz - toneHz) < 100.0)
                continue;
            EXPECT_LT (level (hz) - tone, -50.0) << hz << " Hz";
        }
}

TEST (VoiceShaping, DesignsMeetTheirAnalyticGains)
{
    // The low- and high-pass have a gain of q at their frequency, the band-pass 1 at its
    // centre, the first-order ones 1/sqrt 2 at theirs; resonance 0 dB is 3 dB down.
    const double q12 = KBiquad::qForResonanceDb (12.0);
    EXPECT_NEAR (20.0 * std::log10 (KBiquad::qForResonanceDb (0.0)), -3.0103, 1.0e-3);
    struct Case
    {
        KBiquad::Kind kind;
        double q, expected;
    };
    const Case cases[] = { { KBiquad::lowPass, q12, q12 },    { KBiquad::highPass, q12, q12 },
                           { KBiquad::bandPass, q12, 1.0 },   { KBiquad::lowPass1, 1.0, std::sqrt (0.5) },
                           { KBiquad::highPass1, 1.0, std::sqrt (0.5) } };
    for (const Case& c : cases)
    {
        KBiquad s;
        s.design (c.kind, 3000.0, rate, c.q);
        EXPECT_NEAR (responseOf (s, 3000.0), c.expected, 1.0e-3 * c.expected) << "kind " << c.kind;
    }
}

TEST (VoiceShaping, CutoffFollowsKeyAndVelocity)
{
    // Key tracking, velocity, and the modulation envelope (held at its full swing)
    // with its swing growing with velocity.
    struct Case
    {
        int key, velocity;
        float trackCents, velocityCents;
        int center;
        float envelopeCents = 0.0f, envelopeVelocityCents = 0.0f;
    };
    const Case cases[] = { { 72, 127, 100.0f, 0.0f, 60 },          { 48, 127, 50.0f, 0.0f, 60 },
                           { 60, 64, 0.0f, 1200.0f, 60 },          { 60, 1, 0.0f, 2400.0f, 60 },
                           { 67, 100, -30.0f, -600.0f, 64 },       { 60, 100, 0.0f, 0.0f, 60, 600.0f, 1200.0f },
                           { 60, 30, 0.0f, 0.0f, 60, -300.0f, 2400.0f } };
    for (const Case& c : cases)
    {
        const Played p = play (constantSamples (0.2f, 1000), [&] (KZoneRecord& z) {
            z.filterType = KVoiceFilter::LowPass2;
            z.filterCutoffHz = 1000.0f;
            z.filterKeyTrackCents = c.trackCents;
            z.filterKeyCenter = c.center;
            z.filterVelocityCents = c.velocityCents;
            z.modSustain = 1.0f;
            z.modEnvToCutoffCents = c.envelopeCents;
            z.modEnvToCutoffVelocityCents = c.envelopeVelocityCents;
        }, c.key, 256, -1, c.velocity);
        const double cents = c.trackCents * (c.key - c.center) + c.velocityCents * c.velocity / 127.0 + c.envelopeCents
                             + c.envelopeVelocityCents * c.velocity / 127.0;
        EXPECT_NEAR (p.cutoffHz, 1000.0 * std::exp2 (cents / 1200.0), 0.01 * 1000.0 * std::exp2 (cents / 1200.0))
            << "key " << c.key << " velocity " << c.velocity;
    }
}

TEST (VoiceShaping, ModulationEnvelopeMovesThePitch)
{
    // 441 Hz; the envelope holds its full swing of an octave, decays to half of it
    // (half an octave) and, after the note-off, releases toward none.
    const auto tone = sine (441.0, 4400);
    const Played p = play (tone, [] (KZoneRecord& z) {
        z.modDelayMs = 20.0f;
        z.modAttackMs = 0.0f;
        z.modHoldMs = 200.0f;
        z.modDecayMs = 100.0f;
        z.modSustain = 0.5f;
        z.modReleaseMs = 1.0f;
        z.modEnvToPitchCents = 1200.0f;
        z.releaseMs = 2000.0f;
    }, 60, 30000, 20000);
    const auto& x = p.out.left();
    EXPECT_NEAR (measuredHz (x, 50, 800), 441.0, 1.0);                         // in the delay
    EXPECT_NEAR (measuredHz (x, 2000, 9000), 882.0, 2.0);                      // held
    EXPECT_NEAR (measuredHz (x, 16000, 19900), 441.0 * std::sqrt (2.0), 2.0);  // at the sustain
    EXPECT_NEAR (measuredHz (x, 21000, 29000), 441.0, 1.0);                    // released
}

// Controllers add to the envelope's depths: an octave down at its peak, none once it
// has decayed; on cutoff, an octave up while it sustains.
TEST (VoiceShaping, ControllersAddToTheModulationEnvelopesDepths)
{
    const auto tone = sine (441.0, 4400);
    const Played p = play (tone, [] (KZoneRecord& z) {
        z.modHoldMs = 200.0f;
        z.modDecayMs = 50.0f;
        z.modSustain = 0.0f;
        z.modEnvToPitchCents = 0.0f;
        z.controllerModulation[0] = { KModTarget::ModEnvPitchCents, 20, KModCurve::Linear, 0, -1200.0f };
    }, 60, 20000, -1, 127, [] (KVoice& v, int64_t) { v.controllerState.modEnvPitchCents = -1200.0f; });
    const auto& x = p.out.left();
    EXPECT_NEAR (measuredHz (x, 500, 8000), 220.5, 1.0);
    EXPECT_NEAR (measuredHz (x, 13000, 19900), 441.0, 1.0);

    const Played q = play (constantSamples (0.2f, 1000), [] (KZoneRecord& z) {
        z.filterType = KVoiceFilter::LowPass2;
        z.filterCutoffHz = 1000.0f;
        z.modSustain = 1.0f;
        z.controllerModulation[0] = { KModTarget::ModEnvCutoffCents, 20, KModCurve::Linear, 0, 1200.0f };
    }, 60, 512, -1, 127, [] (KVoice& v, int64_t) { v.controllerState.modEnvCutoffCents = 1200.0f; });
    EXPECT_NEAR (q.cutoffHz, 2000.0, 20.0);
}

// The modulation envelope's attack on cutoff, a tenth of the way through it: a
// straight line, or with the sound fonts' envelopes convex (1 + 5/12 log10 of the part
// elapsed: most of the swing at once).
TEST (VoiceShaping, ModulationEnvelopeAttackIsConvexForSoundFonts)
{
    const auto tone = sine (441.0, 4410);
    for (const bool soundFont : { false, true })
    {
        SCOPED_TRACE (soundFont ? "sound font envelopes" : "straight");
        const Played p = play (tone, [soundFont] (KZoneRecord& z) {
            z.zoneFlags = soundFont ? KZoneFlags::SoundFontEnvelope : 0;
            z.filterType = KVoiceFilter::LowPass2;
            z.filterCutoffHz = 200.0f;
            z.modAttackMs = 1000.0f;
            z.modEnvToCutoffCents = 2400.0f;
        }, 60, 4410);
        const double elapsed = 0.1;
        const double env = soundFont ? 1.0 + 5.0 / 12.0 * std::log10 (elapsed) : elapsed;
        EXPECT_NEAR (p.cutoffHz, 200.0 * std::exp2 (2.0 * env), 200.0 * std::exp2 (2.0 * env) * 0.02);
    }
}

TEST (VoiceShaping, PitchKeyTrackingReplacesTheSemitonePerKey)
{
    const auto tone = sine (441.0, 4400);
    const Played p = play (tone, [] (KZoneRecord& z) {
        z.zoneFlags = KZoneFlags::PitchKeyTrack;
        z.pitchKeyTrackCents = 50.0f;
    }, 72, 8000);
    EXPECT_NEAR (measuredHz (p.out.left(), 500, 8000), 441.0 * std::sqrt (2.0), 1.5);
}

TEST (VoiceShaping, VibratoHasItsDelayRateAndDepth)
{
    // 1 Hz, 100 cents after 100 ms: the pitch is the sample's in the delay, a semitone
    // up a quarter period later, a semitone down three quarters later.
    const auto tone = sine (441.0, 4400);
    const Played p = play (tone, [] (KZoneRecord& z) {
        z.vibLfoDelayMs = 100.0f;
        z.vibLfoHz = 1.0f;
        z.vibLfoToPitchCents = 100.0f;
    }, 60, 60000);
    const auto& x = p.out.left();
    const auto at = [] (double seconds) { return (size_t) (seconds * rate); };
    EXPECT_NEAR (measuredHz (x, 100, at (0.095)), 441.0, 0.5);
    // Mean of the triangle over ±10 ms around its peak: 1 - 0.02 = 0.98.
    EXPECT_NEAR (measuredHz (x, at (0.34), at (0.36)), 441.0 * std::exp2 (0.98 * 100.0 / 1200.0), 1.5);
    EXPECT_NEAR (measuredHz (x, at (0.84), at (0.86)), 441.0 * std::exp2 (-0.98 * 100.0 / 1200.0), 1.5);
    EXPECT_NEAR (measuredHz (x, at (1.08), at (1.12)), 441.0 * std::exp2 (0.0), 1.5); // back through 0
}

// A vibrato with no rate of its own runs at a controller's (the zone's slot), which
// moves it while it plays: 1 Hz (a semitone up a quarter second in), then 2 Hz from
// half a second on, with the phase carried on (the next peak at 0.875 s, not at 1.125).
TEST (VoiceShaping, ControllersMoveAnLfosRate)
{
    const auto tone = sine (441.0, 4400);
    const Played p = play (tone, [] (KZoneRecord& z) {
        z.vibLfoToPitchCents = 100.0f;
        z.controllerModulation[0] = { KModTarget::VibratoHz, 20, KModCurve::Linear, 0, 10.0f };
    }, 60, 60000, -1, 127, [] (KVoice& v, int64_t at) { v.controllerState.vibratoHz = at < (int64_t) (0.5 * rate) ? 1.0f : 2.0f; });
    const auto& x = p.out.left();
    const auto at = [] (double seconds) { return (size_t) (seconds * rate); };
    const double up = 441.0 * std::exp2 (0.98 * 100.0 / 1200.0);
    EXPECT_NEAR (measuredHz (x, at (0.24), at (0.26)), up, 1.5);
    EXPECT_NEAR (measuredHz (x, at (0.62), at (0.63)), 441.0 * std::exp2 (-0.98 * 100.0 / 1200.0), 2.0);
    EXPECT_NEAR (measuredHz (x, at (0.87), at (0.88)), up, 2.0);
}

TEST (VoiceShaping, ModulationLfoOnVolumeWithDelayFadeAndRate)
{
    // 4 Hz, ±6 dB after 50 ms, faded in over 250 ms: the level against the plain voice
    // is 1 in the delay and then 10^(triangle × fade × 6 / 20), within one control
    // interval's movement.
    // The depth is the zone's own, or a controller's (a zone whose LFO has no depth of
    // its own but a controller slot for it).
    const auto dc = constantSamples (0.5f, 2000);
    constexpr int frames = 30000;
    const Played plain = play (dc, nullptr, 60, frames);
    for (const bool byController : { false, true })
    {
        SCOPED_TRACE (byController ? "depth by a controller" : "the zone's depth");
        const Played p = play (dc, [byController] (KZoneRecord& z) {
            z.modLfoDelayMs = 50.0f;
            z.modLfoHz = 4.0f;
            z.modLfoFadeMs = 250.0f;
            if (byController)
                z.controllerModulation[0] = { KModTarget::ModLfoVolumeDb, 1, KModCurve::Linear, 0, 6.0f };
            else
                z.modLfoToVolumeDb = 6.0f;
        }, 60, frames, -1, 127, [byController] (KVoice& v, int64_t) {
            if (byController)
                v.controllerState.modLfoVolumeDb = 6.0f; // controller 1 at 127
        });
        const int64_t delay = samplesOf (50.0), fade = samplesOf (250.0);
        int mismatches = 0;
        for (int n = 200; n < frames; ++n)
        {
            double expected = 1.0;
            if (n >= delay)
            {
                const double phase = std::fmod ((n - delay) * 4.0 / rate, 1.0);
                const double tri = phase < 0.25 ? 4.0 * phase : (phase < 0.75 ? 2.0 - 4.0 * phase : 4.0 * phase - 4.0);
                expected = std::pow (10.0, tri * std::min (1.0, (double) (n - delay) / (double) fade) * 6.0 / 20.0);
            }
            const double measured = p.out.left()[(size_t) n] / plain.out.left()[(size_t) n];
            // The gain lags by up to two intervals: 64 samples of a 4 Hz triangle of 6 dB.
            const double slack = n < delay ? 1.0e-5 : 0.05;
            if (std::abs (measured - expected) > slack * expected && mismatches++ < 5)
                ADD_FAILURE() << "sample " << n << ": " << measured << ", expected " << expected;
        }
    }
}

TEST (VoiceShaping, ControllerStateMovesGainPanTuneAndCutoff)
{
    // From 4096 samples on the controllers ask for -6 dB at half gain, pan right,
    // 700 cents up and the cutoff an octave lower; after the smoothing the voice has
    // them all.
    const auto tone = sine (441.0, 4400);
    const auto withControls = [] (KZoneRecord& z) {
        z.controllerModulation[0].target = KModTarget::VolumeDb;
        z.filterType = KVoiceFilter::LowPass2;
        z.filterCutoffHz = 8000.0f;
    };
    const Played p = play (tone, withControls, 60, 12000, -1, 127, [] (KVoice& v, int64_t at) {
        if (at >= 4096)
        {
            v.controllerState.gain = 0.5f;
            v.controllerState.volumeDb = -6.0f;
            v.controllerState.pan = 0.5f;
            v.controllerState.tuneCents = 700.0f;
            v.controllerState.cutoffCents = -1200.0f;
        }
    });
    ASSERT_TRUE (p.shaped);
    const auto& l = p.out.left();
    const auto& r = p.out.right();
    EXPECT_NEAR (measuredHz (l, 500, 4000), 441.0, 0.5);
    EXPECT_NEAR (measuredHz (l, 6000, 12000), 441.0 * std::exp2 (700.0 / 1200.0), 1.0);
    EXPECT_NEAR (p.cutoffHz, 4000.0, 1.0);
    // Pan 0.5: the left at half the right; both at 0.5 × -6 dB of the start, less the
    // low-pass's loss at the new pitch (4 kHz cutoff, 661 Hz: about 0.1 dB).
    const double before = rms (l, 1000, 4000);
    const double gain = 0.5 * std::pow (10.0, -6.0 / 20.0);
    EXPECT_NEAR (rms (r, 8000, 12000) / before, gain, 0.03 * gain);
    EXPECT_NEAR (rms (l, 8000, 12000) / rms (r, 8000, 12000), 0.5, 0.01);
    // No step: the largest change between neighbouring samples stays that of the tone.
    float largest = 0.0f;
    for (size_t k = 4000; k < 6000; ++k)
        largest = std::max (largest, std::abs (l[k] - l[k - 1]));
    EXPECT_LT (largest, 0.5f * 2.0f * (float) M_PI * 700.0f / (float) rate * 1.2f);
}

// A shaped voice sounds the same to the bit whatever the block size and whether or not
// the processor has AVX2. With the pitch modulated, each control interval's sample is
// rendered on its own; with the pitch left alone, a looping voice renders several
// intervals at once.
TEST (VoiceShaping, ResultDoesNotDependOnTheBlockSize)
{
    const auto tone = sine (441.0, 4400);
    const auto common = [] (KZoneRecord& z) {
        z.filterType = KVoiceFilter::LowPass2;
        z.filterCutoffHz = 2000.0f;
        z.filterResonanceDb = 6.0f;
        z.modAttackMs = 30.0f;
        z.modDecayMs = 100.0f;
        z.modEnvToCutoffCents = 2400.0f;
        z.modLfoHz = 6.0f;
        z.modLfoToVolumeDb = 3.0f;
        z.ampDelayMs = 2.0f;
        z.ampHoldMs = 20.0f;
    };
    const std::function<void (KZoneRecord&)> shapes[] = {
        [&] (KZoneRecord& z) {
            common (z);
            z.modEnvToPitchCents = 200.0f;
            z.vibLfoHz = 5.0f;
            z.vibLfoToPitchCents = 30.0f;
        },
        common,
    };
    const bool avx2 = KVoice::avx2Runs();
    for (int s = 0; s < 2; ++s)
    {
        SCOPED_TRACE (s == 0 ? "pitch modulated" : "pitch left alone");
        const Played a = play (tone, shapes[s], 64, 9000, 6000, 127, {}, 64);
        for (const int blockSize : { 17, 1000, -64 })
        {
            // -64: 64 with the 128-bit runs alone.
            if (blockSize < 0 && ! avx2)
                continue;
            KVoice::setAvx2Runs (blockSize > 0);
            const Played b = play (tone, shapes[s], 64, 9000, 6000, 127, {}, std::abs (blockSize));
            KVoice::setAvx2Runs (true);
            ASSERT_EQ (a.out.left().size(), b.out.left().size());
            for (size_t k = 0; k < a.out.left().size(); ++k)
                ASSERT_EQ (a.out.left()[k], b.out.left()[k]) << "block " << blockSize << ", sample " << k;
        }
    }
}

TEST (VoiceShaping, ExtremeAndBrokenValuesStayFinite)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::function<void (KZoneRecord&)> cases[] = {
        [] (KZoneRecord& z) { z.filterType = KVoiceFilter::LowPass2; z.filterCutoffHz = 1.0e9f; z.filterResonanceDb = 1000.0f; },
        [] (KZoneRecord& z) { z.filterType = KVoiceFilter::BandPass2; z.filterCutoffHz = 0.001f; z.filterResonanceDb = 1000.0f; },
        [=] (KZoneRecord& z) { z.filterType = KVoiceFilter::HighPass2; z.filterCutoffHz = nan; z.filterResonanceDb = nan; },
        [=] (KZoneRecord& z) { z.filterType = 77; z.filterCutoffHz = inf; z.modEnvToCutoffCents = inf; },
        [=] (KZoneRecord& z) {
            z.filterType = KVoiceFilter::LowPass2;
            z.filterCutoffHz = 500.0f;
            z.modEnvToCutoffCents = 1.0e30f;
            z.modLfoToCutoffCents = -1.0e30f;
            z.modLfoHz = 1.0e9f;
            z.filterKeyTrackCents = nan;
        },
        [=] (KZoneRecord& z) { z.ampDelayMs = -5.0f; z.ampHoldMs = nan; z.ampKeyToHoldCents = inf; z.ampKeyToDecayCents = -inf; },
        [=] (KZoneRecord& z) { z.modAttackMs = -1.0f; z.modDecayMs = inf; z.modSustain = nan; z.modEnvToPitchCents = 1.0e20f; },
        [=] (KZoneRecord& z) { z.vibLfoHz = inf; z.vibLfoToPitchCents = nan; z.modLfoToVolumeDb = 1.0e6f; z.modLfoHz = 3.0f; },
        [=] (KZoneRecord& z) { z.zoneFlags = KZoneFlags::PitchKeyTrack; z.pitchKeyTrackCents = nan; z.ampDelayMs = 1.0e30f; },
    };
    int index = 0;
    for (const auto& shape : cases)
    {
        SCOPED_TRACE (testing::Message() << "case " << index++);
        const Played p = play (wobbleSamples (3000), shape, 90, 8000, 6000, 100, [=] (KVoice& v, int64_t) {
            v.controllerState.cutoffCents = nan;
            v.controllerState.volumeDb = inf;
            v.controllerState.releaseMs = -inf;
        });
        ASSERT_EQ (p.out.channels.size(), 2u);
        for (const auto& channel : p.out.channels)
            for (float v : channel)
            {
                ASSERT_TRUE (std::isfinite (v));
                ASSERT_NE (std::fpclassify (v), FP_SUBNORMAL);
                ASSERT_LT (std::abs (v), 1.0e4f);
            }
    }
}
