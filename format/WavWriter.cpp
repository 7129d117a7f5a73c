/*
 * Turns interleaved float samples into RIFF WAVE bytes. Each payload function writes one chunk's
 * fields in little-endian order through ByteWriter. RiffBuilder appends a fourCC, a size and the
 * payload to its body, and build() puts the "RIFF" header in front. encodeWav puts the chunks in a
 * fixed order, and writeWav checks the format and the frame shape before it encodes and writes the
 * file.
 */
#include "WavWriter.h"
#include "ByteWriter.h"
#include "KseWriter.h"

#include <algorithm>
#include <cmath>

namespace kse
{

std::vector<uint8_t> fmtPayload (uint16_t formatTag, uint16_t channels, uint32_t sampleRate, uint16_t bitsPerSample,
                                 std::optional<uint16_t> blockAlign)
{
    // Without an explicit value, block align is channels times whole bytes per sample: 2 channels
    // of 24 bits give 2 * 3 = 6.
    const uint16_t align = blockAlign ? *blockAlign : (uint16_t) (channels * (bitsPerSample / 8));
    ByteWriter w;
    w.u16 (formatTag);
    w.u16 (channels);
    w.u32 (sampleRate);
    // For example, 44100 Hz with align 4 gives 176400.
    w.u32 (sampleRate * align); // bytes per second
    w.u16 (align);
    w.u16 (bitsPerSample);
    return std::move (w.bytes);
}

// x * scale rounded to the nearest integer and clamped to [lo, hi]; NaN gives 0.
static int64_t quantise (float x, double scale, int64_t lo, int64_t hi)
{
    if (std::isnan (x))
        return 0;
    // Rounding and clamping happen in double before the integer cast, so 1.5 at 16 bits (49152)
    // becomes 32767 instead of an out-of-range conversion.
    const double v = std::nearbyint ((double) x * scale);
    return (int64_t) std::clamp (v, (double) lo, (double) hi);
}

std::vector<uint8_t> pcmBytes (const std::vector<float>& interleaved, const WavFormat& format)
{
    ByteWriter w;
    w.bytes.reserve (interleaved.size() * (size_t) std::max (format.bitsPerSample / 8, 1));
    for (float x : interleaved)
    {
        if (format.isFloat)
        {
            w.f32 (x);
            continue;
        }
        switch (format.bitsPerSample)
        {
            // 8-bit WAV is unsigned: -1.0 maps to -128 + 128 = 0, and silence maps to 128.
            case 8: w.u8 ((uint8_t) (quantise (x, 128.0, -128, 127) + 128)); break;
            case 16: w.i16 ((int16_t) quantise (x, 32768.0, -32768, 32767)); break;
            case 24:
            {
                // The cast to uint32_t keeps the two's-complement bits, so the three low bytes
                // hold the signed 24-bit value: -1 becomes FF FF FF.
                const auto v = (uint32_t) quantise (x, 8388608.0, -8388608, 8388607);
                w.u8 ((uint8_t) v); w.u8 ((uint8_t) (v >> 8)); w.u8 ((uint8_t) (v >> 16));
                break;
            }
            // 1.0 scales to 2^31, which clamps to INT32_MAX.
            case 32: w.i32 ((int32_t) quantise (x, 2147483648.0, INT32_MIN, INT32_MAX)); break;
            default: break; // unsupported sizes write nothing
        }
    }
    return std::move (w.bytes);
}

std::vector<uint8_t> smplPayload (const WavSampler& s)
{
    ByteWriter w;
    w.u32 (s.manufacturer);
    w.u32 (s.product);
    w.u32 (s.samplePeriod);
    w.u32 (s.midiUnityNote);
    w.u32 (s.midiPitchFraction);
    w.u32 (s.smpteFormat);
    w.u32 (s.smpteOffset);
    // The loop count and the sampler-data size come from the vectors themselves, so the header
    // always matches the entries written after it.
    w.u32 ((uint32_t) s.loops.size());
    w.u32 ((uint32_t) s.samplerData.size());
    for (const auto& loop : s.loops)
    {
        w.u32 (loop.cuePointId);
        w.u32 (loop.type);
        w.u32 (loop.start);
        w.u32 (loop.end);
        w.u32 (loop.fraction);
        w.u32 (loop.playCount);
    }
    w.raw (s.samplerData);
    return std::move (w.bytes);
}

std::vector<uint8_t> cuePayload (const std::vector<WavCuePoint>& points)
{
    ByteWriter w;
    w.u32 ((uint32_t) points.size());
    for (const auto& p : points)
    {
        w.u32 (p.id);
        w.u32 (p.position);
        w.fourCC (p.chunkId);
        w.u32 (p.chunkStart);
        w.u32 (p.blockStart);
        w.u32 (p.sampleOffset);
    }
    return std::move (w.bytes);
}

std::vector<uint8_t> instPayload (const WavInstrument& i)
{
    // Each signed field is stored as a single byte. The payload is 7 bytes, so chunk() adds a pad
    // byte by default.
    return { (uint8_t) i.unshiftedNote, (uint8_t) i.fineTuneCents, (uint8_t) i.gainDb, (uint8_t) i.lowNote,
             (uint8_t) i.highNote, (uint8_t) i.lowVelocity, (uint8_t) i.highVelocity };
}

RiffBuilder& RiffBuilder::chunk (const std::string& id, const std::vector<uint8_t>& payload)
{
    return chunk (id, payload, ChunkOptions {});
}

RiffBuilder& RiffBuilder::chunk (const std::string& id, const std::vector<uint8_t>& payload, ChunkOptions options)
{
    ByteWriter w;
    w.fourCC (id);
    // A given sizeField is written as is, even if it disagrees with the payload. The pad byte is
    // never counted in the size.
    w.u32 (options.sizeField ? *options.sizeField : (uint32_t) payload.size());
    w.raw (payload);
    if (options.padOdd && payload.size() % 2 != 0)
        w.u8 (0);
    body.insert (body.end(), w.bytes.begin(), w.bytes.end());
    return *this;
}

RiffBuilder& RiffBuilder::raw (const std::vector<uint8_t>& bytes)
{
    body.insert (body.end(), bytes.begin(), bytes.end());
    return *this;
}

std::vector<uint8_t> RiffBuilder::build (std::optional<uint32_t> riffSizeField, const std::string& formType) const
{
    ByteWriter w;
    w.fourCC ("RIFF");
    // The default size is 4 bytes of form type plus the body, which is the file length minus 8.
    w.u32 (riffSizeField ? *riffSizeField : (uint32_t) (4 + body.size()));
    w.fourCC (formType);
    w.raw (body);
    return std::move (w.bytes);
}

std::vector<uint8_t> encodeWav (const std::vector<float>& interleaved, int channels, int sampleRate,
                                const WavFormat& format, const WavExtras& extras)
{
    RiffBuilder riff;
    riff.chunk ("fmt ", fmtPayload (format.formatTag(), (uint16_t) channels, (uint32_t) sampleRate,
                                    (uint16_t) format.bitsPerSample));
    if (extras.cuePoints)
        riff.chunk ("cue ", cuePayload (*extras.cuePoints));
    if (extras.sampler)
    {
        // A copy, so filling samplePeriod leaves the caller's extras unchanged.
        WavSampler s = *extras.sampler;
        if (s.samplePeriod == 0 && sampleRate > 0)
            s.samplePeriod = (uint32_t) (1000000000u / (uint32_t) sampleRate);
        riff.chunk ("smpl", smplPayload (s));
    }
    if (extras.instrument)
        riff.chunk ("inst", instPayload (*extras.instrument));
    // "data" is written last, so an odd-sized data payload's pad byte ends the file.
    riff.chunk ("data", pcmBytes (interleaved, format));
    return riff.build();
}

bool writeWav (const std::string& path, const std::vector<float>& interleaved, int channels, int sampleRate,
               const WavFormat& format, const WavExtras& extras, std::string& error)
{
    // pcmBytes writes nothing for unlisted sizes, so those sizes are rejected here instead of
    // producing an empty "data" chunk.
    const bool supported = format.isFloat ? format.bitsPerSample == 32
                                          : (format.bitsPerSample == 8 || format.bitsPerSample == 16
                                             || format.bitsPerSample == 24 || format.bitsPerSample == 32);
    if (! supported)
    {
        error = path + ": unsupported sample format (" + std::to_string (format.bitsPerSample) + " bits"
                + (format.isFloat ? ", float)" : ")");
        return false;
    }
    // The channel count must fit the 16-bit "fmt " field, and the check for a count under 1 runs
    // before the modulo, so there is no division by zero. Five values in 2 channels are rejected.
    if (channels < 1 || channels > 65535 || interleaved.size() % (size_t) channels != 0)
    {
        error = path + ": the sample values are not a whole number of frames of " + std::to_string (channels)
                + " channels";
        return false;
    }
    return writeFileBytes (path, encodeWav (interleaved, channels, sampleRate, format, extras), error);
}

} // namespace kse
