// Fuzz target: an SFZ text. Parsed (an #include of any name reads the same input
// again, so nesting, cycles and the depth limit are reached), then mapped as the
// player maps an SFZ it opens (samples missing, zones kept for the missing-sample
// search), checked and encoded as an instrument file.
#include "ImportCommon.h"
#include "KseWriter.h"
#include "SfzImport.h"
#include "SfzParser.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const std::string text ((const char*) data, size);
    // A folder that does not exist: every sample is missing, nothing outside is read.
    const std::string path = "/nonexistent-hw-fuzz/lib/input.sfz";
    hwimport::SfzFileLoader loader = [&] (const std::string& includePath, std::string& out) {
        if (includePath.find ("missing") != std::string::npos)
            return false;
        out = text;
        return true;
    };
    hwimport::SfzDocument document;
    hwimport::Warnings warnings;
    std::string error;
    if (! hwimport::parseSfzText (text, path, loader, document, warnings, error))
        return 0;
    hwimport::SfzTarget target;
    target.outputPath = path;
    target.forPlayer = true;
    hwimport::ImportedInstrument imported;
    if (! hwimport::buildSfzInstrument (document, path, hwimport::Options {}, target, imported, warnings, error))
        return 0;
    if (kse::validateKse (imported.plan).empty())
        (void) kse::encodeKse (imported.plan);
    (void) warnings.lines();
    return 0;
}
