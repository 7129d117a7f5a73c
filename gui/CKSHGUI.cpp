/*
 * Runs the plug-in's editor window: a header bar with Panel and Library tabs, the library browser,
 * the instrument's player panel, a memory display over the bar's right end, and a loading overlay.
 * Each panel control carries a binding number that boundField looks up in the instrument and group
 * field tables; user changes are written through the processor, while refreshControls reads back
 * the records the audio thread publishes. A 50 ms timer drains meter peaks, mirrored MIDI and
 * refresh requests, and an alive token and safe pointers keep late callbacks off a destroyed
 * editor. File dialogs and the browser launcher are std::function hooks that tests replace.
 */
#include "CKSHGUI.h"
#include "CKSH.h"
#include "CLearnMenu.h"
#include "CMemoryDisplay.h"
#include "CStoredText.h"
#include "Conversions.h"
#include "Platform.h"
#include "RecordFields.h"

#include <cmath>

namespace
{
// Reads the control's binding; isInteger tells whether it was an integer, because a non-integer
// binding such as a web address string also returns 0, so callers must check the flag rather than
// the value.
int integerBinding (const juce::Component& control, bool& isInteger)
{
    const auto binding = CPlayerGUI::getBinding (control);
    isInteger = binding.isInt() || binding.isInt64();
    return isInteger ? (int) binding : 0;
}

// Bindings 200 to 399 send MIDI controllers, numbered by the binding minus 200: binding 207 sends
// controller 7.
bool isMidiControllerBinding (int binding) { return binding >= 200 && binding <= 399; }

// The field a panel control of that kind and binding sets, from the table of fields:
// the instrument's record, or (`ofGroup`) the record of each group it targets.
struct BoundField
{
    const kse::RecordField* field = nullptr;
    bool ofGroup = false;
};

// The instrument table is searched first, so a binding found in both tables means the instrument's
// field; a binding in neither gives a null field, which callers check before use.
BoundField boundField (kse::PanelKind kind, int binding)
{
    if (auto* field = kse::panelField (kse::instrumentRecordFields(), kind, binding))
        return { field, false };
    if (auto* field = kse::panelField (kse::groupRecordFields(), kind, binding))
        return { field, true };
    return {};
}

// Reads the bound field out of a record copy; the caller must already have checked that
// bound.field is not null.
double valueIn (const void* record, const BoundField& bound)
{
    return kse::fieldValue (record, *bound.field);
}

// Binding 9 of a dial is the panel's pitch bend, which is no record field.
constexpr int pitchBendBinding = 9;

// The scheme of an address, lower case; empty when it has none.
juce::String schemeOf (const juce::String& address)
{
    const auto trimmed = address.trim();
    const int colon = trimmed.indexOfChar (':');
    if (colon <= 0)
        return {};
    return trimmed.substring (0, colon).toLowerCase();
}
} // namespace

// ------------------------------------------------------------------------------------
CKSHGUI::CKSHGUI (CKSH& owner)
    : juce::AudioProcessorEditor (owner), processor (owner)
{
    // As in the processor's constructor: a host may have made the processor elsewhere.
    if (juce::MessageManager::existsAndIsCurrentThread())
        kse::setThreadRole (kse::ThreadRole::message);

    // The header bar and the library browser (see CHeaderBar, CLibraryBrowser).
    headerBar = std::make_unique<CHeaderBar>();
    // Tab clicks in the header bar arrive here and switch the visible view.
    headerBar->onTabChanged = [this] (CHeaderBar::Tab tab) { showTab (tab); };
    addAndMakeVisible (*headerBar);
    libraryBrowser = std::make_unique<CLibraryBrowser> (processor);
    // The hook is looked up only when the browser asks, because chooseDirectory is assigned
    // further down and tests may replace it later.
    libraryBrowser->chooseDirectory = [this] (const juce::String& title, const juce::File& start) {
        return chooseDirectory ? chooseDirectory (title, start) : juce::String();
    };
    // The browser's messages appear as the header bar's status, tinted when they are errors.
    libraryBrowser->onMessage = [this] (const juce::String& text, bool isError) { headerBar->setStatus (text, isError); };
    // Added hidden; choosing the Library tab shows it.
    addChildComponent (*libraryBrowser);

    // A default size until a layout loads; the empty-library view below takes its bounds from it,
    // 600 by 250 under the bar.
    setSize (600, 250 + CHeaderBar::height);

    panel = std::make_unique<CPlayerGUI> (&processor.instrument, this);
    addAndMakeVisible (*panel);
    panel->setTopLeftPosition (0, CHeaderBar::height);
    learnMenu = std::make_unique<CLearnMenu> (processor);
    // The memory display takes the header bar's right end, over the bar.
    static_assert (CMemoryDisplay::stripHeight == CHeaderBar::height);
    memoryDisplay = std::make_unique<CMemoryDisplay> (processor.instrument);
    addAndMakeVisible (*memoryDisplay);

    // With no instruments found, the editor shows a notice and a folder button in place of the
    // panel.
    if (processor.instrumentFiles.isEmpty())
    {
        emptyLibraryView = std::make_unique<juce::Component>();
        emptyLibraryView->setBounds (getLocalBounds().withTrimmedTop (CHeaderBar::height));
        const int w = emptyLibraryView->getWidth(), h = emptyLibraryView->getHeight();
        // The label and button are raw allocations held as children of emptyLibraryView; the
        // destructor frees them with deleteAllChildren.
        auto* notice = new juce::Label ({}, "Cannot find any instruments.");
        notice->setJustificationType (juce::Justification (36));
        notice->setBounds (0, 0, w, h - 60);
        emptyLibraryView->addAndMakeVisible (notice);
        auto* choose = new juce::TextButton ("Choose folder...");
        // Centred: in the default 600 by 250 view the 150 by 30 button sits at (225, 110).
        choose->setBounds ((w - 150) / 2, (h - 30) / 2, 150, 30);
        choose->onClick = [this] { runLocateFolderDialog(); };
        emptyLibraryView->addAndMakeVisible (choose);
        addAndMakeVisible (*emptyLibraryView);
        panel->setVisible (false);
    }

    // A load already running when the editor opens gets the overlay at once, without the usual
    // delay.
    if (processor.isLoading.load())
    {
        loadingOverlay.setBounds (getLocalBounds());
        addAndMakeVisible (loadingOverlay);
    }

    // The dialogs and the browser of a real session; tests replace them.
    chooseFile = [] (const juce::String& title, const juce::File& start, const juce::String& pattern) {
        juce::FileChooser chooser (title, start, pattern);
        return chooser.browseForFileToOpen() ? chooser.getResult().getFullPathName() : juce::String();
    };
    chooseDirectory = [] (const juce::String& title, const juce::File& start) {
        juce::FileChooser chooser (title, start);
        return chooser.browseForDirectory() ? chooser.getResult().getFullPathName() : juce::String();
    };
    launchBrowser = [] (const juce::URL& url) { url.launchInDefaultBrowser(); };

    processor.attachEditor (this);

    const auto loadedPath = processor.getCurrentInstrumentPath();
    // Three cases: a loaded instrument builds its panel now; one that neither loaded nor is
    // loading but has a path is loaded again from that path; otherwise, with a load running or no
    // path, nothing happens here.
    if (processor.loadSucceeded.load() && loadedPath.isNotEmpty())
        reloadPlayer();
    else if (! processor.loadSucceeded.load() && ! processor.isLoading.load() && loadedPath.isNotEmpty())
        processor.loadInstrument (-1, loadedPath, {}, false);
}

CKSHGUI::~CKSHGUI()
{
    // The audio thread lets go of this editor before anything is taken apart.
    processor.detachEditor (this);
    // A knob dragged while the window closes ends its gesture with the window.
    processor.endPanelGestures();
    // The learn menu and memory display go first; then *alive turns false so a panel-load callback
    // still queued skips panelLoaded, and the timers and any pending async update are cancelled
    // before any child is destroyed.
    learnMenu.reset();
    memoryDisplay.reset();
    *alive = false;
    stopTimer (meterTimer);
    stopTimer (overlayTimer);
    cancelPendingUpdate();
    // Each child is removed from the editor before its owner destroys it.
    removeChildComponent (&loadingOverlay);
    if (emptyLibraryView != nullptr)
        removeChildComponent (emptyLibraryView.get());
    if (emptyLibraryView != nullptr)
        emptyLibraryView->deleteAllChildren();
    emptyLibraryView.reset();
    if (panel != nullptr)
        removeChildComponent (panel.get());
    panel.reset();
    libraryBrowser.reset();
    headerBar.reset();
}

void CKSHGUI::visibilityChanged()
{
    // Kept in an atomic so other threads can read whether the editor is shown without touching the
    // component.
    visibleForMirroring.store (isVisible(), std::memory_order_relaxed);
}

void CKSHGUI::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xffd3d3d3));
}

// ------------------------------------------------------------------------------------
void CKSHGUI::reloadPlayer()
{
    if (panel == nullptr)
        return;

    // The layout may finish loading after this editor is gone: the callback runs panelLoaded only
    // while the weak token still locks, reads true, and the panel exists.
    std::weak_ptr<bool> weak = alive;
    panel->setThemeColour (processor.playerColour);
    panel->loadLayout (processor.playerLayout.get(), processor.playerImage, [this, weak] {
        if (auto token = weak.lock(); token != nullptr && *token && panel != nullptr)
            panelLoaded();
    });

    // The editor takes the panel's size, at least 1 by 1, plus the header bar, and the user cannot
    // resize it.
    setResizable (false, false);
    setSize (juce::jmax (1, panel->getWidth()), juce::jmax (1, panel->getHeight()) + CHeaderBar::height);
    // Called directly because setSize calls resized only when the size changes, and the children
    // still need placing for a panel of the same size.
    resized();
    // From here on, meters, mirrored MIDI and refresh requests are polled every 50 ms.
    startTimer (meterTimer, 50);
    if (emptyLibraryView != nullptr)
        emptyLibraryView->setVisible (false);
}

void CKSHGUI::panelLoaded()
{
    // Controls are attached and filled with current values before the panel is shown, and it is
    // shown only while the Panel tab is selected.
    learnMenu->attachTo (*panel);
    refreshControls();
    panel->setVisible (headerBar->getTab() == CHeaderBar::Tab::panel);
    hideLoadingOverlay();
}

void CKSHGUI::instrumentLoaded()
{
    reloadPlayer();
    libraryBrowser->instrumentLoaded();
}

void CKSHGUI::loadStarted (juce::Colour instrumentColour)
{
    setLoadingColour (instrumentColour);
    setLoadingProgress (0.0f);
    // The overlay waits 500 ms, so a load that ends sooner never shows it.
    showLoadingOverlay (500);
}

// A failed load keeps the previous panel: the overlay goes, so it stays usable.
void CKSHGUI::loadFailed() { hideLoadingOverlay(); }

// ------------------------------------------------------------------------------------
void CKSHGUI::setLoadingColour (juce::Colour colour)
{
    // The overlay's text and progress colours contrast with the instrument's colour, which also
    // fills the progress bar's background.
    loadingOverlay.colour = colour;
    loadingOverlay.statusLabel.setColour (juce::Label::textColourId, colour.contrasting (0.7f));
    loadingOverlay.progressBar.setColour (juce::ProgressBar::foregroundColourId, colour.contrasting (0.5f));
    loadingOverlay.progressBar.setColour (juce::ProgressBar::backgroundColourId, colour);
    loadingOverlay.repaint();
}

void CKSHGUI::setLoadingProgress (float progress)
{
    // Any thread: only the message thread touches the overlay, and only while it lives.
    // The loader reports every zone; the bar moves in steps of a thousandth, so a
    // large instrument does not flood the message queue.
    const int step = juce::jlimit (-1, 1000, (int) std::floor (progress * 1000.0f));
    // Progress 0.2347 gives step 234; a following 0.2349 also gives 234 and is dropped. Reports of
    // 0 or less and of 1 or more are always posted, so the start and the end are never lost.
    if (progress > 0.0f && progress < 1.0f && postedProgressStep.exchange (step) == step)
        return;
    // The lambda holds its own copy of the overlay reference and never the editor; getComponent
    // gives null once the overlay is gone, so a late message does nothing.
    auto overlay = overlayReference;
    juce::MessageManager::callAsync ([overlay, progress] {
        if (auto* component = overlay.getComponent())
            component->progress = (double) progress;
    });
}

void CKSHGUI::showLoadingOverlay (int delayMs)
{
    // A non-zero delay arms the one-shot overlay timer; zero runs the timer's branch now, which
    // still shows the overlay only while a load is running.
    if (delayMs != 0)
    {
        startTimer (overlayTimer, delayMs);
        return;
    }
    timerCallback (overlayTimer);
}

void CKSHGUI::hideLoadingOverlay()
{
    // Stopping the timer keeps a delayed show that has not fired yet from bringing the overlay
    // back.
    loadingOverlay.setVisible (false);
    removeChildComponent (&loadingOverlay);
    stopTimer (overlayTimer);
}

void CKSHGUI::timerCallback (int timerID)
{
    if (timerID == meterTimer)
    {
        // A refresh the processor asked for runs later on the message thread, in
        // handleAsyncUpdate.
        if (processor.takeEditorRefreshRequest())
            triggerAsyncUpdate();
        // Incoming MIDI mirrored by the audio thread since the last tick.
        for (juce::MidiMessage midi; processor.takeMirroredMidi (midi);)
            handleMessage (CNoteButtonMessage (midi));
        // A meter bound to n between 1 and numPeaks shows peak n - 1, so binding 2 reads peaks[1];
        // a meter with any other binding is set to -100.
        auto& peaks = processor.getOutputPeaks();
        if (panel != nullptr)
            for (auto* meter : panel->meters)
            {
                bool isInteger = false;
                const int b = integerBinding (*meter, isInteger);
                if (isInteger && b >= 1 && b <= CKSH::numPeaks)
                    meter->setLevelLinear (peaks[(size_t) (b - 1)].load (std::memory_order_relaxed));
                else
                    meter->setLevel (-100.0f);
            }
        // Each peak is reset once the meters have read it, so the next tick shows only values
        // stored after this one.
        for (auto& peak : peaks)
            peak.store (0.0f, std::memory_order_relaxed);
        return;
    }
    if (timerID == overlayTimer)
    {
        // Fires once; if the load has ended by now, the overlay stays hidden.
        stopTimer (overlayTimer);
        if (processor.isLoading.load())
        {
            loadingOverlay.setBounds (getLocalBounds());
            addAndMakeVisible (loadingOverlay);
            // Brought to the front so it covers the panel and the library browser.
            loadingOverlay.toFront (false);
        }
    }
}

// ------------------------------------------------------------------------------------
juce::Array<KGroup*> CKSHGUI::findTargetGroups (const juce::String& mask) const
{
    return processor.groupsNamedBy (mask);
}

void CKSHGUI::setControlValue (const juce::Array<KGroup*>& targets, int binding, float x)
{
    // The audio thread owns the records: each change is posted through the processor
    // (fields are named by their place in the record) and plays from the next block.
    if (isMidiControllerBinding (binding))
    {
        // The 0 to 1 position becomes a controller value limited to 0 to 127: 0.5 gives
        // round(63.5) = 64.
        postNote (0xB0, binding - 200, juce::jlimit (0, 127, juce::roundToInt (x * 127.0f)));
        return;
    }
    if (binding == pitchBendBinding)
    {
        // The 0 to 1 position maps to a bend of -1 to 1: 0.75 gives 0.5.
        processor.writePanelBend ((x - 0.5f) * 2.0f);
        return;
    }
    const auto bound = boundField (kse::PanelKind::Dial, binding);
    if (bound.field == nullptr)
        return;
    // The field's table turns the 0 to 1 position into the value written.
    const double value = kse::dialValue (*bound.field, x);
    if (! bound.ofGroup)
    {
        processor.writeField (*bound.field, value);
        return;
    }
    // Group fields go to every target group; with no target, nothing is written.
    for (auto* group : targets)
        processor.writeGroupField (*group, *bound.field, value);
}

float CKSHGUI::getControlValue (KGroup* group, int binding) const
{
    auto& instrument = processor.instrument;
    // The inverse of setControlValue's bend mapping: a bend of -1 shows as 0, and no bend as the
    // centre, 0.5.
    if (binding == pitchBendBinding)
        return instrument.bendValue * 0.5f + 0.5f;
    const auto bound = boundField (kse::PanelKind::Dial, binding);
    // Controller bindings report 0 here; refreshControls reads their values from the controllers
    // array instead.
    if (bound.field == nullptr || isMidiControllerBinding (binding))
        return 0.0f;
    if (bound.ofGroup)
    {
        // A group field with no target group shows as 0.
        if (group == nullptr)
            return 0.0f;
        const auto settings = group->settingsToPlay();
        return kse::dialPosition (*bound.field, valueIn (&settings, bound));
    }
    // What plays from the next block: the record the audio thread published, with
    // what was written since over it.
    const auto r = instrument.settingsToPlay();
    return kse::dialPosition (*bound.field, valueIn (&r, bound));
}

float CKSHGUI::getDefaultControlValue (int binding)
{
    // Double-clicking the bend dial returns it to the centre.
    if (binding == pitchBendBinding)
        return 0.5f;
    const auto bound = boundField (kse::PanelKind::Dial, binding);
    // -1 means the control has no double-click value; refreshControls then turns that feature off.
    return bound.field != nullptr ? bound.field->panel.doubleClickPosition : -1.0f;
}

// ------------------------------------------------------------------------------------
void CKSHGUI::handleAsyncUpdate()
{
    // The same early exits as refreshControls, checked before the call.
    if (processor.isLoading.load() || panel == nullptr)
        return;
    refreshControls();
}

void CKSHGUI::refreshControls()
{
    if (panel == nullptr)
        return;
    // The controls read the groups a load rebuilds. While a load runs they stay as
    // they are (the load refreshes them when it ends); the instrument lock is held for
    // the refresh, so a load that starts meanwhile waits for it. When the engine thread
    // holds the lock for its streaming pass, the timer retries on its next tick.
    if (processor.isLoading.load())
        return;
    // Never blocks the message thread: if the lock is busy, the request set here is picked up by
    // the meter timer through takeEditorRefreshRequest.
    std::unique_lock<std::mutex> engineLock (processor.instrument.instrumentLock, std::try_to_lock);
    if (! engineLock.owns_lock())
    {
        processor.requestEditorRefreshLater();
        return;
    }
    auto& instrument = processor.instrument;
    // One copy of the instrument record serves every instrument-field control below.
    auto r = instrument.settingsToPlay();

    for (auto* knob : panel->knobs)
    {
        bool isInteger = false;
        const int b = integerBinding (*knob, isInteger);
        const auto targets = findTargetGroups (CPlayerGUI::getTargets (*knob));
        KGroup* first = targets.isEmpty() ? nullptr : targets.getFirst();
        // A skew of 1 is left alone, so a knob keeps the skew it already has unless its field asks
        // for another.
        if (isInteger)
            if (const auto bound = boundField (kse::PanelKind::Dial, b); bound.field != nullptr && bound.field->panel.skew != 1.0f)
                knob->setSkewFactor (bound.field->panel.skew);
        if (isInteger && isMidiControllerBinding (b))
        {
            // Controller knobs show the stored controller value over 127: 64 gives about 0.504.
            knob->setValue (instrument.controllers[(size_t) (b - 200)].load (std::memory_order_relaxed) / 127.0, juce::dontSendNotification);
            continue;
        }
        // Knobs without an integer binding are set to 0 and lose any double-click value.
        knob->setValue (isInteger ? getControlValue (first, b) : 0.0f, juce::dontSendNotification);
        const float fallback = isInteger ? getDefaultControlValue (b) : -1.0f;
        knob->setDoubleClickReturnValue (fallback >= 0.0f, fallback >= 0.0f ? fallback : 0.0);
    }

    for (auto* fader : panel->faders)
    {
        bool isInteger = false;
        const int b = integerBinding (*fader, isInteger);
        const auto targets = findTargetGroups (CPlayerGUI::getTargets (*fader));
        // Faders are limited to 0 to 1 and redrawn only when the position differs, so an unchanged
        // fader is not repainted on each refresh.
        const float position = juce::jlimit (0.0f, 1.0f, isInteger ? getControlValue (targets.isEmpty() ? nullptr : targets.getFirst(), b) : 0.0f);
        if (position != fader->getValue())
        {
            fader->setValue (position, true, false);
            fader->repaint();
        }
    }

    for (auto* combo : panel->comboBoxes)
    {
        bool isInteger = false;
        const int b = integerBinding (*combo, isInteger);
        if (! isInteger)
            continue;
        const auto bound = boundField (kse::PanelKind::Choice, b);
        if (bound.field == nullptr)
            continue;
        int index = -1;
        // An instrument field reads the shared record copy; a group field reads the first target
        // group's record, and with no target the box is left as it is.
        if (! bound.ofGroup)
            index = (int) valueIn (&r, bound);
        else
        {
            const auto targets = findTargetGroups (CPlayerGUI::getTargets (*combo));
            if (targets.isEmpty())
                continue;
            const auto settings = targets.getFirst()->settingsToPlay();
            index = (int) valueIn (&settings, bound);
        }
        // A value outside the list, for example 5 in a box of 4 items, clears the selection
        // instead of pointing past the end.
        if (juce::isPositiveAndBelow (index, combo->getNumItems()))
            combo->setSelectedItemIndex (index, juce::dontSendNotification);
        else
            combo->setSelectedId (0, juce::dontSendNotification);
    }

    for (auto* button : panel->buttons)
    {
        bool isInteger = false;
        const int b = integerBinding (*button, isInteger);
        if (! isInteger)
            continue;
        const auto bound = boundField (kse::PanelKind::Toggle, b);
        if (bound.field == nullptr)
            continue;
        // Toggles follow the same rule as boxes: instrument fields from the shared copy, group
        // fields from the first target group, and no change without a target.
        if (! bound.ofGroup)
            button->setToggleState (valueIn (&r, bound) != 0.0, juce::dontSendNotification);
        else
        {
            // A group's active flag shows the set, which itself is the audio thread's.
            const auto targets = findTargetGroups (CPlayerGUI::getTargets (*button));
            if (targets.isEmpty())
                continue;
            const auto settings = targets.getFirst()->settingsToPlay();
            button->setToggleState (valueIn (&settings, bound) != 0.0, juce::dontSendNotification);
        }
    }

    // When no group is current and findControls (2) finds any control, the first group becomes
    // current, so a binding-2 label below has a group to show.
    if (instrument.currentGroup == nullptr && instrument.groupCount() > 0 && ! panel->findControls (2).isEmpty())
        instrument.setCurrentGroup (0);

    for (auto* label : panel->labels)
    {
        bool isInteger = false;
        const int b = integerBinding (*label, isInteger);
        if (! isInteger)
            continue;
        // Label binding 1 shows the instrument's name, 2 the current group's (unchanged when there
        // is none), and 3 each active group's name followed by a space, such as "Strings Brass ".
        if (b == 1)
            label->setText (textFromStoredBytes (instrument.name), juce::dontSendNotification);
        else if (b == 2)
        {
            if (auto* group = instrument.currentGroup.load())
                label->setText (textFromStoredBytes (group->name), juce::dontSendNotification);
        }
        else if (b == 3)
        {
            juce::String text;
            for (int i = 0; i < instrument.groupCount(); ++i)
                if (auto* group = instrument.groupAt (i); group != nullptr && group->settingsToPlay().active != 0)
                    text << textFromStoredBytes (group->name) << " ";
            label->setText (text, juce::dontSendNotification);
        }
    }
}

// ------------------------------------------------------------------------------------
void CKSHGUI::postNote (int status, int data1, int data2)
{
    // The status byte is split into its type and channel nibbles and the data bytes kept to 7
    // bits: status 0x91 posts type 0x90 on channel 1.
    processor.instrument.postMidiEvent ((uint8_t) (status & 0xF0), (uint8_t) (status & 0x0F),
                                        (uint8_t) (data1 & 0x7F), (uint8_t) (data2 & 0x7F), 0);
}

int CKSHGUI::hostParameterForKnob (int binding) const
{
    // Knob bindings 200 ... 399 send MIDI controllers; a knob whose field is a host
    // parameter is that parameter's control.
    if (isMidiControllerBinding (binding))
        return 0;
    // Otherwise the host id of an instrument field; group fields and bindings with no field give
    // 0, meaning no parameter.
    const auto bound = boundField (kse::PanelKind::Dial, binding);
    return bound.field != nullptr && ! bound.ofGroup ? bound.field->host.id : 0;
}

// A control bound to a host parameter's field is the user's gesture on that parameter:
// the field is written as the control's table says, then the parameter takes the
// field's value so that the host shows it and can record it. A knob's drag is one
// gesture; a click, double-click or wheel step is one of its own.
void CKSHGUI::sliderDragStarted (juce::Slider* slider)
{
    // Only knobs tied to a host parameter open a gesture; sliderDragEnded closes it under the same
    // test.
    bool isInteger = false;
    const int b = integerBinding (*slider, isInteger);
    if (isInteger && hostParameterForKnob (b) != 0)
        processor.beginPanelGesture (hostParameterForKnob (b));
}

void CKSHGUI::sliderDragEnded (juce::Slider* slider)
{
    bool isInteger = false;
    const int b = integerBinding (*slider, isInteger);
    if (isInteger && hostParameterForKnob (b) != 0)
        processor.endPanelGesture (hostParameterForKnob (b));
}

void CKSHGUI::sliderValueChanged (juce::Slider* slider)
{
    bool isInteger = false;
    const int b = integerBinding (*slider, isInteger);
    if (! isInteger)
        return;
    // Written to the target groups or the instrument first; then the host parameter, if there is
    // one, is told its field changed.
    setControlValue (findTargetGroups (CPlayerGUI::getTargets (*slider)), b, (float) slider->getValue());
    if (const int parameter = hostParameterForKnob (b); parameter != 0)
        processor.panelChangedParameterField (parameter);
}

void CKSHGUI::faderValueChanged (RFader* fader, bool)
{
    bool isInteger = false;
    const int b = integerBinding (*fader, isInteger);
    if (! isInteger)
        return;
    // Faders take the same path as knobs, host parameter update included.
    setControlValue (findTargetGroups (CPlayerGUI::getTargets (*fader)), b, fader->getValue());
    if (const int parameter = hostParameterForKnob (b); parameter != 0)
        processor.panelChangedParameterField (parameter);
}

void CKSHGUI::comboBoxChanged (juce::ComboBox* combo)
{
    bool isInteger = false;
    const int b = integerBinding (*combo, isInteger);
    if (! isInteger)
        return;
    const auto bound = boundField (kse::PanelKind::Choice, b);
    if (bound.field == nullptr)
        return;
    // A list longer than the field's range (more outputs than there are) stops at its end.
    const int index = combo->getSelectedItemIndex();
    // No selection passes -1 through unchanged; an index above the field's maximum is cut to it,
    // so with a maximum of 3, item 5 writes 3.
    const double value = index < 0 ? (double) index : std::min ((double) index, bound.field->maximum);
    if (! bound.ofGroup)
        processor.writeField (*bound.field, value);
    else
        for (auto* group : findTargetGroups (CPlayerGUI::getTargets (*combo)))
            processor.writeGroupField (*group, *bound.field, value);
}

void CKSHGUI::selectGroupByIndex (int index)
{
    auto& instrument = processor.instrument;
    // Out-of-range indices are ignored, so stepping back from the first group with binding 6 asks
    // for -1 and does nothing.
    if (! juce::isPositiveAndBelow (index, instrument.groupCount()))
        return;
    // The active set belongs to the audio thread; the current group is ours to show.
    instrument.postSelectGroup (index);
    instrument.setCurrentGroup (index);
    // The labels and controls that show the current group refresh on a later message-loop pass.
    triggerAsyncUpdate();
}

void CKSHGUI::buttonClicked (juce::Button* button)
{
    const auto binding = CPlayerGUI::getBinding (*button);
    // A string binding is a web address; the button opens it and does nothing else.
    if (binding.isString())
    {
        openWebAddress (binding.toString());
        return;
    }
    bool isInteger = false;
    const int b = integerBinding (*button, isInteger);
    if (! isInteger)
        return;
    auto& instrument = processor.instrument;
    const bool toggles = button->getClickingTogglesState();

    switch (b)
    {
        case 1: showInstrumentMenu(); break;
        case 2: showGroupMenu(); break;
        case 3: runLoadInstrumentDialog(); break;
        // Bindings 4 and 5 ask for the program one before or one after the current index.
        case 4: processor.loadInstrument (processor.getCurrentProgramIndex() - 1, {}, {}, false); break;
        case 5: processor.loadInstrument (processor.getCurrentProgramIndex() + 1, {}, {}, false); break;
        case 6:
        case 7:
        {
            const int current = instrument.currentGroupIndex();
            selectGroupByIndex (current + (b == 6 ? -1 : 1));
            break;
        }
        case 8: processor.showInstrumentInfo (this); break;
        case 9:
            // The voices belong to the audio thread: "all sound off" reaches them
            // through the queue and releases every voice at the fast rate.
            if (! instrument.isClosing())
                postNote (0xB0, 120, 0);
            break;
        // Only toggling note buttons play here: on sends a note on with velocity 100, off sends a
        // note off. Momentary note buttons play from buttonStateChanged instead.
        case 10:
            if (toggles)
            {
                const int n = CPlayerGUI::getNote (*button);
                if (button->getToggleState())
                    postNote (0x90, n, 100);
                else
                    postNote (0x80, n, 0);
            }
            break;
        case 11: openWebAddress (panel != nullptr ? panel->getWebsite() : juce::String()); break;
        default: break;
    }

    // After the switch, the same binding may also name a toggle field, which the button's state
    // now writes.
    const auto bound = boundField (kse::PanelKind::Toggle, b);
    if (bound.field == nullptr)
        return;
    const bool on = button->getToggleState();
    if (bound.ofGroup)
    {
        for (auto* group : findTargetGroups (CPlayerGUI::getTargets (*button)))
        {
            // Ordinary group toggles write 1 or 0 to each target; the active flag instead finds
            // the target's index by scanning the groups for the same pointer and posts the switch.
            if (bound.field->offset != offsetof (KGroupRecord, active))
            {
                processor.writeGroupField (*group, *bound.field, on ? 1.0 : 0.0);
                continue;
            }
            // The active set belongs to the audio thread: the switch travels to it
            // through the queue, and the refresh it triggers follows.
            for (int i = 0; i < instrument.groupCount(); ++i)
                if (instrument.groupAt (i) == group)
                    instrument.postActivateGroup (i, on);
        }
    }
    else if (toggles)
    {
        // An instrument field is written only by a button whose clicks toggle it; when the field
        // is a host parameter, that parameter then follows.
        processor.writeField (*bound.field, on ? 1.0 : 0.0);
        if (bound.field->host.id != 0)
            processor.panelChangedParameterField (bound.field->host.id);
    }
}

void CKSHGUI::buttonStateChanged (juce::Button* button)
{
    bool isInteger = false;
    const int b = integerBinding (*button, isInteger);
    // Only momentary note buttons (binding 10, not toggling) play here, and not while
    // handleMessage mirrors a note onto the button under the name "reflecting".
    if (! isInteger || b != 10 || button->getClickingTogglesState() || button->getName() == "reflecting")
        return;
    const int n = CPlayerGUI::getNote (*button);
    // Note 0 and values above 127 are ignored.
    if (n < 1 || n > 127)
        return;
    auto& buttonProperties = button->getProperties();
    const bool hasKeyboard = panel != nullptr && ! panel->keyboards.isEmpty();

    if (button->getState() == juce::Button::buttonDown)
    {
        // The wasDown property makes each press send one note on and each release one note off,
        // however often the state changes, and a release with no press before it sends nothing.
        if ((bool) buttonProperties.getWithDefault ("wasDown", false))
            return;
        const auto message = juce::MidiMessage::noteOn (1, n, (juce::uint8) 100);
        postNote (0x90, n, 100);
        if (hasKeyboard)
        {
            // The key is drawn pressed; the note is already queued once.
            const juce::ScopedValueSetter<bool> forwarding (forwardingToKeyboard, true);
            // While the flag is set, the editor's own keyboard listener returns early for this
            // note.
            panel->keyboardState.processNextMidiEvent (message);
        }
        buttonProperties.set ("wasDown", true);
        // The same note then passes through handleMessage, which sets the other buttons and knobs
        // bound to it.
        postMessage (new CNoteButtonMessage (message));
    }
    else if ((bool) buttonProperties.getWithDefault ("wasDown", false))
    {
        const auto message = juce::MidiMessage::noteOff (1, n, (juce::uint8) 0);
        postNote (0x80, n, 0);
        if (hasKeyboard)
        {
            const juce::ScopedValueSetter<bool> forwarding (forwardingToKeyboard, true);
            panel->keyboardState.processNextMidiEvent (message);
        }
        buttonProperties.set ("wasDown", false);
        postMessage (new CNoteButtonMessage (message));
    }
}

void CKSHGUI::handleNoteOn (juce::MidiKeyboardState*, int midiChannel, int midiNoteNumber, float velocity)
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    // Notes from the on-screen keyboard arrive here; those fed in by forwarding, or reported on
    // any thread other than the message thread, are not queued.
    if (forwardingToKeyboard || mm == nullptr || ! mm->isThisTheMessageThread())
        return;
    // Channel 1 to 16 becomes the low nibble 0 to 15, and a velocity of 0 to 1 is truncated to 0
    // to 127: 0.8 gives 101.
    postNote (0x90 | ((midiChannel - 1) & 0x0F), midiNoteNumber, juce::jlimit (0, 127, (int) (velocity * 127.0f)));
}

void CKSHGUI::handleNoteOff (juce::MidiKeyboardState*, int midiChannel, int midiNoteNumber, float)
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (forwardingToKeyboard || mm == nullptr || ! mm->isThisTheMessageThread())
        return;
    postNote (0x80 | ((midiChannel - 1) & 0x0F), midiNoteNumber, 0);
}

void CKSHGUI::handleMessage (const juce::Message& message)
{
    auto* note = dynamic_cast<const CNoteButtonMessage*> (&message);
    if (note == nullptr)
        return;
    {
        // Incoming MIDI reaches the on-screen keyboards here, on the message thread:
        // the keyboard state calls its listeners without a lock, so the audio thread
        // must not feed it while this thread plays notes into it. The flag keeps the
        // editor's own listener from sending the notes back to the engine.
        const juce::ScopedValueSetter<bool> forwarding (forwardingToKeyboard, true);
        getKeyboardState().processNextMidiEvent (note->midi);
    }
    if (panel == nullptr)
        return;
    const auto& midi = note->midi;
    const auto* raw = midi.getRawData();
    const int size = midi.getRawDataSize();
    // An empty message changes no panel control.
    if (size < 1)
        return;
    const int status = raw[0];
    const int data1 = size > 1 ? raw[1] : 0;
    const int data2 = size > 2 ? raw[2] : 0;

    // Note offs and note ons (0x80 to 0x9F on any channel) set every binding-10 button with that
    // note; a note on with velocity 0 counts as a release.
    if (status >= 0x80 && status <= 0x9F)
        for (auto* button : panel->buttons)
        {
            bool isInteger = false;
            if (integerBinding (*button, isInteger) != 10 || ! isInteger || CPlayerGUI::getNote (*button) != data1)
                continue;
            const bool down = (status & 0xF0) == 0x90 && data2 > 0;
            // The temporary name tells buttonStateChanged that this state change mirrors a note
            // and must not send one.
            button->setName ("reflecting");
            button->setState (down ? juce::Button::buttonDown : juce::Button::buttonNormal);
            button->setName ({});
        }

    for (auto* knob : panel->knobs)
    {
        bool isInteger = false;
        const int b = integerBinding (*knob, isInteger);
        if (! isInteger)
            continue;
        // Controller c moves knobs bound to 200 + c to its value over 127; pitch bend moves knobs
        // bound to 9 to its 14-bit value over 16383, so the centre, data1 0 and data2 64, gives
        // 8192 / 16383, about 0.5.
        if ((status & 0xF0) == 0xB0 && b == data1 + 200)
            knob->setValue (data2 / 127.0, juce::dontSendNotification);
        else if ((status & 0xF0) == 0xE0 && b == 9)
            knob->setValue ((data2 * 128 + data1) / 16383.0, juce::dontSendNotification);
    }
}

// ------------------------------------------------------------------------------------
bool CKSHGUI::isSafeWebAddress (const juce::String& address)
{
    const auto scheme = schemeOf (address);
    return (scheme == "http" || scheme == "https") && address.trim().length() > scheme.length() + 3;
}

void CKSHGUI::openWebAddress (const juce::String& address)
{
    if (address.isEmpty() || ! isSafeWebAddress (address))
        return;
    // Opened through the launchBrowser hook; with no hook set, nothing happens.
    if (launchBrowser)
        launchBrowser (juce::URL (address.trim()));
}

// ------------------------------------------------------------------------------------
juce::String CKSHGUI::folderKey (const juce::String& path)
{
    // Library paths separate folders with a backslash in stored lists and a slash here.
    const int last = juce::jmax (path.lastIndexOfChar ('\\'), path.lastIndexOfChar ('/'));
    // Takes the part before the last separator of either kind: "C:\Lib\Piano.kse" gives "C:\Lib",
    // "/Piano.kse" gives "/", and a path with no separator is its own key.
    if (last < 0)
        return path;
    if (last == 0)
        return path.substring (0, 1);
    return path.substring (0, last);
}

juce::PopupMenu CKSHGUI::buildInstrumentMenu() const
{
    juce::PopupMenu menu;
    juce::StringArray paths;
    for (const auto& file : processor.instrumentFiles)
        paths.add (file.getFullPathName());

    juce::StringArray folders;
    for (const auto& path : paths)
        folders.addIfNotAlreadyThere (folderKey (path));

    const auto current = processor.getCurrentInstrumentPath();
    // With one folder or none the menu is flat; item ids are the file's index plus 1, which
    // showInstrumentMenu turns back into a program index.
    if (folders.size() <= 1)
    {
        for (int i = 0; i < paths.size(); ++i)
            menu.addItem (i + 1, processor.instrumentNames[paths[i]], true, paths[i] == current);
        return menu;
    }
    for (const auto& folder : folders)
    {
        juce::PopupMenu sub;
        for (int i = 0; i < paths.size(); ++i)
            if (folderKey (paths[i]) == folder)
            {
                // Paths that differ only in case share the id of the first of them, so each such
                // entry loads the same index.
                int id = i;
                for (int j = 0; j < paths.size(); ++j)
                    if (paths[j].equalsIgnoreCase (paths[i]))
                    {
                        id = j;
                        break;
                    }
                sub.addItem (id + 1, processor.instrumentNames[paths[i]], true, paths[i] == current);
            }
        // Each submenu is titled with the folder's last component, cut at its last dot:
        // "Pianos.lib" becomes "Pianos".
        const int last = juce::jmax (folder.lastIndexOfChar ('\\'), folder.lastIndexOfChar ('/'));
        auto title = folder.substring (last + 1);
        if (title.containsChar ('.'))
            title = title.upToLastOccurrenceOf (".", false, false);
        menu.addSubMenu (title, sub);
    }
    return menu;
}

juce::PopupMenu CKSHGUI::buildGroupMenu() const
{
    juce::PopupMenu menu;
    auto& instrument = processor.instrument;
    // Ids are the group index plus 1, and the current group is ticked.
    for (int i = 0; i < instrument.groupCount(); ++i)
        menu.addItem (i + 1, textFromStoredBytes (instrument.groupAt (i)->name), true,
                      instrument.groupAt (i) == instrument.currentGroup);
    return menu;
}

void CKSHGUI::showInstrumentMenu()
{
    // The menu answers asynchronously; the safe pointer drops the choice if the editor is gone by
    // then, and 0 means the menu was dismissed.
    juce::Component::SafePointer<CKSHGUI> self (this);
    buildInstrumentMenu().showMenuAsync (juce::PopupMenu::Options().withMousePosition(), [self] (int chosen) {
        if (chosen > 0 && self != nullptr)
            self->processor.loadInstrument (chosen - 1, {}, {}, false);
    });
}

void CKSHGUI::showGroupMenu()
{
    juce::Component::SafePointer<CKSHGUI> self (this);
    buildGroupMenu().showMenuAsync (juce::PopupMenu::Options().withMousePosition(), [self] (int chosen) {
        if (chosen > 0 && self != nullptr)
            self->selectGroupByIndex (chosen - 1);
    });
}

void CKSHGUI::mouseDown (const juce::MouseEvent& event)
{
    // Double clicks are left to mouseDoubleClick; a single click on a panel label bound to 1 or 2
    // opens the instrument or the group menu.
    if (panel == nullptr || event.getNumberOfClicks() > 1)
        return;
    if (auto* label = dynamic_cast<juce::Label*> (event.eventComponent); label != nullptr && panel->labels.contains (label))
    {
        bool isInteger = false;
        const int b = integerBinding (*label, isInteger);
        if (isInteger && b == 1)
            showInstrumentMenu();
        else if (isInteger && b == 2)
            showGroupMenu();
    }
}

void CKSHGUI::mouseDoubleClick (const juce::MouseEvent& event)
{
    if (panel == nullptr)
        return;
    if (auto* label = dynamic_cast<juce::Label*> (event.eventComponent); label != nullptr && panel->labels.contains (label))
    {
        bool isInteger = false;
        // Double-clicking the instrument-name label opens the file dialog that remembers its
        // folder.
        if (integerBinding (*label, isInteger) == 1 && isInteger)
            runOpenInstrumentDialog();
    }
}

// ------------------------------------------------------------------------------------
juce::File CKSHGUI::moduleFolder() const
{
    // The folder holding the plug-in's own module, where the file dialogs start by default.
    return juce::File (juce::String::fromUTF8 (kse::ownModulePath().c_str())).getParentDirectory();
}

void CKSHGUI::runLoadInstrumentDialog()
{
    // Always starts in the module folder and remembers nothing; with no chooseFile hook, no dialog
    // opens.
    const auto chosen = chooseFile ? chooseFile ("Load Instrument", moduleFolder(), "*.kse") : juce::String();
    if (chosen.isNotEmpty())
        processor.loadInstrument (-1, chosen, {}, false);
}

void CKSHGUI::runOpenInstrumentDialog()
{
    juce::File start = moduleFolder();
    // Starts in the folder stored under "load instrument" when that is an absolute path.
    if (processor.settings != nullptr)
    {
        const auto stored = processor.settings->getValue ("load instrument");
        if (stored.isNotEmpty() && juce::File::isAbsolutePath (stored))
            start = juce::File (stored);
    }
    const auto chosen = chooseFile ? chooseFile ("Open Instrument", start, "*.kse") : juce::String();
    if (chosen.isEmpty())
        return;
    processor.loadInstrument (-1, chosen, {}, false);
    if (processor.settings != nullptr)
    {
        // The chosen file's folder is stored once the load has been requested, whatever its
        // outcome, and saved at once.
        processor.settings->setValue ("load instrument", juce::File (chosen).getParentDirectory().getFullPathName());
        processor.settings->saveIfNeeded();
    }
}

void CKSHGUI::runLocateFolderDialog()
{
    const auto chosen = chooseDirectory ? chooseDirectory ("Locate instrument folder", juce::File::getSpecialLocation (juce::File::userHomeDirectory))
                                        : juce::String();
    // Only an existing absolute directory starts a library scan.
    if (chosen.isNotEmpty() && juce::File::isAbsolutePath (chosen) && juce::File (chosen).isDirectory())
        processor.scanLibraryAside (chosen, true, {});
}

// ------------------------------------------------------------------------------------
// The header bar, the library browser and files dropped on the editor.
void CKSHGUI::resized()
{
    if (headerBar == nullptr)
        return;
    headerBar->setBounds (0, 0, getWidth(), CHeaderBar::height);
    libraryBrowser->setBounds (getLocalBounds().withTrimmedTop (CHeaderBar::height));
    if (panel != nullptr)
        panel->setTopLeftPosition (0, CHeaderBar::height);
    if (emptyLibraryView != nullptr)
        emptyLibraryView->setTopLeftPosition (0, CHeaderBar::height);
    // The memory display sits at the bar's right end, no wider than its preferred width or the
    // editor: with a preferred width of 200, an editor 600 wide puts it at x 400.
    if (memoryDisplay != nullptr)
        memoryDisplay->setBounds (juce::jmax (0, getWidth() - CMemoryDisplay::preferredWidth), 0,
                                  juce::jmin (getWidth(), CMemoryDisplay::preferredWidth), CHeaderBar::height);
}

void CKSHGUI::showTab (CHeaderBar::Tab tab)
{
    // notify is false so that setting the tab does not call onTabChanged, which would lead
    // straight back into showTab.
    headerBar->setTab (tab, false);
    const bool library = tab == CHeaderBar::Tab::library;
    libraryBrowser->setVisible (library);
    if (library)
        libraryBrowser->toFront (false);
    // The panel is shown only after a successful load and the empty-library view only without one;
    // the overlay, while it is a child, stays on top of both.
    if (panel != nullptr && processor.loadSucceeded.load())
        panel->setVisible (! library);
    if (emptyLibraryView != nullptr && ! processor.loadSucceeded.load())
        emptyLibraryView->setVisible (! library);
    if (loadingOverlay.getParentComponent() == this)
        loadingOverlay.toFront (false);
}

void CKSHGUI::paintOverChildren (juce::Graphics& g)
{
    if (! dropHighlighted)
        return;
    // Tints the area below the header bar and centres a "Drop to load" box at most 180 wide and 16
    // narrower than that area.
    auto area = getLocalBounds().withTrimmedTop (CHeaderBar::height).toFloat();
    g.setColour (juce::Colour (0x5a2a7ad8));
    g.fillRect (area);
    g.setColour (juce::Colour (0xff5aa0ff));
    g.drawRect (area.reduced (2.0f), 4.0f);
    const auto label = area.withSizeKeepingCentre (juce::jmin (area.getWidth() - 16.0f, 180.0f), 40.0f);
    g.setColour (juce::Colour (0xe0182840));
    g.fillRoundedRectangle (label, 6.0f);
    g.setColour (juce::Colours::white);
    g.setFont (juce::Font (20.0f, juce::Font::bold));
    g.drawText ("Drop to load", label, juce::Justification::centred);
}

void CKSHGUI::setDropHighlighted (bool on)
{
    // Repaints only when the state changes.
    if (dropHighlighted == on)
        return;
    dropHighlighted = on;
    repaint();
}

// Every file is taken: one that is no instrument is answered with a message.
bool CKSHGUI::isInterestedInFileDrag (const juce::StringArray& files) { return ! files.isEmpty(); }

void CKSHGUI::fileDragEnter (const juce::StringArray&, int, int) { setDropHighlighted (true); }

void CKSHGUI::fileDragExit (const juce::StringArray&) { setDropHighlighted (false); }

void CKSHGUI::filesDropped (const juce::StringArray& files, int, int)
{
    setDropHighlighted (false);
    // The browser opens the files and returns a refusal message, or empty text when it accepted
    // them; in that case the status names the first file.
    const auto refused = libraryBrowser->openDropped (files);
    if (refused.isNotEmpty())
        headerBar->setStatus (refused, true);
    else
        headerBar->setStatus ("Opening " + juce::File (files[0]).getFileName(), false);
}
