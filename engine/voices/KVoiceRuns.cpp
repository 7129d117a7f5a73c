// The block runs of the voices: a run of ordinary samples (no note end, no edge of the
// data or of a stream half) rendered with the voice's state in locals, straight into
// the output sums, exactly as the general step would render them sample by sample.
// One loop (runOrdinarySamples) serves the memory voice and the streaming voice; each
// gives it a source that says where a position reads and how far it stays clear of an
// edge. Audio thread only.
//
// The loop takes its samples in three phases, whichever the voice's state allows, until
// the run ends or a sample needs the general step:
// - the settled stretch: a voice past its attack, with its gains at their targets and
//   a steady pitch (or a released one on a steady pitch), over the samples that
//   certainly stay clear of every edge; its position and level step straight into the
//   sums. The hottest loop of the engine.
// - the moving stretch: any other voice (attack, release, gains on their way, bend,
//   glide or pitch LFO) over such a clear stretch; each quantity in a loop of its own,
//   the increments first (the largest bounds the stretch), then the frames.
// - the checked chunk: where no stretch is clear (a loop turn, an edge), samples that
//   take every check one by one, up to a loop turn.
// Each phase has its vector versions beside it: SSE with two stereo output samples (or
// four mono values) to a vector and, where GCC builds them, AVX2 with four stereo
// output samples, chosen when a note starts. Lane by lane they do the arithmetic of a
// single sample in the same order, so every version gives the same bits.

// The interpolators on 256-bit vectors are inlined into the AVX2 runs only, so GCC's
// note on how such vectors would be passed between functions without AVX is moot.
#if defined(__GNUC__) && ! defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include "KVoice.h"
#include "KVoiceCommon.h"
#include "KVoiceKernels.h"
#include "KZone.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace kse::voice;

namespace
{
// What a run reads once: everything that cannot change within it (the zone's envelope
// rates, the gain targets, the loop points, the glide step, the run's pitch values and
// buses).
struct RunSetup
{
    double leftTarget, rightTarget;
    bool released, releaseFromZero;
    float releaseRate, attackRate, decayRate, sustainGain;
    bool glides;
    float glideStep, glideTarget;
    double baseIncrement;
    bool looping;
    double loopStart, loopEnd, sampleEnd;
    double stepLimit; // a clear stretch stays below it: the loop end or the sample end
    int32_t count;
    bool anyRepitch;
    const float* pitchFactor;
    const uint8_t* repitch;
    const float* lfoPitchRatio;
    const float* runGain;
    float* mainSum;
    float* auxLeft; // null without an aux bus
    float* auxRight;
    const void* data;
    bool avx2; // the voice was started with the AVX2 runs
};

// The voice's state that moves from sample to sample, in locals for the run.
struct RunState
{
    double position, increment;
    bool loopTurned;
    double leftGain, rightGain;
    float level, glideRatio;
    bool inAttack;
};

// A stretch of up to chunkSize samples is prepared at a time (where each reads, its
// level and gains) and then goes into the sums.
constexpr int32_t chunkSize = 64;
struct PreparedChunk
{
    int64_t frameIndex[chunkSize];
    float fraction[chunkSize];
    float levels[chunkSize];
    double gains[2 * chunkSize]; // left and right interleaved
    // The moving stretch's increments and glide ratios, worked out before the rest.
    double stepIncrement[chunkSize];
    float stepGlideRatio[chunkSize];
};

// ---- Into the sums: the frames of prepared samples, times their levels and gains --

// A prepared sample's frame, times its level and gains, into the sums.
template <typename Sample, bool Mono, int Mode>
[[gnu::always_inline]] inline void addOne (const RunSetup& setup, int32_t at, int64_t i, float t, float sampleLevel,
                                           double sampleLeftGain, double sampleRightGain)
{
    const void* const data = setup.data;
    const float* const runGain = setup.runGain;
    float* const mainSum = setup.mainSum;
    float* const auxLeft = setup.auxLeft;
    float* const auxRight = setup.auxRight;
    const KVoice::StereoFrame frame = t == 0.0f ? exactFrame<Sample, Mono> (data, i) : frameKernel<Sample, Mono, Mode> (data, i, t);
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
}

#if defined(__SSE2__)
// Where a run's output goes: the gains of the run and the main and aux sums.
struct SettledSums
{
    const float* runGain;
    float* mainSum;
    float* auxLeft;
    float* auxRight;
};

// Samples whose bookkeeping is done: where each reads, its level and its gains.
struct PreparedSamples
{
    const int64_t* frameIndex;
    const float* fraction;
    const float* levels;
    const double* gains; // left and right interleaved
};

#if KSE_VOICE_AVX2
// Four stereo output samples from sample `to` on into the sums, as addPair in
// addPreparedSamples does two: times their levels, their gains (in double precision,
// output samples 0 and 1 in gainsLow, 2 and 3 in gainsHigh) and the run's gains.
template <bool Aux>
[[gnu::target ("avx2"), gnu::always_inline]] inline void addQuad (const SettledSums& sums, int32_t to, __m256 y,
                                                                  __m256 levels, __m256d gainsLow, __m256d gainsHigh)
{
    y = _mm256_mul_ps (y, levels);
    const __m256d low = _mm256_mul_pd (_mm256_cvtps_pd (_mm256_castps256_ps128 (y)), gainsLow);
    const __m256d high = _mm256_mul_pd (_mm256_cvtps_pd (_mm256_extractf128_ps (y, 1)), gainsHigh);
    y = _mm256_set_m128 (_mm256_cvtpd_ps (high), _mm256_cvtpd_ps (low));
    y = _mm256_mul_ps (y, _mm256_loadu_ps (sums.runGain + 2 * to));
    _mm256_storeu_ps (sums.mainSum + 2 * to, _mm256_add_ps (_mm256_loadu_ps (sums.mainSum + 2 * to), y));
    if constexpr (Aux)
    {
        float out[8];
        _mm256_storeu_ps (out, y);
        for (int j = 0; j < 4; ++j)
        {
            sums.auxLeft[to + j] += out[2 * j];
            sums.auxRight[to + j] += out[2 * j + 1];
        }
    }
}

// The stereo frames of prepared samples four output samples to a 256-bit vector, for
// processors with AVX2, lane by lane as addPreparedSamples does two; it returns how
// many it did (a multiple of four), and addPreparedSamples does the rest.
template <typename Sample, int Mode, bool Aux>
[[gnu::noinline, gnu::flatten, gnu::target ("avx2")]] int32_t
    addPreparedQuads (const void* data, int32_t at, int32_t m, const PreparedSamples& prepared, const SettledSums& sums)
{
    const float* const levels = prepared.levels;
    int32_t n = 0;
    for (; n + 3 < m; n += 4)
        addQuad<Aux> (sums, at + n,
                       frameQuadStereo<Sample, Mode> (data, prepared.frameIndex + n, _mm_loadu_ps (prepared.fraction + n)),
                       _mm256_set_ps (levels[n + 3], levels[n + 3], levels[n + 2], levels[n + 2], levels[n + 1], levels[n + 1],
                                      levels[n], levels[n]),
                       _mm256_loadu_pd (prepared.gains + 2 * n), _mm256_loadu_pd (prepared.gains + 2 * n + 4));
    return n;
}
#endif

// The frames of `m` prepared samples from sample `at` of the run on, and their way
// into the sums: stereo frames two output samples to a vector, mono values four; lane
// by lane the arithmetic of one sample (addOne). A function of its own, with and
// without an aux bus, so that its loops keep what they need in registers.
template <typename Sample, bool Mono, int Mode, bool Aux>
[[gnu::noinline]] void addPreparedSamples (const void* data, int32_t at, int32_t m, const PreparedSamples& prepared,
                                           const SettledSums& sums, [[maybe_unused]] bool avx2)
{
    const int64_t* const frameIndex = prepared.frameIndex;
    const float* const fraction = prepared.fraction;
    const float* const levels = prepared.levels;
    const double* const gains = prepared.gains;
    const float* const runGain = sums.runGain;
    float* const mainSum = sums.mainSum;
    float* const auxLeft = sums.auxLeft;
    float* const auxRight = sums.auxRight;
    const auto addPair = [&] (int32_t to, __m128 y, __m128 pairLevels, __m128d gains0, __m128d gains1)
    {
        y = _mm_mul_ps (y, pairLevels);
        const __m128d low = _mm_mul_pd (_mm_cvtps_pd (y), gains0);
        const __m128d high = _mm_mul_pd (_mm_cvtps_pd (_mm_movehl_ps (y, y)), gains1);
        y = _mm_movelh_ps (_mm_cvtpd_ps (low), _mm_cvtpd_ps (high));
        y = _mm_mul_ps (y, _mm_loadu_ps (runGain + 2 * to));
        _mm_storeu_ps (mainSum + 2 * to, _mm_add_ps (_mm_loadu_ps (mainSum + 2 * to), y));
        if constexpr (Aux)
        {
            float out[4];
            _mm_storeu_ps (out, y);
            auxLeft[to] += out[0];
            auxRight[to] += out[1];
            auxLeft[to + 1] += out[2];
            auxRight[to + 1] += out[3];
        }
    };
    int32_t n = 0;
    if constexpr (Mono)
        for (; n + 3 < m; n += 4)
        {
            const __m128 y = frameQuad<Sample, Mode> (data, frameIndex + n, fraction + n);
            addPair (at + n, _mm_unpacklo_ps (y, y), _mm_set_ps (levels[n + 1], levels[n + 1], levels[n], levels[n]),
                     _mm_loadu_pd (gains + 2 * n), _mm_loadu_pd (gains + 2 * n + 2));
            addPair (at + n + 2, _mm_unpackhi_ps (y, y), _mm_set_ps (levels[n + 3], levels[n + 3], levels[n + 2], levels[n + 2]),
                     _mm_loadu_pd (gains + 2 * n + 4), _mm_loadu_pd (gains + 2 * n + 6));
        }
    else
    {
#if KSE_VOICE_AVX2
        if (avx2)
            n = addPreparedQuads<Sample, Mode, Aux> (data, at, m, prepared, sums);
#endif
        for (; n + 1 < m; n += 2)
            addPair (at + n, framePair<Sample, Mode> (data, frameIndex[n], fraction[n], frameIndex[n + 1], fraction[n + 1]),
                     _mm_set_ps (levels[n + 1], levels[n + 1], levels[n], levels[n]), _mm_loadu_pd (gains + 2 * n),
                     _mm_loadu_pd (gains + 2 * n + 2));
    }
    for (; n < m; ++n)
    {
        const int64_t i = frameIndex[n];
        const float t = fraction[n];
        const KVoice::StereoFrame frame = t == 0.0f ? exactFrame<Sample, Mono> (data, i) : frameKernel<Sample, Mono, Mode> (data, i, t);
        float left = frame.left * levels[n];
        float right = frame.right * levels[n];
        left = (float) (left * gains[2 * n]);
        right = (float) (right * gains[2 * n + 1]);
        const float outLeft = left * runGain[2 * (at + n)];
        const float outRight = right * runGain[2 * (at + n) + 1];
        mainSum[2 * (at + n)] += outLeft;
        mainSum[2 * (at + n) + 1] += outRight;
        if constexpr (Aux)
        {
            auxLeft[at + n] += outLeft;
            auxRight[at + n] += outRight;
        }
    }
}
#endif

// The frames of `m` prepared samples from sample `at` on, and their way into the sums:
// stereo frames two output samples to a vector, mono values four.
template <typename Sample, bool Mono, int Mode>
[[gnu::always_inline]] inline void addPrepared (const RunSetup& setup, const PreparedChunk& chunk, int32_t at, int32_t m)
{
#if defined(__SSE2__)
    const PreparedSamples prepared { chunk.frameIndex, chunk.fraction, chunk.levels, chunk.gains };
    const SettledSums sums { setup.runGain, setup.mainSum, setup.auxLeft, setup.auxRight };
    if (setup.auxLeft != nullptr)
        addPreparedSamples<Sample, Mono, Mode, true> (setup.data, at, m, prepared, sums, setup.avx2);
    else
        addPreparedSamples<Sample, Mono, Mode, false> (setup.data, at, m, prepared, sums, setup.avx2);
#else
    for (int32_t n = 0; n < m; ++n)
        addOne<Sample, Mono, Mode> (setup, at + n, chunk.frameIndex[n], chunk.fraction[n], chunk.levels[n], chunk.gains[2 * n],
                                    chunk.gains[2 * n + 1]);
#endif
}

// ---- The settled stretch: steady gains and pitch, only the level and position move --

#if defined(__SSE2__)
// The clear stretch of a settled stereo voice, two output samples to a vector, from
// sample k up to `end` (it returns where it stopped: at `end` or one before). A
// function of its own, for every combination of an aux bus and a decay, so that the
// hottest loop of the engine keeps all it needs in registers. A released voice with
// its gains at their targets and a steady pitch takes it too: its level moves toward
// the release's aim as a decay moves toward the sustain (`aim`, `rate`), and it stops
// before a pair in which the level fades out (Fades), which the checked steps finish.
template <typename Sample, int Mode, bool Aux, bool Decays, typename Source, bool Fades = false>
[[gnu::noinline]] int32_t settledStereoPairs (Source& source, const void* data, int32_t k, int32_t end, double& positionNow,
                                              double increment, float& levelNow, float aim, float rate, double leftGain,
                                              double rightGain, const SettledSums& sums)
{
    double position = positionNow;
    float level = levelNow;
    const float* const runGain = sums.runGain;
    float* const mainSum = sums.mainSum;
    float* const auxLeft = sums.auxLeft;
    float* const auxRight = sums.auxRight;
    const __m128d gains = _mm_set_pd (rightGain, leftGain);
    __m128 pairLevels = _mm_set1_ps (level);
    for (; k + 1 < end; k += 2)
    {
        if constexpr (Fades)
        {
            const float level0 = level + (aim - level) * rate;
            const float level1 = level0 + (aim - level0) * rate;
            if (level0 <= 0.0f || level1 <= 0.0f)
                break;
            level = level1;
            pairLevels = _mm_set_ps (level1, level1, level0, level0);
        }
        int64_t i0, i1;
        __m128 t;
        const double next = position + increment;
        source.locateClearPair (position, next, increment, i0, i1, t);
        position = next + increment;
        if constexpr (Decays && ! Fades)
        {
            level += (aim - level) * rate;
            const float level0 = level;
            level += (aim - level) * rate;
            pairLevels = _mm_set_ps (level, level, level0, level0);
        }
        // As addPair in addPreparedSamples.
        __m128 y = _mm_mul_ps (framePair<Sample, Mode> (data, i0, i1, t), pairLevels);
        const __m128d low = _mm_mul_pd (_mm_cvtps_pd (y), gains);
        const __m128d high = _mm_mul_pd (_mm_cvtps_pd (_mm_movehl_ps (y, y)), gains);
        y = _mm_movelh_ps (_mm_cvtpd_ps (low), _mm_cvtpd_ps (high));
        y = _mm_mul_ps (y, _mm_loadu_ps (runGain + 2 * k));
        _mm_storeu_ps (mainSum + 2 * k, _mm_add_ps (_mm_loadu_ps (mainSum + 2 * k), y));
        if constexpr (Aux)
        {
            float out[4];
            _mm_storeu_ps (out, y);
            auxLeft[k] += out[0];
            auxRight[k] += out[1];
            auxLeft[k + 1] += out[2];
            auxRight[k + 1] += out[3];
        }
    }
    positionNow = position;
    levelNow = level;
    return k;
}

#if KSE_VOICE_AVX2
// settledStereoPairs with four output samples to a 256-bit vector, for processors with
// AVX2: lane by lane the same operations in the same order (the positions still step
// one by one, as do the levels). It stops where fewer than four samples are left, or
// before a four in which the level fades out; settledStereo finishes with pairs.
template <typename Sample, int Mode, bool Aux, bool Decays, typename Source, bool Fades>
[[gnu::noinline, gnu::flatten, gnu::target ("avx2")]] int32_t
    settledStereoQuads (Source& source, const void* data, int32_t k, int32_t end, double& positionNow, double increment,
                        float& levelNow, float aim, float rate, double leftGain, double rightGain, const SettledSums& sums)
{
    double position = positionNow;
    float level = levelNow;
    const __m256d gains = _mm256_set_pd (rightGain, leftGain, rightGain, leftGain);
    __m256 quadLevels = _mm256_set1_ps (level);
    for (; k + 3 < end; k += 4)
    {
        if constexpr (Fades)
        {
            const float level0 = level + (aim - level) * rate;
            const float level1 = level0 + (aim - level0) * rate;
            const float level2 = level1 + (aim - level1) * rate;
            const float level3 = level2 + (aim - level2) * rate;
            if (level0 <= 0.0f || level1 <= 0.0f || level2 <= 0.0f || level3 <= 0.0f)
                break;
            level = level3;
            quadLevels = _mm256_set_ps (level3, level3, level2, level2, level1, level1, level0, level0);
        }
        int32_t i[4];
        __m128 t;
        const double at1 = position + increment;
        const double at2 = at1 + increment;
        const double at3 = at2 + increment;
        source.locateClearQuad (position, at1, at2, at3, increment, i, t);
        position = at3 + increment;
        if constexpr (Decays && ! Fades)
        {
            const float level0 = level += (aim - level) * rate;
            const float level1 = level += (aim - level) * rate;
            const float level2 = level += (aim - level) * rate;
            level += (aim - level) * rate;
            quadLevels = _mm256_set_ps (level, level, level2, level2, level1, level1, level0, level0);
        }
        addQuad<Aux> (sums, k, frameQuadStereo<Sample, Mode> (data, i, t), quadLevels, gains, gains);
    }
    positionNow = position;
    levelNow = level;
    return k;
}
#endif

// The clear stretch of a settled (or released, Fades) stereo voice: four output
// samples to a vector where the voice was started with AVX2 runs, then pairs.
template <typename Sample, int Mode, bool Aux, bool Decays, typename Source, bool Fades = false>
inline int32_t settledStereo (Source& source, const void* data, int32_t k, int32_t end, double& position, double increment,
                              float& level, float aim, float rate, double leftGain, double rightGain, const SettledSums& sums)
{
#if KSE_VOICE_AVX2
    if (source.avx2)
        k = settledStereoQuads<Sample, Mode, Aux, Decays, Source, Fades> (source, data, k, end, position, increment, level, aim,
                                                                          rate, leftGain, rightGain, sums);
#endif
    return settledStereoPairs<Sample, Mode, Aux, Decays, Source, Fades> (source, data, k, end, position, increment, level, aim,
                                                                         rate, leftGain, rightGain, sums);
}

// The clear stretch of a settled mono voice, four samples at a time: their positions
// and levels one by one, then their values as one vector. It stops where fewer than
// four are left.
template <typename Sample, int Mode, typename Source>
[[gnu::always_inline]] inline int32_t settledMonoQuads (const RunSetup& setup, RunState& state, PreparedChunk& chunk,
                                                        Source& source, int32_t k, int32_t end)
{
    const float decayRate = setup.decayRate;
    const float sustainGain = setup.sustainGain;
    double& position = state.position;
    const double increment = state.increment;
    float& level = state.level;
    const double settledGains[8] = { state.leftGain, state.rightGain, state.leftGain, state.rightGain,
                                     state.leftGain, state.rightGain, state.leftGain, state.rightGain };
    std::copy (settledGains, settledGains + 8, chunk.gains);
    for (; k + 3 < end; k += 4)
    {
        for (int j = 0; j < 4; ++j)
        {
            source.locateClear (position, increment, chunk.frameIndex[j], chunk.fraction[j]);
            if (decayRate != 0.0f)
                level += (sustainGain - level) * decayRate;
            position = position + increment;
            chunk.levels[j] = level;
        }
        addPrepared<Sample, true, Mode> (setup, chunk, k, 4);
    }
    return k;
}
#endif

// The settled stretch: past the attack, not released, not gliding, gains at their
// targets and no pitch change in the run; then only the decay and the position move,
// and the steps that would leave the values as they are are skipped. The samples that
// certainly stay clear of the data's edges, of the loop and sample end (and of a
// stream half's end) go straight into the sums. False where no sample is clear.
template <typename Sample, bool Mono, int Mode, typename Source>
[[gnu::always_inline]] inline bool settledStretch (const RunSetup& setup, RunState& state, PreparedChunk& chunk, Source& source,
                                                   int32_t& k)
{
    int32_t clear = source.clearSamples (state.position, state.increment, setup.count - k);
    if (clear > 0)
        clear = clearCount (setup.stepLimit - state.position - state.increment, state.increment, clear);
    if (clear <= 0)
        return false;
    const int32_t end = k + clear;
#if defined(__SSE2__)
    if constexpr (Mono)
        k = settledMonoQuads<Sample, Mode> (setup, state, chunk, source, k, end);
    else
    {
        const SettledSums sums { setup.runGain, setup.mainSum, setup.auxLeft, setup.auxRight };
        const bool decays = setup.decayRate != 0.0f;
        const float sustainGain = setup.sustainGain, decayRate = setup.decayRate;
        const double leftGain = state.leftGain, rightGain = state.rightGain, increment = state.increment;
        double position = state.position;
        float level = state.level;
        if (setup.auxLeft != nullptr)
            k = decays ? settledStereo<Sample, Mode, true, true> (source, setup.data, k, end, position, increment, level,
                                                                  sustainGain, decayRate, leftGain, rightGain, sums)
                       : settledStereo<Sample, Mode, true, false> (source, setup.data, k, end, position, increment, level,
                                                                   sustainGain, decayRate, leftGain, rightGain, sums);
        else
            k = decays ? settledStereo<Sample, Mode, false, true> (source, setup.data, k, end, position, increment, level,
                                                                   sustainGain, decayRate, leftGain, rightGain, sums)
                       : settledStereo<Sample, Mode, false, false> (source, setup.data, k, end, position, increment, level,
                                                                    sustainGain, decayRate, leftGain, rightGain, sums);
        state.position = position;
        state.level = level;
    }
#else
    (void) chunk;
#endif
    for (; k < end; ++k)
    {
        int64_t i;
        float t;
        source.locateClear (state.position, state.increment, i, t);
        if (setup.decayRate != 0.0f)
            state.level += (setup.sustainGain - state.level) * setup.decayRate;
        state.position = state.position + state.increment;
        addOne<Sample, Mono, Mode> (setup, k, i, t, state.level, state.leftGain, state.rightGain);
    }
    return true;
}

// A released voice on a steady pitch with its gains at their targets, over a stretch
// clear of the edges: as a settled stereo one, with the release's steps for its level,
// up to the samples in which it fades out. False where it rendered nothing.
template <typename Sample, bool Mono, int Mode, typename Source>
[[gnu::always_inline]] inline bool releasedStretch ([[maybe_unused]] const RunSetup& setup, [[maybe_unused]] RunState& state,
                                                    [[maybe_unused]] Source& source, [[maybe_unused]] int32_t& k)
{
#if defined(__SSE2__)
    if constexpr (! Mono)
        if (setup.released && ! setup.releaseFromZero && ! (setup.glides || setup.anyRepitch) && state.leftGain == setup.leftTarget
            && state.rightGain == setup.rightTarget)
        {
            int32_t clear = source.clearSamples (state.position, state.increment, setup.count - k);
            if (clear > 0)
                clear = clearCount (setup.stepLimit - state.position - state.increment, state.increment, clear);
            if (clear > 1)
            {
                const SettledSums sums { setup.runGain, setup.mainSum, setup.auxLeft, setup.auxRight };
                const float releaseRate = setup.releaseRate;
                const double leftGain = state.leftGain, rightGain = state.rightGain, increment = state.increment;
                double position = state.position;
                float level = state.level;
                const int32_t from = k;
                const int32_t end = k + clear;
                k = setup.auxLeft != nullptr
                        ? settledStereo<Sample, Mode, true, true, Source, true> (source, setup.data, k, end, position, increment, level,
                                                                                 releaseAim, releaseRate, leftGain, rightGain, sums)
                        : settledStereo<Sample, Mode, false, true, Source, true> (source, setup.data, k, end, position, increment, level,
                                                                                  releaseAim, releaseRate, leftGain, rightGain, sums);
                state.position = position;
                state.level = level;
                return k > from;
            }
        }
#endif
    return false;
}

// ---- The moving stretch: attack, release, gains on their way, pitch moving ----------

#if defined(__SSE2__)
// The increments of a stretch whose pitch moves by bend or LFO alone, four samples at
// a time while all four change, lane by lane the operations of movingIncrements; it
// returns how many it did, carrying the last increment, the highest and whether any
// is not forward.
[[gnu::always_inline]] inline int32_t repitchedIncrementQuads (const RunSetup& setup, PreparedChunk& chunk, int32_t k, int32_t most,
                                                               float ratio, double& stepped, double& highest, bool& backward)
{
    const float* const pitchFactor = setup.pitchFactor;
    const uint8_t* const repitch = setup.repitch;
    const float* const lfoPitchRatio = setup.lfoPitchRatio;
    double* const stepIncrement = chunk.stepIncrement;
    float* const stepGlideRatio = chunk.stepGlideRatio;
    int32_t m = 0;
    const __m128 ratios = _mm_set1_ps (ratio);
    const __m128d bases = _mm_set1_pd (setup.baseIncrement);
    __m128d highs = _mm_set1_pd (highest), notForward = _mm_setzero_pd();
    for (; m + 3 < most; m += 4)
    {
        const int32_t at = k + m;
        uint32_t flags;
        std::memcpy (&flags, repitch + at, 4);
        if (((flags - 0x01010101u) & ~flags & 0x80808080u) != 0)
            break; // some sample keeps its increment: the scalar loop takes over
        __m128 factors = _mm_mul_ps (_mm_loadu_ps (pitchFactor + at), ratios);
        if (lfoPitchRatio != nullptr)
            factors = _mm_mul_ps (factors, _mm_loadu_ps (lfoPitchRatio + at));
        const __m128d low = _mm_cvtps_pd (_mm_cvtpd_ps (_mm_mul_pd (bases, _mm_cvtps_pd (factors))));
        const __m128d high = _mm_cvtps_pd (_mm_cvtpd_ps (_mm_mul_pd (bases, _mm_cvtps_pd (_mm_movehl_ps (factors, factors)))));
        _mm_storeu_pd (stepIncrement + m, low);
        _mm_storeu_pd (stepIncrement + m + 2, high);
        _mm_storeu_ps (stepGlideRatio + m, _mm_set1_ps (ratio));
        notForward = _mm_or_pd (notForward, _mm_or_pd (_mm_cmpngt_pd (low, _mm_setzero_pd()), _mm_cmpngt_pd (high, _mm_setzero_pd())));
        highs = _mm_max_pd (highs, _mm_max_pd (low, high));
        stepped = _mm_cvtsd_f64 (_mm_unpackhi_pd (high, high));
    }
    backward |= _mm_movemask_pd (notForward) != 0;
    const double highest2 = std::max (_mm_cvtsd_f64 (highs), _mm_cvtsd_f64 (_mm_unpackhi_pd (highs, highs)));
    highest = highest2 > highest ? highest2 : highest;
    return m;
}
#endif

// The increments and glide ratios of the next `most` samples from sample k on, with
// the same steps as the checked chunk's: the highest of them and whether any is not
// forward.
[[gnu::always_inline]] inline void movingIncrements (const RunSetup& setup, const RunState& state, PreparedChunk& chunk, int32_t k,
                                                     int32_t most, double& highest, bool& backward)
{
    const float* const pitchFactor = setup.pitchFactor;
    const uint8_t* const repitch = setup.repitch;
    const float* const lfoPitchRatio = setup.lfoPitchRatio;
    const double baseIncrement = setup.baseIncrement;
    double* const stepIncrement = chunk.stepIncrement;
    float* const stepGlideRatio = chunk.stepGlideRatio;
    if (! setup.glides)
    {
        // A sample without a pitch change keeps the increment before it; four samples
        // at a time where all four change.
        const float ratio = state.glideRatio;
        double stepped = state.increment;
        int32_t m = 0;
#if defined(__SSE2__)
        m = repitchedIncrementQuads (setup, chunk, k, most, ratio, stepped, highest, backward);
#endif
        for (; m < most; ++m)
        {
            const int32_t at = k + m;
            if (repitch[at] != 0)
            {
                float factor = pitchFactor[at] * ratio;
                if (lfoPitchRatio != nullptr)
                    factor *= lfoPitchRatio[at];
                stepped = (float) (baseIncrement * factor);
            }
            stepIncrement[m] = stepped;
            stepGlideRatio[m] = ratio;
            backward |= ! (stepped > 0.0);
            highest = stepped > highest ? stepped : highest;
        }
    }
    else
    {
        // Without a branch on the values.
        const bool glides = setup.glides;
        float ratio = state.glideRatio;
        double stepped = state.increment;
        for (int32_t m = 0; m < most; ++m)
        {
            const int32_t at = k + m;
            bool moves = repitch[at] != 0;
            if (glides)
            {
                ratio = stepGlideToward (ratio, setup.glideStep, setup.glideTarget);
                moves = true;
            }
            if (moves)
                stepped = pitchedIncrement (baseIncrement, pitchFactor[at], ratio, lfoPitchRatio, at);
            stepIncrement[m] = stepped;
            stepGlideRatio[m] = ratio;
            backward |= ! (stepped > 0.0);
            highest = stepped > highest ? stepped : highest;
        }
    }
}

// The moving stretch: every state but the settled one (attack, release, gains on their
// way, pitch moving) over a stretch clear of the edges: each quantity in a loop of its
// own, the same steps per sample as the checked chunk's. First the increments, which
// bound how far the stretch reaches, then each sample's level, gains and position,
// then the frames. False where no sample is clear.
template <typename Sample, bool Mono, int Mode, typename Source>
[[gnu::always_inline]] inline bool movingStretch (const RunSetup& setup, RunState& state, PreparedChunk& chunk, Source& source,
                                                  int32_t& k)
{
    const bool released = setup.released;
    const bool releaseFromZero = setup.releaseFromZero;
    const float releaseRate = setup.releaseRate;
    const float attackRate = setup.attackRate;
    const float decayRate = setup.decayRate;
    const float sustainGain = setup.sustainGain;
    const double leftTarget = setup.leftTarget, rightTarget = setup.rightTarget;
    const double stepLimit = setup.stepLimit;
    double& position = state.position;
    double& increment = state.increment;
    double& leftGain = state.leftGain;
    double& rightGain = state.rightGain;
    float* const levels = chunk.levels;
    double* const gains = chunk.gains;

    const bool pitchMoves = setup.glides || setup.anyRepitch;
    int32_t most = std::min (setup.count - k, chunkSize);
    if (pitchMoves && increment > 0.0)
    {
        // A stretch ends before the loop or sample end: increments far past it would
        // only be worked out again after the turn (a short loop turns every few dozen
        // samples). Pitch moves slowly, so a quarter more than the present step needs
        // is ample; fewer only make a shorter stretch.
        const double reach = (stepLimit - position) / increment * 1.25 + 2.0;
        if (reach < (double) most)
            most = reach > 1.0 ? (int32_t) reach : 1;
    }
    double highest = increment;
    bool backward = ! (increment > 0.0);
    if (pitchMoves)
        movingIncrements (setup, state, chunk, k, most, highest, backward);
    const bool forward = ! backward;
    // Every position steps by at most `highest`, so the stretch that a steady step of
    // `highest` keeps clear is clear.
    int32_t clear = forward ? source.clearSamples (position, highest, most) : 0;
    if (clear > 0)
        clear = clearCount (stepLimit - position - highest, highest, clear);
    if (clear <= 0)
        return false;

    // Each sample's level, where it reads and its step, in one loop per envelope state
    // (the level and position chains overlap); a release that fades out ends the
    // stretch before that sample. A stream half's ring steps by the increment a sample
    // starts with, the position by the sample's new one.
    const auto place = [&] (int32_t m)
    {
        source.locateClear (position, increment, chunk.frameIndex[m], chunk.fraction[m]);
        if (pitchMoves)
            increment = chunk.stepIncrement[m];
        position = position + increment;
    };
    int32_t m = 0;
    float newLevel = state.level;
    bool attacking = state.inAttack;
    if (released)
    {
        if (releaseFromZero)
            for (; m < clear; ++m)
            {
                newLevel = 0.0f;
                newLevel += (releaseAim - newLevel) * releaseRate;
                if (newLevel <= 0.0f)
                    break;
                levels[m] = newLevel;
                place (m);
            }
        else
            for (; m < clear; ++m)
            {
                newLevel += (releaseAim - newLevel) * releaseRate;
                if (newLevel <= 0.0f)
                    break;
                levels[m] = newLevel;
                place (m);
            }
        clear = m;
    }
    else
    {
        for (; m < clear && attacking; ++m)
        {
            newLevel += (attackAim - newLevel) * attackRate;
            if (newLevel > 1.0f)
            {
                newLevel = 1.0f;
                attacking = false;
            }
            levels[m] = newLevel;
            place (m);
        }
        if (decayRate != 0.0f)
            for (; m < clear; ++m)
            {
                newLevel += (sustainGain - newLevel) * decayRate;
                levels[m] = newLevel;
                place (m);
            }
        else
            for (; m < clear; ++m)
            {
                levels[m] = newLevel;
                place (m);
            }
    }
    if (clear <= 0)
        return false;
    state.level = levels[clear - 1];
    state.inAttack = attacking;
    if (pitchMoves)
        state.glideRatio = chunk.stepGlideRatio[clear - 1];
    if (leftGain == leftTarget && rightGain == rightTarget)
        for (m = 0; m < clear; ++m)
        {
            gains[2 * m] = leftGain;
            gains[2 * m + 1] = rightGain;
        }
    else
        for (m = 0; m < clear; ++m)
        {
            leftGain = stepGainToward (leftGain, leftTarget);
            rightGain = stepGainToward (rightGain, rightTarget);
            gains[2 * m] = leftGain;
            gains[2 * m + 1] = rightGain;
        }
    addPrepared<Sample, Mono, Mode> (setup, chunk, k, clear);
    k += clear;
    return true;
}

// ---- The checked chunk: every check, sample by sample ------------------------------

// A chunk of samples with every check: a loop turn, an edge, or a stretch where the
// steps may not stay clear. It ends after a loop turn, so that the clear stretches take
// over again; a settled voice takes one sample and then tries its stretch again. False
// where a sample would end the note or the source cannot give it directly: nothing of
// that sample is kept.
template <typename Sample, bool Mono, int Mode, typename Source>
[[gnu::always_inline]] inline bool checkedChunk (const RunSetup& setup, RunState& state, PreparedChunk& chunk, Source& source,
                                                 int32_t& k, bool settled)
{
    const double leftTarget = setup.leftTarget, rightTarget = setup.rightTarget;
    const bool released = setup.released;
    const bool releaseFromZero = setup.releaseFromZero;
    const float releaseRate = setup.releaseRate;
    const float attackRate = setup.attackRate;
    const float decayRate = setup.decayRate;
    const float sustainGain = setup.sustainGain;
    const bool glides = setup.glides;
    const float glideStep = setup.glideStep, glideTarget = setup.glideTarget;
    const double baseIncrement = setup.baseIncrement;
    const bool looping = setup.looping;
    const double loopStart = setup.loopStart, loopEnd = setup.loopEnd, sampleEnd = setup.sampleEnd;
    const float* const pitchFactor = setup.pitchFactor;
    const uint8_t* const repitch = setup.repitch;
    const float* const lfoPitchRatio = setup.lfoPitchRatio;
    double& position = state.position;
    double& increment = state.increment;
    bool& loopTurned = state.loopTurned;
    double& leftGain = state.leftGain;
    double& rightGain = state.rightGain;
    float& level = state.level;
    float& glideRatio = state.glideRatio;
    bool& inAttack = state.inAttack;
    int64_t* const frameIndex = chunk.frameIndex;
    float* const fraction = chunk.fraction;
    float* const levels = chunk.levels;
    double* const gains = chunk.gains;

    const int32_t limit = settled ? 1 : std::min (setup.count - k, chunkSize);
    int32_t m = 0;
    bool stop = false;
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
            const bool turns = looping && p >= loopEnd;
            if (turns)
                p = loopStart + (p - loopEnd);
            if (! (p >= sampleEnd))
            {
                source.commit();
                position = p;
                loopTurned = loopTurned || turns;
                level = newLevel;
                frameIndex[0] = i;
                fraction[0] = t;
                levels[0] = newLevel;
                gains[0] = leftGain;
                gains[1] = rightGain;
                m = 1;
            }
        }
        stop = m == 0;
    }
    else
    {
        for (; m < limit; ++m)
        {
            const int32_t at = k + m;
            int64_t i;
            float t;
            if (! source.locate (position, increment, i, t))
            {
                stop = true;
                break;
            }

            float newLevel = level;
            bool attacking = inAttack;
            if (released)
            {
                if (releaseFromZero)
                    newLevel = 0.0f;
                newLevel += (releaseAim - newLevel) * releaseRate;
                if (newLevel <= 0.0f)
                {
                    stop = true;
                    break;
                }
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
                newGlideRatio = stepGlideToward (newGlideRatio, glideStep, glideTarget);
                pitchMoves = true;
            }
            if (pitchMoves)
                newIncrement = pitchedIncrement (baseIncrement, pitchFactor[at], newGlideRatio, lfoPitchRatio, at);

            double p = position + newIncrement;
            const bool turns = looping && p >= loopEnd;
            if (turns)
                p = loopStart + (p - loopEnd);
            if (p >= sampleEnd)
            {
                stop = true;
                break;
            }

            source.commit();
            position = p;
            loopTurned = loopTurned || turns;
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
            if (turns)
            {
                ++m;
                break;
            }
        }
    }

    // The frames of the samples just prepared, and their way into the sums.
    addPrepared<Sample, Mono, Mode> (setup, chunk, k, m);
    k += m;
    return ! stop;
}
} // namespace

// The ordinary samples of a run: the same steps as renderSample, in the same order and
// precision, with the voice's state in locals and everything that cannot change within
// a run read once. A sample that would end the note (release faded out, sample end) or
// that the source cannot give directly stops the loop before anything of it is kept.
// Each turn of the loop takes the clear stretch the voice's state allows (settled, or
// released on a steady pitch, or moving) and, where none is clear, a checked chunk.
template <typename Sample, bool Mono, int Mode, typename Source>
int32_t KVoice::runOrdinarySamples (KVoice& v, const KVoiceRun& run, int32_t k, Source& source)
{
    const KZone& z = *v.playedZone;
    float* auxLeft = nullptr;
    float* auxRight = nullptr;
    if (const int32_t bus = auxBusOf (z.group, run.channelCount, run.channels); bus > 0)
    {
        auxLeft = run.channels[bus] + run.offset;
        auxRight = run.channels[bus + 1] + run.offset;
    }
    const RunSetup setup {
        // A shaped voice's level is held at 1 (its shaper has the envelope): an attack
        // of no time, no decay, no release.
        .leftTarget = v.leftGainTarget(),
        .rightTarget = v.rightGainTarget(),
        .released = v.released && ! v.shaped,
        .releaseFromZero = z.releaseCoefficient == 0.0f,
        .releaseRate = (v.stealing || v.fast) ? fastReleaseCoefficient : z.releaseCoefficient,
        .attackRate = v.shaped ? 1.0f : z.attackCoefficient,
        .decayRate = v.shaped ? 0.0f : z.decayCoefficient,
        .sustainGain = z.sustainGain,
        .glides = v.glideTime > 0.0f,
        .glideStep = v.glideStep,
        .glideTarget = v.glideTarget,
        .baseIncrement = v.baseIncrement,
        .looping = v.looping,
        .loopStart = v.loopStartFrame,
        .loopEnd = v.loopEndFrame,
        .sampleEnd = v.sampleEndFrame,
        .stepLimit = v.looping ? std::min (v.loopEndFrame, v.sampleEndFrame) : v.sampleEndFrame,
        .count = run.count,
        .anyRepitch = run.anyRepitch,
        .pitchFactor = run.pitchFactor,
        .repitch = run.repitch,
        .lfoPitchRatio = run.lfoPitchRatio,
        .runGain = run.gain,
        .mainSum = run.main,
        .auxLeft = auxLeft,
        .auxRight = auxRight,
        .data = source.data,
#if KSE_VOICE_AVX2
        .avx2 = source.avx2,
#else
        .avx2 = false,
#endif
    };
    RunState state { v.position, v.increment, v.loopTurned, v.leftGain, v.rightGain, v.level, v.glideRatio, v.inAttack };
    PreparedChunk chunk;

    bool stopped = false;
    while (k < setup.count && ! stopped)
    {
        // Settled: past the attack, not released, not gliding, gains at their targets
        // and no pitch change in the run.
        const bool settled = ! setup.released && ! state.inAttack && ! setup.glides && ! setup.anyRepitch
                             && state.leftGain == setup.leftTarget && state.rightGain == setup.rightTarget;
        if (settled ? settledStretch<Sample, Mono, Mode> (setup, state, chunk, source, k)
                    : releasedStretch<Sample, Mono, Mode> (setup, state, source, k)
                          || movingStretch<Sample, Mono, Mode> (setup, state, chunk, source, k))
            continue;
        stopped = ! checkedChunk<Sample, Mono, Mode> (setup, state, chunk, source, k, settled);
    }
    v.position = state.position;
    v.loopTurned = state.loopTurned;
    v.increment = state.increment;
    v.glideRatio = state.glideRatio;
    v.leftGain = state.leftGain;
    v.rightGain = state.rightGain;
    v.level = state.level;
    v.inAttack = state.inAttack;
    return k;
}

template <typename Sample, bool Mono, int Mode>
int32_t KVoice::memoryRun (KVoice& voice, const KVoiceRun& run, int32_t from)
{
    // As directMemoryFrame: the kernel for a fractional position with all four
    // neighbours inside the data and away from the loop's seam, the frame itself at a
    // whole position (as the checked fetch reads it); the edges of the data and the
    // seam take the general step.
    struct Source
    {
        const void* data;
        int64_t lastFrame;
        const KVoice& voice;
        bool locate (double at, double, int64_t& i, float& t) const
        {
            const float p = (float) at;
            i = (int64_t) p;
            t = (float) (p - (float) i);
            return i >= 1 && i + 2 <= lastFrame && ! voice.touchesLoopSeam (i);
        }
        void commit() const {}
        // Positions from 1 up to lastFrame - 2 read inside the data; a looping voice's
        // stay either below the frame before the loop start or, once inside the loop,
        // three frames short of its end, clear of the seam. The limits are whole
        // numbers that single precision holds exactly, so the rounded position cannot
        // pass them.
        int32_t clearSamples (double at, double increment, int32_t most) const
        {
            if (! (at >= 1.0) || lastFrame - 2 > (1 << 24))
                return 0;
            int64_t limit = lastFrame - 2;
            if (voice.seamLoop)
            {
                const int64_t start = voice.loopStartIndex;
                if (at < (double) start)
                    limit = std::min (limit, start - 1);
                else if (at >= (double) (start + 1))
                    limit = std::min (limit, voice.loopEndIndex - 3);
                else
                    return 0;
            }
            return clearCount ((double) limit - at, increment, most);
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
#if KSE_VOICE_AVX2
        bool avx2 = false;
        // locateClearPair for four positions at once, the fractions one to a lane.
        [[gnu::target ("avx2")]] void locateClearQuad (double at0, double at1, double at2, double at3, double,
                                                       int32_t (&i)[4], __m128& t) const
        {
            const __m128 p = _mm256_cvtpd_ps (_mm256_set_pd (at3, at2, at1, at0));
            const __m128i whole = _mm_cvttps_epi32 (p);
            t = _mm_sub_ps (p, _mm_cvtepi32_ps (whole));
            _mm_storeu_si128 (reinterpret_cast<__m128i*> (i), whole);
        }
#endif
    };
    Source source { std::is_same_v<Sample, int16_t> ? (const void*) voice.int16Frames : (const void*) voice.floatFrames,
                    voice.lastFrame, voice };
#if KSE_VOICE_AVX2
    source.avx2 = voice.runsUseAvx2;
#endif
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
#if KSE_VOICE_AVX2
        bool avx2 = false;
        // locateClearPair for four steps at once, the fractions one to a lane.
        [[gnu::target ("avx2")]] void locateClearQuad (double, double, double, double, double increment, int32_t (&i)[4],
                                                       __m128& t)
        {
            const double at1 = ring + increment;
            const double at2 = at1 + increment;
            const double at3 = at2 + increment;
            const __m256d r = _mm256_set_pd (at3, at2, at1, ring);
            const __m128i whole = _mm256_cvttpd_epi32 (r);
            t = _mm256_cvtpd_ps (_mm256_sub_pd (r, _mm256_cvtepi32_pd (whole)));
            _mm_storeu_si128 (reinterpret_cast<__m128i*> (i), _mm_sub_epi32 (whole, _mm_set1_epi32 ((int32_t) ringBase)));
            ring = at3 + increment;
        }
#endif
    };
    Source source { data, v.ringBase, maxIndex, v.switchCheckFrom, v.ringPosition };
#if KSE_VOICE_AVX2
    source.avx2 = v.runsUseAvx2;
#endif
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
