#pragma once
// The ".kse" instrument file, read section by section.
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
// - a file that simply ends early reads as truncated: fixed-size fields past the end
//   keep the values they had, counts read as 0, strings as what was left.
//
// The reader knows the file; what is built from it (groups, zones, their samples) is
// the instrument's business, which walks the sections in order: header, group count,
// then per group its head and per zone its path, (embedded) its sample block, and its
// record.

#include "KFile.h"
#include "Records.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kse
{

inline constexpr int stringLimit = 1024;       // string fields, NUL included
inline constexpr int layoutLimit = 52428800;   // the layout text, NUL included
// An embedded sample block starts with int32 sample bytes (2 or 4), int32 rate, int32
// channels, uint32 unused, int64 frames; its samples follow.
inline constexpr int32_t sampleBlockHeaderBytes = 24;

class KseReader
{
public:
    enum class Result { Read, NotAnInstrument, Malformed };

    struct Header
    {
        int32_t version = 0;
        bool embedded = true;  // a file that ends before the flag counts as embedded
        std::string name, vendor, extraText, layoutXml;
        std::vector<uint8_t> picture;
    };

    explicit KseReader (KFile& fileToRead) : file (fileToRead) {}

    // Everything before the groups. `record` keeps its values when the file ends
    // before the record is whole.
    Result readHeader (Header& header, KInstrumentRecord& record);
    // The number of groups (0 when the file ends here).
    Result readGroupCount (int32_t& groups);
    // A group's name, record (kept when the file ends first) and zone count.
    Result readGroupHead (std::string& name, KGroupRecord& record, int32_t& zones);
    // A zone's stored sample path.
    Result readZonePath (std::string& storedPath);

    // Embedded files: the sample block of the zone whose path was just read. The first
    // zone naming a path carries the block, later zones naming it share it. The block
    // must lie inside the file; `matchesFormat` says whether its samples are in the
    // instrument's format (2 bytes when `sixteenBit`, else 4).
    struct SampleBlock
    {
        int64_t position = 0;        // of the block's header
        int64_t recordPosition = 0;  // of the zone's record, after the block
        bool matchesFormat = false;
    };
    Result locateSampleBlock (const std::string& storedPath, bool sixteenBit, SampleBlock& block);

    // The zone's record at the file's position (kept where the file ends first), and
    // the position after it.
    int64_t readZoneRecord (KZoneRecord& record);
    void skipZoneRecord();

    // A string field: bytes up to the first NUL, at most `limit` bytes with the NUL.
    // None when the limit is reached without a NUL (a malformed file); the bytes before
    // the end when the file ends first.
    static std::optional<std::string> readString (KFile& file, size_t limit);

    // The theme colour of an instrument file and its name (or vendor), reading only
    // the header; 0 and `text` unchanged when the file cannot be opened or is not an
    // instrument file.
    static int32_t peekHeader (const std::string& path, std::string& text, bool vendorWanted);

    // Where a stored sample path points, for an instrument file at `instrumentPath`.
    // "\" and "/" both separate folders (the result uses "/"); a path starting with a
    // separator is absolute here; a path with a drive letter stands as it is (it will
    // not open here and goes to the missing-sample path); relative paths resolve
    // against the instrument's folder, each "../" climbing one folder, never above the
    // root. An instrument path starting with "." leaves stored paths relative.
    static std::string resolveSamplePath (const std::string& storedPath, const std::string& instrumentPath);

private:
    KFile& file;
    std::map<std::string, int64_t> blockPositions; // stored path → block header position
};

} // namespace kse
