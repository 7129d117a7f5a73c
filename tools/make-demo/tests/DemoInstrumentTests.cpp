// The demo instrument that the build synthesises reads back through the engine's own
// reader with the zones, groups and loops it was made with. Plain C++: it runs in the
// sanitizer builds too.

#include "KseReader.h"
#include "KInstrument.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace
{

const std::string demoInstrumentPath = HW_DEMO_DIR "/Demo.kse";

} // namespace

TEST (DemoInstrument, HeaderNamesTheInstrumentAndItsColour)
{
    std::string name, vendor;
    EXPECT_EQ ((uint32_t) kse::KseReader::peekHeader (demoInstrumentPath, name, false), 0xFF8A5A3Cu);
    kse::KseReader::peekHeader (demoInstrumentPath, vendor, true);
    EXPECT_EQ (name, "Hearthwood Demo Tines");
    EXPECT_EQ (vendor, "Vexmorra");
}

TEST (DemoInstrument, ReadsBackWithItsGroupsZonesAndLoops)
{
    KInstrument instrument;
    ASSERT_TRUE (instrument.loadFromFile (demoInstrumentPath));
    EXPECT_EQ (instrument.layoutXml, std::string (KInstrument::defaultLayoutXml()));
    EXPECT_EQ (instrument.record.diskStreaming, 0);
    EXPECT_EQ (instrument.record.sixteenBit, 1);
    ASSERT_EQ (instrument.groupCount(), 2);

    const KGroup& tines = *instrument.groupAt (0);
    EXPECT_EQ (tines.name, "Tines");
    EXPECT_EQ (tines.record.playMode, KPlayMode::RoundRobin);
    EXPECT_EQ (tines.record.triggerMode, KTriggerMode::Always);
    EXPECT_EQ (tines.record.releaseTrigger, 0);
    ASSERT_EQ (tines.zoneCount(), 16);

    std::set<int> roots, velocityTops;
    for (int z = 0; z < tines.zoneCount(); ++z)
    {
        SCOPED_TRACE ("zone " + std::to_string (z));
        const KZone& zone = *tines.zoneAt (z);
        const auto& r = zone.record;
        roots.insert (r.rootKey);
        velocityTops.insert (r.velocityHigh);
        EXPECT_EQ (r.loopMode, KLoopMode::Loop);
        ASSERT_LT (r.loopStart, r.loopEnd);
        ASSERT_LE (r.loopEnd + 4, r.sampleEnd);
        EXPECT_GE (r.loopEnd - r.loopStart, 44100u); // a long loop, not a buzz
        EXPECT_GT (r.releaseMs, 0.0f);
        EXPECT_LT (r.sustainDb, 0.0f);

        // A seamless loop: what follows the loop end in the sample is what the loop
        // start holds, so the jump back continues the waveform without a step.
        for (int64_t d = 0; d < 4; ++d)
        {
            float endLeft, endRight, startLeft, startRight;
            zone.frameAt ((int64_t) r.loopEnd + d, endLeft, endRight);
            zone.frameAt ((int64_t) r.loopStart + d, startLeft, startRight);
            EXPECT_NEAR (endLeft, startLeft, 2.0f / 32768.0f);
            EXPECT_NEAR (endRight, startRight, 2.0f / 32768.0f);
        }
    }
    EXPECT_EQ (roots, (std::set<int> { 36, 52, 67, 84 }));
    EXPECT_EQ (velocityTops, (std::set<int> { 84, 127 })); // two velocity layers

    // Every key and velocity meets exactly one layer of one root: two round-robin takes.
    for (int note = 0; note < 128; note += 7)
        for (int velocity = 1; velocity < 128; velocity += 9)
            EXPECT_EQ (tines.cell (note, velocity).size(), 2u) << "note " << note << " velocity " << velocity;

    const KGroup& release = *instrument.groupAt (1);
    EXPECT_EQ (release.name, "Key Release");
    EXPECT_NE (release.record.releaseTrigger, 0);
    EXPECT_GT (release.record.releaseDecayMs, 0.0f);
    ASSERT_EQ (release.zoneCount(), 1);
    EXPECT_EQ (release.zoneAt (0)->record.loopMode, KLoopMode::OneShot);
    EXPECT_NE (release.zoneAt (0)->record.fixedPitch, 0);

    EXPECT_TRUE (instrument.isGroupActive (&tines));
    EXPECT_TRUE (instrument.isGroupActive (&release));
}
