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
    // Convolver block size: the head applied in direct form per sample.
    static constexpr int blockSize = 128;

    KCabinet(); // [message] converts the built-in response and sets the convolver up

    // One sample in place. [audio]
    void processSample (float& value)
    {
        value = convolver.processSample (value * inputGain) * outputGain;
    }

    const std::vector<float>& response() const { return impulse; }
    const KConvolver& getConvolver() const { return convolver; }

private:
    std::vector<float> impulse;
    KConvolver convolver;
};
