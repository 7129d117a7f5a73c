#pragma once
// The interpolation kernels of the voices: the four frames around a position read
// straight from interleaved 16-bit or float data (mono or stereo) and interpolated,
// one output sample at a time or, for stereo data, two output samples to an SSE
// vector (four to an AVX2 vector where the processor has it). Lane by lane every path
// does the same operations in the same order as the single-value interpolators in
// KVoice.h, so all of them give the same bits.
// Called on the audio thread only (by the general step and the block runs).

#include "KVoice.h"

#include <cstdint>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif
#if KSE_VOICE_AVX2
// AVX2 versions of the hottest loop, compiled for that instruction set alone and
// chosen at run time when the processor has it.
#include <immintrin.h>
#endif

namespace kse::voice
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

// Always inlined, as the interpolators are (see KVoice.h).
template <int Mode, typename T, typename F = float>
[[gnu::always_inline]] inline T interpolateBy (F t, T x0, T x1, T x2, T x3)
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

// The four values i - 1 ... i + 2 of mono data, loaded, converted and scaled as a
// vector, lane by lane exactly as single values would be.
template <typename Sample>
inline __m128 loadFourValues (const Sample* p)
{
    if constexpr (std::is_same_v<Sample, int16_t>)
    {
        const __m128i raw = _mm_loadl_epi64 (reinterpret_cast<const __m128i*> (p));
        return _mm_mul_ps (_mm_cvtepi32_ps (_mm_srai_epi32 (_mm_unpacklo_epi16 (raw, raw), 16)), _mm_set1_ps (1.0f / 32768.0f));
    }
    else
        return _mm_loadu_ps (p);
}

// Four output samples of a mono voice in one vector, one lane each: the value at
// index[j] + fraction[j] in lane j. Every lane goes through the same operations as in
// frameKernel for mono data (or is the value itself, as exactFrame gives it, at a
// whole position).
template <typename Sample, int Mode>
inline __m128 frameQuad (const void* data, const int64_t* index, const float* fraction)
{
    const Sample* values = static_cast<const Sample*> (data);
    __m128 r0 = loadFourValues (values + (index[0] - 1));
    __m128 r1 = loadFourValues (values + (index[1] - 1));
    __m128 r2 = loadFourValues (values + (index[2] - 1));
    __m128 r3 = loadFourValues (values + (index[3] - 1));
    _MM_TRANSPOSE4_PS (r0, r1, r2, r3);
    const Float4 t = (Float4) _mm_loadu_ps (fraction);
    const __m128 y = (__m128) interpolateBy<Mode> (t, (Float4) r0, (Float4) r1, (Float4) r2, (Float4) r3);
    const __m128 whole = _mm_cmpeq_ps ((__m128) t, _mm_setzero_ps());
    return _mm_or_ps (_mm_and_ps (whole, r1), _mm_andnot_ps (whole, y));
}
#endif

#if KSE_VOICE_AVX2
typedef float Float8 __attribute__ ((vector_size (32)));

// Four frames of 16-bit stereo data (eight values) as a 256-bit vector: sign-extended,
// converted and scaled lane by lane exactly as loadFourFrames does.
[[gnu::target ("avx2")]] inline __m256 widenFrames (__m128i raw)
{
    return _mm256_mul_ps (_mm256_cvtepi32_ps (_mm256_cvtepi16_epi32 (raw)), _mm256_set1_ps (1.0f / 32768.0f));
}

// Four output samples of a stereo voice in one 256-bit vector (AVX2): left and right of
// the frame at index[j] + fraction[j] in lanes 2j and 2j + 1, fractions[j] being the
// fraction of output sample j. Every lane goes through the same operations as in
// framePair (no fused multiply-add: the function is compiled for AVX2 alone), so the
// two give the same bits.
template <typename Sample, int Mode, typename Index>
[[gnu::target ("avx2")]] inline __m256 frameQuadStereo (const void* data, const Index* index, __m128 fractions)
{
    const Sample* values = static_cast<const Sample*> (data);
    const Sample* p0 = values + ((int64_t) index[0] - 1) * 2;
    const Sample* p1 = values + ((int64_t) index[1] - 1) * 2;
    const Sample* p2 = values + ((int64_t) index[2] - 1) * 2;
    const Sample* p3 = values + ((int64_t) index[3] - 1) * 2;
    // Frames 0 and 1 of outputs 0 and 2 in `early02`, of outputs 1 and 3 in `early13`;
    // frames 2 and 3 likewise in `late02` and `late13`. A stereo frame is 64 bits, so
    // interleaving those halves by 64-bit lanes gives each frame of all four outputs.
    __m256d early02, early13, late02, late13;
    if constexpr (std::is_same_v<Sample, int16_t>)
    {
        const __m128i r0 = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (p0));
        const __m128i r1 = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (p1));
        const __m128i r2 = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (p2));
        const __m128i r3 = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (p3));
        early02 = _mm256_castps_pd (widenFrames (_mm_unpacklo_epi64 (r0, r2)));
        early13 = _mm256_castps_pd (widenFrames (_mm_unpacklo_epi64 (r1, r3)));
        late02 = _mm256_castps_pd (widenFrames (_mm_unpackhi_epi64 (r0, r2)));
        late13 = _mm256_castps_pd (widenFrames (_mm_unpackhi_epi64 (r1, r3)));
    }
    else
    {
        early02 = _mm256_castps_pd (_mm256_loadu2_m128 (p2, p0));
        early13 = _mm256_castps_pd (_mm256_loadu2_m128 (p3, p1));
        late02 = _mm256_castps_pd (_mm256_loadu2_m128 (p2 + 4, p0 + 4));
        late13 = _mm256_castps_pd (_mm256_loadu2_m128 (p3 + 4, p1 + 4));
    }
    const __m256 x0 = _mm256_castpd_ps (_mm256_unpacklo_pd (early02, early13));
    const __m256 x1 = _mm256_castpd_ps (_mm256_unpackhi_pd (early02, early13));
    const __m256 x2 = _mm256_castpd_ps (_mm256_unpacklo_pd (late02, late13));
    const __m256 x3 = _mm256_castpd_ps (_mm256_unpackhi_pd (late02, late13));
    const __m256 t = _mm256_set_m128 (_mm_unpackhi_ps (fractions, fractions), _mm_unpacklo_ps (fractions, fractions));
    const __m256 y = (__m256) interpolateBy<Mode> ((Float8) t, (Float8) x0, (Float8) x1, (Float8) x2, (Float8) x3);
    // At a whole position the frame itself, as the checked fetch reads it.
    return _mm256_blendv_ps (y, x1, _mm256_cmp_ps (t, _mm256_setzero_ps(), _CMP_EQ_OQ));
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
} // namespace kse::voice
