// The demo that the build synthesises: the instrument reads back through the engine's
// own reader with the zones, groups and loops it was made with, and the phrase parses
// with the notes, pedal and tempo map that exercise them.

#include <JuceHeader.h>

#include "KInstrument.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

namespace
{

const std::string demoInstrumentPath = HW_DEMO_DIR "/Demo.kse";
const juce::File demoMidiFile (HW_DEMO_DIR "/demo.mid");

} // namespace

TEST (DemoInstrument, HeaderNamesTheInstrumentAndItsColour)
{
    std::string name, vendor;
    EXPECT_EQ ((uint32_t) KInstrument::peekHeader (demoInstrumentPath, name, false), 0xFF8A5A3Cu);
    KInstrument::peekHeader (demoInstrumentPath, vendor, true);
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

TEST (DemoPhrase, ParsesWithItsNotesPedalAndTempoMap)
{
    juce::FileInputStream stream (demoMidiFile);
    ASSERT_TRUE (stream.openedOk());
    juce::MidiFile midi;
    int format = -1;
    ASSERT_TRUE (midi.readFrom (stream, false, &format));
    EXPECT_EQ (format, 1);
    ASSERT_EQ (midi.getNumTracks(), 2);

    juce::MidiMessageSequence tempos;
    midi.findAllTempoEvents (tempos);
    EXPECT_EQ (tempos.getNumEvents(), 2);

    midi.convertTimestampTicksToSeconds();
    const auto& notes = *midi.getTrack (1);
    int noteOns = 0, noteOffs = 0, pedalDowns = 0, pedalUps = 0, soft = 0, hard = 0;
    std::set<int> rootRangesHit;
    int longestRepeat = 0, repeat = 0, previousNote = -1;
    for (const auto* holder : notes)
    {
        const auto& m = holder->message;
        if (m.isNoteOn())
        {
            ++noteOns;
            (m.getVelocity() < 85 ? soft : hard) += 1;
            const int n = m.getNoteNumber();
            rootRangesHit.insert (n <= 43 ? 0 : n <= 59 ? 1 : n <= 75 ? 2 : 3);
            repeat = n == previousNote ? repeat + 1 : 1;
            longestRepeat = std::max (longestRepeat, repeat);
            previousNote = n;
        }
        else if (m.isNoteOff())
            ++noteOffs;
        else if (m.isSustainPedalOn())
            ++pedalDowns;
        else if (m.isSustainPedalOff())
            ++pedalUps;
    }
    EXPECT_EQ (noteOns, 32);
    EXPECT_EQ (noteOffs, 32);
    EXPECT_EQ (pedalDowns, 2);
    EXPECT_EQ (pedalUps, 2);
    EXPECT_GT (soft, 0);
    EXPECT_GT (hard, 0);
    EXPECT_EQ (rootRangesHit.size(), 4u);
    EXPECT_GE (longestRepeat, 4); // the round-robin takes alternate on repeated notes
    // 10 beats at 96 BPM, then 4 beats at 80 BPM.
    EXPECT_NEAR (midi.getLastTimestamp(), 10 * 0.625 + 4 * 0.75, 1e-6);
}
