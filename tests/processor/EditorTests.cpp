// The editor bound to a real processor: binding tables, groups, labels, meters, menus,
// dialogs behind their seams, notes and mirrored MIDI, and its lifetime while loads run
// and notes play. Headless: components are built without a window.

#include "CKSH.h"
#include "CKSHGUI.h"
#include "CMemoryDisplay.h"
#include "ProcessorFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <thread>

namespace
{
using EditorEnvironment = testing_support::ProcessorEnvironment;

// Layout used by every panel that is not given its own. The tests look controls up by the value of
// attribute "2", so several controls share a binding: 2 is on a label and a knob, 7 on a button
// and a combo, 11 on a knob and a button. Attribute "9" is the group mask the tests rely on: 5
// selects groups 0 and 2, 2 selects group 1 and 6 selects groups 1 and 2. The buttons with 3="1"
// are the ones the tests click as toggles. The player's 500 by 300 size becomes the panel size
// under the header bar.
const char* const testLayout =
    "<player width=\"500\" height=\"300\" website=\"https://example.org/site\">"
    "<label x=\"0\" y=\"0\" width=\"100\" height=\"20\" 2=\"1\"/>"
    "<label x=\"0\" y=\"20\" width=\"100\" height=\"20\" 2=\"2\"/>"
    "<label x=\"0\" y=\"40\" width=\"100\" height=\"20\" 2=\"3\"/>"
    "<knob x=\"100\" y=\"0\" width=\"40\" height=\"40\" 2=\"11\"/>"
    "<knob x=\"140\" y=\"0\" width=\"40\" height=\"40\" 2=\"274\"/>"
    "<knob x=\"180\" y=\"0\" width=\"40\" height=\"40\" 2=\"2\"/>"
    "<knob x=\"220\" y=\"0\" width=\"40\" height=\"40\" 2=\"100\" 9=\"5\"/>"
    "<button x=\"0\" y=\"100\" width=\"20\" height=\"20\" 2=\"7\"/>"
    "<button x=\"20\" y=\"100\" width=\"20\" height=\"20\" 2=\"10\" 10=\"64\"/>"
    "<button x=\"40\" y=\"100\" width=\"20\" height=\"20\" 2=\"200\" 3=\"1\"/>"
    "<button x=\"60\" y=\"100\" width=\"20\" height=\"20\" 2=\"201\"/>"
    "<button x=\"80\" y=\"100\" width=\"20\" height=\"20\" 2=\"11\"/>"
    "<button x=\"100\" y=\"100\" width=\"20\" height=\"20\" 2=\"102\" 3=\"1\" 9=\"2\"/>"
    "<Combo x=\"0\" y=\"140\" width=\"80\" height=\"20\" 2=\"7\"/>"
    "<Combo x=\"80\" y=\"140\" width=\"80\" height=\"20\" 2=\"101\" 9=\"6\"/>"
    "<meter x=\"300\" y=\"0\" width=\"4\" height=\"40\" 2=\"0\"/>"
    "<meter x=\"310\" y=\"0\" width=\"4\" height=\"40\" 2=\"35\"/>"
    "<meter x=\"320\" y=\"0\" width=\"4\" height=\"40\" 2=\"1\"/>"
    "<keyboard x=\"0\" y=\"200\" width=\"500\" height=\"60\" 4=\"36,95\"/>"
    "</player>";

// Writes an instrument through the shared helper, with testLayout unless a test passes its own
// layout. The returned file is what the tests load, and its sample sits beside it, as the
// failed-load test shows by deleting silent.wav next to it.
juce::File writeInstrument (const juce::File& file, const std::string& name, int groupCount, const char* layout = testLayout)
{
    return testing_support::writeTestInstrument (file, name, groupCount, { layout, 8, 4000, 0 });
}

bool waitForPanel (CKSHGUI& editor, int timeoutMs = 20000)
{
    // The deadline is absolute, in milliseconds from the same counter the loop reads, so a slow
    // build fails after timeoutMs instead of hanging the test.
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    auto* panel = editor.getPanel();
    // A panel still building, or one that has no controls yet, both count as not ready. A layout
    // with no controls would therefore always run until the timeout and return false.
    while (panel->getIsBuilding() || panel->getNumControls() == 0)
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        // The message loop is pumped in 5 ms slices so that work queued for the message thread can
        // run while this thread waits.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    // One more short pump after the build lets anything posted as it finished be handled before
    // the caller inspects controls.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    return true;
}

template <typename Control>
Control* controlBound (CKSHGUI& editor, const juce::var& binding)
{
    // findControls can return several controls for one binding, for example a label and a knob
    // both bound to 2. The cast keeps the first control of the requested type, so the template
    // argument chooses between them; nullptr means no control of that type is bound.
    for (auto* c : editor.getPanel()->findControls (binding))
        if (auto* typed = dynamic_cast<Control*> (c))
            return typed;
    return nullptr;
}

// Events other threads queued, moved into the ring as the audio thread would.
std::vector<KMidiEvent> drainEvents (KInstrument& instrument)
{
    // The drain and the ring reads run under the audio role, because these tests call them on the
    // message thread.
    const kse::ScopedThreadRole audioRole (kse::ThreadRole::audio);
    instrument.drainPostedEvents();
    auto events = instrument.peekEvents();
    // Moving the read index up to the write index consumes what was peeked, so the next drain
    // returns only events queued after this call. LoadedEditor relies on this to start each test
    // with an empty queue.
    instrument.eventReadIndex.store (instrument.eventWriteIndex.load());
    return events;
}

// A processor with a loaded three-group instrument and its editor with the panel built.
struct LoadedEditor
{
    // Declared first, so it is built before the processor and destroyed after it. The processor is
    // therefore created and torn down inside the test environment.
    EditorEnvironment env;
    CKSH processor;
    std::unique_ptr<CKSHGUI> editor;
    juce::File file;

    explicit LoadedEditor (int groups = 3)
    {
        // Three groups by default, so that group masks such as 5, covering groups 0 and 2, have
        // groups to select.
        file = writeInstrument (env.home.getChildFile ("lib/one.kse"), "Fixture One", groups);
        processor.loadInstrument (-1, file.getFullPathName(), {}, false);
        // These are EXPECTs, not ASSERTs, because a constructor cannot return early. A failed load
        // shows up here and the test body still runs.
        EXPECT_TRUE (processor.waitForLoads (20000));
        EXPECT_TRUE (processor.loadSucceeded.load());
        // createEditorIfNeeded hands back a plain editor pointer that the caller owns. The
        // unique_ptr takes that ownership, and the cast gives access to the CKSHGUI test hooks.
        editor.reset (dynamic_cast<CKSHGUI*> (processor.createEditorIfNeeded()));
        EXPECT_TRUE (waitForPanel (*editor));
        // Discards events queued during the load and the panel build, so that every event count a
        // test checks starts from zero.
        drainEvents (processor.instrument);
    }
    // The editor is released in the destructor body, before any member is destroyed, so it goes
    // while the processor and the environment still exist.
    ~LoadedEditor() { editor.reset(); }
};
} // namespace

TEST (Editor, EmptyLibraryShowsTheNoticeAndChoosesAFolder)
{
    EditorEnvironment env;
    CKSH processor;
    // The test environment is expected to start with an empty library. Everything below depends on
    // no instrument being listed yet.
    ASSERT_TRUE (processor.instrumentFiles.isEmpty());
    std::unique_ptr<CKSHGUI> owned (dynamic_cast<CKSHGUI*> (processor.createEditorIfNeeded()));
    ASSERT_NE (owned, nullptr);
    auto& editor = *owned;
    // The header bar runs above the view.
    EXPECT_EQ (editor.getWidth(), 600);
    EXPECT_EQ (editor.getHeight(), 250 + CHeaderBar::height);
    EXPECT_EQ (editor.getEmptyLibraryView()->getBounds(), juce::Rectangle<int> (0, CHeaderBar::height, 600, 250));
    ASSERT_NE (editor.getEmptyLibraryView(), nullptr);
    EXPECT_TRUE (editor.getEmptyLibraryView()->isVisible());
    EXPECT_FALSE (editor.getPanel()->isVisible());

    auto* view = editor.getEmptyLibraryView();
    juce::Label* notice = nullptr;
    juce::TextButton* choose = nullptr;
    for (auto* child : view->getChildren())
    {
        if (auto* l = dynamic_cast<juce::Label*> (child))
            notice = l;
        if (auto* b = dynamic_cast<juce::TextButton*> (child))
            choose = b;
    }
    ASSERT_NE (notice, nullptr);
    ASSERT_NE (choose, nullptr);
    EXPECT_EQ (notice->getText(), "Cannot find any instruments.");
    // The notice fills the top 190 pixels. The button is centred horizontally: (600 − 150) / 2 =
    // 225.
    EXPECT_EQ (notice->getBounds(), juce::Rectangle<int> (0, 0, 600, 190));
    EXPECT_EQ (choose->getButtonText(), "Choose folder...");
    EXPECT_EQ (choose->getBounds(), juce::Rectangle<int> (225, 110, 150, 30));

    // A folder that does not exist is ignored; an existing one is scanned (aside) and loaded.
    const auto folder = env.home.getChildFile ("chosen");
    writeInstrument (folder.getChildFile ("a.kse"), "Chosen", 1);
    // The dialog seam returns these answers in order: first a folder that does not exist, then the
    // folder holding a.kse.
    juce::StringArray answers { "/no/such/folder", folder.getFullPathName() };
    juce::File startedIn;
    editor.chooseDirectory = [&] (const juce::String&, const juce::File& start) {
        startedIn = start;
        const auto answer = answers[0];
        answers.remove (0);
        return answer;
    };
    editor.runLocateFolderDialog();
    EXPECT_EQ (startedIn, juce::File::getSpecialLocation (juce::File::userHomeDirectory));
    EXPECT_TRUE (processor.instrumentFiles.isEmpty());
    // The second answer names a real folder. Its scan runs on another thread, so the loop below
    // pumps messages until the file list fills or 20 seconds pass.
    editor.runLocateFolderDialog();
    // Listed on the library thread, taken in on this one.
    for (const auto deadline = juce::Time::getMillisecondCounter() + 20000;
         processor.instrumentFiles.isEmpty() && juce::Time::getMillisecondCounter() < deadline;)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    // The folder holds exactly one instrument. Taking it in also starts a load, so the test waits
    // for the load and then for the panel.
    ASSERT_EQ (processor.instrumentFiles.size(), 1);
    ASSERT_TRUE (processor.waitForLoads (20000));
    ASSERT_TRUE (waitForPanel (editor));
    EXPECT_FALSE (editor.getEmptyLibraryView()->isVisible());
    EXPECT_TRUE (editor.getPanel()->isVisible());
    // After loading, the editor takes its size from the layout's 500 by 300, plus the header bar,
    // and stays at that fixed size.
    EXPECT_EQ (editor.getWidth(), 500);
    EXPECT_EQ (editor.getHeight(), 300 + CHeaderBar::height);
    EXPECT_EQ (editor.getPanel()->getBounds(), juce::Rectangle<int> (0, CHeaderBar::height, 500, 300));
    EXPECT_FALSE (editor.isResizable());
}

TEST (Editor, KnobAndFaderBindingTable)
{
    LoadedEditor fixture;
    auto& editor = *fixture.editor;
    auto& instrument = fixture.processor.instrument;
    auto& r = instrument.record;
    auto* group = instrument.groupAt (1);
    const juce::Array<KGroup*> targets { group };

    // One row per binding. x is the control position from 0 to 1, stored reads back the field the
    // binding writes, and value is what that field should hold. back is the position
    // getControlValue reports for it, and doubleClick is the default the binding returns on
    // double-click.
    struct Case
    {
        int binding;
        float x;
        std::function<float()> stored;
        float value;
        float back; // the position the stored value reads as
        float doubleClick;
    };
    // The gain rows map position 0 to −30 dB and 1 to +6 dB, a span of 36 dB, so 0 dB sits at 1 −
    // 6/36 ≈ 0.833. Group volume (100) uses the same scale: 0.5 gives −30 + 0.5 × 36 = −12.
    const float zeroDb = 1.0f - 6.0f / 36.0f;
    // Worked rows. Binding 7 maps 0.5 to −30, and 0.99 to −0.6, which is stored as the integer 0
    // and so reads back as 1.0. Binding 11 stores 0.5 × 127 = 63.5 as 63, which reads back as
    // 63/127 ≈ 0.496. Binding 105 is position × 1000 ms and 106 is 2x − 1. Binding 4 does not
    // round-trip exactly (0.5 reads back as 0.501), hence its own back value.
    const std::vector<Case> cases {
        { 1, 0.25f, [&] { return r.glideTime; }, 250.0f, 0.25f, 0.5f },
        { 2, 1.0f, [&] { return r.gainDb; }, 6.0f, 1.0f, zeroDb },
        { 2, 0.0f, [&] { return r.gainDb; }, -30.0f, 0.0f, zeroDb },
        { 3, 0.75f, [&] { return r.pan; }, 0.5f, 0.75f, 0.5f },
        { 4, 0.5f, [&] { return r.lfoRate; }, 10.02f, 0.501f, 0.0f },
        { 5, 0.3f, [&] { return r.lfoDepth; }, 0.3f, 0.3f, 0.0f },
        { 6, 0.4f, [&] { return r.reverbSend; }, 0.4f, 0.4f, 0.0f },
        { 7, 0.5f, [&] { return (float) r.velocityFloorDb; }, -30.0f, 0.5f, 0.0f },
        { 7, 0.99f, [&] { return (float) r.velocityFloorDb; }, 0.0f, 1.0f, 0.0f }, // truncated toward zero
        { 8, 0.5f, [&] { return (float) r.velocityTopCutDb; }, -15.0f, 0.5f, 1.0f },
        { 9, 1.0f, [&] { return instrument.bendValue; }, 1.0f, 1.0f, 0.5f },
        { 10, 0.6f, [&] { return r.filterCutoff; }, 0.6f, 0.6f, 1.0f },
        { 11, 0.5f, [&] { return (float) r.fixedVelocity; }, 63.0f, 63.0f / 127.0f, 1.0f },
        { 100, 0.5f, [&] { return group->record.volumeDb; }, -12.0f, 0.5f, zeroDb },
        { 101, 0.25f, [&] { return group->record.attackScale; }, 0.5f, 0.25f, 0.5f },
        { 102, 0.75f, [&] { return group->record.decayScale; }, 1.5f, 0.75f, 0.5f },
        { 103, 1.0f, [&] { return group->record.sustainScale; }, 2.0f, 1.0f, 0.5f },
        { 104, 0.1f, [&] { return group->record.releaseScale; }, 0.2f, 0.1f, 0.5f },
        { 105, 0.2f, [&] { return group->record.releaseDecayMs; }, 200.0f, 0.2f, 0.0f },
        { 106, 0.0f, [&] { return group->record.pan; }, -1.0f, 0.0f, 0.5f },
        { 107, 1.0f, [&] { return group->record.tuneSemitones; }, 12.0f, 1.0f, 0.5f },
        { 400, 0.2f, [&] { return r.distortionDrive; }, 0.2f, 0.2f, 0.5f },
        { 405, 0.7f, [&] { return r.delayTime; }, 0.7f, 0.7f, 0.25f },
        { 406, 0.7f, [&] { return r.delayFeedback; }, 0.7f, 0.7f, 0.3f },
        { 410, 0.9f, [&] { return r.chorusMix; }, 0.9f, 0.9f, 0.5f },
    };
    // The rows run in order on one record and one group, so each row sees the values earlier rows
    // left. Only its own field is checked.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.binding);
        editor.setControlValue (targets, c.binding, c.x);
        EXPECT_NEAR (c.stored(), c.value, 1.0e-3f);
        EXPECT_NEAR (editor.getControlValue (group, c.binding), c.back, 1.0e-4f);
        EXPECT_FLOAT_EQ (CKSHGUI::getDefaultControlValue (c.binding), c.doubleClick);
    }

    // Pitch bend sets the target ratio over the instrument's bend range.
    instrument.bendRange = 2;
    editor.setControlValue (targets, 9, 1.0f);
    EXPECT_NEAR (instrument.pitchFactorTarget, std::pow (2.0f, 2.0f / 12.0f), 1.0e-3f);

    // Unknown bindings show 0, change nothing and have no double-click default.
    const auto before = r;
    // Includes gaps inside the known ranges: 12 after 11, 108 after 107, and 403, 404 and 415
    // among the 400s.
    for (int binding : { 0, 12, 99, 108, 403, 404, 415, 1000 })
    {
        editor.setControlValue (targets, binding, 0.7f);
        EXPECT_EQ (editor.getControlValue (group, binding), 0.0f) << binding;
        EXPECT_EQ (CKSHGUI::getDefaultControlValue (binding), -1.0f) << binding;
    }
    EXPECT_EQ (std::memcmp (&before, &r, sizeof r), 0);

    // Group bindings with no group show 0 and change nothing.
    EXPECT_EQ (editor.getControlValue (nullptr, 100), 0.0f);
    // An empty target list with a group binding must simply return. The test passes if nothing
    // crashes.
    editor.setControlValue ({}, 100, 0.0f);

    // Controller bindings queue a controller message, rounded to the nearest step.
    drainEvents (instrument);
    // Binding 274 queues controller 74 (274 − 200) and binding 200 queues controller 0. Positions
    // scale by 127 and round: 0.5 → 63.5 → 64, and 1.0 → 127. 0xB0 is a control change on channel
    // 1.
    editor.setControlValue (targets, 274, 0.5f);
    editor.setControlValue (targets, 200, 1.0f);
    const auto events = drainEvents (instrument);
    ASSERT_EQ (events.size(), 2u);
    EXPECT_EQ (events[0].status, 0xB0);
    EXPECT_EQ (events[0].data1, 74);
    EXPECT_EQ (events[0].data2, 64);
    EXPECT_EQ (events[1].data1, 0);
    EXPECT_EQ (events[1].data2, 127);
}

TEST (Editor, TargetGroupsFromTheMaskOrTheCurrentGroup)
{
    LoadedEditor fixture;
    auto& editor = *fixture.editor;
    auto& instrument = fixture.processor.instrument;
    instrument.setCurrentGroup (1);
    // Mask 5 is binary 101 and selects groups 0 and 2. An empty mask and "-1" both fall back to
    // the current group.
    EXPECT_EQ (editor.findTargetGroups ("5"), juce::Array<KGroup*> ({ instrument.groupAt (0), instrument.groupAt (2) }));
    EXPECT_EQ (editor.findTargetGroups (""), juce::Array<KGroup*> ({ instrument.groupAt (1) }));
    EXPECT_EQ (editor.findTargetGroups ("-1"), juce::Array<KGroup*> ({ instrument.groupAt (1) }));
    // Bits beyond the groups select nothing that exists.
    EXPECT_EQ (editor.findTargetGroups ("340282366920938463463374607431768211456"), juce::Array<KGroup*> ({ instrument.groupAt (1) }));
    instrument.currentGroup = nullptr;
    // With no current group there is nothing to fall back to. Mask 8 sets only bit 3, which no
    // group of three has, so the result is empty.
    EXPECT_TRUE (editor.findTargetGroups ("8").isEmpty());

    // The group knob (mask 5) writes groups 0 and 2 and shows group 0.
    auto* knob = controlBound<juce::Slider> (editor, 100);
    ASSERT_NE (knob, nullptr);
    // sendNotificationSync runs the editor's slider listener before setValue returns, so the
    // record can be checked right away. 0.5 is −12 dB on the gain scale.
    knob->setValue (0.5, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (instrument.groupAt (0)->record.volumeDb, -12.0f);
    EXPECT_FLOAT_EQ (instrument.groupAt (2)->record.volumeDb, -12.0f);
    EXPECT_NE (instrument.groupAt (1)->record.volumeDb, -12.0f);
}

TEST (Editor, ChangesFromTheAudioThreadReachThePanelWithoutPostingFromThere)
{
    // A MIDI volume change on the audio thread updates the record; the panel follows
    // through the editor's timer, not through a message posted by the audio thread.
    LoadedEditor fixture;
    auto& editor = *fixture.editor;
    auto* gain = controlBound<juce::Slider> (editor, 2);
    ASSERT_NE (gain, nullptr);
    // The record is changed and updateSettings is called from a thread other than the message
    // thread, standing in for the audio thread.
    std::thread audio ([&] {
        fixture.processor.instrument.record.gainDb = -12.0f;
        fixture.processor.instrument.updateSettings(); // reports settingsChanged off the message thread
    });
    audio.join();
    // Nothing is pending right after the thread finishes, which shows that the change did not post
    // an update from that thread.
    EXPECT_FALSE (editor.isUpdatePending());
    const auto deadline = juce::Time::getMillisecondCounter() + 5000;
    // The editor's timer is the only path left, so the loop pumps messages for up to 5 seconds
    // until the gain knob shows −12 dB, which is position 0.5.
    while (std::abs (gain->getValue() - 0.5) > 1.0e-6 && juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    EXPECT_NEAR (gain->getValue(), 0.5, 1.0e-6);
}

TEST (Editor, KnobBoundToFixedVelocityStoresTruncatedSteps)
{
    LoadedEditor fixture;
    auto& editor = *fixture.editor;
    auto* knob = controlBound<juce::Slider> (editor, 11);
    ASSERT_NE (knob, nullptr);
    // 0.5 × 127 = 63.5 is stored as 63. After a refresh the knob shows 63/127 rather than the 0.5
    // it was set to.
    knob->setValue (0.5, juce::sendNotificationSync);
    EXPECT_EQ (fixture.processor.instrument.record.fixedVelocity, 63);
    editor.refreshControls();
    EXPECT_NEAR (knob->getValue(), 63.0 / 127.0, 1.0e-6);
    // The knob's double-click return is 1.0, the same default the binding table gives for binding
    // 11.
    EXPECT_TRUE (knob->isDoubleClickReturnEnabled());
    EXPECT_DOUBLE_EQ (knob->getDoubleClickReturnValue(), 1.0);

    // The gain knob shows the stored gain and returns to 0 dB.
    fixture.processor.instrument.record.gainDb = -12.0f;
    fixture.processor.instrument.updateSettings(); // as a load or a state does
    editor.refreshControls();
    auto* gain = controlBound<juce::Slider> (editor, 2);
    EXPECT_NEAR (gain->getValue(), 0.5, 1.0e-6);
    // The gain knob returns to 0 dB, which is 1 − 6/36 on its 36 dB scale.
    EXPECT_NEAR (gain->getDoubleClickReturnValue(), 1.0 - 6.0 / 36.0, 1.0e-6);
}

TEST (Editor, NextGroupButtonAtTheEndAndWithoutCurrentGroup)
{
    LoadedEditor fixture;
    auto& editor = *fixture.editor;
    auto& instrument = fixture.processor.instrument;
    auto* next = controlBound<juce::Button> (editor, 7);
    ASSERT_NE (next, nullptr);

    // On the last of the three groups, next does not wrap: the group stays at 2 and no event is
    // queued.
    instrument.setCurrentGroup (2);
    editor.buttonClicked (next);
    EXPECT_EQ (instrument.currentGroupIndex(), 2);
    EXPECT_TRUE (drainEvents (instrument).empty());

    // With no current group, next selects group 0.
    instrument.currentGroup = nullptr;
    editor.buttonClicked (next);
    EXPECT_EQ (instrument.currentGroupIndex(), 0);
    // The selection reaches the active set through the audio thread.
    fixture.processor.prepareToPlay (44100.0, 64);
    juce::AudioBuffer<float> buffer (32, 64);
    juce::MidiBuffer midi;
    // Group 2 is activated directly after the selection, yet after one block only group 0 is
    // active. The selection applied on the audio thread replaces the whole active set.
    instrument.activateGroup (instrument.groupAt (2));
    fixture.processor.processBlock (buffer, midi);
    EXPECT_TRUE (instrument.isGroupActive (instrument.groupAt (0)));
    EXPECT_FALSE (instrument.isGroupActive (instrument.groupAt (2)));
}

TEST (Editor, ActiveGroupsLabel)
{
    LoadedEditor fixture;
    auto& editor = *fixture.editor;
    auto& instrument = fixture.processor.instrument;
    auto* label = controlBound<juce::Label> (editor, 3);
    ASSERT_NE (label, nullptr);

    // All groups are deactivated first, so the label's empty text shows that it lists only active
    // groups.
    for (int i = 0; i < instrument.groupCount(); ++i)
        instrument.deactivateGroup (instrument.groupAt (i));
    editor.refreshControls();
    EXPECT_EQ (label->getText(), "");

    instrument.activateGroup (instrument.groupAt (2));
    instrument.activateGroup (instrument.groupAt (0));
    editor.refreshControls();
    // Groups are listed in index order, whatever order they were activated in, each as "G" plus
    // the index followed by a space. That gives "G0 G2 " with a trailing space.
    EXPECT_EQ (label->getText(), "G0 G2 ");

    EXPECT_EQ (controlBound<juce::Label> (editor, 1)->getText(), "Fixture One");
    instrument.currentGroup = nullptr;
    editor.refreshControls();
    // After a refresh with no current group, the current-group label reads G0 and the index reads
    // 0.
    EXPECT_EQ (controlBound<juce::Label> (editor, 2)->getText(), "G0");
    EXPECT_EQ (instrument.currentGroupIndex(), 0);
}

TEST (Editor, MetersReadAndClearThePeaks)
{
    LoadedEditor fixture;
    auto& editor = *fixture.editor;
    auto* zero = controlBound<RLevelMeter> (editor, 0);
    auto* beyond = controlBound<RLevelMeter> (editor, 35);
    auto* first = controlBound<RLevelMeter> (editor, 1);
    ASSERT_TRUE (zero != nullptr && beyond != nullptr && first != nullptr);

    // Meters start high and fall on their own; after that fall the unbound ones stay down.
    for (int step = 0; step < 200; ++step)
        for (auto* meter : { zero, beyond, first })
            meter->decayStep();
    // Meters start high. 200 decay steps take the bound meter below its lower bound, so any later
    // rise can only come from a peak read.
    ASSERT_LT (first->getLevel(), first->getLowerBound());
    auto& peaks = fixture.processor.getOutputPeaks();
    // Three rounds show that each timer read clears every stored peak to 0. Only the meter bound
    // to 1 reacts; the meters bound to 0 and 35 stay down even with every peak at 1.0.
    for (int round = 0; round < 3; ++round)
    {
        for (auto& peak : peaks)
            peak.store (1.0f);
        editor.timerCallback (CKSHGUI::meterTimer);
        for (auto& peak : peaks)
            EXPECT_EQ (peak.load(), 0.0f);
        // A peak of 1.0 puts the bound meter at about 0.
        EXPECT_NEAR (first->getLevel(), 0.0f, 0.01f);
        EXPECT_LT (zero->getLevel(), zero->getLowerBound());
        EXPECT_LT (beyond->getLevel(), beyond->getLowerBound());
        for (auto* meter : { zero, beyond, first })
            meter->decayStep();
    }
    // A quieter peak does not lower a meter; it falls by itself.
    peaks[0].store (0.1f);
    editor.timerCallback (CKSHGUI::meterTimer);
    EXPECT_NEAR (first->getLevel(), -1.0f, 0.01f);
}

TEST (Editor, EffectSwitchesOnlyForToggleButtons)
{
    LoadedEditor fixture;
    auto& editor = *fixture.editor;
    auto& r = fixture.processor.instrument.record;
    r.distortionEnable = 0;
    r.delayEnable = 0;
    auto* distortion = controlBound<juce::Button> (editor, 200);
    auto* delay = controlBound<juce::Button> (editor, 201);
    ASSERT_TRUE (distortion != nullptr && delay != nullptr);
    // The toggle state is set without notification and the click is sent by hand, so only the
    // editor's click handling is tested.
    distortion->setToggleState (true, juce::dontSendNotification);
    editor.buttonClicked (distortion);
    EXPECT_EQ (r.distortionEnable, 1);
    delay->setToggleState (true, juce::dontSendNotification);
    // The button bound to 201 has no toggle attribute, so its click leaves delayEnable at 0.
    editor.buttonClicked (delay);
    EXPECT_EQ (r.delayEnable, 0);

    r.distortionEnable = 0;
    fixture.processor.instrument.updateSettings(); // as a load or a state does
    // A refresh shows the stored value. Distortion was set back to 0, so the button goes off.
    editor.refreshControls();
    EXPECT_FALSE (distortion->getToggleState());
}

TEST (Editor, WebAddressesOnlyOverHttp)
{
    // Accepted: http and https, including with a leading space and in capitals. Rejected: other
    // schemes, an address without a scheme, the empty string, and a bare "http:" with nothing
    // after it.
    const std::vector<std::pair<const char*, bool>> cases {
        { "http://example.org", true }, { "https://example.org/a?b", true }, { " HTTPS://example.org", true },
        { "file:///etc/passwd", false }, { "javascript:alert(1)", false }, { "myapp://run", false },
        { "example.org", false }, { "", false }, { "http:", false },
    };
    for (const auto& [address, safe] : cases)
        EXPECT_EQ (CKSHGUI::isSafeWebAddress (address), safe) << address;

    LoadedEditor fixture;
    auto& editor = *fixture.editor;
    juce::StringArray opened;
    // The browser seam records each address the editor would open, so no browser starts.
    editor.launchBrowser = [&] (const juce::URL& url) { opened.add (url.toString (true)); };
    // A text binding opens its text; the panel's website opens from binding 11.
    auto* button = controlBound<juce::Button> (editor, 201);
    ASSERT_NE (button, nullptr);
    // Attribute "2" of the non-toggle button is set to each address in turn, and its click tries
    // to open it. Only the https address passes the check.
    for (const char* address : { "javascript:alert(1)", "file:///etc/passwd", "https://example.org/x" })
    {
        button->getProperties().set ("2", address);
        editor.buttonClicked (button);
    }
    auto* site = controlBound<juce::Button> (editor, 11);
    ASSERT_NE (site, nullptr);
    editor.buttonClicked (site);
    // The panel's website attribute is opened by the button bound to 11, and it comes after the
    // address opened by the text binding.
    EXPECT_EQ (opened, juce::StringArray ({ "https://example.org/x", "https://example.org/site" }));
}

TEST (Editor, MomentaryNoteButtonPlaysOncePerPressAndDrawsTheKey)
{
    LoadedEditor fixture;
    auto& editor = *fixture.editor;
    auto& instrument = fixture.processor.instrument;
    auto* note = controlBound<juce::Button> (editor, 10);
    ASSERT_NE (note, nullptr);
    ASSERT_FALSE (editor.getPanel()->keyboards.isEmpty());

    // Pressing the note button, whose note is 64, shows the key on the keyboard state and queues a
    // single note-on on channel 1 at velocity 100.
    note->setState (juce::Button::buttonDown);
    EXPECT_TRUE (editor.getKeyboardState().isNoteOn (1, 64));
    auto events = drainEvents (instrument);
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (events[0].status, 0x90);
    EXPECT_EQ (events[0].data1, 64);
    EXPECT_EQ (events[0].data2, 100);

    note->setState (juce::Button::buttonNormal);
    EXPECT_FALSE (editor.getKeyboardState().isNoteOn (1, 64));
    events = drainEvents (instrument);
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (events[0].status, 0x80);

    // The on-screen keyboard itself queues its notes.
    editor.getKeyboardState().noteOn (2, 50, 0.5f);
    editor.getKeyboardState().noteOff (2, 50, 0.0f);
    events = drainEvents (instrument);
    ASSERT_EQ (events.size(), 2u);
    EXPECT_EQ (events[0].status, 0x91);
    EXPECT_EQ (events[0].data2, 63);
    EXPECT_EQ (events[1].status, 0x81);
    // The note button's own message comes back without queueing anything again.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    EXPECT_TRUE (drainEvents (instrument).empty());
}

TEST (Editor, IncomingMidiMovesControlsWithoutSendingBack)
{
    LoadedEditor fixture;
    auto& editor = *fixture.editor;
    auto* knob = controlBound<juce::Slider> (editor, 274);
    auto* note = controlBound<juce::Button> (editor, 10);
    ASSERT_TRUE (knob != nullptr && note != nullptr);

    // handleMessage is called directly with the messages the editor mirrors. Controller 74 at
    // value 100 moves the knob bound to 274 to 100/127, and note 64 presses and releases the note
    // button.
    editor.handleMessage (CNoteButtonMessage (juce::MidiMessage::controllerEvent (1, 74, 100)));
    EXPECT_NEAR (knob->getValue(), 100.0 / 127.0, 1.0e-9);
    editor.handleMessage (CNoteButtonMessage (juce::MidiMessage::noteOn (1, 64, (juce::uint8) 90)));
    EXPECT_EQ (note->getState(), juce::Button::buttonDown);
    editor.handleMessage (CNoteButtonMessage (juce::MidiMessage::noteOff (1, 64)));
    EXPECT_EQ (note->getState(), juce::Button::buttonNormal);
    // Moving controls from incoming MIDI does not queue the same messages back out.
    EXPECT_TRUE (drainEvents (fixture.processor.instrument).empty());

    // Through the processor: a visible editor gets the notes mirrored on its keyboard.
    fixture.processor.prepareToPlay (44100.0, 64);
    // Only a visible editor gets the processor's notes mirrored, per the comment above.
    editor.setVisible (true);
    juce::AudioBuffer<float> buffer (32, 64);
    juce::MidiBuffer midi;
    // Note 70 goes to the keyboard. Controller 74 at 5 goes to the knob bound to 274, as 5/127.
    midi.addEvent (juce::MidiMessage::noteOn (1, 70, (juce::uint8) 100), 0);
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 74, 5), 1);
    fixture.processor.processBlock (buffer, midi);
    // The keyboard state is fed on the message thread, never from the audio thread.
    EXPECT_FALSE (editor.getKeyboardState().isNoteOn (1, 70));
    // The editor's timer picks the mirrored messages up (the audio thread posts none).
    for (int waited = 0; waited < 2000 && ! editor.getKeyboardState().isNoteOn (1, 70); waited += 10)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    EXPECT_TRUE (editor.getKeyboardState().isNoteOn (1, 70));
    EXPECT_NEAR (knob->getValue(), 5.0 / 127.0, 1.0e-9);
    EXPECT_TRUE (drainEvents (fixture.processor.instrument).empty()); // nothing sent back
}

TEST (Editor, InstrumentMenuFlatForOneFolderAndNestedForTwo)
{
    EditorEnvironment env;
    CKSH processor;
    CKSHGUI editor (processor);
    // Each menu item is written as text|ID, with * when ticked and > when it opens a submenu. This
    // lets whole menus be compared as string lists.
    auto items = [] (const juce::PopupMenu& menu) {
        juce::StringArray texts;
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        {
            auto& item = it.getItem();
            texts.add (item.text + "|" + juce::String (item.itemID) + (item.isTicked ? "*" : "") + (item.subMenu != nullptr ? ">" : ""));
        }
        return texts;
    };

    processor.instrumentFiles = { juce::File ("/lib/A/one.kse"), juce::File ("/lib/A/two.kse") };
    processor.instrumentNames.set ("/lib/A/one.kse", "One");
    processor.instrumentNames.set ("/lib/A/two.kse", "Two");
    processor.currentInstrumentPath = "/lib/A/two.kse";
    // One folder gives a flat menu. IDs are the 1-based positions in instrumentFiles, and the
    // current instrument is ticked.
    EXPECT_EQ (items (editor.buildInstrumentMenu()), juce::StringArray ({ "One|1", "Two|2*" }));

    // The files span two folders, and A's files are not next to each other in the list.
    processor.instrumentFiles = { juce::File ("/lib/A/one.kse"), juce::File ("/lib/B.set/two.kse"), juce::File ("/lib/A/three.kse") };
    processor.instrumentNames.set ("/lib/B.set/two.kse", "Two");
    processor.currentInstrumentPath = "/lib/B.set/two.kse";
    const auto menu = editor.buildInstrumentMenu();
    // Two folders give one submenu per folder, both with ID 0. Folder A comes first, and folder
    // "B.set" is shown as "B".
    EXPECT_EQ (items (menu), juce::StringArray ({ "A|0>", "B|0>" }));
    juce::PopupMenu::MenuItemIterator it (menu);
    ASSERT_TRUE (it.next());
    // Items keep their position in the whole list: three.kse is third, so its ID is 3. Its text is
    // empty because instrumentNames has no entry for it.
    EXPECT_EQ (items (*it.getItem().subMenu), juce::StringArray ({ "One|1", "|3" }));
    ASSERT_TRUE (it.next());
    EXPECT_EQ (items (*it.getItem().subMenu), juce::StringArray ({ "Two|2*" }));

    // folderKey cuts the path at the last backslash. A leading separator leaves just the
    // separator, and a name with no separator comes back whole.
    EXPECT_EQ (CKSHGUI::folderKey ("\\only"), "\\");
    EXPECT_EQ (CKSHGUI::folderKey ("plain.kse"), "plain.kse");
    EXPECT_EQ (CKSHGUI::folderKey ("C:\\a\\b.kse"), "C:\\a");
}

TEST (Editor, OpenInstrumentDialogStartsWhereItEnded)
{
    EditorEnvironment env;
    const auto a = writeInstrument (env.home.getChildFile ("first/a.kse"), "A", 1);
    CKSH processor;
    CKSHGUI editor (processor);
    juce::Array<juce::File> starts;
    juce::StringArray titles;
    juce::StringArray answers { a.getFullPathName(), "" };
    // The file dialog seam checks the pattern, records the title and start folder of each call,
    // and returns the queued answers in order. The empty second answer stands for a cancelled
    // dialog.
    editor.chooseFile = [&] (const juce::String& title, const juce::File& start, const juce::String& pattern) {
        EXPECT_EQ (pattern, "*.kse");
        titles.add (title);
        starts.add (start);
        const auto answer = answers[0];
        answers.remove (0);
        return answer;
    };
    editor.runOpenInstrumentDialog();
    editor.runOpenInstrumentDialog(); // cancelled: nothing changes
    ASSERT_EQ (starts.size(), 2);
    EXPECT_EQ (titles, juce::StringArray ({ "Open Instrument", "Open Instrument" }));
    // The second dialog opens in the folder of the file chosen the first time. That folder is also
    // stored under the "load instrument" setting, and the cancel does not change it.
    EXPECT_EQ (starts[1], a.getParentDirectory());
    EXPECT_EQ (processor.settings->getValue ("load instrument"), a.getParentDirectory().getFullPathName());
    ASSERT_TRUE (processor.waitForLoads (20000));
    EXPECT_EQ (processor.instrument.name, "A");
}

// Loads that fail, each with the message the user sees: a file that is no instrument,
// and an instrument whose every zone is refused (its samples missing and not found),
// which would otherwise load as a silent instrument.
TEST (Editor, FailedLoadHidesTheOverlayKeepsThePanelAndSaysSo)
{
    LoadedEditor fixture;
    auto& editor = *fixture.editor;
    auto& processor = fixture.processor;
    juce::StringArray messages;
    // Failure messages are collected instead of shown. The folder seam returns an empty string, so
    // any request to locate missing samples is declined.
    processor.showLoadFailure = [&] (const juce::String& message) { messages.add (message); };
    processor.chooseFolder = [] (const juce::String&, const juce::String&) { return juce::String(); };

    const auto notAnInstrument = fixture.env.home.getChildFile ("bad.kse");
    notAnInstrument.replaceWithText ("not an instrument");
    const auto allZonesFail = writeInstrument (fixture.env.home.getChildFile ("gone/silent.kse"), "Silent", 2);
    // Removing the instrument's sample leaves every zone without its file.
    ASSERT_TRUE (allZonesFail.getSiblingFile ("silent.wav").deleteFile());

    // The control count before the failed loads. The panel must keep exactly this many controls
    // afterwards.
    const int controls = editor.getPanel()->getNumControls();
    for (const auto& file : { notAnInstrument, allZonesFail })
    {
        SCOPED_TRACE (file.getFileName());
        messages.clear();
        processor.loadInstrument (-1, file.getFullPathName(), {}, false);
        // The overlay is asked for while the load runs. After the failure it must be gone again.
        editor.showLoadingOverlay (0);
        ASSERT_TRUE (processor.waitForLoads (20000));
        // The pump lets the message-thread side of the failed load run before its effects are
        // checked.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        EXPECT_FALSE (processor.loadSucceeded.load());
        // Exactly one message per failed load, naming the file's full path.
        EXPECT_EQ (messages, juce::StringArray ("Unable to load this instrument: " + file.getFullPathName()));
        EXPECT_EQ (editor.getLoadingOverlay().getParentComponent(), nullptr);
        EXPECT_EQ (editor.getPanel()->getNumControls(), controls);
        EXPECT_TRUE (editor.getPanel()->isVisible());
        // The saved state still names the instrument that did load.
        juce::MemoryBlock state;
        processor.getStateInformation (state);
        // The saved state is read as UTF-8 text and must equal the path of the fixture's first
        // instrument, not the file that just failed.
        EXPECT_EQ (juce::String::fromUTF8 (static_cast<const char*> (state.getData())), fixture.file.getFullPathName());
    }
}

// An instrument whose layout pictures are all broken still loads and shows its panel:
// every control is there, drawn with the built-in artwork.
TEST (Editor, LayoutWithEveryPictureBrokenStillShowsThePanel)
{
    EditorEnvironment env;
    // Every entry in images is unusable, and each control refers to one of them through attribute
    // "1".
    const char* const brokenPictures =
        "<player width=\"300\" height=\"120\"><images><1>12.%%%%</1><2>-4.AAAA</2><3>4000000000.AB</3></images>"
        "<knob x=\"0\" y=\"0\" width=\"40\" height=\"40\" 1=\"1\" 2=\"11\"/>"
        "<button x=\"50\" y=\"0\" width=\"20\" height=\"20\" 1=\"2\" 2=\"7\"/>"
        "<fader x=\"80\" y=\"0\" width=\"20\" height=\"100\" 1=\"3\" 2=\"1\"/></player>";
    const auto file = writeInstrument (env.home.getChildFile ("pictures/broken.kse"), "Broken", 1, brokenPictures);
    CKSH processor;
    processor.loadInstrument (-1, file.getFullPathName(), {}, false);
    ASSERT_TRUE (processor.waitForLoads (20000));
    EXPECT_TRUE (processor.loadSucceeded.load());
    std::unique_ptr<CKSHGUI> editor (dynamic_cast<CKSHGUI*> (processor.createEditorIfNeeded()));
    ASSERT_NE (editor, nullptr);
    ASSERT_TRUE (waitForPanel (*editor));
    auto& panel = *editor->getPanel();
    EXPECT_TRUE (panel.isVisible());
    // No picture is kept, yet all three controls are built.
    EXPECT_EQ (panel.getNumImages(), 0);
    EXPECT_EQ (panel.getNumControls(), 3);
    EXPECT_EQ (panel.getWidth(), 300);
    ASSERT_EQ (panel.buttons.size(), 1);
    // The button and the fader fall back to the built-in artwork, whose sizes are the ones checked
    // here.
    EXPECT_EQ (dynamic_cast<juce::ImageButton*> (panel.buttons[0])->getNormalImage().getWidth(), 17); // built-in
    ASSERT_EQ (panel.faders.size(), 1);
    EXPECT_EQ (panel.faders[0]->image.getHeight(), 34);
}

TEST (Editor, OpeningAndClosingWhileLoadingAndPlaying)
{
    EditorEnvironment env;
    const auto root = env.home.getChildFile ("stress");
    for (int i = 0; i < 3; ++i)
        writeInstrument (root.getChildFile ("i" + juce::String (i) + ".kse"), "S" + std::to_string (i), 2);
    auto processor = std::make_unique<CKSH>();
    // The three instruments are found by scanning the folder, and their loads run while the
    // editors below come and go.
    processor->scanLibrary (root.getFullPathName());
    processor->prepareToPlay (44100.0, 128);

    std::atomic<bool> running { true };
    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (32, 128);
        juce::MidiBuffer midi;
        // Each block plays a note on and turns off the previous note. After note 40 the previous
        // note is 80, because the note count cycles from 40 to 80. Each block also sends
        // controller 74, so mirrored notes and controls keep arriving.
        int note = 40;
        while (running.load())
        {
            midi.clear();
            midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), 0);
            midi.addEvent (juce::MidiMessage::noteOff (1, note == 40 ? 80 : note - 1), 3);
            midi.addEvent (juce::MidiMessage::controllerEvent (1, 74, note), 5);
            // Wraps from 80 back to 40.
            note = note >= 80 ? 40 : note + 1;
            {
                // As a host does: under the callback lock, and never while suspended.
                const juce::ScopedLock lock (processor->getCallbackLock());
                // Blocks are skipped while the processor is suspended, so a load that suspends it
                // never overlaps a block.
                if (! processor->isSuspended())
                    processor->processBlock (buffer, midi);
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    });

    // Thirty editors are opened and deleted while blocks run. Every third round switches the
    // program, cycling through 0, 1 and 2. The pump time varies, 30 ms every fourth round and 3 ms
    // otherwise, so deletions happen at different points in a load.
    for (int round = 0; round < 30; ++round)
    {
        auto* editor = dynamic_cast<CKSHGUI*> (processor->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        editor->setVisible (true);
        if (round % 3 == 0)
            processor->setCurrentProgram ((round / 3) % 3);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (round % 4 == 0 ? 30 : 3);
        // The on-screen keyboard and the meter timer are used on each editor before it is deleted,
        // so its teardown happens with that work already done.
        editor->getKeyboardState().noteOn (1, 60, 1.0f);
        editor->timerCallback (CKSHGUI::meterTimer);
        editor->getKeyboardState().noteOff (1, 60, 0.0f);
        // The caller owns what createEditorIfNeeded returns, so each round deletes its editor
        // itself.
        delete editor;
    }
    // All loads started by the program switches must finish before the final part.
    ASSERT_TRUE (processor->waitForLoads (20000));

    // The last one stays open while the processor goes.
    auto* editor = processor->createEditorIfNeeded();
    ASSERT_NE (editor, nullptr);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (30);
    running = false;
    audio.join();
    processor.reset();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (30);
}

TEST (Editor, GroupSwitchAndComboBoxes)
{
    LoadedEditor fixture;
    auto& editor = *fixture.editor;
    auto& processor = fixture.processor;
    auto& instrument = processor.instrument;
    processor.prepareToPlay (44100.0, 64);
    juce::AudioBuffer<float> buffer (32, 64);
    juce::MidiBuffer midi;

    // Group 1 switched on and off through its button (mask 2).
    auto* groupSwitch = controlBound<juce::Button> (editor, 102);
    ASSERT_NE (groupSwitch, nullptr);
    // Mask 2 selects group 1. The click reads the toggle state, and the activation reaches the
    // active set only in the next block.
    groupSwitch->setToggleState (true, juce::dontSendNotification);
    editor.buttonClicked (groupSwitch);
    processor.processBlock (buffer, midi);
    EXPECT_TRUE (instrument.isGroupActive (instrument.groupAt (1)));
    // The toggle is cleared without a click. The refresh then turns it back on because group 1 is
    // still active, which shows the button reflects the group rather than its own last state.
    groupSwitch->setToggleState (false, juce::dontSendNotification);
    editor.refreshControls();
    EXPECT_TRUE (groupSwitch->getToggleState());
    groupSwitch->setToggleState (false, juce::dontSendNotification);
    editor.buttonClicked (groupSwitch);
    processor.processBlock (buffer, midi);
    EXPECT_FALSE (instrument.isGroupActive (instrument.groupAt (1)));

    // Combo boxes store the item index and show the stored one.
    auto* filter = controlBound<juce::ComboBox> (editor, 7);
    auto* playMode = controlBound<juce::ComboBox> (editor, 101);
    ASSERT_TRUE (filter != nullptr && playMode != nullptr);
    ASSERT_GT (filter->getNumItems(), 1);
    ASSERT_GT (playMode->getNumItems(), 1);
    // The filter combo stores the selected item index. The play-mode combo has mask 6, binary 110,
    // so it writes groups 1 and 2.
    filter->setSelectedItemIndex (1, juce::sendNotificationSync);
    EXPECT_EQ (instrument.record.filterType, 1);
    playMode->setSelectedItemIndex (1, juce::sendNotificationSync);
    EXPECT_EQ (instrument.groupAt (1)->record.playMode, 1);
    EXPECT_EQ (instrument.groupAt (2)->record.playMode, 1);
    instrument.record.filterType = 0;
    // 999 matches no item, so after the refresh the play-mode combo shows no selection (-1).
    instrument.groupAt (1)->record.playMode = 999;
    instrument.updateSettings(); // as a load or a state does
    editor.refreshControls();
    EXPECT_EQ (filter->getSelectedItemIndex(), 0);
    EXPECT_EQ (playMode->getSelectedItemIndex(), -1);
}

TEST (Editor, LoadingOverlayColoursProgressAndTimer)
{
    LoadedEditor fixture;
    auto& editor = *fixture.editor;
    auto& overlay = editor.getLoadingOverlay();
    const juce::Colour colour (0xff336699);
    // One colour sets the overlay: the label text uses the colour contrasted by 0.7, the bar uses
    // it contrasted by 0.5, and the bar's background uses the colour itself.
    editor.setLoadingColour (colour);
    EXPECT_EQ (overlay.colour, colour);
    EXPECT_EQ (overlay.statusLabel.findColour (juce::Label::textColourId), colour.contrasting (0.7f));
    EXPECT_EQ (overlay.progressBar.findColour (juce::ProgressBar::foregroundColourId), colour.contrasting (0.5f));
    EXPECT_EQ (overlay.progressBar.findColour (juce::ProgressBar::backgroundColourId), colour);

    // Progress arrives from another thread through the message loop.
    std::thread loader ([&] { editor.setLoadingProgress (0.25f); });
    loader.join();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    EXPECT_DOUBLE_EQ (overlay.progress, 0.25);

    // The timer shows the overlay only while the processor is loading.
    editor.showLoadingOverlay (0);
    EXPECT_EQ (overlay.getParentComponent(), nullptr);
    fixture.processor.isLoading = true;
    editor.showLoadingOverlay (0);
    // While loading, the overlay covers the whole editor and is its last child, so it lies above
    // the panel.
    EXPECT_EQ (overlay.getParentComponent(), &editor);
    EXPECT_EQ (overlay.getBounds(), editor.getLocalBounds());
    EXPECT_EQ (editor.getIndexOfChildComponent (&overlay), editor.getNumChildComponents() - 1);
    editor.hideLoadingOverlay();
    EXPECT_EQ (overlay.getParentComponent(), nullptr);
    // The flag is set back so the processor is not left marked as loading when the fixture is torn
    // down.
    fixture.processor.isLoading = false;
}

// Which recomputations each binding runs: the instrument's update after the settings
// it derives values from, the target groups' update after group settings, nothing
// for settings read as they are. Probes: the instrument's gain target and a zone's
// volume gain are set to a value no update leaves, then the control is moved.
TEST (Editor, BindingsRunTheirUpdates)
{
    // The layout has one combo for each binding in the map below, plus five toggle buttons bound
    // 200 to 204, so each binding's update can be probed on its own.
    std::string layout = "<player width=\"400\" height=\"200\">";
    for (int b : { 1, 2, 3, 4, 5, 6, 7, 100, 101, 102, 200, 201 })
        layout += "<combo x=\"0\" y=\"0\" width=\"60\" height=\"20\" 2=\"" + std::to_string (b) + "\"/>";
    for (int b : { 200, 201, 202, 203, 204 })
        layout += "<button x=\"0\" y=\"40\" width=\"20\" height=\"20\" 3=\"1\" 2=\"" + std::to_string (b) + "\"/>";
    layout += "</player>";
    EditorEnvironment env;
    CKSH processor;
    const auto file = writeInstrument (env.home.getChildFile ("lib/updates.kse"), "Updates", 2, layout.c_str());
    processor.loadInstrument (-1, file.getFullPathName(), {}, false);
    ASSERT_TRUE (processor.waitForLoads (20000));
    std::unique_ptr<CKSHGUI> editor (dynamic_cast<CKSHGUI*> (processor.createEditorIfNeeded()));
    ASSERT_TRUE (waitForPanel (*editor));
    auto& instrument = processor.instrument;
    auto* group = instrument.groupAt (1);
    ASSERT_NE (group, nullptr);
    ASSERT_GT (group->zoneCount(), 0);
    // Two groups. Group 1 is the target, and its first zone carries the group-side probe.
    const juce::Array<KGroup*> targets { group };

    enum class Update { none, instrument, group, both };
    // arm puts −1 into the instrument's gain target and zone 0's volume gain. seen reports which
    // of the two no longer hold −1, meaning which update ran since arm.
    struct Probe
    {
        KInstrument& instrument;
        KGroup& group;
        void arm()
        {
            instrument.masterGainTarget = -1.0f;
            group.zoneAt (0)->volumeGain = -1.0f;
        }
        Update seen() const
        {
            const bool instrumentRan = instrument.masterGainTarget != -1.0f;
            const bool groupRan = group.zoneAt (0)->volumeGain != -1.0f;
            return instrumentRan && groupRan ? Update::both : instrumentRan ? Update::instrument : groupRan ? Update::group : Update::none;
        }
    } probe { instrument, *group };

    // Expected updates per knob binding. Binding 9 (bend) and 107 run none, and the controller
    // bindings 200 and 274 run none. The 400s run the instrument update except 399.
    const std::vector<std::pair<int, Update>> knobs {
        { 1, Update::none }, { 2, Update::instrument }, { 3, Update::instrument }, { 4, Update::instrument }, { 5, Update::none },
        { 6, Update::instrument }, { 7, Update::instrument }, { 8, Update::instrument }, { 9, Update::none }, { 10, Update::instrument },
        { 11, Update::none }, { 100, Update::group }, { 101, Update::group }, { 102, Update::group }, { 103, Update::group },
        { 104, Update::group }, { 105, Update::group }, { 106, Update::group }, { 107, Update::none }, { 200, Update::none },
        { 274, Update::none }, { 399, Update::none }, { 400, Update::instrument }, { 401, Update::instrument }, { 402, Update::instrument },
        { 405, Update::instrument }, { 406, Update::instrument }, { 407, Update::instrument }, { 408, Update::instrument },
        { 409, Update::instrument }, { 410, Update::instrument }, { 411, Update::instrument }, { 412, Update::instrument },
        { 413, Update::instrument }, { 414, Update::instrument },
    };
    for (const auto& [binding, update] : knobs)
    {
        probe.arm();
        editor->setControlValue (targets, binding, 0.3f);
        EXPECT_EQ ((int) probe.seen(), (int) update) << "knob " << binding;
    }

    const std::map<int, Update> combos { { 1, Update::none }, { 2, Update::none }, { 3, Update::none }, { 4, Update::instrument },
                                         { 5, Update::none }, { 6, Update::none }, { 7, Update::instrument }, { 100, Update::none },
                                         { 101, Update::none }, { 102, Update::none }, { 200, Update::instrument }, { 201, Update::instrument } };
    auto* panel = editor->getPanel();
    // The combos have no mask, so they target the current group. Setting it to group 1 puts the
    // probed zone in their path.
    instrument.currentGroup = group;
    for (auto* combo : panel->comboBoxes)
    {
        const int binding = (int) CPlayerGUI::getBinding (*combo);
        SCOPED_TRACE (binding);
        ASSERT_GT (combo->getNumItems(), 1);
        probe.arm();
        // Switching between items 0 and 1 always changes the selection, so each combo's
        // notification fires.
        combo->setSelectedItemIndex (combo->getSelectedItemIndex() == 1 ? 0 : 1, juce::sendNotificationSync);
        EXPECT_EQ ((int) probe.seen(), (int) combos.at (binding)) << "combo " << binding;
    }
    // The count check shows that every binding in the map was visited and that no other combo
    // exists.
    EXPECT_EQ (panel->comboBoxes.size(), (int) combos.size());

    // The effect switches (clicks that toggle) recompute, on and off.
    ASSERT_EQ (panel->buttons.size(), 5);
    for (auto* button : panel->buttons)
        for (bool on : { true, false })
        {
            probe.arm();
            button->setToggleState (on, juce::dontSendNotification);
            editor->buttonClicked (button);
            EXPECT_EQ ((int) probe.seen(), (int) Update::instrument) << "button " << CPlayerGUI::getBinding (*button).toString() << (on ? " on" : " off");
        }
    // The editor is released explicitly while the processor still exists.
    editor.reset();
}
