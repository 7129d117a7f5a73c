/*
 * Reads PCM sample data from two sources. KWaveFile walks a RIFF WAVE file's chunks to find the
 * format, the frame count, the data offset and an optional sampler loop, then streams frames
 * converted to 16-bit integers or floats. KEmbeddedSoundFile reads a block inside another open
 * file; the block starts with the 24-byte header that KSoundFile::writeEmbedded writes. Each
 * reader keeps nextFrame, which seek sets and each read advances, and each read is clamped to the
 * frames left. Converting WAV reads share one static buffer under a mutex, and a global counter
 * tracks how many WAV files are open.
 */
#include "KSoundFile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace
{
// A successful KWaveFile::open raises this and close lowers it only while opened is set, so each
// open is counted once; openWaveFiles reports it.
std::atomic<int> openWaveFileCount { 0 };

// Every converting WAV read passes through this one buffer. Loads of different
// instruments and the engine thread's streaming may convert at the same time (two
// plug-in instances in one host), so the buffer has a lock of its own.
constexpr size_t conversionBufferBytes = 264600;
// Four spare bytes let a 24-bit sample be read with one 32-bit load at the very end.
alignas (16) uint8_t conversionBuffer[conversionBufferBytes + 4];
std::mutex conversionLock;

// Compares exactly four bytes with no terminator, which is the form RIFF chunk identifiers take.
bool sameId (const char* a, const char* b) { return std::memcmp (a, b, 4) == 0; }

// Decodes little-endian values byte by byte, so the result depends neither on the host's byte
// order nor on alignment.
uint16_t readU16 (const uint8_t* p) { return (uint16_t) (p[0] | (p[1] << 8)); }
uint32_t readU32 (const uint8_t* p) { return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24); }

// A signed 24-bit sample: one 32-bit load whose top byte (the next sample's, or a spare
// byte) is shifted out.
int32_t readS24 (const uint8_t* p)
{
    uint32_t word;
    std::memcpy (&word, p, 4);
    // Example: bytes 00 00 80 followed by any fourth byte give 0x80000000 after the left shift and
    // -8388608 after the arithmetic right shift; bytes FF FF 7F give 8388607.
    return (int32_t) (word << 8) >> 8;
}

// Whether four bytes can be a chunk identifier (printable ASCII).
bool plausibleId (const char* id)
{
    // Only the pad-byte guess in parse uses this. A byte outside 0x20 to 0x7E rejects the
    // candidate whether char is signed or not.
    for (int i = 0; i < 4; ++i)
        if (id[i] < 0x20 || id[i] > 0x7E)
            return false;
    return true;
}
} // namespace

int openWaveFiles() { return openWaveFileCount.load (std::memory_order_relaxed); }

// ------------------------------------------------------------------------------------
bool KSoundFile::writeEmbedded (std::FILE* handle, int32_t format)
{
    // The format code is also the byte size of one stored sample: 2 for 16-bit integers and 4 for
    // floats. KEmbeddedSoundFile::open and seek size a frame from it.
    if (handle == nullptr || (format != 2 && format != 4))
        return false;
    const int32_t rateValue = sampleRate(), channelValue = channels();
    const int64_t frameValue = frameCount();
    // The layout is in the host's byte order: format at 0, sample rate at 4, channels at 8, four
    // zero bytes at 12 and frame count at 16. KEmbeddedSoundFile::open reads the same offsets.
    uint8_t header[24] {};
    std::memcpy (header + 0, &format, 4);
    std::memcpy (header + 4, &rateValue, 4);
    std::memcpy (header + 8, &channelValue, 4);
    std::memcpy (header + 16, &frameValue, 8);
    if (std::fwrite (header, 1, sizeof (header), handle) != sizeof (header))
        return false;

    // A closed file is opened for the copy and closed again afterwards. A file that was already
    // open stays open, but its read position moves.
    const bool openedHere = ! isOpen();
    if (openedHere)
        reopen();
    if (! isOpen())
        return false;
    seek (0);
    // Negative counts become zero. Example: 1000 stereo frames need 2000 samples, which is 8000
    // bytes as floats.
    const size_t samples = (size_t) std::max<int64_t> (0, frameValue) * (size_t) std::max (0, channelValue);
    bool complete = false;
    if (format == 2)
    {
        std::vector<int16_t> data (samples);
        // The read and the write must both be whole. A short read skips the write through &&, but
        // the header has already been written either way.
        complete = readInt16 (data.data(), frameValue) == frameValue
                   && std::fwrite (data.data(), sizeof (int16_t), samples, handle) == samples;
    }
    else
    {
        std::vector<float> data (samples);
        complete = readFloat (data.data(), frameValue) == frameValue
                   && std::fwrite (data.data(), sizeof (float), samples, handle) == samples;
    }
    if (openedHere)
        close();
    return complete;
}

std::string KSoundFile::fileName()
{
    const std::string full = path();
    // Both separator kinds are accepted. Without a separator, the stored name is returned
    // unchanged.
    const auto separator = full.find_last_of ("/\\");
    if (separator != std::string::npos)
        name = full.substr (separator + 1);
    return name;
}

// ------------------------------------------------------------------------------------
KWaveFile::~KWaveFile()
{
    close();
}

bool KWaveFile::open (const std::string& newPath, KFile*, int64_t)
{
    // Closing first keeps openWaveFileCount balanced when an open file is opened again on another
    // path.
    close();
    file = KFile::open (newPath);
    if (file == nullptr)
        return false;
    filePath = newPath;
    // A file that fails to parse is released without being counted or marked open.
    if (! parse())
    {
        file.reset();
        return false;
    }
    openWaveFileCount.fetch_add (1, std::memory_order_relaxed);
    opened = true;
    seek (0);
    return true;
}

bool KWaveFile::parse()
{
    // Every parse resets these defaults, so nothing from a previous file survives a reopen.
    rate = 44100;
    channelCount = 2;
    samplerChunk = loopFound = false;
    sampleBytes = 0;
    firstLoopStart = firstLoopEnd = 0;
    blockAlign = 0;
    frames = 0;
    unityNote = 0;
    dataStart = 0;

    char id[4];
    uint32_t size32 = 0;
    if (! file->readExact (id, 4) || ! sameId (id, "RIFF") || ! file->readValue (size32))
        return false;
    riffSize = size32;
    if (! file->readExact (id, 4) || ! sameId (id, "WAVE"))
        return false;

    bool haveFormat = false, haveData = false;
    const int64_t fileEnd = file->size();
    // The walk ends at the end of the RIFF form or of the file, whichever comes first.
    // Sizes are unsigned, so every step moves forward by at least a chunk header and
    // the walk always ends.
    const int64_t walkEnd = std::min<int64_t> (fileEnd, (int64_t) riffSize + 8);
    int64_t chunkStart = 12;
    // A riffSize of 4 or less means the form holds only the WAVE tag. Example: a 1044-byte file
    // with riffSize 1036 gives walkEnd 1044; a 16-byte fmt chunk at 12 leads to the data chunk at
    // 36, whose 1000 bytes end at 1044.
    while (riffSize > 4 && chunkStart + 8 <= walkEnd)
    {
        file->seek (chunkStart);
        uint32_t size = 0;
        if (! file->readExact (id, 4) || ! file->readValue (size))
            break;
        const int64_t payload = chunkStart + 8;
        // available trims a declared size to the bytes actually left in the file.
        const int64_t available = std::min<int64_t> (size, fileEnd - payload);

        if (sameId (id, "fmt "))
        {
            uint8_t f[16];
            if (available < 16 || ! file->readExact (f, 16))
                return false;
            const uint16_t formatTag = readU16 (f + 0);
            const uint16_t channelValue = readU16 (f + 2);
            const uint32_t rateValue = readU32 (f + 4);
            const uint16_t alignValue = readU16 (f + 12);
            const uint16_t bits = readU16 (f + 14);
            // Only integer PCM (tag 1) is accepted, mono or stereo, with 8 to 32 bits. Example:
            // 24-bit stereo gives a container of 3 bytes, so the block align must be 6.
            if (formatTag != 1 || channelValue < 1 || channelValue > 2 || alignValue == 0 || bits < 8 || bits > 32)
                return false;
            const int container = (bits + 7) / 8;
            if (alignValue != channelValue * container)
                return false;
            channelCount = channelValue;
            // A rate above INT32_MAX is capped so that it fits the signed field.
            rate = (int32_t) std::min<uint32_t> (rateValue, INT32_MAX);
            blockAlign = alignValue;
            sampleBytes = container;
            haveFormat = true;
        }
        else if (sameId (id, "data"))
        {
            if (! haveFormat)
                return false;
            // A data chunk longer than the file (an unfinished recording) keeps what
            // the file holds.
            frames = (int64_t) ((uint64_t) std::max<int64_t> (0, available) / blockAlign);
            dataStart = payload;
            haveData = true;
        }
        else if (sameId (id, "smpl"))
        {
            uint8_t s[36] {};
            // A short chunk leaves the rest of s zero, so loops then reads as zero. Byte 12 is the
            // low byte of the unity-note field, and the loop count sits at offset 28.
            file->read (s, (size_t) std::clamp<int64_t> (available, 0, 36));
            samplerChunk = true;
            unityNote = s[12];
            const uint32_t loops = readU32 (s + 28);
            // The first loop counts only when its record lies inside the chunk.
            uint8_t loopRecord[24];
            // The loop record follows the 36-byte header, with its start at offset 8 and its end
            // at offset 12.
            if (loops != 0 && available >= 36 + 24 && file->readExact (loopRecord, 24))
            {
                loopFound = true;
                firstLoopStart = (int32_t) readU32 (loopRecord + 8);
                firstLoopEnd = (int32_t) readU32 (loopRecord + 12);
            }
        }
        // "cue " points are not used; "inst" and every other chunk are skipped.

        int64_t step = (int64_t) size;
        // An inst chunk that declares size 7 is stepped over as 8 bytes, taking its pad byte.
        if (sameId (id, "inst") && size == 7)
            step = 8;
        int64_t next = payload + step;
        // A chunk whose declared size runs past the file ends the walk, keeping whatever was found
        // up to and including it.
        if (size > (uint32_t) available)
            break; // the chunk runs past the end of the file
        // Writers pad odd chunks to an even size; some do not. Take the pad byte only
        // when the unpadded position cannot hold a chunk and the padded one can.
        if ((step & 1) != 0 && next + 8 <= walkEnd)
        {
            char here[4], padded[4];
            file->seek (next);
            const bool hereOk = file->readExact (here, 4) && plausibleId (here);
            file->seek (next + 1);
            const bool paddedOk = file->readExact (padded, 4) && plausibleId (padded);
            // Example: a 7-byte chunk at 12 gives next 27. If the four bytes at 27 are not
            // printable and those at 28 are, the walk continues at 28.
            if (! hereOk && paddedOk)
                ++next;
        }
        chunkStart = next;
    }

    // A file without a format chunk, without a data chunk, or without at least one frame is
    // refused.
    if (! haveFormat || ! haveData || frames < 1)
        return false;

    // A loop counts only when it lies inside the sample and is not reversed or empty;
    // an end at or past the last frame ends at the last frame.
    if (loopFound)
    {
        // Example: with 1000 frames, a loop end of 5000 becomes 999. A start of 999 then equals
        // the end, so the loop is dropped.
        firstLoopEnd = std::min (firstLoopEnd, frames - 1);
        if (firstLoopStart < 0 || firstLoopStart >= firstLoopEnd)
        {
            loopFound = false;
            firstLoopStart = firstLoopEnd = 0;
        }
    }
    return true;
}

void KWaveFile::reopen()
{
    // Nothing happens if the file is already open or has never been given a path. The stored path
    // survives close, so a closed file can reopen.
    if (! opened && ! filePath.empty())
        open (std::string (filePath), nullptr, 0);
}

void KWaveFile::close()
{
    if (opened)
    {
        file.reset();
        opened = false;
        openWaveFileCount.fetch_sub (1, std::memory_order_relaxed);
    }
}

void KWaveFile::seek (int64_t frame)
{
    if (! opened)
        return;
    // The frame is clamped to the range 0 to frames. Seeking past the end parks the reader at the
    // end, where reads return 0.
    frame = std::clamp<int64_t> (frame, 0, frames);
    file->seek (dataStart + frame * (int64_t) blockAlign);
    nextFrame = frame;
}

template <typename Sample, typename Convert>
int64_t KWaveFile::readConverted (Sample* destination, int64_t frameWanted, Convert convert)
{
    if (! opened || frameWanted <= 0)
        return 0;
    // The request is clamped to the frames left, so reading stops at the data chunk's end even
    // when more bytes follow it in the file.
    frameWanted = std::min (frameWanted, frames - nextFrame);
    const int64_t align = (int64_t) blockAlign;
    // This is the number of frames per buffer pass. Example: a block align of 4 gives 264600 / 4 =
    // 66150 frames per pass.
    const int64_t piece = (int64_t) conversionBufferBytes / align;
    // The lock covers every pass, because file->read fills, and convert reads, the shared buffer
    // that the lambdas captured.
    std::lock_guard<std::mutex> lock (conversionLock);
    int64_t delivered = 0;
    while (delivered < frameWanted)
    {
        const int64_t want = std::min (piece, frameWanted - delivered);
        const size_t got = file->read (conversionBuffer, (size_t) (want * align));
        // A short read delivers only whole frames and ends the loop. nextFrame advances by exactly
        // what was delivered.
        const int64_t gotFrames = (int64_t) got / align;
        const int64_t samples = gotFrames * channelCount;
        Sample* out = destination + delivered * channelCount;
        convert (out, samples);
        delivered += gotFrames;
        if (gotFrames < want)
            break;
    }
    nextFrame += delivered;
    return delivered;
}

int64_t KWaveFile::readInt16 (int16_t* destination, int64_t frameWanted)
{
    const uint8_t* in = conversionBuffer;
    switch (sampleBytes)
    {
        case 1:
            // Unsigned 8-bit samples are centred on 128: byte 0 becomes -32768 and byte 255
            // becomes 32512.
            return readConverted (destination, frameWanted, [in] (int16_t* out, int64_t n) {
                for (int64_t i = 0; i < n; ++i)
                    out[i] = (int16_t) ((in[i] - 128) * 256);
            });
        case 2:
        {
            // Already the storage format: straight into the destination.
            if (! opened || frameWanted <= 0)
                return 0;
            frameWanted = std::min (frameWanted, frames - nextFrame);
            // This path takes no conversionLock because it never touches the shared buffer. Bytes
            // are requested in whole blocks, so the result counts whole frames.
            const int64_t got = (int64_t) (file->read (destination, (size_t) (frameWanted * (int64_t) blockAlign)) / blockAlign);
            nextFrame += got;
            return got;
        }
        case 3:
            // Dividing by 256 drops the low eight bits, rounding toward zero.
            return readConverted (destination, frameWanted, [in] (int16_t* out, int64_t n) {
                for (int64_t i = 0; i < n; ++i)
                    out[i] = (int16_t) (readS24 (in + 3 * i) / 256);
            });
        case 4:
            // Only the top 16 bits survive. Integer division by 65536 rounds toward zero, so -1
            // becomes 0.
            return readConverted (destination, frameWanted, [in] (int16_t* out, int64_t n) {
                for (int64_t i = 0; i < n; ++i)
                    out[i] = (int16_t) ((int32_t) readU32 (in + 4 * i) / 65536);
            });
        default:
            return 0;
    }
}

int64_t KWaveFile::readFloat (float* destination, int64_t frameWanted)
{
    const uint8_t* in = conversionBuffer;
    switch (sampleBytes)
    {
        case 1:
            return readConverted (destination, frameWanted, [in] (float* out, int64_t n) {
                // Example: byte 0 gives -1.0 and byte 255 gives 0.9921875.
                for (int64_t i = 0; i < n; ++i)
                    out[i] = (float) (in[i] - 128) / 128.0f;
            });
        case 2:
            return readConverted (destination, frameWanted, [in] (float* out, int64_t n) {
                for (int64_t i = 0; i < n; ++i)
                    out[i] = (float) (int16_t) readU16 (in + 2 * i) / 32768.0f;
            });
        case 3:
            return readConverted (destination, frameWanted, [in] (float* out, int64_t n) {
                for (int64_t i = 0; i < n; ++i)
                    out[i] = (float) readS24 (in + 3 * i) / 8388608.0f;
            });
        case 4:
            // The division is done in double; 0x80000000 gives exactly -1.0.
            return readConverted (destination, frameWanted, [in] (float* out, int64_t n) {
                for (int64_t i = 0; i < n; ++i)
                    out[i] = (float) ((double) (int32_t) readU32 (in + 4 * i) / 2147483648.0);
            });
        default:
            return 0;
    }
}

// ------------------------------------------------------------------------------------
bool KEmbeddedSoundFile::open (const std::string&, KFile* handle, int64_t offset)
{
    // The handle is stored as given, and every later read and seek goes through it directly.
    if (handle == nullptr || offset < 0)
        return false;
    uint8_t header[headerBytes];
    if (! handle->seek (offset) || ! handle->readExact (header, sizeof (header)))
        return false;
    int32_t formatValue, rateValue, channelValue;
    int64_t frameValue;
    std::memcpy (&formatValue, header + 0, 4);
    std::memcpy (&rateValue, header + 4, 4);
    std::memcpy (&channelValue, header + 8, 4);
    std::memcpy (&frameValue, header + 16, 8);
    // These checks match the formats writeEmbedded accepts, and also require mono or stereo and at
    // least one frame.
    if ((formatValue != 2 && formatValue != 4) || channelValue < 1 || channelValue > 2 || frameValue < 1)
        return false;
    const int64_t room = handle->size() - offset - headerBytes;
    // Dividing the room, instead of multiplying the frames, keeps a huge frame count from
    // overflowing. Example: 1000 bytes of room for stereo floats allow at most 125 frames.
    if (frameValue > room / (channelValue * formatValue))
        return false;
    file = handle;
    headerOffset = offset;
    format = formatValue;
    rate = rateValue;
    channelCount = channelValue;
    frames = frameValue;
    opened = true;
    nextFrame = 0;
    return true;
}

void KEmbeddedSoundFile::seek (int64_t frame)
{
    if (! opened)
        return;
    frame = std::clamp<int64_t> (frame, 0, frames);
    // A frame's size in bytes is channels times format, because format is the sample size in
    // bytes.
    file->seek (headerOffset + headerBytes + frame * channelCount * format);
    nextFrame = frame;
}

int64_t KEmbeddedSoundFile::readInt16 (int16_t* destination, int64_t frameWanted)
{
    // Only a 16-bit block can be read as int16; a float block returns 0 frames.
    if (! opened || format != 2 || frameWanted <= 0)
        return 0;
    frameWanted = std::min (frameWanted, frames - nextFrame);
    const size_t frameBytes = (size_t) channelCount * 2;
    const int64_t got = (int64_t) (file->read (destination, (size_t) frameWanted * frameBytes) / frameBytes);
    nextFrame += got;
    return got;
}

int64_t KEmbeddedSoundFile::readFloat (float* destination, int64_t frameWanted)
{
    if (! opened || frameWanted <= 0)
        return 0;
    frameWanted = std::min (frameWanted, frames - nextFrame);
    if (format == 4)
    {
        const size_t frameBytes = (size_t) channelCount * 4;
        const int64_t got = (int64_t) (file->read (destination, (size_t) frameWanted * frameBytes) / frameBytes);
        nextFrame += got;
        return got;
    }
    // 16-bit blocks convert through a small fixed buffer rather than a temporary
    // allocation per call.
    int16_t piece[4096];
    // Example: stereo gives 2048 frames per pass. readInt16 advances nextFrame itself, so this
    // loop does not.
    const int64_t pieceFrames = 4096 / channelCount;
    int64_t delivered = 0;
    while (delivered < frameWanted)
    {
        const int64_t want = std::min (pieceFrames, frameWanted - delivered);
        const int64_t got = readInt16 (piece, want);
        float* out = destination + delivered * channelCount;
        for (int64_t i = 0; i < got * channelCount; ++i)
            out[i] = (float) piece[i] / 32768.0f;
        delivered += got;
        // A short read ends the loop, so delivered counts only frames actually converted.
        if (got < want)
            break;
    }
    return delivered;
}
