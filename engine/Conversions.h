#pragma once
// Pitch and gain conversions backed by process-wide tables.
//
// The tables are built when the engine thread starts (the first live instrument of
// the process) and rebuilt with the same values at each later start. Until they are
// built the functions compute their results directly, so they are always usable.
// Safe from any thread once built; building happens on the message thread while no
// instrument exists yet.

#include <cstdint>

namespace kse
{
// Frequency ratio of a transposition in semitones. Inside -24 ... +24 the value comes
// from a table in 1-cent steps, indexed by truncating the cents toward zero.
float semitonesToRatio (float semitones);

// Linear gain of a level in dB. Inside -60 ... 0 dB the value comes from a table in
// 0.01 dB steps, indexed by truncating toward zero.
float dbToGain (float decibels);

// Builds (or rebuilds) both tables and seeds the engine's random-number generator.
void buildConversionTables();

// The engine's random numbers (round robin picking); seeded with the clock when the
// engine starts. Called on the audio thread only.
uint32_t engineRandom();
} // namespace kse
