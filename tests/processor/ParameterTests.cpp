// The 23 host parameters: identity, ranges, tree, and what a change writes.

#include "CKSH.h"
#include "CKSHGUI.h"
#include "CKSHParameters.h"
#include "ProcessorFixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace
{
struct Expected
{
    const char* id;
    const char* name;
    bool isBool;
    float minimum, maximum, defaultValue;
    const char* label;
    float skew;
    size_t offset; // of the record field
};

// Host index order.
const Expected expectedParameters[] = {
    { "2", "Gain", false, -60.0f, 6.0f, 0.0f, "dB", 1.0f, 48 },
    { "3", "Pan", false, -1.0f, 1.0f, 0.0f, "", 1.0f, 52 },
    { "1", "Glide Time", false, 0.0f, 1.0f, 0.0f, "s", 0.2f, 44 },
    { "10", "Filter Cutoff Frequency", false, 0.0f, 1.0f, 1.0f, "", 0.2f, 96 },
    { "4", "LFO Rate", false, 0.001f, 20.0f, 1.0f, "hz", 1.0f, 68 },
    { "5", "LFO Depth", false, 0.0f, 1.0f, 1.0f, "", 1.0f, 72 },
    { "200", "Distortion Enable", true, 0, 1, 0, "", 1.0f, 108 },
    { "400", "Distortion Drive", false, 0.0f, 1.0f, 0.0f, "", 1.0f, 112 },
    { "401", "Distortion Gain", false, 0.0f, 1.0f, 0.0f, "", 1.0f, 116 },
    { "402", "Distortion Mix", false, 0.0f, 1.0f, 0.0f, "", 1.0f, 120 },
    { "201", "Delay Enable", true, 0, 1, 0, "", 1.0f, 136 },
    { "405", "Delay Time", false, 0.0f, 8.0f, 0.0f, "s", 1.0f, 140 },
    { "406", "Delay Feedback", false, 0.0f, 1.0f, 0.0f, "", 1.0f, 148 },
    { "407", "Delay Mix", false, 0.0f, 1.0f, 0.0f, "", 1.0f, 152 },
    { "202", "Chorus Enable", true, 0, 1, 0, "", 1.0f, 156 },
    { "409", "Chorus Mod", false, 0.0f, 1.0f, 0.0f, "", 1.0f, 164 },
    { "408", "Chorus Frequency", false, 0.0f, 1.0f, 0.0f, "", 1.0f, 160 },
    { "410", "Chorus Mix", false, 0.0f, 1.0f, 0.0f, "", 1.0f, 168 },
    { "203", "Reverb Enable", true, 0, 1, 0, "", 1.0f, 172 },
    { "411", "Reverb Size", false, 0.0f, 1.0f, 0.0f, "", 1.0f, 176 },
    { "412", "Reverb Damping", false, 0.0f, 1.0f, 0.0f, "", 1.0f, 180 },
    { "413", "Reverb Width", false, 0.0f, 1.0f, 0.0f, "", 1.0f, 184 },
    { "414", "Reverb Mix", false, 0.0f, 1.0f, 0.0f, "", 1.0f, 188 },
};

class Parameters : public ::testing::Test
{
protected:
    testing_support::ProcessorEnvironment env;
    std::unique_ptr<CKSH> processor = std::make_unique<CKSH>();

    juce::RangedAudioParameter& parameter (int index)
    {
        return *dynamic_cast<juce::RangedAudioParameter*> (processor->getParameters()[index]);
    }
    const uint8_t* recordBytes() const { return reinterpret_cast<const uint8_t*> (&processor->instrument.record); }
};
} // namespace

TEST_F (Parameters, IdentifiersNamesRangesAndDefaultsInHostIndexOrder)
{
    const auto& all = processor->getParameters();
    ASSERT_EQ (all.size(), 23);
    for (int i = 0; i < all.size(); ++i)
    {
        SCOPED_TRACE (i);
        const auto& e = expectedParameters[i];
        auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (all[i]);
        ASSERT_NE (withId, nullptr);
        EXPECT_EQ (all[i]->getParameterIndex(), i);
        EXPECT_EQ (withId->getParameterID(), juce::String (e.id));
        EXPECT_EQ (withId->getVersionHint(), 2);
        EXPECT_EQ (all[i]->getName (100), juce::String (e.name));
        EXPECT_EQ (all[i]->getLabel(), juce::String (e.label));
        EXPECT_EQ (all[i]->getCategory(), juce::AudioProcessorParameter::genericParameter);
        EXPECT_TRUE (all[i]->isAutomatable());
        if (e.isBool)
        {
            auto* p = dynamic_cast<CKSHBoolParameter*> (all[i]);
            ASSERT_NE (p, nullptr);
            EXPECT_FALSE (p->get());
            EXPECT_EQ ((const void*) p->target, (const void*) (recordBytes() + e.offset));
        }
        else
        {
            auto* p = dynamic_cast<CKSHParameter*> (all[i]);
            ASSERT_NE (p, nullptr);
            EXPECT_EQ (p->range.start, e.minimum);
            EXPECT_EQ (p->range.end, e.maximum);
            EXPECT_EQ (p->range.interval, 0.0f);
            EXPECT_EQ (p->range.skew, e.skew);
            EXPECT_FLOAT_EQ (p->get(), e.defaultValue);
            EXPECT_FLOAT_EQ (p->convertFrom0to1 (all[i]->getDefaultValue()), e.defaultValue);
            EXPECT_EQ ((const void*) p->target, (const void*) (recordBytes() + e.offset));
            EXPECT_EQ (p->processor, processor.get());
        }
    }
}

TEST_F (Parameters, TwoGroupsAndFourEffectSubgroups)
{
    const auto& tree = processor->getParameterTree();
    const auto groups = tree.getSubgroups (false);
    ASSERT_EQ (groups.size(), 2);
    EXPECT_EQ (groups[0]->getID(), "instrument");
    EXPECT_EQ (groups[0]->getName(), "Instrument Parameters");
    EXPECT_EQ (groups[0]->getSeparator(), "-");
    EXPECT_EQ (groups[0]->getParameters (false).size(), 6);
    EXPECT_EQ (groups[1]->getID(), "fxs");
    EXPECT_EQ (groups[1]->getName(), "Effect Parameters");
    EXPECT_EQ (groups[1]->getParameters (false).size(), 0);

    const auto effects = groups[1]->getSubgroups (false);
    const char* ids[] = { "dist", "delay", "chorus", "reverb" };
    const char* names[] = { "Distortion Parameters", "Delay Parameters", "Chorus Parameters", "Reverb Parameters" };
    const int sizes[] = { 4, 4, 4, 5 };
    ASSERT_EQ (effects.size(), 4);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ (effects[i]->getID(), ids[i]);
        EXPECT_EQ (effects[i]->getName(), names[i]);
        EXPECT_EQ (effects[i]->getSeparator(), "-");
        EXPECT_EQ (effects[i]->getParameters (false).size(), sizes[i]);
    }
}

TEST_F (Parameters, CreationWritesNothingIntoTheRecord)
{
    KInstrument fresh;
    EXPECT_EQ (std::memcmp (&fresh.record, &processor->instrument.record, sizeof (KInstrumentRecord)), 0);
    // "LFO Depth" reads 1.0 while the record keeps its own 0 until the first change.
    EXPECT_FLOAT_EQ (parameter (5).convertFrom0to1 (parameter (5).getValue()), 1.0f);
    EXPECT_EQ (processor->instrument.record.lfoDepth, 0.0f);
    parameter (5).setValueNotifyingHost (0.25f);
    EXPECT_FLOAT_EQ (processor->instrument.record.lfoDepth, 0.25f);
}

TEST_F (Parameters, NormalisedValuesReachTheirFields)
{
    auto& record = processor->instrument.record;
    parameter (0).setValueNotifyingHost (1.0f);
    EXPECT_EQ (record.gainDb, 6.0f);
    EXPECT_FLOAT_EQ (processor->instrument.masterGainTarget, std::pow (10.0f, 6.0f / 20.0f)); // updateSettings ran

    parameter (3).setValueNotifyingHost (0.5f);
    EXPECT_FLOAT_EQ (record.filterCutoff, 0.03125f); // skew 0.2: 0.5^5

    auto& glide = dynamic_cast<juce::AudioParameterFloat&> (parameter (2));
    glide = 0.5f; // seconds
    EXPECT_NEAR (record.glideTime, 500.0f, 1e-3f);
    EXPECT_NEAR (glide.get(), 0.5f, 1e-6f);

    parameter (11).setValueNotifyingHost (0.5f);
    EXPECT_FLOAT_EQ (record.delayTime, 4.0f);

    parameter (6).setValueNotifyingHost (1.0f);
    EXPECT_EQ (record.distortionEnable, 1);
    EXPECT_TRUE (processor->instrument.effects.distortionOn);
    parameter (6).setValueNotifyingHost (0.0f);
    EXPECT_EQ (record.distortionEnable, 0);
    EXPECT_FALSE (processor->instrument.effects.distortionOn);
}

// A change writes its own field and nothing else: compare the whole record.
TEST_F (Parameters, EachChangeWritesOnlyItsOwnField)
{
    for (int index : { 12, 13, 1, 9, 16, 20 })
    {
        SCOPED_TRACE (index);
        const auto& e = expectedParameters[index];
        KInstrumentRecord before;
        std::memcpy (&before, recordBytes(), sizeof (before));
        parameter (index).setValueNotifyingHost (0.75f);
        const auto* after = recordBytes();
        const auto* old = reinterpret_cast<const uint8_t*> (&before);
        for (size_t b = 0; b < sizeof (KInstrumentRecord); ++b)
            if (b < e.offset || b >= e.offset + 4)
                ASSERT_EQ (after[b], old[b]) << "byte " << b;
        float value;
        std::memcpy (&value, after + e.offset, 4);
        EXPECT_FLOAT_EQ (value, e.minimum + 0.75f * (e.maximum - e.minimum));
    }
}

// ------------------------------------------------------------------------------------
// The parameters follow the record: what a host reads back is what plays.
namespace
{
// What the host hears from the processor: value changes and gestures, per index.
struct HostListener : juce::AudioProcessorListener
{
    std::map<int, float> lastValue;
    int changes = 0, gestureBegins = 0, gestureEnds = 0;
    std::vector<int> gestureOrder; // index + 1 for a begin, -(index + 1) for an end

    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override
    {
        lastValue[index] = value;
        ++changes;
    }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override
    {
        ++gestureBegins;
        gestureOrder.push_back (index + 1);
    }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override
    {
        ++gestureEnds;
        gestureOrder.push_back (-(index + 1));
    }
};

// The value each of the 23 parameters should show for the record as it is now.
float expectedShownValue (CKSH& processor, int index)
{
    const auto& e = expectedParameters[index];
    const auto* bytes = reinterpret_cast<const uint8_t*> (&processor.instrument.record) + e.offset;
    if (e.isBool)
    {
        int32_t field;
        std::memcpy (&field, bytes, 4);
        return field != 0 ? 1.0f : 0.0f;
    }
    float field;
    std::memcpy (&field, bytes, 4);
    if (index == 2)
        field /= 1000.0f; // "Glide Time": seconds shown, milliseconds held
    return juce::jlimit (e.minimum, e.maximum, field);
}

// Every parameter reads what the record holds, in its own units.
void expectParametersShowTheRecord (CKSH& processor)
{
    const auto& all = processor.getParameters();
    ASSERT_EQ (all.size(), 23);
    for (int i = 0; i < all.size(); ++i)
    {
        const auto& ranged = *dynamic_cast<juce::RangedAudioParameter*> (all[i]);
        const float shown = ranged.convertFrom0to1 (ranged.getValue());
        const float expected = expectedShownValue (processor, i);
        EXPECT_NEAR (shown, expected, 1.0e-4f * std::max (1.0f, std::abs (expected))) << expectedParameters[i].name;
    }
}

void pumpFor (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

juce::File writeInstrumentWith (const juce::File& file, const std::function<void (KInstrumentRecord&)>& adjust, const char* layout = nullptr)
{
    testing_support::InstrumentOptions options;
    options.layout = layout;
    options.adjustRecord = adjust;
    return testing_support::writeTestInstrument (file, "Settings", 1, options);
}

// Settings an instrument file stores, far from the parameters' defaults.
void storedSettings (KInstrumentRecord& r)
{
    r.gainDb = -12.0f;
    r.pan = 0.25f;
    r.glideTime = 120.0f;
    r.filterCutoff = 0.5f;
    r.lfoRate = 3.5f;
    r.lfoDepth = 0.0f; // equal to a new record's, unlike the parameter's default of 1
    r.delayEnable = 1;
    r.delayFeedback = 0.4f;
    r.reverbEnable = 1;
    r.reverbMix = 0.3f;
}

// The state a processor saves after loading `file` and the host's changes.
juce::MemoryBlock stateSavedAfter (const juce::File& file, const std::function<void (CKSH&)>& hostChanges)
{
    CKSH first (false);
    first.loadInstrument (-1, file.getFullPathName(), {}, false);
    EXPECT_TRUE (first.waitForLoads (20000));
    hostChanges (first);
    juce::MemoryBlock saved;
    first.getStateInformation (saved);
    return saved;
}

// The host sets "Gain" to -30 dB.
void hostSetsGainToMinus30 (CKSH& processor)
{
    auto& gain = *dynamic_cast<juce::RangedAudioParameter*> (processor.getParameters()[0]);
    gain.setValueNotifyingHost (gain.convertTo0to1 (-30.0f));
}
} // namespace

TEST_F (Parameters, RecordChangesReachTheParametersWithoutWritingBack)
{
    HostListener host;
    processor->addListener (&host);
    auto& record = processor->instrument.record;
    // What a load, a restored state or a MIDI controller does: write the record.
    record.gainDb = -20.0f;
    record.delayFeedback = 0.9f;
    record.reverbEnable = 1;
    record.glideTime = 250.0f;
    processor->instrument.updateSettings(); // which publishes the record for its readers
    KInstrumentRecord before;
    std::memcpy (&before, &record, sizeof (before));

    EXPECT_EQ (processor->followRecordInParameters (false), 4);
    EXPECT_EQ (host.changes, 4);
    EXPECT_EQ (std::memcmp (&before, &record, sizeof (before)), 0) << "following wrote into the record";
    EXPECT_NEAR (parameter (0).convertFrom0to1 (parameter (0).getValue()), -20.0f, 1.0e-4f);
    EXPECT_NEAR (parameter (12).convertFrom0to1 (parameter (12).getValue()), 0.9f, 1.0e-6f);
    EXPECT_EQ (parameter (18).getValue(), 1.0f);
    EXPECT_NEAR (parameter (2).convertFrom0to1 (parameter (2).getValue()), 0.25f, 1.0e-6f);
    // Told with the normalised values it now holds.
    EXPECT_NEAR (host.lastValue[0], parameter (0).getValue(), 1.0e-6f);

    // A host that hands every value back, as wrappers do, changes no bit of the record,
    // and nothing more is followed: no loop.
    for (const auto& [index, value] : host.lastValue)
        processor->getParameters()[index]->setValueNotifyingHost (value);
    EXPECT_EQ (std::memcmp (&before, &record, sizeof (before)), 0) << "a value handed back changed the record";
    const int told = host.changes;
    EXPECT_EQ (processor->followRecordInParameters (false), 0);
    EXPECT_EQ (host.changes, told);

    // The next change of a parameter still writes its field.
    parameter (12).setValueNotifyingHost (0.1f);
    EXPECT_FLOAT_EQ (record.delayFeedback, 0.1f);
    // A field clamped for showing keeps its own value: +10 dB shows as +6 dB.
    record.gainDb = 10.0f;
    processor->instrument.updateSettings();
    processor->followRecordInParameters (false);
    EXPECT_NEAR (parameter (0).getValue(), 1.0f, 1.0e-6f);
    EXPECT_EQ (record.gainDb, 10.0f);
    processor->removeListener (&host);
}

// MIDI controllers write fields on the audio thread; the message thread's follower
// brings the parameters after them within a few periods.
TEST_F (Parameters, ControllerSevenOnTheAudioThreadReachesTheGainParameter)
{
    const auto file = writeInstrumentWith (env.home.getChildFile ("cc/one.kse"), storedSettings);
    processor->loadInstrument (-1, file.getFullPathName(), {}, false);
    ASSERT_TRUE (processor->waitForLoads (20000));
    ASSERT_TRUE (processor->loadSucceeded.load());
    processor->prepareToPlay (44100.0, 256);
    juce::AudioBuffer<float> buffer (32, 256);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 7, 64), 0);
    std::thread audio ([&] { processor->processBlock (buffer, midi); });
    audio.join();
    const float written = (127.0f - 64.0f) / 127.0f * -60.0f;
    ASSERT_FLOAT_EQ (processor->instrument.record.gainDb, written);
    const auto deadline = juce::Time::getMillisecondCounter() + 2000;
    while (std::abs (parameter (0).convertFrom0to1 (parameter (0).getValue()) - written) > 1.0e-4f
           && juce::Time::getMillisecondCounter() < deadline)
        pumpFor (10);
    EXPECT_NEAR (parameter (0).convertFrom0to1 (parameter (0).getValue()), written, 1.0e-4f);
    EXPECT_FLOAT_EQ (processor->instrument.record.gainDb, written);
}

TEST_F (Parameters, AfterALoadAllTwentyThreeShowTheInstrument)
{
    HostListener host;
    processor->addListener (&host);
    // The host had turned some of them elsewhere before.
    parameter (0).setValueNotifyingHost (0.9f);
    parameter (10).setValueNotifyingHost (0.0f);
    const auto file = writeInstrumentWith (env.home.getChildFile ("load/one.kse"), storedSettings);
    processor->loadInstrument (-1, file.getFullPathName(), {}, false);
    ASSERT_TRUE (processor->waitForLoads (20000));
    ASSERT_TRUE (processor->loadSucceeded.load());
    EXPECT_EQ (processor->instrument.record.gainDb, -12.0f);
    expectParametersShowTheRecord (*processor);
    // "LFO Depth" showed 1.0 and the instrument plays 0: even a field equal to a new
    // record's is shown.
    EXPECT_EQ (parameter (5).getValue(), 0.0f);
    EXPECT_GT (host.changes, 0);
    EXPECT_EQ (host.gestureBegins, 0); // a load is no user gesture
    processor->removeListener (&host);
}

TEST_F (Parameters, AfterARestoredStateAllTwentyThreeShowWhatItPlays)
{
    const auto file = writeInstrumentWith (env.home.getChildFile ("state/one.kse"), storedSettings);
    // The host sets "Gain" to -30 dB and "Reverb Enable" off, then saves.
    const auto saved = stateSavedAfter (file, [] (CKSH& first) {
        hostSetsGainToMinus30 (first);
        first.getParameters()[18]->setValueNotifyingHost (0.0f);
    });
    // The same instrument already loaded (a state job alone) and a fresh processor (a
    // load with the state): both end showing what the state plays.
    for (const bool sameFileLoaded : { true, false })
    {
        SCOPED_TRACE (sameFileLoaded ? "state applied to the loaded instrument" : "state loading its instrument");
        CKSH second (false);
        if (sameFileLoaded)
        {
            second.loadInstrument (-1, file.getFullPathName(), {}, false);
            ASSERT_TRUE (second.waitForLoads (20000));
        }
        second.getParameters()[0]->setValueNotifyingHost (1.0f);
        HostListener host;
        second.addListener (&host);
        second.setStateInformation (saved.getData(), (int) saved.getSize());
        ASSERT_TRUE (second.waitForLoads (20000));
        EXPECT_FLOAT_EQ (second.instrument.record.gainDb, -30.0f);
        EXPECT_EQ (second.instrument.record.reverbEnable, 0);
        expectParametersShowTheRecord (second);
        EXPECT_GT (host.changes, 0);
        // The restored processor saves what it was given.
        juce::MemoryBlock again;
        second.getStateInformation (again);
        EXPECT_EQ (again, saved);
        second.removeListener (&host);
    }
}

// A control on the instrument's own panel bound to a parameter's field: the field is
// written as the panel's table says, the parameter follows, and the host sees a user
// gesture it can record (a whole drag as one).
TEST_F (Parameters, PanelChangesAreGesturesTheHostCanRecord)
{
    const char* layout = "<player width=\"200\" height=\"100\">"
                         "<knob x=\"0\" y=\"0\" width=\"40\" height=\"40\" 2=\"2\"/>"
                         "<knob x=\"40\" y=\"0\" width=\"40\" height=\"40\" 2=\"207\"/>"
                         "<button x=\"80\" y=\"0\" width=\"20\" height=\"20\" 2=\"200\" 3=\"1\"/>"
                         "</player>";
    const auto file = writeInstrumentWith (env.home.getChildFile ("panel/one.kse"), storedSettings, layout);
    processor->loadInstrument (-1, file.getFullPathName(), {}, false);
    ASSERT_TRUE (processor->waitForLoads (20000));
    std::unique_ptr<CKSHGUI> editor (dynamic_cast<CKSHGUI*> (processor->createEditorIfNeeded()));
    ASSERT_NE (editor, nullptr);
    const auto deadline = juce::Time::getMillisecondCounter() + 20000;
    while ((editor->getPanel()->getIsBuilding() || editor->getPanel()->getNumControls() == 0) && juce::Time::getMillisecondCounter() < deadline)
        pumpFor (5);
    juce::Slider* gainKnob = nullptr;
    juce::Slider* controllerKnob = nullptr;
    juce::Button* distortion = nullptr;
    for (auto* c : editor->getPanel()->findControls (2))
        gainKnob = gainKnob != nullptr ? gainKnob : dynamic_cast<juce::Slider*> (c);
    for (auto* c : editor->getPanel()->findControls (207))
        controllerKnob = controllerKnob != nullptr ? controllerKnob : dynamic_cast<juce::Slider*> (c);
    for (auto* c : editor->getPanel()->findControls (200))
        distortion = distortion != nullptr ? distortion : dynamic_cast<juce::Button*> (c);
    ASSERT_TRUE (gainKnob != nullptr && controllerKnob != nullptr && distortion != nullptr);

    HostListener host;
    processor->addListener (&host);
    // A drag of three steps: one gesture around three changes.
    editor->sliderDragStarted (gainKnob);
    for (double x : { 0.6, 0.55, 0.5 })
    {
        gainKnob->setValue (x, juce::dontSendNotification);
        editor->sliderValueChanged (gainKnob);
    }
    editor->sliderDragEnded (gainKnob);
    EXPECT_FLOAT_EQ (processor->instrument.record.gainDb, 36.0f * (0.5f - 1.0f) + 6.0f); // the panel's own table
    EXPECT_NEAR (parameter (0).convertFrom0to1 (parameter (0).getValue()), -12.0f, 1.0e-4f);
    EXPECT_EQ (host.gestureOrder, (std::vector<int> { 1, -1 }));
    EXPECT_EQ (host.changes, 3);

    // A click on an effect switch is a gesture of its own.
    distortion->setToggleState (true, juce::dontSendNotification);
    editor->buttonClicked (distortion);
    EXPECT_EQ (processor->instrument.record.distortionEnable, 1);
    EXPECT_EQ (parameter (6).getValue(), 1.0f);
    EXPECT_EQ (host.gestureOrder, (std::vector<int> { 1, -1, 7, -7 }));

    // A knob that sends controller 7 is no parameter gesture: the controller reaches the
    // parameter through the audio thread and the follower.
    controllerKnob->setValue (1.0, juce::dontSendNotification);
    editor->sliderDragStarted (controllerKnob);
    editor->sliderValueChanged (controllerKnob);
    editor->sliderDragEnded (controllerKnob);
    EXPECT_EQ (host.gestureBegins, 2);
    expectParametersShowTheRecord (*processor);
    processor->removeListener (&host);
    editor.reset();
}

// An LV2 description names parameters with Turtle names, which cannot start with a
// digit: the LV2 build prefixes the identifiers so that all 23 stay distinct.
// In a plug-in format, hosts tear an instance down on a thread of their own after
// releasing it: they hear of parameters following the record only while the processor
// is prepared, and what the parameters took meanwhile comes to them after the next
// prepare. The parameters themselves always show what plays.
TEST (ParametersInAPlugIn, HostsHearOfFollowedValuesOnlyWhilePrepared)
{
    testing_support::ProcessorEnvironment env;
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_VST3);
    auto processor = std::make_unique<CKSH> (false);
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
    HostListener host;
    processor->addListener (&host);

    const auto first = writeInstrumentWith (env.home.getChildFile ("plugin/one.kse"), storedSettings);
    processor->loadInstrument (-1, first.getFullPathName(), {}, false);
    ASSERT_TRUE (processor->waitForLoads (20000));
    pumpFor (100);
    expectParametersShowTheRecord (*processor);
    EXPECT_EQ (host.changes, 0) << "told before the first prepare";

    processor->prepareToPlay (44100.0, 256);
    pumpFor (100);
    EXPECT_GE (host.changes, 9) << "the values taken before the prepare";
    EXPECT_FLOAT_EQ (host.lastValue[0], dynamic_cast<juce::RangedAudioParameter&> (*processor->getParameters()[0]).convertTo0to1 (-12.0f));

    processor->releaseResources();
    host.changes = 0;
    const auto second = writeInstrumentWith (env.home.getChildFile ("plugin/two.kse"), [] (KInstrumentRecord& r) { r.gainDb = -3.0f; });
    processor->loadInstrument (-1, second.getFullPathName(), {}, false);
    ASSERT_TRUE (processor->waitForLoads (20000));
    pumpFor (100);
    expectParametersShowTheRecord (*processor);
    EXPECT_EQ (host.changes, 0) << "told after the release";
    processor->removeListener (&host);
}

// A host hands what it was told back to the plug-in a block or more later. When a
// state overtook that value meanwhile, the value coming back must not undo the state.
TEST (ParametersInAPlugIn, AValueComingBackLateDoesNotUndoARestoredState)
{
    testing_support::ProcessorEnvironment env;
    const auto file = writeInstrumentWith (env.home.getChildFile ("late/one.kse"), storedSettings);
    const auto saved = stateSavedAfter (file, hostSetsGainToMinus30);
    CKSH processor (false);
    processor.prepareToPlay (44100.0, 256);
    processor.loadInstrument (-1, file.getFullPathName(), {}, false);
    ASSERT_TRUE (processor.waitForLoads (20000));
    auto& gain = *dynamic_cast<juce::RangedAudioParameter*> (processor.getParameters()[0]);
    const float told = gain.convertTo0to1 (-12.0f);
    ASSERT_FLOAT_EQ (gain.getValue(), told);

    processor.setStateInformation (saved.getData(), (int) saved.getSize());
    // The state job has written the record; its completion has not run (it runs on
    // this thread), so the host has not been told of -30 dB yet.
    for (int i = 0; i < 2000 && (processor.loaderPool.getNumJobs() > 0 || processor.isLoading.load()); ++i)
        juce::Thread::sleep (5);
    ASSERT_FLOAT_EQ (processor.instrument.record.gainDb, -30.0f);
    // The host's wrapper sets the value it was told, as it does when it hands values back.
    static_cast<juce::AudioProcessorParameter&> (gain).setValue (told);
    EXPECT_FLOAT_EQ (processor.instrument.record.gainDb, -30.0f);
    ASSERT_TRUE (processor.waitForLoads (20000));
    pumpFor (100);
    EXPECT_FLOAT_EQ (processor.instrument.record.gainDb, -30.0f);
    EXPECT_NEAR (gain.convertFrom0to1 (gain.getValue()), -30.0f, 1.0e-3f);
    // Once the parameters show the state, the same value from the host is the user's.
    gain.setValueNotifyingHost (told);
    EXPECT_FLOAT_EQ (processor.instrument.record.gainDb, -12.0f);
}

// A VST3 host copies the parameters into its controller as soon as it has handed a
// state over, while the instrument still loads aside, and with a later block writes
// back each value that differs from its own, as the user's. What it copied must be
// the state's settings, or writing them back undoes the state.
TEST (ParametersInAPlugIn, AHostReadingThemRightAfterAStateReadsTheState)
{
    testing_support::ProcessorEnvironment env;
    const auto file = writeInstrumentWith (env.home.getChildFile ("restore/one.kse"), storedSettings);
    const auto saved = stateSavedAfter (file, hostSetsGainToMinus30);
    for (const bool sameFileLoaded : { false, true })
    {
        SCOPED_TRACE (sameFileLoaded ? "state applied to the loaded instrument" : "state loading its instrument");
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_VST3);
        auto processor = std::make_unique<CKSH> (false);
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
        if (sameFileLoaded)
        {
            processor->loadInstrument (-1, file.getFullPathName(), {}, false);
            ASSERT_TRUE (processor->waitForLoads (20000));
        }
        HostListener host;
        processor->addListener (&host);
        processor->setStateInformation (saved.getData(), (int) saved.getSize());
        const auto& all = processor->getParameters();
        std::vector<float> copied;
        for (auto* parameter : all)
            copied.push_back (parameter->getValue());
        auto& gain = *dynamic_cast<juce::RangedAudioParameter*> (all[0]);
        EXPECT_NEAR (gain.convertFrom0to1 (copied[0]), -30.0f, 1.0e-3f);

        ASSERT_TRUE (processor->waitForLoads (20000));
        processor->prepareToPlay (44100.0, 256);
        pumpFor (100);
        EXPECT_GT (host.changes, 0) << "the restored values are told once the host may hear them";
        for (int i = 0; i < all.size(); ++i)
            all[i]->setValue (copied[(size_t) i]);
        juce::AudioBuffer<float> buffer (32, 256);
        juce::MidiBuffer midi;
        processor->processBlock (buffer, midi);
        pumpFor (100);
        EXPECT_FLOAT_EQ (processor->instrument.record.gainDb, -30.0f);
        EXPECT_FLOAT_EQ (processor->instrument.record.filterCutoff, 0.5f);
        EXPECT_EQ (processor->instrument.record.delayEnable, 1);
        expectParametersShowTheRecord (*processor);
        processor->removeListener (&host);
    }
}

// A state whose instrument cannot load leaves the parameters showing what plays.
TEST (ParametersInAPlugIn, AStateThatFailsToLoadLeavesThemShowingWhatPlays)
{
    testing_support::ProcessorEnvironment env;
    const auto file = writeInstrumentWith (env.home.getChildFile ("gone/one.kse"), storedSettings);
    const auto saved = stateSavedAfter (file, hostSetsGainToMinus30);
    file.deleteFile();
    CKSH processor (false);
    processor.showLoadFailure = [] (const juce::String&) {};
    processor.setStateInformation (saved.getData(), (int) saved.getSize());
    ASSERT_TRUE (processor.waitForLoads (20000));
    pumpFor (100);
    expectParametersShowTheRecord (processor);
    auto& gain = *dynamic_cast<juce::RangedAudioParameter*> (processor.getParameters()[0]);
    EXPECT_NEAR (gain.convertFrom0to1 (gain.getValue()), processor.instrument.record.gainDb, 1.0e-3f);
}

TEST (ParametersForLv2, IdentifiersArePrefixedAndDistinct)
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_LV2);
    auto processor = std::make_unique<CKSH>();
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
    ASSERT_EQ (processor->wrapperType, juce::AudioProcessor::wrapperType_LV2);

    const auto& all = processor->getParameters();
    ASSERT_EQ (all.size(), 23);
    juce::StringArray seen;
    for (int i = 0; i < all.size(); ++i)
    {
        const auto id = dynamic_cast<juce::AudioProcessorParameterWithID*> (all[i])->getParameterID();
        EXPECT_EQ (id, "p" + juce::String (expectedParameters[i].id));
        seen.addIfNotAlreadyThere (id);
    }
    EXPECT_EQ (seen.size(), 23);
    // The prefix changes nothing else: "Glide Time" still stores milliseconds.
    all[2]->setValueNotifyingHost (1.0f);
    EXPECT_FLOAT_EQ (processor->instrument.record.glideTime, 1000.0f);
}

// While a block renders, only the audio thread writes the record: a host's flood of
// changes meanwhile waits for the next block, which plays the last value set.
TEST_F (Parameters, AFloodOfChangesDuringABlockPlaysTheLastValueFromTheNextBlock)
{
    processor->prepareToPlay (44100.0, 256);
    juce::AudioBuffer<float> buffer (32, 256);
    juce::MidiBuffer midi;
    processor->processBlock (buffer, midi);
    const float before = processor->instrument.record.gainDb;

    std::atomic<bool> rendering { false }, release { false };
    std::thread audio ([&] {
        const juce::ScopedLock callback (processor->getCallbackLock()); // a block under way
        rendering = true;
        while (! release.load())
            std::this_thread::yield();
    });
    while (! rendering.load())
        std::this_thread::yield();
    auto& gain = parameter (0);
    for (int k = 0; k <= 5000; ++k)
        gain.setValueNotifyingHost ((float) (k % 97) / 96.0f);
    gain.setValueNotifyingHost (gain.convertTo0to1 (-24.0f));
    EXPECT_EQ (processor->instrument.record.gainDb, before) << "written while a block rendered";
    // What the host reads back is what it set.
    EXPECT_NEAR (gain.convertFrom0to1 (gain.getValue()), -24.0f, 1.0e-3f);
    release = true;
    audio.join();

    const juce::ScopedLock callback (processor->getCallbackLock());
    processor->processBlock (buffer, midi);
    EXPECT_NEAR (processor->instrument.record.gainDb, -24.0f, 1.0e-3f);
    EXPECT_NEAR (processor->instrument.publishedRecord().gainDb, -24.0f, 1.0e-3f);
}
