/*
 * Opens a disk file or a byte vector as a read-only stdio stream and records its length once, so
 * every later check of the bytes left compares the stream position with that fixed size. Only the
 * two factories build an object, and the destructor closes the stream. readExact checks
 * remaining() before reading and moves to the end when a read cannot be whole. seek and skip clamp
 * to 0 ... size and report whether they had to clamp.
 */
#include "KFile.h"

#include <sys/stat.h>

std::unique_ptr<KFile> KFile::open (const std::string& utf8Path)
{
    if (utf8Path.empty())
        return nullptr;
    // Only regular files: opening a FIFO or a device named by an instrument file
    // could block the loader for ever. (Checked again on the open stream below.)
    struct stat beforeOpening {};
    if (stat (utf8Path.c_str(), &beforeOpening) != 0 || ! S_ISREG (beforeOpening.st_mode))
        return nullptr;
    std::FILE* stream = std::fopen (utf8Path.c_str(), "rb");
    if (stream == nullptr)
        return nullptr;
    struct stat info {};
    // The check runs again on the opened descriptor because the path could name something else by
    // the time fopen ran. The size taken here is the one every remaining() check uses.
    if (fstat (fileno (stream), &info) != 0 || ! S_ISREG (info.st_mode))
    {
        std::fclose (stream);
        return nullptr;
    }
    return std::unique_ptr<KFile> (new KFile (stream, (int64_t) info.st_size));
}

std::unique_ptr<KFile> KFile::openMemory (std::shared_ptr<const std::vector<uint8_t>> bytes)
{
    if (bytes == nullptr || bytes->empty())
        return nullptr;
    // A read-only stream over the bytes, so every read goes through the same code.
    std::FILE* stream = fmemopen (const_cast<uint8_t*> (bytes->data()), bytes->size(), "rb");
    if (stream == nullptr)
        return nullptr;
    std::unique_ptr<KFile> file (new KFile (stream, (int64_t) bytes->size()));
    // The stream reads straight from the vector's storage, so the file keeps a share of it for as
    // long as the stream exists.
    file->memory = std::move (bytes);
    return file;
}

KFile::KFile (std::FILE* openStream, int64_t length) : stream (openStream), fileSize (length) {}

KFile::~KFile()
{
    std::fclose (stream);
}

size_t KFile::read (void* destination, size_t bytes)
{
    if (bytes == 0)
        return 0;
    return std::fread (destination, 1, bytes, stream);
}

bool KFile::readExact (void* destination, size_t bytes)
{
    // Example: with 10 bytes left and 12 asked, nothing is copied and the position goes to the
    // end, so the reads that follow see an ended file.
    if ((int64_t) bytes > remaining())
    {
        seek (fileSize);
        return false;
    }
    return read (destination, bytes) == bytes;
}

bool KFile::seek (int64_t target)
{
    bool inside = true;
    if (target < 0)
    {
        target = 0;
        inside = false;
    }
    else if (target > fileSize)
    {
        target = fileSize;
        inside = false;
    }
    std::fseek (stream, (long) target, SEEK_SET);
    return inside;
}

bool KFile::skip (int64_t bytes)
{
    if (bytes < 0)
        return false;
    const int64_t here = position();
    if (bytes > fileSize - here)
    {
        seek (fileSize);
        return false;
    }
    return seek (here + bytes);
}

int64_t KFile::position() const
{
    // ftell reports failure with a negative value; taking that as the end makes remaining() 0, so
    // callers stop reading.
    const long here = std::ftell (stream);
    return here < 0 ? fileSize : (int64_t) here;
}
