/*
 * Runs a stereo reverb. Each sample's left and right inputs are summed into one mono feed, sent
 * through eight parallel comb filters and four series all-passes per channel, and mixed back with
 * the dry signal through smoothed gains. setParameters turns the user's levels into smoother
 * targets, and through updateDamping and setDamping into damping and feedback targets.
 * setSampleRate sizes every delay and sets each smoother's step count, and processStereo advances
 * all of them once per sample. The constructor calls setParameters while the smoothers still have
 * zero steps, so the first targets are taken at once.
 */
#include "KReverb.h"

#include <algorithm>
#include <cmath>

KReverb::KReverb()
{
    KSE_EXPECT_THREAD (kse::threads::message);
    setParameters (Parameters());
    setSampleRate (44100.0);
}

void KReverb::setParameters (const Parameters& newParameters)
{
    KSE_EXPECT_THREAD (kse::threads::audioOrOff);
    const float wetScaleFactor = 3.0f;
    const float dryScaleFactor = 2.0f;

    const float wet = newParameters.wetLevel * wetScaleFactor;
    dryGain.setTargetValue (newParameters.dryLevel * dryScaleFactor);
    // With the defaults, wet is 0.33 × 3 = 0.99. A width of 1 gives wetGain1 0.99 and wetGain2 0,
    // while a width of 0 gives both 0.495, so each output gets the same mix of both channels.
    wetGain1.setTargetValue (0.5f * wet * (1.0f + newParameters.width));
    wetGain2.setTargetValue (0.5f * wet * (1.0f - newParameters.width));

    // Freezing feeds nothing into the combs, so only what already circulates keeps playing.
    gain = isFrozen (newParameters.freezeMode) ? 0.0f : 0.015f;
    parameters = newParameters;
    updateDamping();
}

void KReverb::setSampleRate (double sampleRate)
{
    KSE_EXPECT_THREAD (kse::threads::message);
    static const short combTunings[] = { 1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617 }; // at 44100 Hz
    static const short allPassTunings[] = { 556, 441, 341, 225 };
    const int stereoSpread = 23;
    const int intSampleRate = (int) sampleRate;

    for (int i = 0; i < numCombs; ++i)
    {
        // Delays scale with the rate by integer division: at 48000 Hz the left comb of 1116
        // becomes 1214 samples and its right partner of 1139 becomes 1239.
        comb[0][i].setSize ((intSampleRate * combTunings[i]) / 44100);
        comb[1][i].setSize ((intSampleRate * (combTunings[i] + stereoSpread)) / 44100);
    }
    for (int i = 0; i < numAllPasses; ++i)
    {
        allPass[0][i].setSize ((intSampleRate * allPassTunings[i]) / 44100);
        allPass[1][i].setSize ((intSampleRate * (allPassTunings[i] + stereoSpread)) / 44100);
    }

    // This is 0.01 s of samples, for example 480 steps at 48000 Hz; reset also jumps each smoother
    // straight to its target.
    const int smoothingSteps = (int) std::floor (0.01 * sampleRate);
    damping.reset (smoothingSteps);
    feedback.reset (smoothingSteps);
    dryGain.reset (smoothingSteps);
    wetGain1.reset (smoothingSteps);
    wetGain2.reset (smoothingSteps);
}

void KReverb::reset()
{
    KSE_EXPECT_THREAD (kse::threads::audioOrOff);
    for (int j = 0; j < numChannels; ++j)
    {
        for (int i = 0; i < numCombs; ++i)
            comb[j][i].clear();
        for (int i = 0; i < numAllPasses; ++i)
            allPass[j][i].clear();
    }
}

void KReverb::processStereo (float* left, float* right, int numSamples)
{
    KSE_EXPECT_THREAD (kse::threads::audioOrOff);
    for (int i = 0; i < numSamples; ++i)
    {
        const float input = (left[i] + right[i]) * gain;
        float outL = 0, outR = 0;

        const float damp = damping.getNextValue();
        const float feedbck = feedback.getNextValue();

        for (int j = 0; j < numCombs; ++j) // the comb filters in parallel
        {
            outL += comb[0][j].process (input, damp, feedbck);
            outR += comb[1][j].process (input, damp, feedbck);
        }
        for (int j = 0; j < numAllPasses; ++j) // the all-passes in series
        {
            outL = allPass[0][j].process (outL);
            outR = allPass[1][j].process (outR);
        }

        const float dry = dryGain.getNextValue();
        const float wet1 = wetGain1.getNextValue();
        const float wet2 = wetGain2.getNextValue();

        left[i] = outL * wet1 + outR * wet2 + left[i] * dry;
        right[i] = outR * wet1 + outL * wet2 + right[i] * dry;
    }
}

void KReverb::updateDamping()
{
    const float roomScaleFactor = 0.28f;
    const float roomOffset = 0.7f;
    const float dampScaleFactor = 0.4f;

    // When frozen, damping is 0 and feedback is 1, so the combs hold their content. Otherwise a
    // roomSize of 0.5 gives feedback 0.84 and a damping of 0.5 gives 0.2.
    if (isFrozen (parameters.freezeMode))
        setDamping (0.0f, 1.0f);
    else
        setDamping (parameters.damping * dampScaleFactor, parameters.roomSize * roomScaleFactor + roomOffset);
}

void KReverb::setDamping (float dampingToUse, float roomSizeToUse)
{
    damping.setTargetValue (dampingToUse);
    feedback.setTargetValue (roomSizeToUse);
}

// A filter is at least one sample long, whatever the rate (the original would divide
// by zero below about 200 Hz).
void KReverb::CombFilter::setSize (int size)
{
    size = std::max (1, size);
    if (size != bufferSize)
    {
        bufferIndex = 0;
        buffer.assign ((size_t) size, 0.0f);
        bufferSize = size;
    }
    // This runs even when the size is unchanged, so every setSize leaves an empty filter; the
    // write position restarts only when the length changes.
    clear();
}

void KReverb::CombFilter::clear()
{
    last = 0;
    std::fill (buffer.begin(), buffer.end(), 0.0f);
}

void KReverb::AllPassFilter::setSize (int size)
{
    size = std::max (1, size);
    if (size != bufferSize)
    {
        bufferIndex = 0;
        buffer.assign ((size_t) size, 0.0f);
        bufferSize = size;
    }
    clear();
}

void KReverb::AllPassFilter::clear() { std::fill (buffer.begin(), buffer.end(), 0.0f); }
