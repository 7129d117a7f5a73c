// Instruments packed by the writer library read back through the engine's reader
// with every record byte, text, picture byte and layout character intact.

#include "KseReader.h"
#include "FileFixtures.h"
#include "KInstrument.h"
#include "KZone.h"
#include "KseWriter.h"
#include "WavWriter.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

namespace
{
// A record with every playing field away from its default, so a field read from the
// wrong place shows.
KInstrumentRecord distinctiveRecord (bool streaming, bool sixteenBit)
{
    // The playing fields and their stored twins get the same values, so the byte-for-byte
    // comparison after loading fails if the reader drops or swaps either copy.
    KInstrumentRecord r = kse::defaultInstrumentRecord();
    r.preloadFrames = r.storedPreloadFrames = 4096;
    r.sixteenBit = r.storedSixteenBit = sixteenBit ? 1 : 0;
    r.diskStreaming = r.storedDiskStreaming = streaming ? 1 : 0;
    r.polyphony = r.storedPolyphony = 12;
    r.interpolation = 1;
    r.velocityCurve = 2;
    r.voiceMode = 1;
    r.glideTime = 123.5f;
    r.gainDb = -7.25f;
    r.pan = 0.375f;
    r.lfoWaveform = 3;
    r.lfoTarget = 2;
    r.lfoDepthSource = 3;
    r.lfoRate = 5.5f;
    r.lfoDepth = 0.25f;
    r.velocityFloorDb = -30;
    r.velocityTopCutDb = -3;
    r.filterType = 1;
    r.filterCutoff = 0.625f;
    r.themeColour = 0xFF8040C0u;
    r.clipOutput = 0;
    r.distortionEnable = 1;
    r.distortionDrive = 0.33f;
    r.cabinetEnable = 1;
    r.delayEnable = 1;
    r.delaySyncLeft = 3;
    r.delaySyncRight = 9;
    r.delayTime = 0.75f;
    r.chorusEnable = 1;
    r.reverbEnable = 1;
    r.reverbSize = 0.2f;
    // Fills each reserved byte with i * 7 + 1 (1, 8, 15, ...), so a reader that zeroes, skips or
    // shifts the reserved area breaks the whole-record memcmp.
    for (size_t i = 0; i < sizeof (r.reserved320); ++i)
        r.reserved320[i] = (uint8_t) (i * 7 + 1);
    return r;
}

// Returns interleaved frames where sample f * channels + c has amplitude 0.5 and a phase offset of
// c radians, so the channels differ; for example, 6000 frames with 3 cycles repeat every 2000
// frames.
std::vector<float> sine (int frames, int channels, double cycles)
{
    // Both factors are widened before multiplying, so the size is computed in size_t.
    std::vector<float> data ((size_t) frames * (size_t) channels);
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            data[(size_t) (f * channels + c)] = (float) (0.5 * std::sin (2 * M_PI * cycles * f / frames + c));
    return data;
}

// Builds two groups of three zones each. In embedded mode the audio travels inside the spec;
// otherwise each zone's audio is written as a 16-bit WAV into dir, which must outlive the later
// load.
kse::KseInstrumentSpec makeSpec (bool embedded, bool streaming, bool sixteenBit, const fixtures::TempDir& dir)
{
    kse::KseInstrumentSpec plan;
    plan.embedded = embedded;
    plan.name = "Round Trip \xC3\x84rger"; // UTF-8 survives as bytes
    plan.vendor = "Test Vendor";
    plan.record = distinctiveRecord (streaming, sixteenBit);
    plan.extraText = "extra";
    // The 300 bytes are i * 31 truncated to a byte (i = 9 gives 279, stored as 23), so they vary
    // enough to expose reordering or truncation.
    for (int i = 0; i < 300; ++i)
        plan.picture.push_back ((uint8_t) (i * 31));
    // The appended comment holds a multibyte UTF-8 character, checking that the layout text is
    // kept as raw bytes.
    plan.layoutXml = std::string (KInstrument::defaultLayoutXml()) + "<!-- \xE2\x99\xAA -->";

    const int frames = 6000;
    for (int g = 0; g < 2; ++g)
    {
        kse::GroupSpec group;
        group.name = "Group " + std::to_string (g);
        group.record = kse::defaultGroupRecord();
        // Fields depend on g, so swapped groups show up in the comparison; only group 0 is active,
        // which the activeGroups check relies on.
        group.record.playMode = g + 1;
        group.record.volumeDb = -1.5f * (float) g;
        group.record.output = g * 3;
        group.record.active = g == 0 ? 1 : 0;
        group.record.tuneSemitones = 0.5f;
        for (int z = 0; z < 3; ++z)
        {
            kse::ZoneSpec zone;
            zone.record = kse::defaultZoneRecord (frames);
            // z = 0 gives root 48 over keys 40..51, z = 1 gives root 60 over 52..63, and z = 2
            // gives root 72 over 64..75.
            zone.record.rootKey = 48 + 12 * z;
            zone.record.keyLow = 40 + 12 * z;
            zone.record.keyHigh = 51 + 12 * z;
            zone.record.velocityLow = 10 * g;
            zone.record.velocityHigh = 100 + g;
            zone.record.loopMode = 2;
            zone.record.loopStart = 1000;
            zone.record.loopEnd = 5000;
            zone.record.volumeDb = -2.0f;
            zone.record.attackMs = 3.0f;
            zone.record.releaseMs = 250.0f;
            zone.record.tuneCents = -7.0f;
            zone.record.exclusiveGroup = z;
            // Even zones are mono and odd zones are stereo, so each group mixes both channel
            // counts.
            const int channels = 1 + (z % 2);
            const auto audio = sine (frames, channels, 3 + z);
            const std::string fileName = "g" + std::to_string (g) + "z" + std::to_string (z) + ".wav";
            if (embedded)
            {
                // The embedded name uses a backslash separator, and the reader still has to match
                // it to the packed data.
                zone.samplePath = "Samples\\" + fileName;
                zone.sample = kse::SampleData { audio, channels, 44100 };
            }
            else
            {
                std::string error;
                // EXPECT rather than ASSERT, because this helper returns a value; a failed write
                // is reported and the loop goes on.
                EXPECT_TRUE (kse::writeWav (dir.file (fileName), audio, channels, 44100, kse::WavFormat { 16, false }, {}, error)) << error;
                // Only the bare name is stored, while the WAV sits in the same directory as
                // round.kse; the test later expects the delegate never to be asked about a missing
                // file.
                zone.samplePath = fileName;
            }
            group.zones.push_back (zone);
        }
        plan.groups.push_back (group);
    }
    return plan;
}
} // namespace

TEST (WriterRoundTrip, EverythingWrittenReadsBack)
{
    struct Case
    {
        const char* label;
        bool embedded, streaming, sixteenBit;
    };
    // Each case pairs sample location with a storage mode and sample format, so every reader path
    // is exercised.
    const Case cases[] = {
        { "external, streaming, 16-bit", false, true, true },
        { "external, memory, float", false, false, false },
        { "embedded, memory, 16-bit", true, false, true },
        { "embedded, streaming, float", true, true, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        // Each case gets a fresh directory, so WAVs from one case cannot satisfy another.
        fixtures::TempDir dir;
        const auto plan = makeSpec (c.embedded, c.streaming, c.sixteenBit, dir);
        std::string error;
        const auto path = dir.file ("round.kse");
        ASSERT_TRUE (kse::writeKse (plan, path, error)) << error;

        fixtures::RecordingDelegate delegate;
        KInstrument instrument;
        instrument.setDelegate (&delegate);
        ASSERT_TRUE (instrument.loadFromFile (path));

        // Compares every byte of the record, including the reserved area and the stored copies.
        EXPECT_EQ (0, std::memcmp (&instrument.record, &plan.record, sizeof (KInstrumentRecord)));
        EXPECT_EQ (instrument.name, plan.name);
        EXPECT_EQ (instrument.vendor, plan.vendor);
        EXPECT_EQ (instrument.extraText, plan.extraText);
        EXPECT_EQ (instrument.panelImage, plan.picture);
        EXPECT_EQ (instrument.layoutXml, plan.layoutXml);
        EXPECT_TRUE (delegate.missingAsked.empty());

        ASSERT_EQ (instrument.groups.size(), plan.groups.size());
        for (size_t g = 0; g < plan.groups.size(); ++g)
        {
            const auto& group = *instrument.groups[g];
            EXPECT_EQ (group.name, plan.groups[g].name);
            EXPECT_EQ (0, std::memcmp (&group.record, &plan.groups[g].record, sizeof (KGroupRecord)));
            ASSERT_EQ (group.zones.size(), plan.groups[g].zones.size());
            for (size_t z = 0; z < group.zones.size(); ++z)
            {
                const auto& zone = *group.zones[z];
                EXPECT_EQ (0, std::memcmp (&zone.record, &plan.groups[g].zones[z].record, sizeof (KZoneRecord)));
                EXPECT_TRUE (zone.loaded);
                // Every zone should report the full 6000 frames, even in streaming cases where the
                // preload is 4096 frames.
                EXPECT_EQ (zone.frameCount(), 6000);
            }
        }
        ASSERT_EQ (instrument.activeGroups.size(), 1u);
        EXPECT_EQ (instrument.activeGroups[0], instrument.groups[0].get());

        std::string header;
        // peekHeader returns the theme colour as a signed value. Casting it to uint32_t compares
        // it with 0xFF8040C0; the flag picks whether header receives the name (false) or the
        // vendor (true).
        EXPECT_EQ ((uint32_t) kse::KseReader::peekHeader (path, header, false), plan.record.themeColour);
        EXPECT_EQ (header, plan.name);
        EXPECT_EQ (kse::KseReader::peekHeader (path, header, true), (int32_t) plan.record.themeColour);
        EXPECT_EQ (header, plan.vendor);
    }
}

// Checks that embedded float samples, including the extremes -1.0 and 0.999, come back exactly
// equal rather than approximately.
TEST (WriterRoundTrip, EmbeddedSamplesKeepTheirValues)
{
    fixtures::TempDir dir;
    kse::KseInstrumentSpec plan;
    plan.embedded = true;
    // Memory mode with float storage, so the loaded zone is expected to hold float data.
    plan.record = distinctiveRecord (false, false);
    plan.layoutXml = KInstrument::defaultLayoutXml();
    // Aggregate order is record, name, zones.
    kse::GroupSpec group { kse::defaultGroupRecord(), "G", {} };
    group.record.active = 1;
    const std::vector<float> ramp { -1.0f, -0.5f, 0.0f, 0.25f, 0.999f };
    kse::ZoneSpec zone;
    zone.record = kse::defaultZoneRecord ((int64_t) ramp.size());
    zone.samplePath = "ramp";
    zone.sample = kse::SampleData { ramp, 1, 48000 };
    group.zones.push_back (zone);
    plan.groups.push_back (group);

    std::string error;
    ASSERT_TRUE (kse::writeKse (plan, dir.file ("ramp.kse"), error)) << error;
    KInstrument instrument;
    ASSERT_TRUE (instrument.loadFromFile (dir.file ("ramp.kse")));
    const auto& loaded = *instrument.groups.at (0)->zones.at (0);
    // Fails fast if the data did not load as floats, before the loop indexes into it.
    ASSERT_NE (loaded.floatSamples(), nullptr);
    for (size_t i = 0; i < ramp.size(); ++i)
        EXPECT_EQ (loaded.floatSamples()[i], ramp[i]) << i;
}
