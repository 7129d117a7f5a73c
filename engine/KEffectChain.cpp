/*
 * Prepares the effect stages for a sample rate, works out delay times, and pushes record settings
 * into the stages. applySettings copies each on/off switch first, then hands values only to the
 * effects that are on. The delay lines use the tempo last stored by setTempo, so a tempo change
 * reaches them at the next applySettings.
 */
#include "KEffectChain.h"

KEffectChain::KEffectChain() = default;

void KEffectChain::prepare (double newSampleRate)
{
    KSE_EXPECT_THREAD (kse::threads::message);
    // A rate that is zero, negative or NaN is ignored, and every stage keeps its previous rate.
    if (! (newSampleRate > 0.0))
        return;
    sampleRate = newSampleRate;
    reverb.setSampleRate (newSampleRate);
    chorus.prepare (newSampleRate);
    // The tone filters keep their coefficients until the next drive change.
    for (auto* stage : { &tube[0], &tube[1], &cabinet[0], &cabinet[1] })
        stage->prepare (newSampleRate);
    delay.prepare (newSampleRate);
    reverb.reset();
}

float KEffectChain::delayTimeFor (const KInstrumentRecord& record, int channel, float bpm, int beatsPerWhole)
{
    const int32_t division = channel == 0 ? record.delaySyncLeft : record.delaySyncRight;
    // At 120 bpm with 4 beats per whole note, a whole note lasts 2 s, so a divisor of 4 gives 0.5
    // s. Division 0, a division out of range, or a tempo of zero or less falls back to the fixed
    // time.
    if (division >= 1 && division < KSyncDivision::Count && bpm > 0.0f)
        return (float) beatsPerWhole * 60.0f / bpm / (float) KSyncDivision::wholeNoteDivisor[division];
    return record.delayTime;
}

void KEffectChain::applySettings (KInstrumentRecord& record)
{
    distortionOn = record.distortionEnable != 0;
    delayOn = record.delayEnable != 0;
    chorusOn = record.chorusEnable != 0;
    reverbOn = record.reverbEnable != 0;

    // The MIDI reverb send (controller 91) switches the reverb on with a fixed room
    // and takes over its fields for as long as the reverb's own switch is off.
    if (record.reverbEnable == 0 && record.reverbSend > 0.0f)
    {
        reverbOn = true;
        // The fields are written into the record itself, so later reads of the record see the
        // send's room.
        record.reverbMix = record.reverbSend;
        record.reverbDamping = 1.0f;
        record.reverbSize = 0.6f;
        record.reverbWidth = 0.7f;
    }

    if (distortionOn)
        for (auto& stage : tube)
        {
            stage.setDrive (record.distortionDrive, sampleRate);
            stage.setGain (record.distortionGain);
            stage.setMix (record.distortionMix);
        }

    // The cabinet has no settings of its own to hand over; its switch alone decides whether
    // processSample runs it.
    cabinetOn = record.cabinetEnable != 0;

    if (delayOn)
    {
        for (int channel = 0; channel < 2; ++channel)
            delay.setTime (channel, delayTimeFor (record, channel, tempo, beatsPerWholeNote), sampleRate);
        delay.setFeedback (record.delayFeedback);
        delay.setMix (record.delayMix);
    }

    if (chorusOn)
    {
        chorus.setFrequency (record.chorusFrequency);
        chorus.setDepth (record.chorusMod);
        chorus.setMix (record.chorusMix);
    }

    if (reverbOn)
    {
        KReverb::Parameters parameters;
        parameters.roomSize = record.reverbSize;
        parameters.damping = record.reverbDamping;
        parameters.wetLevel = record.reverbMix;
        // Dry and wet always add up to 1; a mix of 0.3 gives a dry level of 0.7.
        parameters.dryLevel = 1.0f - record.reverbMix;
        parameters.width = record.reverbWidth;
        parameters.freezeMode = 0.0f;
        reverb.setParameters (parameters);
    }
}
