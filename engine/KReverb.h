#pragma once
// The chain's reverb: the Freeverb-style stereo reverb of JUCE's juce::Reverb (eight
// parallel comb filters and four series all-passes per channel, the right channel's
// delays 23 samples longer, smoothed damping, feedback and output gains), carried over
// line for line into plain C++. The engine library is built without JUCE, and
// juce::Reverb cannot be compiled on its own (it needs juce_core's HeapBlock,
// SmoothedValue and macros), so the engine holds this faithful copy of the same
// algorithm with the same constants and the same parameter semantics.
//
// Thread marks: setSampleRate and the constructor [message] (they allocate); reset,
// setParameters and processStereo [audio] or the settings thread, without a lock, as
// the original.

#include "KSmoothedValue.h"
#include "ThreadRole.h"

#include <cstddef>
#include <vector>

class KReverb
{
public:
    struct Parameters
    {
        float roomSize = 0.5f;   // 0 small ... 1 big
        float damping = 0.5f;    // 0 undamped ... 1 fully damped
        float wetLevel = 0.33f;
        float dryLevel = 0.4f;
        float width = 1.0f;      // 0 mono ... 1 wide
        float freezeMode = 0.0f; // >= 0.5: endless feedback
    };

    KReverb();

    const Parameters& getParameters() const { return parameters; }
    void setParameters (const Parameters& newParameters);
    void setSampleRate (double sampleRate);
    void reset();
    void processStereo (float* left, float* right, int numSamples);

private:
    class CombFilter
    {
    public:
        void setSize (int size);
        void clear();
        float process (float input, float damp, float feedbackLevel)
        {
            const float output = buffer[(size_t) bufferIndex];
            last = (output * (1.0f - damp)) + (last * damp);
            undenormalise (last);
            float temp = input + (last * feedbackLevel);
            undenormalise (temp);
            buffer[(size_t) bufferIndex] = temp;
            bufferIndex = (bufferIndex + 1) % bufferSize;
            return output;
        }

    private:
        std::vector<float> buffer;
        int bufferSize = 0, bufferIndex = 0;
        float last = 0.0f;
    };

    class AllPassFilter
    {
    public:
        void setSize (int size);
        void clear();
        float process (float input)
        {
            const float bufferedValue = buffer[(size_t) bufferIndex];
            float temp = input + (bufferedValue * 0.5f);
            undenormalise (temp);
            buffer[(size_t) bufferIndex] = temp;
            bufferIndex = (bufferIndex + 1) % bufferSize;
            return bufferedValue - input;
        }

    private:
        std::vector<float> buffer;
        int bufferSize = 0, bufferIndex = 0;
    };

    // Flushes a denormal to zero on processors where denormals are slow.
    static void undenormalise (float& value)
    {
        value += 0.1f;
        value -= 0.1f;
    }

    static bool isFrozen (float freezeMode) { return freezeMode >= 0.5f; }
    void updateDamping();
    void setDamping (float dampingToUse, float roomSizeToUse);

    static constexpr int numCombs = 8, numAllPasses = 4, numChannels = 2;

    Parameters parameters;
    float gain = 0.015f;
    CombFilter comb[numChannels][numCombs];
    AllPassFilter allPass[numChannels][numAllPasses];
    KSmoothedValue damping, feedback, dryGain, wetGain1, wetGain2;
};
