// WAV and embedded sample sources: the chunk walk, every bit depth, malformed files.
#include "FileFixtures.h"
#include "KSoundFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>

using namespace fixtures;

namespace
{
// Returns null when open refuses the file, so each test can ASSERT_NE before using it. For plain
// WAV files the last two arguments are always null and zero here.
std::unique_ptr<KWaveFile> openWav (const std::string& path)
{
    auto wav = std::make_unique<KWaveFile>();
    if (! wav->open (path, nullptr, 0))
        return nullptr;
    return wav;
}
} // namespace

TEST (WaveFile, ConvertsEveryBitDepth)
{
    TempDir dir;
    struct Case
    {
        int bits;
        std::vector<int32_t> samples;
        std::vector<int16_t> asInt16;
        std::vector<float> asFloat;
    };
    // Each case gives the samples as written, what readInt16 must return and what readFloat must
    // return. In 8-bit, 255 minus 128 is 127, times 256 gives 32512, and 0 gives -128 times 256,
    // or -32768. For 24 and 32 bits the 16-bit value is the sample divided by 256 or 65536 toward
    // zero, so -255 gives 0 and 256 gives 1. The float is the sample over half the full range, for
    // example 256 over 8388608.
    const std::vector<Case> cases {
        // 8-bit is unsigned and centred on 128, both channels alike.
        { 8, { 128, 128, 0, 255, 255, 0 }, { 0, 0, -32768, 32512, 32512, -32768 }, { 0.0f, 0.0f, -1.0f, 127.0f / 128, 127.0f / 128, -1.0f } },
        { 16, { 0, -32768, 32767, 1 }, { 0, -32768, 32767, 1 }, { 0.0f, -1.0f, 32767.0f / 32768, 1.0f / 32768 } },
        // The most negative 24-bit sample is exactly -1.0 and -32768; toward zero below.
        { 24, { -8388608, 8388607, -255, 256 }, { -32768, 32767, 0, 1 }, { -1.0f, 8388607.0f / 8388608, -255.0f / 8388608, 256.0f / 8388608 } },
        { 32, { INT32_MIN, INT32_MAX, -65535, 65536 }, { -32768, 32767, 0, 1 }, { -1.0f, 1.0f, (float) (-65535.0 / 2147483648.0), (float) (65536.0 / 2147483648.0) } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bits);
        const std::string path = dir.file ("bits" + std::to_string (c.bits) + ".wav");
        writeWav (path, 2, c.bits, c.samples);
        auto wav = openWav (path);
        ASSERT_NE (wav, nullptr);
        EXPECT_EQ (wav->channels(), 2);
        // Bits are rounded up to whole bytes: 8 gives 1, 24 gives 3.
        EXPECT_EQ (wav->bytesPerSample(), (c.bits + 7) / 8);
        const int64_t frames = (int64_t) c.samples.size() / 2;
        ASSERT_EQ (wav->frameCount(), frames);
        // Two guard slots preset to 77 follow the samples, so a read that writes past the frames
        // it reports changes a guard.
        std::vector<int16_t> i16 (c.samples.size() + 2, 77);
        wav->seek (0);
        ASSERT_EQ (wav->readInt16 (i16.data(), frames + 5), frames); // stops at the end of "data"
        for (size_t i = 0; i < c.asInt16.size(); ++i)
            EXPECT_EQ (i16[i], c.asInt16[i]) << i;
        EXPECT_EQ (i16[c.samples.size()], 77);
        std::vector<float> f (c.samples.size());
        wav->seek (0);
        ASSERT_EQ (wav->readFloat (f.data(), frames), frames);
        for (size_t i = 0; i < c.asFloat.size(); ++i)
            EXPECT_FLOAT_EQ (f[i], c.asFloat[i]) << i;
    }
}

TEST (WaveFile, LongReadsPassThroughTheConversionBufferInPieces)
{
    TempDir dir;
    const int frames = 100000; // 600 000 bytes of 24-bit stereo: three pieces
    std::vector<int32_t> samples ((size_t) frames * 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = (int32_t) ((i * 7919) % 16777216) - 8388608;
    writeWav (dir.file ("long.wav"), 2, 24, samples);
    auto wav = openWav (dir.file ("long.wav"));
    ASSERT_NE (wav, nullptr);
    std::vector<float> f (samples.size());
    wav->seek (0);
    ASSERT_EQ (wav->readFloat (f.data(), frames), frames);
    // A 24-bit integer divided by 2^23 is exact in a float, so every 997th value and the last one
    // are compared for equality, not nearness.
    for (size_t i = 0; i < samples.size(); i += 997)
        ASSERT_EQ (f[i], (float) samples[i] / 8388608.0f) << i;
    ASSERT_EQ (f.back(), (float) samples.back() / 8388608.0f);
    // From the middle.
    wav->seek (frames - 3);
    std::vector<int16_t> tail (6);
    EXPECT_EQ (wav->readInt16 (tail.data(), 10), 3);
    EXPECT_EQ (tail[5], (int16_t) (samples.back() / 256));
}

TEST (WaveFile, ChunkWalk)
{
    TempDir dir;
    const auto data = pcmPayload (16, { 1, 2, 3, 4 });
    // "inst" of size 7 counts as 8 bytes: the walk still finds "smpl" and "data".
    std::vector<uint8_t> inst (8, 0);
    // The chunk's header gives size 7 while 8 bytes follow; the walk must land on the next header
    // after the pad byte.
    writeFile (dir.file ("inst7.wav"), wavBytes ({ { "fmt ", fmtPayload (1, 16) }, { "inst", inst, 7 },
                                                   { "smpl", smplPayload (64, {}) }, { "data", data } }));
    auto wav = openWav (dir.file ("inst7.wav"));
    ASSERT_NE (wav, nullptr);
    EXPECT_EQ (wav->frameCount(), 4);
    EXPECT_TRUE (wav->hasSamplerChunk());
    EXPECT_EQ (wav->rootKey(), 64);
    // Zero loops: a sampler chunk without a loop, the root key still taken.
    EXPECT_FALSE (wav->hasLoop());

    // Two loops: only the first counts. A "cue " chunk and an unknown chunk are skipped.
    Bytes cue;
    // A cue chunk holding a count of 1 and one 24-byte entry of zeros.
    cue.u32 (1).raw (std::vector<uint8_t> (24, 0).data(), 24);
    writeFile (dir.file ("loops.wav"),
               wavBytes ({ { "fmt ", fmtPayload (1, 16) }, { "cue ", cue.data }, { "LIST", { 'a', 'b', 'c', 'd' } },
                           { "smpl", smplPayload (61, { { 1, 3 }, { 0, 2 } }) }, { "data", data } }));
    wav = openWav (dir.file ("loops.wav"));
    ASSERT_NE (wav, nullptr);
    EXPECT_TRUE (wav->hasLoop());
    EXPECT_EQ (wav->loopStart(), 1);
    EXPECT_EQ (wav->loopEnd(), 3);
    EXPECT_EQ (wav->rootKey(), 61);

    // An odd chunk with the pad byte its writer added is still walked past.
    writeFile (dir.file ("pad.wav"), wavBytes ({ { "fmt ", fmtPayload (1, 16) }, { "note", { 'x', 'y', 'z', 0 }, 3 },
                                                 { "data", data } }));
    wav = openWav (dir.file ("pad.wav"));
    ASSERT_NE (wav, nullptr);
    EXPECT_EQ (wav->frameCount(), 4);

    // A "data" chunk longer than the file keeps the frames that are there.
    writeFile (dir.file ("short.wav"), wavBytes ({ { "fmt ", fmtPayload (1, 16) }, { "data", data, 4000 } }));
    // The announced 4000 bytes are cut to the 8 bytes actually present, which at 16-bit mono is 4
    // frames.
    wav = openWav (dir.file ("short.wav"));
    ASSERT_NE (wav, nullptr);
    EXPECT_EQ (wav->frameCount(), 4);

    // Open files are counted while open.
    const int before = openWaveFiles();
    wav->close();
    EXPECT_EQ (openWaveFiles(), before - 1);
    // reopen opens the same path again and gives the same frame count as before the close.
    wav->reopen();
    EXPECT_EQ (openWaveFiles(), before);
    EXPECT_EQ (wav->frameCount(), 4);
}

TEST (WaveFile, LoopPointsOutsideTheSample)
{
    TempDir dir;
    const auto data = pcmPayload (16, std::vector<int32_t> (100, 5)); // 100 frames
    struct Case
    {
        std::pair<int32_t, int32_t> loop;
        bool hasLoop;
        int64_t start, end;
    };
    // Points past the end are clamped to the last frame, 99 for 100 frames. A loop that is
    // reversed, negative or empty after clamping (99 to 200 becomes 99 to 99) is dropped, and
    // hasLoop is false.
    const std::vector<Case> cases {
        { { 10, 50 }, true, 10, 50 },
        { { 10, 100 }, true, 10, 99 },  // end equal to the length: the last frame
        { { 10, 5000 }, true, 10, 99 }, // past the end
        { { 50, 10 }, false, 0, 0 },    // reversed
        { { 99, 200 }, false, 0, 0 },   // empty once clamped
        { { -5, 20 }, false, 0, 0 },    // negative
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.loop.first) + ".." + std::to_string (c.loop.second));
        // Each case overwrites the same file, and each is opened by a fresh object.
        writeFile (dir.file ("l.wav"), wavBytes ({ { "fmt ", fmtPayload (1, 16) }, { "smpl", smplPayload (60, { c.loop }) }, { "data", data } }));
        auto wav = openWav (dir.file ("l.wav"));
        ASSERT_NE (wav, nullptr);
        EXPECT_EQ (wav->hasLoop(), c.hasLoop);
        if (c.hasLoop)
        {
            EXPECT_EQ (wav->loopStart(), c.start);
            EXPECT_EQ (wav->loopEnd(), c.end);
        }
    }
}

TEST (WaveFile, MalformedFilesAreRefusedOrCut)
{
    TempDir dir;
    const auto data = pcmPayload (16, { 1, 2, 3, 4 });
    const auto good = fmtPayload (1, 16);
    // A header tagged RIFX with size 4 and WAVE, then a file holding only the four bytes RIFF.
    Bytes notWave;
    notWave.tag ("RIFX").u32 (4).tag ("WAVE");
    Bytes tooShort;
    tooShort.tag ("RIFF");
    struct Case
    {
        std::string what;
        std::vector<uint8_t> bytes;
        bool opens;
        int64_t frames;
    };
    // Broken structure, format or sizes must be refused. A broken optional chunk, or a RIFF or
    // data size past the end, still opens with the 4 frames the data holds.
    std::vector<Case> cases {
        { "data before fmt", wavBytes ({ { "data", data }, { "fmt ", good } }), false, 0 },
        { "data without any fmt", wavBytes ({ { "data", data } }), false, 0 },
        { "zero block align", wavBytes ({ { "fmt ", fmtPayload (1, 16, 44100, 1, 0) }, { "data", data } }), false, 0 },
        { "block align not channels x bytes", wavBytes ({ { "fmt ", fmtPayload (1, 16, 44100, 1, 3) }, { "data", data } }), false, 0 },
        { "zero channels", wavBytes ({ { "fmt ", fmtPayload (0, 16, 44100, 1, 2) }, { "data", data } }), false, 0 },
        { "three channels", wavBytes ({ { "fmt ", fmtPayload (3, 16) }, { "data", data } }), false, 0 },
        { "zero bits", wavBytes ({ { "fmt ", fmtPayload (1, 0, 44100, 1, 1) }, { "data", data } }), false, 0 },
        { "four bits", wavBytes ({ { "fmt ", fmtPayload (1, 4, 44100, 1, 1) }, { "data", data } }), false, 0 },
        { "float format", wavBytes ({ { "fmt ", fmtPayload (1, 32, 44100, 3) }, { "data", data } }), false, 0 },
        { "extensible format", wavBytes ({ { "fmt ", fmtPayload (1, 16, 44100, 0xFFFE) }, { "data", data } }), false, 0 },
        { "fmt shorter than 16", wavBytes ({ { "fmt ", std::vector<uint8_t> (good.begin(), good.begin() + 10) }, { "data", data } }), false, 0 },
        { "no data", wavBytes ({ { "fmt ", good } }), false, 0 },
        { "empty data", wavBytes ({ { "fmt ", good }, { "data", {} } }), false, 0 },
        { "data smaller than a frame", wavBytes ({ { "fmt ", fmtPayload (2, 24) }, { "data", { 1, 2, 3 } } }), false, 0 },
        { "not RIFF", notWave.data, false, 0 },
        { "four bytes", tooShort.data, false, 0 },
        { "RIFF size 4", wavBytes ({ { "fmt ", good }, { "data", data } }, 4), false, 0 },
        { "chunk before data runs past the end", wavBytes ({ { "fmt ", good }, { "LIST", { 1, 2 }, 0x7FFFFFF0 }, { "data", data } }), false, 0 },
        // Sizes that would walk the chunk list backwards or in place forever.
        { "chunk size negative as signed", wavBytes ({ { "fmt ", good }, { "LIST", { 1, 2 }, 0xFFFFFFF8 }, { "data", data } }), false, 0 },
        { "odd chunk size whose pad wraps 32 bits to zero", wavBytes ({ { "fmt ", good }, { "LIST", { 1, 2 }, 0xFFFFFFFF }, { "data", data } }), false, 0 },
        { "smpl loop count past its chunk", wavBytes ({ { "fmt ", good }, { "smpl", smplPayload (60, {}, 1000000) }, { "data", data } }), true, 4 },
        { "smpl cut short", wavBytes ({ { "fmt ", good }, { "smpl", { 1, 2, 3 } }, { "data", data } }), true, 4 },
        { "huge cue count", wavBytes ({ { "fmt ", good }, { "cue ", Bytes().u32 (0xFFFFFFFF).data }, { "data", data } }), true, 4 },
        { "RIFF size past the end", wavBytes ({ { "fmt ", good }, { "data", data } }, 0xFFFFFFF0), true, 4 },
        // A data chunk of more than 4 GB cannot give its size in 32 bits; writers put
        // 0xFFFFFFFF there. Only what the file holds is read.
        { "data over 4 GB announced as 0xFFFFFFFF, past the end", wavBytes ({ { "fmt ", good }, { "data", data, 0xFFFFFFFF } }), true, 4 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        writeFile (dir.file ("bad.wav"), c.bytes);
        // The count must rise by one only when open succeeds, so a refused file must not stay
        // counted as open.
        const int before = openWaveFiles();
        KWaveFile wav;
        EXPECT_EQ (wav.open (dir.file ("bad.wav"), nullptr, 0), c.opens);
        EXPECT_EQ (wav.isOpen(), c.opens);
        EXPECT_EQ (openWaveFiles(), before + (c.opens ? 1 : 0));
        if (c.opens)
            EXPECT_EQ (wav.frameCount(), c.frames);
        std::vector<int16_t> out (8);
        // readInt16 returns 0 on a refused file and the 4 frames present on an opened one.
        EXPECT_EQ (wav.readInt16 (out.data(), 4), c.frames);
    }
    KWaveFile missing;
    EXPECT_FALSE (missing.open (dir.file ("nothing.wav"), nullptr, 0));
    EXPECT_FALSE (missing.open (dir.path.string(), nullptr, 0)); // a folder
    // A FIFO named as a sample is refused at once rather than blocking the loader
    // until something writes to it.
    ASSERT_EQ (mkfifo (dir.file ("pipe.wav").c_str(), 0600), 0);
    // Neither the missing file, the folder nor the pipe leaves the object readable: reading from
    // it yields zero frames.
    EXPECT_FALSE (missing.open (dir.file ("pipe.wav"), nullptr, 0));
    int16_t sample = 0;
    EXPECT_EQ (missing.readInt16 (&sample, 1), 0);
}

TEST (SoundFile, FileNameTakesEitherSeparator)
{
    KEmbeddedSoundFile source;
    source.name = "keep";
    EXPECT_EQ (source.fileName(), "keep"); // path() of an embedded source is its name
    TempDir dir;
    writeWav (dir.file ("a.wav"), 1, 16, { 1 });
    KWaveFile wav;
    ASSERT_TRUE (wav.open (dir.file ("a.wav"), nullptr, 0));
    // Only the last component of the temporary folder path is returned.
    EXPECT_EQ (wav.fileName(), "a.wav");
}

// ------------------------------------------------------------------------------------
TEST (EmbeddedSoundFile, ReadsBlocksAndRefusesBadHeaders)
{
    TempDir dir;
    Bytes file;
    // Four filler bytes, so the first block starts at offset 4, not at the start of the file.
    file.tag ("pad!");
    // Format 2, stereo, 3 frames.
    file.i32 (2).i32 (22050).i32 (2).u32 (0).i64 (3);
    for (int16_t s : { 0, 16384, -32768, 32767, 1, -1 })
        file.i16 (s);
    // Each block is a 24-byte header followed by its frames: format, rate and channels as 32-bit
    // fields, a zero word, then a 64-bit frame count. A block's offset is the file size before it
    // is appended.
    const size_t floatBlock = file.size();
    // A format 4 block holds float values: mono, 2 frames.
    file.i32 (4).i32 (48000).i32 (1).u32 (0).i64 (2).value (0.25f).value (-0.5f);
    // The next blocks are refused by open: format 3, three channels, a count of 1000 frames with
    // one present, and a negative count.
    const size_t badFormat = file.size();
    file.i32 (3).i32 (48000).i32 (1).u32 (0).i64 (1).i16 (0);
    const size_t badChannels = file.size();
    file.i32 (2).i32 (48000).i32 (3).u32 (0).i64 (1).i16 (0).i16 (0).i16 (0);
    const size_t overrun = file.size();
    file.i32 (2).i32 (48000).i32 (1).u32 (0).i64 (1000).i16 (0);
    const size_t negative = file.size();
    file.i32 (2).i32 (48000).i32 (1).u32 (0).i64 (-4);
    writeFile (dir.file ("blocks.bin"), file.data);
    auto handle = KFile::open (dir.file ("blocks.bin"));
    ASSERT_NE (handle, nullptr);

    KEmbeddedSoundFile a;
    ASSERT_TRUE (a.open ({}, handle.get(), 4));
    EXPECT_EQ (a.sampleRate(), 22050);
    EXPECT_EQ (a.channels(), 2);
    EXPECT_EQ (a.frameCount(), 3);
    // The 24-byte header plus 3 frames of 2 channels at 2 bytes each: 36.
    EXPECT_EQ (a.byteSize(), 24 + 12);
    std::vector<float> f (6);
    a.seek (0);
    ASSERT_EQ (a.readFloat (f.data(), 3), 3);
    // 16384 over 32768 is 0.5, and -32768 gives -1.0.
    EXPECT_EQ (f[1], 0.5f);
    EXPECT_EQ (f[2], -1.0f);
    std::vector<int16_t> i (6);
    a.seek (1);
    // From frame 1 only frames 1 and 2 remain, so a request for 10 gives 2. i[0] is frame 1's left
    // sample.
    ASSERT_EQ (a.readInt16 (i.data(), 10), 2); // stops at the block's end
    EXPECT_EQ (i[0], -32768);

    KEmbeddedSoundFile b;
    ASSERT_TRUE (b.open ({}, handle.get(), (int64_t) floatBlock));
    b.seek (0);
    EXPECT_EQ (b.readInt16 (i.data(), 2), 0); // a float block has no 16-bit frames
    b.seek (0);
    ASSERT_EQ (b.readFloat (f.data(), 2), 2);
    EXPECT_EQ (f[0], 0.25f);
    EXPECT_EQ (f[1], -0.5f);

    // Each bad header must fail to open and leave the object reading zero frames.
    for (size_t bad : { badFormat, badChannels, overrun, negative })
    {
        KEmbeddedSoundFile c;
        EXPECT_FALSE (c.open ({}, handle.get(), (int64_t) bad)) << bad;
        EXPECT_EQ (c.readFloat (f.data(), 1), 0);
    }
    KEmbeddedSoundFile none;
    // A null file handle is refused.
    EXPECT_FALSE (none.open ({}, nullptr, 0));
    EXPECT_FALSE (none.open ({}, handle.get(), (int64_t) file.size() - 4)); // header past the end
}

TEST (SoundFile, WriteEmbeddedProducesABlockThatReadsBack)
{
    TempDir dir;
    writeWav (dir.file ("src.wav"), 2, 24, { 8388607, -8388608, 256, -256, 0, 4096 });
    KWaveFile wav;
    ASSERT_TRUE (wav.open (dir.file ("src.wav"), nullptr, 0));
    wav.close(); // writeEmbedded reopens a closed source and closes it again
    // The format is the bytes per sample in the block: 2 gives 16-bit values, 4 gives floats.
    for (int32_t format : { 2, 4 })
    {
        SCOPED_TRACE (format);
        const std::string blockPath = dir.file ("block" + std::to_string (format));
        std::FILE* out = std::fopen (blockPath.c_str(), "wb");
        ASSERT_TRUE (wav.writeEmbedded (out, format));
        std::fclose (out);
        EXPECT_FALSE (wav.isOpen());
        auto handle = KFile::open (blockPath);
        ASSERT_NE (handle, nullptr);
        // 24 header bytes plus 3 frames of 2 channels at format bytes each: 36 for format 2, 48
        // for format 4.
        EXPECT_EQ (handle->size(), 24 + 3 * 2 * format);
        KEmbeddedSoundFile block;
        ASSERT_TRUE (block.open ({}, handle.get(), 0));
        EXPECT_EQ (block.frameCount(), 3);
        EXPECT_EQ (block.channels(), 2);
        EXPECT_EQ (block.sampleRate(), 44100);
        std::vector<float> f (6);
        block.seek (0);
        ASSERT_EQ (block.readFloat (f.data(), 3), 3);
        if (format == 2)
        {
            // Sixteen bits keep the 24-bit sample divided by 256: 8388607 gives 32767, -8388608
            // gives -32768 and 256 gives 1.
            EXPECT_EQ (f[0], 32767.0f / 32768.0f);
            EXPECT_EQ (f[1], -1.0f);
            EXPECT_EQ (f[2], 1.0f / 32768.0f);
        }
        else
        {
            // Format 4 keeps full 24-bit precision: each sample over 8388608, exact in a float.
            EXPECT_EQ (f[0], 8388607.0f / 8388608.0f);
            EXPECT_EQ (f[5], 4096.0f / 8388608.0f);
        }
    }
    // A null output stream is refused.
    EXPECT_FALSE (wav.writeEmbedded (nullptr, 2));
}
