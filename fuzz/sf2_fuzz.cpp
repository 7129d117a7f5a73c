// Fuzz target: a SoundFont 2 file. Read from memory, then up to eight of its presets
// are built into instruments, samples embedded and as files to write (nothing is
// written), and each instrument is checked and encoded.
#include "ImportCommon.h"
#include "KseWriter.h"
#include "Sf2Import.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    hwimport::Sf2Importer importer;
    std::string error;
    if (! importer.openBytes (std::vector<uint8_t> (data, data + size), "input.sf2", error))
        return 0;
    const auto order = importer.presetOrder();
    for (size_t i = 0; i < order.size() && i < 8; ++i)
        for (bool embed : { true, false })
        {
            hwimport::Options options;
            options.embed = embed;
            hwimport::ImportedInstrument imported;
            hwimport::Warnings warnings;
            if (! importer.buildPreset (order[i], options, imported, warnings, error))
                continue;
            if (kse::validateKse (imported.plan).empty())
                (void) kse::encodeKse (imported.plan);
        }
    return 0;
}
