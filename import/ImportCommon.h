#pragma once
// What every importer shares: the options of hearthwood-import, the warning tally
// (one line per kind of thing that could not be imported, with how often it
// occurred) and small helpers for paths and numbers.

#include "KseWriter.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hwimport
{

struct Options
{
    std::string output;                 // -o: file (SFZ, one SF2 preset) or folder (--all-presets)
    bool embed = false;                 // samples inside the instrument file
    std::optional<int> bank, program;   // --preset BANK:PROGRAM
    bool allPresets = false;
    std::optional<bool> streaming;      // --streaming on|off
    std::optional<int> preloadFrames;   // --preload FRAMES
    std::optional<int> polyphony;       // --polyphony VOICES
};

// Warnings counted by their text: the same text is reported once with its count.
class Warnings
{
public:
    void add (const std::string& text, int times = 1);
    // "text" or "text (N times)", in the order of first occurrence.
    std::vector<std::string> lines() const;
    int count (const std::string& text) const;
    // Number of occurrences of every warning whose text starts with `prefix`.
    int countStartingWith (const std::string& prefix) const;
    // (text, count) in the order of first occurrence.
    std::vector<std::pair<std::string, int>> entries() const;
    bool empty() const { return order.empty(); }
    size_t kinds() const { return order.size(); }

private:
    std::vector<std::string> order;
    std::map<std::string, int> counts;
};

// One instrument the importer made, with the sample files it must write beside it.
struct SampleToWrite
{
    std::string relativePath;           // below the output folder, "/" separated
    kse::SampleData data;
    int bitsPerSample = 16;             // 16 or 24 (what the player reads from files)
    bool hasLoop = false;
    int64_t loopStart = 0, loopEndInclusive = 0;
    int rootKey = 60;
};

struct ImportedInstrument
{
    kse::KseInstrumentSpec plan;
    std::vector<SampleToWrite> samples; // written beside the instrument (not when embedded)
    std::string suggestedFileName;      // for --all-presets: from the preset name
};

// Instrument settings every importer starts from: the player's defaults with the
// options' engine settings.
KInstrumentRecord importedInstrumentRecord (const Options& options, bool sixteenBit);

// Numbers -----------------------------------------------------------------------------
std::optional<double> parseNumber (const std::string& text);
// A file name made of the characters that every file system takes.
std::string safeFileName (const std::string& text);
std::string lowerCase (std::string text);

// Writing --------------------------------------------------------------------------
// Writes the instrument to `path` and its samples into the folder of `path`: every
// file goes to a temporary name first and is renamed when complete, so a failure
// leaves nothing half-written. On failure everything written by this call is
// removed again. `written` receives the paths created.
bool writeImported (const ImportedInstrument& imported, const std::string& path, std::vector<std::string>& written,
                    std::string& error);

} // namespace hwimport
