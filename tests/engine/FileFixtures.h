/*
 * Builds test input files byte by byte in temporary folders. `Bytes` accumulates raw values in the
 * host's byte order. `wavBytes` and its payload helpers wrap chunks in a RIFF/WAVE form.
 * `buildKse` lays out the instrument file's sections in one fixed order from a `KseSpec`. Every
 * `declared...` optional, when set, is written in place of the real count or size, so a file can
 * claim more or less than it carries. `RecordingDelegate` stands in for the host and counts and
 * logs the engine's callbacks during a load.
 */
#pragma once
// Test-only builders for instrument (".kse") and WAV files, written at test time into a
// temporary folder. They write the formats byte by byte, including malformed variants
// (sizes and counts that lie, missing NULs) that a normal writer would never produce.

#include "KSEDelegate.h"
#include "Records.h"

#include <functional>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace fixtures
{
// A folder of its own under the system's temporary folder, removed with the object.
struct TempDir
{
    std::filesystem::path path;
    TempDir()
    {
        // mkdtemp overwrites the six X's in the string's own buffer with a unique suffix and
        // creates the folder, which is why the pattern is a mutable std::string passed through
        // data().
        std::string pattern = (std::filesystem::temp_directory_path() / "hw-engine-XXXXXX").string();
        path = mkdtemp (pattern.data());
    }
    // Deletes the folder together with every file the test wrote into it.
    ~TempDir() { std::filesystem::remove_all (path); }
    std::string file (const std::string& name) const { return (path / name).string(); }
};

struct Bytes
{
    std::vector<uint8_t> data;
    // Appends exactly sizeof (T) bytes of the value as it lies in memory; the typed helpers below
    // fix the width by their parameter type, so i32 (200) always adds four bytes.
    template <typename T>
    Bytes& value (T v)
    {
        const auto* p = reinterpret_cast<const uint8_t*> (&v);
        data.insert (data.end(), p, p + sizeof (T));
        return *this;
    }
    Bytes& u8 (uint8_t v) { return value (v); }
    Bytes& i16 (int16_t v) { return value (v); }
    Bytes& u16 (uint16_t v) { return value (v); }
    Bytes& i32 (int32_t v) { return value (v); }
    Bytes& u32 (uint32_t v) { return value (v); }
    Bytes& i64 (int64_t v) { return value (v); }
    // Copies exactly four characters and no terminator, as a chunk id or section tag is laid out.
    Bytes& tag (const char* four) { data.insert (data.end(), four, four + 4); return *this; }
    // The string is followed by a NUL, so "Group" takes six bytes.
    Bytes& text (const std::string& s) { data.insert (data.end(), s.begin(), s.end()); data.push_back (0); return *this; }
    Bytes& raw (const void* p, size_t n) { const auto* b = static_cast<const uint8_t*> (p); data.insert (data.end(), b, b + n); return *this; }
    Bytes& append (const std::vector<uint8_t>& more) { data.insert (data.end(), more.begin(), more.end()); return *this; }
    size_t size() const { return data.size(); }
};

inline void writeFile (const std::string& path, const std::vector<uint8_t>& bytes)
{
    // Truncating means rewriting a path with fewer bytes leaves no tail of the earlier, longer
    // file.
    std::ofstream out (path, std::ios::binary | std::ios::trunc);
    out.write (reinterpret_cast<const char*> (bytes.data()), (std::streamsize) bytes.size());
}

// ---------------------------------------------------------------------------------
// WAV: a RIFF form of chunks in the given order; a chunk may declare a size other than
// its payload's.
struct Chunk
{
    std::string id;
    std::vector<uint8_t> payload;
    // Empty means the payload's real size is written.
    std::optional<uint32_t> declaredSize {};
};

// Each chunk is its id, a 32-bit size and the payload, with no pad byte after an odd-sized
// payload. The RIFF size defaults to the body, including "WAVE": one 16-byte fmt chunk gives 4 + 8
// + 16 = 28.
inline std::vector<uint8_t> wavBytes (const std::vector<Chunk>& chunks, std::optional<uint32_t> riffSize = {})
{
    Bytes body;
    body.tag ("WAVE");
    for (const auto& c : chunks)
    {
        body.tag (c.id.c_str()).u32 (c.declaredSize.value_or ((uint32_t) c.payload.size())).append (c.payload);
    }
    Bytes file;
    file.tag ("RIFF").u32 (riffSize.value_or ((uint32_t) body.size())).append (body.data);
    return file.data;
}

inline std::vector<uint8_t> fmtPayload (int channels, int bits, int rate = 44100, int formatTag = 1, std::optional<int> blockAlign = {})
{
    // Bits round up to whole bytes per sample: two channels at 24 bits give an alignment of 6, and
    // at 44100 Hz a byte rate of 264600.
    const int align = blockAlign.value_or (channels * ((bits + 7) / 8));
    Bytes b;
    b.u16 ((uint16_t) formatTag).u16 ((uint16_t) channels).u32 ((uint32_t) rate).u32 ((uint32_t) (rate * align))
        .u16 ((uint16_t) align).u16 ((uint16_t) bits);
    return b.data;
}

// Interleaved integer samples in `bits` (8: unsigned bytes as given; 16, 24, 32 signed).
inline std::vector<uint8_t> pcmPayload (int bits, const std::vector<int32_t>& samples)
{
    Bytes b;
    for (int32_t s : samples)
    {
        // 8-bit keeps only the low byte, so callers pass unsigned values; 24-bit writes the low
        // three bytes, lowest first; any width other than 8, 16 or 24 is written as 32-bit.
        if (bits == 8)
            b.u8 ((uint8_t) s);
        else if (bits == 16)
            b.i16 ((int16_t) s);
        else if (bits == 24)
            b.u8 ((uint8_t) (s & 0xFF)).u8 ((uint8_t) ((s >> 8) & 0xFF)).u8 ((uint8_t) ((s >> 16) & 0xFF));
        else
            b.i32 (s);
    }
    return b.data;
}

// "smpl" with a unity note and loops (start, end); `declaredLoops` may lie.
inline std::vector<uint8_t> smplPayload (int unityNote, const std::vector<std::pair<int32_t, int32_t>>& loops,
                                         std::optional<uint32_t> declaredLoops = {})
{
    Bytes b;
    // Nine 32-bit words of header, of which the fourth is the unity note and the eighth the loop
    // count; each loop then adds six words, with start and end third and fourth.
    b.u32 (0).u32 (0).u32 (22675).u32 ((uint32_t) unityNote).u32 (0).u32 (0).u32 (0)
        .u32 (declaredLoops.value_or ((uint32_t) loops.size())).u32 (0);
    for (const auto& [start, end] : loops)
        b.u32 (0).u32 (0).i32 (start).i32 (end).u32 (0).u32 (0);
    return b.data;
}

inline void writeWav (const std::string& path, int channels, int bits, const std::vector<int32_t>& samples,
                      std::vector<Chunk> extra = {})
{
    // "fmt " always comes first and "data" last, with any extra chunks in between in the order
    // given.
    std::vector<Chunk> chunks { { "fmt ", fmtPayload (channels, bits) } };
    for (auto& c : extra)
        chunks.push_back (std::move (c));
    chunks.push_back ({ "data", pcmPayload (bits, samples) });
    writeFile (path, wavBytes (chunks));
}

// ---------------------------------------------------------------------------------
// Instrument files.
inline KZoneRecord zoneRecord (int keyLow = 0, int keyHigh = 127, int velocityLow = 0, int velocityHigh = 127)
{
    KZoneRecord r;
    // Zeroing the whole record, padding included, makes its raw bytes the same on every build of
    // the fixture.
    std::memset (&r, 0, sizeof (r));
    r.rootKey = 60;
    r.keyLow = keyLow;
    r.keyHigh = keyHigh;
    r.velocityLow = velocityLow;
    r.velocityHigh = velocityHigh;
    r.sampleEnd = ~0ull; // clamped to the sample by the reader
    r.loopEnd = ~0ull;
    r.releaseMs = 100.0f;
    return r;
}

inline KGroupRecord groupRecord (int active = 0)
{
    KGroupRecord r;
    std::memset (&r, 0, sizeof (r));
    r.triggerController = 1;
    r.attackScale = r.decayScale = r.sustainScale = r.releaseScale = 1.0f;
    r.keyHigh = 127;
    r.velocityHigh = 127;
    r.active = active;
    return r;
}

struct Block
{
    // A format of 2 selects int16Samples and writes two bytes per sample; any other value selects
    // floatSamples at four bytes each.
    int32_t format = 2;
    int32_t rate = 44100;
    int32_t channels = 1;
    std::vector<int16_t> int16Samples;
    std::vector<float> floatSamples;
    // Written in place of the frame count worked out from the samples; the sample bytes themselves
    // are unchanged.
    std::optional<int64_t> declaredFrames {};
};

struct ZoneSpec
{
    std::string path;
    KZoneRecord record = zoneRecord();
    Block block {}; // embedded files: written at the first zone naming `path`
};

struct GroupSpec
{
    std::string name = "Group";
    KGroupRecord record = groupRecord();
    std::vector<ZoneSpec> zones;
    std::optional<int32_t> declaredZones {};
};

struct KseSpec
{
    std::string magic = "KSE ";
    int32_t version = 200;
    bool embedded = false;
    std::string name = "Test Instrument";
    std::string vendor = "Test Vendor";
    // Value-initialised, so every field is zero unless a test fills it, as with smallRecord.
    KInstrumentRecord record {};
    std::string extraText = "extra";
    std::vector<uint8_t> picture;
    std::optional<int32_t> declaredPictureBytes {};
    std::string layout = "<player/>";
    std::vector<std::string> ignored;
    std::optional<int32_t> declaredIgnored {};
    std::vector<GroupSpec> groups;
    std::optional<int32_t> declaredGroups {};
};

// A record as a new instrument holds it, with small voices so tests stay light.
inline KInstrumentRecord smallRecord (bool streaming, bool sixteenBit, int preload = 256, int polyphony = 4)
{
    KInstrumentRecord r;
    // Zeroed first, so fields not set below, and any padding, are zero in the raw bytes.
    std::memset (&r, 0, sizeof (r));
    r.preloadFrames = r.storedPreloadFrames = preload;
    r.sixteenBit = r.storedSixteenBit = sixteenBit ? 1 : 0;
    r.diskStreaming = r.storedDiskStreaming = streaming ? 1 : 0;
    r.polyphony = r.storedPolyphony = polyphony;
    r.interpolation = 2;
    r.themeColour = 0xFF112233u;
    r.clipOutput = 1;
    return r;
}

// Named positions in a built file: where each section starts.
struct Boundary
{
    std::string section;
    size_t offset;
};

inline std::vector<uint8_t> buildKse (const KseSpec& plan, std::vector<Boundary>* boundaries = nullptr)
{
    Bytes b;
    const auto mark = [&] (const std::string& section) {
        if (boundaries != nullptr)
            boundaries->push_back ({ section, b.size() });
    };
    mark ("magic");
    // Exactly four bytes of the magic are copied, without a terminator.
    b.raw (plan.magic.data(), 4);
    mark ("version");
    b.i32 (plan.version);
    mark ("flag");
    b.u8 (plan.embedded ? 1 : 0);
    mark ("name");
    b.text (plan.name);
    mark ("vendor");
    b.text (plan.vendor);
    mark ("record");
    b.raw (&plan.record, sizeof (plan.record));
    mark ("extra");
    b.text (plan.extraText);
    mark ("picture count");
    b.i32 (plan.declaredPictureBytes.value_or ((int32_t) plan.picture.size()));
    mark ("picture");
    b.append (plan.picture);
    mark ("layout");
    b.text (plan.layout);
    mark ("ignored count");
    b.i32 (plan.declaredIgnored.value_or ((int32_t) plan.ignored.size()));
    mark ("ignored");
    for (const auto& s : plan.ignored)
        b.text (s);
    mark ("group count");
    b.i32 (plan.declaredGroups.value_or ((int32_t) plan.groups.size()));
    // Paths whose sample block is already in the file, so an embedded block is written only at the
    // first zone naming a path; later zones with that path get just the path and the record.
    std::set<std::string> written;
    for (const auto& g : plan.groups)
    {
        mark ("group name");
        b.text (g.name);
        mark ("group record");
        b.raw (&g.record, sizeof (g.record));
        mark ("zone count");
        b.i32 (g.declaredZones.value_or ((int32_t) g.zones.size()));
        for (const auto& z : g.zones)
        {
            mark ("zone path");
            b.text (z.path);
            if (plan.embedded && written.insert (z.path).second)
            {
                const auto& k = z.block;
                // Frames are samples divided by channels, with a channel count below 1 taken as 1:
                // ten int16 samples in two channels give 5 frames.
                const int64_t frames = k.format == 2 ? (int64_t) k.int16Samples.size() / std::max (1, k.channels)
                                                     : (int64_t) k.floatSamples.size() / std::max (1, k.channels);
                mark ("block");
                // Block header: format, rate and channels, then a fixed 32-bit word, then the
                // 64-bit frame count.
                b.i32 (k.format).i32 (k.rate).i32 (k.channels).u32 (0xDEADBEEF).i64 (k.declaredFrames.value_or (frames));
                mark ("block samples");
                // The sample bytes follow the vectors' real lengths, not declaredFrames, so a
                // lying count changes only the header.
                if (k.format == 2)
                    b.raw (k.int16Samples.data(), k.int16Samples.size() * 2);
                else
                    b.raw (k.floatSamples.data(), k.floatSamples.size() * 4);
            }
            mark ("zone record");
            b.raw (&z.record, sizeof (z.record));
        }
    }
    mark ("end");
    return b.data;
}
// A delegate that records what the engine tells it.
struct RecordingDelegate : KSEDelegate
{
    int groupsChangedCalls = 0, settingsChangedCalls = 0, progressCalls = 0;
    std::vector<std::string> missingAsked;
    std::vector<std::string> progressPaths;
    // Copied into every buffer locateMissingSample is handed; left empty, the buffer stays all
    // zero.
    std::string replacement;                         // given to every missing sample
    std::function<bool (float)> onProgress;          // result of loadProgress
    bool loadProgress (float progress, const std::string&, const std::string& samplePath) override
    {
        ++progressCalls;
        progressPaths.push_back (samplePath);
        // Without onProgress every progress report answers true.
        return onProgress ? onProgress (progress) : true;
    }
    bool reservedQuery() override { return true; }
    void groupsChanged() override { ++groupsChangedCalls; }
    void locateMissingSample (const std::string& path, char* buffer, int bufferSize) override
    {
        // Throws if any byte of the buffer is non-zero on entry, so a test fails when the engine
        // passes a buffer it has not cleared.
        for (int i = 0; i < bufferSize; ++i)
            if (buffer[i] != 0)
                throw std::logic_error ("buffer not zero-filled");
        missingAsked.push_back (path);
        // At most bufferSize - 1 characters are copied, so the last byte keeps the zero checked
        // above and the result is always terminated.
        std::strncpy (buffer, replacement.c_str(), (size_t) bufferSize - 1);
    }
    void settingsChanged() override { ++settingsChangedCalls; }
    void reservedNotify() override {}
};
} // namespace fixtures
