/*
 * Builds Standard MIDI File bytes in memory from tables of notes and controllers. Each track is
 * first a list of TrackEvent values with absolute ticks. trackChunk sorts them, writes each as a
 * delta time plus message bytes, and closes the chunk with an end-of-track event. The two file
 * builders put an MThd header in front of a tempo-track chunk and a note-track chunk. makeDemoMidi
 * writes phraseNotes and phraseControllers with a tempo change, and makeMidiFile writes any note
 * list at one tempo.
 */
#include "DemoPhrase.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>

namespace demo
{
namespace
{

constexpr int ticksPerQuarter = 480;
// Zero is the low nibble of the status byte, which MIDI players show as channel 1.
constexpr int channel = 0;

// Beats are rounded to the nearest tick, e.g. 7.75 beats x 480 = 3720 ticks.
int toTicks (double beats) { return (int) std::lround (beats * ticksPerQuarter); }

struct TrackEvent
{
    // Absolute tick from the start of the track; trackChunk turns these into deltas.
    int tick;
    // With offs at 0, controllers at 1 and ons at 2, a key that ends where the same key starts
    // again, as with the repeated A4s, is released before it is struck again.
    int order; // at equal ticks: note-offs, then controllers, then note-ons
    std::vector<uint8_t> bytes;
};

// MIDI variable-length quantity: 7 bits per byte, most significant group first, the top bit set on
// every byte but the last. For 480 = 3 x 128 + 96 the bytes are 0x83 0x60. The do-while makes 0 a
// single 0x00 byte, and five groups cover all 32 bits.
void appendVarLen (std::vector<uint8_t>& out, uint32_t value)
{
    uint8_t groups[5];
    int count = 0;
    do
    {
        groups[count++] = (uint8_t) (value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (count > 1)
        out.push_back ((uint8_t) (groups[--count] | 0x80));
    out.push_back (groups[0]);
}

// Writes the low `bytes` bytes of value, most significant first; higher bits are dropped.
void appendBigEndian (std::vector<uint8_t>& out, uint32_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back ((uint8_t) (value >> (8 * i)));
}

// 0xFF, the type, the data length as a variable-length quantity, then the data; the delta time in
// front is added by trackChunk.
std::vector<uint8_t> metaEvent (uint8_t type, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> bytes { 0xFF, type };
    appendVarLen (bytes, (uint32_t) data.size());
    bytes.insert (bytes.end(), data.begin(), data.end());
    return bytes;
}

std::vector<uint8_t> textEvent (uint8_t type, const std::string& text)
{
    return metaEvent (type, std::vector<uint8_t> (text.begin(), text.end()));
}

std::vector<uint8_t> tempoEvent (double bpm)
{
    // The tempo meta event carries microseconds per quarter note in three bytes: 96 BPM gives
    // 625000, 80 BPM gives 750000.
    const auto microsecondsPerQuarter = (uint32_t) std::lround (60000000.0 / bpm);
    return metaEvent (0x51, { (uint8_t) (microsecondsPerQuarter >> 16), (uint8_t) (microsecondsPerQuarter >> 8), (uint8_t) microsecondsPerQuarter });
}

// An "MTrk" chunk: the events in time order, then the end-of-track event.
std::vector<uint8_t> trackChunk (std::vector<TrackEvent> events)
{
    // The stable sort keeps events with equal tick and order in the order they were added, e.g.
    // the name, time signature and tempo at tick 0.
    std::stable_sort (events.begin(), events.end(), [] (const TrackEvent& a, const TrackEvent& b) {
        return std::tie (a.tick, a.order) < std::tie (b.tick, b.order);
    });
    std::vector<uint8_t> body;
    int previous = 0;
    for (const auto& event : events)
    {
        // Sorting makes each delta non-negative; the first one counts from tick 0.
        appendVarLen (body, (uint32_t) (event.tick - previous));
        body.insert (body.end(), event.bytes.begin(), event.bytes.end());
        previous = event.tick;
    }
    // End-of-track follows the last event with a zero delta.
    appendVarLen (body, 0);
    const auto end = metaEvent (0x2F, {});
    body.insert (body.end(), end.begin(), end.end());

    std::vector<uint8_t> chunk { 'M', 'T', 'r', 'k' };
    // The chunk length counts the body only, not the eight header bytes.
    appendBigEndian (chunk, (uint32_t) body.size(), 4);
    chunk.insert (chunk.end(), body.begin(), body.end());
    return chunk;
}

} // namespace

const std::vector<PhraseNote>& phraseNotes()
{
    // Built once on first use; the returned reference stays valid for the whole program.
    static const std::vector<PhraseNote> notes {
        // Bar 1: A minor 9 (soft) under a falling melody (hard).
        { 0.0, 3.5, 45, 64 }, { 0.0, 3.5, 52, 60 }, { 0.0, 3.5, 55, 58 }, { 0.0, 3.5, 59, 62 }, { 0.0, 3.5, 60, 56 },
        { 0.0, 1.0, 76, 96 }, { 1.0, 0.5, 74, 90 }, { 1.5, 0.5, 72, 88 }, { 2.0, 2.0, 71, 100 },
        // Bar 2: F major 7, short under the pedal; four repeated A4s (round robin).
        { 4.0, 1.0, 41, 62 }, { 4.0, 1.0, 48, 58 }, { 4.0, 1.0, 52, 56 }, { 4.0, 1.0, 57, 60 },
        { 4.0, 0.5, 69, 90 }, { 4.5, 0.5, 69, 86 }, { 5.0, 0.5, 69, 100 }, { 5.5, 0.5, 69, 92 },
        { 6.0, 1.0, 72, 105 }, { 7.0, 1.0, 76, 110 },
        // Bar 3: G with F, A, C, E on top; melody D5, B4.
        { 8.0, 2.0, 43, 72 }, { 8.0, 2.0, 53, 66 }, { 8.0, 2.0, 57, 64 }, { 8.0, 2.0, 60, 66 }, { 8.0, 2.0, 64, 70 },
        { 8.0, 1.0, 74, 92 }, { 9.0, 1.0, 71, 88 },
        // Last chord, slower: C major 9 with G5 on top.
        { 10.0, 4.0, 36, 80 }, { 10.0, 4.0, 43, 74 }, { 10.0, 4.0, 52, 70 }, { 10.0, 4.0, 59, 72 }, { 10.0, 4.0, 62, 74 },
        { 10.5, 3.5, 79, 100 },
    };
    return notes;
}

const std::vector<PhraseController>& phraseControllers()
{
    // Controller 7 is channel volume and 64 the sustain pedal, 127 down and 0 up.
    static const std::vector<PhraseController> controllers {
        { 0.0, 7, 110 },    // channel volume
        { 4.0, 64, 127 },   // sustain pedal down for bar 2
        { 7.75, 64, 0 },    // and up
        { 10.0, 64, 127 },  // down for the last chord
        { 13.5, 64, 0 },
    };
    return controllers;
}

std::vector<uint8_t> makeDemoMidi()
{
    // Time signature 4/4: numerator 4, denominator as the power of two 2, 24 MIDI clocks per click
    // and eight 32nd notes per quarter. The slower tempo starts at beat 10, tick 4800.
    std::vector<TrackEvent> tempoTrack {
        { 0, 0, textEvent (0x03, "Tempo") },
        { 0, 0, metaEvent (0x58, { 4, 2, 24, 8 }) },
        { 0, 0, tempoEvent (96.0) },
        { toTicks (10.0), 0, tempoEvent (80.0) },
    };

    std::vector<TrackEvent> noteTrack { { 0, 0, textEvent (0x03, "Tines") } };
    for (const auto& n : phraseNotes())
    {
        // A note-on and its note-off are added together; the sort in trackChunk puts them in time
        // order.
        noteTrack.push_back ({ toTicks (n.beat), 2, { (uint8_t) (0x90 | channel), (uint8_t) n.note, (uint8_t) n.velocity } });
        // A release velocity of 64, as most keyboards send.
        noteTrack.push_back ({ toTicks (n.beat + n.length), 0, { (uint8_t) (0x80 | channel), (uint8_t) n.note, 64 } });
    }
    for (const auto& c : phraseControllers())
        noteTrack.push_back ({ toTicks (c.beat), 1, { (uint8_t) (0xB0 | channel), (uint8_t) c.controller, (uint8_t) c.value } });

    // Header: length 6, format 1, two tracks, and 480 ticks per quarter note as the time division.
    std::vector<uint8_t> file { 'M', 'T', 'h', 'd' };
    appendBigEndian (file, 6, 4);
    appendBigEndian (file, 1, 2); // format 1
    appendBigEndian (file, 2, 2); // two tracks
    appendBigEndian (file, ticksPerQuarter, 2);
    for (const auto& track : { trackChunk (tempoTrack), trackChunk (noteTrack) })
        file.insert (file.end(), track.begin(), track.end());
    return file;
}

std::vector<uint8_t> makeMidiFile (const std::vector<PhraseNote>& notes, double bpm, const std::string& trackName)
{
    // Unlike makeDemoMidi, the tempo track has no name and there are no controllers; an empty note
    // list still gives a valid file with a named, otherwise empty note track.
    std::vector<TrackEvent> tempoTrack { { 0, 0, metaEvent (0x58, { 4, 2, 24, 8 }) }, { 0, 0, tempoEvent (bpm) } };
    std::vector<TrackEvent> noteTrack { { 0, 0, textEvent (0x03, trackName) } };
    for (const auto& n : notes)
    {
        noteTrack.push_back ({ toTicks (n.beat), 2, { (uint8_t) (0x90 | channel), (uint8_t) n.note, (uint8_t) n.velocity } });
        noteTrack.push_back ({ toTicks (n.beat + n.length), 0, { (uint8_t) (0x80 | channel), (uint8_t) n.note, 64 } });
    }
    std::vector<uint8_t> file { 'M', 'T', 'h', 'd' };
    appendBigEndian (file, 6, 4);
    appendBigEndian (file, 1, 2);
    appendBigEndian (file, 2, 2);
    appendBigEndian (file, ticksPerQuarter, 2);
    for (const auto& track : { trackChunk (tempoTrack), trackChunk (noteTrack) })
        file.insert (file.end(), track.begin(), track.end());
    return file;
}

} // namespace demo
