#pragma once
// The demo instrument: a warm electric-piano-like tine tone, synthesised.
//
//  - group "Tines" (always active, round robin): four root keys (C2, E3, G4, C6) x two
//    velocity layers (soft 0-84, hard 85-127) x two round-robin takes = 16 zones. Each
//    sample is 1.5 s of 16-bit stereo at 44.1 kHz: a bright attack (harmonic bark, an
//    inharmonic tine ping, a short hammer thump) that has died away completely by
//    0.5 s, then a steady tone that loops from 0.5 s to 1.5 s. The loop is one second
//    long and every partial of the steady tone makes a whole number of cycles in it,
//    so the loop end continues seamlessly into the loop start; the zone's fine tuning
//    makes up for the fundamental having been rounded to a whole number of hertz.
//  - group "Key Release" (always active, release trigger, one-shot): a soft thump with
//    a puff of filtered noise, the same on every key, fading with the time the key
//    was held.
// Everything is computed from integer sample indices with a fixed noise seed, so the
// output is the same on every run.

#include "KseWriter.h"

namespace demo
{

inline constexpr int sampleRate = 44100;
inline constexpr int loopStart = 22050;    // the attack has died away by 0.5 s
inline constexpr int loopLength = 44100;   // one second
inline constexpr int tineFrames = loopStart + loopLength + 256;

kse::KseInstrumentSpec makeDemoInstrument();

} // namespace demo
