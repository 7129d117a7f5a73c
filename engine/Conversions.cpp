/*
 * Builds process-wide tables of frequency ratios, in 1-cent steps over ±24 semitones, and of
 * linear gains, in 0.01 dB steps over -60 to 0 dB, plus the engine's random generator. The lookups
 * read a table only after tablesBuilt has been set. Before that, they apply pow to the same
 * truncated index, so they return the same value either way.
 */
#include "Conversions.h"
#include "Config.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>

namespace kse
{
namespace
{
    std::array<float, config::pitchTableSize> pitchTable {};
    std::array<float, config::gainTableSize> gainTable {};
    std::atomic<bool> tablesBuilt { false };
    std::minstd_rand randomGenerator;
} // namespace

void buildConversionTables()
{
    for (int i = 0; i < config::pitchTableSize; ++i)
        pitchTable[(size_t) i] = (float) std::pow (2.0, (i - 2400) / 1200.0);
    for (int i = 0; i < config::gainTableSize; ++i)
        gainTable[(size_t) i] = (float) std::pow (10.0, (i - 6000) / 2000.0);
    randomGenerator.seed ((uint32_t) std::chrono::system_clock::now().time_since_epoch().count());
    // The release store pairs with the acquire loads in the lookups, so a reader that sees true
    // also sees every filled entry.
    tablesBuilt.store (true, std::memory_order_release);
}

float semitonesToRatio (float semitones)
{
    if (semitones >= -24.0f && semitones <= 24.0f)
    {
        // For example, 1.234 semitones gives -123.4, truncated to -123, so index 2523 and ratio
        // 2^(123/1200).
        const int index = 2400 - (int) std::trunc (semitones * -100.0f);
        if (tablesBuilt.load (std::memory_order_acquire))
            return pitchTable[(size_t) index];
        return (float) std::pow (2.0, (index - 2400) / 1200.0);
    }
    return (float) std::pow (2.0, semitones / 12.0);
}

float dbToGain (float decibels)
{
    if (decibels >= -60.0f && decibels <= 0.0f)
    {
        // For example, -3.456 dB gives 345.6, truncated to 345, so index 5655 and gain
        // 10^(-3.45/20).
        const int index = 6000 - (int) std::trunc (decibels * -100.0f);
        if (tablesBuilt.load (std::memory_order_acquire))
            return gainTable[(size_t) index];
        return (float) std::pow (10.0, (index - 6000) / 2000.0);
    }
    return (float) std::pow (10.0, decibels / 20.0);
}

uint32_t engineRandom()
{
    return (uint32_t) randomGenerator();
}
} // namespace kse
