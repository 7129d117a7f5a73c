#pragma once
// The importer as hearthwood-import runs it, and as the player runs it on an SFZ file
// it loads directly.

#include "ImportCommon.h"

#include <string>
#include <vector>

namespace hwimport
{

struct MadeInstrument
{
    std::string path;
    size_t groups = 0, zones = 0, samples = 0;
    uint64_t bytes = 0;     // instrument file and the sample files written beside it
};

struct ImportReport
{
    std::vector<MadeInstrument> made;
    Warnings warnings;
};

// SOURCE is an .sfz or .sf2 file (told apart by the content, then the name). Writes
// what the options ask for; on failure nothing written by this run remains and
// `error` names the file and the line or chunk.
bool runImport (const std::string& source, const Options& options, ImportReport& report, std::string& error);

// The player's way to open an SFZ: the instrument file's bytes, made in memory.
// Sample paths stay relative to the SFZ's folder, so the bytes are to be read as if
// they were a file at `sfzPath`; missing samples keep their zones, for the player's
// missing-sample search; samples the player cannot read in place are embedded.
bool importSfzToMemory (const std::string& sfzPath, std::vector<uint8_t>& instrumentBytes, Warnings& warnings,
                        std::string& error);

} // namespace hwimport

class KInstrument;

namespace hwimport
{

// The files the player's library lists: instruments and SFZ files.
inline constexpr const char* libraryFilePattern = "*.kse;*.sfz";

// Loads an instrument file, or an SFZ file (told by its name) imported in memory,
// into `instrument`: what the player's load job calls. False when the file cannot be
// read or imported, as for loadFromFile. [off]
bool loadInstrumentOrSfz (KInstrument& instrument, const std::string& path);

} // namespace hwimport
