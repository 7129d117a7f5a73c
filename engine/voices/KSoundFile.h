#pragma once
// Sample sources: the audio frames of a zone come either from a RIFF WAVE file on disk
// (KWaveFile) or from a sample block stored inside the instrument file
// (KEmbeddedSoundFile). Both deliver interleaved frames of one or two channels, as
// signed 16-bit integers (full scale 32768) or as floats (full scale 1.0).
//
// Thread notes: sources are opened and read on the loading thread, and read by the
// engine thread while it holds the instrument's lock; never on the audio thread.

#include "KseReader.h"
#include "KFile.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

static_assert (std::endian::native == std::endian::little, "sample data is read as little-endian");

class KSoundFile
{
public:
    virtual ~KSoundFile() = default;

    // WAV sources use the path only; embedded sources use the handle and offset only.
    virtual bool open (const std::string& path, KFile* handle, int64_t offset) = 0;
    virtual void reopen() = 0;
    virtual void close() = 0;
    // Writes this source as an embedded block (24-byte header, then the samples as
    // 16-bit integers for format 2 or floats for format 4). The player never writes
    // instrument files; instrument tools do. Returns false when the data could not be
    // read or written completely.
    virtual bool writeEmbedded (std::FILE* handle, int32_t format);
    // Frames are read from the current position; the results count whole frames.
    virtual int64_t readInt16 (int16_t* destination, int64_t frames) = 0;
    virtual int64_t readFloat (float* destination, int64_t frames) = 0;
    virtual void seek (int64_t frame) = 0;
    virtual bool isOpen() const = 0;
    virtual int32_t sampleRate() const = 0;
    virtual int32_t channels() const = 0;
    virtual int64_t frameCount() const = 0;
    virtual int64_t byteSize() const = 0;
    virtual int32_t bytesPerSample() const = 0;
    virtual std::string path() const = 0;
    // The part of the path after its last separator ("/" or "\"), kept in `name`; a
    // path without a separator leaves `name` as it was.
    virtual std::string fileName();
    virtual bool hasSamplerChunk() const { return false; }
    virtual bool hasLoop() const { return false; }
    virtual int64_t loopStart() const { return 0; }
    virtual int64_t loopEnd() const { return 0; }
    virtual uint8_t rootKey() const { return 0; }

    std::string name;
};

// Number of WAV files currently open in the process.
int openWaveFiles();

class KWaveFile : public KSoundFile
{
public:
    ~KWaveFile() override;

    // Parses the header: "RIFF"/"WAVE", then the chunks "fmt ", "data", "smpl",
    // "cue ", "inst" and any other, which are skipped. Refuses anything but integer PCM
    // of one or two channels and 8 to 32 bits, a "data" chunk before "fmt ", and a file
    // without sample frames. Chunk sizes that run past the end of the file are cut at
    // the end: the sample data a truncated file still holds is kept.
    bool open (const std::string& path, KFile* handle, int64_t offset) override;
    void reopen() override;
    void close() override;
    int64_t readInt16 (int16_t* destination, int64_t frames) override;
    int64_t readFloat (float* destination, int64_t frames) override;
    void seek (int64_t frame) override;
    bool isOpen() const override { return opened; }
    int32_t sampleRate() const override { return rate; }
    int32_t channels() const override { return channelCount; }
    int64_t frameCount() const override { return frames; }
    int64_t byteSize() const override { return (int64_t) riffSize; }
    int32_t bytesPerSample() const override { return sampleBytes; }
    std::string path() const override { return filePath; }
    bool hasSamplerChunk() const override { return samplerChunk; }
    bool hasLoop() const override { return loopFound; }
    int64_t loopStart() const override { return firstLoopStart; }
    int64_t loopEnd() const override { return firstLoopEnd; }
    uint8_t rootKey() const override { return unityNote; }

private:
    bool parse();
    template <typename Sample, typename Convert>
    int64_t readConverted (Sample* destination, int64_t frameWanted, Convert convert);

    std::unique_ptr<KFile> file;
    int64_t dataStart = 0;
    int32_t rate = 44100;
    int32_t channelCount = 2;
    bool opened = false, samplerChunk = false, loopFound = false;
    int32_t sampleBytes = 0;
    int64_t firstLoopStart = 0, firstLoopEnd = 0;
    uint64_t blockAlign = 0;
    uint64_t riffSize = 0;
    int64_t frames = 0;
    uint8_t unityNote = 0;
    std::string filePath;
    int64_t nextFrame = 0; // frame at the file position, to stop reads at the end of "data"
};

class KEmbeddedSoundFile : public KSoundFile
{
public:
    // Reads and checks the block header at `offset`: format 2 or 4, one or two
    // channels, at least one frame, and all frames inside the file.
    bool open (const std::string& path, KFile* handle, int64_t offset) override;
    void reopen() override {}
    void close() override {}
    int64_t readInt16 (int16_t* destination, int64_t frames) override;
    int64_t readFloat (float* destination, int64_t frames) override;
    void seek (int64_t frame) override;
    bool isOpen() const override { return opened; }
    int32_t sampleRate() const override { return rate; }
    int32_t channels() const override { return channelCount; }
    int64_t frameCount() const override { return frames; }
    int64_t byteSize() const override { return 24 + frames * channelCount * format; }
    int32_t bytesPerSample() const override { return format; }
    std::string path() const override { return name; }

    static constexpr int32_t headerBytes = kse::sampleBlockHeaderBytes;

private:
    KFile* file = nullptr; // the instrument file, borrowed
    int64_t headerOffset = 0;
    bool opened = false;
    int32_t format = 0, rate = 0, channelCount = 0;
    int64_t frames = 0;
    int64_t nextFrame = 0;
};
