#include "Sf2Import.h"

#include "KInstrument.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace fs = std::filesystem;

namespace hwimport
{

bool Sf2Importer::open (const std::string& path, std::string& error)
{
    std::vector<uint8_t> bytes;
    if (! kse::readFileBytes (path, bytes, error))
        return false;
    return openBytes (std::move (bytes), path, error);
}

bool Sf2Importer::openBytes (std::vector<uint8_t> bytes, const std::string& name, std::string& error)
{
    sourceName = name;
    fileNames.clear();
    usedFileNames.clear();
    return readSf2 (bytes.data(), bytes.size(), name, sf2, error);
}

int Sf2Importer::findPreset (int bank, int program) const
{
    for (size_t i = 0; i < sf2.presets.size(); ++i)
        if (sf2.presets[i].bank == bank && sf2.presets[i].program == program)
            return (int) i;
    return -1;
}

std::vector<int> Sf2Importer::presetOrder() const
{
    std::vector<int> order (sf2.presets.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = (int) i;
    std::stable_sort (order.begin(), order.end(), [this] (int a, int b) {
        return std::make_pair (sf2.presets[(size_t) a].bank, sf2.presets[(size_t) a].program)
               < std::make_pair (sf2.presets[(size_t) b].bank, sf2.presets[(size_t) b].program);
    });
    return order;
}

namespace
{
    bool isRange (int oper) { return oper == sf2::keyRange || oper == sf2::velRange; }

    // Generators that only an instrument zone may set; at preset level they are ignored.
    bool instrumentOnly (int oper)
    {
        switch (oper)
        {
            case sf2::startAddrsOffset: case sf2::endAddrsOffset: case sf2::startloopAddrsOffset:
            case sf2::endloopAddrsOffset: case sf2::startAddrsCoarseOffset: case sf2::endAddrsCoarseOffset:
            case sf2::startloopAddrsCoarseOffset: case sf2::endloopAddrsCoarseOffset: case sf2::keynum:
            case sf2::velocity: case sf2::sampleModes: case sf2::exclusiveClass: case sf2::overridingRootKey:
            case sf2::sampleID: case sf2::instrument: return true;
            default: return false;
        }
    }

    // What the instrument model has no place for, by kind.
    const char* unsupportedKind (int oper)
    {
        switch (oper)
        {
            case sf2::modLfoToPitch: case sf2::vibLfoToPitch: case sf2::modLfoToFilterFc: case sf2::modLfoToVolume:
            case sf2::delayModLFO: case sf2::freqModLFO: case sf2::delayVibLFO: case sf2::freqVibLFO: return "LFO";
            case sf2::modEnvToPitch: case sf2::modEnvToFilterFc: case sf2::delayModEnv: case sf2::attackModEnv:
            case sf2::holdModEnv: case sf2::decayModEnv: case sf2::sustainModEnv: case sf2::releaseModEnv:
            case sf2::keynumToModEnvHold: case sf2::keynumToModEnvDecay: return "modulation envelope";
            case sf2::initialFilterFc: case sf2::initialFilterQ: return "filter";
            case sf2::chorusEffectsSend: case sf2::reverbEffectsSend: return "effect send";
            case sf2::delayVolEnv: case sf2::holdVolEnv: case sf2::keynumToVolEnvHold: case sf2::keynumToVolEnvDecay:
                return "volume envelope delay, hold or key scaling";
            case sf2::keynum: case sf2::velocity: return "fixed key or velocity";
            default: return nullptr;
        }
    }

    void narrow (const Sf2Generator* g, int& low, int& high)
    {
        if (g == nullptr)
            return;
        low = std::max (low, g->low());
        high = std::min (high, g->high());
    }

    float timecentsToMs (int tc)
    {
        tc = std::clamp (tc, -12000, 8000);
        return (float) (1000.0 * std::pow (2.0, tc / 1200.0));
    }
}

std::vector<Sf2Importer::Resolved> Sf2Importer::resolvePreset (const Sf2Preset& preset, Warnings& warnings) const
{
    std::vector<Resolved> out;
    const Sf2Zone* presetGlobal = preset.hasGlobalZone ? &preset.zones.front() : nullptr;
    for (size_t pz = preset.hasGlobalZone ? 1 : 0; pz < preset.zones.size(); ++pz)
    {
        const Sf2Zone& presetZone = preset.zones[pz];
        const Sf2Instrument& instrument = sf2.instruments[presetZone.find (sf2::instrument)->amount];
        const Sf2Zone* instrumentGlobal = instrument.hasGlobalZone ? &instrument.zones.front() : nullptr;

        int pKeyLow = 0, pKeyHigh = 127, pVelLow = 0, pVelHigh = 127;
        const Sf2Zone& pRangeZone = presetZone.find (sf2::keyRange) || ! presetGlobal ? presetZone : *presetGlobal;
        narrow (pRangeZone.find (sf2::keyRange), pKeyLow, pKeyHigh);
        const Sf2Zone& pVelZone = presetZone.find (sf2::velRange) || ! presetGlobal ? presetZone : *presetGlobal;
        narrow (pVelZone.find (sf2::velRange), pVelLow, pVelHigh);

        for (size_t iz = instrument.hasGlobalZone ? 1 : 0; iz < instrument.zones.size(); ++iz)
        {
            const Sf2Zone& zone = instrument.zones[iz];
            Resolved r;
            r.sample = zone.find (sf2::sampleID)->amount;
            for (int g = 0; g < sf2::generatorCount; ++g)
            {
                const Sf2Generator* set = zone.find ((uint16_t) g);
                if (set == nullptr && instrumentGlobal != nullptr)
                    set = instrumentGlobal->find ((uint16_t) g);
                r.values[g] = set != nullptr ? set->signedAmount() : sf2::generatorDefault (g);
            }
            const Sf2Zone& iKeyZone = zone.find (sf2::keyRange) || ! instrumentGlobal ? zone : *instrumentGlobal;
            const Sf2Zone& iVelZone = zone.find (sf2::velRange) || ! instrumentGlobal ? zone : *instrumentGlobal;
            r.keyLow = pKeyLow, r.keyHigh = pKeyHigh, r.velLow = pVelLow, r.velHigh = pVelHigh;
            narrow (iKeyZone.find (sf2::keyRange), r.keyLow, r.keyHigh);
            narrow (iVelZone.find (sf2::velRange), r.velLow, r.velHigh);
            if (r.keyLow > r.keyHigh || r.velLow > r.velHigh)
                continue; // the preset's ranges leave nothing of this zone

            // Preset generators add to the instrument's.
            for (int g = 0; g < sf2::generatorCount; ++g)
            {
                if (isRange (g) || instrumentOnly (g))
                    continue;
                const Sf2Generator* set = presetZone.find ((uint16_t) g);
                if (set == nullptr && presetGlobal != nullptr)
                    set = presetGlobal->find ((uint16_t) g);
                if (set != nullptr)
                    r.values[g] += set->signedAmount();
            }

            const int modulators = presetZone.modulatorCount + zone.modulatorCount
                                   + (presetGlobal ? presetGlobal->modulatorCount : 0)
                                   + (instrumentGlobal ? instrumentGlobal->modulatorCount : 0);
            if (modulators > 0)
                warnings.add ("modulators not imported", modulators);
            for (int g = 0; g < sf2::generatorCount; ++g)
                if (const char* kind = unsupportedKind (g); kind != nullptr && r.values[g] != sf2::generatorDefault (g))
                {
                    if (g == sf2::initialFilterFc && r.values[g] >= 13500)
                        continue; // the filter is open
                    warnings.add (std::string ("generator ") + sf2::generatorName (g) + " (" + kind + ") not imported");
                }
            out.push_back (r);
        }
    }
    return out;
}

bool Sf2Importer::sampleUsable (int index, Warnings& warnings) const
{
    if (index < 0 || (size_t) index >= sf2.samples.size())
        return false;
    const Sf2Sample& s = sf2.samples[(size_t) index];
    if ((s.sampleType & 0x8000) != 0)
    {
        warnings.add ("zones skipped: sample in ROM");
        return false;
    }
    if (s.end <= s.start)
    {
        warnings.add ("zones skipped: sample without frames");
        return false;
    }
    if (s.end > sf2.sampleData.size())
    {
        warnings.add ("zones skipped: sample points outside the sample data");
        return false;
    }
    if (s.sampleRate == 0)
    {
        warnings.add ("zones skipped: sample rate 0");
        return false;
    }
    return true;
}

bool Sf2Importer::sampleData (int left, int right, kse::SampleData& data) const
{
    const Sf2Sample& l = sf2.samples[(size_t) left];
    data.sampleRate = (int32_t) std::min<uint32_t> (l.sampleRate, 1000000);
    if (right < 0)
    {
        data.channels = 1;
        data.frames.resize (l.end - l.start);
        for (size_t i = 0; i < data.frames.size(); ++i)
            data.frames[i] = sf2.sampleData[l.start + i] / 32768.0f;
        return true;
    }
    const Sf2Sample& r = sf2.samples[(size_t) right];
    const size_t frames = std::min (l.end - l.start, r.end - r.start);
    data.channels = 2;
    data.frames.resize (2 * frames);
    for (size_t i = 0; i < frames; ++i)
    {
        data.frames[2 * i] = sf2.sampleData[l.start + i] / 32768.0f;
        data.frames[2 * i + 1] = sf2.sampleData[r.start + i] / 32768.0f;
    }
    return true;
}

std::string Sf2Importer::sampleFileName (int left, int right)
{
    const auto key = std::make_pair (left, right);
    if (auto it = fileNames.find (key); it != fileNames.end())
        return it->second;
    std::string stem = safeFileName (sf2.samples[(size_t) left].name);
    if (right >= 0)
        stem += " (stereo)";
    std::string name = "Samples/" + stem + ".wav";
    for (int n = 2; usedFileNames.count (lowerCase (name)) != 0; ++n)
        name = "Samples/" + stem + "_" + std::to_string (n) + ".wav";
    usedFileNames.insert (lowerCase (name));
    fileNames[key] = name;
    return name;
}

bool Sf2Importer::buildPreset (int presetIndex, const Options& options, ImportedInstrument& imported, Warnings& warnings,
                               std::string& error)
{
    imported = ImportedInstrument {};
    if (presetIndex < 0 || (size_t) presetIndex >= sf2.presets.size())
    {
        error = sourceName + ": no such preset";
        return false;
    }
    const Sf2Preset& preset = sf2.presets[(size_t) presetIndex];
    if (sf2.has24BitData)
        warnings.add ("24-bit sample extension (sm24) ignored, samples imported at 16 bits");

    auto resolved = resolvePreset (preset, warnings);
    std::vector<bool> merged (resolved.size(), false);

    kse::GroupSpec group;
    group.name = preset.name.empty() ? "Main" : preset.name;
    group.record = kse::defaultGroupRecord();
    group.record.active = 1;
    std::map<std::pair<int, int>, size_t> sampleSlots; // (left, right) → index in imported.samples

    for (size_t i = 0; i < resolved.size(); ++i)
    {
        if (merged[i])
            continue;
        const Resolved* zone = &resolved[i];
        if (! sampleUsable (zone->sample, warnings))
            continue;
        int left = zone->sample, right = -1;
        const Sf2Sample& s = sf2.samples[(size_t) zone->sample];
        const int type = s.sampleType & 0x7FFF;
        float pan = std::clamp (zone->values[sf2::pan], -500, 500) / 500.0f;
        if (type == 2 || type == 4)
        {
            // The twin: linked back, of the other side, used by a zone of the same ranges.
            size_t twin = resolved.size();
            int link = s.sampleLink;
            const int otherType = type == 2 ? 4 : 2;
            auto sameRanges = [&] (const Resolved& other) {
                return other.keyLow == zone->keyLow && other.keyHigh == zone->keyHigh && other.velLow == zone->velLow
                       && other.velHigh == zone->velHigh;
            };
            if (link < (int) sf2.samples.size() && sf2.samples[(size_t) link].sampleLink == zone->sample
                && (sf2.samples[(size_t) link].sampleType & 0x7FFF) == otherType)
            {
                for (size_t j = i + 1; j < resolved.size(); ++j)
                    if (! merged[j] && resolved[j].sample == link && sameRanges (resolved[j]))
                    {
                        twin = j;
                        break;
                    }
            }
            else
            {
                // A broken link (some fonts leave every link 0): the zone of the same
                // ranges that plays a sample of the other side, the same length and rate.
                for (size_t j = i + 1; j < resolved.size(); ++j)
                {
                    const int candidate = resolved[j].sample;
                    if (merged[j] || ! sameRanges (resolved[j]) || candidate < 0 || (size_t) candidate >= sf2.samples.size())
                        continue;
                    const Sf2Sample& c = sf2.samples[(size_t) candidate];
                    if ((c.sampleType & 0x7FFF) == otherType && c.end - c.start == s.end - s.start && c.sampleRate == s.sampleRate)
                    {
                        twin = j;
                        link = candidate;
                        warnings.add ("stereo pair found by its zones' ranges (its sample link is broken)");
                        break;
                    }
                }
            }
            if (twin < resolved.size() && sampleUsable (link, warnings))
            {
                merged[twin] = true;
                const Resolved& first = resolved[i];
                const Resolved& second = resolved[twin];
                pan = (std::clamp (first.values[sf2::pan], -500, 500) + std::clamp (second.values[sf2::pan], -500, 500)) / 1000.0f;
                // The left zone's settings stand for the pair.
                zone = type == 4 ? &first : &second;
                left = zone->sample;
                right = type == 4 ? second.sample : first.sample;
            }
            else
                warnings.add ("stereo sample whose twin is missing or unused, imported as mono");
        }

        const Sf2Sample& ls = sf2.samples[(size_t) left];
        const int64_t frames = right >= 0 ? std::min<int64_t> (ls.end - ls.start, sf2.samples[(size_t) right].end - sf2.samples[(size_t) right].start)
                                          : (int64_t) (ls.end - ls.start);
        const int* v = zone->values;
        KZoneRecord r = kse::defaultZoneRecord (frames);
        r.keyLow = zone->keyLow;
        r.keyHigh = zone->keyHigh;
        r.velocityLow = zone->velLow;
        r.velocityHigh = zone->velHigh;
        r.rootKey = v[sf2::overridingRootKey] >= 0 && v[sf2::overridingRootKey] <= 127 ? v[sf2::overridingRootKey]
                                                                                       : (ls.originalPitch <= 127 ? ls.originalPitch : 60);
        r.tuneCents = (float) (100 * v[sf2::coarseTune] + v[sf2::fineTune] + ls.pitchCorrection);
        if (v[sf2::scaleTuning] == 0)
            r.fixedPitch = 1;
        else if (v[sf2::scaleTuning] != 100)
            warnings.add ("scaleTuning other than 0 or 100 imported as 100");
        r.volumeDb = -std::clamp (v[sf2::initialAttenuation], 0, 1440) / 10.0f;
        r.pan = pan;
        r.attackMs = timecentsToMs (v[sf2::attackVolEnv]);
        r.decayMs = timecentsToMs (v[sf2::decayVolEnv]);
        r.releaseMs = timecentsToMs (v[sf2::releaseVolEnv]);
        r.sustainDb = -std::clamp (v[sf2::sustainVolEnv], 0, 1440) / 10.0f;
        r.exclusiveGroup = std::max (0, v[sf2::exclusiveClass]);

        // Points relative to the sample's first frame; offsets in the zone's generators.
        const int64_t base = ls.start;
        const int64_t last = frames - 1;
        const int64_t start = (int64_t) ls.start + v[sf2::startAddrsOffset] + 32768LL * v[sf2::startAddrsCoarseOffset] - base;
        const int64_t end = (int64_t) ls.end + v[sf2::endAddrsOffset] + 32768LL * v[sf2::endAddrsCoarseOffset] - base - 1;
        r.sampleEnd = (uint64_t) std::clamp<int64_t> (end, 1, std::max<int64_t> (1, last));
        r.sampleStart = (uint64_t) std::clamp<int64_t> (start, 0, (int64_t) r.sampleEnd - 1);
        const int mode = v[sf2::sampleModes] & 3;
        if (mode == 1 || mode == 3)
        {
            const int64_t loopStart = (int64_t) ls.startLoop + v[sf2::startloopAddrsOffset] + 32768LL * v[sf2::startloopAddrsCoarseOffset] - base;
            // The format's loop end is the first frame after the loop: where the player jumps back.
            const int64_t loopEnd = (int64_t) ls.endLoop + v[sf2::endloopAddrsOffset] + 32768LL * v[sf2::endloopAddrsCoarseOffset] - base;
            if (loopStart < 0 || loopEnd > last + 1 || loopStart >= loopEnd)
                warnings.add ("loop outside its sample, imported without the loop");
            else
            {
                r.loopMode = KLoopMode::Loop;
                r.loopStart = (uint64_t) std::max<int64_t> (loopStart, (int64_t) r.sampleStart);
                r.loopEnd = (uint64_t) std::min<int64_t> (loopEnd, (int64_t) r.sampleEnd);
                if (r.loopStart >= r.loopEnd)
                    r.loopStart = r.loopEnd - 1;
            }
        }

        kse::ZoneSpec entry;
        entry.record = r;
        entry.samplePath = sampleFileName (left, right);
        if (options.embed)
        {
            kse::SampleData data;
            sampleData (left, right, data);
            entry.sample = std::move (data);
        }
        else if (sampleSlots.count ({ left, right }) == 0)
        {
            SampleToWrite out;
            out.relativePath = entry.samplePath;
            sampleData (left, right, out.data);
            out.bitsPerSample = 16;
            out.rootKey = ls.originalPitch <= 127 ? ls.originalPitch : 60;
            if (ls.startLoop >= ls.start && ls.endLoop <= ls.end && ls.endLoop > ls.startLoop + 1 && (mode == 1 || mode == 3))
            {
                out.hasLoop = true;
                out.loopStart = ls.startLoop - ls.start;
                out.loopEndInclusive = (int64_t) ls.endLoop - ls.start - 1;
            }
            sampleSlots[{ left, right }] = imported.samples.size();
            imported.samples.push_back (std::move (out));
        }
        group.zones.push_back (std::move (entry));
    }

    if (group.zones.empty())
    {
        error = sourceName + ": preset " + std::to_string (preset.bank) + ":" + std::to_string (preset.program) + " ("
                + preset.name + ") has no zone that can be imported";
        return false;
    }

    auto& plan = imported.plan;
    plan.embedded = options.embed;
    plan.name = preset.name.empty() ? fs::path (sourceName).stem().string() : preset.name;
    plan.vendor = "";
    plan.extraText = "Imported from " + fs::path (sourceName).filename().string() + ", bank:program "
                     + std::to_string (preset.bank) + ":" + std::to_string (preset.program);
    plan.layoutXml = KInstrument::defaultLayoutXml();
    plan.record = importedInstrumentRecord (options, true);
    plan.groups.push_back (std::move (group));
    imported.suggestedFileName = safeFileName (plan.name);
    return true;
}

} // namespace hwimport
