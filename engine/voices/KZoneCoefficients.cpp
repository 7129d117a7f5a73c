// The zone's envelope and gain coefficients, derived for the voice.
#include "KGroup.h"
#include "KInstrument.h"

#include <algorithm>
#include <cmath>

namespace
{
// One-pole coefficient whose time constant is `ms` milliseconds at `rate`.
float onePole (float ms, float rate)
{
    // The level covers 1 - 1/e of the way in ms milliseconds: 10 ms at 44100 Hz is 441 samples,
    // giving about 0.00227.
    return 1.0f - std::exp (-1.0f / (ms * rate / 1000.0f));
}
} // namespace

// Combines the zone's record with its group's scales and offsets into per-sample envelope
// coefficients, sustain gain, volume gain and pan gains.
void KZone::updateCoefficients()
{
    const float rate = instrument != nullptr ? instrument->getSampleRate() : 44100.0f;
    float attack = record.attackMs, decay = record.decayMs, release = record.releaseMs;
    float offsetDb = 0.0f;
    if (group != nullptr)
    {
        attack *= group->record.attackScale;
        decay *= group->record.decayScale;
        release *= group->record.releaseScale;
        // A sustainScale of 1 adds nothing; 0.5 gives -15 dB.
        offsetDb = (group->record.sustainScale - 1.0f) * 30.0f;
    }
    const float sustainDb = std::min (0.0f, record.sustainDb + offsetDb);
    // A sustain below full level needs a decay to reach it, so a zero decay becomes 1 ms.
    if (sustainDb < 0.0f && decay == 0.0f)
        decay = 1.0f;
    if (release <= 0.0f && record.loopMode != KLoopMode::OneShot)
        release = 1.0f;

    // A zero attack gives coefficient 1, full level at the first step.
    attackCoefficient = attack > 0.0f ? onePole (attack, rate) : 1.0f;
    decayCoefficient = decay > 0.0f ? onePole (decay, rate) : 0.0f;
    releaseCoefficient = release > 0.0f ? onePole (release, rate) : 0.0f;
    sustainGain = std::pow (10.0f, sustainDb / 20.0f);

    float pan = record.pan;
    if (group != nullptr)
    {
        // A group volume at or below -30 dB silences the zone.
        volumeGain = group->record.volumeDb <= -30.0f ? 0.0f : std::pow (10.0f, (record.volumeDb + group->record.volumeDb) / 20.0f);
        pan += group->record.pan;
    }
    else
        volumeGain = std::pow (10.0f, record.volumeDb / 20.0f);

    const float p = std::clamp (pan, -1.0f, 1.0f);
    // Pan lowers only the far side: p = -0.5 keeps left at 1 and sets right to 0.5.
    if (p <= 0.0f)
    {
        leftPanGain = 1.0f;
        rightPanGain = std::abs (p + 1.0f);
    }
    else
    {
        rightPanGain = 1.0f;
        leftPanGain = std::abs (1.0f - p);
    }
}
