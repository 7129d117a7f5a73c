#pragma once
// The effect chain of the main output pair: tube distortion, cabinet, delay, chorus
// and reverb, in that order, each switched by its flag. The instrument runs it once
// per output sample after its own main-bus filter; the auxiliary outputs bypass it.
//
// Settings come from the instrument record: every settings update calls
// applySettings, which copies the switches, rewrites the reverb fields while the
// MIDI reverb send is in charge (see applySettings), and hands the values of every
// switched-on effect to its stage. Settings of an effect that is off wait until the
// first update after it is switched on.
//
// Thread marks:
//   prepare        [message] before audio runs or while it is suspended; allocates
//                  the chorus lines and resizes the reverb
//   applySettings  [any] the thread that changed the settings, without a lock;
//                  lengths, flags and coefficients change at once, gains ramp
//   setTempo       [audio] (also [message] from setSampleRate)
//   processSample  [audio] never allocates, locks or waits

#include "KEffectStages.h"
#include "KReverb.h"
#include "Records.h"

#include <array>
#include <cstdint>

class KEffectChain
{
public:
    KEffectChain();
    virtual ~KEffectChain() = default;
    KEffectChain (const KEffectChain&) = delete;
    KEffectChain& operator= (const KEffectChain&) = delete;

    void prepare (double newSampleRate);
    // May rewrite the reverb fields of the record (the reverb send).
    void applySettings (KInstrumentRecord& record);
    void setTempo (float bpm, int denominator)
    {
        KSE_EXPECT_THREAD (kse::threads::audioOrOff);
        tempo = bpm;
        beatsPerWholeNote = denominator;
    }
    // One stereo sample of the main pair, in place.
    void processSample (float& left, float& right)
    {
        KSE_EXPECT_THREAD (kse::threads::audio);
        if (distortionOn)
        {
            left = tube[0].process (left);
            right = tube[1].process (right);
        }
        if (cabinetOn)
        {
            cabinet[0].processCabinet (left);
            cabinet[1].processCabinet (right);
        }
        if (delayOn)
            delay.process (left, right);
        if (chorusOn)
            chorus.process (left, right);
        if (reverbOn)
            reverb.processStereo (&left, &right, 1);
    }

    // Delay time of a line (0 left, 1 right) for a record, in seconds: the synced
    // time when its division is 1 ... 13 and the tempo is positive, else delayTime.
    static float delayTimeFor (const KInstrumentRecord& record, int channel, float bpm, int beatsPerWhole);

    double getSampleRate() const { return sampleRate; }
    float getTempo() const { return tempo; }
    int getDenominator() const { return beatsPerWholeNote; }

    // Stages, in the order the chain holds them. Public for tests and benchmarks.
    KReverb reverb;
    KStereoDelay delay;
    std::array<KTubeStage, 2> tube;
    std::array<KTubeStage, 2> cabinet; // used only through their cabinet stage
    KChorus chorus;
    double sampleRate = 48000.0;
    bool distortionOn = false;
    bool delayOn = false;
    bool chorusOn = false;
    bool reverbOn = false;
    bool cabinetOn = false;
    float tempo = 120.0f;
    int32_t beatsPerWholeNote = 4;
};
