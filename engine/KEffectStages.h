#pragma once
// The stages of the effect chain: the oversampled tube distortion (which also carries
// the cabinet convolution of its channel), the stereo delay and the chorus.
//
// Thread marks: constructors and prepare [message] (they may allocate); the setters
// [any] (the settings thread, without a lock: targets, lengths and coefficients change
// at once, ramps keep audible gains click-free); process* [audio].

#include "KBiquad.h"
#include "KCabinet.h"
#include "KSmoothedValue.h"

#include <array>
#include <cstdint>
#include <vector>

// ----------------------------------------------------------------------------------
// One channel of tube distortion: linear 8x up-sampling with an input gain, a tone
// filter whose mid boost follows the drive (the bilinear transform of a
// guitar-amplifier tone stack), a tabulated waveshaper read with a 4-point
// interpolator, a first-order anti-alias low-pass, and a wet/dry mix at the base
// rate. The same object also holds its channel's cabinet stage.
class KTubeStage
{
public:
    static constexpr int oversampling = 8;

    KTubeStage();

    void prepare (double sampleRate);                // [message]
    void setDrive (float drive, double sampleRate);  // [any]
    void setGain (float gain) { gainRamp.setTargetValue (gain); }
    void setMix (float mix) { mixRamp.setTargetValue (mix); }

    float process (float x);                         // [audio]
    void processCabinet (float& value)               // [audio]
    {
        KSE_EXPECT_THREAD (kse::threads::audio);
        if (! cabinetBypass)
            cabinet.processSample (value);
    }

    // The waveshaper at table position t = 1000 * v + 5000 (v within -4.5 ... 4.5).
    static double shape (double v);

    struct ToneCoefficients
    {
        float a0, a1, a2, b0, b1, b2;
    };
    ToneCoefficients toneCoefficients() const { return { toneA0, toneA1, toneA2, toneB0, toneB1, toneB2 }; }
    static ToneCoefficients computeTone (double drive, double sampleRate);

    bool cabinetBypass = false;

private:
    void setTone (const ToneCoefficients& c);

    float lastInput = 0.0f;
    float toneA0 = 1, toneA1 = 0, toneA2 = 0, toneB0 = 1, toneB1 = 0, toneB2 = 0;
    float toneX1 = 0, toneX2 = 0, toneY1 = 0, toneY2 = 0;
    float aliasB0 = 1, aliasB1 = 0, aliasA1 = 0, aliasX1 = 0, aliasY1 = 0;
    std::array<float, oversampling> work {};
    float outputGain = 6.2215986f;
    float lastDrive = 0.99f;
    KSmoothedValue driveRamp { 0.99f, 441 };
    KSmoothedValue gainRamp { 1.0f, 441 };
    KSmoothedValue mixRamp { 1.0f, 441 };
    double stageSampleRate = 44100.0;
    KCabinet cabinet;
};

// ----------------------------------------------------------------------------------
// Two delay lines of up to 1,536,000 samples (8 seconds at 192 kHz) with feedback;
// the wet signal passes a 12 kHz low-pass and a 150 Hz high-pass.
class KStereoDelay
{
public:
    static constexpr int32_t bufferLength = 1536000;
    static constexpr double maximumTime = 8.0;

    KStereoDelay();                                // [message] allocates the buffers

    void prepare (double sampleRate);              // [message]
    // Stores the time and sets the length (time x rate, limited to the buffer).
    void setTime (int channel, float seconds, double sampleRate); // [any]
    void setFeedback (float value) { feedback = value; }
    void setMix (float value) { mixRamp.setTargetValue (value); }

    void process (float& left, float& right);      // [audio]

    int32_t length (int channel) const { return channel == 0 ? lengthLeft : lengthRight; }
    float time (int channel) const { return channel == 0 ? timeLeft : timeRight; }

private:
    int32_t writeLeft = 0, writeRight = 0;
    int32_t lengthLeft = 0, lengthRight = 0;
    float lastLeft = 0, lastRight = 0;
    float timeLeft = 0, timeRight = 0;
    float feedback = 0;
    KSmoothedValue mixRamp { 1.0f, 441 };
    std::vector<float> bufferLeft, bufferRight;
    KBiquad highPassLeft, highPassRight, lowPassLeft, lowPassRight;
};

// ----------------------------------------------------------------------------------
// A two-voice chorus: each channel reads its own delay line at a delay swept by its
// own sine oscillator, and feeds the other channel's line.
class KChorus
{
public:
    KChorus();                                     // [message]

    void prepare (double sampleRate);              // [message] reallocates the lines
    void setFrequency (float hertz);               // [any] oscillator 2 runs 1.2 x faster
    void setDepth (float value) { depthRamp.setTargetValue (value); }
    void setMix (float value) { mixRamp.setTargetValue (value); }

    void process (float& left, float& right);      // [audio]

private:
    struct Oscillator
    {
        double phase = 0, frequency = 0, sampleRate = 48000, increment = 0;
        void set (double hertz, double rate);
        float next();
    };
    struct Line
    {
        int32_t write = 0;
        std::vector<float> buffer;
        float read (float delay) const;
    };

    KSmoothedValue depthRamp { 0.5f, 441 };
    KSmoothedValue mixRamp { 0.5f, 441 };
    float baseDelay = 0.5f;
    float crossFeedback = 0.45f;
    float readLeft = 0, readRight = 0;
    Oscillator oscillator1, oscillator2;
    Line lineLeft, lineRight;
};
