// Cost per stereo sample at 48 kHz of every stage of the effect chain, of the whole
// chain with all five effects on, and of the reference the cabinet stage must beat:
// a zero-latency convolution that transforms the current block again for every
// sample (one 256-point real transform pair per sample and channel, plus the
// partitions' multiply-add once per 128-sample block).
//
// Every benchmark iteration processes one stereo sample, so "Time" is the cost per
// stereo sample. Denormals are flushed, as the plug-in's block processing does.

#include "KCabinet.h"
#include "KCabinetImpulse.h"
#include "KConvolver.h"
#include "KEffectChain.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr size_t noiseLength = 1 << 14;

const std::vector<float>& noise (int channel)
{
    static const auto make = [] (unsigned seed)
    {
        std::mt19937 generator (seed);
        std::uniform_real_distribution<float> dist (-0.5f, 0.5f);
        std::vector<float> v (noiseLength);
        for (auto& x : v)
            x = dist (generator);
        return v;
    };
    static const std::vector<float> left = make (1), right = make (2);
    return channel == 0 ? left : right;
}

KInstrumentRecord recordWith (bool distortion, bool cabinet, bool delay, bool chorus, bool reverb)
{
    KInstrumentRecord r;
    std::memset (&r, 0, sizeof (r));
    r.distortionEnable = distortion;
    r.distortionDrive = 0.7f;
    r.distortionGain = 0.7f;
    r.distortionMix = 0.5f;
    r.cabinetEnable = cabinet;
    r.delayEnable = delay;
    r.delayTime = 0.375f;
    r.delayFeedback = 0.4f;
    r.delayMix = 0.5f;
    r.chorusEnable = chorus;
    r.chorusFrequency = 0.5f;
    r.chorusMod = 0.5f;
    r.chorusMix = 0.5f;
    r.reverbEnable = reverb;
    r.reverbSize = 0.6f;
    r.reverbDamping = 0.5f;
    r.reverbWidth = 0.7f;
    r.reverbMix = 0.3f;
    return r;
}

void runChain (benchmark::State& state, bool distortion, bool cabinet, bool delay, bool chorus, bool reverb)
{
    auto chain = std::make_unique<KEffectChain>();
    chain->prepare (rate);
    auto record = recordWith (distortion, cabinet, delay, chorus, reverb);
    chain->applySettings (record);
    const auto& left = noise (0);
    const auto& right = noise (1);
    size_t i = 0;
    for (auto _ : state)
    {
        float l = left[i], r = right[i];
        chain->processSample (l, r);
        benchmark::DoNotOptimize (l);
        benchmark::DoNotOptimize (r);
        i = (i + 1) & (noiseLength - 1);
    }
}

// ----------------------------------------------------------------------------------
// The reference: per sample, the current head block (previous block plus the samples
// of the current one so far) is transformed, multiplied by the first partition's
// spectrum, added to the other partitions' sum (made once per block) and transformed
// back; one output sample is taken.
class PerSampleConvolver
{
public:
    static constexpr int block = 128, size = 256, bins = 129;

    explicit PerSampleConvolver (const std::vector<float>& response)
    {
        int length = (int) response.size();
        while (length > 0 && std::abs (response[(size_t) length - 1]) < 1e-6f)
            --length;
        partitions = (length + block - 1) / block;
        time = fftwf_alloc_real (size);
        freq = fftwf_alloc_complex (bins);
        forward = fftwf_plan_dft_r2c_1d (size, time, freq, FFTW_ESTIMATE);
        inverse = fftwf_plan_dft_c2r_1d (size, freq, time, FFTW_ESTIMATE);
        h.assign ((size_t) (partitions * bins * 2), 0.0f);
        spectra.assign ((size_t) (partitions * bins * 2), 0.0f);
        tail.assign ((size_t) bins * 2, 0.0f);
        input.assign ((size_t) size, 0.0f);
        for (int p = 0; p < partitions; ++p)
        {
            std::fill (time, time + size, 0.0f);
            for (int k = 0; k < block && p * block + k < length; ++k)
                time[k] = response[(size_t) (p * block + k)] / (float) size;
            fftwf_execute (forward);
            std::memcpy (&h[(size_t) (p * bins * 2)], freq, sizeof (float) * bins * 2);
        }
    }
    ~PerSampleConvolver()
    {
        fftwf_destroy_plan (forward);
        fftwf_destroy_plan (inverse);
        fftwf_free (time);
        fftwf_free (freq);
    }

    float process (float x)
    {
        input[(size_t) (block + position)] = x;
        std::copy (input.begin(), input.end(), time);
        std::fill (time + block + position + 1, time + size, 0.0f);
        fftwf_execute (forward);
        const float* h0 = h.data();
        for (int k = 0; k < bins; ++k)
        {
            const float re = freq[k][0], im = freq[k][1];
            freq[k][0] = tail[(size_t) (2 * k)] + re * h0[2 * k] - im * h0[2 * k + 1];
            freq[k][1] = tail[(size_t) (2 * k + 1)] + re * h0[2 * k + 1] + im * h0[2 * k];
        }
        // The full block's spectrum is the one the delay line keeps.
        if (position == block - 1)
        {
            std::copy (input.begin(), input.end(), spectrumInput.begin());
        }
        fftwf_execute (inverse);
        const float y = time[block + position];
        if (++position == block)
            completeBlock();
        return y;
    }

private:
    void completeBlock()
    {
        position = 0;
        newest = (newest + 1) % partitions;
        std::copy (spectrumInput.begin(), spectrumInput.end(), time);
        fftwf_execute (forward);
        std::memcpy (&spectra[(size_t) (newest * bins * 2)], freq, sizeof (float) * bins * 2);
        std::copy (input.begin() + block, input.end(), input.begin());
        std::fill (input.begin() + block, input.end(), 0.0f);
        std::fill (tail.begin(), tail.end(), 0.0f);
        for (int p = 1; p < partitions; ++p)
        {
            const int slot = (newest - (p - 1) + partitions) % partitions;
            const float* x = &spectra[(size_t) (slot * bins * 2)];
            const float* hp = &h[(size_t) (p * bins * 2)];
            for (int k = 0; k < bins; ++k)
            {
                tail[(size_t) (2 * k)] += x[2 * k] * hp[2 * k] - x[2 * k + 1] * hp[2 * k + 1];
                tail[(size_t) (2 * k + 1)] += x[2 * k] * hp[2 * k + 1] + x[2 * k + 1] * hp[2 * k];
            }
        }
    }

    int partitions = 0, position = 0, newest = 0;
    float* time = nullptr;
    fftwf_complex* freq = nullptr;
    fftwf_plan forward = nullptr, inverse = nullptr;
    std::vector<float> h, spectra, tail, input;
    std::vector<float> spectrumInput = std::vector<float> (size);
};

std::vector<float> cabinetResponse()
{
    return std::vector<float> (kCabinetImpulse, kCabinetImpulse + kCabinetImpulseLength);
}

// The reference must compute the same thing as the stage, or the comparison means
// nothing: checked once before the benchmarks run.
bool referenceAgrees()
{
    const auto response = cabinetResponse();
    PerSampleConvolver reference (response);
    KConvolver convolver;
    convolver.setup (KCabinet::headSize, KCabinet::tailSize, response.data(), (int) response.size());
    double worst = 0, peak = 0;
    for (size_t n = 0; n < 12000; ++n)
    {
        const float x = noise (0)[n];
        const float a = reference.process (x), b = convolver.processSample (x);
        worst = std::max (worst, (double) std::abs (a - b));
        peak = std::max (peak, (double) std::abs (b));
    }
    std::printf ("reference vs stage: largest difference %.3g of a peak of %.3g\n", worst, peak);
    return worst < 1e-4 * peak;
}
} // namespace

static void Distortion (benchmark::State& s) { runChain (s, true, false, false, false, false); }
static void Cabinet (benchmark::State& s) { runChain (s, false, true, false, false, false); }
static void Delay (benchmark::State& s) { runChain (s, false, false, true, false, false); }
static void Chorus (benchmark::State& s) { runChain (s, false, false, false, true, false); }
static void Reverb (benchmark::State& s) { runChain (s, false, false, false, false, true); }
static void WholeChain (benchmark::State& s) { runChain (s, true, true, true, true, true); }
static void AllOff (benchmark::State& s) { runChain (s, false, false, false, false, false); }

static void PerSampleTransformReference (benchmark::State& state)
{
    const auto response = cabinetResponse();
    PerSampleConvolver left (response), right (response);
    size_t i = 0;
    for (auto _ : state)
    {
        float l = left.process (noise (0)[i] * 0.02f) * 2.7f;
        float r = right.process (noise (1)[i] * 0.02f) * 2.7f;
        benchmark::DoNotOptimize (l);
        benchmark::DoNotOptimize (r);
        i = (i + 1) & (noiseLength - 1);
    }
}

// The stage's convolver at other head and tail sizes (stereo; tail 0 = one stage of
// head-sized partitions), to show the trade-off.
static void ConvolverSizes (benchmark::State& state)
{
    const auto response = cabinetResponse();
    KConvolver left, right;
    left.setup ((int) state.range (0), (int) state.range (1), response.data(), (int) response.size());
    right.setup ((int) state.range (0), (int) state.range (1), response.data(), (int) response.size());
    size_t i = 0;
    for (auto _ : state)
    {
        float l = left.processSample (noise (0)[i]);
        float r = right.processSample (noise (1)[i]);
        benchmark::DoNotOptimize (l);
        benchmark::DoNotOptimize (r);
        i = (i + 1) & (noiseLength - 1);
    }
}

BENCHMARK (AllOff);
BENCHMARK (Distortion);
BENCHMARK (Cabinet);
BENCHMARK (Delay);
BENCHMARK (Chorus);
BENCHMARK (Reverb);
BENCHMARK (WholeChain);
BENCHMARK (PerSampleTransformReference);
BENCHMARK (ConvolverSizes)
    ->Args ({ 128, 0 })
    ->Args ({ 256, 0 })
    ->Args ({ 128, 4096 })
    ->Args ({ 16, 256 })
    ->Args ({ 32, 256 })
    ->Args ({ 32, 512 })
    ->Args ({ 32, 1024 })
    ->Args ({ 64, 512 })
    ->Args ({ 64, 1024 });

int main (int argc, char** argv)
{
    _mm_setcsr (_mm_getcsr() | 0x8040); // flush denormals to zero, denormals are zero
    if (! referenceAgrees())
    {
        std::fprintf (stderr, "the per-sample reference does not match the stage\n");
        return 1;
    }
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
