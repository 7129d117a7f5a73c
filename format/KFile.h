#pragma once
// A buffered, read-only binary file for instrument and sample files.
//
// Every read knows how many bytes the file still holds, so callers can check a count
// read from a file against the rest of the file before they allocate or skip. Fixed-
// size reads are all or nothing: a read that would run past the end leaves its
// destination untouched and moves to the end of the file.
//
// Thread notes: one object is used by one thread at a time (the loading thread, or the
// engine thread under the instrument's lock); different objects are independent.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class KFile
{
public:
    // Opens a regular file for binary reading; none for a missing file, a folder or
    // anything else that is not a plain file. Paths are UTF-8 and of any length.
    static std::unique_ptr<KFile> open (const std::string& utf8Path);
    // Reads bytes held in memory as if they were a file (an instrument made in memory,
    // e.g. from an SFZ file); the file keeps the bytes alive. None for no bytes.
    static std::unique_ptr<KFile> openMemory (std::shared_ptr<const std::vector<uint8_t>> bytes);

    ~KFile();
    KFile (const KFile&) = delete;
    KFile& operator= (const KFile&) = delete;

    // Reads up to `bytes` bytes; returns how many arrived.
    size_t read (void* destination, size_t bytes);
    // Reads exactly `bytes` bytes, or nothing (then the position is the end).
    bool readExact (void* destination, size_t bytes);
    template <typename T>
    bool readValue (T& value) { return readExact (&value, sizeof (T)); }
    // The next byte, or -1 at the end.
    int readByte() { return getc_unlocked (stream); } // one thread per object

    // Absolute position, clamped to 0 ... size. Returns false when it was clamped.
    bool seek (int64_t position);
    // Moves forward by `bytes`, at most to the end; false when the end was reached early.
    bool skip (int64_t bytes);
    int64_t position() const;
    int64_t size() const { return fileSize; }
    int64_t remaining() const { return fileSize - position(); }

private:
    KFile (std::FILE* openStream, int64_t length);
    std::FILE* stream;
    int64_t fileSize;
    std::shared_ptr<const std::vector<uint8_t>> memory; // the bytes of a file in memory
};
