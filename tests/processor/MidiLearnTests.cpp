// MIDI learn with the real processor and editor: the control's menu arms learning, the
// next controller through processBlock is learned and then moves the control's
// setting (a host gesture for host parameters), and the assignments go through the
// state block: saved, restored, older and newer blocks, entries out of range.

#include "CKSH.h"
#include "CKSHGUI.h"
#include "CKSHParameters.h"
#include "CLearnMenu.h"
#include "ProcessorFixtures.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
using testing_support::ProcessorEnvironment;

const char* const learnLayout =
    "<player width=\"300\" height=\"120\">"
    "<knob x=\"0\" y=\"0\" width=\"40\" height=\"40\" 2=\"2\"/>"      // Gain, a host parameter
    "<knob x=\"40\" y=\"0\" width=\"40\" height=\"40\" 2=\"11\"/>"    // fixed velocity, the panel's alone
    "<Combo x=\"0\" y=\"60\" width=\"80\" height=\"20\" 2=\"7\"/>"    // filter type
    "<button x=\"100\" y=\"60\" width=\"20\" height=\"20\" 2=\"200\"/>" // distortion switch
    "</player>";

juce::MemoryBlock stateOf (CKSH& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation (block);
    return block;
}

// Controller messages through the processor's block, as a host hands them over.
void sendControllers (CKSH& processor, std::initializer_list<std::pair<int, int>> controllers)
{
    juce::AudioBuffer<float> buffer (32, 64);
    juce::MidiBuffer midi;
    int at = 0;
    for (const auto& [number, value] : controllers)
        midi.addEvent (juce::MidiMessage::controllerEvent (1, number, value), at++);
    processor.processBlock (buffer, midi);
}

int targetOfField (const char* name)
{
    return CMidiLearn::targetIndexOf (kse::findField (kse::instrumentRecordFields(), name));
}

struct GestureCounter : juce::AudioProcessorParameter::Listener
{
    int begun = 0, ended = 0, values = 0;
    void parameterValueChanged (int, float) override { ++values; }
    void parameterGestureChanged (int, bool starting) override { ++(starting ? begun : ended); }
};

struct LearnFixture
{
    ProcessorEnvironment env;
    CKSH processor;
    std::unique_ptr<CKSHGUI> editor;

    explicit LearnFixture (const char* layout = learnLayout)
    {
        const auto file = testing_support::writeTestInstrument (env.home.getChildFile ("lib/learn.kse"), "Learn", 2, { layout, 8, 4000, 0 });
        processor.loadInstrument (-1, file.getFullPathName(), {}, false);
        EXPECT_TRUE (processor.waitForLoads (20000));
        EXPECT_TRUE (processor.loadSucceeded.load());
        processor.prepareToPlay (44100.0, 64);
        editor.reset (dynamic_cast<CKSHGUI*> (processor.createEditorIfNeeded()));
        const auto deadline = juce::Time::getMillisecondCounter() + 20000;
        while ((editor->getPanel()->getIsBuilding() || editor->getPanel()->getNumControls() == 0) && juce::Time::getMillisecondCounter() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    ~LearnFixture()
    {
        editor.reset();
        processor.releaseResources();
    }

    juce::Component* control (int binding, bool combo = false)
    {
        for (auto* c : editor->getPanel()->findControls (binding))
            if ((dynamic_cast<juce::ComboBox*> (c) != nullptr) == combo)
                return c;
        return nullptr;
    }

    // Right click on the control through its menu seam: the items offered, and the
    // item chosen.
    juce::StringArray openMenuAndChoose (juce::Component& at, const juce::String& itemText)
    {
        juce::StringArray texts;
        editor->learnMenu->showMenu = [&] (const juce::PopupMenu& menu, juce::Component&, std::function<void (int)> chosen) {
            int choice = 0;
            for (juce::PopupMenu::MenuItemIterator items (menu, true); items.next();)
            {
                texts.add (items.getItem().text);
                if (items.getItem().text == itemText && items.getItem().isEnabled)
                    choice = items.getItem().itemID;
            }
            chosen (choice);
        };
        const auto centre = at.getLocalBounds().getCentre().toFloat();
        const juce::MouseEvent click (juce::Desktop::getInstance().getMainMouseSource(), centre,
                                      juce::ModifierKeys (juce::ModifierKeys::rightButtonModifier | juce::ModifierKeys::popupMenuClickModifier),
                                      0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &at, &at, juce::Time::getCurrentTime(), centre,
                                      juce::Time::getCurrentTime(), 1, false);
        // The component hands its clicks to the listeners it has: the menu is one.
        EXPECT_TRUE (editor->learnMenu->listensTo (at));
        editor->learnMenu->mouseDown (click);
        return texts;
    }
};
} // namespace

// Each kind of control: learned through its menu, the next controller is taken, and
// the controller's ends reach the ends of the control's range; host parameters move
// inside a gesture of their own.
TEST (Learn, EveryKindOfControlLearnsAndFollowsTheWholeRange)
{
    struct Case
    {
        int binding;
        bool combo;
        const char* field;
        int controller;
        double atZero, atTop;
        int hostParameter; // 0: none
    };
    const Case cases[] = {
        { 2, false, "gainDb", 20, -60.0, 6.0, 2 },
        { 11, false, "fixedVelocity", 21, 0.0, 127.0, 0 },
        { 7, true, "filterType", 22, 0.0, 2.0, 0 },
        { 200, false, "distortionEnable", 23, 0.0, 1.0, 200 },
    };
    LearnFixture fixture;
    auto& processor = fixture.processor;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.field);
        auto* control = fixture.control (c.binding, c.combo);
        ASSERT_NE (control, nullptr);
        const int target = targetOfField (c.field);
        ASSERT_GE (target, 0);
        ASSERT_EQ (CLearnMenu::targetOfControl (*control), target);

        const auto offered = fixture.openMenuAndChoose (*control, "Learn MIDI controller");
        EXPECT_TRUE (offered.contains ("Learn MIDI controller"));
        EXPECT_TRUE (offered.contains ("Forget"));
        EXPECT_EQ (processor.midiLearn.armedTarget(), target);

        GestureCounter gestures;
        auto* parameter = c.hostParameter != 0 ? processor.parameterForIdentifier (c.hostParameter) : nullptr;
        if (parameter != nullptr)
            parameter->asParameter().addListener (&gestures);
        const auto* field = kse::findField (kse::instrumentRecordFields(), c.field);
        for (const auto& [value, expected] : { std::pair { 127, c.atTop }, std::pair { 0, c.atZero } })
        {
            sendControllers (processor, { { c.controller, value } });
            EXPECT_EQ (processor.applyLearnedControllers(), 1);
            const auto played = processor.instrument.settingsToPlay();
            EXPECT_NEAR (kse::fieldValue (&played, *field), expected, 1.0e-4) << "controller value " << value;
            // The control on the panel shows it after the editor's refresh.
            fixture.editor->refreshControls();
            if (auto* slider = dynamic_cast<juce::Slider*> (control))
                // (A host parameter's range can reach past its dial's: the dial stops at its end.)
                EXPECT_NEAR (slider->getValue(), juce::jlimit (0.0f, 1.0f, kse::dialPosition (*field, expected)), 1.0e-4);
            else if (auto* combo = dynamic_cast<juce::ComboBox*> (control))
                EXPECT_EQ (combo->getSelectedItemIndex(), (int) expected);
            else if (auto* button = dynamic_cast<juce::Button*> (control))
                EXPECT_EQ (button->getToggleState(), expected != 0.0);
        }
        EXPECT_EQ (processor.midiLearn.controllerOf (target), c.controller);
        EXPECT_EQ (processor.midiLearn.armedTarget(), -1);
        if (parameter != nullptr)
        {
            parameter->asParameter().removeListener (&gestures);
            EXPECT_EQ (gestures.begun, 2);
            EXPECT_EQ (gestures.ended, 2);
            EXPECT_EQ (parameter->asParameter().getValue(), 0.0f);
        }

        // The menu now names the controller; "Forget" gives it back.
        const auto named = fixture.openMenuAndChoose (*control, "Forget");
        EXPECT_TRUE (named.contains ("Controller " + juce::String (c.controller)));
        EXPECT_EQ (processor.midiLearn.controllerOf (target), -1);
        sendControllers (processor, { { c.controller, 127 } });
        EXPECT_EQ (processor.applyLearnedControllers(), 0);
    }
}

// Controllers 0 ... 31 with their low half (N + 32) give 14-bit values; a high half
// alone gives a 7-bit one until the first low half arrives.
TEST (Learn, FourteenBitPairsWhenBothHalvesArrive)
{
    LearnFixture fixture;
    auto& processor = fixture.processor;
    const int gain = targetOfField ("gainDb");
    processor.midiLearn.arm (gain);
    sendControllers (processor, { { 16, 127 } });
    processor.applyLearnedControllers();
    ASSERT_EQ (processor.midiLearn.controllerOf (gain), 16);
    auto& parameter = processor.parameterForIdentifier (2)->asParameter();
    EXPECT_FLOAT_EQ (parameter.getValue(), 1.0f);
    EXPECT_FALSE (processor.midiLearn.isFourteenBit (16));

    const struct
    {
        int high, low;
    } pairs[] = { { 64, 0 }, { 64, 1 }, { 0, 127 }, { 127, 127 } };
    for (const auto& pair : pairs)
    {
        sendControllers (processor, { { 16, pair.high }, { 48, pair.low } });
        processor.applyLearnedControllers();
        EXPECT_NEAR (parameter.getValue(), (pair.high * 128 + pair.low) / 16383.0, 1.0e-6) << pair.high << "/" << pair.low;
    }
    EXPECT_TRUE (processor.midiLearn.isFourteenBit (16));
    // The low half belongs to the pair: it never reaches the engine's own controllers.
    EXPECT_EQ (processor.instrument.controllers[48].load(), 0);
}

// A controller the engine reads itself (volume) learned onto another setting stops
// setting the volume, and the menu says so; forgotten, it sets the volume again.
TEST (Learn, EngineControllerLearnedElsewhereStopsItsOwnWork)
{
    LearnFixture fixture;
    auto& processor = fixture.processor;
    auto* knob = fixture.control (11);
    ASSERT_NE (knob, nullptr);
    fixture.openMenuAndChoose (*knob, "Learn MIDI controller");
    const float gainBefore = processor.instrument.settingsToPlay().gainDb;
    sendControllers (processor, { { 7, 0 } });
    processor.applyLearnedControllers();
    EXPECT_EQ (processor.instrument.settingsToPlay().gainDb, gainBefore);
    EXPECT_EQ (processor.instrument.settingsToPlay().fixedVelocity, 0);

    const auto offered = fixture.openMenuAndChoose (*knob, "Forget");
    EXPECT_TRUE (offered.contains ("Controller 7 (volume) will stop setting the volume"));
    sendControllers (processor, { { 7, 0 } });
    EXPECT_EQ (processor.applyLearnedControllers(), 0);
    EXPECT_EQ (processor.instrument.settingsToPlay().gainDb, -60.0f);
}

// The assignments go with the state: restored in another processor, where the
// controller moves the setting; the block without them is byte-identical to a
// state without learning.
TEST (LearnState, RoundTripRestoresTheAssignments)
{
    LearnFixture first;
    const auto unlearned = stateOf (first.processor);
    first.processor.midiLearn.assign (20, targetOfField ("gainDb"));
    first.processor.midiLearn.assign (74, targetOfField ("fixedVelocity"));
    const auto saved = stateOf (first.processor);
    ASSERT_EQ (saved.getSize(), unlearned.getSize() + CMidiLearn::sectionHeaderBytes + 2 * CMidiLearn::entryBytes);
    EXPECT_EQ (0, std::memcmp (saved.getData(), unlearned.getData(), unlearned.getSize()));

    LearnFixture second;
    second.processor.setStateInformation (saved.getData(), (int) saved.getSize());
    ASSERT_TRUE (second.processor.waitForLoads (20000));
    EXPECT_EQ (second.processor.midiLearn.controllerOf (targetOfField ("gainDb")), 20);
    EXPECT_EQ (second.processor.midiLearn.controllerOf (targetOfField ("fixedVelocity")), 74);
    EXPECT_EQ (stateOf (second.processor), saved);
    sendControllers (second.processor, { { 74, 127 } });
    second.processor.applyLearnedControllers();
    EXPECT_EQ (second.processor.instrument.settingsToPlay().fixedVelocity, 127);
}

// Older blocks (no section) restore everything and learn nothing; a section of a
// newer version is refused and the rest restored; malformed and out-of-range entries
// are ignored one by one.
TEST (LearnState, OlderNewerAndMalformedSections)
{
    LearnFixture fixture;
    auto& processor = fixture.processor;
    processor.instrument.record.gainDb = -9.0f;
    const auto base = stateOf (processor);
    processor.instrument.record.gainDb = 0.0f;
    const int gain = targetOfField ("gainDb");
    const auto gainOffset = (int32_t) offsetof (KInstrumentRecord, gainDb);
    const auto velocityOffset = (int32_t) offsetof (KInstrumentRecord, fixedVelocity);

    const auto withSection = [&] (const juce::MemoryBlock& section) {
        juce::MemoryBlock block (base);
        block.append (section.getData(), section.getSize());
        return block;
    };
    const std::pair<int32_t, int32_t> good[] = { { 20, gainOffset } };
    const std::pair<int32_t, int32_t> mixed[] = {
        { 130, velocityOffset }, { -1, velocityOffset }, { 120, velocityOffset }, // controllers out of range
        { 21, 3 }, { 21, -4 }, { 21, 100000 },                                    // no learnable field there
        { 20, gainOffset }, { 20, velocityOffset },                               // the controller twice: first kept
    };
    auto cut = CMidiLearn::makeSection (good);
    cut.setSize (cut.getSize() - 3); // the one entry not all there
    auto overCounted = CMidiLearn::makeSection (good);
    const uint32_t many = 0x7FFFFFFF;
    std::memcpy (static_cast<char*> (overCounted.getData()) + 8, &many, 4);

    struct Case
    {
        const char* what;
        juce::MemoryBlock block;
        int expectedGainController; // -1 none; 99: as before the restore
        CMidiLearn::Restore expected;
    };
    const Case cases[] = {
        { "older block", base, -1, CMidiLearn::Restore::NoSection },
        { "newer version", withSection (CMidiLearn::makeSection (good, CMidiLearn::stateVersion + 1)), 99, CMidiLearn::Restore::NewerVersion },
        { "foreign bytes", withSection (juce::MemoryBlock ("junkjunkjunkjunk", 16)), 99, CMidiLearn::Restore::Malformed },
        { "out of range", withSection (CMidiLearn::makeSection (mixed)), 20, CMidiLearn::Restore::Restored },
        { "cut entry", withSection (cut), -1, CMidiLearn::Restore::Restored },
        { "count beyond the block", withSection (overCounted), 20, CMidiLearn::Restore::Restored },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        processor.midiLearn.forgetAll();
        processor.midiLearn.assign (99, gain);
        processor.instrument.record.gainDb = 0.0f;
        const auto* bytes = static_cast<const char*> (c.block.getData());
        const size_t enginePart = std::strlen (bytes) + 1;
        // What the section gives, then the whole block as a host restores it.
        const auto restored = processor.restoreLearnedControllers (bytes + enginePart, c.block.getSize() - enginePart);
        EXPECT_EQ ((int) restored, (int) c.expected);
        processor.midiLearn.forgetAll();
        processor.midiLearn.assign (99, gain);
        processor.setStateInformation (c.block.getData(), (int) c.block.getSize());
        ASSERT_TRUE (processor.waitForLoads (20000));
        EXPECT_EQ (processor.instrument.settingsToPlay().gainDb, -9.0f); // the rest restored
        EXPECT_EQ (processor.midiLearn.controllerOf (gain), c.expectedGainController);
        for (int controller = 0; controller < CMidiLearn::learnableControllers; ++controller)
            if (controller != 20 && controller != 99)
                EXPECT_EQ (processor.midiLearn.targetOf (controller), -1) << controller;
    }
}

// A right click on the panel beside the controls offers every host parameter, each
// with the same two items; choosing one arms or forgets that parameter's target.
TEST (Learn, PanelMenuOffersEveryHostParameter)
{
    LearnFixture fixture;
    auto& processor = fixture.processor;
    auto& menu = *fixture.editor->learnMenu;
    processor.midiLearn.assign (30, targetOfField ("reverbMix"));

    int submenus = 0;
    int learnReverbMix = 0, forgetReverbMix = 0;
    const auto parameterMenu = menu.buildParameterMenu();
    for (juce::PopupMenu::MenuItemIterator items (parameterMenu); items.next();)
    {
        const auto& item = items.getItem();
        ASSERT_NE (item.subMenu, nullptr) << item.text;
        ++submenus;
        for (juce::PopupMenu::MenuItemIterator inner (*item.subMenu); inner.next();)
            if (item.text == "Reverb Mix (controller 30)")
            {
                if (inner.getItem().text == "Learn MIDI controller")
                    learnReverbMix = inner.getItem().itemID;
                if (inner.getItem().text == "Forget" && inner.getItem().isEnabled)
                    forgetReverbMix = inner.getItem().itemID;
            }
    }
    EXPECT_EQ (submenus, (int) kse::hostParameterFields().size());
    EXPECT_EQ (submenus, 23);
    ASSERT_GT (learnReverbMix, 0);
    ASSERT_GT (forgetReverbMix, 0);

    menu.chooseFromParameterMenu (forgetReverbMix);
    EXPECT_EQ (processor.midiLearn.controllerOf (targetOfField ("reverbMix")), -1);
    menu.chooseFromParameterMenu (learnReverbMix);
    EXPECT_EQ (processor.midiLearn.armedTarget(), targetOfField ("reverbMix"));
    sendControllers (processor, { { 31, 127 } });
    processor.applyLearnedControllers();
    EXPECT_EQ (processor.parameterForIdentifier (414)->asParameter().getValue(), 1.0f);
    EXPECT_EQ (processor.instrument.settingsToPlay().reverbMix, 1.0f);
}

// Group settings learn as their controls set them: in the groups the control's mask
// names (the current group without one), through the state block and back.
TEST (Learn, GroupControlsLearnForTheGroupsTheyName)
{
    const char* const groupLayout =
        "<player width=\"300\" height=\"120\">"
        "<knob x=\"0\" y=\"0\" width=\"40\" height=\"40\" 2=\"100\" 9=\"3\"/>"        // volume of groups 0 and 1
        "<knob x=\"40\" y=\"0\" width=\"40\" height=\"40\" 2=\"106\"/>"                // pan of the current group
        "<button x=\"100\" y=\"60\" width=\"20\" height=\"20\" 2=\"102\" 9=\"2\"/>"    // group 1 on and off
        "</player>";
    LearnFixture fixture (groupLayout);
    auto& processor = fixture.processor;
    auto& instrument = processor.instrument;
    const auto learn = [&] (juce::Component* control, int controller) {
        EXPECT_TRUE (fixture.openMenuAndChoose (*control, "Learn MIDI controller").contains ("Forget"));
        const int target = processor.midiLearn.armedTarget();
        EXPECT_GE (target, (int) CMidiLearn::targets().size());
        sendControllers (processor, { { controller, 127 } });
        EXPECT_EQ (processor.applyLearnedControllers(), 1);
        EXPECT_EQ (processor.midiLearn.controllerOf (target), controller);
        return target;
    };
    auto* volume = fixture.control (100);
    auto* pan = fixture.control (106);
    auto* groupSwitch = fixture.control (102);
    ASSERT_TRUE (volume != nullptr && pan != nullptr && groupSwitch != nullptr);

    learn (volume, 30);
    learn (pan, 31);
    learn (groupSwitch, 32);
    sendControllers (processor, {}); // the block that takes what was posted
    for (int g = 0; g < 2; ++g)
        EXPECT_EQ (instrument.groupAt (g)->settingsToPlay().volumeDb, 6.0f) << g;
    EXPECT_EQ (instrument.groupAt (0)->settingsToPlay().pan, 1.0f);
    EXPECT_EQ (instrument.groupAt (1)->settingsToPlay().pan, 0.0f);
    EXPECT_TRUE (instrument.isGroupActive (instrument.groupAt (1)));
    sendControllers (processor, { { 30, 0 }, { 32, 0 } });
    EXPECT_EQ (processor.applyLearnedControllers(), 2);
    sendControllers (processor, {});
    EXPECT_EQ (instrument.groupAt (1)->settingsToPlay().volumeDb, -30.0f);
    EXPECT_FALSE (instrument.isGroupActive (instrument.groupAt (1)));

    // Saved after the instrument's section, restored as they were; a build that reads
    // only the instrument's section stops at its count.
    const auto saved = stateOf (processor);
    LearnFixture second (groupLayout);
    second.processor.setStateInformation (saved.getData(), (int) saved.getSize());
    ASSERT_TRUE (second.processor.waitForLoads (20000));
    EXPECT_EQ (stateOf (second.processor), saved);
    const kse::RecordField* field = nullptr;
    juce::String mask;
    ASSERT_TRUE (second.processor.midiLearn.groupTargetOf (second.processor.midiLearn.targetOf (30), field, mask));
    EXPECT_EQ (field, kse::findField (kse::groupRecordFields(), "volumeDb"));
    EXPECT_EQ (mask, "3");
    ASSERT_TRUE (second.processor.midiLearn.groupTargetOf (second.processor.midiLearn.targetOf (31), field, mask));
    EXPECT_EQ (mask, "");
    sendControllers (second.processor, { { 31, 0 } });
    second.processor.applyLearnedControllers();
    sendControllers (second.processor, {});
    EXPECT_EQ (second.processor.instrument.groupAt (0)->settingsToPlay().pan, -1.0f);

    // "Forget" gives the controller back; the group section goes with the last one.
    for (auto* control : { volume, pan, groupSwitch })
        fixture.openMenuAndChoose (*control, "Forget");
    for (int controller : { 30, 31, 32 })
        EXPECT_EQ (processor.midiLearn.targetOf (controller), -1);
    const auto* bytes = static_cast<const char*> (saved.getData());
    const size_t enginePart = std::strlen (bytes) + 1 + sizeof (KInstrumentRecord) + 2 * sizeof (int32_t) + 2 * sizeof (KGroupRecord);
    EXPECT_EQ (stateOf (processor).getSize(), enginePart);
}
