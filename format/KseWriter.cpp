/*
 * Builds .kse files in memory from an instrument spec and writes them, laying out the sections in
 * the order the reader walks them. encodeKse appends each field through ByteWriter and can note
 * where each section starts in KseSections; boundaries() flattens those offsets into one ordered
 * list. validateKse checks a spec against the format's limits before writeKse encodes it. Sample
 * values become embedded blocks of 16-bit integers or 32-bit floats, chosen by the record's
 * storedSixteenBit flag. writeFileBytes and readFileBytes move whole byte vectors to and from
 * disk.
 */
#include "KseWriter.h"

#include "ByteWriter.h"
#include "RecordFields.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

// Records go into the file as they are in memory.
static_assert (std::endian::native == std::endian::little, "records are written verbatim, little-endian");

namespace kse
{

static int16_t toInt16 (float x)
{
    // Non-finite input: positive infinity gives 32767, negative infinity gives -32768, and NaN
    // gives 0 because both comparisons are false.
    if (! std::isfinite (x))
        return x > 0 ? 32767 : (x < 0 ? -32768 : 0);
    // Clamping before rounding keeps full scale in range. 1.0 scales to 32768 and clamps to 32767,
    // while -1.0 gives -32768.
    const float scaled = std::clamp (x * 32768.0f, -32768.0f, 32767.0f);
    return (int16_t) std::lrint (scaled);
}

std::vector<uint8_t> encodeSampleBlock (const SampleData& sample, int32_t format)
{
    ByteWriter w;
    const int64_t frames = sample.frameCount();
    // The five header fields take 4 + 4 + 4 + 4 + 8 = 24 bytes, which puts channels at byte 8 and
    // frames at byte 16, where the reader looks for them.
    w.i32 (format);
    w.i32 (sample.sampleRate);
    w.i32 (sample.channels);
    w.u32 (0); // unused
    w.i64 (frames);
    // A negative channel count is taken as 0, so no samples are written.
    const size_t count = (size_t) frames * (size_t) std::max (sample.channels, 0);
    w.bytes.reserve (w.size() + count * (format == 2 ? 2 : 4));
    for (size_t i = 0; i < count; ++i)
    {
        if (format == 2)
            w.i16 (toInt16 (sample.frames[i]));
        else
            w.f32 (sample.frames[i]);
    }
    return std::move (w.bytes);
}

static int32_t blockFormatOf (const KseInstrumentSpec& plan)
{
    return plan.record.storedSixteenBit != 0 ? 2 : 4;
}

std::vector<uint8_t> encodeKse (const KseInstrumentSpec& plan, KseSections* sections)
{
    // Offsets are collected whether or not the caller asked for them, and copied out only at the
    // end.
    KseSections at;
    ByteWriter w;
    w.fourCC ("KSE ");
    w.i32 (plan.version);
    w.u8 (plan.embedded ? 1 : 0);
    w.cString (plan.name);
    at.vendor = w.size();
    w.cString (plan.vendor);
    at.record = w.size();
    appendRecord (w, plan.record);
    at.extraText = w.size();
    w.cString (plan.extraText);
    at.pictureCount = w.size();
    w.i32 ((int32_t) plan.picture.size());
    at.picture = w.size();
    w.raw (plan.picture);
    at.layout = w.size();
    w.cString (plan.layoutXml);
    at.ignoredCount = w.size();
    w.i32 ((int32_t) plan.ignoredStrings.size());
    for (const auto& s : plan.ignoredStrings)
    {
        at.ignoredStrings.push_back (w.size());
        w.cString (s);
    }

    const int32_t format = blockFormatOf (plan);
    // Only the first zone naming a path gets a block, matching the reader, which shares one block
    // among all zones with that path. A first zone with neither rawBlock nor sample still claims
    // the path but writes no block, and z.block keeps its default.
    std::map<std::string, bool> pathsWithBlock;
    at.groupCount = w.size();
    w.i32 ((int32_t) plan.groups.size());
    for (const auto& group : plan.groups)
    {
        KseSections::Group& g = at.groups.emplace_back();
        g.name = w.size();
        w.cString (group.name);
        g.record = w.size();
        appendRecord (w, group.record);
        g.zoneCount = w.size();
        w.i32 ((int32_t) group.zones.size());
        for (const auto& zone : group.zones)
        {
            KseSections::Zone& z = g.zones.emplace_back();
            z.path = w.size();
            w.cString (zone.samplePath);
            if (plan.embedded && pathsWithBlock.emplace (zone.samplePath, true).second)
            {
                if (zone.rawBlock)
                    z.block = w.size(), w.raw (*zone.rawBlock);
                else if (zone.sample)
                    z.block = w.size(), w.raw (encodeSampleBlock (*zone.sample, format));
            }
            z.record = w.size();
            appendRecord (w, zone.record);
        }
    }
    at.end = w.size();
    if (sections != nullptr)
        *sections = std::move (at);
    return std::move (w.bytes);
}

std::vector<size_t> KseSections::boundaries() const
{
    // The order here matches the order of the fields in the file.
    std::vector<size_t> b { magic, version, embeddedFlag, name, vendor, record, extraText, pictureCount, picture, layout, ignoredCount };
    b.insert (b.end(), ignoredStrings.begin(), ignoredStrings.end());
    b.push_back (groupCount);
    for (const auto& g : groups)
    {
        b.insert (b.end(), { g.name, g.record, g.zoneCount });
        for (const auto& z : g.zones)
        {
            b.push_back (z.path);
            // Only zones that carry a block contribute its offset.
            if (z.block != none)
                b.push_back (z.block);
            b.push_back (z.record);
        }
    }
    b.push_back (end);
    return b;
}

namespace
{
    std::string checkText (const std::string& what, const std::string& text, size_t limit)
    {
        // A NUL inside the text would end the string early when the file is read back.
        if (text.find ('\0') != std::string::npos)
            return what + ": contains a NUL byte";
        // The limit includes the NUL. With a limit of 1024, 1023 bytes of text fit and 1024 do
        // not.
        if (text.size() + 1 > limit)
            return what + ": " + std::to_string (text.size()) + " bytes, at most "
                   + std::to_string (limit - 1) + " fit";
        return {};
    }

    std::string zoneWhere (size_t g, const GroupSpec& group, size_t z)
    {
        return "group " + std::to_string (g) + " (" + group.name + ") zone " + std::to_string (z);
    }
}

std::string validateKse (const KseInstrumentSpec& plan)
{
    if (plan.version < kFormatVersion)
        return "version " + std::to_string (plan.version) + " is below " + std::to_string (kFormatVersion);

    std::string e;
    if (! (e = checkText ("name", plan.name, kStringLimit)).empty()) return e;
    if (! (e = checkText ("vendor", plan.vendor, kStringLimit)).empty()) return e;
    if (! (e = checkText ("extraText", plan.extraText, kStringLimit)).empty()) return e;
    if (! (e = checkText ("layout", plan.layoutXml, kLayoutLimit)).empty()) return e;
    // The picture size is stored as an int32.
    if (plan.picture.size() > (size_t) std::numeric_limits<int32_t>::max())
        return "picture: larger than 2^31 - 1 bytes";
    for (size_t i = 0; i < plan.ignoredStrings.size(); ++i)
        if (! (e = checkText ("ignored string " + std::to_string (i), plan.ignoredStrings[i], kStringLimit)).empty())
            return e;

    // Sample data of the first zone that names each embedded path.
    std::map<std::string, const ZoneSpec*> firstZone;
    for (size_t g = 0; g < plan.groups.size(); ++g)
    {
        const auto& group = plan.groups[g];
        if (! (e = checkText ("group " + std::to_string (g) + " name", group.name, kStringLimit)).empty())
            return e;
        for (size_t z = 0; z < group.zones.size(); ++z)
        {
            const auto& zone = group.zones[z];
            const std::string where = zoneWhere (g, group, z);
            if (! (e = checkText (where + " sample path", zone.samplePath, kStringLimit)).empty())
                return e;
            if (! plan.embedded)
            {
                if (zone.sample || zone.rawBlock)
                    return where + ": sample data given, but the instrument does not embed its samples";
                if (zone.samplePath.empty())
                    return where + ": empty sample path";
                continue;
            }
            // Later zones naming the same path are compared with the first one, whose block they
            // will share.
            auto [it, isNew] = firstZone.emplace (zone.samplePath, &zone);
            if (! isNew)
            {
                const ZoneSpec& first = *it->second;
                // A later zone passes when it has no sample, or one whose frames, channels and
                // rate equal the first zone's. Any raw block on a later zone fails, and so does a
                // sample when the first zone has only a raw block.
                const bool same = (! zone.sample || (first.sample && first.sample->frames == zone.sample->frames
                                                     && first.sample->channels == zone.sample->channels
                                                     && first.sample->sampleRate == zone.sample->sampleRate))
                                  && ! zone.rawBlock;
                if (! same)
                    return where + ": embedded path \"" + zone.samplePath
                           + "\" names an earlier zone's sample, but this zone brings other sample data";
                continue;
            }
            if (zone.rawBlock)
                continue; // deliberately verbatim
            if (! zone.sample)
                return where + ": embedded zone has no sample data";
            const auto& s = *zone.sample;
            if (s.channels != 1 && s.channels != 2)
                return where + ": " + std::to_string (s.channels) + " channels, an embedded sample has 1 or 2";
            // Example: 2 channels with 5 values leaves half a frame, so the spec is rejected.
            if (s.frames.size() % (size_t) s.channels != 0)
                return where + ": sample values are not a whole number of frames";
            if (s.sampleRate <= 0)
                return where + ": sample rate must be positive";
        }
    }
    return {};
}

bool writeFileBytes (const std::string& path, const std::vector<uint8_t>& bytes, std::string& error)
{
    std::FILE* f = std::fopen (path.c_str(), "wb");
    if (f == nullptr)
    {
        error = path + ": cannot create the file";
        return false;
    }
    // An empty vector counts as written without any fwrite call.
    const bool written = bytes.empty() || std::fwrite (bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose can fail while flushing buffered data, so its result counts as a failed write too.
    const bool closed = std::fclose (f) == 0;
    if (! written || ! closed)
    {
        // A partly written file is removed so that no truncated instrument is left behind.
        std::remove (path.c_str());
        error = path + ": cannot write the file";
        return false;
    }
    return true;
}

bool readFileBytes (const std::string& path, std::vector<uint8_t>& bytes, std::string& error)
{
    std::FILE* f = std::fopen (path.c_str(), "rb");
    if (f == nullptr)
    {
        error = path + ": cannot open the file";
        return false;
    }
    bytes.clear();
    // The file is read in 64 KiB chunks until fread returns 0. ferror then tells a read error
    // apart from the end of the file.
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread (buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert (bytes.end(), buffer, buffer + n);
    const bool failed = std::ferror (f) != 0;
    std::fclose (f);
    if (failed)
    {
        error = path + ": cannot read the file";
        return false;
    }
    return true;
}

bool writeKse (const KseInstrumentSpec& plan, const std::string& path, std::string& error)
{
    error = validateKse (plan);
    if (! error.empty())
        return false;
    // Encoding happens only after validation passed, so the bytes respect the limits the reader
    // enforces.
    return writeFileBytes (path, encodeKse (plan), error);
}

} // namespace kse
