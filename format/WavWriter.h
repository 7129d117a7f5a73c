#pragma once
// RIFF WAVE writing: well-formed files through writeWav/encodeWav, and a chunk
// builder (RiffBuilder) for layouts a normal writer never produces: chunks in any
// order, wrong sizes, extra or repeated chunks, missing pad bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kse
{

// Sample formats: integer PCM of 8 (unsigned), 16, 24 or 32 bits (format tag 1), or
// 32-bit IEEE float (format tag 3).
struct WavFormat
{
    int bitsPerSample = 16;
    bool isFloat = false;
    uint16_t formatTag() const { return isFloat ? 3 : 1; }
};

struct WavLoop
{
    uint32_t cuePointId = 0;
    uint32_t type = 0; // 0 forward
    uint32_t start = 0;
    uint32_t end = 0;
    uint32_t fraction = 0;
    uint32_t playCount = 0;
};

// "smpl" chunk: 36 bytes of header and 24 bytes per loop (plus sampler data).
struct WavSampler
{
    uint32_t manufacturer = 0;
    uint32_t product = 0;
    uint32_t samplePeriod = 0; // nanoseconds per sample; 0 lets writeWav fill 1e9 / rate
    uint32_t midiUnityNote = 60;
    uint32_t midiPitchFraction = 0;
    uint32_t smpteFormat = 0;
    uint32_t smpteOffset = 0;
    std::vector<WavLoop> loops;
    std::vector<uint8_t> samplerData; // its size is the header's sampler-data field
};

// One 24-byte entry of the "cue " chunk.
struct WavCuePoint
{
    uint32_t id = 0;
    uint32_t position = 0;
    std::string chunkId = "data";
    uint32_t chunkStart = 0;
    uint32_t blockStart = 0;
    uint32_t sampleOffset = 0;
};

// "inst" chunk: 7 bytes (an odd size, so a pad byte follows).
struct WavInstrument
{
    int8_t unshiftedNote = 60;
    int8_t fineTuneCents = 0;
    int8_t gainDb = 0;
    int8_t lowNote = 0;
    int8_t highNote = 127;
    int8_t lowVelocity = 1;
    int8_t highVelocity = 127;
};

struct WavExtras
{
    std::optional<WavSampler> sampler;
    std::optional<std::vector<WavCuePoint>> cuePoints;
    std::optional<WavInstrument> instrument;
};

// Chunk payloads.
std::vector<uint8_t> fmtPayload (uint16_t formatTag, uint16_t channels, uint32_t sampleRate, uint16_t bitsPerSample,
                                 std::optional<uint16_t> blockAlign = std::nullopt);
// Interleaved float samples (+-1.0) to the format's little-endian bytes: 8-bit is
// round(x * 128) + 128, n-bit integers round(x * 2^(n-1)), all clamped to the type.
std::vector<uint8_t> pcmBytes (const std::vector<float>& interleaved, const WavFormat& format);
std::vector<uint8_t> smplPayload (const WavSampler& sampler);
std::vector<uint8_t> cuePayload (const std::vector<WavCuePoint>& points);
std::vector<uint8_t> instPayload (const WavInstrument& instrument);

class RiffBuilder
{
public:
    struct ChunkOptions
    {
        std::optional<uint32_t> sizeField; // written in place of the payload size
        bool padOdd = true;                // a zero pad byte after an odd-sized payload
    };

    RiffBuilder& chunk (const std::string& id, const std::vector<uint8_t>& payload);
    RiffBuilder& chunk (const std::string& id, const std::vector<uint8_t>& payload, ChunkOptions options);
    // Arbitrary bytes after the previous chunk.
    RiffBuilder& raw (const std::vector<uint8_t>& bytes);

    // "RIFF", the size field (file size - 8 unless given), the form type, the chunks.
    std::vector<uint8_t> build (std::optional<uint32_t> riffSizeField = std::nullopt,
                                const std::string& formType = "WAVE") const;

private:
    std::vector<uint8_t> body;
};

// A well-formed file: "fmt ", then "cue ", "smpl" and "inst" as given, then "data"
// last (an odd-sized "data" payload gets its pad byte at the end of the file).
// `interleaved` holds frames x channels values.
std::vector<uint8_t> encodeWav (const std::vector<float>& interleaved, int channels, int sampleRate,
                                const WavFormat& format, const WavExtras& extras = {});
bool writeWav (const std::string& path, const std::vector<float>& interleaved, int channels, int sampleRate,
               const WavFormat& format, const WavExtras& extras, std::string& error);

} // namespace kse
