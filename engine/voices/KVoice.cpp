#include "KVoice.h"
#include "Conversions.h"
#include "EngineThread.h"
#include "KGroup.h"
#include "KInstrument.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace
{
// A zone gain moves toward its target by at most 0.01 a sample, so that changes of
// velocity, volume or pan never click.
inline double stepGainToward (double gain, double target)
{
    if (gain == target)
        return gain;
    if (std::abs (gain - target) <= 0.01)
        return target;
    return gain + (gain < target ? 0.01 : -0.01);
}

// The first channel of a group's aux bus, or 0 when the group plays on Main only.
// The output number comes from a file or a host's state block: it is checked before
// it is doubled, so no value can overflow into a bus.
inline int32_t auxBusOf (const KGroup* group, int32_t channelCount, float* const* channels)
{
    if (group == nullptr)
        return 0;
    const int32_t output = group->record.output;
    if (output < 1 || output >= channelCount / 2)
        return 0;
    const int32_t bus = 2 * output;
    return channels[bus] != nullptr && channels[bus + 1] != nullptr ? bus : 0;
}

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

// How many samples of a steady step certainly keep a position below a limit: the
// first sample is `room` away from it, each step takes `increment`. The margin covers
// the rounding of repeated additions (far below a thousandth of a frame over a chunk).
constexpr double clearMargin = 1.0e-3;
inline int32_t clearCount (double room, double increment, int32_t most)
{
    if (! (increment > 0.0) || ! (room > clearMargin))
        return 0;
    const double steps = std::floor ((room - clearMargin) / increment) + 1.0;
    return steps < (double) most ? (int32_t) steps : most;
}

// Fast release: a time constant of about 44 samples.
constexpr float fastReleaseCoefficient = 0.02242f;
// The attack aims above 1 and the release below 0 so that both reach their end in
// about one time constant (1 - e^-1 of the distance): 100/63 and 1 - 100/63.
constexpr float attackAim = 1.5873016f;
constexpr float releaseAim = -0.5873016f;

// The source frame that follows `frames` stream frames starting at `from`, the way
// the zone's stream read continues (loops unrolled).
uint64_t streamFrameAfter (const KZone& zone, uint64_t from, int64_t frames)
{
    const auto& r = zone.record;
    if (r.loopMode > 1 && (int64_t) r.loopEnd < (int64_t) from + frames && r.loopEnd > r.loopStart)
    {
        const int64_t loopLength = (int64_t) (r.loopEnd - r.loopStart);
        const int64_t head = std::max<int64_t> (0, (int64_t) r.loopEnd - (int64_t) from);
        return r.loopStart + (uint64_t) ((frames - head) % loopLength);
    }
    return from + (uint64_t) frames;
}
} // namespace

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
    if (zoneToPlay == nullptr || instrument == nullptr || ! hasPlayableRate (*zoneToPlay))
        return false;
    if (stealing)
    {
        pendingZone = zoneToPlay;
        pendingNote = noteNumber;
        pendingVelocity = velocity;
        pendingChannel = channelNumber;
        return false;
    }

    previousLeft = previousRight = 0.0f;
    const KInstrumentRecord& settings = instrument->record;
    const float engineRate = instrument->getSampleRate();

    if (! isActive())
    {
        KZone& z = *zoneToPlay;
        playedZone = zoneToPlay;
        mono = z.mono;
        streaming = settings.diskStreaming != 0;
        sixteenBit = z.sixteenBit;
        preloadFrames = settings.preloadFrames;
        interpolation = settings.interpolation;
        floatFrames = z.floatSamples();
        int16Frames = z.int16Samples();
        lastFrame = z.dataFrameCount() - 1;
        // The direct paths read the data in the zone's own format; without it every
        // frame takes the checked path (which plays silence).
        const bool haveData = sixteenBit ? int16Frames != nullptr : floatFrames != nullptr;
        memoryKernel = haveData ? kernelFor (sixteenBit, mono, interpolation) : nullptr;
        memoryFrameFunction = haveData ? memoryFrameFor (sixteenBit, mono, interpolation) : &KVoice::checkedMemoryFrame;
        runFunction = haveData ? memoryRunFor (sixteenBit, mono, interpolation) : nullptr;

        position = (double) z.record.sampleStart;
        looping = z.record.loopMode == KLoopMode::Loop;
        loopStartFrame = (double) z.record.loopStart;
        loopEndFrame = (double) z.record.loopEnd;
        sampleEndFrame = (double) z.record.sampleEnd;
        level = 0.0f;
        fast = false;
        increment = 1.0;
        released = false;
        inAttack = true;
        currentNote = startNote = noteNumber;
        glideRatio = 1.0f;
        baseIncrement = (float) z.sourceSampleRate() / engineRate;

        const float floorDb = (float) settings.velocityFloorDb;
        const float topDb = (float) settings.velocityTopCutDb;
        const float db = kse::velocityCurveValue (settings.velocityCurve, velocity) * std::abs (floorDb + topDb) + floorDb;
        velocityGain = kse::dbToGain (db);
        leftGain = (double) (z.leftPanGain * z.volumeGain * velocityGain);
        rightGain = (double) (z.rightPanGain * z.volumeGain * velocityGain);

        const float groupTune = z.group != nullptr ? z.group->record.tuneSemitones : 0.0f;
        float semitones = (groupTune * 100.0f + z.record.tuneCents) / 100.0f;
        if (z.record.fixedPitch == 0)
            semitones += (float) ((int) noteNumber - z.record.rootKey);
        baseIncrement = (float) (baseIncrement * kse::semitonesToRatio (semitones));

        if (z.record.ignoreVelocity != 0)
            velocityGain = 1.0f;

        glideRatio = kse::semitonesToRatio ((float) (instrument->getLastNote() - (int) noteNumber));
        glideTarget = 1.0f;
    }
    else
    {
        // Legato: the sounding voice keeps its sample and glides to the new note.
        currentNote = noteNumber;
        glideTarget = kse::semitonesToRatio ((float) ((int) noteNumber - (int) startNote));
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

    channelTag = channelNumber;
    active.store (true, std::memory_order_relaxed);
    released = false;
    inAttack = true;
    sustained = false;
    return true;
}

void KVoice::updatePitch()
{
    float factor = (pitchNow != nullptr ? pitchNow->pitchFactor : instrument->getPitchFactor()) * glideRatio;
    if (instrument->record.lfoTarget == KLfoTarget::Pitch)
        factor *= pitchNow != nullptr ? pitchNow->lfoPitchRatio
                                      : kse::semitonesToRatio (instrument->lfo.value() * instrument->record.lfoDepth);
    increment = (float) (baseIncrement * factor);
}

namespace
{
// The four frames around i straight from the data (1 <= i and i + 2 <= last frame).
template <typename Sample, bool Mono>
inline void neighbours (const Sample* data, int64_t i, float (&l)[4], float (&r)[4])
{
    constexpr float scale = std::is_same_v<Sample, int16_t> ? 1.0f / 32768.0f : 1.0f;
    constexpr int channels = Mono ? 1 : 2;
    const Sample* p = data + (i - 1) * channels;
    for (int k = 0; k < 4; ++k)
    {
        l[k] = (float) p[k * channels] * scale;
        r[k] = Mono ? l[k] : (float) p[k * channels + 1] * scale;
    }
}
} // namespace

namespace
{
template <int Mode, typename T, typename F = float>
inline T interpolateBy (F t, T x0, T x1, T x2, T x3)
{
    if constexpr (Mode == 0)
        return kse::interpolateLinear<T, F> (t, x0, x1, x2, x3);
    else if constexpr (Mode == 1)
        return kse::interpolateHermite<T, F> (t, x0, x1, x2, x3);
    else
        return kse::interpolateOptimal<T, F> (t, x0, x1, x2, x3);
}

#if defined(__SSE2__)
typedef float Float4 __attribute__ ((vector_size (16)));

// Four stereo frames are eight consecutive values: loaded, converted and scaled as
// vectors, lane by lane exactly as single values would be; frames 0 and 1 in `a`,
// frames 2 and 3 in `b`.
template <typename Sample>
inline void loadFourFrames (const Sample* p, __m128& a, __m128& b)
{
    if constexpr (std::is_same_v<Sample, int16_t>)
    {
        const __m128i raw = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (p));
        const __m128 s = _mm_set1_ps (1.0f / 32768.0f);
        a = _mm_mul_ps (_mm_cvtepi32_ps (_mm_srai_epi32 (_mm_unpacklo_epi16 (raw, raw), 16)), s);
        b = _mm_mul_ps (_mm_cvtepi32_ps (_mm_srai_epi32 (_mm_unpackhi_epi16 (raw, raw), 16)), s);
    }
    else
    {
        a = _mm_loadu_ps (p);
        b = _mm_loadu_ps (p + 4);
    }
}

// Two output samples of a stereo voice in one vector: left and right of the frame at
// i0 + t0 in the low lanes, of the frame at i1 + t1 in the high lanes (the fractions
// as t0, t0, t1, t1). Every lane goes
// through the same operations as in frameKernel (or is the frame itself, as exactFrame
// gives it, at a whole position).
template <typename Sample, int Mode>
inline __m128 framePair (const void* data, int64_t i0, int64_t i1, __m128 fractions)
{
    __m128 a0, b0, a1, b1;
    loadFourFrames (static_cast<const Sample*> (data) + (i0 - 1) * 2, a0, b0);
    loadFourFrames (static_cast<const Sample*> (data) + (i1 - 1) * 2, a1, b1);
    const Float4 x0 = (Float4) _mm_movelh_ps (a0, a1);
    const Float4 x1 = (Float4) _mm_movehl_ps (a1, a0);
    const Float4 x2 = (Float4) _mm_movelh_ps (b0, b1);
    const Float4 x3 = (Float4) _mm_movehl_ps (b1, b0);
    const Float4 t = (Float4) fractions;
    const __m128 y = (__m128) interpolateBy<Mode> (t, x0, x1, x2, x3);
    // At a whole position the frame itself, as the checked fetch reads it.
    const __m128 whole = _mm_cmpeq_ps ((__m128) t, _mm_setzero_ps());
    return _mm_or_ps (_mm_and_ps (whole, (__m128) x1), _mm_andnot_ps (whole, y));
}

template <typename Sample, int Mode>
inline __m128 framePair (const void* data, int64_t i0, float t0, int64_t i1, float t1)
{
    return framePair<Sample, Mode> (data, i0, i1, _mm_set_ps (t1, t1, t0, t0));
}
#endif

// The four frames i - 1 ... i + 2 straight from the data, interpolated; a stereo frame
// runs both channels as one vector.
template <typename Sample, bool Mono, int Mode>
KVoice::StereoFrame frameKernel (const void* data, int64_t i, float t)
{
    constexpr float scale = std::is_same_v<Sample, int16_t> ? 1.0f / 32768.0f : 1.0f;
    if constexpr (Mono)
    {
        const Sample* p = static_cast<const Sample*> (data) + (i - 1);
        const float y = interpolateBy<Mode> (t, (float) p[0] * scale, (float) p[1] * scale, (float) p[2] * scale,
                                             (float) p[3] * scale);
        return { y, y };
    }
    else
    {
        const Sample* p = static_cast<const Sample*> (data) + (i - 1) * 2;
#if defined(__SSE2__)
        // Each frame sits in the low two lanes of a four-lane vector (the upper lanes
        // carry a copy along and are ignored).
        __m128 a, b;
        loadFourFrames (p, a, b);
        const Float4 y = interpolateBy<Mode> (t, (Float4) a, (Float4) _mm_movehl_ps (a, a), (Float4) b, (Float4) _mm_movehl_ps (b, b));
        return { y[0], y[1] };
#else
        const auto frame = [p] (int k) { return kse::StereoPair { (float) p[2 * k] * scale, (float) p[2 * k + 1] * scale }; };
        const kse::StereoPair y = interpolateBy<Mode> (t, frame (0), frame (1), frame (2), frame (3));
        return { y[0], y[1] };
#endif
    }
}

// The frame at a whole position, as the checked fetch gives it.
template <typename Sample, bool Mono>
inline KVoice::StereoFrame exactFrame (const void* data, int64_t i)
{
    const Sample* p = static_cast<const Sample*> (data) + i * (Mono ? 1 : 2);
    if constexpr (std::is_same_v<Sample, int16_t>)
    {
        const float left = p[0] * (1.0f / 32768.0f);
        return { left, Mono ? left : p[1] * (1.0f / 32768.0f) };
    }
    else
        return { p[0], Mono ? p[0] : p[1] };
}

template <typename Sample, bool Mono>
KVoice::FrameKernel kernelByMode (int mode)
{
    switch (mode)
    {
        case 0: return &frameKernel<Sample, Mono, 0>;
        case 1: return &frameKernel<Sample, Mono, 1>;
        case 2: return &frameKernel<Sample, Mono, 2>;
        default: return nullptr;
    }
}
} // namespace

KVoice::FrameKernel KVoice::kernelFor (bool sixteenBitData, bool monoData, int mode)
{
    if (sixteenBitData)
        return monoData ? kernelByMode<int16_t, true> (mode) : kernelByMode<int16_t, false> (mode);
    return monoData ? kernelByMode<float, true> (mode) : kernelByMode<float, false> (mode);
}

template <typename Sample, bool Mono, int Mode>
KVoice::StereoFrame KVoice::directMemoryFrame (const KVoice& voice, double at)
{
    // The same position arithmetic as memoryFrame; only the common case (all four
    // neighbours inside the data, a fractional position) skips its checks.
    const float p = (float) at;
    const int64_t i = (int64_t) p;
    const float t = (float) (p - (float) i);
    if (t != 0.0f && i >= 1 && i + 2 <= voice.lastFrame) [[likely]]
    {
        const void* data = std::is_same_v<Sample, int16_t> ? (const void*) voice.int16Frames : (const void*) voice.floatFrames;
        return frameKernel<Sample, Mono, Mode> (data, i, t);
    }
    return voice.memoryFrame (at);
}

KVoice::StereoFrame KVoice::checkedMemoryFrame (const KVoice& voice, double at)
{
    return voice.memoryFrame (at);
}

KVoice::MemoryFrameFunction KVoice::memoryFrameFor (bool sixteenBitData, bool monoData, int mode)
{
    if (mode < 0 || mode > 2)
        return &KVoice::checkedMemoryFrame;
    static constexpr MemoryFrameFunction table[2][2][3] = {
        { { &directMemoryFrame<float, false, 0>, &directMemoryFrame<float, false, 1>, &directMemoryFrame<float, false, 2> },
          { &directMemoryFrame<float, true, 0>, &directMemoryFrame<float, true, 1>, &directMemoryFrame<float, true, 2> } },
        { { &directMemoryFrame<int16_t, false, 0>, &directMemoryFrame<int16_t, false, 1>, &directMemoryFrame<int16_t, false, 2> },
          { &directMemoryFrame<int16_t, true, 0>, &directMemoryFrame<int16_t, true, 1>, &directMemoryFrame<int16_t, true, 2> } },
    };
    return table[sixteenBitData ? 1 : 0][monoData ? 1 : 0][mode];
}

KVoice::StereoFrame KVoice::memoryFrame (double at) const
{
    float left = 0.0f, right = 0.0f;
    // The position is taken in single precision: beyond 2^24 frames it rounds to
    // whole frames.
    const float p = (float) at;
    const int64_t i = (int64_t) p;
    const float t = (float) (p - (float) i);
    if (lastFrame < 0)
        return { 0.0f, 0.0f };

    float l[4], r[4];
    if (t != 0.0f && i >= 1 && i + 2 <= lastFrame)
    {
        // The common case: all four neighbours inside the data.
        if (sixteenBit && int16Frames != nullptr)
        {
            if (mono)
                neighbours<int16_t, true> (int16Frames, i, l, r);
            else
                neighbours<int16_t, false> (int16Frames, i, l, r);
        }
        else if (floatFrames != nullptr)
        {
            if (mono)
                neighbours<float, true> (floatFrames, i, l, r);
            else
                neighbours<float, false> (floatFrames, i, l, r);
        }
        else
            return { 0.0f, 0.0f };
        left = kse::interpolate (interpolation, t, l[0], l[1], l[2], l[3]);
        right = mono ? left : kse::interpolate (interpolation, t, r[0], r[1], r[2], r[3]);
        return { left, right };
    }

    const int channels = mono ? 1 : 2;
    auto fetch = [&] (int64_t index, int k)
    {
        const int64_t at = std::clamp<int64_t> (index, 0, lastFrame) * channels;
        if (int16Frames != nullptr && sixteenBit)
        {
            l[k] = int16Frames[at] * (1.0f / 32768.0f);
            r[k] = mono ? l[k] : int16Frames[at + 1] * (1.0f / 32768.0f);
        }
        else if (floatFrames != nullptr)
        {
            l[k] = floatFrames[at];
            r[k] = mono ? l[k] : floatFrames[at + 1];
        }
        else
            l[k] = r[k] = 0.0f;
    };

    if (t == 0.0f)
    {
        fetch (i, 1);
        return { l[1], r[1] };
    }
    if (i - 1 < 0)
        l[0] = r[0] = 0.0f;
    else
        fetch (i - 1, 0);
    fetch (i, 1);
    fetch (i + 1, 2);
    fetch (i + 2, 3);
    left = kse::interpolate (interpolation, t, l[0], l[1], l[2], l[3]);
    right = mono ? left : kse::interpolate (interpolation, t, r[0], r[1], r[2], r[3]);
    return { left, right };
}

void KVoice::interpolateMemory (double at, float& left, float& right)
{
    const StereoFrame frame = memoryFrame (at);
    left = frame.left;
    right = frame.right;
}

bool KVoice::render (float& outLeft, float& outRight)
{
    outLeft = outRight = 0.0f;
    if (! isActive())
        return false;
    const KInstrumentRecord& settings = instrument->record;
    const bool lfoOnPitch = settings.lfoTarget == KLfoTarget::Pitch;
    const PitchNow now { instrument->getPitchFactor(), instrument->isPitchGliding() || settings.lfoDepth > 0.0f,
                         lfoOnPitch ? kse::semitonesToRatio (instrument->lfo.value() * settings.lfoDepth) : 1.0f };
    return renderSample (now, outLeft, outRight);
}

bool KVoice::renderSample (const PitchNow& now, float& outLeft, float& outRight)
{
    outLeft = outRight = 0.0f;
    if (! isActive())
        return false;
    pitchNow = &now;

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

    const KZone& z = *playedZone;
    const double leftTarget = (double) (z.volumeGain * z.leftPanGain * velocityGain);
    const double rightTarget = (double) (z.volumeGain * z.rightPanGain * velocityGain);
    leftGain = stepGainToward (leftGain, leftTarget);
    rightGain = stepGainToward (rightGain, rightTarget);
    left = (float) (left * leftGain);
    right = (float) (right * rightGain);

    if (glideTime > 0.0f)
    {
        if (std::abs (glideStep) > std::abs (glideTarget - glideRatio))
            glideRatio = glideTarget;
        else
            glideRatio += glideStep;
        updatePitch();
    }
    else if (now.repitch)
        updatePitch();

    double p = position + increment;
    if (looping && p >= loopEndFrame)
        p = loopStartFrame + (p - loopEndFrame);
    position = p;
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

void KVoice::renderRun (const KVoiceRun& run)
{
    int32_t k = 0;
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
    }
}

// The ordinary samples of a run: the same steps as renderSample, in the same order and
// precision, with the voice's state in locals and everything that cannot change within
// a run (zone envelope rates, gain targets, loop points, glide step, the aux bus) read
// once. A sample that would end the note (release faded out, sample end) or that the
// source cannot give directly stops the loop before anything of it is kept.
//
// A settled voice (the usual state of a held note) renders the stretch of samples that
// certainly stays clear of the data's edges, the loop and sample end and the stream
// half's end straight into the sums, without any check. Otherwise the samples go in
// chunks: first the bookkeeping of each sample with every check (where it reads, its
// level and gains), then the frames and their way into the sums. Stereo frames go two
// output samples to a vector; lane by lane the arithmetic is that of a single sample.
template <typename Sample, bool Mono, int Mode, typename Source>
int32_t KVoice::runOrdinarySamples (KVoice& v, const KVoiceRun& run, int32_t k, Source& source)
{
    const KZone& z = *v.playedZone;
    const double leftTarget = (double) (z.volumeGain * z.leftPanGain * v.velocityGain);
    const double rightTarget = (double) (z.volumeGain * z.rightPanGain * v.velocityGain);
    const bool released = v.released;
    const bool releaseFromZero = z.releaseCoefficient == 0.0f;
    const float releaseRate = (v.stealing || v.fast) ? fastReleaseCoefficient : z.releaseCoefficient;
    const float attackRate = z.attackCoefficient;
    const float decayRate = z.decayCoefficient;
    const float sustainGain = z.sustainGain;
    const bool glides = v.glideTime > 0.0f;
    const float glideStep = v.glideStep, glideTarget = v.glideTarget;
    const double baseIncrement = v.baseIncrement;
    const bool looping = v.looping;
    const double loopStart = v.loopStartFrame, loopEnd = v.loopEndFrame, sampleEnd = v.sampleEndFrame;
    const float* const pitchFactor = run.pitchFactor;
    const uint8_t* const repitch = run.repitch;
    const float* const lfoPitchRatio = run.lfoPitchRatio;
    const float* const runGain = run.gain;
    float* const mainSum = run.main;
    float* auxLeft = nullptr;
    float* auxRight = nullptr;
    if (const int32_t bus = auxBusOf (z.group, run.channelCount, run.channels); bus > 0)
    {
        auxLeft = run.channels[bus] + run.offset;
        auxRight = run.channels[bus + 1] + run.offset;
    }
    const void* const data = source.data;

    double position = v.position, increment = v.increment;
    double leftGain = v.leftGain, rightGain = v.rightGain;
    float level = v.level, glideRatio = v.glideRatio;
    bool inAttack = v.inAttack;
    const int32_t count = run.count;

    // A prepared sample's frame, times its level and gains, into the sums.
    const auto addOne = [&] (int32_t at, int64_t i, float t, float sampleLevel, double sampleLeftGain, double sampleRightGain)
    {
        const StereoFrame frame = t == 0.0f ? exactFrame<Sample, Mono> (data, i) : frameKernel<Sample, Mono, Mode> (data, i, t);
        float left = frame.left * sampleLevel;
        float right = frame.right * sampleLevel;
        left = (float) (left * sampleLeftGain);
        right = (float) (right * sampleRightGain);
        const float outLeft = left * runGain[2 * at];
        const float outRight = right * runGain[2 * at + 1];
        mainSum[2 * at] += outLeft;
        mainSum[2 * at + 1] += outRight;
        if (auxLeft != nullptr)
        {
            auxLeft[at] += outLeft;
            auxRight[at] += outRight;
        }
    };
#if defined(__SSE2__)
    // Two prepared samples (at, at + 1) of a stereo voice as one vector, lane by lane
    // the arithmetic of addOne.
    const auto addPair = [&] (int32_t at, __m128 y, __m128 pairLevels, __m128d gains0, __m128d gains1)
    {
        y = _mm_mul_ps (y, pairLevels);
        const __m128d low = _mm_mul_pd (_mm_cvtps_pd (y), gains0);
        const __m128d high = _mm_mul_pd (_mm_cvtps_pd (_mm_movehl_ps (y, y)), gains1);
        y = _mm_movelh_ps (_mm_cvtpd_ps (low), _mm_cvtpd_ps (high));
        y = _mm_mul_ps (y, _mm_loadu_ps (runGain + 2 * at));
        _mm_storeu_ps (mainSum + 2 * at, _mm_add_ps (_mm_loadu_ps (mainSum + 2 * at), y));
        if (auxLeft != nullptr)
        {
            float out[4];
            _mm_storeu_ps (out, y);
            auxLeft[at] += out[0];
            auxRight[at] += out[1];
            auxLeft[at + 1] += out[2];
            auxRight[at + 1] += out[3];
        }
    };
#endif

    constexpr int32_t chunk = 32;
    int64_t frameIndex[chunk];
    float fraction[chunk];
    float levels[chunk];
    double gains[2 * chunk];
    bool stopped = false;
    while (k < count && ! stopped)
    {
        // Settled: past the attack, not released, not gliding, gains at their targets
        // and no pitch change in the run; then only the decay and the position move,
        // and the steps that would leave the values as they are are skipped.
        const bool settled = ! released && ! inAttack && ! glides && ! run.anyRepitch && leftGain == leftTarget
                             && rightGain == rightTarget;
        if (settled)
        {
            // The samples that certainly stay clear of the data's edges, of the loop
            // and sample end (and of a stream half's end) go straight into the sums.
            int32_t clear = source.clearSamples (position, increment, count - k);
            if (clear > 0)
            {
                const double stepLimit = looping ? std::min (loopEnd, sampleEnd) : sampleEnd;
                clear = clearCount (stepLimit - position - increment, increment, clear);
            }
            if (clear > 0)
            {
                const int32_t end = k + clear;
#if defined(__SSE2__)
                if constexpr (! Mono)
                {
                    const __m128d settledGains = _mm_set_pd (rightGain, leftGain);
                    if (decayRate != 0.0f)
                        for (; k + 1 < end; k += 2)
                        {
                            int64_t i0, i1;
                            __m128 t;
                            const double next = position + increment;
                            source.locateClearPair (position, next, increment, i0, i1, t);
                            position = next + increment;
                            level += (sustainGain - level) * decayRate;
                            const float level0 = level;
                            level += (sustainGain - level) * decayRate;
                            addPair (k, framePair<Sample, Mode> (data, i0, i1, t), _mm_set_ps (level, level, level0, level0),
                                     settledGains, settledGains);
                        }
                    else
                    {
                        const __m128 settledLevels = _mm_set1_ps (level);
                        for (; k + 1 < end; k += 2)
                        {
                            int64_t i0, i1;
                            __m128 t;
                            const double next = position + increment;
                            source.locateClearPair (position, next, increment, i0, i1, t);
                            position = next + increment;
                            addPair (k, framePair<Sample, Mode> (data, i0, i1, t), settledLevels, settledGains, settledGains);
                        }
                    }
                }
#endif
                for (; k < end; ++k)
                {
                    int64_t i;
                    float t;
                    source.locateClear (position, increment, i, t);
                    if (decayRate != 0.0f)
                        level += (sustainGain - level) * decayRate;
                    position = position + increment;
                    addOne (k, i, t, level, leftGain, rightGain);
                }
                continue;
            }
        }

        // A chunk of samples with every check: a settled voice takes one (a loop turn,
        // an edge) and looks for a clear stretch again; the others take up to a chunk.
        const int32_t limit = settled ? 1 : std::min (count - k, chunk);
        int32_t m = 0;
        if (settled)
        {
            int64_t i;
            float t;
            if (source.locate (position, increment, i, t))
            {
                float newLevel = level;
                if (decayRate != 0.0f)
                    newLevel += (sustainGain - newLevel) * decayRate;
                double p = position + increment;
                if (looping && p >= loopEnd)
                    p = loopStart + (p - loopEnd);
                if (! (p >= sampleEnd))
                {
                    source.commit();
                    position = p;
                    level = newLevel;
                    frameIndex[0] = i;
                    fraction[0] = t;
                    levels[0] = newLevel;
                    gains[0] = leftGain;
                    gains[1] = rightGain;
                    m = 1;
                }
            }
        }
        else
        {
            for (; m < limit; ++m)
            {
                const int32_t at = k + m;
                int64_t i;
                float t;
                if (! source.locate (position, increment, i, t))
                    break;

                float newLevel = level;
                bool attacking = inAttack;
                if (released)
                {
                    if (releaseFromZero)
                        newLevel = 0.0f;
                    newLevel += (releaseAim - newLevel) * releaseRate;
                    if (newLevel <= 0.0f)
                        break;
                }
                else if (attacking)
                {
                    newLevel += (attackAim - newLevel) * attackRate;
                    if (newLevel > 1.0f)
                    {
                        newLevel = 1.0f;
                        attacking = false;
                    }
                }
                else if (decayRate != 0.0f)
                    newLevel += (sustainGain - newLevel) * decayRate;

                const double newLeftGain = stepGainToward (leftGain, leftTarget);
                const double newRightGain = stepGainToward (rightGain, rightTarget);

                float newGlideRatio = glideRatio;
                double newIncrement = increment;
                bool pitchMoves = repitch[at] != 0;
                if (glides)
                {
                    if (std::abs (glideStep) > std::abs (glideTarget - newGlideRatio))
                        newGlideRatio = glideTarget;
                    else
                        newGlideRatio += glideStep;
                    pitchMoves = true;
                }
                if (pitchMoves)
                {
                    float factor = pitchFactor[at] * newGlideRatio;
                    if (lfoPitchRatio != nullptr)
                        factor *= lfoPitchRatio[at];
                    newIncrement = (float) (baseIncrement * factor);
                }

                double p = position + newIncrement;
                if (looping && p >= loopEnd)
                    p = loopStart + (p - loopEnd);
                if (p >= sampleEnd)
                    break;

                source.commit();
                position = p;
                increment = newIncrement;
                glideRatio = newGlideRatio;
                leftGain = newLeftGain;
                rightGain = newRightGain;
                level = newLevel;
                inAttack = attacking;
                frameIndex[m] = i;
                fraction[m] = t;
                levels[m] = newLevel;
                gains[2 * m] = newLeftGain;
                gains[2 * m + 1] = newRightGain;
            }
        }
        stopped = m < limit;

        // The frames of the samples just prepared, and their way into the sums.
        int32_t n = 0;
#if defined(__SSE2__)
        if constexpr (! Mono)
            for (; n + 1 < m; n += 2)
                addPair (k + n, framePair<Sample, Mode> (data, frameIndex[n], fraction[n], frameIndex[n + 1], fraction[n + 1]),
                         _mm_set_ps (levels[n + 1], levels[n + 1], levels[n], levels[n]), _mm_loadu_pd (gains + 2 * n),
                         _mm_loadu_pd (gains + 2 * n + 2));
#endif
        for (; n < m; ++n)
            addOne (k + n, frameIndex[n], fraction[n], levels[n], gains[2 * n], gains[2 * n + 1]);
        k += m;
    }
    v.position = position;
    v.increment = increment;
    v.glideRatio = glideRatio;
    v.leftGain = leftGain;
    v.rightGain = rightGain;
    v.level = level;
    v.inAttack = inAttack;
    return k;
}

template <typename Sample, bool Mono, int Mode>
int32_t KVoice::memoryRun (KVoice& voice, const KVoiceRun& run, int32_t from)
{
    // As directMemoryFrame: the kernel for a fractional position with all four
    // neighbours inside the data, the frame itself at a whole position (as the checked
    // fetch reads it); the edges of the data take the general step.
    struct Source
    {
        const void* data;
        int64_t lastFrame;
        bool locate (double at, double, int64_t& i, float& t) const
        {
            const float p = (float) at;
            i = (int64_t) p;
            t = (float) (p - (float) i);
            return i >= 1 && i + 2 <= lastFrame;
        }
        void commit() const {}
        // Positions from 1 up to lastFrame - 2 (a whole number that single precision
        // holds exactly, so the rounded position cannot pass it) read inside the data.
        int32_t clearSamples (double at, double increment, int32_t most) const
        {
            if (! (at >= 1.0) || lastFrame - 2 > (1 << 24))
                return 0;
            return clearCount ((double) (lastFrame - 2) - at, increment, most);
        }
        void locateClear (double at, double increment, int64_t& i, float& t) const
        {
            locate (at, increment, i, t);
        }
#if defined(__SSE2__)
        // locate for two positions at once (clear positions fit 32 bits), the
        // fractions as t0, t0, t1, t1.
        void locateClearPair (double at0, double at1, double, int64_t& i0, int64_t& i1, __m128& t) const
        {
            const __m128 p = _mm_cvtpd_ps (_mm_set_pd (at1, at0));
            const __m128i whole = _mm_cvttps_epi32 (p);
            const __m128 f = _mm_sub_ps (p, _mm_cvtepi32_ps (whole));
            t = _mm_unpacklo_ps (f, f);
            i0 = _mm_cvtsi128_si32 (whole);
            i1 = _mm_cvtsi128_si32 (_mm_srli_si128 (whole, 4));
        }
#endif
    };
    Source source { std::is_same_v<Sample, int16_t> ? (const void*) voice.int16Frames : (const void*) voice.floatFrames,
                    voice.lastFrame };
    return runOrdinarySamples<Sample, Mono, Mode> (voice, run, from, source);
}

KVoice::RunFunction KVoice::memoryRunFor (bool sixteenBitData, bool monoData, int mode)
{
    if (mode < 0 || mode > 2)
        return nullptr;
    static constexpr RunFunction table[2][2][3] = {
        { { &memoryRun<float, false, 0>, &memoryRun<float, false, 1>, &memoryRun<float, false, 2> },
          { &memoryRun<float, true, 0>, &memoryRun<float, true, 1>, &memoryRun<float, true, 2> } },
        { { &memoryRun<int16_t, false, 0>, &memoryRun<int16_t, false, 1>, &memoryRun<int16_t, false, 2> },
          { &memoryRun<int16_t, true, 0>, &memoryRun<int16_t, true, 1>, &memoryRun<int16_t, true, 2> } },
    };
    return table[sixteenBitData ? 1 : 0][monoData ? 1 : 0][mode];
}

void KVoice::advanceEnvelope()
{
    const KZone& z = *playedZone;
    if (released)
    {
        if (z.releaseCoefficient == 0.0f)
            level = 0.0f;
        const float r = (stealing || fast) ? fastReleaseCoefficient : z.releaseCoefficient;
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

// ------------------------------------------------------------------------------------
KDSVoice::KDSVoice (KInstrument* owner, int framesPerHalf, bool sixteenBit)
    : KVoice (owner), halfFrames (framesPerHalf > 0 ? framesPerHalf : 1), halvesSixteenBit (sixteenBit)
{
    isStreamVoice = true;
    for (int h = 0; h < 2; ++h)
    {
        if (sixteenBit)
            int16Halves[h].assign ((size_t) halfFrames * 2, 0);
        else
            floatHalves[h].assign ((size_t) halfFrames * 2, 0.0f);
        requestTicket[h].store (0);
        filledTicket[h].store (0);
    }
}

KDSVoice::~KDSVoice() = default;

bool KDSVoice::start (KZone* zoneToPlay, uint8_t noteNumber, uint8_t velocity, uint8_t channelNumber)
{
    if (zoneToPlay != nullptr && instrument != nullptr && ! stealing && ! isActive() && hasPlayableRate (*zoneToPlay))
    {
        ringPosition = 0.0;
        ringBase = 0;
        switchCheckFrom = (double) halfFrames - 1.0;
        currentHalf = -1;
        currentChunk = 0;
        const auto& r = zoneToPlay->record;
        uint64_t next = r.sampleStart + (uint64_t) halfFrames;
        if (r.loopMode > 1 && next > r.loopEnd && r.loopEnd > r.loopStart)
            next = r.loopStart + (next - r.loopEnd) % (r.loopEnd - r.loopStart);

        if (++noteGeneration == 0)
            noteGeneration = 1;
        // Publish the note like a sequence lock: generation 0 marks the fields as
        // being rewritten, the new generation marks them complete. The fields are
        // stored with release, so a reader that sees any new field also sees the 0.
        streamGeneration.store (0, std::memory_order_relaxed);
        streamZone.store (zoneToPlay, std::memory_order_release);
        streamStartFrame.store (next, std::memory_order_release);
        streamGeneration.store (noteGeneration, std::memory_order_release);

        postRequest (0, 0);
        postRequest (1, 1);
        kse::engine::wake();
    }
    const bool started = KVoice::start (zoneToPlay, noteNumber, velocity, channelNumber);
    halfKernel = kernelFor (halvesSixteenBit, mono, interpolation);
    // One ordinary-sample loop serves the preload and the halves, so it needs both in
    // the same format (a pool built for other settings plays through the general step).
    runFunction = sixteenBit == halvesSixteenBit ? streamRunFor (halvesSixteenBit, mono, interpolation) : nullptr;
    return started;
}

template <typename Sample, bool Mono, int Mode>
int32_t KDSVoice::streamRun (KVoice& base, const KVoiceRun& run, int32_t from)
{
    KDSVoice& v = static_cast<KDSVoice&> (base);
    const int64_t n = v.halfFrames;
    const void* data = nullptr;
    int64_t maxIndex = n - 3;
    if (v.currentHalf >= 0)
    {
        // Once the half's ticket is filled it stays so until this voice asks for the
        // half again, which happens only at a half switch (a general step).
        const int h = v.currentHalf;
        if (v.filledTicket[h].load (std::memory_order_acquire) != v.wantedTicket[h])
            return from;
        data = std::is_same_v<Sample, int16_t> ? (const void*) v.int16Halves[h].data() : (const void*) v.floatHalves[h].data();
    }
    else
    {
        if (v.memoryKernel == nullptr)
            return from;
        data = std::is_same_v<Sample, int16_t> ? (const void*) v.int16Frames : (const void*) v.floatFrames;
        maxIndex = std::min (maxIndex, v.lastFrame - 2);
    }

    // As interpolate's direct path: a fractional ring position with all four
    // neighbours inside the part being played (so the ring base stays), and the ring
    // still short of the next switch check after the step.
    struct Source
    {
        const void* data;
        int64_t ringBase;
        int64_t maxIndex;
        double switchCheckFrom;
        double ring;
        double nextRing = 0.0;
        bool locate (double, double increment, int64_t& i, float& t)
        {
            const int64_t whole = (int64_t) ring;
            t = (float) (ring - (double) whole);
            i = whole - ringBase;
            if (! (i >= 1 && i <= maxIndex))
                return false;
            nextRing = ring + increment;
            return nextRing < switchCheckFrom;
        }
        void commit() { ring = nextRing; }
        // Ring positions from ringBase + 1 to below ringBase + maxIndex + 1 read inside
        // the part being played; the step after each stays short of the switch check.
        int32_t clearSamples (double, double increment, int32_t most) const
        {
            if (! (ring >= (double) (ringBase + 1)) || ! (ring < (double) (1 << 30)))
                return 0;
            const double limit = std::min ((double) (ringBase + maxIndex + 1), switchCheckFrom);
            return clearCount (limit - ring - increment, increment, most);
        }
        void locateClear (double, double increment, int64_t& i, float& t)
        {
            const int64_t whole = (int64_t) ring;
            t = (float) (ring - (double) whole);
            i = whole - ringBase;
            ring = ring + increment;
        }
#if defined(__SSE2__)
        // locateClear for two steps at once (clear ring positions fit 32 bits), the
        // fractions as t0, t0, t1, t1.
        void locateClearPair (double, double, double increment, int64_t& i0, int64_t& i1, __m128& t)
        {
            const double next = ring + increment;
            const __m128d r = _mm_set_pd (next, ring);
            const __m128i whole = _mm_cvttpd_epi32 (r);
            const __m128 f = _mm_cvtpd_ps (_mm_sub_pd (r, _mm_cvtepi32_pd (whole)));
            t = _mm_unpacklo_ps (f, f);
            i0 = _mm_cvtsi128_si32 (whole) - ringBase;
            i1 = _mm_cvtsi128_si32 (_mm_srli_si128 (whole, 4)) - ringBase;
            ring = next + increment;
        }
#endif
    };
    Source source { data, v.ringBase, maxIndex, v.switchCheckFrom, v.ringPosition };
    const int32_t end = runOrdinarySamples<Sample, Mono, Mode> (v, run, from, source);
    v.ringPosition = source.ring;
    return end;
}

KVoice::RunFunction KDSVoice::streamRunFor (bool sixteenBitData, bool monoData, int mode)
{
    if (mode < 0 || mode > 2)
        return nullptr;
    static constexpr RunFunction table[2][2][3] = {
        { { &streamRun<float, false, 0>, &streamRun<float, false, 1>, &streamRun<float, false, 2> },
          { &streamRun<float, true, 0>, &streamRun<float, true, 1>, &streamRun<float, true, 2> } },
        { { &streamRun<int16_t, false, 0>, &streamRun<int16_t, false, 1>, &streamRun<int16_t, false, 2> },
          { &streamRun<int16_t, true, 0>, &streamRun<int16_t, true, 1>, &streamRun<int16_t, true, 2> } },
    };
    return table[sixteenBitData ? 1 : 0][monoData ? 1 : 0][mode];
}

void KDSVoice::postRequest (int half, uint32_t chunk)
{
    const uint64_t ticket = ((uint64_t) noteGeneration << 32) | chunk;
    wantedTicket[half] = ticket;
    requestTicket[half].store (ticket, std::memory_order_release);
}

bool KDSVoice::hasOutstandingRequest() const
{
    for (int h = 0; h < 2; ++h)
        if (requestTicket[h].load (std::memory_order_acquire) != filledTicket[h].load (std::memory_order_acquire))
            return true;
    return false;
}

void KDSVoice::readHalfFrame (int half, int64_t index, float& left, float& right)
{
    if (filledTicket[half].load (std::memory_order_acquire) != wantedTicket[half])
    {
        staleReads.fetch_add (1, std::memory_order_relaxed);
        left = right = 0.0f;
        return;
    }
    const int channels = mono ? 1 : 2;
    const size_t at = (size_t) (std::clamp<int64_t> (index, 0, halfFrames - 1) * channels);
    if (halvesSixteenBit)
    {
        const int16_t* data = int16Halves[half].data();
        left = data[at] * (1.0f / 32768.0f);
        right = mono ? left : data[at + 1] * (1.0f / 32768.0f);
    }
    else
    {
        const float* data = floatHalves[half].data();
        left = data[at];
        right = mono ? left : data[at + 1];
    }
}

void KDSVoice::frameAt (int64_t index, float& left, float& right, bool otherHalf)
{
    int s = currentHalf;
    if (otherHalf)
        s = currentHalf == 0 ? 1 : 0;
    if (s < 0)
    {
        if (playedZone != nullptr)
            playedZone->frameAt (std::min<int64_t> (index, halfFrames - 1), left, right);
        else
            left = right = 0.0f;
    }
    else
        readHalfFrame (s, index, left, right);
}

void KDSVoice::interpolate (double, float& left, float& right)
{
    const int64_t n = halfFrames;
    const int64_t whole = (int64_t) ringPosition;
    const float t = (float) (ringPosition - (double) whole);
    // whole % n: the position only moves forward, by less than a half per sample in
    // practice, so the base steps by one half at a time.
    if (whole < ringBase || whole - ringBase >= 2 * n)
        ringBase = whole - whole % n;
    else if (whole - ringBase >= n)
        ringBase += n;
    const int64_t i = whole - ringBase;

    // The common case: a fractional position with all four neighbours inside the part
    // being played (the preload, or a half that is filled), read directly.
    bool direct = false;
    if (t != 0.0f && i >= 1 && i + 2 <= n - 1)
    {
        if (currentHalf >= 0)
        {
            if (halfKernel != nullptr && filledTicket[currentHalf].load (std::memory_order_acquire) == wantedTicket[currentHalf])
            {
                const void* data = halvesSixteenBit ? (const void*) int16Halves[currentHalf].data()
                                                    : (const void*) floatHalves[currentHalf].data();
                const StereoFrame frame = halfKernel (data, i, t);
                left = frame.left;
                right = frame.right;
                direct = true;
            }
        }
        else if (memoryKernel != nullptr && i + 2 <= lastFrame)
        {
            const StereoFrame frame = memoryKernel (sixteenBit ? (const void*) int16Frames : (const void*) floatFrames, i, t);
            left = frame.left;
            right = frame.right;
            direct = true;
        }
    }

    float l[4], r[4];
    if (direct)
    {
    }
    else if (t == 0.0f)
    {
        frameAt (i, left, right, false);
        if (mono)
            right = left;
    }
    else
    {
        if (i == 0)
        {
            l[0] = previousLeft;
            r[0] = previousRight;
        }
        else
            frameAt (i - 1, l[0], r[0], false);
        frameAt (i, l[1], r[1], false);
        if (i == n - 1)
        {
            frameAt (0, l[2], r[2], true);
            frameAt (1, l[3], r[3], true);
        }
        else
        {
            frameAt (i + 1, l[2], r[2], false);
            if (i == n - 2)
                frameAt (0, l[3], r[3], true);
            else
                frameAt (i + 2, l[3], r[3], false);
        }
        left = kse::interpolate (interpolation, t, l[0], l[1], l[2], l[3]);
        right = mono ? left : kse::interpolate (interpolation, t, r[0], r[1], r[2], r[3]);
    }

    ringPosition += increment;
    if (ringPosition < switchCheckFrom)
        return;
    if (ringPosition - (double) n < 0.0)
        return;
    const uint32_t chunk = (uint32_t) ((ringPosition - (double) n) / (double) n);
    const int h = (int) (chunk % 2);
    if (h == currentHalf)
        return;

    // Into a new half: keep the last frame of the part just played as the frame
    // before index 0, and hand the part just left back for its next refill.
    frameAt (n - 1, previousLeft, previousRight, false);
    if (currentHalf >= 0)
    {
        postRequest (currentHalf, chunk + 1);
        kse::engine::wake();
    }
    currentHalf = h;
    currentChunk = chunk;
    // The next switch needs the chunk number to reach chunk + 1, at ring position
    // n * (chunk + 2); a frame earlier leaves ample room for rounding.
    switchCheckFrom = (double) n * ((double) chunk + 2.0) - 1.0;
}

void KDSVoice::serviceStream()
{
    // Oldest ticket first, so the stream continues in order.
    uint64_t wanted[2];
    for (int h = 0; h < 2; ++h)
        wanted[h] = requestTicket[h].load (std::memory_order_acquire);
    const int first = wanted[0] <= wanted[1] ? 0 : 1;
    for (int k = 0; k < 2; ++k)
    {
        const int h = k == 0 ? first : 1 - first;
        if (wanted[h] != filledTicket[h].load (std::memory_order_relaxed))
            fillHalf (h, wanted[h]);
    }
}

void KDSVoice::fillHalf (int h, uint64_t ticket)
{
    const uint32_t generation = (uint32_t) (ticket >> 32);
    const uint32_t chunk = (uint32_t) ticket;

    const uint32_t before = streamGeneration.load (std::memory_order_acquire);
    KZone* zoneToRead = streamZone.load (std::memory_order_acquire);
    const uint64_t startFrame = streamStartFrame.load (std::memory_order_acquire);
    const uint32_t after = streamGeneration.load (std::memory_order_acquire);
    if (before != generation || after != generation || zoneToRead == nullptr)
        return; // a newer note has taken the voice; its own tickets follow

    if (servedGeneration != generation || servedChunk > chunk)
    {
        servedGeneration = generation;
        servedChunk = 0;
        nextFrame = startFrame;
    }
    while (servedChunk < chunk)
    {
        nextFrame = streamFrameAfter (*zoneToRead, nextFrame, halfFrames);
        ++servedChunk;
    }

    if (zoneToRead->preloadFrames == halfFrames && zoneToRead->sixteenBit == halvesSixteenBit)
        nextFrame = halvesSixteenBit ? zoneToRead->readStream (nextFrame, int16Halves[h].data())
                                     : zoneToRead->readStream (nextFrame, floatHalves[h].data());
    else
    {
        // A pool built for other storage settings than the zone's: never read past
        // the half; play silence until the pool is rebuilt.
        if (halvesSixteenBit)
            std::fill (int16Halves[h].begin(), int16Halves[h].end(), (int16_t) 0);
        else
            std::fill (floatHalves[h].begin(), floatHalves[h].end(), 0.0f);
        nextFrame = streamFrameAfter (*zoneToRead, nextFrame, halfFrames);
    }
    ++servedChunk;
    filledTicket[h].store (ticket, std::memory_order_release);
}
