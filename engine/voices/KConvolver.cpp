#include "KConvolver.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace
{
// FFTW's planner is not thread-safe, and plans are cheap to share: one pair per
// transform size for the whole process, made under this mutex and kept until exit.
struct PlanPair
{
    int size = 0;
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
};

std::mutex planMutex;
PlanPair planCache[16];

bool getPlans (int size, fftwf_plan& forward, fftwf_plan& inverse)
{
    const std::lock_guard<std::mutex> lock (planMutex);
    for (auto& entry : planCache)
    {
        if (entry.size == size)
        {
            forward = entry.forward;
            inverse = entry.inverse;
            return true;
        }
        if (entry.size == 0)
        {
            auto* time = static_cast<float*> (fftwf_malloc (sizeof (float) * (size_t) size));
            auto* freq = static_cast<fftwf_complex*> (fftwf_malloc (sizeof (fftwf_complex) * (size_t) (size / 2 + 1)));
            if (time == nullptr || freq == nullptr)
            {
                fftwf_free (time);
                fftwf_free (freq);
                return false;
            }
            entry.forward = fftwf_plan_dft_r2c_1d (size, time, freq, FFTW_ESTIMATE);
            entry.inverse = fftwf_plan_dft_c2r_1d (size, freq, time, FFTW_ESTIMATE);
            fftwf_free (time);
            fftwf_free (freq);
            if (entry.forward == nullptr || entry.inverse == nullptr)
                return false;
            entry.size = size;
            forward = entry.forward;
            inverse = entry.inverse;
            return true;
        }
    }
    return false;
}

int roundUpToPowerOfTwo (int value)
{
    int result = 8;
    while (result < value && result < (1 << 20))
        result <<= 1;
    return result;
}
} // namespace

KConvolver::KConvolver() = default;

KConvolver::~KConvolver() { release(); }

void KConvolver::release()
{
    fftwf_free (fftTime);
    fftwf_free (fftFreq);
    fftTime = nullptr;
    fftFreq = nullptr;
    forwardPlan = inversePlan = nullptr;
    responseLength = partitions = block = 0;
}

bool KConvolver::setup (int blockSizeWanted, const float* response, int length)
{
    release();
    if (length < 0 || (length > 0 && response == nullptr))
        return false;

    int trimmed = length;
    while (trimmed > 0 && ! (std::abs (response[trimmed - 1]) >= 1.0e-6f))
        --trimmed;

    block = roundUpToPowerOfTwo (blockSizeWanted);
    fftSize = 2 * block;
    bins = block + 1;
    binStride = (bins + 15) & ~15;
    responseLength = trimmed;
    partitions = trimmed > block ? (trimmed - 1) / block : 0;

    headReversed.assign ((size_t) block, 0.0f);
    for (int k = 0; k < std::min (block, trimmed); ++k)
        headReversed[(size_t) (block - 1 - k)] = response[k];

    history.assign ((size_t) (2 * block), 0.0f);
    blockInput.assign ((size_t) fftSize, 0.0f);
    tailOutput.assign ((size_t) block, 0.0f);
    partitionRe.assign ((size_t) (partitions * binStride), 0.0f);
    partitionIm.assign ((size_t) (partitions * binStride), 0.0f);
    spectraRe.assign ((size_t) (partitions * binStride), 0.0f);
    spectraIm.assign ((size_t) (partitions * binStride), 0.0f);
    sumRe.assign ((size_t) binStride, 0.0f);
    sumIm.assign ((size_t) binStride, 0.0f);

    if (partitions > 0)
    {
        fftwf_plan forward = nullptr, inverse = nullptr;
        fftTime = static_cast<float*> (fftwf_malloc (sizeof (float) * (size_t) fftSize));
        fftFreq = fftwf_malloc (sizeof (fftwf_complex) * (size_t) bins);
        if (fftTime == nullptr || fftFreq == nullptr || ! getPlans (fftSize, forward, inverse))
        {
            release();
            return false;
        }
        forwardPlan = forward;
        inversePlan = inverse;

        // Each partition's spectrum, with FFTW's missing 1/N of the inverse folded in.
        auto* freq = static_cast<fftwf_complex*> (fftFreq);
        const float scale = 1.0f / (float) fftSize;
        for (int p = 0; p < partitions; ++p)
        {
            std::fill (fftTime, fftTime + fftSize, 0.0f);
            const int first = (p + 1) * block;
            for (int k = 0; k < block && first + k < trimmed; ++k)
                fftTime[k] = response[first + k];
            fftwf_execute_dft_r2c (static_cast<fftwf_plan> (forwardPlan), fftTime, freq);
            for (int k = 0; k < bins; ++k)
            {
                partitionRe[(size_t) (p * binStride + k)] = freq[k][0] * scale;
                partitionIm[(size_t) (p * binStride + k)] = freq[k][1] * scale;
            }
        }
    }

    reset();
    return true;
}

void KConvolver::clearState()
{
    std::fill (history.begin(), history.end(), 0.0f);
    std::fill (blockInput.begin(), blockInput.end(), 0.0f);
    std::fill (tailOutput.begin(), tailOutput.end(), 0.0f);
    std::fill (spectraRe.begin(), spectraRe.end(), 0.0f);
    std::fill (spectraIm.begin(), spectraIm.end(), 0.0f);
}

void KConvolver::reset()
{
    clearState();
    position = 0;
    newestSpectrum = 0;
    zeroRun = responseLength;
    silent = true;
}

float KConvolver::processSample (float input)
{
    if (responseLength == 0)
        return 0.0f;

    if (input != 0.0f)
    {
        zeroRun = 0;
        silent = false;
    }
    else if (! silent && ++zeroRun >= responseLength)
    {
        // The last non-zero input has passed the whole response: from here on the
        // output is exactly zero, and the state is cleared so that it stays so.
        clearState();
        silent = true;
    }

    if (silent)
    {
        if (++position == block)
            position = 0;
        return 0.0f;
    }

    // Each input is written twice, so the latest B inputs are always contiguous:
    // history[position + 1 ... position + B], oldest first.
    history[(size_t) position] = input;
    history[(size_t) (position + block)] = input;
    blockInput[(size_t) (block + position)] = input;

    const float* window = history.data() + position + 1;
    const float* taps = headReversed.data();
    float acc[8] = {};
    for (int j = 0; j < block; j += 8)
        for (int lane = 0; lane < 8; ++lane)
            acc[lane] += taps[j + lane] * window[j + lane];
    const float head = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));

    const float output = head + tailOutput[(size_t) position];

    if (++position == block)
    {
        position = 0;
        processBlock();
    }
    return output;
}

void KConvolver::process (const float* input, float* output, int count)
{
    for (int i = 0; i < count; ++i)
        output[i] = processSample (input[i]);
}

void KConvolver::processBlock()
{
    if (partitions == 0)
        return;

    // The spectrum of the last two input blocks joins the delay line.
    std::copy (blockInput.begin(), blockInput.end(), fftTime);
    std::copy (blockInput.begin() + block, blockInput.end(), blockInput.begin());
    auto* freq = static_cast<fftwf_complex*> (fftFreq);
    fftwf_execute_dft_r2c (static_cast<fftwf_plan> (forwardPlan), fftTime, freq);
    newestSpectrum = (newestSpectrum + 1) % partitions;
    float* newestRe = spectraRe.data() + newestSpectrum * binStride;
    float* newestIm = spectraIm.data() + newestSpectrum * binStride;
    for (int k = 0; k < bins; ++k)
    {
        newestRe[k] = freq[k][0];
        newestIm[k] = freq[k][1];
    }

    // Partition p (taps (p+1)B ...) meets the input block p blocks before the newest.
    std::fill (sumRe.begin(), sumRe.end(), 0.0f);
    std::fill (sumIm.begin(), sumIm.end(), 0.0f);
    float* sr = sumRe.data();
    float* si = sumIm.data();
    for (int p = 0; p < partitions; ++p)
    {
        int slot = newestSpectrum - p;
        if (slot < 0)
            slot += partitions;
        const float* xr = spectraRe.data() + slot * binStride;
        const float* xi = spectraIm.data() + slot * binStride;
        const float* hr = partitionRe.data() + p * binStride;
        const float* hi = partitionIm.data() + p * binStride;
        for (int k = 0; k < binStride; ++k)
        {
            sr[k] += xr[k] * hr[k] - xi[k] * hi[k];
            si[k] += xr[k] * hi[k] + xi[k] * hr[k];
        }
    }
    for (int k = 0; k < bins; ++k)
    {
        freq[k][0] = sr[k];
        freq[k][1] = si[k];
    }
    fftwf_execute_dft_c2r (static_cast<fftwf_plan> (inversePlan), freq, fftTime);
    // Overlap-save: the second half is the partitions' part of the next B outputs.
    std::copy (fftTime + block, fftTime + fftSize, tailOutput.begin());
}
