// Building an instrument from a ".kse" file: the file is walked section by section by
// KseReader (which checks every count and size against the file), and this side makes
// the groups and zones and opens their samples.
//
// - a malformed file fails the load: the instrument is left without groups, like a
//   file with the wrong magic, and loadFromFile returns false;
// - a file that simply ends early loads what was read;
// - a zone whose sample is missing or unreadable is handled zone by zone and the load
//   goes on without it (the delegate may name a replacement, at most three failed
//   replacements per load).

#include "KInstrument.h"
#include "KseReader.h"
#include "Platform.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

void KInstrument::closeIdleFiles()
{
    if (record.diskStreaming == 0 || openWaveFiles() <= kse::config::idleFileThreshold)
        return;
    int toClose = openWaveFiles() - kse::config::idleFileThreshold;
    const double now = kse::tickMs();
    for (auto& group : groups)
        for (auto& zone : group->zones)
        {
            if (std::abs (zone->lastAccess - now) > kse::config::idleFileMs && zone->source != nullptr && zone->source->isOpen())
            {
                zone->source->close();
                --toClose;
            }
            if (toClose < 1)
                break;
        }
}

bool KInstrument::loadFromFile (const std::string& path)
{
    return loadAside (KFile::open (path), path);
}

bool KInstrument::loadFromMemory (std::shared_ptr<const std::vector<uint8_t>> bytes, const std::string& path)
{
    return loadAside (KFile::openMemory (std::move (bytes)), path);
}

bool KInstrument::loadAside (std::unique_ptr<KFile> opened, const std::string& path)
{
    refusedZoneCount = 0;
    if (opened == nullptr)
        return false;
    // The file is read into an instrument of its own, which nobody else waits on;
    // what it read (all of it, part of it, or nothing for a file refused early) is
    // then swapped in, and what this instrument held goes with the aside.
    auto aside = makeAside();
    // No block renders meanwhile: the record in force is the live one, written by
    // whoever set it up (fields a file that ends early does not reach keep it).
    aside->record = record;
    const bool succeeded = aside->loadOpened (std::move (opened), path);
    adopt (*aside);
    return succeeded;
}

bool KInstrument::loadOpened (std::unique_ptr<KFile> opened, const std::string& path)
{
    if (opened == nullptr)
        return false;
    // While this is set, setSampleRate leaves a new rate to the load (see there): it
    // is applied before the lock is released, or after by either side.
    fileLoading.store (true, std::memory_order_release);
    bool succeeded = false;
    {
        std::lock_guard<std::mutex> lock (instrumentLock);
        applyPendingSampleRate();
        try
        {
            succeeded = readInstrumentFile (std::move (opened), path);
        }
        catch (const std::bad_alloc&)
        {
            // Sizes that pass every check can still ask for more memory than there
            // is (a picture of a gigabyte in a file of a gigabyte, zones whose cells
            // cover more than memory holds): the load fails like a malformed file.
            clearInstrument();
        }
        applyPendingSampleRate();
    }
    fileLoading.store (false, std::memory_order_release);
    if (sampleRatePending.load (std::memory_order_acquire))
    {
        std::lock_guard<std::mutex> lock (instrumentLock);
        applyPendingSampleRate();
    }
    return succeeded;
}

bool KInstrument::readInstrumentFile (std::unique_ptr<KFile> opened, const std::string& path)
{
    using Result = kse::KseReader::Result;
    // The controllers are reset by the instrument that adopts what this reads.
    clearInstrument();

    KFile& file = *opened;
    kse::KseReader reader (file);
    const auto malformed = [this] {
        clearInstrument();
        return false;
    };

    kse::KseReader::Header header;
    switch (reader.readHeader (header, record))
    {
        case Result::NotAnInstrument: return false;
        case Result::Malformed: return malformed();
        case Result::Read: break;
    }
    name = std::move (header.name);
    vendor = std::move (header.vendor);
    extraText = std::move (header.extraText);
    panelImage = std::move (header.picture);
    layoutXml = std::move (header.layoutXml);

    applyStoredSettings();
    rebuildVoices();

    // Zones of an embedded file read their samples from it for as long as they live.
    const bool embedded = header.embedded;
    KFile* sampleFile = nullptr;
    if (embedded)
    {
        instrumentFile = std::move (opened);
        sampleFile = instrumentFile.get();
    }
    const bool streamingNow = record.diskStreaming != 0;
    int failedReplacements = 0;

    int32_t groupTotal = 0;
    if (reader.readGroupCount (groupTotal) != Result::Read)
        return malformed();

    for (int32_t g = 0; g < groupTotal; ++g)
    {
        std::string groupName;
        KGroupRecord groupRecord = KGroup::defaultRecord();
        int32_t zoneTotal = 0;
        if (reader.readGroupHead (groupName, groupRecord, zoneTotal) != Result::Read)
            return malformed();
        KGroup* group = addGroup (groupName);
        group->record = groupRecord;
        // The stored flag decides whether the group starts active; membership itself
        // comes from activateGroup below, which sets the flag again.
        const bool startsActive = group->record.active == 1;
        group->record.active = 0;

        for (int32_t z = 0; z < zoneTotal; ++z)
        {
            std::string storedPath;
            if (reader.readZonePath (storedPath) != Result::Read)
                return malformed();
            std::string resolved = kse::KseReader::resolveSamplePath (storedPath, path);

            auto zone = std::make_unique<KZone> (*this);
            if (embedded)
            {
                kse::KseReader::SampleBlock block;
                if (reader.locateSampleBlock (storedPath, record.sixteenBit != 0, block) != Result::Read)
                    return malformed();
                // A block in another format than the instrument's: the zone does not load.
                if (block.matchesFormat)
                    zone->openSound ({}, sampleFile, block.position, streamingNow);
                file.seek (block.recordPosition);
            }
            else
            {
                if (streamingNow && openWaveFiles() > kse::config::idleFileThreshold)
                    closeIdleFiles();
                zone->openSound (resolved, nullptr, 0, streamingNow);
            }

            if (delegate != nullptr)
            {
                const float progress = (float) z / (float) zoneTotal / (float) groupTotal + (float) g / (float) groupTotal;
                if (! delegate->loadProgress (progress, group->name, storedPath))
                {
                    // Cancelled: what was read stays, usable; an embedded file stays
                    // open for its zones until the instrument is cleared.
                    group->rebuildCells();
                    return false;
                }
            }

            const auto takeZone = [&] (std::unique_ptr<KZone> loadedZone) {
                const int64_t afterRecord = reader.readZoneRecord (loadedZone->record);
                loadedZone->clampPoints();
                if (embedded)
                    file.seek (afterRecord);
                group->appendZone (std::move (loadedZone));
            };

            if (zone->loaded)
            {
                takeZone (std::move (zone));
                continue;
            }
            zone.reset();
            if (delegate != nullptr && failedReplacements < kse::config::missingSampleAttempts)
            {
                char replacement[kse::config::pathBufferBytes] {};
                delegate->locateMissingSample (resolved, replacement, (int) sizeof (replacement));
                replacement[sizeof (replacement) - 1] = 0;
                if (replacement[0] != 0)
                {
                    resolved = replacement;
                    auto replacementZone = std::make_unique<KZone> (*this);
                    replacementZone->openSound (resolved, nullptr, 0, streamingNow);
                    if (replacementZone->loaded)
                    {
                        takeZone (std::move (replacementZone));
                        continue;
                    }
                }
                ++failedReplacements;
            }
            ++refusedZoneCount;
            reader.skipZoneRecord();
        }

        group->rebuildCells();
        group->updateZones();
        if (startsActive)
            activateGroup (group);
    }

    // A file without embedded samples closes here (`opened` still owns it).
    if (activeGroups.empty() && ! groups.empty())
        activateGroup (groups.front().get());
    currentGroup = groups.empty() ? nullptr : groups.front().get();
    updateSettings();
    return true;
}
