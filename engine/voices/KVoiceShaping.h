#pragma once
// The shaping of a voice whose zone asks for it (KZone::shaped): the volume envelope
// with its delay and hold stages and key-scaled times, a filter, a modulation envelope
// and two triangle LFOs (modulation and vibrato), a stereo sample's width, and the
// controller state applied.
//
// The shaped voice renders its sample through the same runs as a plain voice, with its
// level held at 1, into a short scratch run; this shaper then filters that, applies
// the envelope and the LFO's volume and adds it into the sums. Everything slow (the
// modulation envelope, the LFOs, the cutoff and its coefficients, the pitch ratio, the
// gains from the controllers) moves at a control rate, every `controlInterval` output
// samples, counted across runs so that the result does not depend on how the blocks
// are cut. The volume envelope moves per sample, with the same one-pole stages as the
// plain voice's.
//
// Neither the envelope nor the two-pole filter runs a sample at a time, where each
// sample would wait on the last: the envelope's level is the closed form of its stage
// from an anchor (the level at the interval's start, or where the stage began),
// aim + (anchor - aim) q^k with the powers of q in a table; the two-pole filter steps
// four samples at once from its state (the same state, four steps of the same
// recursion unrolled into matrices). Both are pinned to positions within the control
// interval, so that how the blocks are cut changes nothing, to the bit.
//
// Values from the record that are not numbers count as 0; times, rates and depths are
// clamped to ranges that keep every stage finite. Audio thread only, no allocation.

#include "KBiquad.h"

#include <cstdint>

class KZone;
struct KVoiceControllerState;

namespace kse::voice
{
class Shaper
{
public:
    static constexpr int32_t controlInterval = 64;

    // A fresh note on `zone` at `key` and `velocity`, at the engine's rate. The
    // controller state's attack, hold and decay times join at the first control step.
    // `avx2`: whole blocks of the filter with 256-bit vectors (the same bits).
    void start (const KZone& zone, int key, int velocity, double rate, bool avx2);
    // The note's release: the volume envelope (fast when `fast`) and the modulation
    // envelope go to their release stages.
    void release (const KVoiceControllerState& controls, bool fast);
    // A released voice that is stolen afterwards ends with the fast release.
    void fastRelease();
    bool inRelease() const { return releasing; }

    // The control step at the start of each control interval: the modulation
    // envelope, the LFOs, the pitch ratio, the cutoff and the gains at this sample,
    // then both envelopes' and the LFOs' clocks move on by one interval.
    void control (const KZone& zone, const KVoiceControllerState& controls, float velocityGain);
    int32_t controlLeft = 0; // samples of the current interval still to render

    // Whether the pitch ratio stays as it is at the control steps to come while the
    // controllers do: nothing modulates it, and the tuning has reached its value.
    bool pitchSettled (const KVoiceControllerState& controls) const;
    // The pitch ratio of the modulation (envelope, LFOs, controllers' tuning), and
    // whether it changed at the last control step.
    float pitchRatio = 1.0f;
    bool pitchChanged = false;
    // The voice's gain targets (volume, pan, velocity, controllers).
    double leftTarget = 0.0, rightTarget = 0.0;
    // Those targets for a zone, its controllers and a velocity gain: the gains a
    // shaped voice starts at, so that a controller that silences, lowers or pans it
    // does so from its first sample.
    static void gainTargets (const KZone& zone, const KVoiceControllerState& controls, float velocityGain, double& left,
                             double& right);

    // The volume envelope's delay: samples the voice stays silent without playing on.
    int64_t delayLeft = 0;
    // n samples of the delay go by (n <= delayLeft, n <= controlLeft).
    void wait (int32_t n)
    {
        delayLeft -= n;
        controlLeft -= n;
        anchor (controlInterval - controlLeft, level);
    }

    // Where shaped samples go: times the run's gains (left and right interleaved) into
    // the main sums and, when there is one, the aux bus.
    struct Sums
    {
        const float* runGain;
        float* main;
        float* auxLeft;
        float* auxRight;
    };
    // Filters `n` stereo samples (interleaved), times the envelope and the LFO's
    // volume, and adds them into the sums; returns how many it did: fewer than n when
    // the envelope ended after that many (its last sample included).
    int32_t shape (const float* samples, int32_t n, bool& ended, const Sums& sums);

    // Observers for tests and tools.
    float envelopeLevel() const { return level; }
    float modulationEnvelope() const { return modValue; }
    double cutoffHz() const { return cutoffNow; }
    bool hasFilter() const { return filterOn; }

private:
    void designFilter (double hz);
    // The envelope's levels for the samples at interval positions at ... at + n - 1,
    // each after its own step; returns how many: fewer than n when the envelope ended
    // (its last sample, at level 0, included).
    int32_t envelope (int32_t at, int32_t n, float* levels, bool& ended);
    // The stage's closed form starts again from `value` before the step of the sample
    // at interval position `at`.
    void anchor (int32_t at, float value) { anchorAt = at, anchorLevel = value; }
    // The table of powers for a stage of this rate.
    void usePowers (float rate);
    // The two-pole filter over n samples (interleaved) at interval positions at ...;
    // with `sums`, the outputs times `levels` and the run's gains go into its main sums.
    void filterBlocks (const float* in, int32_t at, int32_t n, float* out, const float* levels, const Sums* sums);
    // The one-pole sections over n samples, one at a time.
    void filterSections (const float* in, int32_t n, float* out);
    // Moves the modulation envelope on by `samples` (0: past the stages of no length).
    void advanceModulation (int64_t samples);
    // The modulation envelope's value after `elapsed` (0 ... 1) of its attack.
    float modAttackValue (double elapsed) const;

    double sampleRate = 44100.0;
    // Volume envelope: one-pole stages as the plain voice's (KVoice::advanceEnvelope).
    enum class Stage : uint8_t { delay, attack, hold, decay, release, done };
    Stage stage = Stage::attack;
    float level = 0.0f;
    float attackRate = 1.0f, decayRate = 0.0f, releaseRate = 0.0f, sustainGain = 1.0f;
    int64_t holdSamples = 0, holdLeft = 0;
    double releaseMs = 0.0, attackBaseMs = 0.0, holdBaseMs = 0.0, decayBaseMs = 0.0;
    bool oneShot = false;
    bool releasing = false;
    // The sound fonts' envelopes (KZoneFlags::SoundFontEnvelope): a straight attack (its
    // rate the step per sample), a decay toward 0 that stops at the sustain level, a
    // release toward 0 that ends 90 dB down; a convex modulation envelope attack.
    bool linearAttack = false;
    float releaseTarget = 0.0f, releaseEnd = 0.0f;
    // The closed form's anchor, and (1 - rate)^k for k = 0 ... controlInterval.
    float anchorLevel = 0.0f;
    int32_t anchorAt = 0;
    float powersRate = -1.0f;
    float powers[controlInterval + 1] {};

    // Modulation envelope: linear segments in the unit of its amounts (cents).
    enum class ModStage : uint8_t { delay, attack, hold, decay, sustain, release, done };
    ModStage modStage = ModStage::delay;
    float modValue = 0.0f;
    int64_t modDelay = 0, modAttack = 0, modHold = 0, modDecay = 0, modRelease = 0, modCount = 0;
    float modSustainLevel = 0.0f, modReleaseStep = 0.0f;
    float modToPitch = 0.0f, modToCutoff = 0.0f;

    // A triangle LFO from 0 upward, after its delay, faded in.
    struct Lfo
    {
        double phase = 0.0, step = 0.0;
        int64_t delay = 0, fade = 0, elapsed = 0;
        float value() const;
        void advance (int64_t samples);
    };
    Lfo modLfo, vibLfo;
    // The rates of the zone (Hz), which controllers add to at the control steps when
    // a slot moves them (ratesByController).
    double modLfoHz = 0.0, vibLfoHz = 0.0;
    bool ratesByController = false;
    double lfoStep (double hz) const;
    float modLfoPitch = 0.0f, modLfoCutoff = 0.0f, modLfoVolumeDb = 0.0f, vibLfoPitch = 0.0f;
    bool modLfoOn = false, vibLfoOn = false;

    // Controllers, smoothed at the control rate.
    float tuneSmoothed = 0.0f, cutoffSmoothed = 0.0f, vibratoSmoothed = 0.0f;
    bool firstControl = true;

    // Stereo width (KZoneRecord::stereoWidth, plus the controllers'): each output
    // channel its own times widthOwn plus the other's times widthOther.
    void setWidth (float width);
    bool stereo = false, widthOn = false;
    float widthBase = 1.0f, widthSmoothed = 0.0f, widthNow = 1.0f;
    float widthOwn = 1.0f, widthOther = 0.0f;

    // Pan and volume from the zone; the controllers add theirs.
    float zonePan = 0.0f, zoneVolumeGain = 1.0f;
    float lastGain = 1.0f, lastVolumeDb = 0.0f, lastPan = 0.0f;
    float lastVelocityGain = -1.0f;

    // The LFO's volume gain at the interval's start, and its step per sample across it.
    float volumeGain = 1.0f, volumeStep = 0.0f;

    // Filter: its design, the cutoff's fixed part (cents over cutoffBaseHz) and the
    // state of both channels.
    bool filterOn = false;
    KBiquad::Kind filterKind = KBiquad::lowPass;
    double filterQ = 0.7071, filterDamping = 1.0 / 0.7071, piOverRate = 0.0;
    double cutoffBaseHz = 0.0, cutoffFixedCents = 0.0, designedCents = 1.0e9, cutoffNow = 0.0;
    // Both channels go through the one-pole sections as one two-lane vector.
    typedef float Pair __attribute__ ((vector_size (8)));
    // The two-pole kinds run as a state-variable filter: two trapezoidal integrators,
    // whose response is the cookbook section's (the same bilinear transform of the
    // same prototype) but whose state is the integrators' rather than past inputs
    // and outputs, so that a cutoff that leaps (a fast envelope sweeping a resonant
    // filter open) moves the sound on instead of ringing. Per sample, with v = x - s2:
    // s1' = f s1 + a v, s2' = s2 + a s1 + b v, and the output mixes x, s1 + s1' (twice
    // the band-pass) and s2 + s2' (twice the low-pass). That is s' = A s + B x,
    // y = C s + D x; four samples on, s4 = A^4 s + sum A^(3-j) B x_j and
    // y_k = C A^k s + D x_k + sum over j < k of C A^(k-1-j) B x_j. The block of four
    // sits at positions 4m ... 4m + 3 of the interval; inputs of a block cut short wait
    // in blockIn (zeros after them), and its outputs so far come from the same sums.
    // Four lanes: left and right of two samples, or s1 and s2 of both channels.
    typedef float Quad __attribute__ ((vector_size (16)));
    bool stateVariable = false;
    Quad blockState {}; // s1 left, s1 right, s2 left, s2 right at the block's start
    float blockIn[8] {};
    // A design in the block's terms. Outputs of samples 0 and 1 and of 2 and 3: times
    // s1 and s2, and times the inputs (samples 2 and 3 take the last two inputs as 0
    // and 1 take the first two); the state four samples on: times s1 and s2, and times
    // the inputs.
    struct BlockDesign
    {
        Quad out01s1 {}, out01s2 {}, out23s1 {}, out23s2 {};
        Quad out01x[2] {}, out23x[2] {};
        Quad nextS1 {}, nextS2 {}, nextX[4] {};
    };
    // The design the interval ends on. A cutoff that moved by a cent or more at the
    // control step glides there from the last design in four steps (the blocks'
    // matrices each step the share of the way it has come), so that a sweep moves on
    // smoothly rather than in steps at the control rate: the steps of a quarter of the
    // way leave their sidebands as far down as a glide block by block does, at a
    // quarter of the cost.
    // The two designs: the current one, and the one before it (where a glide starts).
    // A new design takes the place of the older one, so nothing is copied.
    BlockDesign designs[2];
    uint8_t current = 0;
    const BlockDesign& design() const { return designs[current]; }
    const BlockDesign& designBefore() const { return designs[current ^ 1]; }
    bool gliding = false;
    // The glide's steps: this many blocks each, each step's design the share of the
    // way at its end (1/4 ... 4/4 of the interval).
    static constexpr int32_t blocksPerGlideStep = 4;
    static float glideShare (int32_t m)
    {
        constexpr int32_t steps = controlInterval / 4 / blocksPerGlideStep;
        return (float) (m / blocksPerGlideStep + 1) * (1.0f / (float) steps);
    }
    // The design of the block at interval position 4 m ... 4 m + 3.
    BlockDesign designOfBlock (int32_t m) const;
    void stepBlock (const BlockDesign& d, const float* in, float* out, bool advance);
    void stepBlocksAvx2 (const float* in, float* out, int32_t blocks, int32_t firstBlock, const float* levels,
                         const float* runGain, float* main);
    bool avx2 = false;
    // The one-pole kinds: the section in direct form I.
    Pair b0 { 1.0f, 1.0f }, b1 {}, b2 {}, a1 {}, a2 {};
    Pair x1 {}, x2 {}, y1 {}, y2 {};
};
} // namespace kse::voice
