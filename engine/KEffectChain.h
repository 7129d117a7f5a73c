#pragma once
// The effect chain of the main output pair: tube distortion, cabinet, delay, chorus
// and reverb, in that order.
//
// Foundation state: the chain is constructed, prepared and told the settings and the
// tempo; its stages arrive with the effect implementation, and until then the main
// pair passes through unchanged.

#include "Records.h"

class KEffectChain
{
public:
    KEffectChain() = default;
    virtual ~KEffectChain() = default;

    // Message thread, before audio runs or while it is suspended.
    void prepare (double newSampleRate) { sampleRate = newSampleRate; }
    // Thread that changed the settings. May rewrite record fields it owns.
    void applySettings (KInstrumentRecord& record) { (void) record; }
    // Audio thread.
    void setTempo (float bpm, int denominator)
    {
        tempoBpm = bpm;
        timeSigDenominator = denominator;
    }
    // Audio thread: one stereo sample in place.
    void processSample (float& left, float& right)
    {
        (void) left;
        (void) right;
    }

    double getSampleRate() const { return sampleRate; }
    float getTempo() const { return tempoBpm; }
    int getDenominator() const { return timeSigDenominator; }

private:
    double sampleRate = 44100.0;
    float tempoBpm = 120.0f;
    int timeSigDenominator = 4;
};
