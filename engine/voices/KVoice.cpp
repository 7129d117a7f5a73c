// The sample-playback voice: its state over a note (start, legato, release, steal,
// finish), its envelope and pitch, and the general step that renders one sample in
// every case; a run of samples goes to the voice's block run (KVoiceRuns.cpp) and
// falls back to the general step only where the run stops. Audio thread, except
// construction (while processing is suspended).

#include "KVoice.h"
#include "Conversions.h"
#include "EngineThread.h"
#include "KGroup.h"
#include "KInstrument.h"
#include "KVoiceCommon.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

using namespace kse::voice;

namespace
{
// The Normal curve in 1/300 steps.
constexpr uint16_t normalCurve[128] = {
    3, 7, 14, 20, 27, 33, 39, 45, 51, 56, 61, 67, 72, 77, 81, 86,
    91, 95, 100, 104, 108, 112, 116, 120, 124, 127, 131, 134, 138, 141, 145, 148,
    151, 154, 157, 160, 163, 166, 169, 171, 174, 177, 179, 182, 184, 187, 189, 192,
    194, 196, 198, 201, 203, 205, 207, 209, 211, 213, 215, 217, 219, 221, 222, 224,
    226, 228, 230, 231, 233, 235, 236, 238, 239, 241, 242, 244, 245, 247, 248, 250,
    251, 252, 254, 255, 256, 258, 259, 260, 262, 263, 264, 265, 266, 268, 269, 270,
    271, 272, 273, 274, 275, 276, 277, 279, 280, 281, 282, 283, 284, 285, 285, 286,
    287, 288, 289, 290, 291, 292, 293, 294, 294, 295, 296, 297, 298, 299, 299, 300,
};

struct CurveTables
{
    float values[3][128];
    CurveTables()
    {
        for (int v = 0; v < 128; ++v)
        {
            const int n = normalCurve[v];
            values[0][v] = (float) n / 300.0f;
            const double x = (v + 1) / 128.0;
            values[1][v] = v == 0 ? 0.0f : (float) (1.0 - std::sqrt (std::max (0.0, 1.0 - x * x)));
            values[2][v] = (float) v / 127.0f;
        }
    }
};

const CurveTables& curveTables()
{
    static const CurveTables tables;
    return tables;
}

// Semitones of pitch per key: 1, or the zone's own key tracking (cents per key) when
// it asks for one (a value that is not a number counts as 0, a fixed pitch).
float keyTrackOf (const KZone& zone)
{
    if ((zone.record.zoneFlags & KZoneFlags::PitchKeyTrack) == 0)
        return 1.0f;
    const float cents = zone.record.pitchKeyTrackCents;
    return std::isfinite (cents) ? std::clamp (cents, -1200.0f, 1200.0f) / 100.0f : 0.0f;
}

// The longest scratch run of a shaped voice: four control intervals.
constexpr int32_t shapedRunAhead = 4 * kse::voice::Shaper::controlInterval;

// Unit gains for the scratch runs of shaped voices.
struct UnitGains
{
    float values[2 * shapedRunAhead];
    constexpr UnitGains() : values {}
    {
        for (float& v : values)
            v = 1.0f;
    }
};
constexpr UnitGains unitGains {};

std::atomic<bool> fastPathsEnabled { true };
std::atomic<bool> avx2RunsEnabled { true };

// Whether the processor runs AVX2 code (a test of a bit the runtime filled in at
// start-up: nothing is asked of the system here, so the audio thread may call it).
bool processorHasAvx2()
{
#if KSE_VOICE_AVX2
    return __builtin_cpu_supports ("avx2");
#else
    return false;
#endif
}
// How far the velocity moves the zone's start on (KZoneRecord::sampleStartVelocityFrames),
// kept within the sample (a looping zone: before its loop's end) and within what the
// voice has to start from: a streaming voice three quarters of its preload (the rest
// is the time its first refill has), a purged zone half of the start it keeps.
int64_t velocityStartOffset (const KZone& z, uint8_t velocity, bool streamVoice, int64_t preloadFrames)
{
    const auto& r = z.record;
    if (! (r.sampleStartVelocityFrames > 0.0f) || velocity == 0) // a NaN as well
        return 0;
    const double wanted = std::min ((double) r.sampleStartVelocityFrames, 1.0e12) * (double) std::min<int> (velocity, 127) / 127.0;
    const auto start = (int64_t) std::min<uint64_t> (r.sampleStart, (uint64_t) 1 << 40);
    int64_t limit = (int64_t) std::min<uint64_t> (r.sampleEnd, (uint64_t) 1 << 40) - 1 - start;
    if (r.loopMode == KLoopMode::Loop && r.loopEnd > r.sampleStart)
        limit = std::min (limit, (int64_t) std::min<uint64_t> (r.loopEnd, (uint64_t) 1 << 40) - 1 - start);
    if (streamVoice)
        limit = std::min (limit, preloadFrames * 3 / 4);
    else if (z.residency() == KZone::Residency::purged)
        limit = std::min (limit, (z.purgeKeepFrames() - start) / 2);
    return std::clamp ((int64_t) wanted, (int64_t) 0, std::max<int64_t> (0, limit));
}
} // namespace

void KVoice::setFastPaths (bool enabled)
{
    fastPathsEnabled.store (enabled, std::memory_order_relaxed);
}

bool KVoice::fastPaths()
{
    return fastPathsEnabled.load (std::memory_order_relaxed);
}

void KVoice::setAvx2Runs (bool enabled)
{
    avx2RunsEnabled.store (enabled, std::memory_order_relaxed);
}

bool KVoice::avx2Runs()
{
    return avx2RunsEnabled.load (std::memory_order_relaxed) && processorHasAvx2();
}

float kse::velocityCurveValue (int curve, int velocity)
{
    const int table = (curve == 0 || curve == 2) ? curve : 1;
    return curveTables().values[table][velocity & 127];
}

// ------------------------------------------------------------------------------------
KVoice::KVoice (KInstrument* owner) : instrument (owner)
{
    curveTables();
}

bool KVoice::hasPlayableRate (const KZone& zone) const
{
    // A sample or engine rate of 0 (a file may say so) would make the pitch ratio
    // infinite or NaN: such a note does not start, rather than play at a made-up rate.
    const float engineRate = instrument != nullptr ? instrument->getSampleRate() : 0.0f;
    return zone.sourceSampleRate() > 0 && engineRate > 0.0f && std::isfinite (engineRate);
}

bool KVoice::start (KZone* zoneToPlay, uint8_t noteNumber, uint8_t velocity, uint8_t channelNumber)
{
    const float startGain = nextStartGain;
    nextStartGain = 1.0f;
    if (zoneToPlay == nullptr || instrument == nullptr || ! hasPlayableRate (*zoneToPlay))
        return false;
    if (stealing)
    {
        pendingZone = zoneToPlay;
        pendingNote = noteNumber;
        pendingVelocity = velocity;
        pendingChannel = channelNumber;
        pendingStartGain = startGain;
        return false;
    }

    previousLeft = previousRight = 0.0f;
    const KInstrumentRecord& settings = instrument->record;
    const float engineRate = instrument->getSampleRate();

    if (! isActive())
    {
        KZone& z = *zoneToPlay;
        playedZone = zoneToPlay;
        instrument->notePlaysZone (z);
        mono = z.mono;
        streaming = settings.diskStreaming != 0;
        sixteenBit = z.sixteenBit;
        preloadFrames = settings.preloadFrames;
        interpolation = settings.interpolation;
        takeZoneData();
        runsUseAvx2 = avx2Runs();

        // The velocity may move the start on (a stream voice's ring position follows).
        position = (double) z.record.sampleStart + (double) velocityStartOffset (z, velocity, isStreamVoice, preloadFrames);
        looping = z.record.loopMode == KLoopMode::Loop;
        loopStartFrame = (double) z.record.loopStart;
        loopEndFrame = (double) z.record.loopEnd;
        seamLoop = looping && z.record.loopEnd > z.record.loopStart;
        loopTurned = false;
        loopStartIndex = (int64_t) z.record.loopStart;
        loopEndIndex = (int64_t) z.record.loopEnd;
        sampleEndFrame = (double) z.record.sampleEnd;
        level = 0.0f;
        fast = false;
        increment = 1.0;
        released = false;
        inAttack = true;
        currentNote = startNote = noteNumber;
        startVelocity = velocity;
        startKeyDelta = instrument->noteKeyDelta;
        glideRatio = 1.0f;
        baseIncrement = (float) z.sourceSampleRate() / engineRate;

        // The zone's own velocity table, or the instrument's curve between its floor and
        // top cut; then the zone's crossfades (a factor of exactly 1 without any).
        const bool velocityTable = z.hasVelocityTable();
        if (velocityTable)
            velocityGain = z.tableVelocityGain (velocity);
        else
        {
            const float floorDb = (float) settings.velocityFloorDb;
            const float topDb = (float) settings.velocityTopCutDb;
            const float db = kse::velocityCurveValue (settings.velocityCurve, velocity) * std::abs (floorDb + topDb) + floorDb;
            velocityGain = kse::dbToGain (db);
        }
        velocityGain *= startGain;
        updateControllerState();
        leftGain = (double) (z.leftPanGain * z.volumeGain * velocityGain);
        rightGain = (double) (z.rightPanGain * z.volumeGain * velocityGain);

        const float groupTune = z.group != nullptr ? z.group->record.tuneSemitones : 0.0f;
        float semitones = (groupTune * 100.0f + z.record.tuneCents) / 100.0f;
        if (z.record.fixedPitch == 0)
            semitones += (float) ((int) noteNumber - z.record.rootKey) * keyTrackOf (z);
        baseIncrement = (float) (baseIncrement * kse::semitonesToRatio (semitones));

        if (z.record.ignoreVelocity != 0 && ! velocityTable)
            velocityGain = startGain;

        glideRatio = kse::semitonesToRatio ((float) (instrument->getLastNote() - (int) noteNumber) * keyTrackOf (z));
        glideTarget = 1.0f;
        startedInStep = pitchNow != nullptr;

        ++noteSerial;
        shaped = z.shaped;
        if (shaped)
        {
            shaper.start (z, noteNumber, velocity, engineRate, runsUseAvx2);
            kse::voice::Shaper::gainTargets (z, controllerState, velocityGain, leftGain, rightGain);
        }
    }
    else
    {
        // Legato: the sounding voice keeps its sample and glides to the new note.
        currentNote = noteNumber;
        glideTarget = kse::semitonesToRatio ((float) ((int) noteNumber - (int) startNote) * keyTrackOf (*playedZone));
    }

    const int mode = settings.voiceMode;
    glideTime = (mode == KVoiceMode::Mono || mode == KVoiceMode::Legato) ? settings.glideTime : 0.0f;
    if (glideTime > 0.0f)
        glideStep = (glideTarget - glideRatio) / (glideTime * engineRate / 1000.0f);
    else
        glideRatio = glideTarget;
    if (mode == KVoiceMode::Poly)
        glideRatio = glideTarget = 1.0f;

    updatePitch();
    // The increment just made has no modulation in it: the shaped path puts it back
    // at its next sample.
    if (shaped)
        shaper.pitchChanged = true;

    channelTag = channelNumber;
    active.store (true, std::memory_order_relaxed);
    offCoefficient = 0.0f;
    released = false;
    inAttack = true;
    sustained = false;
    return true;
}

void KVoice::updateControllerState()
{
    if (playedZone == nullptr)
        return;
    const KZone::NoteSources sources { startVelocity, startNote, instrument->channelPressure, instrument->keyPressure[currentNote & 127],
                                       startKeyDelta };
    controllerState = playedZone->controllerStateFor (instrument->controllers, sources);
}

void KVoice::updatePitch()
{
    float factor = (pitchNow != nullptr ? pitchNow->pitchFactor : instrument->getPitchFactor()) * glideRatio;
    if (instrument->record.lfoTarget == KLfoTarget::Pitch)
        factor *= pitchNow != nullptr ? pitchNow->lfoPitchRatio
                                      : kse::semitonesToRatio (instrument->lfo.value() * instrument->record.lfoDepth);
    increment = (float) (baseIncrement * factor);
}

bool KVoice::render (float& outLeft, float& outRight)
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    outLeft = outRight = 0.0f;
    if (! isActive())
        return false;
    const KInstrumentRecord& settings = instrument->record;
    const bool lfoOnPitch = settings.lfoTarget == KLfoTarget::Pitch;
    const PitchNow now { instrument->getPitchFactor(), instrument->isPitchGliding() || settings.lfoDepth > 0.0f,
                         lfoOnPitch ? kse::semitonesToRatio (instrument->lfo.value() * settings.lfoDepth) : 1.0f };
    if (shaped)
    {
        // A run of one sample, at unit gains, into sums of its own.
        const uint8_t repitch = now.repitch ? 1 : 0;
        float sums[2] = { 0.0f, 0.0f };
        KVoiceRun run;
        run.count = 1;
        run.pitchFactor = &now.pitchFactor;
        run.repitch = &repitch;
        run.anyRepitch = now.repitch;
        run.lfoPitchRatio = lfoOnPitch ? &now.lfoPitchRatio : nullptr;
        run.gain = unitGains.values;
        run.main = sums;
        renderShapedRun (run, 0);
        outLeft = sums[0];
        outRight = sums[1];
        return isActive();
    }
    return renderSample (now, outLeft, outRight);
}

bool KVoice::renderSample (const PitchNow& now, float& outLeft, float& outRight)
{
    outLeft = outRight = 0.0f;
    if (! isActive())
        return false;
    pitchNow = &now;
    startedInStep = false;

    // Locals, not the out parameters, so nothing has to go through memory.
    float left = 0.0f, right = 0.0f;
    if (isStreamVoice)
        static_cast<KDSVoice*> (this)->KDSVoice::interpolate (position, left, right);
    else
    {
        const StereoFrame frame = memoryFrameFunction (*this, position);
        left = frame.left;
        right = frame.right;
    }

    advanceEnvelope();
    left *= level;
    right *= level;

    leftGain = stepGainToward (leftGain, leftGainTarget());
    rightGain = stepGainToward (rightGain, rightGainTarget());
    left = (float) (left * leftGain);
    right = (float) (right * rightGain);

    if (glideTime > 0.0f)
    {
        glideRatio = stepGlideToward (glideRatio, glideStep, glideTarget);
        updatePitch();
    }
    else if (now.repitch)
        updatePitch();

    double p = position + increment;
    if (looping && p >= loopEndFrame)
    {
        p = loopStartFrame + (p - loopEndFrame);
        loopTurned = true;
    }
    position = p;
    // A stolen voice's pending note started in this step (inside the envelope's
    // finish): its position has just moved on from the sample start, and so does its
    // stream, whose step for this sample went to the note before.
    if (startedInStep && isStreamVoice && isActive())
        static_cast<KDSVoice*> (this)->advanceRing();
    startedInStep = false;
    if (p >= sampleEndFrame)
        finish();
    pitchNow = nullptr;

    outLeft = left;
    outRight = right;
    return isActive();
}

void KVoice::addToBuses (const KVoiceRun& run, int32_t k, float left, float right) const
{
    const float outLeft = left * run.gain[2 * k];
    const float outRight = right * run.gain[2 * k + 1];
    run.main[2 * k] += outLeft;
    run.main[2 * k + 1] += outRight;
    if (const int32_t bus = auxBusOf (playedZone != nullptr ? playedZone->group : nullptr, run.channelCount, run.channels); bus > 0)
    {
        run.channels[bus][run.offset + k] += outLeft;
        run.channels[bus + 1][run.offset + k] += outRight;
    }
}

double KVoice::leftGainTarget() const
{
    const KZone& z = *playedZone;
    return shaped ? shaper.leftTarget : (double) (z.volumeGain * z.leftPanGain * velocityGain);
}

double KVoice::rightGainTarget() const
{
    const KZone& z = *playedZone;
    return shaped ? shaper.rightTarget : (double) (z.volumeGain * z.rightPanGain * velocityGain);
}

void KVoice::renderRun (const KVoiceRun& run)
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    if (shaped)
        renderShapedRun (run, 0);
    else
        renderPlainRun (run, 0, true);
}

void KVoice::renderPlainRun (const KVoiceRun& run, int32_t k, bool followShaped)
{
    while (k < run.count && isActive())
    {
        if (runFunction != nullptr)
        {
            k = runFunction (*this, run, k);
            if (k >= run.count)
                break;
        }
        const PitchNow now { run.pitchFactor[k], run.repitch[k] != 0,
                             run.lfoPitchRatio != nullptr ? run.lfoPitchRatio[k] : 1.0f };
        float left, right;
        if (renderSample (now, left, right))
            addToBuses (run, k, left, right);
        ++k;
        // A stolen voice's pending note may have started in that step.
        if (followShaped && shaped)
        {
            renderShapedRun (run, k);
            return;
        }
    }
}

void KVoice::renderShapedRun (const KVoiceRun& run, int32_t k)
{
    using kse::voice::Shaper;
    constexpr int32_t most = Shaper::controlInterval;
    float scratch[2 * shapedRunAhead];
    float pitch[most];
    uint8_t repitch[most];
    while (k < run.count && isActive())
    {
        if (! shaped)
        {
            renderPlainRun (run, k, true);
            return;
        }
        if (released)
        {
            if (! shaper.inRelease())
                shaper.release (controllerState, stealing || fast);
            else if (stealing || fast)
                shaper.fastRelease();
        }
        if (shaper.controlLeft <= 0)
            shaper.control (*playedZone, controllerState, velocityGain);
        int32_t n = std::min (run.count - k, shaper.controlLeft);

        // The envelope's delay: silence, and the sample waits. A note released in its
        // delay never sounds.
        if (shaper.delayLeft > 0)
        {
            if (released)
            {
                finish();
                continue;
            }
            n = (int32_t) std::min<int64_t> (n, shaper.delayLeft);
            shaper.wait (n);
            k += n;
            continue;
        }

        // The sample at unit gains with the level held, its pitch times the shaper's
        // (the run's own pitch values where the shaper's ratio is 1 and has not moved).
        const float ratio = shaper.pitchRatio;
        const bool ownPitch = ratio == 1.0f && ! shaper.pitchChanged;
        // A looping voice (which the sample's end cannot stop) on a pitch the shaper
        // leaves alone renders the next control intervals of the run with this one:
        // the same samples, with less to set up.
        if (ownPitch && looping && seamLoop && shaper.pitchSettled (controllerState))
            n = std::min (run.count - k, n + shapedRunAhead - most);
        std::fill_n (scratch, 2 * n, 0.0f);
        KVoiceRun inner;
        if (ownPitch)
        {
            inner.pitchFactor = run.pitchFactor + k;
            inner.repitch = run.repitch + k;
            inner.anyRepitch = run.anyRepitch;
        }
        else
        {
            bool anyRepitch = false;
            if (! run.anyRepitch && glideTime <= 0.0f)
            {
                // No sample of the run re-pitches, and nothing glides: past the first
                // sample, no pitch value is read.
                // Four at a time (a plain fill goes one by one); n is at most `most`,
                // a multiple of four, so the last four stay within the array.
                static_assert (most % 4 == 0);
                typedef float Quad __attribute__ ((vector_size (16)));
                const float value = run.pitchFactor[k] * ratio;
                const Quad four { value, value, value, value };
                for (int32_t j = 0; j < n; j += 4)
                    __builtin_memcpy (pitch + j, &four, sizeof four);
                std::fill_n (repitch, n, uint8_t { 0 });
            }
            else
            {
                for (int32_t j = 0; j < n; ++j)
                {
                    pitch[j] = run.pitchFactor[k + j] * ratio;
                    repitch[j] = run.repitch[k + j];
                    anyRepitch = anyRepitch || repitch[j] != 0;
                }
            }
            if (shaper.pitchChanged)
            {
                repitch[0] = 1;
                anyRepitch = true;
                shaper.pitchChanged = false;
            }
            inner.pitchFactor = pitch;
            inner.repitch = repitch;
            inner.anyRepitch = anyRepitch;
        }
        inner.count = n;
        inner.lfoPitchRatio = run.lfoPitchRatio != nullptr ? run.lfoPitchRatio + k : nullptr;
        inner.gain = unitGains.values;
        inner.main = scratch;
        const uint32_t serial = noteSerial;
        if (inner.anyRepitch && ! run.anyRepitch && glideTime <= 0.0f)
        {
            // Only the first sample re-pitches, and a re-pitch moves the step after its
            // sample: the increment made before the run is the same one, and the whole
            // run may take the settled stretch.
            const PitchNow first { inner.pitchFactor[0], true, inner.lfoPitchRatio != nullptr ? inner.lfoPitchRatio[0] : 1.0f };
            const PitchNow* const was = pitchNow;
            pitchNow = &first;
            updatePitch();
            pitchNow = was;
            repitch[0] = 0;
            inner.anyRepitch = false;
        }
        renderPlainRun (inner, 0, false);
        // Should the voice have ended after all, the interval is shaped to its end as
        // any other, and no further.
        const bool playsOn = isActive() && serial == noteSerial;

        // Shaped one control interval after another.
        const int32_t bus = auxBusOf (playedZone != nullptr ? playedZone->group : nullptr, run.channelCount, run.channels);
        int32_t done = 0;
        while (done < n)
        {
            if (done > 0)
            {
                if (! playsOn)
                    break;
                if (shaper.controlLeft <= 0)
                    shaper.control (*playedZone, controllerState, velocityGain);
            }
            const int32_t m = std::min (n - done, shaper.controlLeft);
            const int32_t at = k + done;
            bool ended = false;
            const Shaper::Sums sums { run.gain + 2 * at, run.main + 2 * at, bus > 0 ? run.channels[bus] + run.offset + at : nullptr,
                                      bus > 0 ? run.channels[bus + 1] + run.offset + at : nullptr };
            const int32_t shapedNow = shaper.shape (scratch + 2 * done, m, ended, sums);
            shaper.controlLeft -= shapedNow;
            done += shapedNow;
            if (ended)
            {
                if (isActive() && serial == noteSerial)
                    finish();
                break;
            }
        }
        k += done;
    }
}

void KVoice::advanceEnvelope()
{
    const KZone& z = *playedZone;
    if (shaped)
    {
        // The shaper has the envelope: the level is 1 from the first sample on (as
        // an attack of no time), whatever the release.
        if (inAttack)
        {
            level = 1.0f;
            inAttack = false;
        }
        return;
    }
    if (released)
    {
        if (z.releaseCoefficient == 0.0f && offCoefficient == 0.0f)
            level = 0.0f;
        const float r = (stealing || fast) ? fastReleaseCoefficient
                        : offCoefficient > 0.0f     ? offCoefficient
                                                    : z.releaseCoefficient;
        level += (releaseAim - level) * r;
        if (level <= 0.0f)
            finish();
    }
    else if (inAttack)
    {
        level += (attackAim - level) * z.attackCoefficient;
        if (level > 1.0f)
        {
            level = 1.0f;
            inAttack = false;
        }
    }
    else if (z.decayCoefficient != 0.0f)
        level += (z.sustainGain - level) * z.decayCoefficient;
}

void KVoice::release()
{
    if (isActive())
        released = true;
}

void KVoice::fastRelease()
{
    if (isActive())
    {
        fast = true;
        released = true;
    }
}

void KVoice::offRelease (float coefficient)
{
    if (! isActive())
        return;
    if (! (coefficient > 0.0f) || fast || stealing)
    {
        fastRelease();
        return;
    }
    released = true;
    offCoefficient = coefficient;
    // The block runs release at the zone's rate; the general step reads this one.
    runFunction = nullptr;
}

void KVoice::takeZoneData()
{
    const KZone& z = *playedZone;
    floatFrames = z.floatSamples();
    int16Frames = z.int16Samples();
    lastFrame = z.dataFrameCount() - 1;
    // The direct paths read the data in the zone's own format; without it every
    // frame takes the checked path (which plays silence).
    const bool direct = (sixteenBit ? int16Frames != nullptr : floatFrames != nullptr) && fastPaths();
    memoryKernel = direct ? kernelFor (sixteenBit, mono, interpolation) : nullptr;
    memoryFrameFunction = direct ? memoryFrameFor (sixteenBit, mono, interpolation) : &KVoice::checkedMemoryFrame;
    runFunction = direct ? memoryRunFor (sixteenBit, mono, interpolation) : nullptr;
}

void KVoice::zoneDataChanged()
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    if (playedZone == nullptr)
        return;
    // An off-time release runs on the general step (see offRelease), and stays there.
    const bool onRun = runFunction != nullptr;
    takeZoneData();
    if (! onRun)
        runFunction = nullptr;
}

void KVoice::finish()
{
    active.store (false, std::memory_order_relaxed);
    fast = false;
    if (stealing)
    {
        stealing = false;
        if (pendingZone != nullptr)
        {
            KZone* next = pendingZone;
            pendingZone = nullptr;
            nextStartGain = pendingStartGain;
            start (next, pendingNote, pendingVelocity, pendingChannel);
        }
    }
}

void KVoice::steal()
{
    if (stealing)
        finish();
    else
    {
        stealing = true;
        release();
    }
}

void KVoice::clearPending()
{
    stealing = false;
    pendingZone = nullptr;
}

bool KVoice::isPendingFor (uint8_t noteNumber, uint8_t channelNumber) const
{
    return stealing && noteNumber == pendingNote && (channelNumber == pendingChannel || pendingChannel == 0);
}

void KVoice::frameAt (int64_t index, float& left, float& right, bool)
{
    if (playedZone != nullptr)
        playedZone->frameAt (index, left, right);
    else
        left = right = 0.0f;
}

void KVoice::interpolate (double at, float& left, float& right)
{
    interpolateMemory (at, left, right);
}
