// The shaped voice's envelope, filter, modulation envelope and LFOs (see
// KVoiceShaping.h). Audio thread only.

#include "KVoiceShaping.h"
#include "KVoice.h"
#include "KVoiceCommon.h"
#include "KZone.h"

#include <algorithm>
#include <cmath>
#if defined(__SSE2__)
#include <xmmintrin.h>
#endif
#if KSE_VOICE_AVX2
#include <immintrin.h>
#endif

namespace kse::voice
{
namespace
{
float finiteOr0 (float x) { return std::isfinite (x) ? x : 0.0f; }

// The longest stage: far beyond any instrument's, short enough that sample counts and
// their products stay exact.
constexpr double longestMs = 100000.0;

double clampedMs (double ms) { return std::isfinite (ms) ? std::clamp (ms, 0.0, longestMs) : 0.0; }

int64_t samplesOf (double ms, double rate) { return (int64_t) std::llround (clampedMs (ms) * rate / 1000.0); }

// A time's factor from its key scaling: 2^((60 − key) × cents / 1200), kept within
// ten octaves either way.
double keyScale (float cents, int key)
{
    const double c = std::clamp ((60.0 - key) * (double) finiteOr0 (cents), -12000.0, 12000.0);
    return std::exp2 (c / 1200.0);
}

// The cents of a modulation depth, within ±8 octaves (pitch) or ±20 (cutoff).
constexpr double widestPitchCents = 9600.0;
constexpr double widestCutoffCents = 24000.0;

// Controllers' values move toward their targets by this share at each control step
// (a time constant of about four intervals, 5.3 ms at 48 kHz).
constexpr float controlSmoothing = 0.25f;

void panGains (double pan, double& left, double& right)
{
    const double p = std::isfinite (pan) ? std::clamp (pan, -1.0, 1.0) : 0.0;
    if (p <= 0.0)
    {
        left = 1.0;
        right = std::abs (p + 1.0);
    }
    else
    {
        right = 1.0;
        left = std::abs (1.0 - p);
    }
}
} // namespace

float Shaper::Lfo::value() const
{
    if (elapsed < delay)
        return 0.0f;
    const double p = phase;
    const double v = p < 0.25 ? 4.0 * p : (p < 0.75 ? 2.0 - 4.0 * p : 4.0 * p - 4.0);
    double depth = 1.0;
    if (fade > 0)
        depth = std::min (1.0, (double) (elapsed - delay) / (double) fade);
    return (float) (v * depth);
}

double Shaper::lfoStep (double hz) const
{
    return std::clamp (hz, 0.0, sampleRate / 4.0) / sampleRate;
}

void Shaper::Lfo::advance (int64_t samples)
{
    const int64_t from = std::max (elapsed, delay);
    elapsed += samples;
    if (elapsed > from)
    {
        phase += step * (double) (elapsed - from);
        if (phase >= 1.0)
            phase -= std::floor (phase);
    }
}

void Shaper::start (const KZone& zone, int key, int velocity, double rate, bool useAvx2)
{
    avx2 = useAvx2;
    const KZoneRecord& r = zone.record;
    const int velocityClamped = std::clamp (velocity, 0, 127);
    sampleRate = rate > 0.0 && std::isfinite (rate) ? rate : 44100.0;
    lastVelocityGain = -1.0f;
    firstControl = true;
    controlLeft = 0;
    pitchRatio = 1.0f;
    pitchChanged = true;

    // Volume envelope.
    delayLeft = samplesOf (r.ampDelayMs, sampleRate);
    stage = Stage::attack;
    level = 0.0f;
    anchor (0, 0.0f);
    releasing = false;
    // Stage times without the controllers' (added at the first control step, so that
    // note handling may write them before or after the start).
    // Velocity scales a time by 2^(cents × v / 127 / 1200).
    const auto byVelocity = [velocityClamped] (float cents) {
        return std::exp2 (std::clamp ((double) finiteOr0 (cents), -12000.0, 12000.0) * velocityClamped / 127.0 / 1200.0);
    };
    attackBaseMs = clampedMs (clampedMs (zone.attackTimeMs) * byVelocity (r.ampVelocityToAttackCents));
    holdBaseMs = clampedMs (clampedMs (r.ampHoldMs) * keyScale (r.ampKeyToHoldCents, key));
    decayBaseMs = clampedMs (clampedMs (zone.decayTimeMs) * keyScale (r.ampKeyToDecayCents, key));
    attackRate = 1.0f;
    decayRate = 0.0f;
    holdSamples = holdLeft = 0;
    sustainGain = std::isfinite (zone.sustainGain) ? std::clamp (zone.sustainGain, 0.0f, 1.0f) : 1.0f;
    releaseMs = clampedMs (clampedMs (zone.releaseTimeMs) * byVelocity (r.ampVelocityToReleaseCents));
    oneShot = r.loopMode == KLoopMode::OneShot;
    linearAttack = (r.zoneFlags & KZoneFlags::SoundFontEnvelope) != 0;
    releaseTarget = linearAttack ? 0.0f : releaseAim;
    // The format's players end a released voice at their noise floor, 90 dB down.
    releaseEnd = linearAttack ? 3.0e-5f : 0.0f;

    // Modulation envelope.
    modStage = ModStage::delay;
    modValue = 0.0f;
    modCount = 0;
    modDelay = samplesOf (r.modDelayMs, sampleRate);
    modAttack = samplesOf (r.modAttackMs, sampleRate);
    modHold = samplesOf (clampedMs (r.modHoldMs) * keyScale (r.modKeyToHoldCents, key), sampleRate);
    modDecay = samplesOf (clampedMs (r.modDecayMs) * keyScale (r.modKeyToDecayCents, key), sampleRate);
    modRelease = samplesOf (clampedMs (r.modReleaseMs) * byVelocity (r.modVelocityToReleaseCents), sampleRate);
    modSustainLevel = std::clamp (finiteOr0 (r.modSustain), 0.0f, 1.0f);
    modReleaseStep = 0.0f;
    modToPitch = std::clamp (finiteOr0 (r.modEnvToPitchCents), (float) -widestPitchCents, (float) widestPitchCents);
    // The swing at velocity 0 and its growth to 127 may each lie beyond the range (a
    // steep line through a narrow range of velocities); the note's swing is clamped.
    modToCutoff = (float) std::clamp (std::clamp ((double) finiteOr0 (r.modEnvToCutoffCents), -1.0e6, 1.0e6)
                                          + std::clamp ((double) finiteOr0 (r.modEnvToCutoffVelocityCents), -1.0e6, 1.0e6)
                                                * velocityClamped / 127.0,
                                      -widestCutoffCents, widestCutoffCents);

    // LFOs: rates up to a quarter of the rate, so a triangle still has its corners.
    const auto setUp = [this] (Lfo& lfo, float delayMs, float hz, float fadeMs)
    {
        lfo = Lfo {};
        lfo.delay = samplesOf (delayMs, sampleRate);
        lfo.fade = samplesOf (fadeMs, sampleRate);
        lfo.step = lfoStep (finiteOr0 (hz));
    };
    modLfoHz = finiteOr0 (r.modLfoHz);
    vibLfoHz = finiteOr0 (r.vibLfoHz);
    setUp (modLfo, r.modLfoDelayMs, r.modLfoHz, r.modLfoFadeMs);
    setUp (vibLfo, r.vibLfoDelayMs, r.vibLfoHz, r.vibLfoFadeMs);
    modLfoPitch = std::clamp (finiteOr0 (r.modLfoToPitchCents), (float) -widestPitchCents, (float) widestPitchCents);
    modLfoCutoff = std::clamp (finiteOr0 (r.modLfoToCutoffCents), (float) -widestCutoffCents, (float) widestCutoffCents);
    modLfoVolumeDb = std::clamp (finiteOr0 (r.modLfoToVolumeDb), -96.0f, 96.0f);
    vibLfoPitch = std::clamp (finiteOr0 (r.vibLfoToPitchCents), (float) -widestPitchCents, (float) widestPitchCents);
    // Controllers may give the modulation LFO depths it has not of its own, and either
    // LFO a rate.
    bool lfoDepthByController = false, modRateByController = false, vibRateByController = false;
    for (const auto& m : r.controllerModulation)
    {
        lfoDepthByController = lfoDepthByController || m.target == KModTarget::ModLfoVolumeDb || m.target == KModTarget::ModLfoCutoffCents;
        modRateByController = modRateByController || m.target == KModTarget::ModLfoHz;
        vibRateByController = vibRateByController || m.target == KModTarget::VibratoHz;
    }
    ratesByController = modRateByController || vibRateByController;
    modLfoOn = (modLfo.step > 0.0 || modRateByController)
               && (modLfoPitch != 0.0f || modLfoCutoff != 0.0f || modLfoVolumeDb != 0.0f || lfoDepthByController);
    vibLfoOn = vibLfo.step > 0.0 || vibRateByController;
    volumeGain = 1.0f;
    volumeStep = 0.0f;

    // Filter.
    const int type = r.filterType;
    const float baseHz = finiteOr0 (r.filterCutoffHz);
    filterOn = type > KVoiceFilter::None && type < KVoiceFilter::Count && baseHz > 0.0f;
    switch (type)
    {
        case KVoiceFilter::HighPass2: filterKind = KBiquad::highPass; break;
        case KVoiceFilter::BandPass2: filterKind = KBiquad::bandPass; break;
        case KVoiceFilter::LowPass1: filterKind = KBiquad::lowPass1; break;
        case KVoiceFilter::HighPass1: filterKind = KBiquad::highPass1; break;
        default: filterKind = KBiquad::lowPass; break;
    }
    filterQ = KBiquad::qForResonanceDb (std::clamp (finiteOr0 (r.filterResonanceDb), 0.0f, 40.0f));
    filterDamping = 1.0 / filterQ;
    piOverRate = 3.14159265358979323846 / sampleRate;
    cutoffBaseHz = baseHz;
    cutoffFixedCents = std::clamp ((double) finiteOr0 (r.filterKeyTrackCents) * (key - r.filterKeyCenter), -widestCutoffCents,
                                   widestCutoffCents)
                       + std::clamp ((double) finiteOr0 (r.filterVelocityCents), -widestCutoffCents, widestCutoffCents)
                             * velocityClamped / 127.0;
    designedCents = 1.0e9;
    gliding = false;
    stateVariable = filterKind == KBiquad::lowPass || filterKind == KBiquad::highPass || filterKind == KBiquad::bandPass;
    x1 = x2 = y1 = y2 = Pair {};
    b0 = Pair { 1.0f, 1.0f };
    b1 = b2 = a1 = a2 = Pair {};
    blockState = Quad {};
    std::fill_n (blockIn, 8, 0.0f);
    cutoffNow = 0.0;

    // Stereo width: each channel its own share and the other's (the controllers add
    // theirs at the control steps).
    stereo = zone.channelCount() == 2;
    widthBase = (r.zoneFlags & KZoneFlags::StereoWidth) != 0 ? std::clamp (finiteOr0 (r.stereoWidth), -1.0f, 1.0f) : 1.0f;
    widthSmoothed = 0.0f;
    widthNow = 2.0f; // none yet
    setWidth (widthBase);

    zonePan = zone.combinedPan;
    zoneVolumeGain = zone.volumeGain;
    // Skip the modulation envelope's stages of no length.
    advanceModulation (0);
}

void Shaper::release (const KVoiceControllerState& controls, bool fast)
{
    if (releasing)
        return;
    releasing = true;
    double ms = releaseMs + clampedMs (finiteOr0 (controls.releaseMs));
    if (ms <= 0.0 && ! oneShot)
        ms = 1.0;
    releaseRate = fast ? fastReleaseCoefficient : KZone::envelopeCoefficient (ms, sampleRate);
    if (fast)
        releaseTarget = releaseAim, releaseEnd = 0.0f;
    stage = Stage::release;
    anchor (controlInterval - controlLeft, level);
    if (modStage != ModStage::done)
    {
        modStage = ModStage::release;
        modCount = 0;
        modReleaseStep = modRelease > 0 ? 1.0f / (float) modRelease : 0.0f;
        if (modRelease == 0)
        {
            modValue = 0.0f;
            modStage = ModStage::done;
        }
    }
}

void Shaper::fastRelease()
{
    releaseRate = fastReleaseCoefficient;
    releaseTarget = releaseAim;
    releaseEnd = 0.0f;
    anchor (controlInterval - controlLeft, level);
}

float Shaper::modAttackValue (double elapsed) const
{
    // The sound fonts' attack is convex: applied to cents of pitch or cutoff it rises
    // about evenly in hertz, quickly at first, as 1 + 5/12 log10 (elapsed part), which
    // starts from 0 at 0.4 % of the attack; a straight line otherwise.
    if (! linearAttack)
        return (float) elapsed;
    return elapsed <= 0.0 ? 0.0f : (float) std::clamp (1.0 + (5.0 / 12.0) * std::log10 (elapsed), 0.0, 1.0);
}

void Shaper::advanceModulation (int64_t samples)
{
    for (;;)
    {
        switch (modStage)
        {
            case ModStage::delay:
                if (modCount >= modDelay)
                {
                    modStage = ModStage::attack;
                    modCount = 0;
                    continue;
                }
                else
                {
                    const int64_t take = std::min (samples, modDelay - modCount);
                    modCount += take;
                    samples -= take;
                    if (samples == 0)
                        return;
                    continue;
                }
            case ModStage::attack:
                if (modCount >= modAttack)
                {
                    modValue = 1.0f;
                    modStage = ModStage::hold;
                    modCount = 0;
                    continue;
                }
                else
                {
                    const int64_t take = std::min (samples, modAttack - modCount);
                    modCount += take;
                    samples -= take;
                    modValue = modAttackValue ((double) modCount / (double) modAttack);
                    if (samples == 0 && modCount < modAttack)
                        return;
                    continue;
                }
            case ModStage::hold:
                if (modCount >= modHold)
                {
                    modStage = ModStage::decay;
                    modCount = 0;
                    continue;
                }
                else
                {
                    const int64_t take = std::min (samples, modHold - modCount);
                    modCount += take;
                    samples -= take;
                    if (samples == 0 && modCount < modHold)
                        return;
                    continue;
                }
            case ModStage::decay:
                // From 1 down by 1 / decay a sample, to the sustain level.
                if (modDecay == 0 || modValue <= modSustainLevel)
                {
                    modValue = std::min (modValue, modSustainLevel);
                    modStage = ModStage::sustain;
                    continue;
                }
                modValue = std::max (modSustainLevel, modValue - (float) samples / (float) modDecay);
                if (modValue <= modSustainLevel)
                    modStage = ModStage::sustain;
                return;
            case ModStage::sustain: return;
            case ModStage::release:
                // From where it is down by 1 / release a sample, to 0.
                modValue = std::max (0.0f, modValue - (float) samples * modReleaseStep);
                if (modValue <= 0.0f)
                    modStage = ModStage::done;
                return;
            case ModStage::done: modValue = 0.0f; return;
        }
    }
}

void Shaper::designFilter (double hz)
{
    cutoffNow = KBiquad::designedFrequency (hz, sampleRate);
    if (stateVariable)
    {
        // The integrators' gain g = sin / cos (the prewarped tangent), damping
        // k = 1/q: a1 = 1 / (1 + g (g + k)), a2 = g a1, a3 = g a2, with the states
        // moving by twice the stage outputs: f = 2 a1 - 1, a = 2 a2, b = 2 a3. Over
        // cos^2, a1 = cos^2 / (cos^2 + sin^2 + k sin cos): one division for all three.
        double sn, cs;
        KBiquad::sinCosOfQuarterTurn (piOverRate * cutoffNow, sn, cs);
        const double k = filterDamping;
        const double over = 1.0 / (cs * cs + sn * (sn + k * cs));
        const double f = 2.0 * cs * cs * over - 1.0, a = 2.0 * sn * cs * over, b = 2.0 * sn * sn * over;
        double mx = 0.0, mb = 0.0, ml = 0.5;
        if (filterKind == KBiquad::highPass)
            mx = 1.0, mb = -0.5 * k, ml = -0.5;
        else if (filterKind == KBiquad::bandPass)
            mx = 0.0, mb = 0.5 * k, ml = 0.0;
        // One step: s' = A s + B x, y = C s + D x.
        const double a00 = f, a01 = -a, a10 = a, a11 = 1.0 - b;
        const double c0 = mb * (1.0 + f) + ml * a, c1 = -mb * a + ml * (2.0 - b);
        const double d = mx + mb * a + ml * b;
        // Rows C A^k and columns A^k B as pairs, each a step from the one before
        // (a row times A's rows, A's columns times a column); A^4 as A^2 A^2.
        typedef double Two __attribute__ ((vector_size (16)));
        const Two rowA0 { a00, a01 }, rowA1 { a10, a11 }, colA0 { a00, a10 }, colA1 { a01, a11 };
        const auto rowStep = [&] (Two r) { return Two { r[0], r[0] } * rowA0 + Two { r[1], r[1] } * rowA1; };
        const auto colStep = [] (Two c0, Two c1, Two c) { return c0 * Two { c[0], c[0] } + c1 * Two { c[1], c[1] }; };
        const Two ca0 { c0, c1 }, ca1 = rowStep (ca0), ca2 = rowStep (ca1), ca3 = rowStep (ca2);
        const Two ab0 { a, b }, ab1 = colStep (colA0, colA1, ab0), ab2 = colStep (colA0, colA1, ab1),
                  ab3 = colStep (colA0, colA1, ab2);
        const Two sq0 = colStep (colA0, colA1, colA0), sq1 = colStep (colA0, colA1, colA1);
        const Two fourth0 = colStep (sq0, sq1, sq0), fourth1 = colStep (sq0, sq1, sq1);
        // The impulse response: h0 = D, h(m) = C A^(m-1) B.
        const Two p1 = ca0 * ab0, p2 = ca1 * ab0, p3 = ca2 * ab0;
        const double h0 = d, h1 = p1[0] + p1[1], h2 = p2[0] + p2[1], h3 = p3[0] + p3[1];
        // Lanes: two samples (left, right each), or s1 and s2 (left, right each): a
        // pair's values each twice, or the first values of two pairs and the second.
        typedef float Half __attribute__ ((vector_size (8)));
        const auto spread = [] (Two v) {
            const Half h = __builtin_convertvector (v, Half);
            return __builtin_shufflevector (h, h, 0, 0, 1, 1);
        };
        const auto firsts = [] (Two low, Two high, Quad& first, Quad& second) {
            const Quad both = __builtin_shufflevector (__builtin_convertvector (low, Half), __builtin_convertvector (high, Half), 0, 1, 2, 3);
            first = __builtin_shufflevector (both, both, 0, 0, 2, 2);
            second = __builtin_shufflevector (both, both, 1, 1, 3, 3);
        };
        BlockDesign& to = designs[current ^ 1];
        current ^= 1;
        firsts (ca0, ca1, to.out01s1, to.out01s2);
        firsts (ca2, ca3, to.out23s1, to.out23s2);
        to.out01x[0] = spread (Two { h0, h1 });
        to.out01x[1] = spread (Two { 0.0, h0 });
        to.out23x[0] = spread (Two { h2, h3 });
        to.out23x[1] = spread (Two { h1, h2 });
        to.nextS1 = spread (fourth0);
        to.nextS2 = spread (fourth1);
        to.nextX[0] = spread (ab3);
        to.nextX[1] = spread (ab2);
        to.nextX[2] = spread (ab1);
        to.nextX[3] = spread (ab0);
        return;
    }
    KBiquad section;
    section.design (filterKind, hz, sampleRate, filterQ);
    b0 = Pair { section.b0, section.b0 };
    b1 = Pair { section.b1, section.b1 };
    b2 = Pair { section.b2, section.b2 };
    a1 = Pair { section.a1, section.a1 };
    a2 = Pair { section.a2, section.a2 };
}

void Shaper::setWidth (float width)
{
    if (width == widthNow)
        return;
    widthNow = width;
    widthOn = stereo && width != 1.0f;
    const double w = std::clamp ((width + 1.0) / 2.0, 0.0, 1.0);
    constexpr double quarterTurn = 1.57079632679489661923;
    widthOwn = (float) std::cos ((1.0 - w) * quarterTurn);
    widthOther = (float) std::cos (w * quarterTurn);
}

bool Shaper::pitchSettled (const KVoiceControllerState& controls) const
{
    const float tune = std::clamp (finiteOr0 (controls.tuneCents), (float) -widestPitchCents, (float) widestPitchCents);
    const float vibrato = std::clamp (finiteOr0 (controls.vibratoCents), (float) -widestPitchCents, (float) widestPitchCents);
    return ! firstControl && tuneSmoothed == tune && modToPitch + finiteOr0 (controls.modEnvPitchCents) == 0.0f
           && (! modLfoOn || modLfoPitch == 0.0f)
           && (! vibLfoOn || (vibLfoPitch == 0.0f && vibratoSmoothed == 0.0f && vibrato == 0.0f));
}

void Shaper::gainTargets (const KZone& zone, const KVoiceControllerState& controls, float velocityGain, double& left, double& right)
{
    double leftPan, rightPan;
    panGains ((double) zone.combinedPan + finiteOr0 (controls.pan), leftPan, rightPan);
    const double gain = std::clamp ((double) finiteOr0 (controls.gain), 0.0, 16.0)
                        * std::pow (10.0, std::clamp ((double) finiteOr0 (controls.volumeDb), -144.0, 24.0) / 20.0);
    const double common = (double) zone.volumeGain * velocityGain * gain;
    left = std::isfinite (common) ? common * leftPan : 0.0;
    right = std::isfinite (common) ? common * rightPan : 0.0;
}

void Shaper::control (const KZone& zone, const KVoiceControllerState& controls, float velocityGain)
{
    // Controllers: tuning, cutoff and vibrato depth move smoothly toward theirs.
    const float tune = std::clamp (finiteOr0 (controls.tuneCents), (float) -widestPitchCents, (float) widestPitchCents);
    const float cutoff = std::clamp (finiteOr0 (controls.cutoffCents), (float) -widestCutoffCents, (float) widestCutoffCents);
    const float vibrato = std::clamp (finiteOr0 (controls.vibratoCents), (float) -widestPitchCents, (float) widestPitchCents);
    const float width = std::clamp (finiteOr0 (controls.width), -2.0f, 2.0f);
    if (firstControl)
    {
        const double attackMs = clampedMs (attackBaseMs + clampedMs (finiteOr0 (controls.attackMs)));
        if (linearAttack)
            attackRate = attackMs > 0.0 ? (float) std::min (1.0, 1000.0 / (attackMs * sampleRate)) : 1.0f;
        else
            attackRate = attackMs > 0.0 ? KZone::envelopeCoefficient (attackMs, sampleRate) : 1.0f;
        holdSamples = holdLeft = samplesOf (holdBaseMs + clampedMs (finiteOr0 (controls.holdMs)), sampleRate);
        decayRate = KZone::envelopeCoefficient (clampedMs (decayBaseMs + clampedMs (finiteOr0 (controls.decayMs))), sampleRate);
        tuneSmoothed = tune;
        cutoffSmoothed = cutoff;
        vibratoSmoothed = vibrato;
        widthSmoothed = width;
    }
    else
    {
        widthSmoothed += (width - widthSmoothed) * controlSmoothing;
        if (std::abs (width - widthSmoothed) < 0.001f)
            widthSmoothed = width;
        tuneSmoothed += (tune - tuneSmoothed) * controlSmoothing;
        cutoffSmoothed += (cutoff - cutoffSmoothed) * controlSmoothing;
        vibratoSmoothed += (vibrato - vibratoSmoothed) * controlSmoothing;
        if (std::abs (tune - tuneSmoothed) < 0.01f)
            tuneSmoothed = tune;
        if (std::abs (cutoff - cutoffSmoothed) < 0.01f)
            cutoffSmoothed = cutoff;
        if (std::abs (vibrato - vibratoSmoothed) < 0.01f)
            vibratoSmoothed = vibrato;
    }

    // Gains: the voice steps toward them by at most 0.01 a sample, as a plain voice
    // toward its own.
    if (firstControl || velocityGain != lastVelocityGain || controls.gain != lastGain
        || controls.volumeDb != lastVolumeDb || controls.pan != lastPan || zone.volumeGain != zoneVolumeGain
        || zone.combinedPan != zonePan)
    {
        zonePan = zone.combinedPan;
        zoneVolumeGain = zone.volumeGain;
        lastVelocityGain = velocityGain;
        gainTargets (zone, controls, velocityGain, leftTarget, rightTarget);
    }
    lastGain = controls.gain;
    lastVolumeDb = controls.volumeDb;
    lastPan = controls.pan;

    // The LFOs' rates from here to the next step, with the controllers'.
    if (ratesByController)
    {
        modLfo.step = lfoStep (modLfoHz + finiteOr0 (controls.modLfoHz));
        vibLfo.step = lfoStep (vibLfoHz + finiteOr0 (controls.vibratoHz));
    }
    const float modLfoValue = modLfoOn ? modLfo.value() : 0.0f;
    const float vibLfoValue = vibLfoOn ? vibLfo.value() : 0.0f;

    // Pitch.
    // The modulation envelope's depths: the zone's and the controllers'.
    const double envPitch = std::clamp ((double) modToPitch + finiteOr0 (controls.modEnvPitchCents), -widestPitchCents, widestPitchCents);
    const double envCutoff = std::clamp ((double) modToCutoff + finiteOr0 (controls.modEnvCutoffCents), -widestCutoffCents, widestCutoffCents);
    const double cents = std::clamp ((double) tuneSmoothed + (double) modValue * envPitch + (double) modLfoValue * modLfoPitch
                                         + (double) vibLfoValue * (vibLfoPitch + vibratoSmoothed),
                                     -widestPitchCents, widestPitchCents);
    const float ratio = cents == 0.0 ? 1.0f : std::exp2 ((float) cents / 1200.0f);
    pitchChanged = pitchChanged || ratio != pitchRatio;
    pitchRatio = ratio;

    // Width: the zone's and the controllers'.
    setWidth (std::clamp (widthBase + widthSmoothed, -1.0f, 1.0f));

    // Volume from the modulation LFO, ramped over the interval.
    // 10^(dB / 20) as 2^(dB × log2(10) / 20).
    const float lfoVolumeDb = std::clamp (modLfoVolumeDb + finiteOr0 (controls.modLfoVolumeDb), -96.0f, 96.0f);
    const float volumeTarget = lfoVolumeDb != 0.0f ? std::exp2 (modLfoValue * lfoVolumeDb * 0.16609640f) : 1.0f;
    if (firstControl)
    {
        volumeGain = volumeTarget;
        volumeStep = 0.0f;
    }
    else
    {
        volumeGain += volumeStep * (float) controlInterval;
        volumeStep = (volumeTarget - volumeGain) / (float) controlInterval;
    }

    // Cutoff: designed again when it has moved by more than a tenth of a cent.
    if (filterOn)
    {
        const double lfoCutoff = std::clamp ((double) modLfoCutoff + finiteOr0 (controls.modLfoCutoffCents), -widestCutoffCents,
                                             widestCutoffCents);
        const double total = std::clamp (cutoffFixedCents + (double) modValue * envCutoff + modLfoValue * lfoCutoff
                                             + (double) cutoffSmoothed,
                                         -widestCutoffCents, widestCutoffCents);
        gliding = false;
        if (std::abs (total - designedCents) > 0.1)
        {
            // The first design holds from the note's first sample; later ones are
            // glided to when they moved far enough for a step to be heard (a cent: the
            // sidebands of smaller steps lie some 70 dB down).
            const bool glide = designedCents < 1.0e8 && std::abs (total - designedCents) >= 1.0;
            designedCents = total;
            designFilter (cutoffBaseHz * std::exp2 (total / 1200.0));
            gliding = stateVariable && glide;
        }
        // No denormal runs: a state this small is silence.
        constexpr float tiny = 1.0e-20f;
        for (int c = 0; c < 2; ++c)
        {
            if (std::abs (x1[c]) + std::abs (x2[c]) + std::abs (y1[c]) + std::abs (y2[c]) < tiny)
                x1[c] = x2[c] = y1[c] = y2[c] = 0.0f;
            if (std::abs (blockState[c]) + std::abs (blockState[c + 2]) < tiny)
                blockState[c] = blockState[c + 2] = 0.0f;
        }
    }

    // The envelope's closed form starts from here.
    anchor (0, level);

    firstControl = false;
    advanceModulation (controlInterval);
    modLfo.advance (controlInterval);
    vibLfo.advance (controlInterval);
    controlLeft = controlInterval;
}

namespace
{
// out[e] = base + scale p[e], four at a time where the processor can.
void closedForm (float* out, const float* p, int32_t count, float base, float scale)
{
    int32_t e = 0;
#if defined(__SSE2__)
    const __m128 b = _mm_set1_ps (base), s = _mm_set1_ps (scale);
    for (; e + 4 <= count; e += 4)
        _mm_storeu_ps (out + e, _mm_add_ps (b, _mm_mul_ps (s, _mm_loadu_ps (p + e))));
#endif
    for (; e < count; ++e)
        out[e] = base + scale * p[e];
}
} // namespace

void Shaper::usePowers (float rate)
{
    if (rate == powersRate)
        return;
    powersRate = rate;
    const float q = 1.0f - rate;
    powers[0] = 1.0f;
    for (int32_t k = 1; k <= controlInterval; ++k)
        powers[k] = powers[k - 1] * q;
}

int32_t Shaper::envelope (int32_t at, int32_t n, float* levels, bool& ended)
{
    ended = false;
    int32_t j = 0;
    while (j < n)
    {
        // Steps since the anchor, for the sample at j (1 ... controlInterval).
        const int32_t k = at + j - anchorAt + 1;
        const int32_t count = n - j;
        float* out = levels + j;
        switch (stage)
        {
            case Stage::attack:
            {
                // To the first sample at 1 or above (above, for the curved attack).
                int32_t e = 0;
                if (linearAttack)
                {
                    for (; e < count; ++e)
                    {
                        const float v = anchorLevel + (float) (k + e) * attackRate;
                        if (v >= 1.0f)
                            break;
                        out[e] = v;
                    }
                }
                else
                {
                    usePowers (attackRate);
                    closedForm (out, powers + k, count, attackAim, anchorLevel - attackAim);
                    while (e < count && out[e] <= 1.0f)
                        ++e;
                }
                j += e;
                if (e < count)
                {
                    levels[j] = level = 1.0f;
                    ++j;
                    stage = holdLeft > 0 ? Stage::hold : Stage::decay;
                    anchor (at + j, 1.0f);
                }
                else
                    level = out[e - 1];
                break;
            }
            case Stage::hold:
            {
                const int32_t e = (int32_t) std::min<int64_t> (count, holdLeft);
                std::fill_n (out, e, level);
                holdLeft -= e;
                j += e;
                if (holdLeft <= 0)
                {
                    stage = Stage::decay;
                    anchor (at + j, level);
                }
                break;
            }
            case Stage::decay:
                if (decayRate == 0.0f)
                    std::fill_n (out, count, level);
                else
                {
                    usePowers (decayRate);
                    const float* const p = powers + k;
                    const float from = anchorLevel, to = sustainGain;
                    // The sound fonts' decay falls at its steady rate in decibels and
                    // stops at the sustain level.
                    if (linearAttack)
                    {
                        int32_t e = 0;
#if defined(__SSE2__)
                        const __m128 floor = _mm_set1_ps (to), start = _mm_set1_ps (from);
                        for (; e + 4 <= count; e += 4)
                            _mm_storeu_ps (out + e, _mm_max_ps (_mm_mul_ps (start, _mm_loadu_ps (p + e)), floor));
#endif
                        for (; e < count; ++e)
                            out[e] = std::max (to, from * p[e]);
                    }
                    else
                        closedForm (out, p, count, to, from - to);
                    level = out[count - 1];
                }
                j = n;
                break;
            case Stage::release:
            {
                int32_t e = 0;
                if (releaseRate != 0.0f)
                {
                    usePowers (releaseRate);
                    closedForm (out, powers + k, count, releaseTarget, anchorLevel - releaseTarget);
                    while (e < count && out[e] > releaseEnd)
                        ++e;
                }
                j += e;
                if (e < count)
                {
                    // At (or, with no release time, straight to) the end.
                    levels[j] = level = 0.0f;
                    stage = Stage::done;
                    ended = true;
                    return j + 1;
                }
                level = out[e - 1];
                break;
            }
            case Stage::delay:
            case Stage::done:
                levels[j] = level = 0.0f;
                if (stage == Stage::done)
                {
                    ended = true;
                    return j + 1;
                }
                ++j;
                break;
        }
    }
    return n;
}

Shaper::BlockDesign Shaper::designOfBlock (int32_t m) const
{
    if (! gliding)
        return design();
    const float share = glideShare (m);
    const Quad w { share, share, share, share };
    BlockDesign d;
    const Quad* from = &designBefore().out01s1;
    const Quad* to = &design().out01s1;
    Quad* out = &d.out01s1;
    static_assert (sizeof (BlockDesign) == 14 * sizeof (Quad));
    for (int i = 0; i < 14; ++i)
        out[i] = from[i] + (to[i] - from[i]) * w;
    return d;
}

[[gnu::always_inline]] inline void Shaper::stepBlock (const BlockDesign& d, const float* in, float* out, bool advance)
{
    // Inputs and states with each sample's (or channel's) pair in both halves.
    Quad x01, x23;
    __builtin_memcpy (&x01, in, sizeof (Quad));
    __builtin_memcpy (&x23, in + 4, sizeof (Quad));
    const Quad x0 = __builtin_shufflevector (x01, x01, 0, 1, 0, 1);
    const Quad x1 = __builtin_shufflevector (x01, x01, 2, 3, 2, 3);
    const Quad x2 = __builtin_shufflevector (x23, x23, 0, 1, 0, 1);
    const Quad x3 = __builtin_shufflevector (x23, x23, 2, 3, 2, 3);
    const Quad s1 = __builtin_shufflevector (blockState, blockState, 0, 1, 0, 1);
    const Quad s2 = __builtin_shufflevector (blockState, blockState, 2, 3, 2, 3);
    // Sample 0 and 1 take no part of inputs 2 and 3; the zero terms are there because
    // the 256-bit blocks compute all four samples with one sum (stepBlocksAvx2).
    const Quad zero {};
    const Quad y01 = (d.out01s1 * s1 + d.out01s2 * s2) + ((d.out01x[0] * x0 + d.out01x[1] * x1) + (zero * x2 + zero * x3));
    const Quad y23 = (d.out23s1 * s1 + d.out23s2 * s2) + ((d.out23x[0] * x0 + d.out23x[1] * x1) + (d.out01x[0] * x2 + d.out01x[1] * x3));
    __builtin_memcpy (out, &y01, sizeof (Quad));
    __builtin_memcpy (out + 4, &y23, sizeof (Quad));
    if (advance)
        blockState = (d.nextS1 * s1 + d.nextS2 * s2) + ((d.nextX[0] * x0 + d.nextX[1] * x1) + (d.nextX[2] * x2 + d.nextX[3] * x3));
}

#if KSE_VOICE_AVX2
namespace
{
typedef float Quad __attribute__ ((vector_size (16)));
typedef float Oct __attribute__ ((vector_size (32)));

[[gnu::target ("avx2"), gnu::always_inline]] inline Oct join (Quad low, Quad high)
{
    return __builtin_shufflevector (low, high, 0, 1, 2, 3, 4, 5, 6, 7);
}

[[gnu::target ("avx2"), gnu::always_inline]] inline Quad lowHalf (Oct v) { return __builtin_shufflevector (v, v, 0, 1, 2, 3); }

// One sample's pair (left, right) in every quarter.
[[gnu::target ("avx2"), gnu::always_inline]] inline Oct pairEverywhere (const float* p)
{
    double both;
    __builtin_memcpy (&both, p, sizeof both);
    return (Oct) _mm256_set1_pd (both);
}
// A block design's coefficients as 256-bit vectors for the outputs, 128-bit ones for
// the state.
template <typename Design>
[[gnu::target ("avx2"), gnu::always_inline]] inline void wide (const Design& d, Oct (&o)[6], Quad (&q)[6])
{
    const Quad zero {};
    o[0] = join (d.out01s1, d.out23s1), o[1] = join (d.out01s2, d.out23s2);
    o[2] = join (d.out01x[0], d.out23x[0]), o[3] = join (d.out01x[1], d.out23x[1]);
    o[4] = join (zero, d.out01x[0]), o[5] = join (zero, d.out01x[1]);
    q[0] = d.nextS1, q[1] = d.nextS2, q[2] = d.nextX[0], q[3] = d.nextX[1], q[4] = d.nextX[2], q[5] = d.nextX[3];
}
} // namespace

// Whole blocks, each lane through the same operations as in stepBlock: a sample's
// outputs (left and right) in a quarter of a 256-bit vector.
[[gnu::target ("avx2"), gnu::noinline]] void Shaper::stepBlocksAvx2 (const float* in, float* out, int32_t blocks, int32_t firstBlock,
                                                                    const float* levels, const float* runGain, float* main)
{
    // The design as 256-bit vectors: a steady one, or where a gliding one starts and
    // how far it moves (lane by lane as designOfBlock).
    Oct o[6], oFrom[6], oMove[6];
    Quad q[6], qFrom[6], qMove[6];
    wide (design(), o, q);
    if (gliding)
    {
        wide (designBefore(), oFrom, qFrom);
        for (int i = 0; i < 6; ++i)
            oMove[i] = o[i] - oFrom[i], qMove[i] = q[i] - qFrom[i];
    }
    Quad state = blockState;
    int32_t b = 0;
    while (b < blocks)
    {
        // The blocks up to the end of this glide step (all of them for a steady design).
        int32_t end = blocks;
        if (gliding)
        {
            const int32_t m = firstBlock + b;
            end = std::min (blocks, b + blocksPerGlideStep - (m & (blocksPerGlideStep - 1)));
            const float share = glideShare (m);
            const Oct ow { share, share, share, share, share, share, share, share };
            const Quad qw { share, share, share, share };
            for (int i = 0; i < 6; ++i)
                o[i] = oFrom[i] + oMove[i] * ow, q[i] = qFrom[i] + qMove[i] * qw;
        }
        for (; b < end; ++b)
        {
            const float* const p = in + 8 * b;
            const Oct x0 = pairEverywhere (p), x1 = pairEverywhere (p + 2), x2 = pairEverywhere (p + 4), x3 = pairEverywhere (p + 6);
            const Quad s1 = __builtin_shufflevector (state, state, 0, 1, 0, 1);
            const Quad s2 = __builtin_shufflevector (state, state, 2, 3, 2, 3);
            const Oct y = (o[0] * join (s1, s1) + o[1] * join (s2, s2)) + ((o[2] * x0 + o[3] * x1) + (o[4] * x2 + o[5] * x3));
            if (main != nullptr)
            {
                // Straight into the sums, as shape's last loop would add them.
                Quad l;
                Oct gain, sum;
                __builtin_memcpy (&l, levels + 4 * b, sizeof l);
                __builtin_memcpy (&gain, runGain + 8 * b, sizeof gain);
                __builtin_memcpy (&sum, main + 8 * b, sizeof sum);
                sum += y * __builtin_shufflevector (l, l, 0, 0, 1, 1, 2, 2, 3, 3) * gain;
                __builtin_memcpy (main + 8 * b, &sum, sizeof sum);
            }
            else
                __builtin_memcpy (out + 8 * b, &y, sizeof y);
            state = (q[0] * s1 + q[1] * s2) + ((q[2] * lowHalf (x0) + q[3] * lowHalf (x1)) + (q[4] * lowHalf (x2) + q[5] * lowHalf (x3)));
        }
    }
    blockState = state;
}
#endif

void Shaper::filterBlocks (const float* in, int32_t at, int32_t n, float* out, const float* levels, const Sums* sums)
{
    // With levels and sums, the outputs go into the sums (times the levels and the run's
    // gains) instead of out.
    const auto add = [&] (int32_t from, int32_t count) {
        if (sums == nullptr)
            return;
        for (int32_t k = from; k < from + count; ++k)
        {
            sums->main[2 * k] += out[2 * k] * levels[k] * sums->runGain[2 * k];
            sums->main[2 * k + 1] += out[2 * k + 1] * levels[k] * sums->runGain[2 * k + 1];
        }
    };
    int32_t j = 0;
    while (j < n)
    {
        const int32_t first = (at + j) & 3;
        if (first == 0 && n - j >= 4)
        {
            // Whole blocks.
#if KSE_VOICE_AVX2
            if (avx2)
            {
                const int32_t blocks = (n - j) / 4;
                if (sums != nullptr)
                    stepBlocksAvx2 (in + 2 * j, out + 2 * j, blocks, (at + j) / 4, levels + j, sums->runGain + 2 * j, sums->main + 2 * j);
                else
                    stepBlocksAvx2 (in + 2 * j, out + 2 * j, blocks, (at + j) / 4, nullptr, nullptr, nullptr);
                j += 4 * blocks;
                continue;
            }
#endif
            stepBlock (designOfBlock ((at + j) / 4), in + 2 * j, out + 2 * j, true);
            add (j, 4);
            j += 4;
            continue;
        }
        // Part of a block: its inputs so far (zeros after them) give the same sums.
        const int32_t take = std::min (4 - first, n - j);
        std::copy_n (in + 2 * j, 2 * take, blockIn + 2 * first);
        float y[8];
        const bool whole = first + take == 4;
        stepBlock (designOfBlock ((at + j) / 4), blockIn, y, whole);
        std::copy_n (y + 2 * first, 2 * take, out + 2 * j);
        add (j, take);
        if (whole)
            std::fill_n (blockIn, 8, 0.0f);
        j += take;
    }
}

void Shaper::filterSections (const float* in, int32_t n, float* out)
{
    // Direct form I, the term of the last output last: everything else is ready a
    // sample ahead, so only one product and one difference wait on it.
    Pair fx1 = x1, fx2 = x2, fy1 = y1, fy2 = y2;
    const Pair c0 = b0, c1 = b1, c2 = b2, d1 = a1, d2 = a2;
    for (int32_t j = 0; j < n; ++j)
    {
        const Pair x { in[2 * j], in[2 * j + 1] };
        const Pair partial = c0 * x + c1 * fx1 + c2 * fx2 - d2 * fy2;
        const Pair y = partial - d1 * fy1;
        fx2 = fx1;
        fx1 = x;
        fy2 = fy1;
        fy1 = y;
        out[2 * j] = y[0];
        out[2 * j + 1] = y[1];
    }
    x1 = fx1;
    x2 = fx2;
    y1 = fy1;
    y2 = fy2;
}

int32_t Shaper::shape (const float* samples, int32_t n, bool& ended, const Sums& sums)
{
    // Everything by its position in the control interval.
    const int32_t at = controlInterval - controlLeft;
    n = std::clamp (n, 0, controlLeft);
    float levels[controlInterval];
    n = envelope (at, n, levels, ended);

    // The LFO's volume moves on from its value at the interval's start.
    if (volumeGain != 1.0f || volumeStep != 0.0f)
    {
        int32_t j = 0;
        const Quad from { volumeGain, volumeGain, volumeGain, volumeGain };
        const Quad step { volumeStep, volumeStep, volumeStep, volumeStep };
        const float p = (float) at;
        // Positions are small whole numbers: counting them up by 4 is exact.
        Quad position { p, p + 1.0f, p + 2.0f, p + 3.0f };
        const Quad four { 4.0f, 4.0f, 4.0f, 4.0f };
        for (; j + 4 <= n; j += 4, position += four)
        {
            Quad l;
            __builtin_memcpy (&l, levels + j, sizeof (Quad));
            l *= from + position * step;
            __builtin_memcpy (levels + j, &l, sizeof (Quad));
        }
        for (; j < n; ++j)
            levels[j] *= volumeGain + (float) (at + j) * volumeStep;
    }

    // The stereo width, after the pan (in the samples' gains) and before the filter
    // (the same for both channels, so the order makes no difference to it).
    float mixed[2 * controlInterval];
    if (widthOn)
    {
        for (int32_t j = 0; j < n; ++j)
        {
            const float left = samples[2 * j], right = samples[2 * j + 1];
            mixed[2 * j] = left * widthOwn + right * widthOther;
            mixed[2 * j + 1] = left * widthOther + right * widthOwn;
        }
        samples = mixed;
    }

    // The two-pole filter adds into the sums itself where it has no aux bus to feed.
    float filtered[2 * controlInterval];
    const float* x = samples;
    if (filterOn)
    {
        if (stateVariable && sums.auxLeft == nullptr)
        {
            filterBlocks (samples, at, n, filtered, levels, &sums);
            return n;
        }
        if (stateVariable)
            filterBlocks (samples, at, n, filtered, nullptr, nullptr);
        else
            filterSections (samples, n, filtered);
        x = filtered;
    }

    const float* const runGain = sums.runGain;
    float* const main = sums.main;
    float* const auxLeft = sums.auxLeft;
    float* const auxRight = sums.auxRight;
    int32_t j = 0;
    if (auxLeft == nullptr)
    {
        // Two samples to a vector.
        for (; j + 2 <= n; j += 2)
        {
            Quad in, gain, sum;
            __builtin_memcpy (&in, x + 2 * j, sizeof (Quad));
            __builtin_memcpy (&gain, runGain + 2 * j, sizeof (Quad));
            __builtin_memcpy (&sum, main + 2 * j, sizeof (Quad));
            const Quad level { levels[j], levels[j], levels[j + 1], levels[j + 1] };
            sum += in * level * gain;
            __builtin_memcpy (main + 2 * j, &sum, sizeof (Quad));
        }
    }
    for (; j < n; ++j)
    {
        const float outLeft = x[2 * j] * levels[j] * runGain[2 * j];
        const float outRight = x[2 * j + 1] * levels[j] * runGain[2 * j + 1];
        main[2 * j] += outLeft;
        main[2 * j + 1] += outRight;
        if (auxLeft != nullptr)
        {
            auxLeft[j] += outLeft;
            auxRight[j] += outRight;
        }
    }
    return n;
}
} // namespace kse::voice
