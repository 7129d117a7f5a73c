#pragma once
// The SFZ text reader: headers, opcodes, comments, #define and #include, resolved into
// a flat list of regions that each carry every opcode in effect for them (those of
// <global>, <master> and <group> before the region's own, so a later opcode of the
// same name overrides an earlier one).
//
// Accepted text: "<header>" and "name=value" tokens separated by white space, values
// running up to the next "name=", "<header>", "#define" or "#include" (so sample
// names may hold spaces), "//" and "/* */" comments, "#define $NAME value" (then
// "$NAME" is replaced in opcode names, values and #include paths read after it) and
// "#include "file"" (relative to the including file, else to the first file; at most
// 16 levels deep, a cycle is an error). Directives may stand anywhere on a line,
// several on one line. <curve> headers give curves by curve_index (v000 ... v127,
// interpolated between the points given). Other headers than <control>, <global>,
// <master>, <group>, <region> and <curve> are warned about and their opcodes skipped.
// Stray text is a counted warning; a file with nothing but stray text is not SFZ.

#include "ImportCommon.h"

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace hwimport
{

struct SfzOpcode
{
    std::string name;
    std::string value;
    std::string file;
    int line = 0;
};

struct SfzRegion
{
    std::vector<SfzOpcode> opcodes;   // inherited first, the region's own last
    std::string file;
    int line = 0;
    std::string defaultPath;          // <control> default_path in effect
    int noteShift = 0;                // <control> note_offset + 12 x octave_offset

    // The last opcode of that name, or nullptr.
    const SfzOpcode* find (const std::string& name) const;
};

// The highest controller number SFZ files name (set_ccN, locc/hiccN, *_onccN).
inline constexpr int maxSfzController = 511;

struct SfzDocument
{
    std::vector<SfzRegion> regions;
    std::array<int, 128> initialControllers { -1 };   // <control> set_ccN / set_hdccN; -1: not set
    std::map<int, int> initialBeyondMidi;              // the same for SFZ's controllers 128 ... 511
    std::map<int, std::array<float, 128>> curves;      // <curve> by curve_index: the value of 0 ... 127
    SfzDocument() { initialControllers.fill (-1); }
};

// "set_ccN=v" (0 ... 127) or "set_hdccN=v" (0 ... 1): the controller (0 ... 511: SFZ
// numbers controllers beyond MIDI's too) and its value 0 ... 127 (clamped); false when
// the name or value is not understood.
bool parseSetController (const std::string& name, const std::string& value, int& controller, int& out);
// The warning for a set_cc / set_hdcc that parseSetController refused.
std::string setControllerProblem (const std::string& name);

// Reads the text of an #include'd file (by the path as resolved); false when missing.
using SfzFileLoader = std::function<bool (const std::string& path, std::string& text)>;

inline constexpr int sfzIncludeDepthLimit = 16;
inline constexpr size_t sfzDefineLengthLimit = 4096;

// `path` names the text for messages and is the base of relative #include paths.
// False for text that is not SFZ (binary bytes, or nothing but words that are neither
// headers, opcodes nor directives), a missing #include file, an #include cycle or
// too deep a nesting, and no <region> at all; `error` then reads "file:line: what".
bool parseSfzText (const std::string& text, const std::string& path, const SfzFileLoader& loader, SfzDocument& document,
                   Warnings& warnings, std::string& error);
bool parseSfzFile (const std::string& path, SfzDocument& document, Warnings& warnings, std::string& error);

// Reads a whole file; false when it cannot be read (or is larger than 64 MiB).
bool readTextFile (const std::string& path, std::string& text);

} // namespace hwimport
