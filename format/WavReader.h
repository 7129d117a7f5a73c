#pragma once
// A small, bounds-checked RIFF WAVE reader for the packing tool: integer PCM of 8, 16,
// 24 and 32 bits and 32-bit float, plain or in the extensible format, any channel
// count; the first loop and the unity note of a "smpl" chunk. Odd-sized chunks are
// followed by their pad byte, as RIFF requires.

#include <cstdint>
#include <string>
#include <vector>

namespace kse
{

struct WavInfo
{
    uint16_t declaredFormatTag = 0; // as written in "fmt " (1, 3 or 0xFFFE)
    bool isFloat = false;           // 32-bit float samples (tag 3, or extensible float)
    int channels = 0;
    int sampleRate = 0;
    int bitsPerSample = 0;
    int blockAlign = 0;
    int64_t frames = 0;

    bool hasSampler = false;
    int rootKey = 60;               // "smpl" MIDI unity note (low byte)
    bool hasLoop = false;
    int64_t loopStart = 0, loopEnd = 0;

    std::vector<float> samples;     // interleaved, +-1.0; filled only when asked for

    // Plain integer PCM: what the player reads from an external file.
    bool isPlainPcm() const { return declaredFormatTag == 1; }
};

// Reads the header (and, with readSamples, every frame as float). False with a
// message naming the file and the fault for anything it cannot read.
bool readWav (const std::string& path, WavInfo& info, std::string& error, bool readSamples = true);

} // namespace kse
