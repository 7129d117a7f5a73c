#pragma once
// Builds an instrument description (KseInstrumentSpec) from the JSON format of
// tools/kse-pack/README.md. Used by the kse-pack program and by tests.

#include "KseWriter.h"

#include <string>
#include <vector>

namespace kse
{

struct PackOutcome
{
    KseInstrumentSpec plan;
    std::vector<std::string> warnings; // things that build, but will not play as one might expect
};

// jsonText is the content of the description file at jsonPath; relative file names in
// it are relative to jsonPath's folder. outputPath is where the instrument will be
// written: external sample paths are stored relative to its folder. On failure
// returns false and `error` reads "<jsonPath>: <where in the JSON>: <what>".
bool buildSpecFromJson (const std::string& jsonText, const std::string& jsonPath, const std::string& outputPath,
                        PackOutcome& outcome, std::string& error);

// Reads jsonPath, builds and writes the instrument to outputPath.
bool packInstrument (const std::string& jsonPath, const std::string& outputPath, PackOutcome& outcome,
                     std::string& error);

} // namespace kse
