#include "KConvolver.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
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
PlanPair planCache[24];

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
            // Planned on arrays from fftwf_malloc, like every array they will run on,
            // so the new-array execute functions see the same alignment.
            auto* time = static_cast<float*> (fftwf_malloc (sizeof (float) * (size_t) size));
            auto* freq = static_cast<fftwf_complex*> (fftwf_malloc (sizeof (fftwf_complex) * (size_t) (size / 2 + 1)));
            if (time != nullptr && freq != nullptr)
            {
                entry.forward = fftwf_plan_dft_r2c_1d (size, time, freq, FFTW_ESTIMATE);
                entry.inverse = fftwf_plan_dft_c2r_1d (size, freq, time, FFTW_ESTIMATE);
            }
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

// sum += x * h over `count` complex bins in split form; `count` is a multiple of 16,
// written in blocks of eight so that the compiler turns each block into vector code.
void multiplyAdd (float* __restrict sumRe, float* __restrict sumIm, const float* __restrict xRe,
                  const float* __restrict xIm, const float* __restrict hRe, const float* __restrict hIm, int count)
{
    for (int k = 0; k < count; k += 8)
        for (int lane = 0; lane < 8; ++lane)
        {
            const int i = k + lane;
            sumRe[i] += xRe[i] * hRe[i] - xIm[i] * hIm[i];
            sumIm[i] += xRe[i] * hIm[i] + xIm[i] * hRe[i];
        }
}

int roundUpToPowerOfTwo (int value, int minimum)
{
    int result = minimum;
    while (result < value && result < (1 << 20))
        result <<= 1;
    return result;
}
} // namespace

// ==================================================================================
bool KConvolver::Stage::setup (int blockSize, const float* taps, int count)
{
    release();
    block = blockSize;
    fftSize = 2 * block;
    bins = block + 1;
    binStride = (bins + 15) & ~15;
    partitions = count > 0 ? (count + block - 1) / block : 0;

    blockInput.assign ((size_t) fftSize, 0.0f);
    output.assign ((size_t) block, 0.0f);
    partitionRe.assign ((size_t) (partitions * binStride), 0.0f);
    partitionIm.assign ((size_t) (partitions * binStride), 0.0f);
    spectraRe.assign ((size_t) (partitions * binStride), 0.0f);
    spectraIm.assign ((size_t) (partitions * binStride), 0.0f);
    sumRe.assign ((size_t) binStride, 0.0f);
    sumIm.assign ((size_t) binStride, 0.0f);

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
        for (int k = 0; k < block && p * block + k < count; ++k)
            fftTime[k] = taps[p * block + k];
        fftwf_execute_dft_r2c (static_cast<fftwf_plan> (forwardPlan), fftTime, freq);
        for (int k = 0; k < bins; ++k)
        {
            partitionRe[(size_t) (p * binStride + k)] = freq[k][0] * scale;
            partitionIm[(size_t) (p * binStride + k)] = freq[k][1] * scale;
        }
    }
    clear();
    return true;
}

void KConvolver::Stage::release()
{
    fftwf_free (fftTime);
    fftwf_free (fftFreq);
    fftTime = nullptr;
    fftFreq = nullptr;
    forwardPlan = inversePlan = nullptr;
    block = partitions = 0;
}

void KConvolver::Stage::clear()
{
    std::fill (blockInput.begin(), blockInput.end(), 0.0f);
    std::fill (output.begin(), output.end(), 0.0f);
    std::fill (spectraRe.begin(), spectraRe.end(), 0.0f);
    std::fill (spectraIm.begin(), spectraIm.end(), 0.0f);
    position = 0;
    newest = 0;
}

void KConvolver::Stage::completeBlock()
{
    position = 0;

    // The spectrum of the last two input blocks joins the delay line.
    std::copy (blockInput.begin(), blockInput.end(), fftTime);
    std::copy (blockInput.begin() + block, blockInput.end(), blockInput.begin());
    auto* freq = static_cast<fftwf_complex*> (fftFreq);
    fftwf_execute_dft_r2c (static_cast<fftwf_plan> (forwardPlan), fftTime, freq);
    newest = newest + 1 < partitions ? newest + 1 : 0;
    float* newestRe = spectraRe.data() + newest * binStride;
    float* newestIm = spectraIm.data() + newest * binStride;
    for (int k = 0; k < bins; ++k)
    {
        newestRe[k] = freq[k][0];
        newestIm[k] = freq[k][1];
    }

    // Partition p (taps (p+1)B ... of this stage's response) meets the input block p
    // blocks before the newest.
    std::fill (sumRe.begin(), sumRe.end(), 0.0f);
    std::fill (sumIm.begin(), sumIm.end(), 0.0f);
    float* sr = sumRe.data();
    float* si = sumIm.data();
    for (int p = 0; p < partitions; ++p)
    {
        int slot = newest - p;
        if (slot < 0)
            slot += partitions;
        multiplyAdd (sr, si, spectraRe.data() + slot * binStride, spectraIm.data() + slot * binStride,
                     partitionRe.data() + p * binStride, partitionIm.data() + p * binStride, binStride);
    }
    for (int k = 0; k < bins; ++k)
    {
        freq[k][0] = sr[k];
        freq[k][1] = si[k];
    }
    fftwf_execute_dft_c2r (static_cast<fftwf_plan> (inversePlan), freq, fftTime);
    // Overlap-save: the second half is this stage's part of the next B outputs.
    std::copy (fftTime + block, fftTime + fftSize, output.begin());
}

// ==================================================================================
KConvolver::KConvolver() = default;

KConvolver::~KConvolver()
{
    KSE_EXPECT_THREAD (kse::threads::message);
    release();
}

void KConvolver::release()
{
    for (auto& stage : stages)
        stage.release();
    stageCount = 0;
    responseLength = 0;
    head = tail = 0;
}

bool KConvolver::setup (int headSize, int tailSize, const float* response, int length)
{
    KSE_EXPECT_THREAD (kse::threads::message);
    release();
    if (length < 0 || (length > 0 && response == nullptr))
        return false;

    int trimmed = length;
    while (trimmed > 0 && ! (std::abs (response[trimmed - 1]) >= 1.0e-6f))
        --trimmed;

    head = roundUpToPowerOfTwo (headSize, 8);
    tail = roundUpToPowerOfTwo (tailSize, 8);
    if (tail <= head)
        tail = 0; // one stage only
    const int secondStageStart = tail > 0 ? tail : trimmed;

    headReversed.assign ((size_t) head, 0.0f);
    for (int k = 0; k < std::min (head, trimmed); ++k)
        headReversed[(size_t) (head - 1 - k)] = response[k];
    history.assign ((size_t) (2 * head), 0.0f);

    // Stage 1: taps head ... tail-1 in head-sized partitions; stage 2: the rest.
    if (trimmed > head)
    {
        const int end = std::min (trimmed, secondStageStart);
        if (! stages[0].setup (head, response + head, end - head))
        {
            release();
            return false;
        }
        stageCount = 1;
    }
    if (trimmed > secondStageStart)
    {
        if (! stages[1].setup (tail, response + tail, trimmed - tail))
        {
            release();
            return false;
        }
        stageCount = 2;
    }
    responseLength = trimmed;
    reset();
    return true;
}

void KConvolver::clearState()
{
    std::fill (history.begin(), history.end(), 0.0f);
    headPosition = 0;
    for (int s = 0; s < stageCount; ++s)
        stages[s].clear();
}

void KConvolver::reset()
{
    KSE_EXPECT_THREAD (kse::threads::audioOrOff);
    clearState();
    zeroRun = responseLength;
    silent = true;
}

float KConvolver::processSample (float input)
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    if (input != 0.0f)
    {
        zeroRun = 0;
        silent = responseLength == 0;
    }
    else if (! silent && ++zeroRun >= responseLength)
    {
        // The last non-zero input has passed the whole response: from here on the
        // output is exactly zero, and the state is cleared so that it stays so.
        clearState();
        silent = true;
    }
    if (silent)
        return 0.0f;

    // Each input is written twice, so the latest `head` inputs are always contiguous:
    // history[headPosition + 1 ... headPosition + head], oldest first.
    history[(size_t) headPosition] = input;
    history[(size_t) (headPosition + head)] = input;
    const float* window = history.data() + headPosition + 1;
    if (++headPosition == head)
        headPosition = 0;

    const float* taps = headReversed.data();
    float acc[8] = {};
    for (int j = 0; j < head; j += 8)
        for (int lane = 0; lane < 8; ++lane)
            acc[lane] += taps[j + lane] * window[j + lane];
    float output = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));

    for (int s = 0; s < stageCount; ++s)
        output += stages[s].next (input);
    return output;
}

void KConvolver::process (const float* input, float* output, int count)
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    for (int i = 0; i < count; ++i)
        output[i] = processSample (input[i]);
}
