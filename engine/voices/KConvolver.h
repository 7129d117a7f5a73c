#pragma once
// Zero-latency convolution of one channel with a fixed impulse response, fed one
// sample at a time.
//
// Design: the first `head` taps are applied in direct form for every sample, so an
// input sample reaches the output in the same call. The rest of the response is
// applied in the frequency domain in two stages of uniform partitions: taps head ...
// tail-1 in partitions of `head` taps, taps from `tail` on in partitions of `tail`
// taps. Each stage works by overlap-save with 2B-point real transforms (B its block
// size) and a frequency-domain delay line: when an input block of B samples
// completes, its spectrum joins the delay line and the stage's contribution to the
// whole next block of B outputs is computed at once (one forward and one inverse
// transform plus a multiply-add per partition). That contribution is ready in time
// because a stage's first tap is at least B samples into the response. The result is
// ordinary linear convolution with no delay, at a cost per sample of `head`
// multiply-adds plus a share of the block work, instead of a transform pair per
// sample.
//
// Once the input has been zero for as long as the response, the output is exactly
// zero and no work is done until a non-zero sample arrives.
//
// FFTs come from FFTW (single precision). Plans are made once per transform size
// under a process-wide mutex (FFTW's planner is not thread-safe) and executed with
// the new-array functions, which are.
//
// Thread marks: setup and the destructor [message]; processSample, process and reset
// [audio] (no allocation, no lock).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ThreadRole.h"

class KConvolver
{
public:
    KConvolver();
    ~KConvolver();
    KConvolver (const KConvolver&) = delete;
    KConvolver& operator= (const KConvolver&) = delete;

    // Resets and prepares for `response` (`length` values, copied). Trailing values
    // below 1e-6 in magnitude are dropped; an empty response leaves the convolver
    // silent. Both sizes are rounded up to powers of two (the head to at least 8);
    // a tail size not above the head size leaves one stage of head-sized partitions.
    // Returns false for a negative length, a missing response, or when FFTW fails.
    // [message]
    bool setup (int headSize, int tailSize, const float* response, int length);

    // Clears the input history (the response stays). [audio] or [message]
    void reset();

    // One input sample in, the matching output sample out. [audio]
    float processSample (float input);
    // `count` samples; `input` and `output` may be the same buffer. [audio]
    void process (const float* input, float* output, int count);

    int activeLength() const { return responseLength; }
    int headSize() const { return head; }
    int tailSize() const { return tail; } // 0: one stage

private:
    // Uniform partitions of `block` taps, the first at tap `block`.
    struct Stage
    {
        int block = 0, fftSize = 0, bins = 0, binStride = 0, partitions = 0;
        std::vector<float> blockInput;              // previous block, then the current one
        std::vector<float> output;                  // this stage's share of the current block
        std::vector<float> partitionRe, partitionIm; // spectra of the taps, scaled by 1/2B
        std::vector<float> spectraRe, spectraIm;    // the delay line of input spectra
        std::vector<float> sumRe, sumIm;
        int position = 0, newest = 0;
        float* fftTime = nullptr;
        void* fftFreq = nullptr;
        void* forwardPlan = nullptr;
        void* inversePlan = nullptr;

        bool setup (int blockSize, const float* taps, int count);
        void release();
        void clear();
        float next (float input)
        {
            blockInput[(size_t) (block + position)] = input;
            const float y = output[(size_t) position];
            if (++position == block)
                completeBlock();
            return y;
        }
        void completeBlock();
    };

    void release();
    void clearState();

    int head = 0;
    int tail = 0;
    int responseLength = 0;
    std::vector<float> headReversed;   // taps head-1 ... 0
    std::vector<float> history;        // 2 x head: each input written twice
    int headPosition = 0;
    Stage stages[2];
    int stageCount = 0;
    int64_t zeroRun = 0;               // consecutive zero inputs (saturating)
    // All state is zero and the output exactly zero. Nothing advances meanwhile: the
    // block boundaries may fall anywhere, as long as every stage sees every sample
    // that is not part of a silence.
    bool silent = true;
};
