#pragma once
// Sample files of SFZ libraries, read through libsndfile (WAV, FLAC, Ogg Vorbis,
// AIFF and the rest it knows). A WAV the player reads as it is (integer PCM of 8, 16
// or 24 bits, plain format tag, one or two channels) is referenced in place; any other
// file is decoded and written again as a WAV the player reads.

#include "KseWriter.h"

#include <cstdint>
#include <optional>
#include <string>

namespace hwimport
{

struct SampleInfo
{
    int channels = 0;
    int sampleRate = 0;
    int64_t frames = 0;
    int bitsPerSample = 16;     // resolution of the source (24 for float and lossy sources)
    bool playerReadsInPlace = false;
    bool hasLoop = false;
    int64_t loopStart = 0;
    int64_t loopEndInclusive = 0;
    int rootKey = -1;           // the file's unity note, -1 when it has none
};

// Reads the header (and the loop and unity note) of a sample file. False with a
// message naming the file for anything libsndfile cannot open.
bool probeSample (const std::string& path, SampleInfo& info, std::string& error);
// Decodes every frame as interleaved floats.
bool readSampleFrames (const std::string& path, kse::SampleData& data, std::string& error);

// The existing file whose path equals `path` but for letter case (each folder and the
// file name compared ignoring ASCII case); nullopt when there is none. The exact path
// is not tried first: callers do that.
std::optional<std::string> findIgnoringCase (const std::string& path);

// The sources an SFZ names with a leading "*": "*sine", "*saw", "*square",
// "*triangle" (one cycle of 256 frames, at a rate that makes it sound middle C, 60),
// "*noise" (a block of white noise) and "*silence". Each is a looped mono sample; the
// loop is the whole sample. A player jumps back at the last frame of a sample rather
// than after it, so a cycle is followed by its first frame again: the loop is the
// cycle, to the frame, and the pitch exact. False for any other name.
bool generatedSource (const std::string& name, kse::SampleData& data);
inline constexpr int generatedCycleFrames = 256;

} // namespace hwimport
