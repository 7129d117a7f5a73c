#pragma once
// The demo phrase: about nine seconds of chords and melody for the demo instrument,
// as a Standard MIDI File (format 1, 480 ticks per quarter note).
//
// Track 0 holds the tempo map (96 BPM, slowing to 80 BPM for the last chord) and a
// 4/4 time signature; track 1 the notes on channel 1: soft chords (velocities below
// 85, the soft layer) under a louder melody (the hard layer), four repeated A4s (the
// round-robin takes alternate), notes released under the sustain pedal, notes in the
// ranges of all four root keys, and every note-off triggering the key-release group.

#include <cstdint>
#include <string>
#include <vector>

namespace demo
{

struct PhraseNote
{
    double beat;     // start, in quarter notes from the start
    double length;   // in quarter notes
    int note;
    int velocity;
};

struct PhraseController
{
    double beat;
    int controller;
    int value;
};

const std::vector<PhraseNote>& phraseNotes();
const std::vector<PhraseController>& phraseControllers();

// The whole file.
std::vector<uint8_t> makeDemoMidi();

// Any list of notes written the same way, at one tempo and without controllers
// (benchmark phrases use it).
std::vector<uint8_t> makeMidiFile (const std::vector<PhraseNote>& notes, double bpm, const std::string& trackName);

} // namespace demo
