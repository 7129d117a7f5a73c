#pragma once
// Writer of instrument files (".kse"). The player only reads instruments; this
// library makes them for tests, examples and the kse-pack tool.
//
// Two levels:
//  - encodeKse writes exactly what the description says, byte for byte, even when
//    the result is a file the player would refuse or misread (tests of the reader
//    need such files: versions below 200, over-long strings, raw sample blocks);
//  - validateKse says what keeps a description from being a well-formed
//    instrument, and writeKse refuses such a description before writing.
//
// File layout, all numbers little-endian, sections without gaps:
//   "KSE " | int32 version | uint8 embedded | name\0 | vendor\0 | 592-byte instrument
//   record | extraText\0 | int32 P | P picture bytes | layout\0 | int32 N | N strings\0 |
//   int32 G | G x (group name\0 | 580-byte group record | int32 Z |
//                  Z x (stored path\0 | [sample block] | 608-byte zone record))
// In an embedded file the sample block follows the stored path at the first zone whose
// path text is new in the file; a later zone with the same text has no block and plays
// the earlier one. A block is a 24-byte header (int32 format 2 or 4, int32 sample
// rate, int32 channels, 4 unused bytes written as zero, int64 frames) and the
// interleaved samples: signed 16-bit when the record's storedSixteenBit is nonzero,
// else 32-bit float. storedSixteenBit (not sixteenBit) decides, because the reader
// puts the stored engine settings into effect before it reads the zones.

#include "RecordFields.h"
#include "Records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kse
{

inline constexpr int32_t kFormatVersion = 200;
inline constexpr size_t kStringLimit = 1024;            // bytes including the NUL
inline constexpr size_t kLayoutLimit = 52428800;        // 50 x 2^20, including the NUL
inline constexpr size_t kBlockHeaderSize = 24;

// Interleaved float frames of one sample (full scale +-1.0), one or two channels.
struct SampleData
{
    std::vector<float> frames; // frameCount() x channels values
    int32_t channels = 1;
    int32_t sampleRate = 44100;

    int64_t frameCount() const { return channels > 0 ? (int64_t) frames.size() / channels : 0; }
};

struct ZoneSpec
{
    KZoneRecord record {};
    // The text stored in the zone section: a file path (absolute, or relative to the
    // instrument's folder, "/" or "\" separated) for external samples; for embedded
    // samples any text naming the sample (equal texts share one block).
    std::string samplePath;
    // Embedded files only: the audio of the block written at this zone (first zone
    // with its path text). Ignored in a file without the embedded flag.
    std::optional<SampleData> sample;
    // Embedded files only: bytes written verbatim in place of the encoded block
    // (header and samples), for malformed blocks. Takes precedence over `sample`.
    std::optional<std::vector<uint8_t>> rawBlock;
};

struct GroupSpec
{
    KGroupRecord record {};
    std::string name;
    std::vector<ZoneSpec> zones;
};

struct KseInstrumentSpec
{
    int32_t version = kFormatVersion;
    bool embedded = false;
    std::string name = "Untitled";
    std::string vendor;
    KInstrumentRecord record {};
    std::string extraText;
    std::vector<uint8_t> picture;          // encoded picture file, empty for none
    std::string layoutXml;
    std::vector<std::string> ignoredStrings;
    std::vector<GroupSpec> groups;
};

// New records (defaultInstrumentRecord, defaultGroupRecord, defaultZoneRecord) come
// from the table of fields, RecordFields.h.

// Bytes of the embedded sample block for `sample` in the given format (2: signed
// 16-bit, 4: float). 16-bit values are rounded and clamped to -32768 ... 32767.
std::vector<uint8_t> encodeSampleBlock (const SampleData& sample, int32_t format);

// Where each section of an encoded file starts (byte offsets), for tests that cut
// or corrupt files at section boundaries.
struct KseSections
{
    static constexpr size_t none = (size_t) -1;
    struct Zone { size_t path = 0, block = none, record = 0; };     // block: none without a block
    struct Group { size_t name = 0, record = 0, zoneCount = 0; std::vector<Zone> zones; };

    size_t magic = 0, version = 4, embeddedFlag = 8, name = 9, vendor = 0, record = 0, extraText = 0,
           pictureCount = 0, picture = 0, layout = 0, ignoredCount = 0, groupCount = 0, end = 0;
    std::vector<size_t> ignoredStrings;
    std::vector<Group> groups;

    // Every section start above, ascending, then the end of the file; a section that
    // takes no bytes (an absent picture) shares its offset with the next.
    std::vector<size_t> boundaries() const;
};

// The whole file as bytes; never fails (see the note at the top). With `sections`
// it also reports where each section starts.
std::vector<uint8_t> encodeKse (const KseInstrumentSpec& plan, KseSections* sections = nullptr);

// Empty when the description makes a well-formed instrument, else what is wrong
// (first problem only), e.g. "group 1 (Legato) zone 3: embedded zone has no sample".
std::string validateKse (const KseInstrumentSpec& plan);

// Validates, encodes and writes the file. On failure returns false, `error` says why
// and no file is left behind.
bool writeKse (const KseInstrumentSpec& plan, const std::string& path, std::string& error);

// Writes bytes to a file (whole, or nothing on failure).
bool writeFileBytes (const std::string& path, const std::vector<uint8_t>& bytes, std::string& error);
bool readFileBytes (const std::string& path, std::vector<uint8_t>& bytes, std::string& error);

} // namespace kse
