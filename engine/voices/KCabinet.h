#pragma once
// The cabinet stage of one channel: the built-in loudspeaker-cabinet response applied
// by zero-latency convolution, between an input gain of 0.02 and an output gain of
// 2.7 (0.054 times the response's own gain overall). The response is used as it is at
// every sample rate. The convolver's history persists for the stage's whole life:
// skipping the stage keeps it, so the tail of earlier input sounds again when the
// stage is used again.

#include "KConvolver.h"

#include <vector>

class KCabinet
{
public:
    static constexpr float inputGain = 0.02f;
    static constexpr float outputGain = 2.7f;
    // Convolver partition sizes: the head, applied in direct form per sample and then
    // in partitions of its size up to the tail size; the rest in tail-sized partitions.
    // 64 and 512 measured cheapest for this response (bench/effects).
    static constexpr int headSize = 64;
    static constexpr int tailSize = 512;

    KCabinet(); // [message] converts the built-in response and sets the convolver up

    // One sample in place. [audio]
    void processSample (float& value)
    {
        KSE_EXPECT_THREAD (kse::threads::audio);
        value = convolver.processSample (value * inputGain) * outputGain;
    }

    const std::vector<float>& response() const { return impulse; }
    const KConvolver& getConvolver() const { return convolver; }

private:
    std::vector<float> impulse;
    KConvolver convolver;
};
