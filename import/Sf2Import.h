#pragma once
// SoundFont 2 preset → instrument. One group (Stack) holds a zone per sounding
// (preset zone, instrument zone) pair:
//   key and velocity ranges        the instrument zone's, narrowed by the preset zone's
//   global zones                   defaults for their sibling zones
//   preset generators              added to the instrument's (the format's rule);
//                                  sample-level ones are ignored at preset level
//   sampleModes 1 and 3            loop (3, "loop then play to the end", loops while held)
//   overridingRootKey, the sample's original pitch    rootKey
//   coarseTune, fineTune, the sample's pitch correction   tuneCents
//   scaleTuning 0                  fixed pitch (other values than 100 are warned)
//   initialAttenuation (cB)        volumeDb = -cB / 10
//   pan (0.1 %)                    pan = value / 500
//   volume envelope                attack, decay, release in timecents → ms; sustain
//                                  attenuation in cB → dB
//   exclusiveClass                 the zone exclusive class
//   address offsets                sample start, end and loop points
// Left and right samples linked to each other and used by zones of the same ranges
// become one stereo zone. Modulators, filters, the modulation envelope, the LFOs,
// effect sends, envelope delay and hold and key scaling are reported per generator.

#include "ImportCommon.h"
#include "Sf2Reader.h"

#include <map>
#include <set>
#include <string>

namespace hwimport
{

class Sf2Importer
{
public:
    bool open (const std::string& path, std::string& error);
    bool openBytes (std::vector<uint8_t> bytes, const std::string& name, std::string& error);
    const Sf2File& file() const { return sf2; }

    // Index of the preset with that bank and program, -1 when there is none.
    int findPreset (int bank, int program) const;
    // Presets in bank, program order.
    std::vector<int> presetOrder() const;

    // One preset as an instrument. Samples go into "Samples/<name>.wav" beside the
    // instrument, or into the instrument when `embed`.
    bool buildPreset (int presetIndex, const Options& options, ImportedInstrument& imported, Warnings& warnings,
                      std::string& error);

private:
    struct Resolved
    {
        int sample = -1;
        int keyLow = 0, keyHigh = 127, velLow = 0, velHigh = 127;
        int values[sf2::generatorCount] {};
    };

    std::vector<Resolved> resolvePreset (const Sf2Preset& preset, Warnings& warnings) const;
    // The sample's frames (one sample, or a left/right pair); false when its points
    // lie outside the sample data or it has no frames.
    bool sampleData (int left, int right, kse::SampleData& data) const;
    std::string sampleFileName (int left, int right);
    bool sampleUsable (int index, Warnings& warnings) const;

    Sf2File sf2;
    std::string sourceName;
    std::map<std::pair<int, int>, std::string> fileNames;
    std::set<std::string> usedFileNames;
};

} // namespace hwimport
