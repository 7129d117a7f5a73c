/*
 * Reads a RIFF WAVE file into a WavInfo by walking its chunks: "fmt " gives the sample format,
 * "data" the place and size of the sample bytes, and "smpl" a root key and the first loop. It then
 * checks that the format can be decoded and, when asked, converts every sample to float,
 * interleaved by frame. Any failure returns false and puts the path and the reason in `error`.
 */
#include "WavReader.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace kse
{

namespace
{
    // Closes the file on every return path, including each early `fail`.
    struct FileCloser { void operator() (std::FILE* f) const { std::fclose (f); } };
    using File = std::unique_ptr<std::FILE, FileCloser>;

    // Little-endian reads give the same result whatever the host's byte order.
    uint16_t le16 (const uint8_t* p) { return (uint16_t) (p[0] | (p[1] << 8)); }
    uint32_t le32 (const uint8_t* p) { return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24); }

    // Scales one sample to about −1 ... 1. For example, unsigned 8-bit 0 becomes −1, 128 becomes 0
    // and 255 becomes 127/128.
    float sampleToFloat (const uint8_t* p, int bits, bool isFloat)
    {
        if (isFloat)
        {
            float f;
            uint32_t u = le32 (p);
            std::memcpy (&f, &u, 4);
            return f;
        }
        switch (bits)
        {
            case 8: return ((int) p[0] - 128) / 128.0f;
            case 16: return (int16_t) le16 (p) / 32768.0f;
            case 24:
            {
                // The three bytes go into the top of a 32-bit word, and the shift back down
                // spreads the sign. For example, bytes 00 00 80 give −8388608, which is −1.0.
                int32_t v = (int32_t) ((uint32_t) p[0] << 8 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 24) >> 8;
                return (float) v / 8388608.0f;
            }
            case 32: return (float) ((double) (int32_t) le32 (p) / 2147483648.0);
            default: return 0.0f;
        }
    }
}

bool readWav (const std::string& path, WavInfo& info, std::string& error, bool readSamples)
{
    // Resets every field, so nothing from an earlier call or a failed read is left behind.
    info = WavInfo {};
    auto fail = [&] (const std::string& what) { error = path + ": " + what; return false; };

    File file (std::fopen (path.c_str(), "rb"));
    if (! file)
        return fail ("cannot open the file");
    std::FILE* f = file.get();
    // The file's size bounds every chunk, so a declared size that is too large cannot make a read
    // run past the end.
    if (std::fseek (f, 0, SEEK_END) != 0)
        return fail ("cannot read the file");
    const long fileSizeLong = std::ftell (f);
    if (fileSizeLong < 0)
        return fail ("cannot read the file");
    const uint64_t fileSize = (uint64_t) fileSizeLong;
    std::rewind (f);

    uint8_t header[12];
    if (std::fread (header, 1, 12, f) != 12 || std::memcmp (header, "RIFF", 4) != 0 || std::memcmp (header + 8, "WAVE", 4) != 0)
        return fail ("not a RIFF WAVE file");

    bool haveFmt = false, haveData = false;
    uint64_t dataStart = 0, dataSize = 0;
    uint64_t pos = 12;
    // Stops once a full 8-byte chunk header no longer fits. Because of that check, `payload` is
    // never larger than `fileSize`, and `available` cannot wrap.
    while (pos + 8 <= fileSize)
    {
        uint8_t chunkHeader[8];
        if (std::fseek (f, (long) pos, SEEK_SET) != 0 || std::fread (chunkHeader, 1, 8, f) != 8)
            break;
        const uint64_t size = le32 (chunkHeader + 4);
        const uint64_t payload = pos + 8;
        const uint64_t available = fileSize - payload;
        const uint64_t readable = size < available ? size : available;

        if (std::memcmp (chunkHeader, "fmt ", 4) == 0)
        {
            uint8_t fmt[40] = {};
            const size_t want = (size_t) (readable < sizeof fmt ? readable : sizeof fmt);
            // `size < 16` rejects a chunk that declares itself too short. `want < 16` rejects one
            // that the file cuts short.
            if (size < 16 || std::fread (fmt, 1, want, f) != want || want < 16)
                return fail ("\"fmt \" chunk shorter than 16 bytes");
            info.declaredFormatTag = le16 (fmt);
            info.channels = le16 (fmt + 2);
            info.sampleRate = (int) le32 (fmt + 4);
            info.blockAlign = le16 (fmt + 12);
            info.bitsPerSample = le16 (fmt + 14);
            uint16_t tag = info.declaredFormatTag;
            if (tag == 0xFFFE)
            {
                if (want < 40)
                    return fail ("extensible \"fmt \" chunk shorter than 40 bytes");
                // In an extensible format, the sub-format GUID starts at offset 24, and its first
                // two bytes hold the ordinary format tag.
                tag = le16 (fmt + 24); // first two bytes of the sub-format GUID
            }
            if (tag == 3)
                info.isFloat = true;
            else if (tag != 1)
                return fail ("format tag " + std::to_string (tag) + " is neither integer PCM (1) nor float (3)");
            haveFmt = true;
        }
        else if (std::memcmp (chunkHeader, "data", 4) == 0)
        {
            haveData = true;
            dataStart = payload;
            dataSize = readable; // a size past the end of the file is cut to what is there
        }
        else if (std::memcmp (chunkHeader, "smpl", 4) == 0)
        {
            uint8_t smpl[36 + 24] = {};
            const size_t want = (size_t) (readable < sizeof smpl ? readable : sizeof smpl);
            if (want >= 36 && std::fread (smpl, 1, want, f) == want)
            {
                info.hasSampler = true;
                info.rootKey = smpl[12];
                // The loop count is at offset 28. The first loop record starts at 36, with its
                // start frame at +8 and its end frame at +12.
                if (le32 (smpl + 28) > 0 && want >= 60)
                {
                    info.hasLoop = true;
                    info.loopStart = (int32_t) le32 (smpl + 36 + 8);
                    info.loopEnd = (int32_t) le32 (smpl + 36 + 12);
                }
            }
        }
        // Chunks are padded to an even size. For example, a 5-byte chunk at 12 puts the next one
        // at 12 + 8 + 5 + 1 = 26. The declared size is used here, so a chunk cut short by the file
        // ends the walk. A later chunk with the same ID overwrites an earlier one.
        pos = payload + size + (size & 1);
    }

    if (! haveFmt)
        return fail ("no \"fmt \" chunk");
    if (! haveData)
        return fail ("no \"data\" chunk");
    if (info.channels < 1)
        return fail ("zero channels");
    if (info.sampleRate < 1)
        return fail ("zero sample rate");
    const bool bitsOk = info.isFloat ? info.bitsPerSample == 32
                                     : (info.bitsPerSample == 8 || info.bitsPerSample == 16
                                        || info.bitsPerSample == 24 || info.bitsPerSample == 32);
    if (! bitsOk)
        return fail (std::to_string (info.bitsPerSample) + "-bit " + (info.isFloat ? "float" : "integer")
                     + " samples are not supported");
    const int bytesPerSample = info.bitsPerSample / 8;
    // A block align larger than a frame is accepted, and the extra bytes of each frame are
    // skipped.
    if (info.blockAlign < info.channels * bytesPerSample)
        return fail ("block align " + std::to_string (info.blockAlign) + " is smaller than a frame");

    // A partial last frame is dropped. For example, 1000 data bytes with a block align of 6 give
    // 166 frames.
    info.frames = (int64_t) (dataSize / (uint64_t) info.blockAlign);
    // Without `readSamples`, only the header fields and the frame count are filled in.
    if (! readSamples)
        return true;

    std::vector<uint8_t> data ((size_t) info.frames * (size_t) info.blockAlign);
    if (std::fseek (f, (long) dataStart, SEEK_SET) != 0 || (! data.empty() && std::fread (data.data(), 1, data.size(), f) != data.size()))
        return fail ("cannot read the sample data");
    info.samples.resize ((size_t) info.frames * (size_t) info.channels);
    // Samples are stored interleaved: channel c of a frame sits at frame × channels + c.
    for (int64_t frame = 0; frame < info.frames; ++frame)
        for (int c = 0; c < info.channels; ++c)
            info.samples[(size_t) (frame * info.channels + c)]
                = sampleToFloat (data.data() + frame * info.blockAlign + c * bytesPerSample, info.bitsPerSample, info.isFloat);
    return true;
}

} // namespace kse
