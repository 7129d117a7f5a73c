#pragma once
// Small pieces shared by the voice's general step (KVoice.cpp) and its block runs
// (KVoiceRuns.cpp): the zone gain's step, the aux bus a group plays on, the envelope's
// aims and the fast release, and how many steps stay clear of a limit. Everything here
// runs on the audio thread.

#include "KGroup.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kse::voice
{
// A zone gain moves toward its target by at most 0.01 a sample, so that changes of
// velocity, volume or pan never click.
inline double stepGainToward (double gain, double target)
{
    if (gain == target)
        return gain;
    if (std::abs (gain - target) <= 0.01)
        return target;
    return gain + (gain < target ? 0.01 : -0.01);
}

// A glide moves its pitch ratio one step toward the target and lands on it rather
// than passing it.
inline float stepGlideToward (float ratio, float step, float target)
{
    if (std::abs (step) > std::abs (target - ratio))
        return target;
    return ratio + step;
}

// The playback increment of one sample: the zone's base step at the sample's bend
// and glide ratio, and the pitch LFO's ratio when it has one.
inline double pitchedIncrement (double baseIncrement, float pitchFactor, float glideRatio, const float* lfoPitchRatio, int32_t at)
{
    float factor = pitchFactor * glideRatio;
    if (lfoPitchRatio != nullptr)
        factor *= lfoPitchRatio[at];
    return (float) (baseIncrement * factor);
}

// The first channel of a group's aux bus, or 0 when the group plays on Main only.
// The output number comes from a file or a host's state block: it is checked before
// it is doubled, so no value can overflow into a bus.
inline int32_t auxBusOf (const KGroup* group, int32_t channelCount, float* const* channels)
{
    if (group == nullptr)
        return 0;
    const int32_t output = group->record.output;
    if (output < 1 || output >= channelCount / 2)
        return 0;
    const int32_t bus = 2 * output;
    return channels[bus] != nullptr && channels[bus + 1] != nullptr ? bus : 0;
}

// How many samples of a steady step certainly keep a position below a limit: the
// first sample is `room` away from it, each step takes `increment`. The margin covers
// the rounding of repeated additions (far below a thousandth of a frame over a chunk).
constexpr double clearMargin = 1.0e-3;
inline int32_t clearCount (double room, double increment, int32_t most)
{
    if (! (increment > 0.0) || ! (room > clearMargin))
        return 0;
    const double steps = std::floor ((room - clearMargin) / increment) + 1.0;
    return steps < (double) most ? (int32_t) steps : most;
}

// Fast release: a time constant of about 44 samples.
constexpr float fastReleaseCoefficient = 0.02242f;
// The attack aims above 1 and the release below 0 so that both reach their end in
// about one time constant (1 - e^-1 of the distance): 100/63 and 1 - 100/63.
constexpr float attackAim = 1.5873016f;
constexpr float releaseAim = -0.5873016f;
} // namespace kse::voice
