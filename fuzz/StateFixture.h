#pragma once
// The instrument the state-block fuzz target restores states into, written the same
// way by the target and by make_seeds (whose seeds are states a real processor saved
// with it loaded): three groups of one sine zone each, the first two active, in
// memory, with the default layout. Seeds name it by its file name alone; the target
// reads every path of a state block as a name inside its own folder.
#include "KInstrument.h"
#include "KseWriter.h"
#include "WavWriter.h"

#include <cmath>
#include <string>
#include <vector>

namespace fuzz
{
inline const char* stateFixtureName() { return "fixture.kse"; }

inline bool writeStateFixture (const std::string& folder)
{
    std::string error;
    std::vector<float> tone (600);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.25f * (float) std::sin ((double) i * 0.05);
    if (!kse::writeWav (folder + "/fixture.wav", tone, 1, 44100, kse::WavFormat {}, {}, error))
        return false;

    kse::KseInstrumentSpec plan;
    plan.name = "State Fixture";
    plan.vendor = "Fuzz";
    plan.record = kse::defaultInstrumentRecord();
    plan.record.diskStreaming = plan.record.storedDiskStreaming = 0;
    plan.record.polyphony = plan.record.storedPolyphony = 4;
    plan.layoutXml = KInstrument::defaultLayoutXml();
    for (int g = 0; g < 3; ++g)
    {
        kse::GroupSpec group { kse::defaultGroupRecord(), "G" + std::to_string (g), {} };
        group.record.active = g < 2 ? 1 : 0;
        kse::ZoneSpec zone;
        zone.record = kse::defaultZoneRecord ((int64_t) tone.size());
        zone.samplePath = "fixture.wav";
        group.zones.push_back (zone);
        plan.groups.push_back (group);
    }
    return kse::writeKse (plan, folder + "/" + stateFixtureName(), error);
}
} // namespace fuzz
