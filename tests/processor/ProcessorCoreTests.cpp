// The processor as a host sees it directly: identity, buses, and block processing with
// no instrument loaded (MIDI queued to the engine, silence out, peaks untouched).

#include "CKSH.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sys/resource.h>
#include <vector>

namespace
{
// JUCE's message manager and desktop for the whole test program (the processor
// builds a look-and-feel and registers it with the desktop).
class JuceEnvironment : public ::testing::Environment
{
public:
    // Runs once before the first test and once after the last, so a single initialiser covers
    // every processor the tests construct.
    void SetUp() override { initialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { initialiser.reset(); }

private:
    // Held through a pointer so the initialiser is created in SetUp, after test registration,
    // rather than during static initialisation.
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser;
};
// Registering at namespace scope puts the environment in place before the test runner starts;
// gtest takes ownership of the object, and the returned pointer is kept only so the call runs.
[[maybe_unused]] const auto* const juceEnvironment = ::testing::AddGlobalTestEnvironment (new JuceEnvironment);

// A play head whose answer each test sets through the public fields before a block, so one object
// can stand for hosts with and without position, tempo or signature.
class FixedPlayHead : public juce::AudioPlayHead
{
public:
    // Returns an empty optional when there is no position; otherwise a position that carries tempo
    // and signature only when their fields are positive, with the numerator always 4, so each can
    // be left out separately.
    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! hasPosition)
            return {};
        PositionInfo info;
        if (bpm > 0.0)
            info.setBpm (bpm);
        if (denominator > 0)
            info.setTimeSignature (TimeSignature { 4, denominator });
        return info;
    }

    // Read on every getPosition call, so a change between blocks takes effect at the next
    // processBlock.
    bool hasPosition = true;
    double bpm = 0.0;    // 0: the position carries no tempo
    int denominator = 0; // 0: the position carries no time signature
};

// Everything written by processBlock into the engine's ring from `firstSlot` on.
std::vector<KMidiEvent> slotsWritten (const KInstrument& instrument, uint64_t firstSlot)
{
    // The write index is read once, so the walk stops at a fixed end even if more events were
    // written after the read.
    std::vector<KMidiEvent> events;
    const uint64_t end = instrument.eventWriteIndex.load();
    // Steps modulo the ring size so a run that wraps is read in order; for example, starting at
    // the last slot with the write index at 1 yields the last slot and then slot 0, and a start
    // equal to the end yields nothing.
    for (uint64_t i = firstSlot; i != end; i = (i + 1) % kse::config::eventRingSlots)
        events.push_back (instrument.eventRing[(size_t) i]);
    return events;
}

// Sets every sample on every channel; a buffer with no channels is left as it is.
void fill (juce::AudioBuffer<float>& buffer, float value)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (c), value, buffer.getNumSamples());
}

// Compares exactly against zero, so any residue counts as sound; a buffer with no channels or no
// samples passes.
bool allZero (const juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (buffer.getSample (c, i) != 0.0f)
                return false;
    return true;
}
} // namespace

// Checks the processor's identity, its build macros, its MIDI and editor flags and the state of a
// fresh instance: no load running or succeeded, no current program, all peaks at zero, and its own
// look-and-feel installed with two set colours.
TEST (ProcessorCore, Identity)
{
    CKSH processor;
    EXPECT_EQ (processor.getName(), "Hearthwood");
    EXPECT_EQ (processor.vendorName, "Vexmorra");
    EXPECT_EQ (juce::String (JucePlugin_Name), "Hearthwood");
    EXPECT_EQ (juce::String (JucePlugin_Manufacturer), "Vexmorra");
    EXPECT_EQ (juce::String (JucePlugin_VersionString), "2.10.6");
    EXPECT_EQ (JucePlugin_VersionCode, 0x020A06);
    EXPECT_EQ (JucePlugin_VSTUniqueID, 0x51683472);
    EXPECT_EQ (JucePlugin_IsSynth, 1);
    EXPECT_EQ (JucePlugin_WantsMidiInput, 1);
    EXPECT_EQ (JucePlugin_ProducesMidiOutput, 0);
    EXPECT_TRUE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_TRUE (processor.hasEditor());
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
    EXPECT_EQ (processor.getLatencySamples(), 0);
    EXPECT_FALSE (processor.supportsDoublePrecisionProcessing());
    // The engine reports back to the processor that owns it.
    EXPECT_EQ (processor.instrument.getDelegate(), &processor);
    EXPECT_FALSE (processor.isLoading.load());
    EXPECT_FALSE (processor.loadSucceeded.load());
    EXPECT_EQ (processor.currentProgram, -1);
    for (auto& peak : processor.outputPeaks)
        EXPECT_EQ (peak.load(), 0.0f);
    // Pointer comparison: constructing the processor makes its look-and-feel the desktop's
    // default.
    EXPECT_EQ (&juce::Desktop::getInstance().getDefaultLookAndFeel(), &processor.lookAndFeel);
    EXPECT_EQ (processor.lookAndFeel.findColour (juce::TextButton::buttonColourId), juce::Colour (0xFFFFFAFAu));
    EXPECT_EQ (processor.lookAndFeel.findColour (juce::ProgressBar::foregroundColourId), juce::Colour (0xFF87CEEBu));
}

// The processor names JUCE's message thread for the engine's debug checks of its
// thread marks (ThreadRole.h); a block runs as the audio thread and gives the role back.
TEST (ProcessorCore, TheMessageThreadKeepsItsRoleAroundBlocks)
{
#ifdef NDEBUG
    GTEST_SKIP() << "thread roles exist in debug builds only";
#else
    // Asserted first, so a role left over from earlier work fails the test here instead of masking
    // the check below.
    ASSERT_EQ (kse::currentThreadRole(), kse::ThreadRole::unknown);
    // Building the processor on this thread is what marks it as the message thread.
    CKSH processor (false);
    EXPECT_EQ (kse::currentThreadRole(), kse::ThreadRole::message);
    processor.prepareToPlay (48000.0, 64);
    juce::AudioBuffer<float> buffer (32, 64);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    // The block runs on the same thread that holds the message role; afterwards that role must be
    // back in place.
    processor.processBlock (buffer, midi);
    EXPECT_EQ (kse::currentThreadRole(), kse::ThreadRole::message);
#endif
}

// Expects sixteen stereo output buses and no input, laid out in the block buffer one pair after
// another.
TEST (ProcessorCore, SixteenStereoOutputsNoInput)
{
    CKSH processor;
    EXPECT_EQ (processor.getBusCount (true), 0);
    ASSERT_EQ (processor.getBusCount (false), 16);
    EXPECT_EQ (processor.getTotalNumInputChannels(), 0);
    EXPECT_EQ (processor.getTotalNumOutputChannels(), 32);
    for (int bus = 0; bus < 16; ++bus)
    {
        const auto* b = processor.getBus (false, bus);
        EXPECT_EQ (b->getName(), bus == 0 ? juce::String ("Main") : "Aux " + juce::String (bus));
        EXPECT_EQ (b->getCurrentLayout(), juce::AudioChannelSet::stereo());
        EXPECT_TRUE (b->isEnabled());
        EXPECT_TRUE (b->isEnabledByDefault());
        // Bus n's right channel sits at 2n+1, so bus 15's right channel is 31, the last of the 32.
        EXPECT_EQ (processor.getChannelIndexInProcessBlockBuffer (false, bus, 1), 2 * bus + 1);
    }
}

TEST (ProcessorCore, BusLayoutsAcceptedAndRefused)
{
    CKSH processor;
    const auto stereo = juce::AudioChannelSet::stereo();
    // A bus of -1 leaves the current layout untouched, which checks that the default layout is
    // accepted.
    struct Case { const char* what; int bus; juce::AudioChannelSet set; bool accepted; };
    const Case cases[] = {
        { "all stereo", -1, stereo, true },
        { "Aux 3 disabled", 3, juce::AudioChannelSet::disabled(), true },
        { "Aux 15 mono", 15, juce::AudioChannelSet::mono(), true },
        { "main mono", 0, juce::AudioChannelSet::mono(), false },
        { "main disabled", 0, juce::AudioChannelSet::disabled(), false },
        { "main 5.1", 0, juce::AudioChannelSet::create5point1(), false },
        { "main 32 channels", 0, juce::AudioChannelSet::discreteChannels (32), false },
    };
    // Each case starts from the layout in force, so accepted cases build on one another while
    // refused ones leave it as it was.
    for (const auto& c : cases)
    {
        auto layout = processor.getBusesLayout();
        if (c.bus >= 0)
            layout.getChannelSet (false, c.bus) = c.set;
        // The check and the set must agree, so a layout is never reported as supported and then
        // refused, or the other way round.
        EXPECT_EQ (processor.checkBusesLayoutSupported (layout), c.accepted) << c.what;
        EXPECT_EQ (processor.setBusesLayout (layout), c.accepted) << c.what;
        // Holds for accepted cases too, because none of them touches the main bus.
        EXPECT_EQ (processor.getMainBusNumOutputChannels(), 2) << c.what; // a refusal changes nothing
    }
    // The accepted "Aux 15 mono" layout is in force now; Aux 3 can be switched off too.
    EXPECT_TRUE (processor.getBus (false, 3)->enable (false));
    EXPECT_FALSE (processor.getBus (false, 3)->isEnabled());
    // With Aux 3 off and Aux 15 mono, fourteen stereo buses give 28 channels and the mono bus adds
    // one, making 29.
    EXPECT_EQ (processor.getTotalNumOutputChannels(), 29);
}

// With no instrument loaded, blocks must overwrite whatever the host left in the buffer, consume
// the MIDI and leave the peak meters at zero.
TEST (ProcessorCore, SilenceAndNoPeaksWithoutAnInstrument)
{
    CKSH processor;
    processor.prepareToPlay (48000.0, 512);
    EXPECT_EQ (processor.instrument.getSampleRate(), 48000.0f);
    juce::AudioBuffer<float> buffer (32, 512);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 7, 127), 3);
    midi.addEvent (juce::MidiMessage::pitchWheel (1, 16383), 10);
    midi.addEvent (juce::MidiMessage::noteOff (1, 60), 300);
    // Only the first block carries events; processBlock empties the MIDI buffer, so the later
    // three run with no MIDI at all.
    for (int block = 0; block < 4; ++block)
    {
        fill (buffer, 0.75f); // what a host may leave in its buffers
        processor.processBlock (buffer, midi);
        EXPECT_TRUE (allZero (buffer)) << "block " << block;
        EXPECT_TRUE (midi.isEmpty());
    }
    for (size_t i = 0; i < processor.outputPeaks.size(); ++i)
        EXPECT_EQ (processor.outputPeaks[i].load(), 0.0f) << "peak " << i;
    // Controllers are indexed by controller number, so volume controller 7 lands in slot 7 even
    // with no instrument to play it.
    EXPECT_EQ (processor.instrument.controllers[7].load(), 127); // the controller did reach the engine
}

TEST (ProcessorCore, SysexSkippedNoteQueuedAtItsSample)
{
    CKSH processor;
    processor.prepareToPlay (44100.0, 64);
    // Taken after prepareToPlay, so only events written by the block below are read back.
    const uint64_t firstSlot = processor.instrument.eventWriteIndex.load();

    juce::MidiBuffer midi;
    const juce::uint8 sysex[] = { 0x7E, 0x7F, 0x09, 0x01 };
    midi.addEvent (juce::MidiMessage::createSysExMessage (sysex, (int) sizeof (sysex)), 5);
    midi.addEvent (juce::MidiMessage::noteOn (3, 64, (juce::uint8) 90), 17);
    juce::AudioBuffer<float> buffer (32, 64);
    processor.processBlock (buffer, midi);

    EXPECT_TRUE (midi.isEmpty());
    const auto events = slotsWritten (processor.instrument, firstSlot);
    // The system exclusive message is dropped and only the note is queued.
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (events[0].status, 0x92); // note on, channel 3 is 2 on the wire
    EXPECT_EQ (events[0].data1, 64);
    EXPECT_EQ (events[0].data2, 90);
    // The offset is the sample position the host gave, not the event's index in the buffer.
    EXPECT_EQ (events[0].offset, 17);
    // Nothing is left waiting: the block consumed what it queued.
    EXPECT_EQ (processor.instrument.pendingEventCount(), 0); // applied within the block
}

TEST (ProcessorCore, ShortMessagesReachTheEngineZeroFilled)
{
    CKSH processor;
    processor.prepareToPlay (44100.0, 32);
    const uint64_t firstSlot = processor.instrument.eventWriteIndex.load();

    juce::MidiBuffer midi;
    // Channel 4 gives status 0xC0 plus 3, which is 0xC3; a two-byte message leaves data2 at zero.
    midi.addEvent (juce::MidiMessage::programChange (4, 5), 2);     // two bytes
    midi.addEvent (juce::MidiMessage::channelPressureChange (1, 33), 4);
    // A one-byte message leaves both data bytes at zero.
    midi.addEvent (juce::MidiMessage::midiClock(), 6);             // one byte
    juce::AudioBuffer<float> buffer (32, 32);
    processor.processBlock (buffer, midi);

    const auto events = slotsWritten (processor.instrument, firstSlot);
    ASSERT_EQ (events.size(), 3u);
    EXPECT_EQ (events[0].status, 0xC3);
    EXPECT_EQ (events[0].data1, 5);
    EXPECT_EQ (events[0].data2, 0);
    EXPECT_EQ (events[0].offset, 2);
    EXPECT_EQ (events[1].status, 0xD0);
    EXPECT_EQ (events[1].data1, 33);
    EXPECT_EQ (events[1].data2, 0);
    EXPECT_EQ (events[2].status, 0xF8);
    EXPECT_EQ (events[2].data1, 0);
    EXPECT_EQ (events[2].offset, 6);
    // The program change is applied by the engine, not just queued.
    EXPECT_EQ (processor.instrument.program, 5);
}

// The events of one sample reach the engine as a player means them, whatever order the
// host handed them over in: notes released, then controllers and program changes, then
// notes struck (each kind in the order it came); other samples keep their order.
TEST (ProcessorCore, EventsOfOneSampleGoNoteOffsThenControllersThenNoteOns)
{
    // The host order is deliberately scrambled at sample 10 so that only a reordering by kind can
    // produce the expected sequence.
    CKSH processor;
    processor.prepareToPlay (44100.0, 64);
    const uint64_t firstSlot = processor.instrument.eventWriteIndex.load();

    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 3);
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 64, 127), 3);
    midi.addEvent (juce::MidiMessage::noteOff (1, 62), 10);
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 64, 127), 10);
    midi.addEvent (juce::MidiMessage::noteOn (1, 67, (juce::uint8) 90), 10);
    midi.addEvent (juce::MidiMessage::programChange (1, 2), 10);
    // A note-on with velocity 0 is sorted with the note-offs, though its status stays 0x90.
    midi.addEvent (juce::MidiMessage::noteOn (1, 64, (juce::uint8) 0), 10); // a note-off
    midi.addEvent (juce::MidiMessage::noteOn (1, 65, (juce::uint8) 80), 10);
    juce::AudioBuffer<float> buffer (32, 64);
    processor.processBlock (buffer, midi);

    const auto events = slotsWritten (processor.instrument, firstSlot);
    struct Wanted { int status, data1, offset; };
    // Sample 3 shows the controller moved ahead of a note-on that came before it; sample 10 shows
    // the two releases in arrival order, then controller and program, then the two strikes in
    // arrival order.
    const Wanted wanted[] = {
        { 0xB0, 64, 3 }, { 0x90, 60, 3 },                  // sample 3: the pedal, then the note
        { 0x80, 62, 10 }, { 0x90, 64, 10 },                // sample 10: both note-offs,
        { 0xB0, 64, 10 }, { 0xC0, 2, 10 },                 // the controller and the program,
        { 0x90, 67, 10 }, { 0x90, 65, 10 },                // then the notes struck
    };
    // Asserted, so the loop below never indexes past either array.
    ASSERT_EQ (events.size(), std::size (wanted));
    for (size_t i = 0; i < events.size(); ++i)
    {
        // Tags any failure in this pass with the event's index.
        SCOPED_TRACE (i);
        EXPECT_EQ (events[i].status, wanted[i].status);
        EXPECT_EQ (events[i].data1, wanted[i].data1);
        EXPECT_EQ (events[i].offset, wanted[i].offset);
    }
}

TEST (ProcessorCore, TempoFromThePlayHead)
{
    CKSH processor;
    processor.prepareToPlay (44100.0, 16);
    FixedPlayHead head;
    processor.setPlayHead (&head);
    juce::AudioBuffer<float> buffer (32, 16);
    juce::MidiBuffer midi;
    auto& instrument = processor.instrument;

    // The play head's answer for one block, then the tempo and denominator the engine should hold
    // after it.
    struct Step { bool hasPosition; double bpm; int denominator; float tempo; int32_t denominatorAfter; };
    const Step steps[] = {
        { true, 120.05, 4, 120.0f, 4 },  // within 0.1 BPM of the stored 120: kept
        { true, 120.2, 4, 120.2f, 4 },
        { true, 120.2, 8, 120.2f, 8 },
        { false, 90.0, 2, 120.2f, 8 },   // no position: nothing changes
        { true, 0.0, 0, 120.0f, 4 },     // a position without tempo or signature: 120 and 4
        { true, 133.0, 0, 133.0f, 4 },
    };
    // Each step changes the play head and runs one block with no MIDI, so only the position can
    // move the stored values.
    for (const auto& s : steps)
    {
        head.hasPosition = s.hasPosition;
        head.bpm = s.bpm;
        head.denominator = s.denominator;
        processor.processBlock (buffer, midi);
        // A stored value that moves by under 0.1 BPM stays put; in the first step 120.05 leaves
        // 120.
        EXPECT_FLOAT_EQ (instrument.tempoBpm, s.tempo) << s.bpm << "/" << s.denominator;
        EXPECT_EQ (instrument.timeSigDenominator, s.denominatorAfter) << s.bpm << "/" << s.denominator;
    }
    // Detaching the play head checks that a block with no play head at all runs and leaves the
    // stored tempo alone.
    processor.setPlayHead (nullptr);
    processor.processBlock (buffer, midi); // no play head at all: nothing changes
    EXPECT_FLOAT_EQ (instrument.tempoBpm, 133.0f);
}

// Prepared for 8192 samples, then fed every size up to 70 and sizes around each power of two up to
// 8192, with channel counts that include none, one, an odd count and one more than the 32 outputs.
TEST (ProcessorCore, AnyBlockSizeAndChannelCount)
{
    CKSH processor;
    processor.prepareToPlay (44100.0, 8192);
    std::vector<int> sizes;
    for (int n = 1; n <= 70; ++n)
        sizes.push_back (n);
    for (int n : { 127, 128, 129, 255, 256, 257, 511, 512, 513, 1000, 1023, 1024, 1025, 2047, 2048,
                   3001, 4095, 4096, 4097, 6000, 8191, 8192 })
        sizes.push_back (n);

    // A fixed seed makes the random note-off positions the same on every run, so a failure can be
    // repeated.
    juce::Random random (1234);
    for (int channels : { 32, 2, 1, 0, 3, 33 })
    {
        for (int size : sizes)
        {
            juce::AudioBuffer<float> buffer (channels, size);
            fill (buffer, 0.5f);
            juce::MidiBuffer midi;
            midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
            // Events sit at the first and last samples and at a random sample in between, and one
            // lies past the end of the block; the buffer must still come back empty.
            midi.addEvent (juce::MidiMessage::controllerEvent (1, 64, 127), size - 1);
            midi.addEvent (juce::MidiMessage::noteOff (1, 60), random.nextInt (size));
            midi.addEvent (juce::MidiMessage::noteOn (2, 61, (juce::uint8) 1), size + 5); // beyond the block
            processor.processBlock (buffer, midi);
            ASSERT_TRUE (midi.isEmpty());
            ASSERT_TRUE (allZero (buffer)) << channels << " channels, " << size << " samples";
        }
    }
    // Every block size a host may send, on the main pair alone.
    for (int size = 1; size <= 8192; ++size)
    {
        juce::AudioBuffer<float> buffer (2, size);
        fill (buffer, 0.5f);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), size / 2);
        processor.processBlock (buffer, midi);
        ASSERT_TRUE (midi.isEmpty());
        // Magnitude is the largest absolute sample, so zero means the whole channel is silent.
        ASSERT_EQ (buffer.getMagnitude (0, 0, size), 0.0f) << size << " samples";
        ASSERT_EQ (buffer.getMagnitude (1, 0, size), 0.0f) << size << " samples";
    }
    // Nothing was left waiting in the ring by blocks that had output channels.
    juce::AudioBuffer<float> buffer (32, 4);
    juce::MidiBuffer midi;
    // A final 32-channel block with no MIDI processes anything earlier blocks left queued, after
    // which the ring must be empty.
    processor.processBlock (buffer, midi);
    EXPECT_EQ (processor.instrument.pendingEventCount(), 0);
    for (auto& peak : processor.outputPeaks)
        EXPECT_EQ (peak.load(), 0.0f);
}

TEST (ProcessorCore, OfflineRenderingStillQueuesMidi)
{
    CKSH processor;
    // Offline mode is set before prepareToPlay, as a host rendering offline would.
    processor.setNonRealtime (true);
    processor.prepareToPlay (44100.0, 64);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 74, 99), 12);
    juce::AudioBuffer<float> buffer (32, 64);
    processor.processBlock (buffer, midi);
    // Controller 74 reaches the engine even when rendering is not in real time.
    EXPECT_EQ (processor.instrument.controllers[74].load(), 99);
    EXPECT_TRUE (midi.isEmpty());
}

TEST (ProcessorCore, FactoryRaisesTheOpenFilesLimit)
{
    // The host-facing factory function must build this processor type.
    std::unique_ptr<juce::AudioProcessor> processor (createPluginFilter());
    ASSERT_NE (dynamic_cast<CKSH*> (processor.get()), nullptr);
    rlimit limit {};
    ASSERT_EQ (getrlimit (RLIMIT_NOFILE, &limit), 0);
    // A soft limit can never exceed the hard one, so 2048 is only expected when the hard limit
    // allows it.
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= 2048)
        EXPECT_GE (limit.rlim_cur, (rlim_t) 2048);
}

TEST (ProcessorCore, TwoProcessorsShareOneEngine)
{
    // The two processors are prepared at different sample rates, so a setting from one cannot be
    // mistaken for the other's.
    auto first = std::make_unique<CKSH>();
    auto second = std::make_unique<CKSH>();
    juce::AudioBuffer<float> buffer (32, 128);
    juce::MidiBuffer midi;
    first->prepareToPlay (44100.0, 128);
    second->prepareToPlay (48000.0, 128);
    first->processBlock (buffer, midi);
    second->processBlock (buffer, midi);
    EXPECT_EQ (second->instrument.getSampleRate(), 48000.0f);
    const auto* secondLookAndFeel = &second->lookAndFeel;
    // The most recently built processor's look-and-feel is the desktop default.
    EXPECT_EQ (&juce::Desktop::getInstance().getDefaultLookAndFeel(), secondLookAndFeel);
    second.reset();
    // The desktop no longer points at the destroyed look-and-feel.
    EXPECT_NE (&juce::Desktop::getInstance().getDefaultLookAndFeel(), secondLookAndFeel);
    // The remaining processor still runs and keeps its own sample rate after the other is gone.
    first->processBlock (buffer, midi);
    EXPECT_TRUE (allZero (buffer));
    EXPECT_EQ (first->instrument.getSampleRate(), 44100.0f);
}

// The format wrappers wrap the host's channels in a new buffer every block; with all
// our outputs that buffer must keep its channel pointers inside itself, or every block
// would allocate on the audio thread (the build's copy of JUCE's buffer header).
TEST (ProcessorCore, ABufferOverAllOutputsKeepsItsChannelPointersInPlace)
{
    // One 64-sample channel for each output the processor can have.
    std::vector<std::vector<float>> storage ((size_t) kse::config::maxOutputChannels, std::vector<float> (64));
    std::vector<float*> channels;
    for (auto& c : storage)
        channels.push_back (c.data());
    // This constructor refers to the caller's channel data instead of copying it, as a format
    // wrapper does with the host's buffers.
    const juce::AudioBuffer<float> wrapped (channels.data(), (int) channels.size(), 64);
    const auto* object = reinterpret_cast<const char*> (&wrapped);
    const auto* pointers = reinterpret_cast<const char*> (wrapped.getArrayOfReadPointers());
    // If the pointer array lies within the buffer object's own bytes, the constructor used inline
    // storage rather than allocating.
    EXPECT_TRUE (pointers >= object && pointers < object + sizeof (wrapped)) << "the channel array was allocated";
    // The last channel maps straight onto the caller's storage, so every channel was wrapped and
    // none was copied.
    EXPECT_EQ (wrapped.getReadPointer (kse::config::maxOutputChannels - 1), storage.back().data());
}
