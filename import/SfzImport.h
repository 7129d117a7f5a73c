#pragma once
// SFZ → instrument: regions become zones, and regions that need different group
// settings (keyswitch, controller or channel condition, release trigger, round robin
// or random choice, output bus) go into groups of their own.
//
// What maps onto the instrument model:
//   lokey/hikey/key, lovel/hivel          zone key and velocity range (note names:
//                                          c4 = 60, sharps "#", flats "b")
//   pitch_keycenter (number, name, "sample"), pitch_keytrack 0 (fixed pitch)
//   tune + 100 x transpose                 zone tuneCents
//   volume, pan (-100 ... 100)             zone volumeDb, pan (-1 ... 1)
//   offset, end                            sampleStart, sampleEnd
//   loop_mode, loop_start, loop_end        loopMode (loop_continuous and loop_sustain
//                                          both loop), loop points; the file's own
//                                          loop when none is given
//   ampeg_attack/decay/release (s), ampeg_sustain (%)   the zone envelope
//   amp_veltrack 0                         ignoreVelocity
//   trigger=release                        a release-trigger group
//   seq_length/seq_position                a Round Robin group, zones in sequence
//   lorand/hirand                          a Total Random group
//   sw_last (with sw_default, sw_lokey/sw_hikey)   Note-triggered (keyswitch) groups
//   loccN/hiccN                            Controller-triggered groups
//   lochan/hichan                          Channel-triggered groups (one per channel)
//   group/off_by                           the zone exclusive class
//   output                                 the group's aux bus
// Everything else is counted and reported as a warning.

#include "ImportCommon.h"
#include "SfzParser.h"

#include <string>

namespace hwimport
{

struct SfzTarget
{
    // Where the instrument goes: external sample paths are stored relative to its
    // folder and converted samples are planned into "Samples/" there.
    std::string outputPath;
    bool embed = false;
    // For the player loading an SFZ directly: sample paths stay relative to the SFZ's
    // folder, a missing sample keeps its zone (the player's missing-sample search then
    // looks for it), and samples the player cannot read in place are embedded.
    bool forPlayer = false;
};

// Maps a parsed document. `sfzPath` is the root file (sample paths are relative to
// its folder). False when no region at all could be imported.
bool buildSfzInstrument (const SfzDocument& document, const std::string& sfzPath, const Options& options,
                         const SfzTarget& target, ImportedInstrument& imported, Warnings& warnings, std::string& error);

// Parses and maps the file.
bool importSfz (const std::string& sfzPath, const Options& options, const SfzTarget& target, ImportedInstrument& imported,
                Warnings& warnings, std::string& error);

// A note number from "60", "c4", "C#4", "db4", "c-1"; nullopt for anything else.
std::optional<int> parseSfzNote (const std::string& text);

} // namespace hwimport
