#include "PlayingFixtures.h"

#include <gtest/gtest.h>

using namespace playing;

namespace
{
KGroup& firstGroup (KInstrument& instrument) { return *instrument.groups[0]; }

// The zone whose constant sample equals `value` is sounding (alone) in `out` at k.
float at (const Output& out, size_t k) { return out.left()[k]; }
} // namespace

TEST (EventRing, HoldsAtMost512Events)
{
    auto instrument = makeInstrument();
    for (int k = 0; k < 513; ++k)
        instrument->pushMidiEvent (0xB0, 0, (uint8_t) (k % 128), (uint8_t) (k / 128), 0);
    EXPECT_EQ (instrument->pendingEventCount(), 512);
    const auto events = instrument->peekEvents();
    ASSERT_EQ (events.size(), 512u);
    EXPECT_EQ (events.back().data1, 511 % 128); // the 513th was dropped
    EXPECT_EQ (events.back().data2, 511 / 128);

    // Status bytes below 0x80 are not MIDI and never enter the ring from outside.
    auto other = makeInstrument();
    other->pushMidiEvent (0x00, 0, 1, 0, 0);
    other->postMidiEvent (0x70, 0, 1, 0, 0);
    float l[4], r[4];
    float* channels[2] = { l, r };
    other->renderBlock (channels, 2, 4);
    EXPECT_EQ (other->pendingEventCount(), 0);
}

TEST (EventRing, EventsActAtTheirSampleAndBeyondTheBlockAtItsEnd)
{
    auto instrument = makeInstrument();
    addZone (*instrument, firstGroup (*instrument), constantSamples (0.5f, 10000));
    // Offset 100 in a block of 64 samples: applied at sample 63.
    instrument->pushMidiEvent (0x90, 0, 60, 127, 100);
    std::vector<float> l (64), r (64);
    float* channels[2] = { l.data(), r.data() };
    instrument->renderBlock (channels, 2, 64);
    EXPECT_EQ (l[62], 0.0f);
    EXPECT_FLOAT_EQ (l[63], 0.5f);

    // Offset 17 in the next block.
    auto second = makeInstrument();
    addZone (*second, firstGroup (*second), constantSamples (0.5f, 10000));
    const auto out = render (*second, { noteOn (64 + 17, 60) }, 128);
    EXPECT_EQ (at (out, 64 + 16), 0.0f);
    EXPECT_FLOAT_EQ (at (out, 64 + 17), 0.5f);
}

TEST (NoteHandling, NoteOffsSustainPedalAndOneShots)
{
    struct Case
    {
        const char* name;
        std::vector<TimedEvent> events;
        int loopMode;
        bool soundingAt1000;
    };
    const std::vector<Case> cases {
        { "note-off releases", { noteOn (0, 60), noteOff (100, 60) }, 0, false },
        { "velocity 0 is a note-off", { noteOn (0, 60), noteOn (100, 60, 0) }, 0, false },
        { "pedal down holds", { controller (0, 64, 64), noteOn (10, 60), noteOff (100, 60) }, 0, true },
        { "pedal 63 is up", { controller (0, 64, 63), noteOn (10, 60), noteOff (100, 60) }, 0, false },
        { "pedal up releases held", { controller (0, 64, 127), noteOn (10, 60), noteOff (100, 60), controller (200, 64, 63) }, 0, false },
        { "other note's off", { noteOn (0, 60), noteOff (100, 61) }, 0, true },
        { "one-shot ignores note-off", { noteOn (0, 60), noteOff (100, 60) }, 1, true },
        { "one-shot ignores pedal", { controller (0, 64, 127), noteOn (10, 60), noteOff (100, 60), controller (200, 64, 0) }, 1, true },
        { "all notes off", { noteOn (0, 60), controller (100, 123, 0) }, 0, false },
        { "all sound off", { noteOn (0, 60), controller (100, 120, 0) }, 0, false },
    };
    for (const auto& c : cases)
    {
        auto instrument = makeInstrument();
        addZone (*instrument, firstGroup (*instrument), constantSamples (0.5f, 20000), { .loopMode = c.loopMode, .releaseMs = 5.0f });
        const auto out = render (*instrument, c.events, 1001);
        EXPECT_EQ (at (out, 1000) != 0.0f, c.soundingAt1000) << c.name;
        EXPECT_FLOAT_EQ (at (out, 99), 0.5f) << c.name;
    }

    // The pedal marks a released-by-note voice as sustained and releases nothing.
    auto instrument = makeInstrument();
    addZone (*instrument, firstGroup (*instrument), constantSamples (0.5f, 20000));
    render (*instrument, { controller (0, 64, 64), noteOn (1, 60), noteOff (2, 60) }, 10);
    EXPECT_TRUE (instrument->voicePool[0]->isSustained());
    EXPECT_FALSE (instrument->voicePool[0]->isReleased());
}

TEST (NoteHandling, Controllers)
{
    auto instrument = makeInstrument();
    float l[1], r[1];
    float* channels[2] = { l, r };
    auto apply = [&] (uint8_t type, uint8_t d1, uint8_t d2)
    {
        instrument->pushMidiEvent (type, 0, d1, d2, 0);
        instrument->renderBlock (channels, 2, 1);
    };

    apply (0xB0, 11, 0);
    EXPECT_FLOAT_EQ (instrument->masterGainTarget, std::pow (10.0f, -1.5f));
    instrument->updateSettings(); // any later settings change restores the gain of gainDb
    EXPECT_FLOAT_EQ (instrument->masterGainTarget, 1.0f);

    apply (0xB0, 6, 0);
    EXPECT_EQ (instrument->bendRange, 2);
    apply (0xE0, 0x7F, 0x7F); // 16383
    EXPECT_FLOAT_EQ (instrument->pitchFactorTarget, std::pow (2.0f, 199.0f / 1200.0f));
    apply (0xE0, 0, 64); // 8192
    EXPECT_EQ (instrument->pitchFactorTarget, 1.0f);
    apply (0xB0, 6, 12);
    apply (0xE0, 0, 0);
    EXPECT_NEAR (instrument->pitchFactorTarget, 0.5f, 1e-4f);
    EXPECT_EQ (instrument->getBendValue(), 0.0f);

    apply (0xB0, 7, 0);
    EXPECT_FLOAT_EQ (instrument->record.gainDb, -60.0f);
    apply (0xB0, 10, 0);
    EXPECT_FLOAT_EQ (instrument->record.pan, -1.0f);
    apply (0xB0, 74, 127);
    EXPECT_FLOAT_EQ (instrument->record.filterCutoff, 1.0f);
    apply (0xB0, 91, 127);
    EXPECT_FLOAT_EQ (instrument->record.reverbSend, 1.0f);
    apply (0xB0, 73, 127);
    EXPECT_FLOAT_EQ (instrument->groups[0]->record.attackScale, 2.0f);
    apply (0xB0, 76, 0);
    EXPECT_FLOAT_EQ (instrument->groups[0]->record.sustainScale, 0.0f);

    instrument->record.lfoDepthSource = KLfoDepthSource::ModWheel;
    apply (0xB0, 1, 127);
    EXPECT_FLOAT_EQ (instrument->record.lfoDepth, 1.0f);
    instrument->record.lfoDepthSource = KLfoDepthSource::AfterTouch;
    apply (0xA0, 60, 0);
    EXPECT_FLOAT_EQ (instrument->record.lfoDepth, 0.0f);
    apply (0xC0, 5, 0);
    EXPECT_EQ (instrument->program, 5);

    // Controller 121 resets the others through the ring (the modulation wheel to 0),
    // leaving volume alone.
    instrument->record.lfoDepthSource = KLfoDepthSource::ModWheel;
    apply (0xB0, 1, 100);
    apply (0xB0, 121, 0);
    EXPECT_EQ (instrument->controllers[1].load(), 0);
    EXPECT_FLOAT_EQ (instrument->record.lfoDepth, 0.0f);
    EXPECT_FLOAT_EQ (instrument->record.gainDb, -60.0f);
}

TEST (NoteHandling, PitchSmoothingSteps)
{
    auto instrument = makeInstrument();
    instrument->pitchFactorTarget = 1.055f;
    float l[1], r[1];
    float* channels[2] = { l, r };
    const float expected[] = { 1.01f, 1.02f, 1.03f, 1.04f, 1.05f, 1.055f };
    for (float value : expected)
    {
        instrument->renderBlock (channels, 2, 1);
        EXPECT_NEAR (instrument->pitchFactor, value, 1e-6f);
    }
    instrument->renderBlock (channels, 2, 1);
    EXPECT_FALSE (instrument->isPitchGliding());
}

TEST (NoteHandling, StackOfThreeSoundsTogether)
{
    auto instrument = makeInstrument();
    for (float value : { 0.125f, 0.25f, 0.0625f })
        addZone (*instrument, firstGroup (*instrument), constantSamples (value, 5000));
    const auto out = render (*instrument, { noteOn (0, 60) }, 100);
    EXPECT_EQ (activeVoices (*instrument), 3);
    EXPECT_EQ (firstGroup (*instrument).stackIndex, 0);
    EXPECT_FLOAT_EQ (at (out, 50), 0.4375f);

    // Round robin through the same cell: one zone a note, in turn.
    auto robin = makeInstrument();
    firstGroup (*robin).record.playMode = KPlayMode::RoundRobin;
    for (float value : { 0.125f, 0.25f, 0.0625f })
        addZone (*robin, firstGroup (*robin), constantSamples (value, 5000), { .releaseMs = 1.0f });
    const auto turns = render (*robin, { noteOn (0, 60), noteOff (10, 60), noteOn (1000, 60), noteOff (1010, 60),
                                         noteOn (2000, 60) }, 2005);
    EXPECT_FLOAT_EQ (at (turns, 5), 0.25f);
    EXPECT_FLOAT_EQ (at (turns, 1005), 0.0625f);
    EXPECT_FLOAT_EQ (at (turns, 2004), 0.125f);
}

// A controller moving into a group's range starts its zones (a pedal's sounds): at
// their root keys, past their key ranges, by the play mode; they play on through
// note-offs and the pedal, and a value sent again starts nothing.
TEST (NoteHandling, ControllerStartsAGroupsZones)
{
    for (const int playMode : { KPlayMode::RoundRobin, KPlayMode::Stack })
    {
        SCOPED_TRACE (playMode == KPlayMode::Stack ? "stack" : "round robin");
        auto instrument = makeInstrument();
        auto& r = firstGroup (*instrument).record;
        r.playMode = playMode;
        r.startsByController = 1;
        r.startController = 64;
        r.startControllerLow = 100;
        r.startControllerHigh = 127;
        // No key plays them.
        for (float value : { 0.25f, 0.125f })
            addZone (*instrument, firstGroup (*instrument), constantSamples (value, 5000), { .keyLow = 1, .keyHigh = 0, .rootKey = 67 });
        const auto out = render (*instrument, { controller (0, 64, 127), noteOn (100, 67), noteOff (200, 67), controller (300, 64, 110),
                                                controller (400, 64, 0), controller (500, 64, 127) }, 1000);
        if (playMode == KPlayMode::Stack)
        {
            EXPECT_FLOAT_EQ (at (out, 50), 0.375f);
            EXPECT_FLOAT_EQ (at (out, 450), 0.375f);
            EXPECT_FLOAT_EQ (at (out, 999), 0.75f);
            EXPECT_EQ (activeVoices (*instrument), 4);
        }
        else
        {
            EXPECT_FLOAT_EQ (at (out, 50), 0.125f);  // the first turn
            EXPECT_FLOAT_EQ (at (out, 450), 0.125f); // past the note-off, within the range and the pedal's release
            EXPECT_FLOAT_EQ (at (out, 999), 0.375f); // in again: the next turn joins
            EXPECT_EQ (activeVoices (*instrument), 2);
        }
        for (auto* voice : instrument->voicePool)
            if (voice->isActive())
                EXPECT_EQ (voice->note(), 67);
    }

    // Not while the group is off, nor for another controller.
    auto off = makeInstrument();
    auto& r = firstGroup (*off).record;
    r.startsByController = 1;
    r.startController = 64;
    r.startControllerLow = 127;
    r.startControllerHigh = 127;
    r.triggerMode = KTriggerMode::Channel; // channel 6's: off for the events on channel 1
    r.triggerChannel = 5;
    addZone (*off, firstGroup (*off), constantSamples (0.25f, 5000), { .keyLow = 1, .keyHigh = 0 });
    render (*off, { controller (0, 64, 127), controller (10, 65, 127) }, 100);
    EXPECT_EQ (activeVoices (*off), 0);
}

// Controller gates: a group plays for a note only while each gate's controller lies
// in its range, checked at the note's start (a move afterwards leaves the note alone);
// a gated-off note does not step the round robin; a gate beyond 127 is skipped.
TEST (NoteHandling, ControllerGatesAreCheckedAtEachNote)
{
    auto instrument = makeInstrument();
    auto& r = firstGroup (*instrument).record;
    r.playMode = KPlayMode::RoundRobin;
    r.controllerGates[0] = { 1, 113, 1, 127 };
    r.controllerGates[1] = { 1, 64, 0, 63 };
    r.controllerGates[2] = { 1, 200, 5, 5 };
    r.controllerGates[3] = { 0, 20, 5, 5 };
    for (float value : { 0.25f, 0.125f })
        addZone (*instrument, firstGroup (*instrument), constantSamples (value, 50000), { .releaseMs = 1.0f });
    auto out = render (*instrument, { noteOn (0, 60) }, 100);
    EXPECT_EQ (activeVoices (*instrument), 0) << "controller 113 at 0";
    out = render (*instrument, { controller (0, 113, 1), noteOn (10, 60), controller (50, 113, 0) }, 100);
    EXPECT_FLOAT_EQ (at (out, 99), 0.125f) << "the first turn (the second zone: as without gates), on past the gate's closing";
    out = render (*instrument, { noteOff (0, 60), controller (10, 113, 90), controller (20, 64, 100), noteOn (30, 62) }, 100);
    EXPECT_EQ (activeVoices (*instrument), 0) << "the pedal's gate is shut";
    out = render (*instrument, { controller (0, 64, 0), noteOn (10, 62) }, 100);
    EXPECT_FLOAT_EQ (at (out, 99), 0.25f) << "the second turn: the shut notes did not step the round robin";
}

TEST (NoteHandling, PolyphonyTwoStealsTheOldestAndNoteOffCancelsAPendingStart)
{
    auto instrument = makeInstrument ({ .polyphony = 2 });
    addZone (*instrument, firstGroup (*instrument), constantSamples (0.25f, 44100));
    testNow() = 0;
    render (*instrument, { noteOn (0, 60) }, 10);
    testNow() = 10;
    render (*instrument, { noteOn (0, 62) }, 10);
    testNow() = 20;
    render (*instrument, { noteOn (0, 64) }, 1000);
    std::vector<int> notes;
    for (auto* voice : instrument->voicePool)
        if (voice->isActive())
            notes.push_back (voice->note());
    std::sort (notes.begin(), notes.end());
    EXPECT_EQ (notes, (std::vector<int> { 62, 64 }));

    auto single = makeInstrument ({ .polyphony = 1 });
    addZone (*single, firstGroup (*single), constantSamples (0.25f, 44100), { .releaseMs = 5.0f });
    const auto out = render (*single, { noteOn (0, 60), noteOn (100, 62), noteOff (101, 62) }, 2000);
    EXPECT_EQ (activeVoices (*single), 0);
    EXPECT_EQ (at (out, 1999), 0.0f);
    EXPECT_FALSE (single->voicePool[0]->isStealing());
}

TEST (NoteHandling, MonoAndLegatoGlide)
{
    for (int mode : { KVoiceMode::Mono, KVoiceMode::Legato })
    {
        auto instrument = makeInstrument();
        instrument->record.voiceMode = mode;
        instrument->record.glideTime = 10.0f; // 441 samples
        addZone (*instrument, firstGroup (*instrument), constantSamples (0.25f, 44100));
        render (*instrument, { noteOn (0, 60) }, 100);
        KVoice* first = instrument->voicePool[0];
        EXPECT_FLOAT_EQ (first->glideRatioNow(), 1.0f);
        render (*instrument, { noteOn (0, 62) }, 1);
        const double twoUp = kse::semitonesToRatio (2.0f);
        if (mode == KVoiceMode::Mono)
        {
            // The old voice fades, the new one starts at note 60's pitch and glides.
            EXPECT_TRUE (first->isReleased());
            KVoice* second = instrument->voicePool[1];
            ASSERT_TRUE (second->isActive());
            EXPECT_NEAR (second->glideRatioNow(), 1.0 / twoUp, 0.001);
            render (*instrument, {}, 500);
            EXPECT_FLOAT_EQ (second->glideRatioNow(), 1.0f);
            EXPECT_NEAR (second->pitchIncrement(), twoUp, 1e-5);
        }
        else
        {
            // The sounding voice is retuned without a restart.
            EXPECT_EQ (activeVoices (*instrument), 1);
            EXPECT_EQ (first->note(), 62);
            EXPECT_GT (first->playPosition(), 99.0);
            render (*instrument, {}, 500);
            EXPECT_NEAR (first->glideRatioNow(), twoUp, 1e-5);
            EXPECT_NEAR (first->pitchIncrement(), twoUp, 1e-5);
        }
    }

    // Poly never glides.
    auto poly = makeInstrument();
    poly->record.glideTime = 10.0f;
    addZone (*poly, firstGroup (*poly), constantSamples (0.25f, 44100));
    render (*poly, { noteOn (0, 60), noteOn (10, 72) }, 20);
    EXPECT_EQ (poly->voicePool[1]->glideRatioNow(), 1.0f);
}

TEST (NoteHandling, ReleaseTriggerVelocityFallsWithTime)
{
    auto instrument = makeInstrument();
    KGroup& sustainGroup = firstGroup (*instrument);
    addZone (*instrument, sustainGroup, constantSamples (0.25f, 44100));
    KGroup* releaseGroup = instrument->addGroup ("Release");
    releaseGroup->record.releaseTrigger = 1;
    releaseGroup->record.releaseDecayMs = 1000.0f;
    addZone (*instrument, *releaseGroup, constantSamples (0.125f, 44100), { .loopMode = 1 });

    testNow() = 1000.0;
    render (*instrument, { noteOn (0, 60, 100) }, 10);
    EXPECT_EQ (activeVoices (*instrument), 1);
    testNow() = 1250.0;
    render (*instrument, { noteOff (0, 60) }, 10);
    KVoice* releaseVoice = nullptr;
    for (auto* voice : instrument->voicePool)
        if (voice->isActive() && voice->zone()->group == releaseGroup)
            releaseVoice = voice;
    ASSERT_NE (releaseVoice, nullptr);
    // Velocity 75 on the Strong curve with the default -48 dB floor.
    EXPECT_FLOAT_EQ (releaseVoice->velocityGainNow(), kse::dbToGain (75.0f / 127.0f * 48.0f - 48.0f));
    // Its voice ignores the note-off that started it; velocity 0 is a note-off too.
    render (*instrument, { noteOn (0, 60, 100), noteOn (5, 60, 0) }, 10);
    int releaseVoices = 0;
    for (auto* voice : instrument->voicePool)
        releaseVoices += voice->isActive() && voice->zone()->group == releaseGroup && ! voice->isReleased();
    EXPECT_EQ (releaseVoices, 2);
}

// An instrument at `rate` counting rendered time (the wall clock stands still), with
// a zone that plays on note-on and a release-trigger group of one looping zone.
struct ReleaseSetup
{
    std::unique_ptr<KInstrument> instrument;
    KGroup* releaseGroup = nullptr;

    explicit ReleaseSetup (float rate)
        : instrument (makeInstrument())
    {
        instrument->setSampleRate (rate);
        instrument->setRenderedTimeClock (true);
        testNow() = 0.0;
        addZone (*instrument, firstGroup (*instrument), constantSamples (0.25f, (size_t) rate));
        releaseGroup = instrument->addGroup ("Release");
        releaseGroup->record.releaseTrigger = 1;
        addZone (*instrument, *releaseGroup, constantSamples (0.125f, (size_t) rate), { .loopMode = 1 });
    }
    // The release zone's voice playing, or nullptr.
    KVoice* releaseVoice() const
    {
        KVoice* found = nullptr;
        for (auto* voice : instrument->voicePool)
            if (voice->isActive() && voice->zone()->group == releaseGroup)
                found = voice;
        return found;
    }
};

TEST (NoteHandling, RenderedTimeClockMakesReleaseTriggersIndependentOfBlockSize)
{
    // Offline, note times are counted in rendered samples: the release velocity after
    // 250 ms of holding is the same for any block size and however fast the render ran.
    std::vector<float> reference;
    for (int blockSize : { 1, 64, 441, 4096 })
    {
        SCOPED_TRACE (blockSize);
        ReleaseSetup setup (44100.0f); // only rendered time may count
        setup.releaseGroup->record.releaseDecayMs = 1000.0f;
        const int64_t held = 11025; // 250 ms at 44.1 kHz
        const auto out = render (*setup.instrument, { noteOn (100, 60, 100), noteOff (100 + held, 60) }, 20000, blockSize);
        KVoice* releaseVoice = setup.releaseVoice();
        ASSERT_NE (releaseVoice, nullptr);
        EXPECT_FLOAT_EQ (releaseVoice->velocityGainNow(), kse::dbToGain (75.0f / 127.0f * 48.0f - 48.0f));
        if (reference.empty())
            reference = out.left();
        else
            EXPECT_EQ (out.left(), reference);
    }
}

// Held exactly 500 ms with a decay of 4000 ms, velocity 96 falls to exactly 84,
// wherever in the render the note falls: two times of the whole render in
// milliseconds round differently at different places, and the truncation turned a
// difference a hair short of 500 ms into velocity 83 (seen as a host's formats
// exporting different audio when their pre-rolls differed by 16 samples).
TEST (NoteHandling, ReleaseVelocityOnAWholeStepIsTheSameWhereverTheNoteFalls)
{
    const float expected = kse::dbToGain (84.0f / 127.0f * 48.0f - 48.0f);
    for (int64_t before : { 0, 16, 752, 768, 97008, 97024, 172640, 172688 })
    {
        SCOPED_TRACE (before);
        ReleaseSetup setup (48000.0f);
        setup.releaseGroup->record.releaseDecayMs = 4000.0f;
        if (before > 0)
            render (*setup.instrument, {}, before, 4096);
        render (*setup.instrument, { noteOn (0, 60, 96), noteOff (24000, 60) }, 24100, 512);
        KVoice* releaseVoice = setup.releaseVoice();
        ASSERT_NE (releaseVoice, nullptr);
        EXPECT_FLOAT_EQ (releaseVoice->velocityGainNow(), expected);
    }
}

// A release's level falls in decibels with the time held, on top of its velocity, and
// nothing is left of it from 144 dB down.
TEST (NoteHandling, ReleaseLevelFallsByDecibelsASecondHeld)
{
    struct Case
    {
        float dbPerSecond;
        int64_t held;    // samples at 48 kHz
        float expectedDb;
    };
    const Case cases[] = { { 0.0f, 48000, 0.0f }, { 3.0f, 48000, -3.0f }, { 6.0f, 12000, -1.5f }, { 100.0f, 48000 * 2, -144.0f } };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.dbPerSecond);
        ReleaseSetup setup (48000.0f);
        setup.releaseGroup->record.releaseDecayDbPerSecond = c.dbPerSecond;
        render (*setup.instrument, { noteOn (0, 60, 127), noteOff (c.held, 60) }, c.held + 64, 512);
        KVoice* releaseVoice = setup.releaseVoice();
        ASSERT_NE (releaseVoice, nullptr);
        const float full = kse::dbToGain (0.0f);
        if (c.expectedDb <= -144.0f)
            EXPECT_EQ (releaseVoice->velocityGainNow(), 0.0f);
        else
            EXPECT_NEAR (releaseVoice->velocityGainNow(), full * std::pow (10.0f, c.expectedDb / 20.0f), 1e-5f);
    }
}

TEST (NoteHandling, KeyswitchClearsAlwaysGroupsUntilTheNextEvent)
{
    auto instrument = makeInstrument();
    KGroup& always = firstGroup (*instrument);
    addZone (*instrument, always, constantSamples (0.25f, 44100), { .keyLow = 48, .keyHigh = 96 });
    KGroup* switched = instrument->addGroup ("Switched");
    switched->record.triggerMode = KTriggerMode::Note;
    switched->record.keyswitchNote = 24;
    addZone (*instrument, *switched, constantSamples (0.125f, 44100), { .keyLow = 48, .keyHigh = 96 });

    render (*instrument, { noteOn (0, 24) }, 4);
    EXPECT_FALSE (instrument->isGroupActive (&always));
    EXPECT_TRUE (instrument->isGroupActive (switched));
    EXPECT_EQ (activeVoices (*instrument), 0);
    // The next event brings the Always group back; both sound.
    const auto out = render (*instrument, { noteOn (0, 60) }, 4);
    EXPECT_TRUE (instrument->isGroupActive (&always));
    EXPECT_FLOAT_EQ (at (out, 2), 0.375f);

    // Muted groups leave the set at every event; channel and program groups follow.
    KGroup* byChannel = instrument->addGroup ("Channel 3");
    byChannel->record.triggerMode = KTriggerMode::Channel;
    byChannel->record.triggerChannel = 2;
    render (*instrument, { noteOn (0, 30, 100, 2) }, 2);
    EXPECT_TRUE (instrument->isGroupActive (byChannel));
    render (*instrument, { noteOn (0, 30, 100, 0) }, 2);
    EXPECT_FALSE (instrument->isGroupActive (byChannel));
    always.record.muted = 1;
    render (*instrument, { controller (0, 2, 0) }, 2);
    EXPECT_FALSE (instrument->isGroupActive (&always));
}

TEST (NoteHandling, EditorGroupSelectionActsOnTheAudioThread)
{
    auto instrument = makeInstrument();
    instrument->addGroup ("Second");
    instrument->postSelectGroup (1);
    // Nothing changes until the audio thread takes the selection.
    EXPECT_TRUE (instrument->isGroupActive (instrument->groups[0].get()));
    render (*instrument, {}, 1);
    EXPECT_FALSE (instrument->isGroupActive (instrument->groups[0].get()));
    EXPECT_TRUE (instrument->isGroupActive (instrument->groups[1].get()));
    EXPECT_EQ (instrument->currentGroupIndex(), 1);
    instrument->postSelectGroup (7); // no such group
    render (*instrument, {}, 1);
    EXPECT_EQ (instrument->currentGroupIndex(), 1);
}

TEST (NoteHandling, EditorGroupSwitchesActOnTheAudioThread)
{
    auto instrument = makeInstrument();
    instrument->addGroup ("Second");
    KGroup* first = instrument->groups[0].get();
    KGroup* second = instrument->groups[1].get();
    instrument->postActivateGroup (1, true);
    EXPECT_FALSE (instrument->isGroupActive (second));
    render (*instrument, {}, 1);
    EXPECT_TRUE (instrument->isGroupActive (first));
    EXPECT_TRUE (instrument->isGroupActive (second));
    EXPECT_EQ (second->record.active, 1);
    instrument->postActivateGroup (0, false);
    instrument->postActivateGroup (5, true); // no such group
    render (*instrument, {}, 1);
    EXPECT_FALSE (instrument->isGroupActive (first));
    EXPECT_EQ (first->record.active, 0);
    EXPECT_TRUE (instrument->isGroupActive (second));
}

// ---- Render and routing ----------------------------------------------------------
TEST (Render, AuxRoutingAndClipping)
{
    auto instrument = makeInstrument();
    KGroup& group = firstGroup (*instrument);
    group.record.output = 15;
    addZone (*instrument, group, constantSamples (0.25f, 44100));
    const auto wide = render (*instrument, { noteOn (0, 60) }, 64, 64, 32);
    EXPECT_FLOAT_EQ (wide.channels[0][10], 0.25f);
    EXPECT_FLOAT_EQ (wide.channels[30][10], 0.25f);
    EXPECT_FLOAT_EQ (wide.channels[31][10], 0.25f);
    for (int c = 2; c < 30; ++c)
        EXPECT_EQ (wide.channels[(size_t) c][10], 0.0f) << c;

    // With two channels only, a bus the host does not have is skipped.
    auto narrow = makeInstrument();
    firstGroup (*narrow).record.output = 3;
    addZone (*narrow, firstGroup (*narrow), constantSamples (0.25f, 44100));
    EXPECT_FLOAT_EQ (render (*narrow, { noteOn (0, 60) }, 64).channels[0][10], 0.25f);

    // An output number from a damaged file or state block that doubling would
    // overflow (found by the state fuzzer; it wrapped to aux bus 15) feeds no aux bus.
    auto damaged = makeInstrument();
    firstGroup (*damaged).record.output = INT32_MIN + 15;
    addZone (*damaged, firstGroup (*damaged), constantSamples (0.25f, 44100));
    const auto mainOnly = render (*damaged, { noteOn (0, 60) }, 64, 64, 32);
    EXPECT_FLOAT_EQ (mainOnly.channels[0][10], 0.25f);
    for (int c = 2; c < 32; ++c)
        EXPECT_EQ (mainOnly.channels[(size_t) c][10], 0.0f) << c;

    // Clipping: a stack of three 0.6 zones sums to 1.8 on main and on the aux bus.
    for (int clip : { 1, 0 })
    {
        auto loud = makeInstrument();
        loud->record.clipOutput = clip;
        firstGroup (*loud).record.output = 1;
        for (int k = 0; k < 3; ++k)
            addZone (*loud, firstGroup (*loud), constantSamples (0.6f, 44100));
        const auto out = render (*loud, { noteOn (0, 60) }, 64, 64, 4);
        const float expected = clip ? 1.0f : 3.0f * (std::lround (0.6f * 32768.0f) / 32768.0f);
        EXPECT_NEAR (out.channels[0][10], expected, 1e-6f);
        EXPECT_NEAR (out.channels[2][10], expected, 1e-6f);
    }

    // Closing: silence on every channel.
    auto closing = makeInstrument();
    addZone (*closing, firstGroup (*closing), constantSamples (0.25f, 44100));
    closing->closing.store (true);
    const auto quiet = render (*closing, { noteOn (0, 60) }, 64, 64, 4);
    for (const auto& channel : quiet.channels)
        EXPECT_EQ (*std::max_element (channel.begin(), channel.end()), 0.0f);
    closing->closing.store (false);
}

TEST (Render, BlockSizeDoesNotChangeTheOutput)
{
    auto build = []
    {
        auto instrument = makeInstrument ({ .polyphony = 16, .interpolation = KInterpolation::High });
        instrument->record.lfoTarget = KLfoTarget::Pitch;
        instrument->record.lfoDepth = 0.3f;
        instrument->record.lfoRate = 5.0f;
        instrument->record.filterType = KFilterType::LowPass;
        instrument->record.filterCutoff = 0.3f;
        instrument->updateSettings();
        addZone (*instrument, *instrument->groups[0], wobbleSamples (20000), { .keyHigh = 64, .sampleRate = 48000 });
        addZone (*instrument, *instrument->groups[0], rampSamples (9000, 9000.0f), { .keyLow = 65, .rootKey = 70, .loopMode = 2,
                                                                                   .loopStart = 2000, .loopEnd = 8000 });
        return instrument;
    };
    const std::vector<TimedEvent> events { noteOn (0, 60), noteOn (100, 67, 90), { 700, 0xE0, 0, 80 }, noteOff (1500, 60),
                                           noteOn (2047, 62, 50), controller (3000, 11, 60), noteOff (4095, 67),
                                           noteOn (4096, 72), { 5000, 0xE0, 0, 64 }, noteOff (7000, 72) };
    const auto reference = render (*build(), events, 8192, 1);
    float peak = 0.0f;
    for (float v : reference.left())
        peak = std::max (peak, std::abs (v));
    EXPECT_GT (peak, 0.1f);
    for (int blockSize : { 64, 512, 4096 })
    {
        const auto out = render (*build(), events, 8192, blockSize);
        EXPECT_EQ (out.left(), reference.left()) << blockSize;
        EXPECT_EQ (out.right(), reference.right()) << blockSize;
    }
}

TEST (NoteHandling, ExclusiveGroupsFixedVelocityAndTriggerModes)
{
    auto instrument = makeInstrument();
    KZone* hatClosed = addZone (*instrument, firstGroup (*instrument), constantSamples (0.25f, 44100), { .keyLow = 42, .keyHigh = 42 });
    KZone* hatOpen = addZone (*instrument, firstGroup (*instrument), constantSamples (0.125f, 44100), { .keyLow = 46, .keyHigh = 46 });
    hatClosed->record.exclusiveGroup = hatOpen->record.exclusiveGroup = 3;
    render (*instrument, { noteOn (0, 46), noteOn (10, 42) }, 20);
    EXPECT_TRUE (instrument->voicePool[0]->isReleased());
    EXPECT_FALSE (instrument->voicePool[1]->isReleased());

    // A fixed velocity plays every note at that velocity; the cell still follows the
    // played one.
    auto fixed = makeInstrument();
    fixed->record.fixedVelocity = 127;
    addZone (*fixed, firstGroup (*fixed), constantSamples (0.25f, 44100), { .velocityLow = 0, .velocityHigh = 63 });
    render (*fixed, { noteOn (0, 60, 10), noteOn (1, 61, 100) }, 4);
    EXPECT_EQ (activeVoices (*fixed), 1);
    EXPECT_FLOAT_EQ (fixed->voicePool[0]->velocityGainNow(), 1.0f);

    // Velocity as the LFO depth source follows the curve at the played velocity.
    fixed->record.lfoDepthSource = KLfoDepthSource::Velocity;
    render (*fixed, { noteOn (0, 62, 127) }, 1);
    EXPECT_FLOAT_EQ (fixed->record.lfoDepth, 1.0f);

    // Controller and program groups.
    auto modes = makeInstrument();
    KGroup* byController = modes->addGroup ("Controller 20");
    byController->record.triggerMode = KTriggerMode::Controller;
    byController->record.triggerController = 20;
    byController->record.controllerLow = 10;
    byController->record.controllerHigh = 20;
    KGroup* byProgram = modes->addGroup ("Program 4");
    byProgram->record.triggerMode = KTriggerMode::Program;
    byProgram->record.triggerProgram = 4;
    KGroup* manual = modes->addGroup ("Manual");
    manual->record.triggerMode = KTriggerMode::Manual;
    struct Step { TimedEvent event; bool controllerActive, programActive; };
    // The program number is stored after the groups are switched, so a program change
    // takes effect on the group set at the next event.
    for (const Step& step : { Step { controller (0, 20, 15), true, false }, Step { controller (0, 20, 30), false, false },
                              Step { { 0, 0xC0, 4, 0 }, false, false }, Step { controller (0, 20, 10), true, true },
                              Step { { 0, 0xC0, 5, 0 }, true, true }, Step { noteOn (0, 60), true, false } })
    {
        render (*modes, { step.event }, 1);
        EXPECT_EQ (modes->isGroupActive (byController), step.controllerActive);
        EXPECT_EQ (modes->isGroupActive (byProgram), step.programActive);
        EXPECT_FALSE (modes->isGroupActive (manual));
    }
}

TEST (Render, LfoOnPanAndPitch)
{
    auto instrument = makeInstrument();
    instrument->record.lfoWaveform = KLfoWaveform::Square;
    instrument->record.lfoTarget = KLfoTarget::Pan;
    instrument->record.lfoDepth = 0.5f;
    instrument->updateSettings();
    addZone (*instrument, firstGroup (*instrument), constantSamples (0.5f, 44100));
    const auto out = render (*instrument, { noteOn (0, 60) }, 4);
    // The square starts at +1: pan +0.5, the left side at half gain.
    EXPECT_FLOAT_EQ (instrument->record.pan, 0.5f);
    EXPECT_FLOAT_EQ (out.left()[2], 0.25f);
    EXPECT_FLOAT_EQ (out.right()[2], 0.5f);

    // Pitch: depth 1 swings the voices by a semitone.
    auto pitched = makeInstrument();
    pitched->record.lfoWaveform = KLfoWaveform::Square;
    pitched->record.lfoTarget = KLfoTarget::Pitch;
    pitched->record.lfoDepth = 1.0f;
    pitched->updateSettings();
    addZone (*pitched, firstGroup (*pitched), constantSamples (0.5f, 44100));
    render (*pitched, { noteOn (0, 60) }, 4);
    EXPECT_NEAR (pitched->voicePool[0]->pitchIncrement(), kse::semitonesToRatio (1.0f), 1e-6);
}
