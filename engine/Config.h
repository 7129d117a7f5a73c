#pragma once
// Limits and fixed sizes of the engine, in one place.

#include <cstdint>

namespace kse::config
{
inline constexpr int eventRingSlots = 513;        // holds at most 512 events
inline constexpr int engineWakeMaximum = 999;     // counting semaphore maximum
inline constexpr int openFilesLimit = 2048;       // open sample files the process may hold
inline constexpr int pathBufferBytes = 512;       // replacement path from the delegate, NUL included
inline constexpr int engineVersion = 21006;
inline constexpr int pitchTableSize = 4801;       // -2400 ... +2400 cents in 1-cent steps
inline constexpr int gainTableSize = 6001;        // -60.00 ... 0.00 dB in 0.01 dB steps
inline constexpr int midiNotes = 128;
inline constexpr int midiControllers = 128;
inline constexpr int maxOutputBuses = 16;
inline constexpr int maxOutputChannels = 2 * maxOutputBuses;
// Engine settings read from instrument files are brought into these limits.
inline constexpr int defaultPreloadFrames = 44100;
inline constexpr int maxPreloadFrames = 131072;   // about 3 s at 44.1 kHz per stream half
inline constexpr int maxPolyphony = 256;
// Loading instrument files (the file's own limits are the reader's, KseReader.h).
inline constexpr int missingSampleAttempts = 3;   // failed replacements asked per load
inline constexpr int idleFileThreshold = 1000;    // open WAV files before idle ones close
inline constexpr double idleFileMs = 1000.0;
// Zone entries in all the note × velocity cells of one group (a zone counts once per
// cell it covers): 32 overlapping zones on every cell fit 64 times over.
inline constexpr int maxCellEntries = 1 << 25;
} // namespace kse::config
