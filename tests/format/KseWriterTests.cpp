/*
 * Tests encodeKse's byte layout directly from hand-built KseInstrumentSpec plans, with no JSON
 * involved. The plans cover the header strings, the fixed-size instrument (592 bytes), group (580)
 * and zone (608) records, external paths and embedded sample blocks. Offsets are checked by hand
 * arithmetic and through mapKse's walk of the bytes. Other tests cover validateKse's refusals and
 * the rule that writeKse writes nothing when validation fails, plus the default records, the
 * RecordField tables, and the KseSections offsets that encodeKse reports.
 */
#include "KseWriter.h"
#include "RecordFields.h"
#include "TestSupport.h"

#include <algorithm>
#include <functional>

using namespace kse;
using namespace kse::test;

namespace
{
    // A record whose every byte differs from its neighbours, so a shifted or partial
    // copy cannot pass.
    template <typename Record>
    Record patterned (uint8_t seed)
    {
        // Every byte of r is overwritten below, so its initial contents do not matter.
        Record r;
        auto* p = reinterpret_cast<uint8_t*> (&r);
        for (size_t i = 0; i < sizeof (Record); ++i)
            p[i] = (uint8_t) (seed + i * 7);
        return r;
    }

    // Values are (i - frames) / (4 * frames). With one channel and 4 frames this gives -4/16,
    // -3/16, -2/16, -1/16. For one or two channels the values stay within [-0.25, 0.25).
    SampleData ramp (int channels, int frames, int rate = 48000)
    {
        SampleData s;
        s.channels = channels;
        s.sampleRate = rate;
        for (int i = 0; i < frames * channels; ++i)
            s.frames.push_back ((float) (i - frames) / (float) (4 * frames));
        return s;
    }
}

TEST (KseWriter, HeaderSectionsAtTheirOffsets)
{
    KseInstrumentSpec plan;
    plan.name = "Piano";
    plan.vendor = "V\xC3\xA9xmorra"; // UTF-8, stored as its bytes
    plan.record = patterned<KInstrumentRecord> (3);
    plan.record.themeColour = 0xff336699u;
    plan.extraText = "extra";
    plan.picture = { 0x89, 'P', 'N', 'G', 0x00 };
    plan.layoutXml = "<player/>";
    plan.ignoredStrings = { "one", "" };
    const auto b = encodeKse (plan);

    // A fixed four-byte tag, followed by the version 200 as a little-endian 32-bit value.
    EXPECT_EQ (slice (b, 0, 4), (std::vector<uint8_t> { 0x4B, 0x53, 0x45, 0x20 }));
    EXPECT_EQ (slice (b, 4, 4), (std::vector<uint8_t> { 200, 0, 0, 0 }));
    // Byte 8 is the embedded flag, 0 here.
    EXPECT_EQ (b[8], 0);
    EXPECT_EQ (slice (b, 9, 6), (std::vector<uint8_t> { 'P', 'i', 'a', 'n', 'o', 0 }));
    // The vendor is 9 bytes plus a NUL, so the name (9..14) and vendor (15..24) put the record at
    // 9 + 6 + 10 = 25.
    EXPECT_EQ (slice (b, 15, 10), (std::vector<uint8_t> { 'V', 0xC3, 0xA9, 'x', 'm', 'o', 'r', 'r', 'a', 0 }));
    const size_t record = 25;
    EXPECT_EQ (slice (b, record, 592), recordBytes (plan.record));
    // themeColour sits at record offset 100, stored little-endian.
    EXPECT_EQ (rd32 (b, record + 100), 0xff336699u);
    size_t at = record + 592;
    EXPECT_EQ (slice (b, at, 6), (std::vector<uint8_t> { 'e', 'x', 't', 'r', 'a', 0 }));
    at += 6;
    // The picture is a 32-bit count followed by exactly that many bytes, so the zero byte inside
    // it is kept.
    EXPECT_EQ (rd32 (b, at), 5u);
    EXPECT_EQ (slice (b, at + 4, 5), plan.picture);
    at += 9;
    EXPECT_EQ (std::string (b.begin() + (long) at, b.begin() + (long) at + 10), std::string ("<player/>\0", 10));
    at += 10;
    // The ignored strings are a count of 2, then "one\0" and "\0": 5 bytes, so an empty string
    // still takes its NUL.
    EXPECT_EQ (rd32 (b, at), 2u);
    EXPECT_EQ (slice (b, at + 4, 5), (std::vector<uint8_t> { 'o', 'n', 'e', 0, 0 }));
    at += 9;
    // The group count closes the header. With no groups, nothing follows it.
    EXPECT_EQ (rd32 (b, at), 0u); // groups
    EXPECT_EQ (b.size(), at + 4);
}

TEST (KseWriter, NoPictureMeansCountZeroAndNoBytes)
{
    KseInstrumentSpec plan;
    plan.name = "";
    plan.vendor = "";
    plan.layoutXml = "L";
    const auto b = encodeKse (plan);
    // 9 header bytes, then the NULs of the empty name and vendor, the 592-byte record, and the NUL
    // of the empty extraText: 604.
    const size_t afterRecord = 9 + 1 + 1 + 592 + 1; // empty name, vendor, extraText
    EXPECT_EQ (rd32 (b, afterRecord), 0u);
    EXPECT_EQ (b[afterRecord + 4], 'L');
    EXPECT_EQ (b[afterRecord + 5], 0);
    // Picture count 4, "L\0" 2, ignored-string count 4 and group count 4 give afterRecord + 14. An
    // empty picture writes only its count.
    EXPECT_EQ (b.size(), afterRecord + 6 + 4 + 4);
}

TEST (KseWriter, GroupsAndExternalZonesInOrder)
{
    KseInstrumentSpec plan;
    plan.layoutXml = "x";
    for (int g = 0; g < 2; ++g)
    {
        GroupSpec group;
        group.name = "G" + std::to_string (g);
        group.record = patterned<KGroupRecord> ((uint8_t) (10 + g));
        // Group g gets g + 1 zones with distinct pattern seeds, so misplaced records do not match.
        for (int z = 0; z < g + 1; ++z)
            group.zones.push_back ({ patterned<KZoneRecord> ((uint8_t) (50 + 10 * g + z)), "Samples/s" + std::to_string (z) + ".wav", {}, {} });
        plan.groups.push_back (group);
    }
    // validateKse reports an acceptable plan with an empty string.
    ASSERT_EQ (validateKse (plan), "");
    const auto b = encodeKse (plan);
    const auto m = mapKse (b);
    ASSERT_EQ (m.groups.size(), 2u);
    EXPECT_EQ (m.end, b.size());
    for (size_t g = 0; g < 2; ++g)
    {
        const auto& group = m.groups[g];
        EXPECT_EQ (group.name, plan.groups[g].name);
        EXPECT_EQ (slice (b, group.recordAt, 580), recordBytes (plan.groups[g].record));
        // The group's 580-byte record is followed directly by its 32-bit zone count.
        EXPECT_EQ (rd32 (b, group.recordAt + 580), (uint32_t) (g + 1)); // zone count right after the record
        ASSERT_EQ (group.zones.size(), g + 1);
        for (size_t z = 0; z <= g; ++z)
        {
            EXPECT_EQ (group.zones[z].path, plan.groups[g].zones[z].samplePath);
            // External: the record follows the path's NUL directly.
            EXPECT_EQ (group.zones[z].recordAt, group.zones[z].pathAt + group.zones[z].path.size() + 1);
            EXPECT_EQ (slice (b, group.zones[z].recordAt, 608), recordBytes (plan.groups[g].zones[z].record));
        }
    }
    // Group 1 starts right after group 0's only zone record.
    EXPECT_EQ (m.groups[1].nameAt, m.groups[0].zones[0].recordAt + 608);
}

// Block header and samples in both storage formats; equal path texts share a block.
TEST (KseWriter, EmbeddedBlocksFollowTheStoredSixteenBitSetting)
{
    // The format is 2 for 16-bit storage and 4 for float. The first case (live 0, stored 1) gives
    // 16-bit, which shows that only storedSixteenBit decides.
    struct Case { int32_t liveSixteen, storedSixteen, channels; int32_t format; };
    for (const Case c : { Case { 0, 1, 1, 2 }, Case { 1, 0, 2, 4 }, Case { 1, 1, 2, 2 } })
    {
        SCOPED_TRACE ("stored sixteenBit " + std::to_string (c.storedSixteen) + ", channels " + std::to_string (c.channels));
        KseInstrumentSpec plan;
        plan.embedded = true;
        plan.record = defaultInstrumentRecord();
        plan.record.sixteenBit = c.liveSixteen;
        plan.record.storedSixteenBit = c.storedSixteen;
        SampleData a = ramp (c.channels, 5, 48000);
        // -1, 1 and 0.5 exercise scaling and clamping in 16 bits: -32768, 32767 and 16384 below.
        a.frames[0] = -1.0f;
        a.frames[1] = 1.0f;  // clamps to 32767 in 16 bits
        a.frames[2] = 0.5f;
        SampleData bData = ramp (c.channels, 3, 22050);
        GroupSpec group;
        group.name = "g";
        group.zones = { { defaultZoneRecord (5), "A", a, {} }, { defaultZoneRecord (3), "B", bData, {} },
                        { patterned<KZoneRecord> (9), "A", {}, {} } };
        plan.groups = { group };
        ASSERT_EQ (validateKse (plan), "");
        const auto b = encodeKse (plan);
        // The embedded flag at byte 8 is set.
        EXPECT_EQ (b[8], 1);
        const auto m = mapKse (b);
        ASSERT_EQ (m.groups.at (0).zones.size(), 3u);
        EXPECT_EQ (m.end, b.size());
        const auto& zones = m.groups[0].zones;
        EXPECT_TRUE (zones[0].hasBlock);
        EXPECT_TRUE (zones[1].hasBlock);
        EXPECT_FALSE (zones[2].hasBlock);
        EXPECT_EQ (zones[2].recordAt, zones[2].pathAt + 2); // "A\0" then the record
        EXPECT_EQ (slice (b, zones[2].recordAt, 608), recordBytes (group.zones[2].record));

        const size_t h = zones[0].blockAt;
        // The block begins right after the NUL of the path "A".
        EXPECT_EQ (h, zones[0].pathAt + 2);
        EXPECT_EQ ((int32_t) rd32 (b, h), c.format);
        EXPECT_EQ (rd32 (b, h + 4), 48000u);
        EXPECT_EQ ((int32_t) rd32 (b, h + 8), c.channels);
        EXPECT_EQ (rd32 (b, h + 12), 0u);
        EXPECT_EQ (rd64 (b, h + 16), 5u);
        EXPECT_EQ (rd32 (b, zones[1].blockAt + 4), 22050u);
        EXPECT_EQ (rd64 (b, zones[1].blockAt + 16), 3u);
        const size_t s = h + 24;
        if (c.format == 2)
        {
            EXPECT_EQ ((int16_t) rd16 (b, s), -32768);
            EXPECT_EQ ((int16_t) rd16 (b, s + 2), 32767);
            EXPECT_EQ ((int16_t) rd16 (b, s + 4), 16384);
            // In 16 bits the zone record follows 5 frames × channels × 2 bytes of samples, and in
            // float 4 bytes each.
            EXPECT_EQ (zones[0].recordAt, s + 2u * 5 * (size_t) c.channels);
        }
        else
        {
            for (size_t i = 0; i < a.frames.size(); ++i)
                EXPECT_EQ (rdf (b, s + 4 * i), a.frames[i]);
            EXPECT_EQ (zones[0].recordAt, s + 4u * 5 * (size_t) c.channels);
        }
    }
}

// encodeKse does not validate. A version below 200 and a raw block are written as given, while
// validateKse still refuses the plan.
TEST (KseWriter, EncodesMalformedDescriptionsFaithfully)
{
    KseInstrumentSpec plan;
    plan.version = 199;
    plan.embedded = true;
    plan.layoutXml = "x";
    const std::vector<uint8_t> raw { 2, 0, 0, 0, 1, 2, 3 };
    // The zone's fourth member holds raw bytes, and they are written in place of the block that
    // ramp(1, 4) would encode.
    plan.groups = { { defaultGroupRecord(), "g", { { defaultZoneRecord(), "p", ramp (1, 4), raw } } } };
    const auto b = encodeKse (plan);
    EXPECT_EQ (rd32 (b, 4), 199u);
    // The only zone record ends the file, so counting back 608 record bytes, the raw bytes and
    // "p\0" finds the path.
    const size_t path = b.size() - 608 - raw.size() - 2;
    EXPECT_EQ (slice (b, path, 2), (std::vector<uint8_t> { 'p', 0 }));
    EXPECT_EQ (slice (b, path + 2, raw.size()), raw); // raw block instead of the encoded one
    EXPECT_NE (validateKse (plan), "");
}

TEST (KseWriter, ValidationRefusesWhatThePlayerCannotRead)
{
    struct Case { const char* label; std::function<void (KseInstrumentSpec&)> change; const char* message; };
    const std::vector<Case> cases {
        { "version", [] (auto& s) { s.version = 199; }, "version 199" },
        { "NUL in name", [] (auto& s) { s.name = std::string ("a\0b", 3); }, "name: contains a NUL" },
        { "name at limit", [] (auto& s) { s.name = std::string (1024, 'n'); }, "name: 1024 bytes, at most 1023" },
        { "vendor", [] (auto& s) { s.vendor = std::string (2000, 'v'); }, "vendor: 2000 bytes" },
        { "group name", [] (auto& s) { s.groups[0].name = std::string ("\0", 1); }, "group 0 name: contains a NUL" },
        { "external with data", [] (auto& s) { s.groups[0].zones[0].sample = ramp (1, 2); }, "does not embed" },
        { "external empty path", [] (auto& s) { s.groups[0].zones[0].samplePath.clear(); }, "empty sample path" },
        { "embedded without data", [] (auto& s) { s.embedded = true; }, "group 0 (g) zone 0: embedded zone has no sample data" },
        { "three channels", [] (auto& s) { s.embedded = true; s.groups[0].zones[0].sample = ramp (3, 2); }, "3 channels" },
        { "partial frame", [] (auto& s) { s.embedded = true; auto d = ramp (2, 2); d.frames.pop_back(); s.groups[0].zones[0].sample = d; }, "whole number of frames" },
        { "same path, other data", [] (auto& s) {
              s.embedded = true;
              s.groups[0].zones[0].sample = ramp (1, 2);
              s.groups[0].zones.push_back ({ defaultZoneRecord(), s.groups[0].zones[0].samplePath, ramp (1, 3), {} }); },
          "zone 1: embedded path \"a.wav\" names an earlier zone's sample" },
    };
    ScratchDir dir;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        KseInstrumentSpec plan;
        plan.layoutXml = "x";
        // A valid baseline with one group "g" holding one external zone "a.wav". Each case changes
        // one thing about it.
        plan.groups = { { defaultGroupRecord(), "g", { { defaultZoneRecord(), "a.wav", {}, {} } } } };
        ASSERT_EQ (validateKse (plan), "");
        c.change (plan);
        // Each case must produce a message containing its fragment.
        EXPECT_NE (validateKse (plan).find (c.message), std::string::npos) << validateKse (plan);
        std::string error;
        const auto out = dir / "x.kse";
        EXPECT_FALSE (writeKse (plan, out.string(), error));
        // writeKse reports validateKse's message unchanged and creates no file.
        EXPECT_EQ (error, validateKse (plan));
        EXPECT_FALSE (fs::exists (out));
    }
}

TEST (KseWriter, WriteKseWritesTheEncodedBytes)
{
    ScratchDir dir;
    KseInstrumentSpec plan;
    plan.layoutXml = "x";
    plan.embedded = true;
    plan.groups = { { defaultGroupRecord(), "g", { { defaultZoneRecord(), "a", ramp (2, 10), {} } } } };
    std::string error;
    ASSERT_TRUE (writeKse (plan, (dir / "a.kse").string(), error)) << error;
    EXPECT_EQ (readAll (dir / "a.kse"), encodeKse (plan));
    // writeKse does not create missing folders. The failure is reported with "cannot create".
    EXPECT_FALSE (writeKse (plan, (dir / "missing-folder" / "a.kse").string(), error));
    EXPECT_NE (error.find ("cannot create"), std::string::npos);
}

TEST (KseWriter, DefaultRecordsAreThoseOfANewInstrumentAndGroup)
{
    // The values a fresh instrument, group and zone start with, which the packer relies on for
    // keys that descriptions omit.
    const auto r = defaultInstrumentRecord();
    EXPECT_EQ (r.storedPreloadFrames, 44100);
    EXPECT_EQ (r.storedPolyphony, 32);
    EXPECT_EQ (r.interpolation, 2);
    EXPECT_EQ (r.lfoTarget, 1);
    EXPECT_EQ (r.velocityFloorDb, -48);
    EXPECT_FLOAT_EQ (r.reverbDamping, 1.0f);
    EXPECT_EQ (r.themeColour, 0u);
    const auto g = defaultGroupRecord();
    EXPECT_EQ (g.triggerController, 1);
    EXPECT_EQ (g.keyHigh, 127);
    EXPECT_EQ (g.velocityHigh, 127);
    EXPECT_EQ (g.active, 0);
    EXPECT_FLOAT_EQ (g.sustainScale, 1.0f);
    const auto z = defaultZoneRecord (100);
    // defaultZoneRecord(100) ends the sample and the loop at the last frame, 99.
    EXPECT_EQ (z.sampleEnd, 99u);
    EXPECT_EQ (z.loopEnd, 99u);
    EXPECT_EQ (z.keyHigh, 127);
    EXPECT_FLOAT_EQ (z.releaseMs, 100.0f);
}

// The field tables name every member at its offsetof and cover each record.
TEST (KseWriter, FieldTablesMatchTheRecords)
{
    const auto* f = findField (instrumentRecordFields(), "themeColour");
    ASSERT_NE (f, nullptr);
    EXPECT_EQ (f->offset, 100u);
    EXPECT_EQ (f->type, FieldType::UInt32);
    f = findField (groupRecordFields(), "tuneSemitones");
    ASSERT_NE (f, nullptr);
    EXPECT_EQ (f->offset, 92u);
    EXPECT_EQ (f->type, FieldType::Float32);
    f = findField (zoneRecordFields(), "loopEnd");
    ASSERT_NE (f, nullptr);
    EXPECT_EQ (f->offset, 48u);
    EXPECT_EQ (f->type, FieldType::UInt64);
    // reserved604 plus its 4 bytes ends at 608, the zone record size.
    EXPECT_EQ (findField (zoneRecordFields(), "reserved604")->size, 4u);
    f = findField (zoneRecordFields(), "stoppedByGroup");
    ASSERT_NE (f, nullptr);
    EXPECT_EQ (f->offset, 600u);
    EXPECT_EQ (f->type, FieldType::Int32);
    f = findField (zoneRecordFields(), "stereoWidth");
    ASSERT_NE (f, nullptr);
    EXPECT_EQ (f->offset, 592u);
    EXPECT_EQ (f->type, FieldType::Float32);
    // velocityGain is a 256-byte field.
    EXPECT_EQ (findField (zoneRecordFields(), "velocityGain")->size, 256u);
    EXPECT_EQ (findField (zoneRecordFields(), "nope"), nullptr);
    // The table sizes, so adding a member without a table entry fails here.
    EXPECT_EQ (instrumentRecordFields().size(), 50u);
    EXPECT_EQ (groupRecordFields().size(), 34u);
    f = findField (groupRecordFields(), "releaseDecayDbPerSecond");
    ASSERT_NE (f, nullptr);
    EXPECT_EQ (f->offset, 108u);
    EXPECT_EQ (f->type, FieldType::Float32);
    // reserved144 runs 436 bytes to 580, the end of the group record.
    EXPECT_EQ (findField (groupRecordFields(), "reserved144")->size, 436u);
    f = findField (groupRecordFields(), "controllerGates");
    ASSERT_NE (f, nullptr);
    EXPECT_EQ (f->offset, 128u);
    EXPECT_EQ (f->size, 16u);
    f = findField (groupRecordFields(), "startControllerHigh");
    ASSERT_NE (f, nullptr);
    EXPECT_EQ (f->offset, 124u);
    EXPECT_EQ (f->type, FieldType::Int32);
    EXPECT_EQ (zoneRecordFields().size(), 72u);
}

// The section offsets that encodeKse reports agree with an independent walk.
TEST (KseWriter, ReportsSectionOffsets)
{
    // The plan has an embedded zone with a block, a second zone sharing it, and a group with no
    // zones. This covers each kind of section that encodeKse reports.
    KseInstrumentSpec plan;
    plan.embedded = true;
    plan.name = "n";
    plan.picture = { 1, 2, 3 };
    plan.layoutXml = "<player/>";
    plan.ignoredStrings = { "a", "bc" };
    plan.groups = { { defaultGroupRecord(), "g0", { { defaultZoneRecord(), "A", ramp (2, 3), {} }, { defaultZoneRecord(), "A", {}, {} } } },
                    { defaultGroupRecord(), "g1", {} } };
    KseSections sections;
    const auto b = encodeKse (plan, &sections);
    const auto m = mapKse (b);
    EXPECT_EQ (sections.end, b.size());
    EXPECT_EQ (sections.record, m.recordAt);
    EXPECT_EQ (sections.picture, m.pictureAt);
    // The picture count occupies the 4 bytes just before the picture.
    EXPECT_EQ (sections.pictureCount, m.pictureAt - 4);
    EXPECT_EQ (sections.layout, m.layoutAt);
    ASSERT_EQ (sections.groups.size(), 2u);
    EXPECT_EQ (sections.groups[1].name, m.groups[1].nameAt);
    EXPECT_EQ (sections.groups[0].zones[0].block, m.groups[0].zones[0].blockAt);
    // A zone that shares another's block reports KseSections::none for its block.
    EXPECT_EQ (sections.groups[0].zones[1].block, KseSections::none);
    EXPECT_EQ (sections.groups[0].zones[1].record, m.groups[0].zones[1].recordAt);
    const auto all = sections.boundaries();
    EXPECT_TRUE (std::is_sorted (all.begin(), all.end()));
    // boundaries() must be sorted. The expected count sums the header, group and zone sections of
    // this plan, so it changes if the plan's shape changes.
    EXPECT_EQ (all.size(), 11u + 2 + 1 + (3 + 3 + 2) + 3 + 1);
}
