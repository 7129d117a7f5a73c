// The demo phrase that the build writes parses with JUCE's MIDI file reader, with the
// notes, pedal and tempo map that exercise the demo instrument.

#include <JuceHeader.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace
{

const juce::File demoMidiFile (HW_DEMO_DIR "/demo.mid");

} // namespace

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
