#pragma once
// Offline rendering of a MIDI phrase through the plug-in's processor. The processor
// is the real one: it loads the instrument through its own loading (loader pool,
// suspended processing) and renders non-realtime, so streaming voices are waited for
// and never play stale data.

#include <JuceHeader.h>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace render
{

struct Options
{
    juce::File instrument;
    juce::File midi;
    juce::File output;
    double sampleRate = 48000.0;
    int blockSize = 512;
    int bitDepth = 24;          // 16 or 24: integer PCM; 32: IEEE float
    bool allBuses = false;      // all sixteen stereo buses (32 channels) or Main only
    double tailSeconds = 2.0;   // rendered after the phrase's last event
};

// A MIDI file's events in time order, at sample positions for one sample rate, with
// its tempo map.
struct Phrase
{
    struct Event
    {
        int64_t sample;
        juce::MidiMessage message;
    };
    struct Tempo
    {
        double seconds;
        double bpm;
    };
    std::vector<Event> events;      // channel messages only (no meta events)
    std::vector<Tempo> tempos;      // ascending; at least one entry (120 BPM when the file has none)
    int timeSignatureNumerator = 4;
    int timeSignatureDenominator = 4;
    int64_t lastEventSample = -1;   // -1 for a file without channel messages
    int noteOnCount = 0;

    double bpmAt (double seconds) const;
};

// False with a message naming the file when it cannot be opened or is not a
// Standard MIDI File.
bool readPhrase (const juce::File& file, double sampleRate, Phrase& phrase, juce::String& error);

// Length of the render: up to and including the last event's sample, then the tail.
int64_t renderLength (const Phrase& phrase, double sampleRate, double tailSeconds);

struct BusLevels
{
    float peak = 0.0f;
    double sumOfSquares = 0.0;
    int64_t samples = 0; // values counted (both channels)

    double peakDb() const;
    double rmsDb() const;
};

struct Result
{
    int64_t frames = 0;
    double audioSeconds = 0.0;
    double wallSeconds = 0.0;
    int channelsWritten = 0;
    std::array<BusLevels, 16> buses {};
    int noteOnCount = 0;
    // Note-ons for whose key and velocity no zone of any group exists: they play nothing.
    int unansweredNoteCount = 0;
};

// Loads the instrument into a new processor and renders the phrase into the output
// WAV (written to a temporary file first, so a failed render leaves nothing behind).
// Only the given instrument is loaded (not the user's library), and the render waits
// for that load's own completion. An instrument that cannot sound at all (no zones,
// or no voices) is a failure that says so.
// Must run on the message thread of an initialised JUCE. `progress` (may be empty) is
// called now and then with the fraction done.
bool renderPhrase (const Options& options, Result& result, juce::String& error,
                   const std::function<void (double fraction)>& progress);

juce::String decibelText (double db);

} // namespace render
