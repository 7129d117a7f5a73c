// SoundFont 2 generators and modulators → the zone's own shaping: filter, modulation
// envelope, the two LFOs, volume envelope delay, hold and key scaling, key tracking of
// pitch, the velocity table and controller slots; extreme values clamped; and
// SoundFont 3 files, whose samples are Ogg Vorbis streams.

#include "ImportTestSupport.h"
#include "Sf2Builder.h"
#include "RecordFields.h"
#include "Sf2Import.h"

#include <sndfile.h>

#include <functional>

namespace hwimport::test
{

namespace
{
// Every imported zone's volume carries the gain players give the filter each voice
// goes through: half its linear Q, 1.5 dB up without resonance.
constexpr double unresonantFilterDb = 0.5 * 3.0103;
    using B = Sf2Build;
    using Check = std::function<void (const KZoneRecord&, const char* what)>;

    // Absolute cents to Hz, with 0 cents at 8.176 Hz. For example, 6000 cents gives 8.176 × 2^5 ≈
    // 261.6 Hz, and 13500 gives 8.176 × 2^11.25 ≈ 19,912 Hz.
    double centsToHz (double cents) { return 8.176 * std::pow (2.0, cents / 1200.0); }
    // Timecents to milliseconds: 0 gives 1000 ms, -1200 gives 500 ms, 1200 gives 2000 ms and -600
    // about 707 ms.
    double msOf (int timecents) { return 1000.0 * std::pow (2.0, timecents / 1200.0); }

    // The format's velocity → attenuation modulators disabled: the table stays flat.
    const B::Mod noVelocityToCutoff { 0x0102, 8, 0 };
    // The default channel pressure → vibrato switched off (it takes a slot).
    const B::Mod noPressureVibrato { 0x000D, 6, 0 };

    // One preset on one instrument zone playing one sample.
    Sf2Build oneZoneFont (std::vector<B::Gen> instrumentGens, std::vector<B::Mod> instrumentMods,
                          std::vector<B::Gen> presetGens = {}, std::vector<B::Mod> presetMods = {})
    {
        // The caller's generators come first. The link generators are pushed last, tying the
        // instrument zone to sample 0 and the preset zone to instrument 0, as the format expects a
        // zone to end with its link.
        Sf2Build f;
        f.samples = { { "Tone", B::sine (400, 0.1, 8000) } };
        instrumentGens.push_back (B::gen (53, 0));
        f.instruments = { { "Inst", { { instrumentGens, 0, instrumentMods } } } };
        presetGens.push_back (B::gen (41, 0));
        f.presets = { { "Preset", 0, 0, { { presetGens, 0, presetMods } } } };
        return f;
    }

    // Builds preset 0 with default Options and hands back a copy of its single zone's record. It
    // returns false when opening or building fails, leaving the importer's message in error. It
    // also returns false with "not one zone" when the plan holds anything but one group of one
    // zone. Warnings are added to the caller's list, so each case must pass in a fresh one.
    bool importZone (const Sf2Build& font, KZoneRecord& record, Warnings& warnings, std::string& error)
    {
        Sf2Importer importer;
        ImportedInstrument imported;
        if (! importer.openBytes (font.build(), "shaping.sf2", error)
            || ! importer.buildPreset (0, Options {}, imported, warnings, error))
            return false;
        // Every check below reads one record, so a font that splits into more groups or zones must
        // fail here rather than check the wrong zone.
        if (imported.plan.groups.size() != 1 || imported.plan.groups[0].zones.size() != 1)
        {
            error = "not one zone";
            return false;
        }
        record = imported.plan.groups[0].zones[0].record;
        return true;
    }

    // One table row. There is no preset-modulator member, so this test never sends modulators
    // through the preset level.
    struct ShapingCase
    {
        const char* what;
        std::vector<B::Gen> instrumentGens;
        std::vector<B::Mod> instrumentMods;
        std::vector<B::Gen> presetGens;
        Check check;
    };
}

// Each row builds its own one-zone font, imports it, runs its check and then requires an empty
// warning list. Every mapping here must therefore be exact, with no lossy fallback.
TEST (Sf2Shaping, GeneratorsMapOntoTheZonesShapingInTheirUnits)
{
    const ShapingCase cases[] = {
        { "volume envelope: decay and release fall 100 dB in their time", { B::gen (36, 0), B::gen (38, 1200) }, {}, {},
          [] (const KZoneRecord& r, const char* w) {
              // A one-pole falls 8.69 dB per time constant.
              EXPECT_NEAR (r.decayMs, 1000.0 * 8.685889 / 100.0, 0.01) << w;
              // Release 1200 timecents is 2000 ms to fall 100 dB. The record stores the one-pole
              // time constant: 2000 × 8.685889 / 100 ≈ 173.7 ms. Decay 0 timecents gives 1000 ms,
              // or 86.86 ms.
              EXPECT_NEAR (r.releaseMs, 2000.0 * 8.685889 / 100.0, 0.01) << w;
          } },
        { "filter: absolute cents to Hz, Q in cB to dB", { B::gen (8, 6000), B::gen (9, 100) }, { noVelocityToCutoff }, {},
          [] (const KZoneRecord& r, const char* w) {
              EXPECT_EQ (r.filterType, KVoiceFilter::LowPass2) << w;
              EXPECT_NEAR (r.filterCutoffHz, centsToHz (6000), 0.01) << w;
              EXPECT_FLOAT_EQ (r.filterResonanceDb, 10.0f) << w;
              EXPECT_FLOAT_EQ (r.filterVelocityCents, 0.0f) << w;
              // Q 100 cB is 10 dB. The zone loses half of it, and the 3.0103 term puts back the
              // 1.5 dB given without resonance: -0.5 × (10 − 3.0103) ≈ -3.49 dB.
              EXPECT_NEAR (r.volumeDb, -0.5 * (10.0 - 3.0103), 1.0e-4) << w << ": half the linear Q off the gain";
          } },
        { "filter wide open and unmodulated: off", { B::gen (8, 13500), B::gen (9, 50) }, { noVelocityToCutoff }, {},
          [] (const KZoneRecord& r, const char* w) {
              // At 13500 cents, with no envelope, LFO or controller moving the cutoff, the filter
              // is dropped and its cutoff reads 0. The Q's gain still reaches the volume: -0.5 ×
              // (5 − 3.0103) ≈ -0.995 dB.
              EXPECT_EQ (r.filterType, KVoiceFilter::None) << w;
              EXPECT_NEAR (r.volumeDb, -0.5 * (5.0 - 3.0103), 1.0e-4) << w << ": the filter's gain with the filter off too";
              EXPECT_FLOAT_EQ (r.filterCutoffHz, 0.0f) << w;
          } },
        { "filter: preset cutoff adds to the instrument's", { B::gen (8, 6000) }, { noVelocityToCutoff }, { B::gen (8, 1200) },
          [] (const KZoneRecord& r, const char* w) { EXPECT_NEAR (r.filterCutoffHz, centsToHz (7200), 0.01) << w; } },
        { "filter: cutoff past the top is off, Q past its maximum clamped", { B::gen (8, 30000), B::gen (9, 5000) },
          { noVelocityToCutoff }, {}, [] (const KZoneRecord& r, const char* w) { EXPECT_EQ (r.filterType, KVoiceFilter::None) << w; } },
        { "filter: lowest cutoff and maximum Q clamped", { B::gen (8, -20000), B::gen (9, 32767) }, { noVelocityToCutoff }, {},
          [] (const KZoneRecord& r, const char* w) {
              // -20000 cents is raised to 1500 cents, or 8.176 × 2^1.25 ≈ 19.45 Hz. A Q of 32767
              // cB is held to 40 dB.
              EXPECT_NEAR (r.filterCutoffHz, centsToHz (1500), 0.01) << w;
              EXPECT_FLOAT_EQ (r.filterResonanceDb, 40.0f) << w;
          } },
        { "modulation envelope to pitch and cutoff",
          { B::gen (25, -1200), B::gen (26, 0), B::gen (27, -2400), B::gen (28, 1200), B::gen (29, 250), B::gen (30, -600),
            B::gen (7, 1200), B::gen (11, -2400), B::gen (31, 50), B::gen (32, -30) },
          { noVelocityToCutoff }, {},
          [] (const KZoneRecord& r, const char* w) {
              // Generators 25 to 30 give delay, attack, hold, decay, sustain and release. -1200,
              // 0, -2400 and 1200 timecents become 500, 1000, 250 and 2000 ms. A sustain of 250 is
              // a 25 % drop, giving 0.75.
              EXPECT_NEAR (r.modDelayMs, 500.0, 0.01) << w;
              EXPECT_NEAR (r.modAttackMs, 1000.0, 0.01) << w;
              EXPECT_NEAR (r.modHoldMs, 250.0, 0.01) << w;
              EXPECT_NEAR (r.modDecayMs, 2000.0, 0.01) << w;
              EXPECT_FLOAT_EQ (r.modSustain, 0.75f) << w << ": 25 % decrease";
              // Unlike the volume envelope's, the modulation envelope's release stays plain
              // milliseconds, not a time constant.
              EXPECT_NEAR (r.modReleaseMs, msOf (-600), 0.01) << w;
              EXPECT_FLOAT_EQ (r.modEnvToPitchCents, 1200.0f) << w;
              EXPECT_FLOAT_EQ (r.modEnvToCutoffCents, -2400.0f) << w;
              EXPECT_FLOAT_EQ (r.modKeyToHoldCents, 50.0f) << w;
              EXPECT_FLOAT_EQ (r.modKeyToDecayCents, -30.0f) << w;
              // With no cutoff generator the default 13500 cents would switch the filter off.
              // Because the envelope sweeps the cutoff, the filter stays on at about 19.9 kHz.
              EXPECT_EQ (r.filterType, KVoiceFilter::LowPass2) << w << ": the envelope moves the open filter";
              EXPECT_NEAR (r.filterCutoffHz, centsToHz (13500), 0.1) << w;
          } },
        { "modulation envelope: extreme times and sustain clamped",
          { B::gen (25, -32768), B::gen (26, 32767), B::gen (27, 32767), B::gen (29, 5000), B::gen (7, 32767), B::gen (31, -5000) },
          { noVelocityToCutoff }, {},
          [] (const KZoneRecord& r, const char* w) {
              // The lowest timecents gives exactly 0 ms, not a tiny positive delay. The longest
              // attack stops at the field's 100,000 ms.
              EXPECT_FLOAT_EQ (r.modDelayMs, 0.0f) << w;
              EXPECT_FLOAT_EQ (r.modAttackMs, 1.0e5f) << w << ": the field's longest";
              // The largest hold value ends at 5000 timecents, msOf (5000) ≈ 17,959 ms. Sustain
              // 5000 per mille is past full decrease and gives 0.
              EXPECT_NEAR (r.modHoldMs, msOf (5000), 0.5) << w;
              EXPECT_FLOAT_EQ (r.modSustain, 0.0f) << w;
              // Pitch depth is held to 12000 cents and key-to-hold scaling to -1200 cents per key.
              EXPECT_FLOAT_EQ (r.modEnvToPitchCents, 12000.0f) << w;
              EXPECT_FLOAT_EQ (r.modKeyToHoldCents, -1200.0f) << w;
          } },
        { "modulation envelope without a destination stays off", { B::gen (26, 0), B::gen (28, 1200) }, { noVelocityToCutoff }, {},
          [] (const KZoneRecord& r, const char* w) {
              // When the envelope reaches neither pitch nor cutoff, its times are zeroed, so a
              // player has nothing to run.
              EXPECT_FLOAT_EQ (r.modAttackMs, 0.0f) << w;
              EXPECT_FLOAT_EQ (r.modDecayMs, 0.0f) << w;
          } },
        { "modulation LFO", { B::gen (21, -1200), B::gen (22, 0), B::gen (5, 50), B::gen (10, 300), B::gen (13, 30) },
          { noVelocityToCutoff }, { B::gen (5, 20) },
          [] (const KZoneRecord& r, const char* w) {
              // Delay -1200 timecents gives 500 ms. Frequency 0 cents gives 8.176 Hz. The pitch
              // depth is the instrument's 50 plus the preset's 20 cents.
              EXPECT_NEAR (r.modLfoDelayMs, 500.0, 0.01) << w;
              EXPECT_NEAR (r.modLfoHz, 8.176, 1e-4) << w;
              EXPECT_FLOAT_EQ (r.modLfoToPitchCents, 70.0f) << w << ": the preset's 20 cents added";
              EXPECT_FLOAT_EQ (r.modLfoToCutoffCents, 300.0f) << w;
              // Volume depth arrives in centibels, so 30 cB becomes 3 dB. The cutoff depth alone
              // is enough to switch the default-open filter on.
              EXPECT_FLOAT_EQ (r.modLfoToVolumeDb, 3.0f) << w;
              EXPECT_EQ (r.filterType, KVoiceFilter::LowPass2) << w;
          } },
        { "vibrato LFO past its fastest clamped", { B::gen (24, 32767), B::gen (6, 10) }, { noVelocityToCutoff }, {},
          [] (const KZoneRecord& r, const char* w) { EXPECT_FLOAT_EQ (r.vibLfoHz, 100.0f) << w; } },
        { "modulation LFO: zero frequency and deep volume clamped", { B::gen (22, -32768), B::gen (13, -5000) }, { noVelocityToCutoff }, {},
          [] (const KZoneRecord& r, const char* w) {
              EXPECT_GT (r.modLfoHz, 0.0f) << w;
              // -32768 cents is raised to -16000 cents: 8.176 × 2^(-13.33) ≈ 7.9e-4 Hz, slow but
              // never 0. Volume depth -5000 cB is held to -96 dB.
              EXPECT_NEAR (r.modLfoHz, centsToHz (-16000), 1e-6) << w;
              EXPECT_FLOAT_EQ (r.modLfoToVolumeDb, -96.0f) << w;
          } },
        { "vibrato LFO", { B::gen (23, 0), B::gen (24, 1200), B::gen (6, 25) }, { noVelocityToCutoff }, {},
          [] (const KZoneRecord& r, const char* w) {
              // Delay 0 timecents gives 1000 ms and frequency 1200 cents gives 16.352 Hz, one
              // octave over 8.176 Hz.
              EXPECT_NEAR (r.vibLfoDelayMs, 1000.0, 0.01) << w;
              EXPECT_NEAR (r.vibLfoHz, 16.352, 1e-3) << w;
              EXPECT_FLOAT_EQ (r.vibLfoToPitchCents, 25.0f) << w;
          } },
        { "volume envelope delay, hold and key scaling",
          { B::gen (33, -1200), B::gen (35, 0), B::gen (39, 100), B::gen (40, -100) }, { noVelocityToCutoff }, {},
          [] (const KZoneRecord& r, const char* w) {
              // The volume envelope's delay and hold follow the same timecents rule: -1200 gives
              // 500 ms and 0 gives 1000 ms. Key scaling stays in cents per key.
              EXPECT_NEAR (r.ampDelayMs, 500.0, 0.01) << w;
              EXPECT_NEAR (r.ampHoldMs, 1000.0, 0.01) << w;
              EXPECT_FLOAT_EQ (r.ampKeyToHoldCents, 100.0f) << w;
              EXPECT_FLOAT_EQ (r.ampKeyToDecayCents, -100.0f) << w;
          } },
        { "default delay and hold are none", {}, { noVelocityToCutoff }, {},
          [] (const KZoneRecord& r, const char* w) {
              // The format's default times, about 0.98 ms at -12000 timecents, become exactly 0.
              // Key tracking of pitch is not flagged at the default scale tuning.
              EXPECT_FLOAT_EQ (r.ampDelayMs, 0.0f) << w;
              EXPECT_FLOAT_EQ (r.ampHoldMs, 0.0f) << w;
              EXPECT_EQ (r.zoneFlags & KZoneFlags::PitchKeyTrack, 0) << w;
          } },
        { "scaleTuning 50: half a semitone per key", { B::gen (56, 50) }, { noVelocityToCutoff }, {},
          [] (const KZoneRecord& r, const char* w) {
              // Only a scale tuning other than the default sets the tracking flag. Here each key
              // moves pitch by 50 cents.
              EXPECT_NE (r.zoneFlags & KZoneFlags::PitchKeyTrack, 0) << w;
              EXPECT_FLOAT_EQ (r.pitchKeyTrackCents, 50.0f) << w;
              EXPECT_EQ (r.fixedPitch, 0) << w;
          } },
        { "scaleTuning 0: fixed pitch", { B::gen (56, 0) }, { noVelocityToCutoff }, {},
          [] (const KZoneRecord& r, const char* w) {
              // A scale tuning of 0 leaves pitch the same on every key. That is recorded as
              // fixedPitch, not as tracking at 0 cents.
              EXPECT_EQ (r.zoneFlags & KZoneFlags::PitchKeyTrack, 0) << w;
              EXPECT_EQ (r.fixedPitch, 1) << w;
          } },
    };
    for (const auto& c : cases)
    {
        // A zero-initialised record per row, so a field left unset by the importer reads 0 and
        // cannot carry over from an earlier row.
        KZoneRecord r {};
        Warnings warnings;
        std::string error;
        ASSERT_TRUE (importZone (oneZoneFont (c.instrumentGens, c.instrumentMods, c.presetGens), r, warnings, error))
            << c.what << ": " << error;
        c.check (r, c.what);
        EXPECT_TRUE (warnings.empty()) << c.what << ": " << ::testing::PrintToString (warnings.lines());
    }
}

TEST (Sf2Shaping, EveryGeneratorAtItsExtremesGivesSettingsWithinTheirFields)
{
    // Each generator an instrument zone may set, at the lowest and highest 16-bit value,
    // alone and with the preset adding the same again, with modulators of every mapped
    // kind at extreme amounts: the zone imports and every setting is finite and in range.
    const std::vector<B::Mod> extremeMods = { { 0x0502, 48, -32768 }, { 0x0102, 8, 32767 }, { 0x0203, 8, 32767 },
                                              { 0x0582, 48, 32767 }, { 0x00CA, 8, -32768 }, { 0x0095, 52, 32767 },
                                              { 0x0081, 6, 32767 }, { 0x028A, 17, 32767 } };
    // Generator numbers 0 to 60 each get four imports: the lowest and highest 16-bit value, each
    // with and without the modulator set.
    for (int oper = 0; oper < 61; ++oper)
    {
        if (oper == 41 || oper == 43 || oper == 44 || oper == 53 || oper == 54 || oper == 60)
            continue; // the links, ranges, sample mode and terminal record have their own tests
        for (int value : { -32768, 32767 })
            for (bool withModulators : { false, true })
            {
                const auto mods = withModulators ? extremeMods : std::vector<B::Mod> {};
                KZoneRecord r {};
                Warnings warnings;
                std::string error;
                // The preset zone adds the same value again, so the importer sees sums such as
                // -65536. These must be clamped rather than wrap or overflow.
                ASSERT_TRUE (importZone (oneZoneFont ({ B::gen ((uint16_t) oper, value) }, mods, { B::gen ((uint16_t) oper, value) }, mods),
                                         r, warnings, error))
                    << oper << " " << value << ": " << error;
                // The record's field table gives each field's type and declared range. Only
                // Float32 fields are checked for finiteness and range.
                for (const auto& field : kse::zoneRecordFields())
                {
                    if (field.type != kse::FieldType::Float32)
                        continue;
                    const double v = kse::fieldValue (&r, field);
                    EXPECT_TRUE (std::isfinite (v)) << field.name << " generator " << oper << " " << value;
                    // A field whose maximum is not above its minimum declares no range, so only
                    // finiteness is required of it.
                    if (field.maximum > field.minimum)
                        EXPECT_TRUE (v >= field.minimum && v <= field.maximum) << field.name << " = " << v << ", generator " << oper << " " << value;
                }
                // Controller slot amounts lie outside the field table, so they are checked on
                // their own.
                for (const auto& slot : r.controllerModulation)
                    EXPECT_TRUE (std::isfinite (slot.amount)) << "generator " << oper;
            }
    }
}

TEST (Sf2Shaping, VelocityTableFollowsTheVelocityToAttenuationModulators)
{
    // Concave negative: attenuation = amount × -(40/96) log10 (v/127) cB, so 960 cB gives
    // a gain of (v/127)^2 and 480 cB (v/127).
    struct Case
    {
        const char* what;
        std::vector<B::Mod> instrumentMods, presetMods;
        std::vector<B::Gen> gens;
        double power;            // the table's gain is (v/127)^power × `scale`
        double scale;
        float volumeDb;          // the zone's volume
    };
    // Rows and their powers. With the default 960 cB the gain is (v/127)^2. An instrument 480 cB
    // replaces it, giving power 1. A preset 480 cB adds to 960 for 1440 cB, giving power 3. Amount
    // 0 gives a flat table.
    const Case cases[] = {
        { "the format's default", {}, {}, {}, 2.0, 1.0, 0.0f },
        { "an instrument modulator of the same kind replaces the default", { { 0x0502, 48, 480 } }, {}, {}, 1.0, 1.0, 0.0f },
        { "a preset modulator of the same kind adds to it", {}, { { 0x0502, 48, 480 } }, {}, 3.0, 1.0, 0.0f },
        { "amount 0 switches velocity off", { { 0x0502, 48, 0 } }, {}, {}, 0.0, 1.0, 0.0f },
        { "attenuation cannot go below zero: the negative response is clamped by the zone's 40 cB",
          { { 0x0502, 48, -960 } }, {}, { B::gen (48, 100) }, 0.0, 0.0, 0.0f },
    };
    for (const auto& c : cases)
    {
        KZoneRecord r {};
        Warnings warnings;
        std::string error;
        ASSERT_TRUE (importZone (oneZoneFont (c.gens, c.instrumentMods, {}, c.presetMods), r, warnings, error)) << c.what << error;
        // Every row, the flat one included, must still set the table flag.
        ASSERT_NE (r.zoneFlags & KZoneFlags::VelocityTable, 0) << c.what;
        // Each row's volume is its own value plus the 1.5 dB all imported zones carry.
        EXPECT_NEAR (r.volumeDb, c.volumeDb + unresonantFilterDb, 1.0e-4) << c.what;
        // A scale of 0 marks the clamped row, which is checked against fixed points instead of a
        // power curve.
        if (c.scale == 0.0)
        {
            // Gain 10^(40/200) above the zone at the softest, 1 at 127: the table peaks at 1,
            // the zone's volume takes the rest.
            EXPECT_EQ (r.velocityGain[1], 65535) << c.what;
            // At velocity 127 the entry is 10^(-0.2) ≈ 0.794 of full scale, about 52,057 of 65535.
            EXPECT_NEAR (r.velocityGain[127] / 65535.0, std::pow (10.0, -40.0 / 200.0), 1e-4) << c.what;
            continue;
        }
        // For example, power 2 at velocity 64 expects (64/127)^2 ≈ 0.254. The 2e-5 tolerance is
        // about 1.3 steps of the 16-bit table.
        for (int vel : { 1, 20, 64, 100, 127 })
            EXPECT_NEAR (r.velocityGain[vel] / 65535.0, std::pow (vel / 127.0, c.power) * c.scale, 2e-5) << c.what << " velocity " << vel;
    }
}

TEST (Sf2Shaping, ModulatorsBecomeFilterTrackingAndControllerSlots)
{
    // Returns the first slot with the given target, or null if there is none. When two slots share
    // a target, only the first one is seen.
    auto slot = [] (const KZoneRecord& r, uint8_t target) -> const KControllerModulation* {
        for (const auto& c : r.controllerModulation)
            if (c.target == target)
                return &c;
        return nullptr;
    };
    struct Case
    {
        const char* what;
        std::vector<B::Gen> gens;
        std::vector<B::Mod> mods;
        const char* warning;   // counted once, or null for none
        Check check;
    };
    const Case cases[] = {
        { "velocity → cutoff by default: -2400 cents at velocity 0, none at 127", { B::gen (8, 9000) }, {}, nullptr,
          [] (const KZoneRecord& r, const char* w) {
              // The stored cutoff is the value at velocity 0: 9000 − 2400 = 6600 cents, about 370
              // Hz. filterVelocityCents lifts it by 2400 by velocity 127.
              EXPECT_EQ (r.filterType, KVoiceFilter::LowPass2) << w;
              EXPECT_NEAR (r.filterCutoffHz, centsToHz (9000 - 2400), 0.01) << w;
              EXPECT_FLOAT_EQ (r.filterVelocityCents, 2400.0f) << w;
          } },
        { "velocity → cutoff switched off the way some fonts do it (amount 0, a switch as amount source)", {},
          { { 0x0102, 8, 0, 0x0D02 } }, nullptr,
          [] (const KZoneRecord& r, const char* w) { EXPECT_EQ (r.filterType, KVoiceFilter::None) << w; } },
        { "key → cutoff, bipolar linear: cents per key around key 60", { B::gen (8, 8000) },
          { noVelocityToCutoff, { 0x0203, 8, 1929 } }, nullptr,
          [] (const KZoneRecord& r, const char* w) {
              // A bipolar linear 1929-cent modulator spans keys 0 to 127, so the slope is 2 × 1929
              // / 127 ≈ 30.4 cents per key about key 60. The stored cutoff is the value at key 60:
              // 8000 − 1929 × 7/127 ≈ 7893.7 cents.
              EXPECT_EQ (r.filterKeyCenter, 60) << w;
              EXPECT_NEAR (r.filterKeyTrackCents, 2.0 * 1929 / 127, 1e-3) << w;
              EXPECT_NEAR (r.filterCutoffHz, centsToHz (8000 + 1929 * (2.0 * 60 / 127 - 1)), 0.01) << w;
          } },
        { "velocity → the modulation envelope's swing on cutoff, linear: the swing at 0 and its growth to 127",
          { B::gen (8, 6000), B::gen (11, -2350) }, { noVelocityToCutoff, { 0x0002, 11, 10000 } }, nullptr,
          [] (const KZoneRecord& r, const char* w) {
              // The swing is stored as its value at velocity 0, -2350 cents, plus 10000 cents
              // spread linearly up to velocity 127, giving 7650 at 127.
              EXPECT_FLOAT_EQ (r.modEnvToCutoffCents, -2350.0f) << w;
              EXPECT_NEAR (r.modEnvToCutoffVelocityCents, 10000.0f, 1.0e-3) << w;
          } },
        { "velocity → the swing, concave, in a zone of velocities 108-127: the line through the curve's ends",
          { B::gen (44, 108 | (127 << 8)), B::gen (8, 6000) }, { noVelocityToCutoff, { 0x0402, 11, 12000 } }, nullptr,
          [] (const KZoneRecord& r, const char* w) {
              // Rebuilds the swing the record gives at a velocity, on the linear rule it stores.
              auto at = [&r] (int velocity) { return r.modEnvToCutoffCents + r.modEnvToCutoffVelocityCents * velocity / 127.0; };
              // The curve: -40/96 log10 (1 - x), 0.343 at 108/127, 1 at 127.
              EXPECT_NEAR (at (127), 12000.0, 1.0) << w;
              // At 108 the curve is -(40/96) log10 (19/127) ≈ 0.344, so about 4125 cents. At 127
              // it is the full 12000. Only the line through those two ends is kept.
              EXPECT_NEAR (at (108), 12000.0 * -(40.0 / 96.0) * std::log10 (1.0 - 108.0 / 127.0), 1.0) << w;
          } },
        { "velocity → the swing, scaled by the key as amount source: the key at the middle of the zone's keys",
          { B::gen (43, 48 | (72 << 8)), B::gen (8, 6000) }, { noVelocityToCutoff, { 0x0002, 11, 7000, 0x0003 } }, nullptr,
          [] (const KZoneRecord& r, const char* w) {
              // With keys 48 to 72 the middle key is 60. The key scales the amount to 7000 ×
              // 60/127 ≈ 3307 cents across the velocity range, with no swing at velocity 0.
              EXPECT_FLOAT_EQ (r.modEnvToCutoffCents, 0.0f) << w;
              EXPECT_NEAR (r.modEnvToCutoffVelocityCents, 7000.0 * 60 / 127, 0.01) << w;
          } },
        { "key → cutoff falling with the key: a slot on the note's key", { B::gen (8, 8000) },
          { noVelocityToCutoff, { 0x0003, 8, -1200 } }, nullptr,
          [&slot] (const KZoneRecord& r, const char* w) {
              // A unipolar key modulator with a negative amount is not turned into filter key
              // tracking. It stays a linear slot on the note number with the amount as given.
              EXPECT_FLOAT_EQ (r.filterKeyTrackCents, 0.0f) << w;
              const auto* s = slot (r, KModTarget::CutoffCents);
              ASSERT_NE (s, nullptr) << w;
              EXPECT_EQ (s->controller, KModSource::NoteNumber) << w;
              EXPECT_EQ (s->curve, KModCurve::Linear) << w;
              EXPECT_FLOAT_EQ (s->amount, -1200.0f) << w;
          } },
        { "key → fine tune, velocity → pan, key pressure → attenuation: slots on the note and its key's pressure", {},
          { noVelocityToCutoff, { 0x0003, 52, 4 }, { 0x0202, 17, 500 }, { 0x000A, 48, 100 } }, nullptr,
          [&slot] (const KZoneRecord& r, const char* w) {
              const auto* tune = slot (r, KModTarget::TuneCents);
              const auto* pan = slot (r, KModTarget::Pan);
              const auto* volume = slot (r, KModTarget::VolumeDb);
              ASSERT_TRUE (tune != nullptr && pan != nullptr && volume != nullptr) << w;
              EXPECT_EQ (tune->controller, KModSource::NoteNumber) << w;
              // Fine tune passes through in cents. Pan's 500 becomes 1.0 on a bipolar curve. Key
              // pressure's 100 cB becomes -10 dB, centibels to decibels with the sign turned to a
              // gain.
              EXPECT_FLOAT_EQ (tune->amount, 4.0f) << w;
              EXPECT_EQ (pan->controller, KModSource::NoteVelocity) << w;
              EXPECT_EQ (pan->curve, KModCurve::Bipolar) << w;
              EXPECT_FLOAT_EQ (pan->amount, 1.0f) << w;
              EXPECT_EQ (volume->controller, KModSource::KeyPressure) << w;
              EXPECT_FLOAT_EQ (volume->amount, -10.0f) << w;
          } },
        { "a controller's constant part beyond the zone's volume range is clamped", {}, { noVelocityToCutoff, { 0x0582, 48, 32000 } }, nullptr,
          [] (const KZoneRecord& r, const char* w) { EXPECT_NEAR (r.volumeDb, -144.0 + unresonantFilterDb, 1.0e-4) << w; } },
        { "channel pressure and the mod wheel → vibrato by default", {}, { noVelocityToCutoff }, nullptr,
          [] (const KZoneRecord& r, const char* w) {
              // With no modulators of their own, the first two slots hold channel pressure and
              // then the mod wheel (controller 1). Each deepens vibrato by 50 cents on a linear
              // curve.
              int k = 0;
              for (int controller : { (int) KModSource::ChannelPressure, 1 })
              {
                  const auto& s = r.controllerModulation[k++];
                  EXPECT_EQ (s.target, KModTarget::VibratoCents) << w;
                  EXPECT_EQ (s.controller, controller) << w;
                  EXPECT_EQ (s.curve, KModCurve::Linear) << w;
                  EXPECT_FLOAT_EQ (s.amount, 50.0f) << w;
              }
              EXPECT_NEAR (r.vibLfoHz, 8.176, 1e-4) << w << ": the LFO they deepen runs at the format's default rate";
          } },
        { "both switched off", {}, { noVelocityToCutoff, { 0x0081, 6, 0 }, { 0x000D, 6, 0 } }, nullptr,
          [&slot] (const KZoneRecord& r, const char* w) {
              // With both default vibrato modulators disabled, no vibrato slot is made and the
              // vibrato LFO's rate is 0, so it does not run.
              EXPECT_EQ (slot (r, KModTarget::VibratoCents), nullptr) << w;
              EXPECT_FLOAT_EQ (r.vibLfoHz, 0.0f) << w;
          } },
        { "breath (CC2) → attenuation, negative concave: convex slot and its constant part", {},
          { noVelocityToCutoff, { 0x0582, 48, 800 } }, nullptr,
          [&slot] (const KZoneRecord& r, const char* w) {
              const auto* s = slot (r, KModTarget::VolumeDb);
              ASSERT_NE (s, nullptr) << w;
              EXPECT_EQ (s->controller, 2) << w;
              EXPECT_EQ (s->curve, KModCurve::Convex) << w;
              // 800 cB becomes an 80 dB slot on a convex curve. Its constant part, -80 dB, goes
              // into the zone's volume, so breath 0 is silent and full breath gives back the 80
              // dB.
              EXPECT_FLOAT_EQ (s->amount, 80.0f) << w;
              EXPECT_NEAR (r.volumeDb, -80.0 + unresonantFilterDb, 1.0e-4) << w << ": silent at breath 0, as 800 cB";
          } },
        { "a controller → fine and coarse tune", {}, { noVelocityToCutoff, noPressureVibrato, { 0x0095, 52, 100 }, { 0x0496, 51, 2 } }, nullptr,
          [] (const KZoneRecord& r, const char* w) {
              // Index 0 is not checked. With channel pressure switched off, the default mod-wheel
              // slot still comes ahead of these two. The coarse tune of 2 semitones becomes 200
              // cents on a concave curve.
              EXPECT_EQ (r.controllerModulation[1].target, KModTarget::TuneCents) << w;
              EXPECT_EQ (r.controllerModulation[1].controller, 21) << w;
              EXPECT_FLOAT_EQ (r.controllerModulation[1].amount, 100.0f) << w;
              EXPECT_EQ (r.controllerModulation[2].controller, 22) << w;
              EXPECT_EQ (r.controllerModulation[2].curve, KModCurve::Concave) << w;
              EXPECT_FLOAT_EQ (r.controllerModulation[2].amount, 200.0f) << w;
          } },
        { "CC74 → cutoff turns the open filter on", {}, { noVelocityToCutoff, { 0x00CA, 8, -2400 } }, nullptr,
          [&slot] (const KZoneRecord& r, const char* w) {
              const auto* s = slot (r, KModTarget::CutoffCents);
              ASSERT_NE (s, nullptr) << w;
              EXPECT_FLOAT_EQ (s->amount, -2400.0f) << w;
              // A cutoff slot alone is enough to keep the filter on at its default 13500 cents.
              EXPECT_EQ (r.filterType, KVoiceFilter::LowPass2) << w;
          } },
        { "volume at another depth is left to the instrument's CC7", {}, { noVelocityToCutoff, { 0x0587, 48, 480 } },
          "modulator not imported: volume, pan, expression or effect source (the instrument's own handling applies)",
          [&slot] (const KZoneRecord& r, const char* w) { EXPECT_EQ (slot (r, KModTarget::VolumeDb), nullptr) << w; } },
        { "velocity → attack, falling with velocity: the attack at velocity 0 and its scaling per note", {},
          { noVelocityToCutoff, { 0x0102, 34, 4301 } }, nullptr,
          [] (const KZoneRecord& r, const char* w) {
              // The attack is stored at velocity 0: -12000 + 4301 = -7699 timecents, about 11.7
              // ms. It shrinks by 4301 cents as velocity rises to 127.
              EXPECT_NEAR (r.attackMs, msOf (-12000 + 4301), 0.01) << w;
              EXPECT_NEAR (r.ampVelocityToAttackCents, -4301.0f, 0.01) << w;
          } },
        { "key → the releases, velocity the amount source (a piano's): per velocity, the key at the zone's middle",
          { B::range (43, 40, 44), B::gen (7, 100) }, { noVelocityToCutoff, { 0x0103, 38, 2500, 0x0002 }, { 0x0103, 30, 2500, 0x0002 } },
          nullptr,
          [] (const KZoneRecord& r, const char* w) {
              // At velocity 0 the release is the format's minimum, 0.977 ms, as a time constant of
              // about 0.085 ms. Keys 40 to 44 put the middle key at 42, so each release scales by
              // 2500 × (1 − 42/127) ≈ 1673 cents over velocity.
              EXPECT_NEAR (r.releaseMs, msOf (-12000) * 8.685889 / 100.0, 1.0e-4) << w << ": nothing at velocity 0";
              EXPECT_NEAR (r.ampVelocityToReleaseCents, 2500.0 * (1.0 - 42.0 / 127.0), 0.01) << w;
              EXPECT_NEAR (r.modReleaseMs, msOf (-12000), 1.0e-4) << w;
              EXPECT_NEAR (r.modVelocityToReleaseCents, 2500.0 * (1.0 - 42.0 / 127.0), 0.01) << w;
          } },
        { "key → attenuation: the zone's middle key's, into the velocity table", { B::range (43, 40, 44) },
          { noVelocityToCutoff, { 0x0303, 48, 160 } }, nullptr,
          [] (const KZoneRecord& r, const char* w) {
              // A bipolar key modulator at key 42 comes to -160 × (1 − 84/127) ≈ -54 cB. It is
              // folded into the table's top entry as a gain of 10^(-0.271) ≈ 0.536.
              EXPECT_NEAR (r.velocityGain[127] / 65535.0, std::pow (10.0, -160.0 * (1.0 - 2.0 * 42.0 / 127.0) / 200.0), 1.0e-4) << w;
          } },
        { "velocity → sample start, moving on as velocity rises: the start at velocity 0 and the move per note",
          { B::gen (0, 230) }, { noVelocityToCutoff, { 0x0102, 0, -200 } }, nullptr,
          [] (const KZoneRecord& r, const char* w) {
              // The start is 230 frames at velocity 127 and 230 − 200 = 30 at velocity 0. The
              // record keeps 30 and a forward move of 200 frames across velocity.
              EXPECT_EQ (r.sampleStart, 30u) << w;
              EXPECT_FLOAT_EQ (r.sampleStartVelocityFrames, 200.0f) << w;
          } },
        { "velocity → sample start from before the sample's first frame: the line through the starts at the velocity range's ends",
          { B::gen (0, 30) }, { noVelocityToCutoff, { 0x0102, 0, -300 } }, nullptr,
          [] (const KZoneRecord& r, const char* w) {
              // 30 − 300 would start 270 frames before the sample. The start is held at frame 0
              // for velocity 0 and reaches 30 at 127, so the move is 30 frames.
              EXPECT_EQ (r.sampleStart, 0u) << w;
              EXPECT_FLOAT_EQ (r.sampleStartVelocityFrames, 30.0f) << w << ": from the first frame at velocity 0 to 30 at 127";
          } },
        { "velocity → sample start, moving back as velocity rises: the middle velocity's start", { B::gen (0, 200) },
          { noVelocityToCutoff, { 0x0002, 0, -127 } }, "modulator not imported: sample start moving back as velocity rises (the middle velocity's start kept)",
          [] (const KZoneRecord& r, const char* w) {
              // A start that moves back cannot be stored, so velocity 64's is used: 200 − 127 ×
              // 64/127 = 136 frames. The move is 0.
              EXPECT_EQ (r.sampleStart, 136u) << w;
              EXPECT_FLOAT_EQ (r.sampleStartVelocityFrames, 0.0f) << w;
          } },
        { "a bipolar concave controller", {}, { noVelocityToCutoff, { 0x0682, 8, 1000 } },
          "modulator not imported: bipolar curve other than linear", nullptr },
        { "a controller scaled by another", {}, { noVelocityToCutoff, { 0x0082, 8, 1000, 0x0083 } },
          "modulator not imported: amount source or transform", nullptr },
        { "nine controller modulators: the ninth does not fit",
          {}, { noVelocityToCutoff, noPressureVibrato, { 0x0094, 52, 1 }, { 0x0095, 52, 2 }, { 0x0096, 52, 3 }, { 0x0097, 52, 4 },
                { 0x0098, 52, 5 }, { 0x0099, 52, 6 }, { 0x009A, 52, 7 }, { 0x009B, 52, 8 } },
          "modulator not imported: more than eight controller modulators in one zone",
          [] (const KZoneRecord& r, const char* w) { EXPECT_EQ (r.controllerModulation[7].controller, 26) << w; } },
    };
    // Only instrument generators and modulators vary in this table. The preset level always gets
    // just its link.
    for (const auto& c : cases)
    {
        KZoneRecord r {};
        Warnings warnings;
        std::string error;
        ASSERT_TRUE (importZone (oneZoneFont (c.gens, c.mods), r, warnings, error)) << c.what << ": " << error;
        // Rows with no check only test the warning.
        if (c.check)
            c.check (r, c.what);
        // A named warning must be counted exactly once. Any other row must end with no warnings at
        // all.
        if (c.warning != nullptr)
            EXPECT_EQ (warnings.count (c.warning), 1) << c.what << ": " << ::testing::PrintToString (warnings.lines());
        else
            EXPECT_TRUE (warnings.empty()) << c.what << ": " << ::testing::PrintToString (warnings.lines());
    }
}

TEST (Sf2Shaping, GlobalZoneModulatorsApplyWhereTheZoneHasNoneOfTheirKind)
{
    // The sampled zone brings its own velocity-to-attenuation modulator at 480 cB.
    Sf2Build font = oneZoneFont ({}, { { 0x0502, 48, 480 } });
    // A global zone (no sample) with velocity → attenuation 0 and CC74 → cutoff.
    font.instruments[0].zones.insert (font.instruments[0].zones.begin(), B::Zone { {}, 0, { { 0x0502, 48, 0 }, { 0x00CA, 8, 1200 } } });
    KZoneRecord r {};
    Warnings warnings;
    std::string error;
    ASSERT_TRUE (importZone (font, r, warnings, error)) << error;
    // The zone's own 480 cB gives power 1, so velocity 64 reads 64/127 ≈ 0.504. A global amount of
    // 0 would have made the table flat.
    EXPECT_NEAR (r.velocityGain[64] / 65535.0, 64 / 127.0, 2e-5) << "the zone's own 480 cB wins over the global 0";
    bool cutoffSlot = false;
    // The CC74 slot may sit in any position, so every slot is searched for it.
    for (const auto& s : r.controllerModulation)
        cutoffSlot = cutoffSlot || (s.target == KModTarget::CutoffCents && s.controller == 74 && s.amount == 1200.0f);
    EXPECT_TRUE (cutoffSlot) << "the global zone's CC74 modulator applies";
}

namespace
{
    // An Ogg Vorbis stream of `points` (or another format), written through libsndfile.
    std::vector<uint8_t> vorbis (const std::vector<int16_t>& points, int rate, int format = SF_FORMAT_OGG | SF_FORMAT_VORBIS)
    {
        // libsndfile writes to a file path, so the stream goes into a scratch directory and is
        // read back as bytes.
        ScratchDir dir;
        const std::string path = dir.str ("s.snd");
        SF_INFO info {};
        info.channels = 1;
        info.samplerate = rate;
        info.format = format;
        SNDFILE* f = sf_open (path.c_str(), SFM_WRITE, &info);
        // An empty result is checked by the caller with ASSERT_FALSE on the bytes.
        if (f == nullptr)
            return {};
        sf_writef_short (f, points.data(), (sf_count_t) points.size());
        sf_close (f);
        std::vector<uint8_t> bytes;
        std::string error;
        kse::readFileBytes (path, bytes, error);
        return bytes;
    }
}

TEST (Sf2Shaping, SoundFont3SamplesAreDecodedWithTheirLoops)
{
    // 6000 points of a 440 Hz sine at 44100 Hz. Its length is later compared with the decoded
    // frame count.
    const std::vector<int16_t> points = B::sine (6000, 2 * M_PI * 440 / 44100, 16000);
    Sf2Build font;
    B::Sample a { "A", {} };
    a.compressed = vorbis (points, 44100);
    ASSERT_FALSE (a.compressed.empty());
    a.type = 0x11, a.loopStart = 1000, a.loopEnd = 5000;
    // Sample B is a full copy of A, compressed bytes included, so each zone decodes the same
    // stream.
    B::Sample b = a;
    b.name = "B";
    font.samples = { a, b };
    // Two looping zones split the keyboard at key 60, one on sample 0 and one on sample 1, so one
    // sample's failure can be seen on its own.
    font.instruments = { { "Inst", { { { B::gen (54, 1), B::range (43, 0, 59), B::gen (53, 0) } },
                                     { { B::gen (54, 1), B::range (43, 60, 127), B::gen (53, 1) } } } } };
    font.presets = { { "P", 0, 0, { { { B::gen (41, 0) } } } } };

    Sf2Importer importer;
    std::string error;
    // The compressed samples must make the reader report major version 3.
    ASSERT_TRUE (importer.openBytes (font.build(), "font.sf3", error)) << error;
    EXPECT_EQ (importer.file().versionMajor, 3);
    ImportedInstrument imported;
    Warnings warnings;
    Options options;
    // Embedding makes each zone carry its decoded frames, which the loop below compares with the
    // source.
    options.embed = true;
    ASSERT_TRUE (importer.buildPreset (0, options, imported, warnings, error)) << error;
    const auto& zones = imported.plan.groups.at (0).zones;
    ASSERT_EQ (zones.size(), 2u);
    for (const auto& z : zones)
    {
        ASSERT_TRUE (z.sample.has_value());
        ASSERT_EQ (z.sample->frameCount(), (int64_t) points.size()) << "the decoded stream has the original's frames";
        // The error energy over the signal energy must be below -30 dB. That allows the codec's
        // loss while catching a wrong length, offset or scale.
        double error2 = 0, signal2 = 0;
        for (size_t i = 0; i < points.size(); ++i)
        {
            const double want = points[i] / 32768.0;
            error2 += (z.sample->frames[i] - want) * (z.sample->frames[i] - want);
            signal2 += want * want;
        }
        EXPECT_LT (10 * std::log10 (error2 / signal2), -30.0) << "decoded close to the original";
        EXPECT_EQ (z.record.loopMode, KLoopMode::Loop);
        EXPECT_EQ (z.record.loopStart, 1000u) << "loop points are frames of the decoded sample";
        EXPECT_EQ (z.record.loopEnd, 5000u);
        // The last frame's index, 5999, so the whole decoded stream plays.
        EXPECT_EQ (z.record.sampleEnd, points.size() - 1);
    }
    EXPECT_TRUE (warnings.empty()) << ::testing::PrintToString (warnings.lines());

    // A stream that does not decode loses its zones, counted; with none left the preset fails.
    Sf2Build broken = font;
    // Every third byte of sample B's stream is overwritten, corrupting only the zone above key 60.
    for (size_t i = 0; i < broken.samples[1].compressed.size(); i += 3)
        broken.samples[1].compressed[i] = 0x5A;
    ASSERT_TRUE (importer.openBytes (broken.build(), "broken.sf3", error)) << error;
    Warnings brokenWarnings;
    ASSERT_TRUE (importer.buildPreset (0, options, imported, brokenWarnings, error)) << error;
    // The lower zone survives. The skipped zone is reported once under a message that starts with
    // the given text.
    EXPECT_EQ (imported.plan.groups.at (0).zones.size(), 1u);
    EXPECT_EQ (brokenWarnings.countStartingWith ("zones skipped: compressed sample"), 1) << ::testing::PrintToString (brokenWarnings.lines());

    // A sound file of another kind in its place is no compressed sample either.
    Sf2Build wav = font;
    // A valid WAV file in the compressed slot is refused as not being an Ogg stream, under a
    // different warning text.
    wav.samples[1].compressed = vorbis (points, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_TRUE (importer.openBytes (wav.build(), "wav.sf3", error)) << error;
    Warnings wavWarnings;
    ASSERT_TRUE (importer.buildPreset (0, options, imported, wavWarnings, error)) << error;
    EXPECT_EQ (wavWarnings.count ("zones skipped: compressed sample that is not an Ogg stream"), 1)
        << ::testing::PrintToString (wavWarnings.lines());

    // With both samples corrupted no zone remains, so building the preset fails and says so in the
    // error.
    broken.samples[0].compressed = broken.samples[1].compressed;
    ASSERT_TRUE (importer.openBytes (broken.build(), "broken.sf3", error)) << error;
    EXPECT_FALSE (importer.buildPreset (0, options, imported, brokenWarnings, error));
    EXPECT_NE (error.find ("has no zone that can be imported"), std::string::npos) << error;
}

} // namespace hwimport::test
