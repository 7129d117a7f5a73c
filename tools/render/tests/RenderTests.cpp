// The render tool as a user runs it: the demo renders to a WAV of the expected length
// with sound where the phrase plays, all buses agree with Main only, and missing or
// unreadable inputs fail with a message and a non-zero exit, leaving no output.

#include <JuceHeader.h>

#include "KseWriter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>
#include <sys/wait.h>
#include <cstdlib>
#include <memory>
#include <string>

namespace
{
// A mono tone at 48 kHz, half full scale, `frames` long.
kse::SampleData sineTone (double hz, int frames)
{
    kse::SampleData tone;
    tone.sampleRate = 48000;
    tone.channels = 1;
    for (int i = 0; i < frames; ++i)
        tone.frames.push_back (0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * hz * i / 48000.0));
    return tone;
}

struct ToolRun
{
    int exitCode = -1;
    std::string output; // standard output and error
};

class RenderTool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        scratch = juce::File::createTempFile ("render-test");
        ASSERT_TRUE (scratch.createDirectory());
    }
    void TearDown() override { scratch.deleteRecursively(); }

    // Runs the tool with HOME in the scratch folder, so the processor's settings file
    // lands there.
    ToolRun run (const juce::String& arguments) const
    {
        // Empty XDG variables are ignored: the settings and the user's library lie below
        // HOME. `timeout` turns a hang into a failure.
        const auto command = "XDG_CONFIG_HOME= XDG_DATA_HOME= HOME=" + scratch.getFullPathName().quoted ('\'') + " timeout 120 "
                             + juce::String (HW_RENDER_PROGRAM).quoted ('\'') + " " + arguments + " 2>&1";
        ToolRun result;
        std::unique_ptr<FILE, int (*) (FILE*)> pipe (popen (command.toRawUTF8(), "r"), pclose);
        if (pipe == nullptr)
            return result;
        char chunk[4096];
        while (const size_t n = std::fread (chunk, 1, sizeof (chunk), pipe.get()))
            result.output.append (chunk, n);
        const int status = pclose (pipe.release());
        result.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
        return result;
    }

    juce::String path (const juce::String& name) const { return scratch.getChildFile (name).getFullPathName().quoted ('\''); }

    static std::unique_ptr<juce::AudioFormatReader> openWav (const juce::File& file)
    {
        juce::WavAudioFormat wav;
        auto stream = file.createInputStream();
        if (stream == nullptr)
            return {};
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (stream.get(), true));
        if (reader != nullptr)
            stream.release();
        return reader;
    }

    static juce::AudioBuffer<float> readAll (juce::AudioFormatReader& reader)
    {
        juce::AudioBuffer<float> audio ((int) reader.numChannels, (int) reader.lengthInSamples);
        reader.read (&audio, 0, (int) reader.lengthInSamples, 0, true, true);
        return audio;
    }

    static float rms (const juce::AudioBuffer<float>& audio, double fromSeconds, double toSeconds, double rate)
    {
        const int from = (int) (fromSeconds * rate), to = std::min ((int) (toSeconds * rate), audio.getNumSamples());
        float sum = 0.0f;
        for (int c = 0; c < 2; ++c)
            sum += audio.getRMSLevel (c, from, to - from);
        return sum / 2.0f;
    }

    juce::File scratch;
};

// The demo phrase ends with its last note-off at 9.25 s (10 beats at 96 BPM and 4 at
// 80 BPM): the render holds that sample, then the tail.
int64_t expectedFrames (double rate, double tailSeconds)
{
    return std::llround (9.25 * rate) + 1 + std::llround (tailSeconds * rate);
}

} // namespace

TEST_F (RenderTool, RendersTheDemoToANonSilentWavOfTheExpectedLength)
{
    const auto result = run ("-o " + path ("demo.wav") + " -r 44100 -b 256 -d 16 -t 1.5");
    ASSERT_EQ (result.exitCode, 0) << result.output;
    EXPECT_NE (result.output.find ("x real time"), std::string::npos) << result.output;
    EXPECT_NE (result.output.find ("Main peak"), std::string::npos) << result.output;
    EXPECT_NE (result.output.find ("32 notes"), std::string::npos) << result.output;
    EXPECT_EQ (result.output.find ("rendering"), std::string::npos) << "progress shown without a terminal";

    auto reader = openWav (scratch.getChildFile ("demo.wav"));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->numChannels, 2u);
    EXPECT_EQ (reader->sampleRate, 44100.0);
    EXPECT_EQ (reader->bitsPerSample, 16u);
    EXPECT_EQ (reader->lengthInSamples, expectedFrames (44100.0, 1.5));

    const auto audio = readAll (*reader);
    EXPECT_GT (audio.getMagnitude (0, audio.getNumSamples()), 0.1f);
    // Sound where the phrase plays: the first chord from the start, the last chord
    // held from 6.25 s to 9.25 s; and it dies away in the tail.
    EXPECT_GT (audio.getMagnitude (0, 0, 256), 0.0f);
    EXPECT_GT (rms (audio, 0.0, 1.0, 44100.0), 0.02f);
    EXPECT_GT (rms (audio, 6.5, 9.2, 44100.0), 0.02f);
    EXPECT_LT (rms (audio, 10.5, 10.75, 44100.0), rms (audio, 6.5, 9.2, 44100.0) * 0.1f);
}

TEST_F (RenderTool, AllBusesHoldMainAsRenderedAlone)
{
    ASSERT_EQ (run ("-o " + path ("main.wav") + " -d 32f -b 512 -t 0.5").exitCode, 0);
    const auto result = run ("-o " + path ("all.wav") + " -d 32f -b 512 -a -t 0.5");
    ASSERT_EQ (result.exitCode, 0) << result.output;
    EXPECT_NE (result.output.find ("15 aux buses silent"), std::string::npos) << result.output;

    auto mainReader = openWav (scratch.getChildFile ("main.wav"));
    auto allReader = openWav (scratch.getChildFile ("all.wav"));
    ASSERT_NE (mainReader, nullptr);
    ASSERT_NE (allReader, nullptr);
    EXPECT_EQ (mainReader->numChannels, 2u);
    EXPECT_EQ (allReader->numChannels, 32u);
    EXPECT_TRUE (allReader->usesFloatingPointData);
    ASSERT_EQ (allReader->lengthInSamples, expectedFrames (48000.0, 0.5));
    ASSERT_EQ (mainReader->lengthInSamples, allReader->lengthInSamples);

    const auto main = readAll (*mainReader);
    const auto all = readAll (*allReader);
    for (int c = 0; c < 2; ++c)
    {
        float largestDifference = 0.0f;
        for (int i = 0; i < main.getNumSamples(); ++i)
            largestDifference = std::max (largestDifference, std::abs (main.getSample (c, i) - all.getSample (c, i)));
        EXPECT_LT (largestDifference, 1.0e-6f) << "channel " << c;
    }
    // The demo routes no group to an aux bus.
    for (int c = 2; c < 32; ++c)
        EXPECT_EQ (all.getMagnitude (c, 0, all.getNumSamples()), 0.0f) << "channel " << c;
}

TEST_F (RenderTool, BadInputsFailWithAMessageAndNoOutput)
{
    scratch.getChildFile ("junk.kse").replaceWithText ("this is not an instrument");
    scratch.getChildFile ("junk.mid").replaceWithText ("MThd but not really a MIDI file");
    // The demo instrument cut inside its groups: the header reads, the rest is missing.
    {
        juce::MemoryBlock demo;
        ASSERT_TRUE (juce::File (HW_DEMO_DIR).getChildFile ("Demo.kse").loadFileAsData (demo));
        ASSERT_GT (demo.getSize(), 40000u);
        ASSERT_TRUE (scratch.getChildFile ("cut.kse").replaceWithData (demo.getData(), 20000));
    }

    struct Case
    {
        const char* what;
        juce::String arguments;
        int exitCode;
        const char* message;
    };
    const Case cases[] = {
        { "missing instrument", "-i " + path ("none.kse"), 1, "instrument file not found: " },
        { "unreadable instrument", "-i " + path ("junk.kse"), 1, "junk.kse: not a .kse instrument (no instrument header)" },
        { "damaged instrument", "-i " + path ("cut.kse"), 1, "cut.kse: the instrument data is damaged or incomplete" },
        { "instrument is a folder", "-i " + scratch.getFullPathName().quoted ('\''), 1, "instrument file is a folder" },
        { "missing MIDI file", "-m " + path ("none.mid"), 1, "MIDI file not found: " },
        { "unreadable MIDI file", "-m " + path ("junk.mid"), 1, "not a Standard MIDI File" },
        { "bad sample rate", "-r 100", 2, "sample rate must be" },
        { "bad bit depth", "-d 12", 2, "bit depth must be 16, 24 or 32f" },
        { "unknown option", "--loud", 2, "unknown option" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto output = scratch.getChildFile ("out.wav");
        const auto result = run (c.arguments + " -o " + output.getFullPathName().quoted ('\''));
        EXPECT_EQ (result.exitCode, c.exitCode) << result.output;
        EXPECT_NE (result.output.find (c.message), std::string::npos) << result.output;
        EXPECT_NE (result.output.find ("hearthwood-render: "), std::string::npos) << result.output;
        EXPECT_FALSE (output.exists());
    }
}

TEST_F (RenderTool, AuxRoutedGroupSoundsOnItsBusAndAMissingSampleFailsTheLoadAskingNobody)
{
    // One note, 0.1 s to 0.6 s.
    {
        juce::MidiMessageSequence track;
        track.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 48);
        track.addEvent (juce::MidiMessage::noteOff (1, 60), 48 + 240);
        track.updateMatchedPairs();
        juce::MidiFile midi;
        midi.setTicksPerQuarterNote (480); // at the default 120 BPM: 960 ticks per second
        midi.addTrack (track);
        juce::FileOutputStream out (scratch.getChildFile ("note.mid"));
        ASSERT_TRUE (out.openedOk());
        ASSERT_TRUE (midi.writeTo (out));
    }

    // A looped 440 Hz tone in a group routed to Aux 3 (and Main).
    kse::KseInstrumentSpec plan;
    plan.embedded = true;
    plan.record = kse::defaultInstrumentRecord();
    plan.record.diskStreaming = plan.record.storedDiskStreaming = 0;
    const kse::SampleData tone = sineTone (440.0, 48000);
    kse::GroupSpec group;
    group.record = kse::defaultGroupRecord();
    group.record.output = 3;
    group.record.active = 1;
    kse::ZoneSpec zone;
    zone.samplePath = "tone";
    zone.record = kse::defaultZoneRecord (tone.frameCount());
    zone.record.loopMode = 2;
    zone.record.loopStart = 0;
    zone.record.loopEnd = 48000; // whole cycles of 440 Hz
    zone.sample = tone;
    group.zones.push_back (zone);
    plan.groups.push_back (group);
    std::string error;
    ASSERT_TRUE (kse::writeKse (plan, scratch.getChildFile ("aux.kse").getFullPathName().toStdString(), error)) << error;

    auto routed = run ("-i " + path ("aux.kse") + " -m " + path ("note.mid") + " -a -t 0.2 -o " + path ("aux.wav"));
    ASSERT_EQ (routed.exitCode, 0) << routed.output;
    EXPECT_NE (routed.output.find ("Aux 3 peak"), std::string::npos) << routed.output;
    EXPECT_NE (routed.output.find ("14 aux buses silent"), std::string::npos) << routed.output;
    auto reader = openWav (scratch.getChildFile ("aux.wav"));
    ASSERT_NE (reader, nullptr);
    const auto audio = readAll (*reader);
    ASSERT_EQ (audio.getNumChannels(), 32);
    EXPECT_GT (audio.getMagnitude (6, 0, audio.getNumSamples()), 0.05f);
    EXPECT_GT (audio.getMagnitude (0, 0, audio.getNumSamples()), 0.05f);
    EXPECT_EQ (audio.getMagnitude (4, 0, audio.getNumSamples()), 0.0f);

    // The same instrument with its sample in a WAV file that is not there: nothing waits
    // for a user to pick a folder, and an instrument with no zone left is a failed load
    // that says why, not a silent render.
    plan.embedded = false;
    plan.groups[0].zones[0].samplePath = "Samples/missing.wav";
    plan.groups[0].zones[0].sample.reset();
    ASSERT_TRUE (kse::writeKse (plan, scratch.getChildFile ("missing.kse").getFullPathName().toStdString(), error)) << error;
    auto missing = run ("-i " + path ("missing.kse") + " -m " + path ("note.mid") + " -t 0.2 -o " + path ("missing.wav"));
    EXPECT_EQ (missing.exitCode, 1) << missing.output;
    EXPECT_NE (missing.output.find ("none of its samples could be loaded (1 missing or unreadable)"), std::string::npos) << missing.output;
    EXPECT_FALSE (scratch.getChildFile ("missing.wav").exists());
}

namespace
{
// One note-on at key `note` per entry, a quarter second each, at 120 BPM.
void writeNotes (const juce::File& file, std::initializer_list<int> notes)
{
    juce::MidiMessageSequence track;
    int tick = 0;
    for (int note : notes)
    {
        track.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), tick);
        track.addEvent (juce::MidiMessage::noteOff (1, note), tick + 200);
        tick += 240;
    }
    track.updateMatchedPairs();
    juce::MidiFile midi;
    midi.setTicksPerQuarterNote (480);
    midi.addTrack (track);
    juce::FileOutputStream out (file);
    ASSERT_TRUE (out.openedOk());
    ASSERT_TRUE (midi.writeTo (out));
}

// An embedded instrument of one group whose one zone (a looped tone) answers keys
// `low` ... `high`; no zone at all when `withZone` is false.
void writeToneInstrument (const juce::File& file, int polyphony, bool withZone, int low = 0, int high = 127)
{
    kse::KseInstrumentSpec plan;
    plan.embedded = true;
    plan.record = kse::defaultInstrumentRecord();
    plan.record.diskStreaming = plan.record.storedDiskStreaming = 0;
    plan.record.polyphony = plan.record.storedPolyphony = polyphony;
    kse::GroupSpec group;
    group.record = kse::defaultGroupRecord();
    group.record.active = 1;
    if (withZone)
    {
        const kse::SampleData tone = sineTone (500.0, 4800);
        kse::ZoneSpec zone;
        zone.samplePath = "tone";
        zone.record = kse::defaultZoneRecord (tone.frameCount());
        zone.record.keyLow = low;
        zone.record.keyHigh = high;
        zone.sample = tone;
        group.zones.push_back (zone);
    }
    plan.groups.push_back (group);
    std::string error;
    ASSERT_TRUE (kse::writeKse (plan, file.getFullPathName().toStdString(), error)) << error;
}
} // namespace

// An instrument that loads but cannot sound is a failure that says why; notes that no
// zone answers are counted in a warning, and the render goes on.
TEST_F (RenderTool, InstrumentsThatCannotSoundAndNotesNoZoneAnswers)
{
    writeNotes (scratch.getChildFile ("notes.mid"), { 60, 72, 61, 30 });
    writeToneInstrument (scratch.getChildFile ("nozones.kse"), 8, false);
    writeToneInstrument (scratch.getChildFile ("novoices.kse"), 0, true);
    writeToneInstrument (scratch.getChildFile ("narrow.kse"), 8, true, 55, 65);

    struct Case
    {
        const char* instrument;
        int exitCode;
        const char* message;
        bool outputWritten;
    };
    const Case cases[] = {
        { "nozones.kse", 1, "nozones.kse has no zones: nothing can sound", false },
        { "novoices.kse", 1, "novoices.kse has no voices (polyphony 0): nothing can sound", false },
        { "narrow.kse", 0, "hearthwood-render: warning: 2 of 4 notes have no zone for their key and velocity and play nothing", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.instrument);
        const auto output = scratch.getChildFile ("notes.wav");
        output.deleteFile();
        const auto result = run ("-i " + path (c.instrument) + " -m " + path ("notes.mid") + " -t 0.1 -o " + path ("notes.wav"));
        EXPECT_EQ (result.exitCode, c.exitCode) << result.output;
        EXPECT_NE (result.output.find (c.message), std::string::npos) << result.output;
        EXPECT_EQ (output.existsAsFile(), c.outputWritten);
    }
    // Every note answered: no warning.
    writeNotes (scratch.getChildFile ("inside.mid"), { 60, 61 });
    const auto inside = run ("-i " + path ("narrow.kse") + " -m " + path ("inside.mid") + " -t 0.1 -o " + path ("inside.wav"));
    EXPECT_EQ (inside.exitCode, 0) << inside.output;
    EXPECT_EQ (inside.output.find ("warning"), std::string::npos) << inside.output;
}

// The tool plays only the instrument it is given: the user's library (here, an
// instrument "file" that is a pipe nobody writes to, which would hang any reader) is
// never looked at, and the one load it waits for is its own.
TEST_F (RenderTool, TheUsersLibraryIsNeverRead)
{
    const auto library = scratch.getChildFile (".local/share/Hearthwood/Instruments");
    ASSERT_TRUE (library.createDirectory());
    ASSERT_EQ (::mkfifo (library.getChildFile ("a.kse").getFullPathName().toRawUTF8(), 0600), 0);
    const auto stored = scratch.getChildFile ("stored");
    ASSERT_TRUE (stored.createDirectory());
    ASSERT_EQ (::mkfifo (stored.getChildFile ("b.kse").getFullPathName().toRawUTF8(), 0600), 0);
    {
        juce::PropertiesFile::Options options;
        options.applicationName = "pluginsettings";
        options.filenameSuffix = "xml";
        options.folderName = scratch.getChildFile (".config/Kelvory Sound Host").getFullPathName();
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        juce::PropertiesFile settings (options);
        settings.setValue ("Vexmorra:Hearthwood.instruments", stored.getFullPathName());
        ASSERT_TRUE (settings.save());
    }
    // Several renders in a row, each with its own instrument, as a batch would run.
    for (int i = 0; i < 3; ++i)
    {
        const auto result = run ("-t 0.1 -o " + path ("batch" + juce::String (i) + ".wav"));
        EXPECT_EQ (result.exitCode, 0) << result.output;
        EXPECT_NE (result.output.find ("Main peak"), std::string::npos) << result.output;
    }
}
