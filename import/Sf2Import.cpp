#include "Sf2Import.h"

#include "KInstrument.h"
#include "RecordFields.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace fs = std::filesystem;

namespace hwimport
{

bool Sf2Importer::open (const std::string& path, std::string& error)
{
    std::vector<uint8_t> bytes;
    if (! kse::readFileBytes (path, bytes, error))
        return false;
    return openBytes (std::move (bytes), path, error);
}

bool Sf2Importer::openBytes (std::vector<uint8_t> bytes, const std::string& name, std::string& error)
{
    sourceName = name;
    fileNames.clear();
    usedFileNames.clear();
    decoded.clear();
    undecodable.clear();
    return readSf2 (bytes.data(), bytes.size(), name, sf2, error);
}

int Sf2Importer::findPreset (int bank, int program) const
{
    for (size_t i = 0; i < sf2.presets.size(); ++i)
        if (sf2.presets[i].bank == bank && sf2.presets[i].program == program)
            return (int) i;
    return -1;
}

std::vector<int> Sf2Importer::presetOrder() const
{
    std::vector<int> order (sf2.presets.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = (int) i;
    std::stable_sort (order.begin(), order.end(), [this] (int a, int b) {
        return std::make_pair (sf2.presets[(size_t) a].bank, sf2.presets[(size_t) a].program)
               < std::make_pair (sf2.presets[(size_t) b].bank, sf2.presets[(size_t) b].program);
    });
    return order;
}

namespace
{
    bool isRange (int oper) { return oper == sf2::keyRange || oper == sf2::velRange; }

    // Generators that only an instrument zone may set; at preset level they are ignored.
    bool instrumentOnly (int oper)
    {
        switch (oper)
        {
            case sf2::startAddrsOffset: case sf2::endAddrsOffset: case sf2::startloopAddrsOffset:
            case sf2::endloopAddrsOffset: case sf2::startAddrsCoarseOffset: case sf2::endAddrsCoarseOffset:
            case sf2::startloopAddrsCoarseOffset: case sf2::endloopAddrsCoarseOffset: case sf2::keynum:
            case sf2::velocity: case sf2::sampleModes: case sf2::exclusiveClass: case sf2::overridingRootKey:
            case sf2::sampleID: case sf2::instrument: return true;
            default: return false;
        }
    }

    // What the instrument model has no place for, by kind.
    const char* unsupportedKind (int oper)
    {
        switch (oper)
        {
            case sf2::chorusEffectsSend: case sf2::reverbEffectsSend: return "effect send";
            case sf2::keynum: case sf2::velocity: return "fixed key or velocity";
            default: return nullptr;
        }
    }

    void narrow (const Sf2Generator* g, int& low, int& high)
    {
        if (g == nullptr)
            return;
        low = std::max (low, g->low());
        high = std::min (high, g->high());
    }

    float timecentsToMs (int tc)
    {
        tc = std::clamp (tc, -12000, 8000);
        return (float) (1000.0 * std::pow (2.0, tc / 1200.0));
    }

    // Delays and holds: the format's shortest (-12000 timecents, its default) is none.
    float delayTimecentsToMs (int tc)
    {
        return tc <= -12000 ? 0.0f : timecentsToMs (std::min (tc, 5000));
    }

    // Absolute cents (8.176 Hz at 0) → Hz.
    double absoluteCentsToHz (double cents) { return 8.176 * std::pow (2.0, cents / 1200.0); }

    // LFO rates: absolute cents within the format's range (about 0.001 ... 100 Hz).
    float lfoHz (int cents) { return (float) absoluteCentsToHz (std::clamp (cents, -16000, 4500)); }

    // An SFModulator source word taken apart.
    struct Source
    {
        int index = 0;
        bool controller = false, negative = false, bipolar = false;
        int type = 0; // 0 linear, 1 concave, 2 convex, 3 switch
        explicit Source (uint16_t word)
            : index (word & 0x7F), controller ((word & 0x80) != 0), negative ((word & 0x100) != 0),
              bipolar ((word & 0x200) != 0), type (word >> 10)
        {
        }
        bool isVelocity() const { return ! controller && index == 2; }
        bool isKey() const { return ! controller && index == 3; }
    };

    // The format's unipolar positive concave and convex curves (x 0 ... 1).
    double concave (double x) { return x <= 0.0 ? 0.0 : x >= 1.0 ? 1.0 : std::min (1.0, -(40.0 / 96.0) * std::log10 (1.0 - x)); }
    double convex (double x) { return 1.0 - concave (1.0 - x); }

    // A source's value (0 ... 1) through its direction, polarity and curve; -1 ... 1
    // for bipolar sources. False for curve types the format does not define.
    bool shape (const Source& s, double x, double& out)
    {
        if (s.type > 3)
            return false;
        auto unipolar = [&s] (double u) {
            switch (s.type)
            {
                case 1: return concave (u);
                case 2: return convex (u);
                case 3: return u >= 0.5 ? 1.0 : 0.0;
                default: return u;
            }
        };
        if (s.negative)
            x = 1.0 - x;
        if (! s.bipolar)
            out = unipolar (x);
        else if (s.type == 0)
            out = 2.0 * x - 1.0;
        else
            out = x >= 0.5 ? unipolar (2.0 * x - 1.0) : -unipolar (1.0 - 2.0 * x);
        return true;
    }

    // A controller source as one of our curves: the value is sign × curve + offset.
    bool controllerCurve (const Source& s, uint8_t& curve, float& sign, float& offset)
    {
        sign = 1.0f, offset = 0.0f;
        if (s.bipolar)
        {
            if (s.type != 0)
                return false;
            curve = s.negative ? KModCurve::InverseBipolar : KModCurve::Bipolar;
            return true;
        }
        switch (s.type)
        {
            case 0: curve = s.negative ? KModCurve::Inverse : KModCurve::Linear; return true;
            // concave (1 - x) = 1 - convex (x), and the other way round.
            case 1: curve = s.negative ? KModCurve::Convex : KModCurve::Concave; break;
            case 2: curve = s.negative ? KModCurve::Concave : KModCurve::Convex; break;
            case 3: curve = KModCurve::Switch; break;
            default: return false;
        }
        if (s.negative)
            sign = -1.0f, offset = 1.0f;
        return true;
    }

    // Controllers the instrument as a whole already answers (volume, pan, expression,
    // effect sends): zone modulators from them would apply them twice.
    bool instrumentWideController (const Source& s)
    {
        return s.controller && (s.index == 7 || s.index == 10 || s.index == 11 || s.index == 91 || s.index == 93);
    }

    constexpr uint16_t velocitySource = 0x0502;      // velocity, negative, concave
    constexpr uint16_t velocityLinearNegative = 0x0102;
    constexpr uint16_t velocitySwitchGate = 0x0D02;  // the second source some players give velocity → cutoff

    // Of the same kind, where velocity → cutoff counts as the default with either of
    // the two amount sources players use for it.
    bool sameKind (const Sf2Modulator& a, const Sf2Modulator& b)
    {
        if (a.sameKind (b))
            return true;
        auto gateVariant = [] (const Sf2Modulator& m) {
            return m.source == velocityLinearNegative && m.destination == sf2::initialFilterFc && m.transform == 0
                   && (m.amountSource == 0 || m.amountSource == velocitySwitchGate);
        };
        return gateVariant (a) && gateVariant (b);
    }

    // Local modulators, and the global zone's where the local zone has none of their kind.
    std::vector<Sf2Modulator> zoneModulators (const Sf2Zone& zone, const Sf2Zone* global)
    {
        std::vector<Sf2Modulator> out = zone.modulators;
        if (global != nullptr)
            for (const auto& g : global->modulators)
                if (std::none_of (zone.modulators.begin(), zone.modulators.end(), [&] (const Sf2Modulator& m) { return sameKind (m, g); }))
                    out.push_back (g);
        return out;
    }
}

const std::vector<Sf2Modulator>& defaultModulators()
{
    static const std::vector<Sf2Modulator> list = {
        { velocitySource, sf2::initialAttenuation, 960, 0, 0 },          // velocity → attenuation
        { velocityLinearNegative, sf2::initialFilterFc, -2400, 0, 0 },   // velocity → cutoff
        { 0x000D, sf2::vibLfoToPitch, 50, 0, 0 },                        // channel pressure → vibrato
        { 0x0081, sf2::vibLfoToPitch, 50, 0, 0 },                        // CC1 → vibrato
        { 0x0587, sf2::initialAttenuation, 960, 0, 0 },                  // CC7 → attenuation
        { 0x028A, sf2::pan, 1000, 0, 0 },                                // CC10 → pan
        { 0x058B, sf2::initialAttenuation, 960, 0, 0 },                  // CC11 → attenuation
        { 0x00DB, sf2::reverbEffectsSend, 200, 0, 0 },                   // CC91 → reverb
        { 0x00DD, sf2::chorusEffectsSend, 200, 0, 0 },                   // CC93 → chorus
        { 0x020E, sf2::fineTune, 12700, 0x0010, 0 },                     // pitch wheel × its sensitivity
    };
    return list;
}

void applyVoiceShaping (const int* v, const std::vector<Sf2Modulator>& modulators, KZoneRecord& r, Warnings& warnings,
                        double& startFrames)
{
    startFrames = 0.0;
    // Volume envelope delay, hold and key scaling.
    r.ampDelayMs = delayTimecentsToMs (v[sf2::delayVolEnv]);
    r.ampHoldMs = delayTimecentsToMs (v[sf2::holdVolEnv]);
    r.ampKeyToHoldCents = (float) std::clamp (v[sf2::keynumToVolEnvHold], -1200, 1200);
    r.ampKeyToDecayCents = (float) std::clamp (v[sf2::keynumToVolEnvDecay], -1200, 1200);

    // The format's own envelope curves: a straight attack, decay and release steady in
    // decibels (the times below are the time constants of that rate).
    r.zoneFlags |= KZoneFlags::SoundFontEnvelope;

    // Pitch following the key.
    if (v[sf2::scaleTuning] != 0 && v[sf2::scaleTuning] != 100)
    {
        r.zoneFlags |= KZoneFlags::PitchKeyTrack;
        r.pitchKeyTrackCents = (float) std::clamp (v[sf2::scaleTuning], 0, 1200);
    }

    // Modulators: velocity → attenuation into the velocity table, velocity and key →
    // cutoff into the filter's tracking, controllers into the zone's slots.
    double velocityCb[128] {};
    double cutoffCents = std::clamp (v[sf2::initialFilterFc], 1500, 13500);
    bool cutoffModulated = false;
    // Per-note constants as lines in velocity: the value at 0 and what 127 adds.
    struct VelocityLine
    {
        double atZero = 0.0, perVelocity = 0.0;
    } envToCutoffLine, attackLine, startLine, releaseLine, modReleaseLine;
    // The note's key for what a zone's modulators make constants of it: the middle of
    // the zone's keys (a sampled zone spans a few).
    const int middleKey = (std::clamp (r.keyLow, 0, 127) + std::clamp (r.keyHigh, 0, 127) + 1) / 2;
    int slots = 0;
    auto unmapped = [&warnings] (const char* why) { warnings.add (std::string ("modulator not imported: ") + why); };
    for (const auto& m : modulators)
    {
        if (m.amount == 0)
            continue;
        const Source s (m.source);
        const bool isDefault = std::any_of (defaultModulators().begin(), defaultModulators().end(),
                                            [&m] (const Sf2Modulator& d) { return d.sameKind (m) && d.amount == m.amount; });
        // Velocity or the key onto a setting a note takes at its start (see below), with
        // velocity or the key as the amount source too: the note's constants.
        const Source amountBy (m.amountSource);
        const bool noteConstantAmount = m.amountSource != 0 && (amountBy.isVelocity() || amountBy.isKey());
        const bool startDestination = m.destination == sf2::startAddrsOffset || m.destination == sf2::startAddrsCoarseOffset;
        const bool noteConstantDestination = m.destination == sf2::modEnvToFilterFc || m.destination == sf2::attackVolEnv
                                             || m.destination == sf2::releaseVolEnv || m.destination == sf2::releaseModEnv
                                             || m.destination == sf2::initialAttenuation || startDestination;
        const bool noteSource = s.isVelocity() || s.isKey();
        // The value for a note of the given velocity (the key: the zone's middle one).
        auto noteValue = [&] (int velocity, double& out) {
            double scale = 1.0;
            if (m.amountSource != 0 && ! shape (amountBy, (amountBy.isVelocity() ? velocity : middleKey) / 127.0, scale))
                return false;
            if (! shape (s, (s.isVelocity() ? velocity : middleKey) / 127.0, out))
                return false;
            out *= scale;
            return true;
        };
        if ((m.amountSource != 0 && ! (noteConstantAmount && noteSource && noteConstantDestination)) || m.transform != 0)
        {
            if (! isDefault)
                unmapped ("amount source or transform");
            continue; // the default pitch wheel one is the instrument's bend range (2 semitones)
        }
        if (instrumentWideController (s))
        {
            if (! isDefault)
                unmapped ("volume, pan, expression or effect source (the instrument's own handling applies)");
            continue;
        }
        if (noteSource && m.destination == sf2::initialAttenuation)
        {
            // Into the velocity table, velocity by velocity.
            double out = 0;
            if (! noteValue (0, out))
            {
                unmapped ("unknown curve");
                continue;
            }
            for (int vel = 0; vel < 128; ++vel)
            {
                noteValue (vel, out);
                velocityCb[vel] += m.amount * out;
            }
            continue;
        }
        // Linear: amount × (a + b × value / 127). The filter's key tracking only rises
        // with the key: a cutoff falling with it takes a slot (below).
        const double a = s.bipolar ? (s.negative ? 1.0 : -1.0) : (s.negative ? 1.0 : 0.0);
        const double b = s.bipolar ? (s.negative ? -2.0 : 2.0) : (s.negative ? -1.0 : 1.0);
        if ((s.isVelocity() || (s.isKey() && m.amount * b >= 0)) && m.destination == sf2::initialFilterFc && s.type == 0)
        {
            if (s.isVelocity())
            {
                cutoffCents += m.amount * a;
                r.filterVelocityCents += (float) (m.amount * b);
            }
            else
            {
                r.filterKeyCenter = 60;
                cutoffCents += m.amount * (a + b * 60.0 / 127.0);
                r.filterKeyTrackCents += (float) (m.amount * b / 127.0);
            }
            cutoffModulated = true;
            continue;
        }
        if (noteSource && noteConstantDestination)
        {
            // A constant for each note (the envelope's swing on cutoff in cents, the
            // attack's and releases' times in timecents, the start in frames): its value
            // at velocity 0 and a part growing with velocity, the curve taken as the
            // straight line through its values at the ends of the zone's velocity range
            // (the curve itself for a linear source), the key at the middle of the
            // zone's keys.
            const int low = std::clamp (r.velocityLow, 0, 127), high = std::clamp (r.velocityHigh, low, 127);
            double atLow = 0, atHigh = 0;
            if (! noteValue (low, atLow) || ! noteValue (high, atHigh))
            {
                unmapped ("unknown curve");
                continue;
            }
            // (The start's coarse offset counts in steps of 32768 frames.)
            const double amount = m.amount * (m.destination == sf2::startAddrsCoarseOffset ? 32768.0 : 1.0);
            const double slope = high > low ? amount * (atHigh - atLow) * 127.0 / (high - low) : 0.0;
            const double atZero = amount * atLow - slope * low / 127.0;
            auto& into = m.destination == sf2::attackVolEnv    ? attackLine
                         : m.destination == sf2::releaseVolEnv ? releaseLine
                         : m.destination == sf2::releaseModEnv ? modReleaseLine
                         : startDestination                    ? startLine
                                                               : envToCutoffLine;
            into.atZero += atZero;
            into.perVelocity += slope;
            continue;
        }
        // A controller, the pressures, or the note's velocity or key onto a setting that
        // follows them: a slot.
        const int number = s.controller ? (s.index == 0 || s.index >= 120 ? -1 : s.index)
                           : s.index == 2  ? (int) KModSource::NoteVelocity
                           : s.index == 3  ? (int) KModSource::NoteNumber
                           : s.index == 10 ? (int) KModSource::KeyPressure
                           : s.index == 13 ? (int) KModSource::ChannelPressure
                                           : -1;
        if (number < 0)
        {
            unmapped ("source other than a controller, pressure, velocity or key");
            continue;
        }
        uint8_t target = KModTarget::None;
        float unit = 0.0f;
        switch (m.destination)
        {
            case sf2::initialAttenuation: target = KModTarget::VolumeDb, unit = -0.1f; break;
            case sf2::initialFilterFc: target = KModTarget::CutoffCents, unit = 1.0f; break;
            case sf2::coarseTune: target = KModTarget::TuneCents, unit = 100.0f; break;
            case sf2::fineTune: target = KModTarget::TuneCents, unit = 1.0f; break;
            case sf2::vibLfoToPitch: target = KModTarget::VibratoCents, unit = 1.0f; break;
            case sf2::pan: target = KModTarget::Pan, unit = 1.0f / 500.0f; break;
            default: break;
        }
        uint8_t curve = 0;
        float sign = 1.0f, offset = 0.0f;
        if (target == KModTarget::None || ! controllerCurve (s, curve, sign, offset))
        {
            unmapped (target == KModTarget::None ? "destination without a controller target" : "bipolar curve other than linear");
            continue;
        }
        if (slots == 8)
        {
            unmapped ("more than eight controller modulators in one zone");
            continue;
        }
        const float amount = m.amount * unit;
        r.controllerModulation[slots++] = { target, (uint8_t) number, curve, 0, sign * amount };
        // The constant part of a negative curve.
        const float constant = offset * amount;
        switch (target)
        {
            case KModTarget::VolumeDb: r.volumeDb += constant; break;
            case KModTarget::CutoffCents: cutoffCents += constant; break;
            case KModTarget::TuneCents: r.tuneCents += constant; break;
            case KModTarget::VibratoCents: r.vibLfoToPitchCents += constant; break;
            case KModTarget::Pan: r.pan = std::clamp (r.pan + constant, -1.0f, 1.0f); break;
            default: break;
        }
        if (target == KModTarget::CutoffCents)
            cutoffModulated = true;
    }

    // The velocity table: the total attenuation of a voice stays within 0 ... 1440 cB,
    // the zone's own part (volumeDb) included; a table reaching above unity gain moves
    // its peak into the zone's volume.
    {
        r.volumeDb = std::clamp (r.volumeDb, -144.0f, 24.0f);
        const double zoneCb = -10.0 * r.volumeDb;
        double gains[128];
        double peak = 0.0;
        for (int vel = 0; vel < 128; ++vel)
        {
            const double total = std::clamp (zoneCb + velocityCb[vel], 0.0, 1440.0);
            gains[vel] = std::pow (10.0, -(total - zoneCb) / 200.0);
            peak = std::max (peak, gains[vel]);
        }
        if (peak > 1.0)
            r.volumeDb += (float) (20.0 * std::log10 (peak));
        else
            peak = 1.0;
        for (int vel = 0; vel < 128; ++vel)
            r.velocityGain[vel] = (uint16_t) std::lround (std::clamp (gains[vel] / peak, 0.0, 1.0) * 65535.0);
        r.zoneFlags |= KZoneFlags::VelocityTable;
    }

    // The attack by velocity: its part at velocity 0 moves the attack time (within the
    // format's range of times), the rest scales it per note.
    if (attackLine.atZero != 0.0 || attackLine.perVelocity != 0.0)
    {
        const double cents = 1200.0 * std::log2 (std::max ((double) r.attackMs, 1.0e-3) / 1000.0) + attackLine.atZero;
        r.attackMs = timecentsToMs ((int) std::lround (std::clamp (cents, -12000.0, 8000.0)));
        r.ampVelocityToAttackCents = (float) std::clamp (attackLine.perVelocity, -12000.0, 12000.0);
    }

    // The release by velocity, as the attack (the time here is the envelope's time
    // constant, which scales alike).
    if (releaseLine.atZero != 0.0 || releaseLine.perVelocity != 0.0)
    {
        r.releaseMs = (float) std::clamp (r.releaseMs * std::exp2 (std::clamp (releaseLine.atZero, -12000.0, 12000.0) / 1200.0), 0.0, 1.0e5);
        r.ampVelocityToReleaseCents = (float) std::clamp (releaseLine.perVelocity, -12000.0, 12000.0);
    }

    // The start by velocity: its part at velocity 0 moves the zone's start, the rest
    // moves each note's on. The voice cannot start a note before the zone's start: a
    // line falling with velocity keeps the start of the zone's middle velocity.
    startFrames = startLine.atZero;
    if (startLine.perVelocity > 0.0)
        r.sampleStartVelocityFrames = (float) std::min (startLine.perVelocity, 1.0e9);
    else if (startLine.perVelocity < 0.0)
    {
        const int middle = (std::clamp (r.velocityLow, 0, 127) + std::clamp (r.velocityHigh, 0, 127) + 1) / 2;
        startFrames += startLine.perVelocity * middle / 127.0;
        unmapped ("sample start moving back as velocity rises (the middle velocity's start kept)");
    }

    // Modulation envelope.
    const int envToPitch = std::clamp (v[sf2::modEnvToPitch], -12000, 12000);
    // With a velocity part, the swing at velocity 0 may lie beyond the generator's
    // range: the line is kept whole, and the voice clamps what a note gets.
    const double envToCutoffLimit = envToCutoffLine.perVelocity != 0.0 ? 120000.0 : 12000.0;
    const int envToCutoff = (int) std::lround (std::clamp (v[sf2::modEnvToFilterFc] + envToCutoffLine.atZero, -envToCutoffLimit, envToCutoffLimit));
    const float envToCutoffByVelocity = (float) std::clamp (envToCutoffLine.perVelocity, -120000.0, 120000.0);
    if (envToPitch != 0 || envToCutoff != 0 || envToCutoffByVelocity != 0.0f)
    {
        r.modDelayMs = delayTimecentsToMs (v[sf2::delayModEnv]);
        r.modAttackMs = timecentsToMs (v[sf2::attackModEnv]);
        r.modHoldMs = delayTimecentsToMs (v[sf2::holdModEnv]);
        r.modDecayMs = timecentsToMs (v[sf2::decayModEnv]);
        r.modSustain = 1.0f - std::clamp (v[sf2::sustainModEnv], 0, 1000) / 1000.0f;
        r.modReleaseMs = timecentsToMs ((int) std::lround (std::clamp (v[sf2::releaseModEnv] + modReleaseLine.atZero, -12000.0, 8000.0)));
        r.modVelocityToReleaseCents = (float) std::clamp (modReleaseLine.perVelocity, -12000.0, 12000.0);
        r.modEnvToPitchCents = (float) envToPitch;
        r.modEnvToCutoffCents = (float) envToCutoff;
        r.modEnvToCutoffVelocityCents = envToCutoffByVelocity;
        r.modKeyToHoldCents = (float) std::clamp (v[sf2::keynumToModEnvHold], -1200, 1200);
        r.modKeyToDecayCents = (float) std::clamp (v[sf2::keynumToModEnvDecay], -1200, 1200);
        cutoffModulated = cutoffModulated || envToCutoff != 0 || envToCutoffByVelocity != 0.0f;
    }

    // Modulation LFO.
    const int lfoToPitch = std::clamp (v[sf2::modLfoToPitch], -12000, 12000);
    const int lfoToCutoff = std::clamp (v[sf2::modLfoToFilterFc], -12000, 12000);
    const int lfoToVolume = std::clamp (v[sf2::modLfoToVolume], -960, 960);
    if (lfoToPitch != 0 || lfoToCutoff != 0 || lfoToVolume != 0)
    {
        r.modLfoDelayMs = delayTimecentsToMs (v[sf2::delayModLFO]);
        r.modLfoHz = lfoHz (v[sf2::freqModLFO]);
        r.modLfoToPitchCents = (float) lfoToPitch;
        r.modLfoToCutoffCents = (float) lfoToCutoff;
        r.modLfoToVolumeDb = lfoToVolume / 10.0f;
        cutoffModulated = cutoffModulated || lfoToCutoff != 0;
    }

    // Vibrato LFO: its depth from the generator, and from controllers (the mod wheel).
    r.vibLfoToPitchCents += (float) std::clamp (v[sf2::vibLfoToPitch], -12000, 12000);
    const bool vibratoSlot = std::any_of (std::begin (r.controllerModulation), std::end (r.controllerModulation),
                                          [] (const KControllerModulation& c) { return c.target == KModTarget::VibratoCents; });
    if (r.vibLfoToPitchCents != 0.0f || vibratoSlot)
    {
        r.vibLfoDelayMs = delayTimecentsToMs (v[sf2::delayVibLFO]);
        r.vibLfoHz = lfoHz (v[sf2::freqVibLFO]);
    }

    // The filter: a two-pole low-pass, off when wide open and nothing moves it.
    if (v[sf2::initialFilterFc] < 13500 || cutoffModulated)
    {
        r.filterType = KVoiceFilter::LowPass2;
        r.filterCutoffHz = (float) absoluteCentsToHz (std::clamp (cutoffCents, 0.0, 13500.0));
        r.filterResonanceDb = std::clamp (v[sf2::initialFilterQ], 0, 960) / 10.0f;
        r.filterResonanceDb = std::min (r.filterResonanceDb, 40.0f);
    }
    else
    {
        r.filterVelocityCents = 0.0f;
        r.filterKeyTrackCents = 0.0f;
        r.filterKeyCenter = 0;
    }

    // Every setting within its field's range (sums of modulators can leave it).
    for (const auto& field : kse::zoneRecordFields())
        if (field.type == kse::FieldType::Float32 && field.maximum > field.minimum)
        {
            const double value = kse::fieldValue (&r, field);
            if (value < field.minimum || value > field.maximum)
                kse::setFieldValue (&r, field, std::clamp (value, field.minimum, field.maximum));
        }
}

std::vector<Sf2Importer::Resolved> Sf2Importer::resolvePreset (const Sf2Preset& preset, Warnings& warnings) const
{
    std::vector<Resolved> out;
    const Sf2Zone* presetGlobal = preset.hasGlobalZone ? &preset.zones.front() : nullptr;
    for (size_t pz = preset.hasGlobalZone ? 1 : 0; pz < preset.zones.size(); ++pz)
    {
        const Sf2Zone& presetZone = preset.zones[pz];
        const Sf2Instrument& instrument = sf2.instruments[presetZone.find (sf2::instrument)->amount];
        const Sf2Zone* instrumentGlobal = instrument.hasGlobalZone ? &instrument.zones.front() : nullptr;

        int pKeyLow = 0, pKeyHigh = 127, pVelLow = 0, pVelHigh = 127;
        const Sf2Zone& pRangeZone = presetZone.find (sf2::keyRange) || ! presetGlobal ? presetZone : *presetGlobal;
        narrow (pRangeZone.find (sf2::keyRange), pKeyLow, pKeyHigh);
        const Sf2Zone& pVelZone = presetZone.find (sf2::velRange) || ! presetGlobal ? presetZone : *presetGlobal;
        narrow (pVelZone.find (sf2::velRange), pVelLow, pVelHigh);

        for (size_t iz = instrument.hasGlobalZone ? 1 : 0; iz < instrument.zones.size(); ++iz)
        {
            const Sf2Zone& zone = instrument.zones[iz];
            Resolved r;
            r.sample = zone.find (sf2::sampleID)->amount;
            for (int g = 0; g < sf2::generatorCount; ++g)
            {
                const Sf2Generator* set = zone.find ((uint16_t) g);
                if (set == nullptr && instrumentGlobal != nullptr)
                    set = instrumentGlobal->find ((uint16_t) g);
                r.values[g] = set != nullptr ? set->signedAmount() : sf2::generatorDefault (g);
            }
            const Sf2Zone& iKeyZone = zone.find (sf2::keyRange) || ! instrumentGlobal ? zone : *instrumentGlobal;
            const Sf2Zone& iVelZone = zone.find (sf2::velRange) || ! instrumentGlobal ? zone : *instrumentGlobal;
            r.keyLow = pKeyLow, r.keyHigh = pKeyHigh, r.velLow = pVelLow, r.velHigh = pVelHigh;
            narrow (iKeyZone.find (sf2::keyRange), r.keyLow, r.keyHigh);
            narrow (iVelZone.find (sf2::velRange), r.velLow, r.velHigh);
            if (r.keyLow > r.keyHigh || r.velLow > r.velHigh)
                continue; // the preset's ranges leave nothing of this zone

            // Preset generators add to the instrument's.
            for (int g = 0; g < sf2::generatorCount; ++g)
            {
                if (isRange (g) || instrumentOnly (g))
                    continue;
                const Sf2Generator* set = presetZone.find ((uint16_t) g);
                if (set == nullptr && presetGlobal != nullptr)
                    set = presetGlobal->find ((uint16_t) g);
                if (set != nullptr)
                    r.values[g] += set->signedAmount();
            }

            // Modulators: the defaults, replaced by the instrument's of the same kind or
            // joined by others; the preset's add to those of their kind or join them.
            r.modulators = defaultModulators();
            for (const auto& m : zoneModulators (zone, instrumentGlobal))
            {
                auto same = std::find_if (r.modulators.begin(), r.modulators.end(), [&m] (const Sf2Modulator& x) { return sameKind (x, m); });
                if (same != r.modulators.end())
                    *same = m;
                else
                    r.modulators.push_back (m);
            }
            for (const auto& m : zoneModulators (presetZone, presetGlobal))
            {
                auto same = std::find_if (r.modulators.begin(), r.modulators.end(), [&m] (const Sf2Modulator& x) { return sameKind (x, m); });
                if (same != r.modulators.end())
                    same->amount = (int16_t) std::clamp (same->amount + m.amount, -32768, 32767);
                else
                    r.modulators.push_back (m);
            }
            for (int g = 0; g < sf2::generatorCount; ++g)
                if (const char* kind = unsupportedKind (g); kind != nullptr && r.values[g] != sf2::generatorDefault (g))
                {
                    warnings.add (std::string ("generator ") + sf2::generatorName (g) + " (" + kind + ") not imported");
                }
            out.push_back (r);
        }
    }
    return out;
}

bool Sf2Importer::sampleView (int index, SampleView& view) const
{
    const Sf2Sample& s = sf2.samples[(size_t) index];
    if (s.compressed())
    {
        auto it = decoded.find (index);
        if (it == decoded.end())
        {
            std::vector<int16_t> points;
            std::string why;
            if (! decodeCompressedSample (sf2, s, points, why))
            {
                undecodable[index] = why;
                return false;
            }
            it = decoded.emplace (index, std::move (points)).first;
        }
        view.points = it->second.data();
        view.frames = (int64_t) it->second.size();
        view.loopStart = s.startLoop;
        view.loopEnd = s.endLoop;
        return true;
    }
    if (s.end <= s.start || s.end > sf2.sampleData.size())
        return false;
    view.points = sf2.sampleData.data() + s.start;
    view.frames = (int64_t) s.end - s.start;
    view.loopStart = (int64_t) s.startLoop - s.start;
    view.loopEnd = (int64_t) s.endLoop - s.start;
    return true;
}

bool Sf2Importer::sampleUsable (int index, Warnings& warnings) const
{
    if (index < 0 || (size_t) index >= sf2.samples.size())
        return false;
    const Sf2Sample& s = sf2.samples[(size_t) index];
    if ((s.sampleType & 0x8000) != 0)
    {
        warnings.add ("zones skipped: sample in ROM");
        return false;
    }
    if (s.end <= s.start)
    {
        warnings.add ("zones skipped: sample without frames");
        return false;
    }
    if (s.sampleRate == 0)
    {
        warnings.add ("zones skipped: sample rate 0");
        return false;
    }
    if (s.compressed())
    {
        SampleView view;
        if (! sampleView (index, view))
        {
            warnings.add ("zones skipped: " + undecodable[index]);
            return false;
        }
        return true;
    }
    if (s.end > sf2.sampleData.size())
    {
        warnings.add ("zones skipped: sample points outside the sample data");
        return false;
    }
    return true;
}

bool Sf2Importer::sampleData (int left, int right, kse::SampleData& data) const
{
    const Sf2Sample& l = sf2.samples[(size_t) left];
    data.sampleRate = (int32_t) std::min<uint32_t> (l.sampleRate, 1000000);
    SampleView lv, rv;
    if (! sampleView (left, lv) || (right >= 0 && ! sampleView (right, rv)))
        return false;
    if (right < 0)
    {
        data.channels = 1;
        data.frames.resize ((size_t) lv.frames);
        for (size_t i = 0; i < data.frames.size(); ++i)
            data.frames[i] = lv.points[i] / 32768.0f;
        return true;
    }
    const size_t frames = (size_t) std::min (lv.frames, rv.frames);
    data.channels = 2;
    data.frames.resize (2 * frames);
    for (size_t i = 0; i < frames; ++i)
    {
        data.frames[2 * i] = lv.points[i] / 32768.0f;
        data.frames[2 * i + 1] = rv.points[i] / 32768.0f;
    }
    return true;
}

std::string Sf2Importer::sampleFileName (int left, int right)
{
    const auto key = std::make_pair (left, right);
    if (auto it = fileNames.find (key); it != fileNames.end())
        return it->second;
    std::string stem = safeFileName (sf2.samples[(size_t) left].name);
    if (right >= 0)
        stem += " (stereo)";
    std::string name = "Samples/" + stem + ".wav";
    for (int n = 2; usedFileNames.count (lowerCase (name)) != 0; ++n)
        name = "Samples/" + stem + "_" + std::to_string (n) + ".wav";
    usedFileNames.insert (lowerCase (name));
    fileNames[key] = name;
    return name;
}

bool Sf2Importer::buildPreset (int presetIndex, const Options& options, ImportedInstrument& imported, Warnings& warnings,
                               std::string& error)
{
    imported = ImportedInstrument {};
    if (presetIndex < 0 || (size_t) presetIndex >= sf2.presets.size())
    {
        error = sourceName + ": no such preset";
        return false;
    }
    const Sf2Preset& preset = sf2.presets[(size_t) presetIndex];
    // Decoded samples are kept for one preset at a time: a whole SoundFont 3 library
    // decoded at once would not fit in memory.
    decoded.clear();
    undecodable.clear();
    if (sf2.has24BitData)
        warnings.add ("24-bit sample extension (sm24) ignored, samples imported at 16 bits");

    auto resolved = resolvePreset (preset, warnings);
    std::vector<bool> merged (resolved.size(), false);
    // Stereo sides that play apart (see below): each is a zone of its own, rightly.
    std::vector<bool> apart (resolved.size(), false);

    kse::GroupSpec group;
    group.name = preset.name.empty() ? "Main" : preset.name;
    group.record = kse::defaultGroupRecord();
    group.record.active = 1;
    group.record.volumeDb = sf2PresetVolumeDb;
    std::map<std::pair<int, int>, size_t> sampleSlots; // (left, right) → index in imported.samples

    for (size_t i = 0; i < resolved.size(); ++i)
    {
        if (merged[i])
            continue;
        const Resolved* zone = &resolved[i];
        if (! sampleUsable (zone->sample, warnings))
            continue;
        int left = zone->sample, right = -1;
        const Sf2Sample& s = sf2.samples[(size_t) zone->sample];
        const int type = s.sampleType & 0x7FFF;
        float pan = std::clamp (zone->values[sf2::pan], -500, 500) / 500.0f;
        if (type == 2 || type == 4)
        {
            // The twin: linked back, of the other side, used by a zone of the same ranges.
            size_t twin = resolved.size();
            int link = s.sampleLink;
            const int otherType = type == 2 ? 4 : 2;
            auto sameRanges = [&] (const Resolved& other) {
                return other.keyLow == zone->keyLow && other.keyHigh == zone->keyHigh && other.velLow == zone->velLow
                       && other.velHigh == zone->velHigh;
            };
            if (link < (int) sf2.samples.size() && sf2.samples[(size_t) link].sampleLink == zone->sample
                && (sf2.samples[(size_t) link].sampleType & 0x7FFF) == otherType)
            {
                for (size_t j = i + 1; j < resolved.size(); ++j)
                    if (! merged[j] && resolved[j].sample == link && sameRanges (resolved[j]))
                    {
                        twin = j;
                        break;
                    }
            }
            else
            {
                // A broken link (some fonts leave every link 0): the zone of the same
                // ranges that plays a sample of the other side, the same length and rate.
                for (size_t j = i + 1; j < resolved.size(); ++j)
                {
                    const int candidate = resolved[j].sample;
                    if (merged[j] || ! sameRanges (resolved[j]) || candidate < 0 || (size_t) candidate >= sf2.samples.size())
                        continue;
                    const Sf2Sample& c = sf2.samples[(size_t) candidate];
                    SampleView cv, sv;
                    if ((c.sampleType & 0x7FFF) == otherType && c.sampleRate == s.sampleRate && sampleView (candidate, cv)
                        && sampleView (zone->sample, sv) && cv.frames == sv.frames)
                    {
                        twin = j;
                        link = candidate;
                        warnings.add ("stereo pair found by its zones' ranges (its sample link is broken)");
                        break;
                    }
                }
            }
            // One stereo zone stands for the pair only when both sides play alike (their
            // pans apart); sides with settings of their own (a filter, an envelope) stay
            // two zones, as players play them.
            auto playAlike = [] (const Resolved& a, const Resolved& b) {
                for (int g = 0; g < sf2::generatorCount; ++g)
                    if (g != sf2::pan && g != sf2::sampleID && a.values[g] != b.values[g])
                        return false;
                return std::equal (a.modulators.begin(), a.modulators.end(), b.modulators.begin(), b.modulators.end(),
                                   [] (const Sf2Modulator& x, const Sf2Modulator& y) { return x.sameKind (y) && x.amount == y.amount; });
            };
            if (twin < resolved.size() && ! playAlike (*zone, resolved[twin]))
            {
                apart[i] = apart[twin] = true;
                twin = resolved.size();
            }
            if (twin < resolved.size() && sampleUsable (link, warnings))
            {
                merged[twin] = true;
                const Resolved& first = resolved[i];
                const Resolved& second = resolved[twin];
                pan = (std::clamp (first.values[sf2::pan], -500, 500) + std::clamp (second.values[sf2::pan], -500, 500)) / 1000.0f;
                // The left zone's settings stand for the pair.
                zone = type == 4 ? &first : &second;
                left = zone->sample;
                right = type == 4 ? second.sample : first.sample;
            }
            else if (! apart[i])
                warnings.add ("stereo sample whose twin is missing or unused, imported as mono");
        }

        const Sf2Sample& ls = sf2.samples[(size_t) left];
        SampleView lview, rview;
        sampleView (left, lview);
        if (right >= 0)
            sampleView (right, rview);
        const int64_t frames = right >= 0 ? std::min (lview.frames, rview.frames) : lview.frames;
        const int* v = zone->values;
        KZoneRecord r = kse::defaultZoneRecord (frames);
        r.keyLow = zone->keyLow;
        r.keyHigh = zone->keyHigh;
        r.velocityLow = zone->velLow;
        r.velocityHigh = zone->velHigh;
        r.rootKey = v[sf2::overridingRootKey] >= 0 && v[sf2::overridingRootKey] <= 127 ? v[sf2::overridingRootKey]
                                                                                       : (ls.originalPitch <= 127 ? ls.originalPitch : 60);
        r.tuneCents = (float) (100 * v[sf2::coarseTune] + v[sf2::fineTune] + ls.pitchCorrection);
        if (v[sf2::scaleTuning] == 0)
            r.fixedPitch = 1;
        // Players scale initialAttenuation by 0.4, as the hardware the format comes from
        // did, and fonts are voiced for it.
        r.volumeDb = -0.4f * std::clamp (v[sf2::initialAttenuation], 0, 1440) / 10.0f;
        r.pan = pan;
        r.attackMs = timecentsToMs (v[sf2::attackVolEnv]);
        // The format's decay and release fall 100 dB in their time, evenly in decibels;
        // the player's envelope falls as a one-pole, 20 log10 e = 8.69 dB per time
        // constant: the time constant that falls as fast is 8.69 % of the format's time
        // (taken as it is, a decay or release lasted eleven times too long).
        constexpr float fallPerTimeConstantDb = 8.685889f;
        r.decayMs = timecentsToMs (v[sf2::decayVolEnv]) * fallPerTimeConstantDb / 100.0f;
        r.releaseMs = timecentsToMs (v[sf2::releaseVolEnv]) * fallPerTimeConstantDb / 100.0f;
        r.sustainDb = -std::clamp (v[sf2::sustainVolEnv], 0, 1440) / 10.0f;
        r.exclusiveGroup = std::max (0, v[sf2::exclusiveClass]);
        double velocityStart = 0.0;
        applyVoiceShaping (v, zone->modulators, r, warnings, velocityStart);
        // The format asks for the gain to drop by half the filter's resonance peak;
        // players run every voice through the filter and take half of its linear Q
        // (the resonance less 3 dB) off the gain, wide open or not, apart from the
        // attenuation and its limits: an unresonant voice plays 1.5 dB up, one of 10 dB
        // 3.5 dB down.
        r.volumeDb -= 0.5f * (std::clamp (v[sf2::initialFilterQ], 0, 960) / 10.0f - 3.0103f);

        // Points relative to the sample's first frame; offsets in the zone's generators.
        const int64_t last = frames - 1;
        double startAtZero = (double) v[sf2::startAddrsOffset] + 32768.0 * v[sf2::startAddrsCoarseOffset] + std::clamp (velocityStart, -1.0e12, 1.0e12);
        if (r.sampleStartVelocityFrames > 0.0f && startAtZero < 0.0)
        {
            // A start before the sample's first frame plays from the first frame: the
            // line through the starts at the ends of the zone's velocity range.
            const int low = std::clamp (r.velocityLow, 0, 127), high = std::clamp (r.velocityHigh, low, 127);
            const double perVelocity = r.sampleStartVelocityFrames;
            const auto startAt = [&] (int velocity) { return std::max (0.0, startAtZero + perVelocity * velocity / 127.0); };
            const double slope = high > low ? (startAt (high) - startAt (low)) * 127.0 / (high - low) : 0.0;
            startAtZero = std::max (0.0, startAt (low) - slope * low / 127.0);
            r.sampleStartVelocityFrames = (float) slope;
        }
        const auto start = (int64_t) std::llround (startAtZero);
        const int64_t end = lview.frames + v[sf2::endAddrsOffset] + 32768LL * v[sf2::endAddrsCoarseOffset] - 1;
        r.sampleEnd = (uint64_t) std::clamp<int64_t> (end, 1, std::max<int64_t> (1, last));
        r.sampleStart = (uint64_t) std::clamp<int64_t> (start, 0, (int64_t) r.sampleEnd - 1);
        const int mode = v[sf2::sampleModes] & 3;
        if (mode == 1 || mode == 3)
        {
            const int64_t loopStart = lview.loopStart + v[sf2::startloopAddrsOffset] + 32768LL * v[sf2::startloopAddrsCoarseOffset];
            // The format's loop end is the first frame after the loop: where the player jumps back.
            const int64_t loopEnd = lview.loopEnd + v[sf2::endloopAddrsOffset] + 32768LL * v[sf2::endloopAddrsCoarseOffset];
            if (loopStart < 0 || loopEnd > last + 1 || loopStart >= loopEnd)
                warnings.add ("loop outside its sample, imported without the loop");
            else
            {
                r.loopMode = KLoopMode::Loop;
                r.loopStart = (uint64_t) std::max<int64_t> (loopStart, (int64_t) r.sampleStart);
                r.loopEnd = (uint64_t) std::min<int64_t> (loopEnd, (int64_t) r.sampleEnd);
                if (r.loopStart >= r.loopEnd)
                    r.loopStart = r.loopEnd - 1;
            }
        }

        kse::ZoneSpec entry;
        entry.record = r;
        entry.samplePath = sampleFileName (left, right);
        if (options.embed)
        {
            kse::SampleData data;
            sampleData (left, right, data);
            entry.sample = std::move (data);
        }
        else if (sampleSlots.count ({ left, right }) == 0)
        {
            SampleToWrite out;
            out.relativePath = entry.samplePath;
            sampleData (left, right, out.data);
            out.bitsPerSample = 16;
            out.rootKey = ls.originalPitch <= 127 ? ls.originalPitch : 60;
            if (lview.loopStart >= 0 && lview.loopEnd <= lview.frames && lview.loopEnd > lview.loopStart + 1 && (mode == 1 || mode == 3))
            {
                out.hasLoop = true;
                out.loopStart = lview.loopStart;
                out.loopEndInclusive = lview.loopEnd - 1;
            }
            sampleSlots[{ left, right }] = imported.samples.size();
            imported.samples.push_back (std::move (out));
        }
        group.zones.push_back (std::move (entry));
    }

    if (group.zones.empty())
    {
        error = sourceName + ": preset " + std::to_string (preset.bank) + ":" + std::to_string (preset.program) + " ("
                + preset.name + ") has no zone that can be imported";
        return false;
    }

    auto& plan = imported.plan;
    plan.embedded = options.embed;
    plan.name = preset.name.empty() ? fs::path (sourceName).stem().string() : preset.name;
    plan.vendor = "";
    plan.extraText = "Imported from " + fs::path (sourceName).filename().string() + ", bank:program "
                     + std::to_string (preset.bank) + ":" + std::to_string (preset.program);
    plan.layoutXml = KInstrument::defaultLayoutXml();
    plan.record = importedInstrumentRecord (options, true);
    // SoundFont samples are recorded at full bandwidth, not oversampled: the 4-point
    // cubic keeps their top octave as the format's players render it, where the
    // optimal interpolator (made for 2x oversampled data) dulls it and images more.
    plan.record.interpolation = KInterpolation::Mid;
    plan.groups.push_back (std::move (group));
    imported.suggestedFileName = safeFileName (plan.name);
    return true;
}

} // namespace hwimport
