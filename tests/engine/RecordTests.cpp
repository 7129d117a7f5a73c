// The instrument record is a file format: its layout and the bytes of a new
// instrument's record are pinned here independently of the struct declaration.

#include "KInstrument.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <sstream>
#include <vector>

namespace
{
// The bytes a new instrument's record must hold, written field by field at the
// offsets of the file layout (little-endian, as the engine only runs on x86-64).
std::array<uint8_t, 592> expectedDefaultRecordBytes()
{
    // Zero-initialised, so every offset not written below must also be zero in a new record. This
    // includes the gaps at 36 to 59, 72 to 79, 84 to 103, 108 to 111, 124 to 139, 144 to 147, 156
    // to 159 and 172 to 175, and everything from 192 up to 591.
    std::array<uint8_t, 592> bytes {};
    // Each helper copies the value's four object bytes with memcpy rather than storing through a
    // cast pointer, so no alignment or aliasing rule is broken at offsets the compiler knows
    // nothing about.
    auto putInt = [&] (size_t offset, int32_t v) { std::memcpy (bytes.data() + offset, &v, 4); };
    auto putFloat = [&] (size_t offset, float v) { std::memcpy (bytes.data() + offset, &v, 4); };

    putInt (0, 44100);  // preloadFrames
    putInt (4, 44100);  // storedPreloadFrames
    putInt (8, 1);      // sixteenBit
    putInt (12, 1);     // storedSixteenBit
    putInt (16, 1);     // diskStreaming
    putInt (20, 1);     // storedDiskStreaming
    putInt (24, 32);    // polyphony
    putInt (28, 32);    // storedPolyphony
    putInt (32, 2);     // interpolation High
    putInt (60, 1);     // lfoTarget Pitch
    putInt (64, 1);     // lfoDepthSource Mod Wheel
    putFloat (68, 3.0f);  // lfoRate
    putInt (80, -48);     // velocityFloorDb
    putInt (104, 1);      // clipOutput
    putFloat (112, 1.0f); // distortionDrive
    // Floats such as 0.7f are compared by exact bit pattern, so the default must be the float
    // nearest the literal itself, not a value computed to nearly the same.
    putFloat (116, 0.7f); // distortionGain
    putFloat (120, 0.5f); // distortionMix
    putFloat (140, 0.25f); // delayTime
    putFloat (148, 0.01f); // delayFeedback
    putFloat (152, 0.5f);  // delayMix
    putFloat (160, 0.5f);  // chorusFrequency
    putFloat (164, 0.5f);  // chorusMod
    putFloat (168, 0.5f);  // chorusMix
    putFloat (176, 0.6f);  // reverbSize
    putFloat (180, 1.0f);  // reverbDamping
    putFloat (184, 0.7f);  // reverbWidth
    putFloat (188, 0.5f);  // reverbMix
    return bytes;
}
} // namespace

TEST (InstrumentRecord, NewInstrumentRecordIsByteExact)
{
    // A default-constructed instrument: its record is compared byte by byte as it stands, so any
    // padding inside the struct would also have to come out zero.
    KInstrument instrument;
    const auto expected = expectedDefaultRecordBytes();
    // ASSERT stops the test when the sizes differ, before the byte loop could read past the end of
    // either buffer.
    ASSERT_EQ (sizeof (instrument.record), expected.size());
    // Reading any object through an unsigned byte pointer is allowed. The loop stops at the first
    // mismatch and names its offset.
    const auto* actual = reinterpret_cast<const uint8_t*> (&instrument.record);
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ (actual[i], expected[i]) << "record byte " << i;
}

TEST (InstrumentRecord, FieldsSitAtTheirFileOffsets)
{
    // Writing through each field must land on the file offset: catches a field that
    // was moved, resized or retyped even if the struct keeps its total size.
    struct Case { const char* field; size_t offset; void (*write) (KInstrumentRecord&); };
    // Each case writes 0x11223344 into one field of a zeroed record. On little-endian its low byte
    // 0x44 must land at the field's offset and 0x11 three bytes later. glideTime gets the same
    // pattern as raw bytes so its type does not matter.
    const Case cases[] = {
        { "preloadFrames", 0, [] (KInstrumentRecord& r) { r.preloadFrames = 0x11223344; } },
        { "polyphony", 24, [] (KInstrumentRecord& r) { r.polyphony = 0x11223344; } },
        { "glideTime", 44, [] (KInstrumentRecord& r) { std::memcpy (&r.glideTime, "\x44\x33\x22\x11", 4); } },
        { "velocityTopCutDb", 84, [] (KInstrumentRecord& r) { r.velocityTopCutDb = 0x11223344; } },
        { "filterType", 92, [] (KInstrumentRecord& r) { r.filterType = 0x11223344; } },
        { "themeColour", 100, [] (KInstrumentRecord& r) { r.themeColour = 0x11223344u; } },
        { "fixedVelocity", 124, [] (KInstrumentRecord& r) { r.fixedVelocity = 0x11223344; } },
        { "delaySyncRight", 132, [] (KInstrumentRecord& r) { r.delaySyncRight = 0x11223344; } },
        { "delaySyncLeft", 144, [] (KInstrumentRecord& r) { r.delaySyncLeft = 0x11223344; } },
        { "reverbEnable", 172, [] (KInstrumentRecord& r) { r.reverbEnable = 0x11223344; } },
    };
    for (const auto& c : cases)
    {
        KInstrumentRecord record;
        // memset zeroes the padding bytes as well, so the nonzero count below can only see the
        // bytes of the one field written.
        std::memset (&record, 0, sizeof (record));
        c.write (record);
        const auto* bytes = reinterpret_cast<const uint8_t*> (&record);
        EXPECT_EQ (bytes[c.offset], 0x44) << c.field;
        EXPECT_EQ (bytes[c.offset + 3], 0x11) << c.field;
        // Every byte of 0x11223344 is nonzero, so exactly four nonzero bytes means the whole
        // pattern landed and nothing else was touched. A narrower field would keep only part of
        // it.
        int nonZero = 0;
        for (size_t i = 0; i < sizeof (record); ++i)
            nonZero += bytes[i] != 0;
        EXPECT_EQ (nonZero, 4) << c.field;
    }
    // The group and zone records are pinned only by their total size here, not field by field.
    EXPECT_EQ (sizeof (KGroupRecord), 580u);
    EXPECT_EQ (sizeof (KZoneRecord), 608u);
}

TEST (InstrumentRecord, DefaultLayoutIsThirteenLinesOf1036Bytes)
{
    // The size check counts every byte of the text, so any change in spacing, attribute order or
    // quoting fails, even where the spot checks below pass.
    const std::string layout = KInstrument::defaultLayoutXml();
    EXPECT_EQ (layout.size(), 1036u);
    EXPECT_NE (layout.back(), '\n');

    std::vector<std::string> lines;
    std::istringstream in (layout);
    // getline splits on '\n' only, so a '\r' would stay at the end of a line. The last check rules
    // that out for the whole text.
    for (std::string line; std::getline (in, line);)
        lines.push_back (line);
    ASSERT_EQ (lines.size(), 13u);
    EXPECT_EQ (lines[0], "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    EXPECT_EQ (lines[1], "<player width=\"593\" height=\"242\">");
    EXPECT_EQ (lines[2], "<images/>");
    EXPECT_EQ (lines[5], "<keyboard x=\"9\" y=\"180\" width=\"574\" height=\"60\" 4=\"36,95\"/>");
    EXPECT_EQ (lines[10], "<knob x=\"393\" y=\"124\" width=\"40\" height=\"40\" 2=\"2\" 16782198=\"66dfc4c4\" 16782197=\"7fdadadc\"/>");
    // The adjacent literals join into one string: the last line holds several elements with no
    // line break between them, ending with the closing player tag.
    EXPECT_EQ (lines[12], "<button x=\"471\" y=\"82\" width=\"24\" height=\"22\" 2=\"9\" 1=\"0\"/>"
                          "<meter x=\"479\" y=\"67\" width=\"2\" height=\"14\" 2=\"1\"/>"
                          "<meter x=\"485\" y=\"67\" width=\"2\" height=\"14\" 2=\"2\"/></player>");
    EXPECT_EQ (layout.find ('\r'), std::string::npos);
}

TEST (InstrumentRecord, NewInstrumentState)
{
    KInstrument instrument;
    EXPECT_EQ (instrument.name, "Untitled");
    EXPECT_EQ (instrument.vendor, "Quorvanta");
    EXPECT_EQ (instrument.layoutXml, KInstrument::defaultLayoutXml());
    EXPECT_TRUE (instrument.panelImage.empty());
    EXPECT_TRUE (instrument.extraText.empty());
    EXPECT_EQ (instrument.voices.size(), 32u);
    // voicePool starts as raw pointers to the voices that voices owns, in the same order and one
    // each.
    ASSERT_EQ (instrument.voicePool.size(), 32u);
    for (size_t i = 0; i < instrument.voices.size(); ++i)
        EXPECT_EQ (instrument.voicePool[i], instrument.voices[i].get());
    for (auto velocity : instrument.noteVelocity)
        EXPECT_EQ (velocity, 127);
    for (const auto& value : instrument.controllers)
        EXPECT_EQ (value.load(), 0);
    EXPECT_EQ (instrument.program, 0);
    EXPECT_EQ (instrument.getLastNote(), 60);
    EXPECT_EQ (instrument.bendRange, 2);
    EXPECT_EQ (instrument.getBendValue(), 0.0f);
    EXPECT_EQ (instrument.getPitchFactor(), 1.0f);
    EXPECT_FALSE (instrument.isPitchGliding());
    EXPECT_EQ (instrument.masterGain, 1.0f);
    EXPECT_EQ (instrument.masterGainTarget, 1.0f);
    EXPECT_EQ (instrument.panGainLeft, 1.0f);
    EXPECT_EQ (instrument.panGainRight, 1.0f);
    EXPECT_EQ (instrument.tempoBpm, 120.0f);
    EXPECT_EQ (instrument.timeSigDenominator, 4);
    EXPECT_EQ (instrument.getSampleRate(), 44100.0f);
    EXPECT_FALSE (instrument.isClosing());
    EXPECT_EQ (instrument.getDelegate(), nullptr);
    EXPECT_EQ (instrument.pendingEventCount(), 0);
    EXPECT_EQ (instrument.lfo.sampleRate(), 44100.0f);
    EXPECT_EQ (KInstrument::engineVersion(), 21006);
}

TEST (InstrumentRecord, MidiEventFieldsInOrder)
{
    // data2 sits at byte 2 and offset at byte 4, so byte 3 is padding that puts offset on a
    // four-byte boundary.
    EXPECT_EQ (offsetof (KMidiEvent, status), 0u);
    EXPECT_EQ (offsetof (KMidiEvent, data1), 1u);
    EXPECT_EQ (offsetof (KMidiEvent, data2), 2u);
    EXPECT_EQ (offsetof (KMidiEvent, offset), 4u);
    EXPECT_EQ (kse::config::eventRingSlots, 513);
}
