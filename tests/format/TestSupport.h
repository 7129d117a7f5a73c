/*
 * Decodes little-endian integers, floats and four-character identifiers from a byte vector, gives
 * each test a temporary folder that it removes again, and writes or reads whole files. mapKse
 * walks an instrument file with a single cursor, in the order the writer lays it out. That order
 * is the header, the name strings, the instrument record, a length-prefixed picture, the layout
 * text, a counted list of strings, then each group with its record and zones. It records where
 * each part starts, so tests can compare bytes at known offsets.
 */
#pragma once
// Helpers of the writer tests: a scratch folder, little-endian reads, and an
// independent walk over an instrument file that finds every section's offset.

#include "KseWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace kse::test
{

namespace fs = std::filesystem;

// vector::at throws std::out_of_range past the end, so a short buffer fails loudly instead of
// reading beyond it.
inline uint16_t rd16 (const std::vector<uint8_t>& b, size_t at) { return (uint16_t) (b.at (at) | (b.at (at + 1) << 8)); }
inline uint32_t rd32 (const std::vector<uint8_t>& b, size_t at)
{
    // Each byte is widened to uint32_t before shifting, so the shift by 24 never goes through a
    // signed int.
    return (uint32_t) b.at (at) | ((uint32_t) b.at (at + 1) << 8) | ((uint32_t) b.at (at + 2) << 16) | ((uint32_t) b.at (at + 3) << 24);
}
// The low word comes first, so the eight bytes at `at` are read as two consecutive 32-bit halves.
inline uint64_t rd64 (const std::vector<uint8_t>& b, size_t at) { return rd32 (b, at) | ((uint64_t) rd32 (b, at + 4) << 32); }
// memcpy reinterprets the bits without breaking aliasing rules.
inline float rdf (const std::vector<uint8_t>& b, size_t at) { float f; uint32_t u = rd32 (b, at); std::memcpy (&f, &u, 4); return f; }
inline std::string rdId (const std::vector<uint8_t>& b, size_t at) { return std::string (b.begin() + (long) at, b.begin() + (long) at + 4); }

template <typename Record>
std::vector<uint8_t> recordBytes (const Record& r)
{
    // A raw copy of the object, padding bytes included, matching the byte-for-byte way records are
    // stored.
    std::vector<uint8_t> v (sizeof (Record));
    std::memcpy (v.data(), &r, sizeof (Record));
    return v;
}

inline std::vector<uint8_t> slice (const std::vector<uint8_t>& b, size_t at, size_t n)
{
    // Out-of-range requests report a failure and yield an empty vector instead of reading past the
    // buffer.
    EXPECT_LE (at + n, b.size());
    if (at + n > b.size())
        return {};
    return std::vector<uint8_t> (b.begin() + (long) at, b.begin() + (long) (at + n));
}

// A folder of its own for each test, removed afterwards.
class ScratchDir
{
public:
    ScratchDir()
    {
        std::random_device rd;
        // Two random_device draws make the folder name differ between tests that run at the same
        // time.
        path = fs::temp_directory_path() / ("kse-writer-test-" + std::to_string (rd()) + std::to_string (rd()));
        fs::create_directories (path);
    }
    // The error_code overload keeps the destructor from throwing when removal fails.
    ~ScratchDir() { std::error_code ec; fs::remove_all (path, ec); }
    fs::path operator/ (const std::string& name) const { return path / name; }
    fs::path path;
};

inline void writeText (const fs::path& file, const std::string& text)
{
    fs::create_directories (file.parent_path());
    // The temporary stream is flushed and closed at the end of the statement.
    std::ofstream (file, std::ios::binary) << text;
}

inline std::vector<uint8_t> readAll (const fs::path& file)
{
    std::ifstream in (file, std::ios::binary);
    // The extra parentheses keep this from parsing as a function declaration.
    return std::vector<uint8_t> ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
}

// Where each section of an instrument file starts, found by walking the bytes.
struct KseMap
{
    // For a repeated sample path, blockAt points at the block written with that path's first zone.
    struct Zone { std::string path; size_t pathAt = 0; size_t blockAt = 0; bool hasBlock = false; size_t recordAt = 0; };
    struct Group { std::string name; size_t nameAt = 0; size_t recordAt = 0; std::vector<Zone> zones; };

    int32_t version = 0;
    bool embedded = false;
    std::string name, vendor, extraText, layout;
    size_t recordAt = 0, pictureAt = 0, layoutAt = 0;
    std::vector<uint8_t> picture;
    std::vector<std::string> ignored;
    std::vector<Group> groups;
    size_t end = 0;
};

// Advances `at` past the terminating NUL; without one, the expectation fails and `at` ends one
// past the buffer.
inline std::string readCString (const std::vector<uint8_t>& b, size_t& at)
{
    std::string s;
    while (at < b.size() && b[at] != 0)
        s.push_back ((char) b[at++]);
    EXPECT_LT (at, b.size()) << "string without NUL";
    ++at;
    return s;
}

inline KseMap mapKse (const std::vector<uint8_t>& b)
{
    KseMap m;
    EXPECT_EQ (rdId (b, 0), "KSE ");
    m.version = (int32_t) rd32 (b, 4);
    m.embedded = b.at (8) != 0;
    size_t at = 9;
    m.name = readCString (b, at);
    m.vendor = readCString (b, at);
    m.recordAt = at;
    // The storedSixteenBit flag is read from inside the instrument record and later sets each
    // embedded sample to 2 or 4 bytes.
    const bool sixteen = rd32 (b, at + offsetof (KInstrumentRecord, storedSixteenBit)) != 0;
    at += sizeof (KInstrumentRecord);
    m.extraText = readCString (b, at);
    const uint32_t p = rd32 (b, at);
    at += 4;
    m.pictureAt = at;
    m.picture = slice (b, at, p);
    at += p;
    m.layoutAt = at;
    m.layout = readCString (b, at);
    const uint32_t n = rd32 (b, at);
    at += 4;
    for (uint32_t i = 0; i < n; ++i)
        m.ignored.push_back (readCString (b, at));
    const uint32_t g = rd32 (b, at);
    at += 4;
    std::map<std::string, size_t> seen;
    // Both loops also stop at the buffer's end, so a corrupt count cannot run away.
    for (uint32_t gi = 0; gi < g && at < b.size(); ++gi)
    {
        KseMap::Group group;
        group.nameAt = at;
        group.name = readCString (b, at);
        group.recordAt = at;
        at += sizeof (KGroupRecord);
        const uint32_t z = rd32 (b, at);
        at += 4;
        for (uint32_t zi = 0; zi < z && at < b.size(); ++zi)
        {
            KseMap::Zone zone;
            zone.pathAt = at;
            zone.path = readCString (b, at);
            // emplace succeeds only the first time a path is seen, and only then does a sample
            // block follow the path; later zones reuse the stored offset.
            if (m.embedded && seen.emplace (zone.path, at).second)
            {
                zone.hasBlock = true;
                zone.blockAt = at;
                const uint64_t channels = rd32 (b, at + 8), frames = rd64 (b, at + 16);
                // Block length is the header plus bytes per sample times channels times frames;
                // for example, 16-bit stereo with 100 frames gives kBlockHeaderSize + 400.
                at += kBlockHeaderSize + (sixteen ? 2 : 4) * channels * frames;
            }
            else if (m.embedded)
                zone.blockAt = seen[zone.path];
            zone.recordAt = at;
            at += sizeof (KZoneRecord);
            group.zones.push_back (zone);
        }
        m.groups.push_back (group);
    }
    // The final cursor lets tests check that the walk used up the whole file.
    m.end = at;
    return m;
}

} // namespace kse::test
