#pragma once
// A small, checked reader of SoundFont 2 files (RIFF "sfbk"): the INFO name, the
// 16-bit sample data ("sdta"/"smpl") and the nine "pdta" tables (phdr, pbag, pmod,
// pgen, inst, ibag, imod, igen, shdr). SoundFont 3 files (the same layout with each
// sample an Ogg Vorbis stream in "smpl") are read too: their samples are decoded by
// decodeCompressedSample.
//
// Our own reader rather than libinstpatch: the format is a handful of fixed-size
// records, the importer needs exactly the raw generators and sample points (which it
// checks itself), and a reader this size can be checked line by line and fuzzed as a
// whole; libinstpatch brings GObject, its own object model and its own idea of what
// a malformed file may hold.
//
// Every count and index is checked against the bytes that are there: a chunk whose
// size runs past its parent, a table whose size is not a whole number of records,
// bag or generator indices that run backwards or past their tables, instrument or
// sample references past their tables: the file is refused with a message naming
// the chunk. Sample points are checked by the importer, per sample.

#include <cstdint>
#include <string>
#include <vector>

namespace hwimport
{

namespace sf2
{
    // Generator numbers used by the importer.
    enum Generator : uint16_t
    {
        startAddrsOffset = 0, endAddrsOffset = 1, startloopAddrsOffset = 2, endloopAddrsOffset = 3,
        startAddrsCoarseOffset = 4, modLfoToPitch = 5, vibLfoToPitch = 6, modEnvToPitch = 7,
        initialFilterFc = 8, initialFilterQ = 9, modLfoToFilterFc = 10, modEnvToFilterFc = 11,
        endAddrsCoarseOffset = 12, modLfoToVolume = 13, chorusEffectsSend = 15, reverbEffectsSend = 16,
        pan = 17, delayModLFO = 21, freqModLFO = 22, delayVibLFO = 23, freqVibLFO = 24,
        delayModEnv = 25, attackModEnv = 26, holdModEnv = 27, decayModEnv = 28, sustainModEnv = 29,
        releaseModEnv = 30, keynumToModEnvHold = 31, keynumToModEnvDecay = 32, delayVolEnv = 33,
        attackVolEnv = 34, holdVolEnv = 35, decayVolEnv = 36, sustainVolEnv = 37, releaseVolEnv = 38,
        keynumToVolEnvHold = 39, keynumToVolEnvDecay = 40, instrument = 41, keyRange = 43, velRange = 44,
        startloopAddrsCoarseOffset = 45, keynum = 46, velocity = 47, initialAttenuation = 48,
        endloopAddrsCoarseOffset = 50, coarseTune = 51, fineTune = 52, sampleID = 53, sampleModes = 54,
        scaleTuning = 56, exclusiveClass = 57, overridingRootKey = 58, endOper = 60
    };
    inline constexpr int generatorCount = 61;
    const char* generatorName (int oper);
    // The value a generator has when no zone sets it.
    int16_t generatorDefault (int oper);
}

struct Sf2Generator
{
    uint16_t oper = 0;
    uint16_t amount = 0;    // signed for most generators, two bytes (low, high) for ranges
    int16_t signedAmount() const { return (int16_t) amount; }
    int low() const { return amount & 0xFF; }
    int high() const { return amount >> 8; }
};

// One modulator record (SoundFont 2.04 section 8.2): source and amount source as
// packed SFModulator words (index in bits 0-6, controller flag in bit 7, direction in
// bit 8, polarity in bit 9, curve type in bits 10-15), the destination generator, the
// amount and the output transform.
struct Sf2Modulator
{
    uint16_t source = 0;
    uint16_t destination = 0;
    int16_t amount = 0;
    uint16_t amountSource = 0;
    uint16_t transform = 0;
    // The same modulator in the format's sense: equal sources, destination and transform.
    bool sameKind (const Sf2Modulator& other) const
    {
        return source == other.source && destination == other.destination && amountSource == other.amountSource
               && transform == other.transform;
    }
};

struct Sf2Zone
{
    std::vector<Sf2Generator> generators;
    std::vector<Sf2Modulator> modulators;
    int modulatorCount = 0;
    const Sf2Generator* find (uint16_t oper) const;
};

struct Sf2Preset
{
    std::string name;
    int program = 0, bank = 0;
    std::vector<Sf2Zone> zones;       // a global zone, when present, comes first
    bool hasGlobalZone = false;
};

struct Sf2Instrument
{
    std::string name;
    std::vector<Sf2Zone> zones;
    bool hasGlobalZone = false;
};

struct Sf2Sample
{
    std::string name;
    uint32_t start = 0, end = 0, startLoop = 0, endLoop = 0, sampleRate = 0;
    uint8_t originalPitch = 60;
    int8_t pitchCorrection = 0;
    uint16_t sampleLink = 0, sampleType = 1;   // 1 mono, 2 right, 4 left, 8 linked; 0x10 Ogg Vorbis; 0x8000 ROM
    // Compressed samples (SoundFont 3): start and end are byte offsets of the sample's
    // Ogg Vorbis stream in "smpl", the loop points frames of the decoded sample.
    bool compressed() const { return (sampleType & 0x10) != 0; }
};

struct Sf2File
{
    std::string name;                        // INFO "INAM"
    std::vector<Sf2Preset> presets;          // without the terminal record
    std::vector<Sf2Instrument> instruments;  // without the terminal record
    std::vector<Sf2Sample> samples;          // without the terminal record
    std::vector<int16_t> sampleData;         // "smpl", in sample points (16-bit files)
    std::vector<uint8_t> compressedData;     // "smpl" as bytes, when a sample is compressed
    int versionMajor = 2;                    // INFO "ifil": 3 for compressed sample data
    bool has24BitData = false;               // an "sm24" chunk (ignored)
};

// `source` names the file in messages ("file: chunk pdta/pbag: what").
// Decodes a compressed sample's Ogg Vorbis stream (its first channel) into points;
// false with a message when its byte range lies outside "smpl" or does not decode.
bool decodeCompressedSample (const Sf2File& file, const Sf2Sample& sample, std::vector<int16_t>& points, std::string& error);

bool readSf2 (const uint8_t* bytes, size_t size, const std::string& source, Sf2File& file, std::string& error);

} // namespace hwimport
