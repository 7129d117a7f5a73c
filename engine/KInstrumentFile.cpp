// The ".kse" instrument file reader.
//
// Layout (little-endian, no gaps): "KSE ", int32 version (200 and above), uint8
// embedded flag, name, vendor, the 592-byte instrument record, extra text, int32
// picture size and the picture, the layout text, int32 count of ignored strings and
// the strings, int32 group count, then per group: name, the 580-byte group record,
// int32 zone count and per zone: the stored sample path, (embedded files only, at the
// first zone naming a path) the sample block, and the 608-byte zone record. Strings end
// with a NUL; fields have a size limit (1024 bytes, the layout 50 MiB).
//
// Files come from anywhere, so the reader trusts no count:
// - every count and size is checked against what the rest of the file can hold before
//   anything is allocated, skipped or looped over; a negative one, or one the file
//   cannot hold (a picture, a block of samples, N strings, G groups or Z zones that do
//   not fit), makes the file malformed;
// - a string that reaches its limit without a NUL makes the file malformed;
// - a malformed file fails the load: the instrument is left without groups, like a
//   file with the wrong magic, and loadFromFile returns false;
// - a file that simply ends early reads as truncated: fixed-size fields past the end
//   keep their previous values, counts read as 0, strings as what was left, and the
//   load succeeds with what was read;
// - a zone whose sample is missing or unreadable is handled zone by zone and the load
//   goes on without it (the delegate may name a replacement, at most three failed
//   replacements per load).

#include "KInstrument.h"
#include "Platform.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

namespace
{
// Smallest possible sections, to bound counts by the bytes that follow them.
constexpr int64_t minimumGroupBytes = 1 + (int64_t) sizeof (KGroupRecord) + 4; // name NUL, record, zone count
constexpr int64_t minimumZoneBytes = 1 + (int64_t) sizeof (KZoneRecord);       // path NUL, record

bool hasDriveLetter (const std::string& path)
{
    return path.size() >= 2 && path[1] == ':';
}

// Reads a count; a file that ends here gives 0.
int32_t readCount (KFile& file)
{
    int32_t count = 0;
    file.readValue (count);
    return count;
}

bool countFits (int32_t count, int64_t bytesEach, const KFile& file)
{
    return count >= 0 && (int64_t) count <= file.remaining() / bytesEach;
}
} // namespace

std::optional<std::string> KInstrument::readString (KFile& file, size_t limit)
{
    std::string text;
    for (size_t read = 0; read < limit; ++read)
    {
        const int c = file.readByte();
        if (c == 0 || c == EOF)
            return text;
        text.push_back ((char) c);
    }
    return std::nullopt;
}

std::string KInstrument::resolveSamplePath (const std::string& storedPath, const std::string& instrumentPath)
{
    // A drive letter means a path of another system: it stays as it is (and will not
    // open here, so the missing-sample path takes over).
    if (storedPath.empty() || hasDriveLetter (storedPath))
        return storedPath;
    std::string relative = storedPath;
    std::replace (relative.begin(), relative.end(), '\\', '/');
    if (instrumentPath.starts_with (".") || relative.starts_with ("/"))
        return relative;

    // Each "../" climbs one folder; what follows the last one is the rest of the path.
    int climbs = 0;
    size_t after = 0;
    for (size_t found = relative.find ("../"); found != std::string::npos; found = relative.find ("../", after))
    {
        ++climbs;
        after = found + 3;
    }
    if (climbs > 0)
        relative = relative.substr (after);

    const auto lastSeparator = instrumentPath.rfind ('/');
    std::string folder = lastSeparator == std::string::npos ? instrumentPath : instrumentPath.substr (0, lastSeparator);
    for (int i = 0; i < climbs; ++i)
    {
        const auto separator = folder.rfind ('/');
        if (separator == std::string::npos)
            break;
        folder.resize (separator);
    }
    return folder + "/" + relative;
}

int32_t KInstrument::peekHeader (const std::string& path, std::string& text, bool vendorWanted)
{
    auto file = KFile::open (path);
    char magic[4];
    if (file == nullptr || ! file->readExact (magic, 4) || std::memcmp (magic, "KSE ", 4) != 0)
        return 0;
    int32_t version = 0;
    uint8_t embedded = 1;
    file->readValue (version);
    file->readValue (embedded);
    const auto name = readString (*file, kse::config::stringLimit);
    const auto vendor = name ? readString (*file, kse::config::stringLimit) : std::nullopt;
    if (! name || ! vendor)
        return 0;
    KInstrumentRecord header {};
    file->readValue (header);
    text = vendorWanted ? *vendor : *name;
    return (int32_t) header.themeColour;
}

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
    // The controllers are reset by the instrument that adopts what this reads.
    clearInstrument();

    KFile& file = *opened;
    const auto malformed = [this] {
        clearInstrument();
        return false;
    };

    char magic[4];
    if (! file.readExact (magic, 4) || std::memcmp (magic, "KSE ", 4) != 0)
        return false;
    int32_t version = 0;
    file.readValue (version);
    if (version < 200)
        return false;

    uint8_t embeddedFlag = 1; // a file that ends here counts as embedded
    file.readValue (embeddedFlag);
    const bool embedded = embeddedFlag != 0;

    auto text = readString (file, kse::config::stringLimit);
    if (! text)
        return malformed();
    name = *text;
    if (! (text = readString (file, kse::config::stringLimit)))
        return malformed();
    vendor = *text;
    KInstrumentRecord storedRecord;
    if (file.readValue (storedRecord))
        record = storedRecord;
    if (! (text = readString (file, kse::config::stringLimit)))
        return malformed();
    extraText = *text;

    const int32_t pictureBytes = readCount (file);
    if (! countFits (pictureBytes, 1, file))
        return malformed();
    if (pictureBytes > 0)
    {
        panelImage.assign ((size_t) pictureBytes, 0);
        file.readExact (panelImage.data(), (size_t) pictureBytes);
    }
    if (! (text = readString (file, kse::config::layoutLimit)))
        return malformed();
    layoutXml = std::move (*text);

    const int32_t ignoredStrings = readCount (file);
    if (! countFits (ignoredStrings, 1, file))
        return malformed();
    for (int32_t i = 0; i < ignoredStrings; ++i)
        if (! readString (file, kse::config::stringLimit))
            return malformed();

    applyStoredSettings();
    rebuildVoices();

    // Zones of an embedded file read their samples from it for as long as they live.
    KFile* sampleFile = nullptr;
    if (embedded)
    {
        instrumentFile = std::move (opened);
        sampleFile = instrumentFile.get();
    }
    const bool streamingNow = record.diskStreaming != 0;
    const int64_t blockSampleBytes = record.sixteenBit != 0 ? 2 : 4;
    std::map<std::string, int64_t> blockPositions; // stored path → block header position
    int failedReplacements = 0;

    const int32_t groupTotal = readCount (file);
    if (! countFits (groupTotal, minimumGroupBytes, file))
        return malformed();

    for (int32_t g = 0; g < groupTotal; ++g)
    {
        if (! (text = readString (file, kse::config::stringLimit)))
            return malformed();
        KGroup* group = addGroup (*text);
        KGroupRecord storedGroup;
        if (file.readValue (storedGroup))
            group->record = storedGroup;
        // The stored flag decides whether the group starts active; membership itself
        // comes from activateGroup below, which sets the flag again.
        const bool startsActive = group->record.active == 1;
        group->record.active = 0;

        const int32_t zoneTotal = readCount (file);
        if (! countFits (zoneTotal, minimumZoneBytes, file))
            return malformed();

        for (int32_t z = 0; z < zoneTotal; ++z)
        {
            const auto storedPath = readString (file, kse::config::stringLimit);
            if (! storedPath)
                return malformed();
            std::string resolved = resolveSamplePath (*storedPath, path);

            auto zone = std::make_unique<KZone> (*this);
            if (embedded)
            {
                const int64_t here = file.position();
                int64_t blockPosition = here, next = here;
                const auto known = blockPositions.find (*storedPath);
                if (known != blockPositions.end())
                    blockPosition = known->second;
                else
                {
                    // The block's size follows from its header and the instrument's
                    // sample format; it must lie inside the file.
                    uint8_t header[KEmbeddedSoundFile::headerBytes];
                    if (! file.readExact (header, sizeof (header)))
                        return malformed();
                    int32_t channels;
                    int64_t frames;
                    std::memcpy (&channels, header + 8, 4);
                    std::memcpy (&frames, header + 16, 8);
                    const int64_t room = file.remaining();
                    if (channels < 1 || channels > 2 || frames < 0 || frames > room / (channels * blockSampleBytes))
                        return malformed();
                    blockPositions.emplace (*storedPath, here);
                    next = here + KEmbeddedSoundFile::headerBytes + frames * channels * blockSampleBytes;
                }
                // A block whose own format differs from the instrument's cannot be
                // read as the instrument's samples: the zone does not load.
                int32_t blockFormat = 0;
                file.seek (blockPosition);
                file.readValue (blockFormat);
                if (blockFormat == blockSampleBytes)
                    zone->openSound ({}, sampleFile, blockPosition, streamingNow);
                file.seek (next);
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
                if (! delegate->loadProgress (progress, group->name, *storedPath))
                {
                    // Cancelled: what was read stays, usable; an embedded file stays
                    // open for its zones until the instrument is cleared.
                    group->rebuildCells();
                    return false;
                }
            }

            const auto takeZone = [&] (std::unique_ptr<KZone> loadedZone) {
                KZoneRecord storedZone;
                if (file.readValue (storedZone))
                    loadedZone->record = storedZone;
                const int64_t afterRecord = file.position();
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
            file.skip ((int64_t) sizeof (KZoneRecord));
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
