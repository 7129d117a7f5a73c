#pragma once
// Zero-latency convolution of one channel with a fixed impulse response, fed one
// sample at a time.
//
// Design: the first `B` taps (the head) are applied in direct form for every sample,
// so an input sample reaches the output in the same call. The rest of the response
// is cut into partitions of `B` taps that are applied in the frequency domain by
// overlap-save with 2B-point real transforms and a frequency-domain delay line: when
// an input block of B samples completes, its spectrum joins the delay line and the
// contribution of every partition to the whole next output block is computed at once
// (one forward and one inverse transform). That contribution is exactly what the next
// B outputs need, since partition s (taps sB ... sB+B-1, s >= 1) only ever reaches
// outputs at least B samples after its input. The result is ordinary linear
// convolution with no delay; per sample the cost is B multiply-adds plus 1/B of the
// block work, instead of a transform pair per sample.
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

#include <cstdint>
#include <vector>

class KConvolver
{
public:
    KConvolver();
    ~KConvolver();
    KConvolver (const KConvolver&) = delete;
    KConvolver& operator= (const KConvolver&) = delete;

    // Resets and prepares for `response` (`length` values, copied). Trailing values
    // below 1e-6 in magnitude are dropped; an empty response leaves the convolver
    // silent. The block size is rounded up to a power of two (at least 8). Returns
    // false for a negative length or a missing response. [message]
    bool setup (int blockSize, const float* response, int length);

    // Clears the input history (the response stays). [audio] or [message]
    void reset();

    // One input sample in, the matching output sample out. [audio]
    float processSample (float input);
    // `count` samples; `input` and `output` may be the same buffer. [audio]
    void process (const float* input, float* output, int count);

    int activeLength() const { return responseLength; }
    int blockSize() const { return block; }

private:
    void release();
    void processBlock();
    void clearState();

    int block = 0;            // B
    int fftSize = 0;          // 2B
    int bins = 0;             // B + 1
    int binStride = 0;        // bins rounded up for alignment
    int responseLength = 0;   // taps after trimming
    int partitions = 0;       // frequency-domain partitions after the head

    std::vector<float> headReversed;   // taps B-1 ... 0
    std::vector<float> history;        // 2B: each input written twice, see processSample
    std::vector<float> blockInput;     // previous block, then the current block (2B)
    std::vector<float> tailOutput;     // partitions' contribution to the current block
    std::vector<float> partitionRe, partitionIm; // partitions x binStride, scaled by 1/2B
    std::vector<float> spectraRe, spectraIm;     // the delay line: partitions x binStride
    std::vector<float> sumRe, sumIm;
    int position = 0;         // index of the next input within the current block
    int newestSpectrum = 0;   // delay-line slot of the latest completed block
    int64_t zeroRun = 0;      // consecutive zero inputs (saturating)
    bool silent = true;       // all state is zero; output is exactly zero

    float* fftTime = nullptr;  // FFTW-aligned work buffers
    void* fftFreq = nullptr;
    void* forwardPlan = nullptr;
    void* inversePlan = nullptr;
};
