// SFZ files in the library: listed beside instrument files, named by their file name,
// loaded through the importer in memory and played.

#include "CKSH.h"
#include "ProcessorFixtures.h"
#include "WavWriter.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
// Writes a mono 441 Hz sine at half amplitude and 44100 Hz, exactly 100 samples per cycle; a
// failed ASSERT_TRUE here returns only from this helper, not from the test.
void writeSine (const juce::File& file, int frames)
{
    file.getParentDirectory().createDirectory();
    std::vector<float> samples ((size_t) frames);
    for (int i = 0; i < frames; ++i)
        samples[(size_t) i] = 0.5f * (float) std::sin (2.0 * M_PI * 441.0 * i / 44100.0);
    std::string error;
    ASSERT_TRUE (kse::writeWav (file.getFullPathName().toStdString(), samples, 1, 44100, {}, {}, error)) << error;
}
} // namespace

TEST (SfzLibrary, SfzFilesAreListedNamedLoadedAndPlayed)
{
    testing_support::ProcessorEnvironment env;
    const auto root = env.home.getChildFile ("sfz-lib");
    writeSine (root.getChildFile ("Strings/samples/a.wav"), 44100);
    // The region's sample path uses a backslash and is relative to the SFZ file's folder, and its
    // key range covers every note, so note 60 below falls in it.
    root.getChildFile ("Strings/Soft Strings.sfz").replaceWithText ("<region> sample=samples\\a.wav lokey=0 hikey=127 ampeg_release=0.2\n");
    // Options in field order: default layout, polyphony 4, 2000 tone frames, then the theme
    // colour.
    testing_support::writeTestInstrument (root.getChildFile ("Zither.kse"), "Zither", 1, { nullptr, 4, 2000, 0xFF336699u });
    root.getChildFile ("Broken.sfz").replaceWithText ("this is no instrument\n");

    CKSH processor;
    juce::StringArray failures;
    processor.showLoadFailure = [&] (const juce::String& message) { failures.add (message); };
    processor.prepareToPlay (44100.0, 512);
    processor.scanLibrary (root.getFullPathName());
    // Both file kinds are listed, ordered by path: Broken.sfz, then Strings/Soft Strings.sfz, then
    // Zither.kse.
    ASSERT_EQ (processor.getNumPrograms(), 3);
    EXPECT_EQ (processor.instrumentFiles[0], root.getChildFile ("Broken.sfz"));
    EXPECT_EQ (processor.instrumentFiles[1], root.getChildFile ("Strings/Soft Strings.sfz"));
    EXPECT_EQ (processor.instrumentFiles[2], root.getChildFile ("Zither.kse"));
    EXPECT_EQ (processor.getProgramName (1), "Soft Strings");
    EXPECT_EQ (processor.getProgramName (2), "Zither");
    // The scan loads program 0, Broken.sfz, so that load has to fail.
    ASSERT_TRUE (processor.waitForLoads (20000));
    EXPECT_FALSE (processor.loadSucceeded.load()) << "the first program is the file that is no SFZ";
    // The importer's own line follows.
    const auto broken = root.getChildFile ("Broken.sfz").getFullPathName();
    EXPECT_EQ (failures, juce::StringArray ("Unable to load this instrument: " + broken + "\n" + broken
                                         + ":1: not an SFZ file (found \"this\" where a <header> or opcode=value belongs)"))
        << failures.joinIntoString ("|");

    processor.setCurrentProgram (1);
    ASSERT_TRUE (processor.waitForLoads (20000));
    ASSERT_TRUE (processor.loadSucceeded.load());
    EXPECT_EQ (processor.instrument.name, "Soft Strings");
    EXPECT_EQ (processor.getCurrentProgram(), 1);
    ASSERT_EQ (processor.instrument.groupCount(), 1);
    EXPECT_EQ (processor.instrument.groupAt (0)->zoneCount(), 1);

    // Note 60 starts at sample 0, so samples 256 to 511 of channel 0 should already hold sound
    // well above the 0.01 floor.
    juce::AudioBuffer<float> buffer (32, 512);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    processor.processBlock (buffer, midi);
    EXPECT_GT (buffer.getMagnitude (0, 256, 256), 0.01f);
}
