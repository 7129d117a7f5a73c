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
// The files the editor's library browser lists: those and SoundFont files, whose
// presets it lists one by one.
inline constexpr const char* browserFilePattern = "*.kse;*.sfz;*.sf2;*.sf3";

// One preset of a SoundFont file is loaded by a path of its own: the file's path,
// "#", bank, ":", program ("/x/Piano.sf2#0:1").
std::string presetPath (const std::string& file, int bank, int program);
// The file, bank and program of a preset path; false for any other path.
bool splitPresetPath (const std::string& path, std::string& file, int& bank, int& program);
bool isSoundFontName (const std::string& path);

struct PresetName
{
    std::string name;
    int bank = 0, program = 0;
};
// The presets of a SoundFont file, in bank and program order; false with the
// reader's message when the file cannot be read. [off]
bool listSoundFontPresets (const std::string& path, std::vector<PresetName>& presets, std::string& error);

// Loads an instrument file, or an SFZ file (told by its name) imported in memory,
// into `instrument`: what the player's load job calls. False when the file cannot be
// read or imported, as for loadFromFile. [off]
bool loadInstrumentOrSfz (KInstrument& instrument, const std::string& path);
// The same, for a preset path too (the preset imported in memory, its samples held in
// the instrument), with the importer's message when it fails (empty when the
// instrument reader refused the file, which says no more). [off]
bool loadInstrumentOrImport (KInstrument& instrument, const std::string& path, std::string& error);

} // namespace hwimport
