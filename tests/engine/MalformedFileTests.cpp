// Instrument files from anywhere: truncated files, flipped magic, lying counts, strings
// without their end, blocks that overrun the file, random damage. Each gives its
// documented result and never reads or writes outside a buffer (these tests run under
// AddressSanitizer as well).
#include "FileFixtures.h"
#include "KInstrument.h"

#include <gtest/gtest.h>

#include <random>

using namespace fixtures;

namespace
{
KseSpec smallEmbedded()
{
    KseSpec plan;
    plan.embedded = true;
    plan.record = smallRecord (true, true, 8, 2);
    plan.picture = { 1, 2, 3, 4, 5 };
    plan.ignored = { "x", "y" };
    Block mono;
    mono.channels = 1;
    mono.int16Samples = { 1, 2, 3, 4, 5, 6 };
    Block stereo;
    stereo.channels = 2;
    stereo.int16Samples = { 1, -1, 2, -2 };
    GroupSpec a;
    a.name = "A";
    a.zones = { { "one", zoneRecord(), mono }, { "two", zoneRecord(), stereo } };
    GroupSpec b;
    b.name = "B";
    b.record.active = 1;
    b.zones = { { "one", zoneRecord(), {} } };
    plan.groups = { a, b };
    return plan;
}

// What every successful load must leave: loaded zones in their groups, cells that
// hold only the group's own zones, a current group when there are groups.
void expectConsistent (const KInstrument& instrument)
{
    for (int g = 0; g < instrument.groupCount(); ++g)
    {
        const KGroup* group = instrument.groupAt (g);
        for (int z = 0; z < group->zoneCount(); ++z)
        {
            const KZone* zone = group->zoneAt (z);
            ASSERT_TRUE (zone->loaded);
            ASSERT_EQ (zone->group, group);
            ASSERT_LT (zone->record.sampleStart, zone->record.sampleEnd);
            ASSERT_LT (zone->record.loopStart, zone->record.loopEnd);
            float l, r;
            zone->frameAt (0, l, r);
            zone->frameAt (1 << 30, l, r);
        }
        for (KZone* zone : group->cell (60, 100))
            ASSERT_EQ (zone->group, group);
    }
    if (instrument.groupCount() > 0)
        EXPECT_NE (instrument.currentGroup, nullptr);
}
} // namespace

TEST (MalformedFile, TruncatedAtEverySectionBoundary)
{
    TempDir dir;
    std::vector<Boundary> marks;
    const auto bytes = buildKse (smallEmbedded(), &marks);
    // Documented results: a file that ends before the version is refused; one that ends
    // at a count reads that count as 0 and loads what came before; one that ends where
    // a declared picture, strings, groups or a sample block should be is malformed.
    struct Expectation
    {
        std::string section;
        int occurrence;
        bool loads;
        int groups;
    };
    const std::vector<Expectation> table {
        { "magic", 0, false, 0 }, { "version", 0, false, 0 }, { "flag", 0, true, 0 }, { "name", 0, true, 0 },
        { "vendor", 0, true, 0 }, { "record", 0, true, 0 }, { "extra", 0, true, 0 }, { "picture count", 0, true, 0 },
        { "picture", 0, false, 0 }, { "layout", 0, true, 0 }, { "ignored count", 0, true, 0 }, { "ignored", 0, false, 0 },
        { "group count", 0, true, 0 }, { "group name", 0, false, 0 }, { "group record", 0, false, 0 },
        { "zone count", 0, false, 0 }, { "zone path", 0, false, 0 }, { "block", 0, false, 0 },
        { "block samples", 0, false, 0 }, { "end", 0, true, 2 },
    };
    KInstrument instrument;
    for (const auto& e : table)
    {
        SCOPED_TRACE (e.section);
        int seen = 0;
        const auto mark = std::find_if (marks.begin(), marks.end(), [&] (const Boundary& m) { return m.section == e.section && seen++ == e.occurrence; });
        ASSERT_NE (mark, marks.end());
        const std::string path = dir.file ("cut.kse");
        writeFile (path, std::vector<uint8_t> (bytes.begin(), bytes.begin() + (long) mark->offset));
        EXPECT_EQ (instrument.loadFromFile (path), e.loads);
        EXPECT_EQ (instrument.groupCount(), e.groups);
        expectConsistent (instrument);
    }
    // A file that ends after the flag keeps the settings it had and reads empty texts.
    EXPECT_TRUE (instrument.loadFromFile (dir.file ("cut.kse")));
}

TEST (MalformedFile, TruncatedAtEveryByte)
{
    TempDir dir;
    for (bool embedded : { true, false })
    {
        KseSpec plan = smallEmbedded();
        plan.embedded = embedded;
        if (! embedded)
        {
            writeWav (dir.file ("one"), 1, 16, { 1, 2, 3 });
            writeWav (dir.file ("two"), 2, 8, { 1, 2, 3, 4 });
        }
        std::vector<Boundary> marks;
        const auto bytes = buildKse (plan, &marks);
        // Every cut, except deep inside the fixed-size records: a record is read whole
        // or not at all, so a few cuts near each of its ends stand for all of them.
        const auto insideRecord = [&] (size_t cut) {
            for (const auto& m : marks)
            {
                const size_t size = m.section == "record" ? sizeof (KInstrumentRecord)
                                  : m.section == "group record" ? sizeof (KGroupRecord)
                                  : m.section == "zone record" ? sizeof (KZoneRecord) : 0;
                if (size > 0 && cut > m.offset + 3 && cut + 3 < m.offset + size)
                    return true;
            }
            return false;
        };
        KInstrument instrument;
        // Cuts inside the record keep the settings in force: keep them small too.
        instrument.record = plan.record;
        instrument.rebuildVoices();
        int loaded = 0;
        for (size_t cut = 0; cut <= bytes.size(); ++cut)
        {
            if (insideRecord (cut))
                continue;
            // A new file each time: rewriting one file in place makes the file system
            // flush it at every close.
            const std::string path = dir.file ("cut" + std::to_string (cut) + ".kse");
            writeFile (path, std::vector<uint8_t> (bytes.begin(), bytes.begin() + (long) cut));
            const bool ok = instrument.loadFromFile (path);
            std::filesystem::remove (path);
            loaded += ok;
            if (! ok)
                ASSERT_EQ (instrument.groupCount(), 0) << cut;
            expectConsistent (instrument);
        }
        EXPECT_GT (loaded, 0);
        writeFile (dir.file ("whole.kse"), bytes);
        EXPECT_TRUE (instrument.loadFromFile (dir.file ("whole.kse")));
        EXPECT_EQ (instrument.groupCount(), 2);
        EXPECT_EQ (instrument.groupAt (0)->zoneCount(), 2);
    }
}

TEST (MalformedFile, CountsTheFileCannotHold)
{
    TempDir dir;
    struct Case
    {
        std::string what;
        std::function<void (KseSpec&)> damage;
    };
    const std::vector<Case> cases {
        { "negative picture", [] (KseSpec& s) { s.declaredPictureBytes = -1; } },
        { "huge picture", [] (KseSpec& s) { s.declaredPictureBytes = 0x7FFFFFFF; } },
        { "picture one byte too long", [] (KseSpec& s) { s.declaredPictureBytes = 1 << 20; } },
        { "negative ignored strings", [] (KseSpec& s) { s.declaredIgnored = -3; } },
        { "huge ignored strings", [] (KseSpec& s) { s.declaredIgnored = 0x7FFFFFFF; } },
        { "negative groups", [] (KseSpec& s) { s.declaredGroups = -1; } },
        { "huge groups", [] (KseSpec& s) { s.declaredGroups = 0x7FFFFFFF; } },
        { "negative zones", [] (KseSpec& s) { s.groups[0].declaredZones = INT32_MIN; } },
        { "huge zones", [] (KseSpec& s) { s.groups[1].declaredZones = 1000000; } },
        { "block frames overrun the file", [] (KseSpec& s) { s.groups[0].zones[1].block.declaredFrames = 1000; } },
        { "block frames huge", [] (KseSpec& s) { s.groups[0].zones[0].block.declaredFrames = INT64_MAX / 2; } },
        { "block frames negative", [] (KseSpec& s) { s.groups[0].zones[0].block.declaredFrames = -2; } },
        { "block without channels", [] (KseSpec& s) { s.groups[0].zones[0].block.channels = 0; } },
        { "block with three channels", [] (KseSpec& s) { s.groups[0].zones[1].block.channels = 3; } },
        { "name without NUL within its limit", [] (KseSpec& s) { s.name = std::string (1024, 'n'); } },
        { "group name without NUL", [] (KseSpec& s) { s.groups[1].name = std::string (5000, 'g'); } },
        { "zone path without NUL", [] (KseSpec& s) { s.groups[0].zones[0].path = std::string (1024, 'p'); } },
        { "ignored string without NUL", [] (KseSpec& s) { s.ignored[1] = std::string (2000, 'i'); } },
    };
    KInstrument instrument;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        KseSpec plan = smallEmbedded();
        c.damage (plan);
        writeFile (dir.file ("bad.kse"), buildKse (plan));
        EXPECT_FALSE (instrument.loadFromFile (dir.file ("bad.kse")));
        EXPECT_EQ (instrument.groupCount(), 0);
        EXPECT_EQ (instrument.instrumentFile, nullptr);
    }

    // The limits themselves: 1023 bytes and the NUL fit; a layout may run to the end.
    KseSpec plan = smallEmbedded();
    plan.name = std::string (1023, 'n');
    writeFile (dir.file ("limit.kse"), buildKse (plan));
    EXPECT_TRUE (instrument.loadFromFile (dir.file ("limit.kse")));
    EXPECT_EQ (instrument.name.size(), 1023u);
    auto bytes = buildKse (smallEmbedded());
    std::vector<Boundary> marks;
    bytes = buildKse (smallEmbedded(), &marks);
    const auto layout = std::find_if (marks.begin(), marks.end(), [] (const Boundary& m) { return m.section == "layout"; });
    bytes.resize (layout->offset);
    bytes.insert (bytes.end(), 3000, 'L');
    writeFile (dir.file ("layout.kse"), bytes);
    EXPECT_TRUE (instrument.loadFromFile (dir.file ("layout.kse")));
    EXPECT_EQ (instrument.layoutXml, std::string (3000, 'L'));
    EXPECT_EQ (instrument.groupCount(), 0);
}

TEST (MalformedFile, BlockInAnotherFormatDoesNotLoadItsZone)
{
    TempDir dir;
    KseSpec plan = smallEmbedded();
    // A float block in a 16-bit instrument: its size is taken as 16-bit samples, and
    // its zone does not load; the zone that repeats its path does not load either.
    plan.groups[0].zones[0].block.format = 4;
    plan.groups[0].zones[0].block.floatSamples = { 0.5f, 0.25f, 0.125f }; // 12 bytes: 6 frames of 16-bit
    plan.groups[0].zones[0].block.declaredFrames = 6;
    writeFile (dir.file ("mixed.kse"), buildKse (plan));
    KInstrument instrument;
    RecordingDelegate delegate;
    instrument.setDelegate (&delegate);
    ASSERT_TRUE (instrument.loadFromFile (dir.file ("mixed.kse")));
    EXPECT_EQ (instrument.groupAt (0)->zoneCount(), 1);
    EXPECT_EQ (instrument.groupAt (1)->zoneCount(), 0);
    EXPECT_EQ (delegate.missingAsked.size(), 2u);
    instrument.setDelegate (nullptr);
}

TEST (MalformedFile, RandomDamageNeverCrashes)
{
    TempDir dir;
    writeWav (dir.file ("one"), 1, 16, { 1, 2, 3 });
    writeWav (dir.file ("two"), 2, 24, { 1, 2, 3, 4 });
    std::mt19937 random (12345);
    KInstrument instrument;
    std::vector<Boundary> marks;
    for (bool embedded : { true, false })
    {
        KseSpec plan = smallEmbedded();
        plan.embedded = embedded;
        marks.clear();
        const auto original = buildKse (plan, &marks);
        const size_t recordStart = std::find_if (marks.begin(), marks.end(), [] (const Boundary& m) { return m.section == "record"; })->offset;
        for (int round = 0; round < 300; ++round)
        {
            auto bytes = original;
            const int changes = 1 + (int) (random() % 6);
            for (int i = 0; i < changes; ++i)
            {
                size_t at = random() % bytes.size();
                // Damage to the engine settings (preload, polyphony) only makes the load
                // slow, not wrong: leave the first 32 record bytes alone.
                if (at >= recordStart && at < recordStart + 32)
                    at += 32;
                bytes[at] = (uint8_t) random();
            }
            const std::string path = dir.file ("damaged" + std::to_string (round) + ".kse");
            writeFile (path, bytes);
            const bool ok = instrument.loadFromFile (path);
            std::filesystem::remove (path);
            if (! ok)
                ASSERT_EQ (instrument.groupCount(), 0);
            expectConsistent (instrument);
        }
    }
}

TEST (MalformedFile, CellsBeyondAnyInstrumentFailTheLoad)
{
    // 2049 zones over every note and velocity need more cell entries than allowed.
    TempDir dir;
    writeWav (dir.file ("s.wav"), 1, 16, { 1, 2 });
    KseSpec plan;
    plan.record = smallRecord (false, true, 8, 2);
    GroupSpec group;
    group.zones.assign ((size_t) (kse::config::maxCellEntries / (128 * 128) + 1), ZoneSpec { "s.wav", zoneRecord() });
    plan.groups = { group };
    writeFile (dir.file ("huge.kse"), buildKse (plan));
    KInstrument instrument;
    EXPECT_FALSE (instrument.loadFromFile (dir.file ("huge.kse")));
    EXPECT_EQ (instrument.groupCount(), 0);
    group.zones.resize (8);
    plan.groups = { group };
    writeFile (dir.file ("fine.kse"), buildKse (plan));
    EXPECT_TRUE (instrument.loadFromFile (dir.file ("fine.kse")));
    EXPECT_EQ (instrument.groupAt (0)->cell (0, 0).size(), 8u);
}
