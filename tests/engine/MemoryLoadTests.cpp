// An instrument file held in memory loads as the same bytes on disk do: embedded
// zones keep reading the bytes (the stream also after the caller dropped its copy),
// external sample paths resolve against the path given.
#include "FileFixtures.h"
#include "KInstrument.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

using namespace fixtures;

namespace
{
// Builds one group with two zones named "A": the first carries a 64-frame stereo block of its own,
// and the second (zoneRecord (60, 60)) carries an empty block; `streaming` is passed through to
// smallRecord.
KseSpec embeddedPlan (bool streaming)
{
    KseSpec plan;
    plan.embedded = true;
    plan.record = smallRecord (streaming, true, 8);
    Block block;
    block.format = 2;
    block.channels = 2;
    for (int i = 0; i < 64; ++i)
        block.int16Samples.push_back ((int16_t) (i * 100)), block.int16Samples.push_back ((int16_t) (-i * 100));
    GroupSpec group;
    group.record = groupRecord (1);
    group.zones = { { "A", zoneRecord(), block }, { "A", zoneRecord (60, 60), {} } };
    plan.groups = { group };
    return plan;
}
}

TEST (MemoryLoad, EmbeddedInstrumentFromMemoryReadsLikeTheFile)
{
    TempDir dir;
    // Both variants reuse one directory, so each pass rewrites e.kse before loading it.
    for (bool streaming : { false, true })
    {
        SCOPED_TRACE (streaming ? "streaming" : "memory");
        const auto bytes = buildKse (embeddedPlan (streaming));
        const std::string path = dir.file ("e.kse");
        writeFile (path, bytes);
        KInstrument fromFile, fromMemory;
        ASSERT_TRUE (fromFile.loadFromFile (path));
        {
            auto held = std::make_shared<std::vector<uint8_t>> (bytes);
            // The path given names a file that is never written, so the zones can only read from
            // the held bytes.
            ASSERT_TRUE (fromMemory.loadFromMemory (held, dir.file ("elsewhere.kse")));
        } // the instrument keeps the bytes alive
        ASSERT_EQ (fromMemory.groupCount(), 1);
        ASSERT_EQ (fromMemory.groupAt (0)->zoneCount(), 2);
        EXPECT_EQ (fromMemory.name, fromFile.name);
        for (int z = 0; z < 2; ++z)
            for (int frame : { 0, 5, 63 })
            {
                float l1, r1, l2, r2;
                fromFile.groupAt (0)->zoneAt (z)->frameAt (frame, l1, r1);
                fromMemory.groupAt (0)->zoneAt (z)->frameAt (frame, l2, r2);
                EXPECT_EQ (l1, l2);
                EXPECT_EQ (r1, r2);
            }
        if (streaming)
        {
            std::vector<int16_t> a (16), b (16);
            // Both instruments are locked before readStream, and the comparison covers the return
            // values and the buffers filled.
            std::lock_guard<std::mutex> lockA (fromFile.instrumentLock);
            std::lock_guard<std::mutex> lockB (fromMemory.instrumentLock);
            EXPECT_EQ (fromFile.groupAt (0)->zoneAt (1)->readStream (40, a.data()),
                       fromMemory.groupAt (0)->zoneAt (1)->readStream (40, b.data()));
            EXPECT_EQ (a, b);
        }
    }
}

// Only lib/s.wav exists; x.sfz is never written, and its directory is where the zone's name
// "s.wav" is looked up.
TEST (MemoryLoad, ExternalPathsResolveAgainstTheGivenPathAndEmptyBytesFail)
{
    TempDir dir;
    std::filesystem::create_directories (dir.file ("lib"));
    writeWav (dir.file ("lib/s.wav"), 1, 16, { 1, 2, 3, 4, 5, 6, 7, 8 });
    KseSpec plan;
    plan.record = smallRecord (false, true);
    GroupSpec group;
    group.zones = { { "s.wav", zoneRecord(), {} } };
    plan.groups = { group };
    KInstrument instrument;
    ASSERT_TRUE (instrument.loadFromMemory (std::make_shared<std::vector<uint8_t>> (buildKse (plan)), dir.file ("lib/x.sfz")));
    ASSERT_EQ (instrument.groupAt (0)->zoneCount(), 1);
    // No refused zones shows the external sample was found through the given path.
    EXPECT_EQ (instrument.zonesRefusedByLastLoad(), 0);

    // An empty vector, a null pointer and four bytes that form only a RIFF tag each make the load
    // fail.
    EXPECT_FALSE (instrument.loadFromMemory (std::make_shared<std::vector<uint8_t>>(), dir.file ("lib/x.sfz")));
    EXPECT_FALSE (instrument.loadFromMemory (nullptr, dir.file ("lib/x.sfz")));
    const std::vector<uint8_t> notAnInstrument { 'R', 'I', 'F', 'F' };
    EXPECT_FALSE (instrument.loadFromMemory (std::make_shared<std::vector<uint8_t>> (notAnInstrument), dir.file ("lib/x.sfz")));
}
