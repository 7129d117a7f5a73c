/*
 * Tests the WAV writer at the byte level: where encodeWav places every chunk, how each supported
 * sample format is encoded, and the pad byte after odd data. Hand-built files from RiffBuilder
 * feed readWav with unusual layouts, an extensible format header, data before fmt and an oversized
 * data size. The reader is also checked to round-trip what the writer produced and to refuse
 * malformed files with messages that begin with the file's path. Offsets are read with the
 * TestSupport helpers, so each expected number follows from the chunk sizes before it.
 */
#include "WavReader.h"
#include "WavWriter.h"
#include "TestSupport.h"

#include <cmath>

using namespace kse;
using namespace kse::test;

TEST (WavWriter, NormalFileChunkLayout)
{
    WavExtras extras;
    WavSampler smpl;
    smpl.midiUnityNote = 69;
    // Per the checks below, the third and fourth values of each loop become its start and end.
    smpl.loops = { { 1, 0, 1, 2, 0, 0 }, { 2, 0, 0, 1, 0, 0 } };
    extras.sampler = smpl;
    extras.cuePoints = std::vector<WavCuePoint> { { 7, 1, "data", 0, 0, 1 } };
    extras.instrument = WavInstrument {};
    // Six samples over two channels make 3 frames, which is 12 bytes at 16 bits.
    const std::vector<float> frames { 0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 0.25f }; // 3 stereo frames
    const auto b = encodeWav (frames, 2, 44100, { 16, false }, extras);

    EXPECT_EQ (rdId (b, 0), "RIFF");
    // The RIFF size counts everything after its own id and size field.
    EXPECT_EQ (rd32 (b, 4), b.size() - 8);
    EXPECT_EQ (rdId (b, 8), "WAVE");
    // "fmt " at 12: 16 bytes of PCM format.
    EXPECT_EQ (rdId (b, 12), "fmt ");
    EXPECT_EQ (rd32 (b, 16), 16u);
    EXPECT_EQ (rd16 (b, 20), 1);          // format tag
    EXPECT_EQ (rd16 (b, 22), 2);          // channels
    EXPECT_EQ (rd32 (b, 24), 44100u);     // sample rate
    // 44100 samples per second times a 4-byte block (2 channels of 2 bytes each).
    EXPECT_EQ (rd32 (b, 28), 44100u * 4); // bytes per second
    EXPECT_EQ (rd16 (b, 32), 4);          // block align
    EXPECT_EQ (rd16 (b, 34), 16);         // bits
    // "cue " at 36: count and one 24-byte point.
    EXPECT_EQ (rdId (b, 36), "cue ");
    // 4 bytes of count plus one 24-byte point, so the next chunk starts at 36 + 8 + 28 = 72.
    EXPECT_EQ (rd32 (b, 40), 28u);
    EXPECT_EQ (rd32 (b, 44), 1u);
    EXPECT_EQ (rd32 (b, 48), 7u);
    EXPECT_EQ (rdId (b, 56), "data");
    // "smpl" at 72: 36 bytes of header and two 24-byte loops.
    EXPECT_EQ (rdId (b, 72), "smpl");
    // The payload starts at 80 and is 84 bytes long, so "inst" follows at 164.
    EXPECT_EQ (rd32 (b, 76), 36u + 48u);
    // The sample period in nanoseconds, truncated: 1e9 / 44100 = 22675.
    EXPECT_EQ (rd32 (b, 80 + 8), 1000000000u / 44100u); // sample period
    EXPECT_EQ (rd32 (b, 80 + 12), 69u);                  // unity note
    EXPECT_EQ (rd32 (b, 80 + 28), 2u);                   // loop count
    // Loop records start 36 bytes into the payload and are 24 bytes each, so the second loop sits
    // at 60; start is at +8 and end at +12 within a loop.
    EXPECT_EQ (rd32 (b, 80 + 36 + 8), 1u);               // first loop start
    EXPECT_EQ (rd32 (b, 80 + 36 + 12), 2u);              // first loop end
    EXPECT_EQ (rd32 (b, 80 + 60 + 12), 1u);              // second loop end
    // "inst" at 164: 7 bytes and a pad byte.
    EXPECT_EQ (rdId (b, 164), "inst");
    EXPECT_EQ (rd32 (b, 168), 7u);
    EXPECT_EQ (b[172], 60);
    EXPECT_EQ (b[178], 127);
    // The odd 7-byte payload gets a zero pad byte, so "data" starts at the even offset 180.
    EXPECT_EQ (b[179], 0);
    // "data" last at 180.
    EXPECT_EQ (rdId (b, 180), "data");
    EXPECT_EQ (rd32 (b, 184), 12u);
    EXPECT_EQ ((int16_t) rd16 (b, 188), 0);
    // 0.5 scales to 16384 (0.5 × 32768); 1.0 clips to 32767 and -1.0 gives -32768.
    EXPECT_EQ ((int16_t) rd16 (b, 190), 16384);
    EXPECT_EQ ((int16_t) rd16 (b, 192), -16384);
    EXPECT_EQ ((int16_t) rd16 (b, 194), 32767);
    EXPECT_EQ ((int16_t) rd16 (b, 196), -32768);
    EXPECT_EQ (b.size(), 200u);
}

TEST (WavWriter, SampleEncodingOfEveryFormat)
{
    const std::vector<float> values { -1.0f, -0.5f, 0.0f, 0.5f, 1.0f };
    struct Case { WavFormat format; uint16_t tag; std::vector<uint8_t> data; };
    // 8-bit is unsigned around 128 (-1 gives 0, 0.5 gives 192), wider integers are signed
    // little-endian, and the float case carries the IEEE bit patterns of the same five values.
    const std::vector<Case> cases {
        { { 8, false }, 1, { 0, 64, 128, 192, 255 } },
        { { 16, false }, 1, { 0x00, 0x80, 0x00, 0xC0, 0, 0, 0x00, 0x40, 0xFF, 0x7F } },
        { { 24, false }, 1, { 0, 0, 0x80, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0x40, 0xFF, 0xFF, 0x7F } },
        { { 32, false }, 1, { 0, 0, 0, 0x80, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0xFF, 0xFF, 0xFF, 0x7F } },
        { { 32, true }, 3, { 0, 0, 0x80, 0xBF, 0, 0, 0, 0xBF, 0, 0, 0, 0, 0, 0, 0, 0x3F, 0, 0, 0x80, 0x3F } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.format.bitsPerSample) + (c.format.isFloat ? " float" : " int"));
        // Without extras, "data" directly follows the 16-byte fmt chunk, so its samples begin at
        // 44.
        const auto b = encodeWav (values, 1, 8000, c.format);
        EXPECT_EQ (rd16 (b, 20), c.tag);
        // For mono, the block align equals bytes per sample.
        EXPECT_EQ (rd16 (b, 32), c.format.bitsPerSample / 8);
        EXPECT_EQ (rd16 (b, 34), c.format.bitsPerSample);
        EXPECT_EQ (rdId (b, 36), "data");
        ASSERT_EQ (rd32 (b, 40), c.data.size());
        EXPECT_EQ (slice (b, 44, c.data.size()), c.data);
    }
}

TEST (WavWriter, OddDataGetsItsPadByte)
{
    const auto b = encodeWav ({ 0.0f, 0.0f, 0.0f }, 1, 8000, { 8, false });
    // The size field keeps the true 3 bytes, while the file gains a zero pad and the RIFF size
    // includes it.
    EXPECT_EQ (rd32 (b, 40), 3u);
    EXPECT_EQ (b.size(), 44u + 3 + 1);
    EXPECT_EQ (b.back(), 0);
    EXPECT_EQ (rd32 (b, 4), b.size() - 8);
}

TEST (WavWriter, ChunkBuilderMakesOddLayouts)
{
    RiffBuilder riff;
    // The data chunk claims 1000 bytes but carries 3 with no pad, so "inst" starts at 20 + 3 = 23;
    // its 7 bytes end at 37 unpadded, putting fmt at 38 and its payload at 46.
    riff.chunk ("data", { 1, 2, 3 }, { .sizeField = 1000, .padOdd = false }) // size past the end, no pad
        .chunk ("inst", { 1, 2, 3, 4, 5, 6, 7 }, { .sizeField = std::nullopt, .padOdd = false })
        .chunk ("fmt ", fmtPayload (1, 3, 8000, 16, 0))
        .raw ({ 'J', 'U', 'N', 'K' });
    // The argument is written as the RIFF size field in place of the computed size.
    const auto b = riff.build (7u);
    EXPECT_EQ (rd32 (b, 4), 7u);
    EXPECT_EQ (rdId (b, 12), "data");
    EXPECT_EQ (rd32 (b, 16), 1000u);
    EXPECT_EQ (slice (b, 20, 3), (std::vector<uint8_t> { 1, 2, 3 }));
    EXPECT_EQ (rdId (b, 23), "inst");
    EXPECT_EQ (rd32 (b, 27), 7u);
    EXPECT_EQ (rdId (b, 38), "fmt ");
    EXPECT_EQ (rd16 (b, 46 + 2), 3);  // three channels
    // The fmt payload ends at 61, so the raw bytes land at 62 and the file is 66 bytes.
    EXPECT_EQ (rd16 (b, 46 + 12), 0); // zero block align
    EXPECT_EQ (rdId (b, 62), "JUNK");
    EXPECT_EQ (b.size(), 66u);
}

TEST (WavReader, ReadsWhatTheWriterWrote)
{
    ScratchDir dir;
    std::vector<float> frames;
    for (int i = 0; i < 64; ++i)
        frames.push_back ((float) std::sin (i * 0.3) * 0.9f);
    for (const WavFormat format : { WavFormat { 8, false }, WavFormat { 16, false }, WavFormat { 24, false },
                                    WavFormat { 32, false }, WavFormat { 32, true } })
    {
        SCOPED_TRACE (std::to_string (format.bitsPerSample) + (format.isFloat ? " float" : " int"));
        WavExtras extras;
        WavSampler smpl;
        // 64 interleaved samples over two channels make the 32 frames checked below.
        smpl.midiUnityNote = 0x145; // only the low byte is the key
        smpl.loops = { { 0, 0, 4, 20, 0, 0 } };
        extras.sampler = smpl;
        extras.instrument = WavInstrument {};
        const auto path = (dir / "s.wav").string();
        std::string error;
        ASSERT_TRUE (writeWav (path, frames, 2, 32000, format, extras, error)) << error;
        WavInfo info;
        ASSERT_TRUE (readWav (path, info, error)) << error;
        EXPECT_EQ (info.channels, 2);
        EXPECT_EQ (info.sampleRate, 32000);
        EXPECT_EQ (info.frames, 32);
        EXPECT_EQ (info.isFloat, format.isFloat);
        EXPECT_TRUE (info.hasSampler);
        EXPECT_EQ (info.rootKey, 0x45);
        EXPECT_TRUE (info.hasLoop);
        EXPECT_EQ (info.loopStart, 4);
        EXPECT_EQ (info.loopEnd, 20);
        ASSERT_EQ (info.samples.size(), frames.size());
        // Integer formats may be off by half a quantization step, for example 1/65536 at 16 bits,
        // plus a little float slack; float data must match almost exactly.
        const float step = format.isFloat ? 0.0f : 1.0f / (float) (1 << (format.bitsPerSample - 1));
        for (size_t i = 0; i < frames.size(); ++i)
            EXPECT_NEAR (info.samples[i], frames[i], step * 0.5f + 1e-7f);
    }
}

TEST (WavReader, ExtensibleAndDataBeforeFmt)
{
    ScratchDir dir;
    std::vector<uint8_t> ext = fmtPayload (0xFFFE, 1, 8000, 24);
    // The 22 appended bytes after cbSize (the standard extensible layout) are a 2-byte valid-bits
    // field, a 4-byte channel mask and a 16-byte sub-format GUID.
    ext.insert (ext.end(), { 22, 0, 24, 0, 4, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71 });
    ext[24] = 1; // sub-format GUID starts at payload offset 24: integer PCM
    // data is placed before fmt, so the reader must not depend on chunk order.
    const auto b = RiffBuilder().chunk ("data", pcmBytes ({ -1.0f, 0.5f }, { 24, false })).chunk ("fmt ", ext).build();
    writeText (dir / "e.wav", std::string (b.begin(), b.end()));
    WavInfo info;
    std::string error;
    ASSERT_TRUE (readWav ((dir / "e.wav").string(), info, error)) << error;
    EXPECT_EQ (info.declaredFormatTag, 0xFFFE);
    // The declared tag 0xFFFE is kept and makes the file not plain PCM, even with an integer PCM
    // sub-format.
    EXPECT_FALSE (info.isPlainPcm());
    ASSERT_EQ (info.samples.size(), 2u);
    EXPECT_EQ (info.samples[0], -1.0f);
    EXPECT_EQ (info.samples[1], 0.5f);
}

TEST (WavReader, RefusesWhatItCannotRead)
{
    ScratchDir dir;
    const auto pcm = pcmBytes ({ 0.1f, 0.2f }, { 16, false });
    struct Case { const char* label; std::vector<uint8_t> bytes; const char* message; };
    const std::vector<Case> cases {
        { "not RIFF", { 'R', 'I', 'F', 'X', 4, 0, 0, 0, 'W', 'A', 'V', 'E' }, "not a RIFF WAVE" },
        { "no fmt", RiffBuilder().chunk ("data", pcm).build(), "no \"fmt \"" },
        { "no data", RiffBuilder().chunk ("fmt ", fmtPayload (1, 1, 8000, 16)).build(), "no \"data\"" },
        { "tag 2", RiffBuilder().chunk ("fmt ", fmtPayload (2, 1, 8000, 16)).chunk ("data", pcm).build(), "format tag 2" },
        { "12 bits", RiffBuilder().chunk ("fmt ", fmtPayload (1, 1, 8000, 12, 2)).chunk ("data", pcm).build(), "12-bit integer" },
        { "zero channels", RiffBuilder().chunk ("fmt ", fmtPayload (1, 0, 8000, 16)).chunk ("data", pcm).build(), "zero channels" },
        { "small block align", RiffBuilder().chunk ("fmt ", fmtPayload (1, 2, 8000, 16, 2)).chunk ("data", pcm).build(), "block align 2" },
        { "short fmt", RiffBuilder().chunk ("fmt ", { 1, 0, 1, 0 }).chunk ("data", pcm).build(), "shorter than 16" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        const auto path = dir / "bad.wav";
        writeText (path, std::string (c.bytes.begin(), c.bytes.end()));
        WavInfo info;
        std::string error;
        EXPECT_FALSE (readWav (path.string(), info, error));
        EXPECT_NE (error.find (c.message), std::string::npos) << error;
        // rfind at position 0 finds the path only at the very start of the message.
        EXPECT_EQ (error.rfind (path.string(), 0), 0u) << "the message names the file";
    }
    WavInfo info;
    std::string error;
    EXPECT_FALSE (readWav ((dir / "absent.wav").string(), info, error));
    EXPECT_NE (error.find ("cannot open"), std::string::npos);
}

TEST (WavReader, DataSizePastTheEndIsCutToTheFile)
{
    ScratchDir dir;
    const auto b = RiffBuilder()
                       .chunk ("fmt ", fmtPayload (1, 1, 8000, 16))
                       .chunk ("data", pcmBytes ({ 0.5f, 0.5f, 0.5f }, { 16, false }), { .sizeField = 0x7FFFFFF0u, .padOdd = true })
                       .build();
    writeText (dir / "t.wav", std::string (b.begin(), b.end()));
    WavInfo info;
    std::string error;
    ASSERT_TRUE (readWav ((dir / "t.wav").string(), info, error)) << error;
    EXPECT_EQ (info.frames, 3);
    EXPECT_EQ (info.samples, (std::vector<float> { 0.5f, 0.5f, 0.5f }));
}
