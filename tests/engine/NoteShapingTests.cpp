// The zone, group and instrument settings that shape notes: velocity tables,
// crossfades, controller modulation, controllers' start values, off times, note
// polyphony, first and legato triggers and program ranges.

#include "PlayingFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace playing;

namespace
{
// Tests, with Google Test, how an instrument turns zone, group and instrument settings into the
// voices it starts, and into the gains and controller states those voices carry. Most tests follow
// the same steps. They build an instrument with makeInstrument, add looped constant-level zones
// through steadyZone and edit record fields. Where a zone's modulation or off time changed, they
// call updateCoefficients. They then feed timed MIDI events to render and inspect the voice pool
// with voicesOn and unreleasedOn. Voices and controller values persist across successive render
// calls, so a later call in a test continues from the state the earlier ones left.
KGroup& firstGroup (KInstrument& instrument) { return *instrument.groups[0]; }

// The active voices playing `note` (oldest first in pool order).
std::vector<KVoice*> voicesOn (const KInstrument& instrument, int note)
{
    // Scans the whole pool in its stored order and keeps only active voices. A released voice
    // still in its tail is included, which is why callers that care about held notes filter on
    // isReleased.
    std::vector<KVoice*> found;
    for (auto* voice : instrument.voicePool)
        if (voice->isActive() && voice->note() == note)
            found.push_back (voice);
    return found;
}

int unreleasedOn (const KInstrument& instrument, int note)
{
    // Counts the voices on the note that have not been released. A voice cut by a stop group, an
    // exclusive group or a note limit is still active in its release tail but counts 0 here, so
    // this measures what is still held rather than what is still audible.
    int count = 0;
    for (auto* voice : voicesOn (instrument, note))
        count += voice->isReleased() ? 0 : 1;
    return count;
}

// A zone holding a steady 0.5 (looped, so it sounds as long as it is held).
KZone* steadyZone (KInstrument& instrument, KGroup& group, ZoneSpec plan = {})
{
    // The loop mode is forced whatever the caller's plan says, so every zone from this helper
    // keeps sounding until released. The 4000 frames of 0.5 give a level that is easy to check
    // against.
    plan.loopMode = KLoopMode::Loop;
    return addZone (instrument, group, constantSamples (0.5f, 4000), plan);
}

// The gain the instrument's velocity curve gives (its floor and top cut included).
float curveGain (const KInstrument& instrument, int velocity)
{
    // Maps the curve value into the decibel span and converts it to a gain. Example: with floor
    // −48 and top cut 0 the span is |−48 + 0| = 48, so a curve value of 1 gives 1 × 48 − 48 = 0 dB
    // (gain 1), and a curve value of 0 gives −48 dB.
    const auto& r = instrument.record;
    const float floorDb = (float) r.velocityFloorDb, topDb = (float) r.velocityTopCutDb;
    return kse::dbToGain (kse::velocityCurveValue (r.velocityCurve, velocity) * std::abs (floorDb + topDb) + floorDb);
}
} // namespace

// ---------------------------------------------------------------------------------
TEST (VelocityTable, TheZoneTableIsTheWholeResponse)
{
    // One row per scenario. The zone's flag decides whether the 128-entry table replaces the
    // instrument's velocity curve entirely.
    struct Case
    {
        const char* name;
        bool table;
        // floorDb is written to the instrument so that the "table beats the floor" row can show
        // the floor has no effect once the table is on.
        int ignoreVelocity, fixedVelocity, floorDb, velocity;
        uint16_t entry;          // the table's value at the velocity played
        bool expectCurve;        // the instrument's curve answers instead of the table
    };
    // The table's gain is entry / 65535. So 65535 is full gain, 32768 is about 0.50001 and 0 is
    // silence. The table wins over ignoreVelocity: 1000 / 65535 still applies with ignoreVelocity
    // set. With fixed velocity 127 and 30 played, entry 127 is the one read.
    const std::vector<Case> cases {
        { "table at 100", true, 0, 0, -48, 100, 32768, false },
        { "table at 1", true, 0, 0, -48, 1, 65535, false },
        { "table of zero is silent", true, 0, 0, -48, 90, 0, false },
        { "table beats ignoreVelocity", true, 1, 0, -48, 20, 1000, false },
        { "table beats the floor", true, 0, 0, -20, 64, 40000, false },
        { "fixed velocity picks its entry", true, 0, 127, -48, 30, 12345, false },
        { "no flag: the curve", false, 0, 0, -48, 100, 1, true },
    };
    for (const auto& c : cases)
    {
        auto instrument = makeInstrument();
        instrument->record.velocityFloorDb = c.floorDb;
        instrument->record.fixedVelocity = c.fixedVelocity;
        KZone* zone = steadyZone (*instrument, firstGroup (*instrument));
        ASSERT_NE (zone, nullptr);
        zone->record.ignoreVelocity = c.ignoreVelocity;
        zone->record.zoneFlags = c.table ? KZoneFlags::VelocityTable : 0;
        // Filler of v × 7 (at most 889, so it fits in 16 bits) makes every other entry differ from
        // the case's entry. A lookup at the wrong index would then fail the comparison.
        for (int v = 0; v < 128; ++v)
            zone->record.velocityGain[v] = (uint16_t) (v * 7); // other entries differ
        // A fixed velocity replaces the played one for the lookup, so the case's entry must be
        // stored at that index.
        const int played = c.fixedVelocity > 0 ? c.fixedVelocity : c.velocity;
        zone->record.velocityGain[played] = c.entry;

        // Renders 64 frames. Sample 32 is checked below against the steady 0.5 scaled by the
        // velocity gain.
        const auto out = render (*instrument, { noteOn (0, 60, c.velocity) }, 64);
        const auto voices = voicesOn (*instrument, 60);
        ASSERT_EQ (voices.size(), 1u) << c.name;
        // Worked value: the "table at 100" row expects 32768 / 65535 ≈ 0.500008. Only the row
        // without the flag falls back to the instrument curve at the played velocity.
        const float expected = c.expectCurve ? curveGain (*instrument, played) : (float) c.entry / 65535.0f;
        EXPECT_FLOAT_EQ (voices[0]->velocityGainNow(), expected) << c.name;
        // What sounds: the steady 0.5 times that gain.
        EXPECT_NEAR (out.left()[32], 0.5f * expected, 1e-6f) << c.name;
    }
}

// ---------------------------------------------------------------------------------
TEST (Crossfades, GainsFollowTheCurves)
{
    // Selects which of the zone's four two-byte fade ranges a Fade row writes: in or out, on
    // velocity or on key.
    enum Pair { InVelocity, OutVelocity, InKey, OutKey };
    struct Fade
    {
        Pair pair;
        int lo, hi;
    };
    struct Case
    {
        const char* name;
        std::vector<Fade> fades;
        int curve, note, velocity;
        float expected;
    };
    // √0.5 ≈ 0.7071 is the power curve's value half way through a fade, and 0.5 is the product of
    // two such halves.
    const float half = std::sqrt (0.5f);
    // Fraction through a fade = (value − lo) / (hi − lo). Velocity 30 in 20…60 is 10 / 40 = 0.25:
    // Gain gives 0.25 and Power gives √0.25 = 0.5. Out fades run from 1 down to 0, so velocity 100
    // in 80…120 gives √(1 − 0.5). Equal or reversed pairs turn the fade off (gain 1). A hi of 255
    // acts as 127: velocity 109 in 100…127 gives 9 / 27. Curve number 7 is unknown and behaves as
    // Power.
    const std::vector<Case> cases {
        { "in, power, inside", { { InVelocity, 20, 60 } }, KCrossfadeCurve::Power, 60, 30, std::sqrt (10.0f / 40.0f) },
        { "in, gain, inside", { { InVelocity, 20, 60 } }, KCrossfadeCurve::Gain, 60, 30, 10.0f / 40.0f },
        { "in, below", { { InVelocity, 20, 60 } }, KCrossfadeCurve::Power, 60, 10, 0.0f },
        { "in, at lo", { { InVelocity, 20, 60 } }, KCrossfadeCurve::Power, 60, 20, 0.0f },
        { "in, at hi", { { InVelocity, 20, 60 } }, KCrossfadeCurve::Power, 60, 60, 1.0f },
        { "in, above", { { InVelocity, 20, 60 } }, KCrossfadeCurve::Gain, 60, 127, 1.0f },
        { "out, power, inside", { { OutVelocity, 80, 120 } }, KCrossfadeCurve::Power, 60, 100, std::sqrt (1.0f - 20.0f / 40.0f) },
        { "out, gain, inside", { { OutVelocity, 80, 120 } }, KCrossfadeCurve::Gain, 60, 90, 1.0f - 10.0f / 40.0f },
        { "out, at lo", { { OutVelocity, 80, 120 } }, KCrossfadeCurve::Power, 60, 80, 1.0f },
        { "out, at hi", { { OutVelocity, 80, 120 } }, KCrossfadeCurve::Power, 60, 120, 0.0f },
        { "key in, gain", { { InKey, 48, 72 } }, KCrossfadeCurve::Gain, 54, 100, 6.0f / 24.0f },
        { "key out, power", { { OutKey, 60, 72 } }, KCrossfadeCurve::Power, 66, 100, half },
        { "key out, above", { { OutKey, 60, 72 } }, KCrossfadeCurve::Power, 80, 100, 0.0f },
        { "equal pair is off", { { InVelocity, 60, 60 } }, KCrossfadeCurve::Power, 60, 10, 1.0f },
        { "reversed pair is off", { { OutKey, 70, 20 } }, KCrossfadeCurve::Power, 100, 10, 1.0f },
        { "velocity and key multiply", { { InVelocity, 0, 100 }, { InKey, 0, 120 } }, KCrossfadeCurve::Power, 60, 50,
          half * half },
        { "unknown curve acts as power", { { InVelocity, 20, 60 } }, 7, 60, 30, std::sqrt (10.0f / 40.0f) },
        { "hi beyond 127 is 127", { { InVelocity, 100, 255 } }, KCrossfadeCurve::Gain, 60, 127, 1.0f },
        { "hi beyond 127, inside", { { InVelocity, 100, 255 } }, KCrossfadeCurve::Gain, 60, 109, 9.0f / 27.0f },
    };
    for (const auto& c : cases)
    {
        auto instrument = makeInstrument();
        KZone* zone = steadyZone (*instrument, firstGroup (*instrument));
        ASSERT_NE (zone, nullptr);
        // Without the velocity's own response, the voice's gain is the crossfade alone.
        zone->record.ignoreVelocity = 1;
        zone->record.crossfadeCurve = c.curve;
        for (const auto& f : c.fades)
        {
            // Each range is a two-byte array, low bound first. The uint8_t casts keep 255 intact
            // for the beyond-127 rows.
            uint8_t* pair = f.pair == InVelocity    ? zone->record.crossfadeInVelocity
                            : f.pair == OutVelocity ? zone->record.crossfadeOutVelocity
                            : f.pair == InKey       ? zone->record.crossfadeInKey
                                                    : zone->record.crossfadeOutKey;
            pair[0] = (uint8_t) f.lo;
            pair[1] = (uint8_t) f.hi;
        }
        // Checks both the zone's own crossfadeGain and the gain a voice ends up with after a real
        // note, so the two paths must agree.
        EXPECT_NEAR (zone->crossfadeGain (c.note, c.velocity), c.expected, 1e-6f) << c.name;
        render (*instrument, { noteOn (0, c.note, c.velocity) }, 8);
        const auto voices = voicesOn (*instrument, c.note);
        ASSERT_EQ (voices.size(), 1u) << c.name;
        EXPECT_NEAR (voices[0]->velocityGainNow(), c.expected, 1e-6f) << c.name;
    }

    // The crossfade goes by the velocity that chose the zone, a fixed velocity
    // notwithstanding; it multiplies the velocity's own response.
    auto instrument = makeInstrument();
    // A fixed velocity of 127 sets the velocity curve's gain, but the fade still reads the played
    // 25. With a Gain fade over 0…100 that is 25 / 100 = 0.25, multiplied by the curve gain at
    // 127.
    instrument->record.fixedVelocity = 127;
    KZone* zone = steadyZone (*instrument, firstGroup (*instrument));
    ASSERT_NE (zone, nullptr);
    zone->record.crossfadeInVelocity[0] = 0;
    zone->record.crossfadeInVelocity[1] = 100;
    zone->record.crossfadeCurve = KCrossfadeCurve::Gain;
    render (*instrument, { noteOn (0, 60, 25) }, 8);
    const auto voices = voicesOn (*instrument, 60);
    ASSERT_EQ (voices.size(), 1u);
    EXPECT_FLOAT_EQ (voices[0]->velocityGainNow(), curveGain (*instrument, 127) * 0.25f);
}

// ---------------------------------------------------------------------------------
TEST (ControllerModulation, Curves)
{
    // The SoundFont's concave curve as its tables are made: 20/96 of the decibels of
    // ((127 − v) / 127)², negated; its ends are 0 and 1.
    const auto concave = [] (int v) {
        // Worked value at v = 64: (63 / 127)² ≈ 0.24607, log10 ≈ −0.60894, times −20/96 ≈ 0.1269.
        // Values of 127 and above are caught first, because (0)² would take log10 of zero.
        return v >= 127 ? 1.0f : (float) (-20.0 / 96.0 * std::log10 (std::pow ((127.0 - v) / 127.0, 2.0)));
    };
    struct Case
    {
        int curve, value;
        float expected;
    };
    // Convex is checked as the mirror of concave: 1 − concave(127 − v). Switch flips between 63
    // and 64. The SFZ shapes are checked at their ends and at 64. Curve 99 is out of range and
    // falls back to linear.
    const std::vector<Case> cases {
        { KModCurve::Linear, 0, 0.0f },
        { KModCurve::Linear, 64, 64.0f / 127.0f },
        { KModCurve::Linear, 127, 1.0f },
        { KModCurve::Bipolar, 0, -1.0f },
        { KModCurve::Bipolar, 127, 1.0f },
        { KModCurve::Bipolar, 32, 2.0f * 32.0f / 127.0f - 1.0f },
        { KModCurve::Inverse, 127, 0.0f },
        { KModCurve::Inverse, 27, 1.0f - 27.0f / 127.0f },
        { KModCurve::InverseBipolar, 0, 1.0f },
        { KModCurve::InverseBipolar, 127, -1.0f },
        { KModCurve::Concave, 0, 0.0f },
        { KModCurve::Concave, 64, concave (64) },
        { KModCurve::Concave, 120, concave (120) },
        { KModCurve::Concave, 127, 1.0f },
        { KModCurve::Convex, 0, 0.0f },
        { KModCurve::Convex, 64, 1.0f - concave (127 - 64) },
        { KModCurve::Convex, 7, 1.0f - concave (120) },
        { KModCurve::Convex, 127, 1.0f },
        { KModCurve::Switch, 63, 0.0f },
        { KModCurve::Switch, 64, 1.0f },
        // SFZ's: x², √x, √(1 − x).
        { KModCurve::Square, 64, (64.0f / 127.0f) * (64.0f / 127.0f) },
        { KModCurve::Square, 127, 1.0f },
        { KModCurve::SquareRoot, 64, std::sqrt (64.0f / 127.0f) },
        { KModCurve::SquareRoot, 0, 0.0f },
        { KModCurve::InverseSquareRoot, 0, 1.0f },
        { KModCurve::InverseSquareRoot, 64, std::sqrt (63.0f / 127.0f) },
        { KModCurve::InverseSquareRoot, 127, 0.0f },
        { 99, 64, 64.0f / 127.0f }, // out of range: linear
    };
    // Each controller value is normalised to v / 127 before reaching modulationCurve, which
    // matches how the expected values above are written.
    for (const auto& c : cases)
        EXPECT_NEAR (kse::modulationCurve (c.curve, (float) c.value / 127.0f), c.expected, 1e-5f)
            << "curve " << c.curve << " at " << c.value;
    // The concave curve rises slowly and ends steeply; the convex one the other way.
    EXPECT_LT (kse::modulationCurve (KModCurve::Concave, 0.5f), 0.5f);
    EXPECT_GT (kse::modulationCurve (KModCurve::Convex, 0.5f), 0.5f);
    // A NaN input must yield 0 rather than propagate, at least for the linear curve.
    EXPECT_EQ (kse::modulationCurve (KModCurve::Linear, std::numeric_limits<float>::quiet_NaN()), 0.0f);
}

TEST (ControllerModulation, EachTarget)
{
    using Field = float KVoiceControllerState::*;
    struct Case
    {
        const char* name;
        uint8_t target, curve;
        int value;
        float amount;
        Field field;
        float expected;
        // low is the fade's start, used only by the crossfade rows. It defaults to 0 for the
        // others.
        uint8_t low = 0;
    };
    // 64 / 127 ≈ 0.50394, controller 64 as a fraction.
    const float c64 = 64.0f / 127.0f;
    // AmplitudePercent gives 1 − amount% × (1 − curve): 50% at value 0 is 0.5, and 80% at 64 is 1
    // − 0.8 × 0.496 ≈ 0.603. Other targets give amount × curve, clamped: width to −2, envelope
    // cutoff to 9600, LFO rate to −100, volume to −144, pan to 2. The crossfade rows fade from low
    // up to amount: 60 in 20…100 is half, √0.5 on power; 40 is a quarter, so a Gain fade out gives
    // 0.75. Low equal to amount means no fade.
    const std::vector<Case> cases {
        { "amplitude, controller down", KModTarget::AmplitudePercent, KModCurve::Linear, 0, 50.0f, &KVoiceControllerState::gain, 0.5f },
        { "amplitude, controller up", KModTarget::AmplitudePercent, KModCurve::Linear, 127, 50.0f, &KVoiceControllerState::gain, 1.0f },
        { "amplitude, half way", KModTarget::AmplitudePercent, KModCurve::Linear, 64, 80.0f, &KVoiceControllerState::gain, 1.0f - 0.8f * (1.0f - c64) },
        { "amplitude, inverse", KModTarget::AmplitudePercent, KModCurve::Inverse, 127, 100.0f, &KVoiceControllerState::gain, 0.0f },
        { "volume", KModTarget::VolumeDb, KModCurve::Linear, 127, -12.0f, &KVoiceControllerState::volumeDb, -12.0f },
        { "pan, bipolar", KModTarget::Pan, KModCurve::Bipolar, 0, 1.0f, &KVoiceControllerState::pan, -1.0f },
        { "tune", KModTarget::TuneCents, KModCurve::Linear, 64, 100.0f, &KVoiceControllerState::tuneCents, 100.0f * c64 },
        { "cutoff, inverse", KModTarget::CutoffCents, KModCurve::Inverse, 0, 2400.0f, &KVoiceControllerState::cutoffCents, 2400.0f },
        { "attack, switch on", KModTarget::AttackMs, KModCurve::Switch, 100, 500.0f, &KVoiceControllerState::attackMs, 500.0f },
        { "attack, switch off", KModTarget::AttackMs, KModCurve::Switch, 10, 500.0f, &KVoiceControllerState::attackMs, 0.0f },
        { "decay", KModTarget::DecayMs, KModCurve::Linear, 127, 250.0f, &KVoiceControllerState::decayMs, 250.0f },
        { "release", KModTarget::ReleaseMs, KModCurve::Concave, 64, 1000.0f, &KVoiceControllerState::releaseMs,
          1000.0f * kse::modulationCurve (KModCurve::Concave, c64) },
        { "hold", KModTarget::HoldMs, KModCurve::Convex, 64, 40.0f, &KVoiceControllerState::holdMs,
          40.0f * kse::modulationCurve (KModCurve::Convex, c64) },
        { "vibrato", KModTarget::VibratoCents, KModCurve::Linear, 127, 30.0f, &KVoiceControllerState::vibratoCents, 30.0f },
        { "width", KModTarget::Width, KModCurve::Linear, 127, 1.0f, &KVoiceControllerState::width, 1.0f },
        { "width, far too much", KModTarget::Width, KModCurve::Linear, 127, -9.0f, &KVoiceControllerState::width, -2.0f },
        { "LFO on volume", KModTarget::ModLfoVolumeDb, KModCurve::Linear, 127, 6.0f, &KVoiceControllerState::modLfoVolumeDb, 6.0f },
        { "LFO on cutoff", KModTarget::ModLfoCutoffCents, KModCurve::Linear, 64, 1200.0f, &KVoiceControllerState::modLfoCutoffCents,
          1200.0f * c64 },
        { "envelope on pitch", KModTarget::ModEnvPitchCents, KModCurve::Inverse, 0, -700.0f, &KVoiceControllerState::modEnvPitchCents, -700.0f },
        { "envelope on cutoff, far too much", KModTarget::ModEnvCutoffCents, KModCurve::Linear, 127, 1.0e6f,
          &KVoiceControllerState::modEnvCutoffCents, 9600.0f },
        { "vibrato rate", KModTarget::VibratoHz, KModCurve::Linear, 64, 10.0f, &KVoiceControllerState::vibratoHz, 10.0f * c64 },
        { "LFO rate, far too much", KModTarget::ModLfoHz, KModCurve::Linear, 127, -1.0e9f, &KVoiceControllerState::modLfoHz, -100.0f },
        { "volume, far too much", KModTarget::VolumeDb, KModCurve::Linear, 127, -1.0e30f, &KVoiceControllerState::volumeDb, -144.0f },
        { "pan, far too much", KModTarget::Pan, KModCurve::Linear, 127, 50.0f, &KVoiceControllerState::pan, 2.0f },
        // Crossfades: from `low` to the amount, on the controller's own value.
        { "crossfade in, below", KModTarget::CrossfadeIn, KCrossfadeCurve::Power, 19, 100.0f, &KVoiceControllerState::gain, 0.0f, 20 },
        { "crossfade in, half way on power", KModTarget::CrossfadeIn, KCrossfadeCurve::Power, 60, 100.0f,
          &KVoiceControllerState::gain, std::sqrt (0.5f), 20 },
        { "crossfade in, at its top", KModTarget::CrossfadeIn, KCrossfadeCurve::Gain, 100, 100.0f, &KVoiceControllerState::gain, 1.0f, 20 },
        { "crossfade out, a quarter on gain", KModTarget::CrossfadeOut, KCrossfadeCurve::Gain, 40, 100.0f,
          &KVoiceControllerState::gain, 0.75f, 20 },
        { "crossfade out, above", KModTarget::CrossfadeOut, KCrossfadeCurve::Power, 127, 100.0f, &KVoiceControllerState::gain, 0.0f, 20 },
        { "crossfade of no length", KModTarget::CrossfadeIn, KCrossfadeCurve::Power, 0, 50.0f, &KVoiceControllerState::gain, 1.0f, 50 },
    };
    // The seventeen fields every case checks. All of them except the case's own field must stay at
    // the default, so a slot that leaked into a second field would fail.
    const std::vector<Field> fields { &KVoiceControllerState::gain, &KVoiceControllerState::volumeDb, &KVoiceControllerState::pan,
                                      &KVoiceControllerState::tuneCents, &KVoiceControllerState::cutoffCents,
                                      &KVoiceControllerState::vibratoCents, &KVoiceControllerState::attackMs,
                                      &KVoiceControllerState::holdMs, &KVoiceControllerState::decayMs,
                                      &KVoiceControllerState::releaseMs, &KVoiceControllerState::width,
                                      &KVoiceControllerState::modLfoVolumeDb, &KVoiceControllerState::modLfoCutoffCents,
                                      &KVoiceControllerState::modEnvPitchCents, &KVoiceControllerState::modEnvCutoffCents,
                                      &KVoiceControllerState::vibratoHz, &KVoiceControllerState::modLfoHz };
    // A default-constructed state is the neutral reference: every field a slot does not touch must
    // still match it.
    const KVoiceControllerState neutral;
    auto instrument = makeInstrument();
    KZone* zone = steadyZone (*instrument, firstGroup (*instrument));
    ASSERT_NE (zone, nullptr);
    // One value table is shared by every case. Only controller 21 is stored each time, and the
    // later blocks keep using it.
    KZone::ControllerValues values {};
    for (const auto& c : cases)
    {
        // All slots are cleared so the previous case's slot cannot linger. The case then goes in
        // slot 3, to show a slot other than the first takes effect.
        std::memset (zone->record.controllerModulation, 0, sizeof (zone->record.controllerModulation));
        // The fields in order are target, controller, curve, low and amount.
        zone->record.controllerModulation[3] = { c.target, 21, c.curve, c.low, c.amount };
        // Must follow any edit of the record's slots. modulatedBy and controllerStateFor answer
        // from what this call derives.
        zone->updateCoefficients();
        EXPECT_TRUE (zone->modulatedBy (21)) << c.name;
        EXPECT_FALSE (zone->modulatedBy (22)) << c.name;
        values[21].store ((uint8_t) c.value);
        const auto state = zone->controllerStateFor (values, {});
        for (Field f : fields)
            EXPECT_NEAR (state.*f, f == c.field ? c.expected : neutral.*f, 1e-4f) << c.name;
    }

    // Slots that cannot act leave the state neutral: no target, a target, controller
    // or amount out of range.
    const std::vector<KControllerModulation> idle {
        { KModTarget::None, 21, 0, 0, 10.0f },
        { KModTarget::Count, 21, 0, 0, 10.0f },
        { 200, 21, 0, 0, 10.0f },
        { KModTarget::VolumeDb, 128, 0, 0, 10.0f },
        { KModTarget::VolumeDb, 132, 0, 0, 10.0f },
        { KModTarget::VolumeDb, 255, 0, 0, 10.0f },
        { KModTarget::VolumeDb, 21, 0, 0, std::numeric_limits<float>::quiet_NaN() },
        { KModTarget::TuneCents, 21, 0, 0, std::numeric_limits<float>::infinity() },
    };
    // The controller is put at full, so any of these slots that did act would move a field away
    // from neutral. Controllers 128, 132 and 255 count as out of range here. A NaN or infinite
    // amount also disables the slot.
    values[21].store (127);
    for (const auto& slot : idle)
    {
        std::memset (zone->record.controllerModulation, 0, sizeof (zone->record.controllerModulation));
        zone->record.controllerModulation[0] = slot;
        zone->updateCoefficients();
        // An idle slot must also leave the zone reporting no modulation at all, not merely a
        // neutral result.
        EXPECT_FALSE (zone->hasControllerModulation()) << (int) slot.target << " on " << (int) slot.controller;
        const auto state = zone->controllerStateFor (values, {});
        for (Field f : fields)
            EXPECT_EQ (state.*f, neutral.*f) << (int) slot.target << " on " << (int) slot.controller;
    }

    // Slots add up (and amplitude shares multiply).
    std::memset (zone->record.controllerModulation, 0, sizeof (zone->record.controllerModulation));
    // Worked sums with 21 at 127 and 22 at 0: tune is 100 × 1 + (−30) × 0 = 100 cents. Amplitude
    // is (1 − 0.5 × 0) × (1 − 0.5 × 1) = 1 × 0.5 = 0.5.
    zone->record.controllerModulation[0] = { KModTarget::TuneCents, 21, KModCurve::Linear, 0, 100.0f };
    zone->record.controllerModulation[5] = { KModTarget::TuneCents, 22, KModCurve::Linear, 0, -30.0f };
    zone->record.controllerModulation[6] = { KModTarget::AmplitudePercent, 21, KModCurve::Linear, 0, 50.0f };
    zone->record.controllerModulation[7] = { KModTarget::AmplitudePercent, 22, KModCurve::Linear, 0, 50.0f };
    zone->updateCoefficients();
    values[21].store (127);
    values[22].store (0);
    const auto state = zone->controllerStateFor (values, {});
    EXPECT_FLOAT_EQ (state.tuneCents, 100.0f);
    EXPECT_FLOAT_EQ (state.gain, 0.5f);
}

TEST (ControllerModulation, VoicesFollowTheirControllers)
{
    auto instrument = makeInstrument();
    // The keyboard is split at 63/64, so note 60 lands on the modulated zone and note 70 on the
    // plain one.
    KZone* modulated = steadyZone (*instrument, firstGroup (*instrument), { .keyLow = 0, .keyHigh = 63 });
    KZone* plain = steadyZone (*instrument, firstGroup (*instrument), { .keyLow = 64, .keyHigh = 127 });
    ASSERT_NE (modulated, nullptr);
    ASSERT_NE (plain, nullptr);
    // Volume follows controller 20 at up to −24 dB. Cutoff follows controller 21 on a bipolar
    // curve over ±1200 cents.
    modulated->record.controllerModulation[0] = { KModTarget::VolumeDb, 20, KModCurve::Linear, 0, -24.0f };
    modulated->record.controllerModulation[1] = { KModTarget::CutoffCents, 21, KModCurve::Bipolar, 0, 1200.0f };
    modulated->updateCoefficients();
    // The value before the note counts at its start; moves while it sounds follow,
    // released or not; the other zone's voice keeps its neutral state.
    render (*instrument, { controller (0, 20, 127), noteOn (1, 60), noteOn (2, 70) }, 8);
    // Controller 20 was set to 127 before the note, giving −24 dB at the start. Controller 21 was
    // never sent, and the state reads it as 0, so the bipolar curve gives −1 × 1200 = −1200.
    auto voices = voicesOn (*instrument, 60);
    ASSERT_EQ (voices.size(), 1u);
    KVoice* voice = voices[0];
    KVoice* other = voicesOn (*instrument, 70).at (0);
    EXPECT_FLOAT_EQ (voice->controllerState.volumeDb, -24.0f);
    EXPECT_FLOAT_EQ (voice->controllerState.cutoffCents, -1200.0f);

    // Within one block: 20 drops to 0, 21 goes to 127, the note is released at frame 2, then 20
    // moves to 64. The released voice must show the last value, −24 × 64 / 127 ≈ −12.09 dB.
    render (*instrument, { controller (0, 20, 0), controller (1, 21, 127), noteOff (2, 60), controller (3, 20, 64) }, 8);
    ASSERT_TRUE (voice->isActive());
    EXPECT_TRUE (voice->isReleased());
    EXPECT_FLOAT_EQ (voice->controllerState.volumeDb, -24.0f * 64.0f / 127.0f);
    EXPECT_FLOAT_EQ (voice->controllerState.cutoffCents, 1200.0f);
    // The voice from the unmodulated zone never leaves the neutral state, whatever the controllers
    // do.
    EXPECT_EQ (other->controllerState.volumeDb, 0.0f);
    EXPECT_EQ (other->controllerState.cutoffCents, 0.0f);

    // A new note of the zone starts from the values as they are.
    render (*instrument, { noteOn (0, 50) }, 4);
    // A new note picks up controller 20's current 64, not the 127 seen at the first note.
    EXPECT_FLOAT_EQ (voicesOn (*instrument, 50).at (0)->controllerState.volumeDb, -24.0f * 64.0f / 127.0f);
}

// Beyond the controllers: the note's velocity and key hold for the note; the channel's
// pressure moves every voice, a key's pressure only that key's, and a new note on the
// key starts unpressed.
TEST (ControllerModulation, VoicesFollowTheirNotesAndPressures)
{
    auto instrument = makeInstrument();
    KZone* zone = steadyZone (*instrument, firstGroup (*instrument));
    ASSERT_NE (zone, nullptr);
    // Velocity on an inverse curve drives cutoff down to −9500 cents. Note number × 127 / 127 puts
    // the key into tune cents. Channel pressure goes into vibrato one cent per step, and key
    // pressure into volume at −1 dB per step.
    zone->record.controllerModulation[0] = { KModTarget::CutoffCents, KModSource::NoteVelocity, KModCurve::Inverse, 0, -9500.0f };
    zone->record.controllerModulation[1] = { KModTarget::TuneCents, KModSource::NoteNumber, KModCurve::Linear, 0, 127.0f };
    zone->record.controllerModulation[2] = { KModTarget::VibratoCents, KModSource::ChannelPressure, KModCurve::Linear, 0, 127.0f };
    zone->record.controllerModulation[3] = { KModTarget::VolumeDb, KModSource::KeyPressure, KModCurve::Linear, 0, -127.0f };
    zone->updateCoefficients();
    // The four sources these slots name answer by number. 132, which no slot uses, does not.
    for (int source : { 129, 130, 131, 133 })
        EXPECT_TRUE (zone->modulatedBy (source)) << source;
    EXPECT_FALSE (zone->modulatedBy (132));

    // Raw MIDI on channel 0: status 0xD0 is channel pressure, with the value in the first data
    // byte. 0xA0 is key pressure, with the key first and then the value.
    const auto pressure = [] (int64_t at, int value) { return TimedEvent { at, 0xD0, (uint8_t) value, 0 }; };
    const auto keyPressure = [] (int64_t at, int key, int value) { return TimedEvent { at, 0xA0, (uint8_t) key, (uint8_t) value }; };
    // Channel pressure 10 comes before both notes (60 at velocity 100, 64 at 20). Key pressure 30
    // then touches only key 64.
    render (*instrument, { pressure (0, 10), noteOn (1, 60, 100), noteOn (2, 64, 20), keyPressure (3, 64, 30) }, 8);
    KVoice* low = voicesOn (*instrument, 60).at (0);
    KVoice* high = voicesOn (*instrument, 64).at (0);
    // Inverse of 100 / 127 is 1 − 0.7874 ≈ 0.2126, so about −2020 cents. For velocity 20 it is
    // 0.8425, about −8004 cents.
    EXPECT_FLOAT_EQ (low->controllerState.cutoffCents, -9500.0f * (1.0f - 100.0f / 127.0f));
    EXPECT_FLOAT_EQ (high->controllerState.cutoffCents, -9500.0f * (1.0f - 20.0f / 127.0f));
    EXPECT_FLOAT_EQ (low->controllerState.tuneCents, 60.0f);
    EXPECT_FLOAT_EQ (high->controllerState.tuneCents, 64.0f);
    EXPECT_FLOAT_EQ (low->controllerState.vibratoCents, 10.0f);
    EXPECT_FLOAT_EQ (low->controllerState.volumeDb, 0.0f);
    EXPECT_FLOAT_EQ (high->controllerState.volumeDb, -30.0f);

    // Channel pressure 90 reaches both voices, while key pressure 5 on key 60 reaches only that
    // voice. The cutoff of key 64 keeps the velocity it started with.
    render (*instrument, { pressure (0, 90), keyPressure (1, 60, 5) }, 8);
    EXPECT_FLOAT_EQ (low->controllerState.vibratoCents, 90.0f);
    EXPECT_FLOAT_EQ (high->controllerState.vibratoCents, 90.0f);
    EXPECT_FLOAT_EQ (low->controllerState.volumeDb, -5.0f);
    EXPECT_FLOAT_EQ (high->controllerState.volumeDb, -30.0f);
    EXPECT_FLOAT_EQ (high->controllerState.cutoffCents, -9500.0f * (1.0f - 20.0f / 127.0f));

    // Key 64 again: its pressure starts at 0; reset all controllers clears the channel's.
    render (*instrument, { noteOff (0, 64), noteOn (1, 64, 127) }, 8);
    KVoice* again = nullptr;
    for (KVoice* v : voicesOn (*instrument, 64))
        if (! v->isReleased())
            again = v;
    ASSERT_NE (again, nullptr);
    // The new voice starts with the key's pressure at 0, even though 30 was applied earlier. Its
    // velocity of 127 makes the inverse cutoff term 0. The channel pressure of 90 carries over.
    EXPECT_FLOAT_EQ (again->controllerState.volumeDb, 0.0f);
    EXPECT_FLOAT_EQ (again->controllerState.cutoffCents, 0.0f);
    EXPECT_FLOAT_EQ (again->controllerState.vibratoCents, 90.0f);
    // Controller 121 (reset all controllers) clears channel pressure and also the key pressure
    // that voice 60 carries.
    render (*instrument, { controller (0, 121, 0) }, 1);
    EXPECT_FLOAT_EQ (again->controllerState.vibratoCents, 0.0f);
    EXPECT_FLOAT_EQ (low->controllerState.volumeDb, 0.0f);
}

// The key distance from the note before: in keys, as it is (no curve), 0 for the first
// note; every zone of a note takes its note's, and a crossfade cannot follow it.
TEST (ControllerModulation, TheKeyDistanceFromTheNoteBefore)
{
    auto instrument = makeInstrument();
    KZone* zone = steadyZone (*instrument, firstGroup (*instrument));
    KZone* layer = steadyZone (*instrument, firstGroup (*instrument));
    ASSERT_TRUE (zone != nullptr && layer != nullptr);
    // Stack mode makes both zones sound for every note, so each note gives two voices that must
    // carry the same distance.
    firstGroup (*instrument).record.playMode = KPlayMode::Stack;
    for (KZone* z : { zone, layer })
    {
        // The Inverse curve has no effect on this source: the result is the raw distance in keys
        // times −100. Going 60 → 67 is +7, giving −700; going 67 → 62 is −5, giving +500.
        z->record.controllerModulation[0] = { KModTarget::ModEnvPitchCents, KModSource::KeyDelta, KModCurve::Inverse, 0, -100.0f };
        // A fade-in from 10 to 20 on the key distance would mute every note here if it were
        // followed. The lambda below requires the gain to stay 1.
        z->record.controllerModulation[1] = { KModTarget::CrossfadeIn, KModSource::KeyDelta, KCrossfadeCurve::Power, 10, 20.0f };
        z->updateCoefficients();
    }
    // Collects the pitch-envelope amount of each held voice on the note. It also asserts the
    // crossfade slot left their gain at 1.
    const auto deltas = [&] (int note) {
        std::vector<float> out;
        for (KVoice* v : voicesOn (*instrument, note))
            if (! v->isReleased())
            {
                out.push_back (v->controllerState.modEnvPitchCents);
                EXPECT_EQ (v->controllerState.gain, 1.0f);
            }
        return out;
    };
    render (*instrument, { noteOn (0, 60) }, 8);
    EXPECT_EQ (deltas (60), (std::vector<float> { 0.0f, 0.0f }));
    render (*instrument, { noteOn (0, 67) }, 8);
    EXPECT_EQ (deltas (67), (std::vector<float> { -700.0f, -700.0f }));
    // The distance is taken from 67 even though 67 is released in the same block before 62 starts.
    render (*instrument, { noteOff (0, 67), noteOn (1, 62) }, 8);
    EXPECT_EQ (deltas (62), (std::vector<float> { 500.0f, 500.0f }));
}

// A voice starts at the gains its controllers give, from its first sample: a fade
// that is closed stays silent, a controller's pan and volume hold from the start
// rather than sliding there.
TEST (ControllerModulation, AVoiceStartsAtItsControllersGains)
{
    // Each row gives one slot and the per-channel factor that every output sample must carry from
    // the first sample onward.
    struct Case
    {
        const char* name;
        KControllerModulation slot;
        float left, right; // every sample's, times the steady 0.5 and the velocity's gain
    };
    // Controller 30 stands at 50 when the note starts.
    const float c50 = 50.0f / 127.0f;
    // Controller 30 at 50 gives 50 / 127 ≈ 0.394. A fade-in from 60 is still closed at 50, so the
    // output is 0. A Gain fade-out over 0…100 at 50 is half, so 0.5. A pan of −5 clamps to hard
    // left (1, 0). A volume of −12 × 0.394 ≈ −4.72 dB is a factor of about 0.581.
    const std::vector<Case> cases {
        { "a fade in still closed", { KModTarget::CrossfadeIn, 30, KCrossfadeCurve::Power, 60, 100.0f }, 0.0f, 0.0f },
        { "a fade out half way, on gain", { KModTarget::CrossfadeOut, 30, KCrossfadeCurve::Gain, 0, 100.0f }, 0.5f, 0.5f },
        { "panned beyond hard left: hard left", { KModTarget::Pan, 30, KModCurve::Linear, 0, -5.0f }, 1.0f, 0.0f },
        { "a volume down", { KModTarget::VolumeDb, 30, KModCurve::Linear, 0, -12.0f }, std::pow (10.0f, -12.0f * c50 / 20.0f),
          std::pow (10.0f, -12.0f * c50 / 20.0f) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto instrument = makeInstrument();
        KZone* zone = steadyZone (*instrument, firstGroup (*instrument));
        ASSERT_NE (zone, nullptr);
        zone->record.controllerModulation[0] = c.slot;
        zone->updateCoefficients();
        // The zone must be marked as shaped once it has a working slot. The per-sample check below
        // depends on that path.
        ASSERT_TRUE (zone->shaped);
        // The controller event comes before the note in the list at the same frame, so the note
        // starts with the value already set. All 256 samples are checked, so any ramp from neutral
        // would fail.
        const auto out = render (*instrument, { controller (0, 30, 50), noteOn (0, 60, 127) }, 256);
        // Full level is the steady 0.5 times the instrument curve's gain at velocity 127.
        const float full = 0.5f * curveGain (*instrument, 127);
        for (size_t i = 0; i < 256; ++i)
        {
            ASSERT_NEAR (out.left()[i], full * c.left, 1e-5f) << "sample " << i;
            ASSERT_NEAR (out.right()[i], full * c.right, 1e-5f) << "sample " << i;
        }
    }
}

// ---------------------------------------------------------------------------------
namespace
{
// Two groups switched by controller 74: "Dark" (0 ... 63, a steady 0.25) first, so
// it is the one a load leaves active, and "Bright" (64 ... 127, a steady 0.5).
fixtures::KseSpec brightnessInstrument()
{
    // Builds the instrument as in-memory file bytes rather than through makeInstrument, so that
    // loading applies the stored controller start values. Clipping is off and the floor and gain
    // are 0 dB; the level checks below rely on these settings.
    fixtures::KseSpec plan;
    plan.embedded = true;
    plan.record = fixtures::smallRecord (false, false);
    plan.record.clipOutput = 0;
    plan.record.velocityFloorDb = 0;
    plan.record.gainDb = 0.0f;
    // Each group is switched on by controller 74 within its range and holds one looped zone of
    // 2000 float frames at its level. Both zones also carry a volume slot on controller 20 (−12 dB
    // at full), which the start value for 20 exercises.
    const auto group = [] (const char* name, int low, int high, float level) {
        fixtures::GroupSpec g { name, fixtures::groupRecord (0), {} };
        g.record.triggerMode = KTriggerMode::Controller;
        g.record.triggerController = 74;
        g.record.controllerLow = low;
        g.record.controllerHigh = high;
        fixtures::ZoneSpec zone { name, fixtures::zoneRecord(), {} };
        zone.record.loopMode = KLoopMode::Loop;
        zone.record.loopStart = 0;
        zone.record.controllerModulation[0] = { KModTarget::VolumeDb, 20, KModCurve::Linear, 0, -12.0f };
        zone.block = { .format = 4, .rate = 44100, .channels = 1, .floatSamples = std::vector<float> (2000, level) };
        g.zones.push_back (zone);
        return g;
    };
    // The order matters: the first group is the one left active when controller 74 has no start
    // value.
    plan.groups = { group ("Dark", 0, 63, 0.25f), group ("Bright", 64, 127, 0.5f) };
    return plan;
}
} // namespace

TEST (ControllerStart, ControllersTakeTheirStartValuesAtLoadAndReset)
{
    struct Case
    {
        const char* name;
        int start74, start7, start20;   // stored values: value + 1, 0 for none
        float level;                    // the steady level a note plays at
        int controller7;                // controller 7 after the load (kept when it has no start value)
    };
    // Stored values are offset by one: 65 gives 64 (the bright group), 11 gives 10 (dark), and 250
    // is capped at 127. The volume row stores 101, so controller 7 ends at 100, and 64 for
    // controller 20, which gives 63.
    const std::vector<Case> cases {
        { "no start values: the first group", 0, 0, 0, 0.25f, 0 },
        { "controller 74 at 64: the bright group", 65, 0, 0, 0.5f, 0 },
        { "controller 74 at 127", 128, 0, 0, 0.5f, 0 },
        { "controller 74 at 10: the dark group", 11, 0, 0, 0.25f, 0 },
        { "volume and a modulation's controller", 65, 101, 64, 0.5f, 100 },
        { "a stored value beyond 127 is 127", 250, 0, 0, 0.5f, 0 },
    };
    fixtures::TempDir dir;
    for (const auto& c : cases)
    {
        auto plan = brightnessInstrument();
        // The start values go into the record before the bytes are built, because they take effect
        // only through the load.
        plan.record.controllerStart[74] = (uint8_t) c.start74;
        plan.record.controllerStart[7] = (uint8_t) c.start7;
        plan.record.controllerStart[20] = (uint8_t) c.start20;
        // Nonzero start values on 121 and 123 must not act. If they ran as messages they would
        // reset controllers or stop notes.
        plan.record.controllerStart[121] = 5; // the reset has no start value
        plan.record.controllerStart[123] = 5;
        plan.record.controllerStart[6] = 13;  // the bend range: 12 semitones
        // The bytes are shared with the instrument for loading. The temporary path gives the load
        // a file name.
        const auto bytes = std::make_shared<std::vector<uint8_t>> (fixtures::buildKse (plan));
        KInstrument instrument;
        instrument.clockMs = &testClock;
        ASSERT_TRUE (instrument.loadFromMemory (bytes, dir.file ("bright.kse"))) << c.name;
        // Taken at once by the load, before its queued resets run.
        EXPECT_EQ (instrument.controllers[74].load(), c.start74 > 0 ? std::min (127, c.start74 - 1) : 0) << c.name;
        // A single frame is enough to run the resets the load queued. The controller 74 check
        // above happens before it on purpose.
        render (instrument, {}, 1); // the resets the load queued
        render (instrument, {}, 200); // the master gain settles
        // Controller 7 keeps 0 when it has no start value, and becomes 100 when it has one.
        EXPECT_EQ (instrument.controllers[7].load(), c.controller7) << c.name;
        EXPECT_EQ (instrument.bendRange, 12) << c.name;
        if (c.start7 > 0)
            EXPECT_FLOAT_EQ (instrument.record.gainDb, (float) (127 - c.controller7) / 127.0f * -60.0f) << c.name;
        const auto out = render (instrument, { noteOn (0, 60) }, 64);
        // The master gain is divided out of the output, so the remaining level shows which group
        // sounds.
        const float master = c.start7 > 0 ? std::pow (10.0f, instrument.record.gainDb / 20.0f) : 1.0f;
        // Which group sounds (a controller modulation that is not neutral is left to
        // the voice's own render).
        if (c.start20 == 0)
            EXPECT_NEAR (out.left()[40] / master, c.level, 1e-4f) << c.name;
        const auto voices = voicesOn (instrument, 60);
        ASSERT_EQ (voices.size(), 1u) << c.name;
        // With a start value of 64, controller 20 is 63 and the volume is −12 × 63 / 127 ≈ −5.95
        // dB. Without a start value it is 0 dB.
        EXPECT_FLOAT_EQ (voices[0]->controllerState.volumeDb, -12.0f * (float) std::max (0, c.start20 - 1) / 127.0f) << c.name;

        // Moved away and reset (controller 121): back to the start values, and the
        // controllers without one to 0.
        render (instrument, { controller (0, 74, 0), controller (1, 20, 99), controller (2, 1, 99), noteOff (3, 60) }, 8);
        EXPECT_EQ (instrument.controllers[74].load(), 0) << c.name;
        // Controller 121 restores each start value, puts controllers without one (such as 1) back
        // to 0, and leaves the bend range at 12.
        render (instrument, { controller (0, 121, 0) }, 8);
        EXPECT_EQ (instrument.controllers[74].load(), c.start74 > 0 ? std::min (127, c.start74 - 1) : 0) << c.name;
        EXPECT_EQ (instrument.controllers[20].load(), std::max (0, c.start20 - 1)) << c.name;
        EXPECT_EQ (instrument.controllers[1].load(), 0) << c.name;
        EXPECT_EQ (instrument.bendRange, 12) << c.name;
        // A new note after the reset must sound from the same group as before, since 74 is back at
        // its start value.
        const auto again = render (instrument, { noteOn (0, 62) }, 64);
        if (c.start20 == 0)
            EXPECT_NEAR (again.left()[40] / master, c.level, 1e-4f) << c.name;
    }
}

// ---------------------------------------------------------------------------------
TEST (OffTime, ExclusiveGroupsCutOverTheZonesOffTime)
{
    struct Case
    {
        float offTimeMs;
        bool streaming;
    };
    // An off time of zero uses the fast release. Streaming is covered once, with 1024 preloaded
    // frames.
    const std::vector<Case> cases { { 0.0f, false }, { 50.0f, false }, { 50.0f, true }, { 20.0f, false } };
    for (const auto& c : cases)
    {
        const auto where = ::testing::Message() << c.offTimeMs << " ms" << (c.streaming ? ", streaming" : "");
        auto instrument = makeInstrument ({ .streaming = c.streaming, .preloadFrames = 1024 });
        KZone* zone = steadyZone (*instrument, firstGroup (*instrument));
        ASSERT_NE (zone, nullptr) << where;
        // Both notes use this one zone, so the second note's exclusive group cuts the first.
        // updateCoefficients picks up the new off time.
        zone->record.exclusiveGroup = 3;
        zone->record.offTimeMs = c.offTimeMs;
        zone->updateCoefficients();
        // 101 frames include frame 100, where the second note and the cut both happen.
        render (*instrument, { noteOn (0, 60), noteOn (100, 62) }, 101);
        const auto cut = voicesOn (*instrument, 60);
        ASSERT_EQ (cut.size(), 1u) << where;
        KVoice* voice = cut[0];
        EXPECT_TRUE (voice->isReleased()) << where;
        ASSERT_EQ (voicesOn (*instrument, 62).size(), 1u) << where;

        // The one-pole release toward its aim below 0, from the level the cut found.
        const double samples = c.offTimeMs * 44.1;
        render (*instrument, {}, 200);
        if (c.offTimeMs == 0.0f)
        {
            EXPECT_FALSE (voice->isActive()) << where; // the fast release, ~44 samples
            continue;
        }
        // Per-sample step r = 1 − e^(−1/2205) ≈ 4.534e−4 at 50 ms. The aim of 1 − 100/63 ≈ −0.587
        // lies below zero, so the level reaches zero in finite time. After 201 steps from level 1:
        // −0.587 + 1.587 × e^(−201/2205) ≈ 0.862.
        const double r = 1.0 - std::exp (-1.0 / samples);
        const double aim = 1.0 - 100.0 / 63.0;
        // 201 steps of release: the cut acts at sample 100, whose own step releases too.
        const double expected = aim + (1.0 - aim) * std::pow (1.0 - r, 201.0);
        ASSERT_TRUE (voice->isActive()) << where;
        EXPECT_NEAR (voice->envelopeLevel(), expected, 2e-3) << where;
        // A full off time plus 200 samples is enough for the level to cross zero and the voice to
        // end.
        render (*instrument, {}, (int64_t) samples + 200);
        EXPECT_FALSE (voice->isActive()) << where;
    }
}

// ---------------------------------------------------------------------------------
// Groups that stop others one way (a cymbal and its choke), a group that stops itself
// (a hi-hat: but not the same note struck again), and the layers one note starts, which
// neither way cuts.
TEST (OffTime, StopGroupsCutOneWayAndANotesLayersStay)
{
    // 32 voices leave room for every strike below. Released voices stay in the pool and are
    // counted by voicesOn.
    auto instrument = makeInstrument ({ .polyphony = 32 });
    KGroup& group = firstGroup (*instrument);
    KZone* crashClose = steadyZone (*instrument, group, { .keyLow = 57, .keyHigh = 57 });
    KZone* crashRoom = steadyZone (*instrument, group, { .keyLow = 57, .keyHigh = 57 });
    KZone* choke = steadyZone (*instrument, group, { .keyLow = 63, .keyHigh = 63 });
    KZone* hat = steadyZone (*instrument, group, { .keyLow = 42, .keyHigh = 46 });
    KZone* layerA = steadyZone (*instrument, group, { .keyLow = 70, .keyHigh = 70 });
    KZone* layerB = steadyZone (*instrument, group, { .keyLow = 70, .keyHigh = 70 });
    ASSERT_TRUE (crashClose && crashRoom && choke && hat && layerA && layerB);
    // Both cymbal layers are stopped by group 303, which only the choke stops. The hi-hat zone
    // stops and is stopped by group 1. The two layers of key 70 share exclusive group 4.
    crashClose->record.stoppedByGroup = crashRoom->record.stoppedByGroup = 303;
    choke->record.stopGroup = 303;
    hat->record.stopGroup = hat->record.stoppedByGroup = 1;
    layerA->record.exclusiveGroup = layerB->record.exclusiveGroup = 4;

    // The choke stops the cymbal's layers; the cymbal does not stop the choke.
    render (*instrument, { noteOn (0, 57), noteOn (10, 57) }, 20);
    // Two strikes × two layers = 4 held voices. The cymbal does not stop itself.
    EXPECT_EQ (unreleasedOn (*instrument, 57), 4);
    render (*instrument, { noteOn (0, 63), noteOn (10, 57) }, 20);
    // The choke releases the four cymbal voices and survives the next cymbal hit. That hit's own
    // two layers play.
    EXPECT_EQ (unreleasedOn (*instrument, 63), 1);
    EXPECT_EQ (unreleasedOn (*instrument, 57), 2); // the new hit's two layers
    // Six voices on key 57: the four released ones still in their tails plus the two new ones.
    EXPECT_EQ (voicesOn (*instrument, 57).size(), 6u);

    // The hi-hat struck again on its note rings on; its other note stops it.
    render (*instrument, { noteOn (0, 42), noteOn (10, 42) }, 20);
    // A second strike of the same note does not trigger the hat's own stop group, so both voices
    // hold.
    EXPECT_EQ (unreleasedOn (*instrument, 42), 2);
    render (*instrument, { noteOn (0, 46) }, 10);
    // Key 46 is in the hat zone's 42…46 range. Its stop group 1 releases both voices on 42.
    EXPECT_EQ (unreleasedOn (*instrument, 42), 0);
    EXPECT_EQ (unreleasedOn (*instrument, 46), 1);

    // An exclusive group cuts the voices of earlier notes, not the other layer of its own.
    render (*instrument, { noteOn (0, 70) }, 10);
    // The first strike starts both layers. The second releases those two and starts two more,
    // leaving 4 voices with 2 held.
    EXPECT_EQ (unreleasedOn (*instrument, 70), 2);
    render (*instrument, { noteOn (0, 70) }, 10);
    EXPECT_EQ (unreleasedOn (*instrument, 70), 2);
    EXPECT_EQ (voicesOn (*instrument, 70).size(), 4u);
}

// A cymbal choked by gripping it: the key's pressure moving into the range starts the
// choke group's zone that holds the key, on that key, which stops the cymbal. The
// group's gate on the key's pressure keeps the key's notes from starting the choke.
TEST (OffTime, AKeysPressureStartsItsChoke)
{
    auto instrument = makeInstrument ({ .polyphony = 16 });
    KZone* crash = steadyZone (*instrument, firstGroup (*instrument), { .keyLow = 57, .keyHigh = 57 });
    // The new group is activated so its zones are considered for starts at all.
    KGroup* chokes = instrument->addGroup ("Chokes");
    instrument->activateGroup (chokes);
    // The group starts its zones when a key's pressure enters 127…127. The gate on key pressure
    // keeps ordinary notes on key 57 from starting the choke zone.
    chokes->record.startsByController = 1;
    chokes->record.startController = KModSource::KeyPressure;
    chokes->record.startControllerLow = chokes->record.startControllerHigh = 127;
    chokes->record.controllerGates[0] = { 1, KModSource::KeyPressure, 127, 127 };
    KZone* choke = steadyZone (*instrument, *chokes, { .keyLow = 57, .keyHigh = 57 });
    KZone* otherChoke = steadyZone (*instrument, *chokes, { .keyLow = 49, .keyHigh = 49 });
    ASSERT_TRUE (crash && choke && otherChoke);
    crash->record.stoppedByGroup = 303;
    choke->record.stopGroup = otherChoke->record.stopGroup = 303;
    const auto keyPressure = [] (int64_t at, int key, int value) { return TimedEvent { at, 0xA0, (uint8_t) key, (uint8_t) value }; };

    // Pressure below the range, or on a key no choke holds, starts nothing.
    render (*instrument, { noteOn (0, 57), keyPressure (5, 57, 100), keyPressure (6, 60, 127) }, 10);
    // Pressure 100 is below the range, and key 60 has no choke zone, so only the crash voice is
    // active.
    EXPECT_EQ (activeVoices (*instrument), 1);
    // The first 127 starts the choke on key 57, and that choke stops the crash. The repeated 127
    // is not a move into the range and starts nothing.
    render (*instrument, { keyPressure (0, 57, 127), keyPressure (1, 57, 127) }, 10);
    const auto on57 = voicesOn (*instrument, 57);
    ASSERT_EQ (on57.size(), 2u); // the crash, cut, and its choke (once: a value sent again starts nothing)
    EXPECT_EQ (unreleasedOn (*instrument, 57), 1);
    EXPECT_EQ (activeVoices (*instrument), 2);
}

TEST (NotePolyphony, TheOldestVoiceOfTheKeyIsReleased)
{
    struct Case
    {
        const char* name;
        int limit;
        std::vector<TimedEvent> events;
        int unreleased60, unreleased62;
    };
    // A limit of 0 means no limit. Only strikes of the same key count against it. With the sustain
    // pedal down, the limit still releases the older strike.
    const std::vector<Case> cases {
        { "no limit", 0, { noteOn (0, 60), noteOn (10, 60), noteOn (20, 60) }, 3, 0 },
        { "one", 1, { noteOn (0, 60), noteOn (10, 60), noteOn (20, 60) }, 1, 0 },
        { "two", 2, { noteOn (0, 60), noteOn (10, 60), noteOn (20, 60) }, 2, 0 },
        { "other keys do not count", 1, { noteOn (0, 60), noteOn (10, 62), noteOn (20, 60) }, 1, 1 },
        { "the pedal does not keep them", 1, { controller (0, 64, 127), noteOn (1, 60), noteOn (10, 60) }, 1, 0 },
    };
    for (const auto& c : cases)
    {
        auto instrument = makeInstrument();
        // Rendered time drives the clock so that the startTime comparison below can order strikes
        // made within one render call.
        instrument->setRenderedTimeClock (true);
        KZone* zone = steadyZone (*instrument, firstGroup (*instrument));
        ASSERT_NE (zone, nullptr) << c.name;
        zone->record.notePolyphony = c.limit;
        // All strikes fit in 32 frames. Afterwards only unreleased voices per key are counted.
        render (*instrument, c.events, 32);
        EXPECT_EQ (unreleasedOn (*instrument, 60), c.unreleased60) << c.name;
        EXPECT_EQ (unreleasedOn (*instrument, 62), c.unreleased62) << c.name;
        // The newest strike of key 60 always plays on.
        KVoice* newest = nullptr;
        for (auto* voice : voicesOn (*instrument, 60))
            if (newest == nullptr || voice->startTime() > newest->startTime())
                newest = voice;
        ASSERT_NE (newest, nullptr) << c.name;
        EXPECT_FALSE (newest->isReleased()) << c.name;
    }
}

// ---------------------------------------------------------------------------------
TEST (ZoneTrigger, FirstAndLegatoNotes)
{
    struct Case
    {
        const char* name;
        int trigger;
        std::vector<TimedEvent> events;
        int sounding64; // unreleased voices on key 64 afterwards
    };
    // First starts only when no other key is held on the same channel. A key held only by the
    // pedal, a key on another channel, or the same key struck again do not count. In "its own key
    // over another", 60 is held at frame 5, so the second strike of 64 does not start. Legato is
    // the opposite, and all notes off (123) leaves nothing held.
    const std::vector<Case> cases {
        { "attack, alone", KZoneTrigger::Attack, { noteOn (0, 64) }, 1 },
        { "attack, over another", KZoneTrigger::Attack, { noteOn (0, 60), noteOn (5, 64) }, 1 },
        { "first, alone", KZoneTrigger::First, { noteOn (0, 64) }, 1 },
        { "first, over another", KZoneTrigger::First, { noteOn (0, 60), noteOn (5, 64) }, 0 },
        { "first, after the other's release", KZoneTrigger::First, { noteOn (0, 60), noteOff (3, 60), noteOn (5, 64) }, 1 },
        { "first, the other held by the pedal only", KZoneTrigger::First,
          { controller (0, 64, 127), noteOn (1, 60), noteOff (3, 60), noteOn (5, 64) }, 1 },
        { "first, other held on another channel", KZoneTrigger::First, { noteOn (0, 60, 100, 1), noteOn (5, 64) }, 1 },
        { "first, its own key struck again", KZoneTrigger::First, { noteOn (0, 64), noteOn (5, 64) }, 2 },
        { "first, its own key over another", KZoneTrigger::First, { noteOn (0, 64), noteOn (2, 60), noteOn (5, 64) }, 1 },
        { "legato, alone", KZoneTrigger::Legato, { noteOn (0, 64) }, 0 },
        { "legato, over another", KZoneTrigger::Legato, { noteOn (0, 60), noteOn (5, 64) }, 1 },
        { "legato, after the other's release", KZoneTrigger::Legato, { noteOn (0, 60), noteOff (3, 60), noteOn (5, 64) }, 0 },
        { "legato, other held on another channel", KZoneTrigger::Legato, { noteOn (0, 60, 100, 1), noteOn (5, 64) }, 0 },
        { "legato, after all notes off", KZoneTrigger::Legato, { noteOn (0, 60), controller (3, 123, 0), noteOn (5, 64) }, 0 },
    };
    for (const auto& c : cases)
    {
        auto instrument = makeInstrument();
        KZone* zone = steadyZone (*instrument, firstGroup (*instrument));
        ASSERT_NE (zone, nullptr) << c.name;
        zone->record.zoneTrigger = c.trigger;
        render (*instrument, c.events, 16);
        // Counts only held voices on key 64, so a voice the trigger rule kept from starting and a
        // released one both count 0.
        int started = 0;
        for (auto* voice : voicesOn (*instrument, 64))
            started += voice->isReleased() ? 0 : 1;
        EXPECT_EQ (started, c.sounding64) << c.name;
    }
}

// ---------------------------------------------------------------------------------
TEST (ProgramRange, GroupsPlayWithinTheirPrograms)
{
    struct Case
    {
        const char* name;
        int range, low, high;
        std::vector<TimedEvent> events; // before the note (channel 0)
        bool plays;
    };
    // Raw program change: 0xC0 on channel 0, program in the first data byte. 0xC1 is the same
    // message on channel 1.
    const TimedEvent program2 { 0, 0xC0, 2, 0 };
    const TimedEvent program4 { 0, 0xC0, 4, 0 };
    const TimedEvent program2OnChannel1 { 0, 0xC1, 2, 0 };
    // Range flag 0 ignores the bounds. The program is 0 until a change arrives, so a range of 1…3
    // with no event does not play. A change to 2 at frame 0 followed by 9 at frame 1 leaves the
    // channel out of range when the note arrives.
    const std::vector<Case> cases {
        { "no range", 0, 1, 3, { program4 }, true },
        { "program 0 at first, in 0 ... 0", 1, 0, 0, {}, true },
        { "program 0 at first, out of 1 ... 3", 1, 1, 3, {}, false },
        { "program 2, in 1 ... 3", 1, 1, 3, { program2 }, true },
        { "program 4, out of 1 ... 3", 1, 1, 3, { program4 }, false },
        { "back out of range", 1, 1, 3, { program2, { 1, 0xC0, 9, 0 } }, false },
        { "another channel's program", 1, 1, 3, { program2OnChannel1 }, false },
        { "range from 2 to 2", 1, 2, 2, { program2 }, true },
    };
    for (const auto& c : cases)
    {
        auto instrument = makeInstrument();
        KGroup& group = firstGroup (*instrument);
        ASSERT_NE (steadyZone (*instrument, group), nullptr) << c.name;
        group.record.programRange = c.range;
        group.record.programLow = c.low;
        group.record.programHigh = c.high;
        auto events = c.events;
        // The note at frame 5 comes after every program event of the case.
        events.push_back (noteOn (5, 60));
        render (*instrument, events, 16);
        EXPECT_EQ (voicesOn (*instrument, 60).size(), c.plays ? 1u : 0u) << c.name;
    }

    // Program-triggered groups keep switching as before beside a range.
    auto instrument = makeInstrument();
    // The ranged group covers keys 0…63 for programs 5…6. The program-triggered group covers
    // 64…127 on program 5, so one program change must enable both and each note must find its
    // group.
    KGroup& ranged = firstGroup (*instrument);
    ASSERT_NE (steadyZone (*instrument, ranged, { .keyLow = 0, .keyHigh = 63 }), nullptr);
    ranged.record.programRange = 1;
    ranged.record.programLow = 5;
    ranged.record.programHigh = 6;
    KGroup* triggered = instrument->addGroup ("Program 5");
    ASSERT_NE (steadyZone (*instrument, *triggered, { .keyLow = 64, .keyHigh = 127 }), nullptr);
    triggered->record.triggerMode = KTriggerMode::Program;
    triggered->record.triggerProgram = 5;
    render (*instrument, { { 0, 0xC0, 5, 0 }, noteOn (2, 60), noteOn (3, 70) }, 16);
    EXPECT_EQ (voicesOn (*instrument, 60).size(), 1u);
    EXPECT_EQ (voicesOn (*instrument, 70).size(), 1u);
}
