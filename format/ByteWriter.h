#pragma once
// Little-endian byte building for the writers.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kse
{

class ByteWriter
{
public:
    std::vector<uint8_t> bytes;

    void u8 (uint8_t v) { bytes.push_back (v); }
    void u16 (uint16_t v) { for (int i = 0; i < 2; ++i) bytes.push_back ((uint8_t) (v >> (8 * i))); }
    void u32 (uint32_t v) { for (int i = 0; i < 4; ++i) bytes.push_back ((uint8_t) (v >> (8 * i))); }
    void u64 (uint64_t v) { for (int i = 0; i < 8; ++i) bytes.push_back ((uint8_t) (v >> (8 * i))); }
    void i16 (int16_t v) { u16 ((uint16_t) v); }
    void i32 (int32_t v) { u32 ((uint32_t) v); }
    void i64 (int64_t v) { u64 ((uint64_t) v); }
    void f32 (float v) { uint32_t u; std::memcpy (&u, &v, 4); u32 (u); }
    void raw (const void* data, size_t size)
    {
        auto* p = static_cast<const uint8_t*> (data);
        bytes.insert (bytes.end(), p, p + size);
    }
    void raw (const std::vector<uint8_t>& v) { bytes.insert (bytes.end(), v.begin(), v.end()); }
    // Text bytes and one NUL, no length prefix.
    void cString (const std::string& s) { raw (s.data(), s.size()); u8 (0); }
    // A four-character identifier, exactly four bytes (shorter ids are space padded).
    void fourCC (const std::string& id) { for (size_t i = 0; i < 4; ++i) u8 (i < id.size() ? (uint8_t) id[i] : (uint8_t) ' '); }
    size_t size() const { return bytes.size(); }
};

// The records are stored verbatim; the machine is little-endian like the file.
template <typename Record>
void appendRecord (ByteWriter& w, const Record& record) { w.raw (&record, sizeof (Record)); }

} // namespace kse
