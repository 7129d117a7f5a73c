#include "CKSHGUI.h"
#include "CKSH.h"
#include "CStoredText.h"
#include "Conversions.h"
#include "Platform.h"

#include <cmath>

namespace
{
int integerBinding (const juce::Component& control, bool& isInteger)
{
    const auto binding = CPlayerGUI::getBinding (control);
    isInteger = binding.isInt() || binding.isInt64();
    return isInteger ? (int) binding : 0;
}

bool isMidiControllerBinding (int binding) { return binding >= 200 && binding <= 399; }

// The settings behind the plain knob bindings 400..414: position and value are equal.
float* effectSetting (KInstrumentRecord& r, int binding)
{
    switch (binding)
    {
        case 400: return &r.distortionDrive;
        case 401: return &r.distortionGain;
        case 402: return &r.distortionMix;
        case 405: return &r.delayTime;
        case 406: return &r.delayFeedback;
        case 407: return &r.delayMix;
        case 408: return &r.chorusFrequency;
        case 409: return &r.chorusMod;
        case 410: return &r.chorusMix;
        case 411: return &r.reverbSize;
        case 412: return &r.reverbDamping;
        case 413: return &r.reverbWidth;
        case 414: return &r.reverbMix;
        default: return nullptr;
    }
}

int32_t* effectSwitch (KInstrumentRecord& r, int binding)
{
    switch (binding)
    {
        case 200: return &r.distortionEnable;
        case 201: return &r.delayEnable;
        case 202: return &r.chorusEnable;
        case 203: return &r.reverbEnable;
        case 204: return &r.cabinetEnable;
        default: return nullptr;
    }
}

// Combo bindings of the instrument: the field and whether the instrument recomputes.
int32_t* comboSetting (KInstrumentRecord& r, int binding, bool& recompute)
{
    recompute = false;
    switch (binding)
    {
        case 1: return &r.interpolation;
        case 2: return &r.velocityCurve;
        case 3: return &r.voiceMode;
        case 4: recompute = true; return &r.lfoWaveform;
        case 5: return &r.lfoTarget;
        case 6: return &r.lfoDepthSource;
        case 7: recompute = true; return &r.filterType;
        case 200: recompute = true; return &r.delaySyncLeft;
        case 201: recompute = true; return &r.delaySyncRight;
        default: return nullptr;
    }
}

int32_t* groupComboSetting (KGroupRecord& r, int binding)
{
    switch (binding)
    {
        case 100: return &r.triggerMode;
        case 101: return &r.playMode;
        case 102: return &r.output;
        default: return nullptr;
    }
}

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

    setSize (600, 250);

    panel = std::make_unique<CPlayerGUI> (&processor.instrument, this);
    addAndMakeVisible (*panel);

    if (processor.instrumentFiles.isEmpty())
    {
        emptyLibraryView = std::make_unique<juce::Component>();
        emptyLibraryView->setBounds (getLocalBounds());
        const int w = emptyLibraryView->getWidth(), h = emptyLibraryView->getHeight();
        auto* notice = new juce::Label ({}, "Cannot find any instruments.");
        notice->setJustificationType (juce::Justification (36));
        notice->setBounds (0, 0, w, h - 60);
        emptyLibraryView->addAndMakeVisible (notice);
        auto* choose = new juce::TextButton ("Choose folder...");
        choose->setBounds ((w - 150) / 2, (h - 30) / 2, 150, 30);
        choose->onClick = [this] { runLocateFolderDialog(); };
        emptyLibraryView->addAndMakeVisible (choose);
        addAndMakeVisible (*emptyLibraryView);
        panel->setVisible (false);
    }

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
    *alive = false;
    stopTimer (meterTimer);
    stopTimer (overlayTimer);
    cancelPendingUpdate();
    removeChildComponent (&loadingOverlay);
    if (emptyLibraryView != nullptr)
        removeChildComponent (emptyLibraryView.get());
    if (emptyLibraryView != nullptr)
        emptyLibraryView->deleteAllChildren();
    emptyLibraryView.reset();
    if (panel != nullptr)
        removeChildComponent (panel.get());
    panel.reset();
}

void CKSHGUI::visibilityChanged()
{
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

    std::weak_ptr<bool> weak = alive;
    panel->setThemeColour (processor.playerColour);
    panel->loadLayout (processor.playerLayout.get(), processor.playerImage, [this, weak] {
        if (auto token = weak.lock(); token != nullptr && *token && panel != nullptr)
            panelLoaded();
    });

    setResizable (false, false);
    setSize (juce::jmax (1, panel->getWidth()), juce::jmax (1, panel->getHeight()));
    startTimer (meterTimer, 50);
    if (emptyLibraryView != nullptr)
        emptyLibraryView->setVisible (false);
}

void CKSHGUI::panelLoaded()
{
    refreshControls();
    panel->setVisible (true);
    hideLoadingOverlay();
}

void CKSHGUI::instrumentLoaded() { reloadPlayer(); }

void CKSHGUI::loadStarted (juce::Colour instrumentColour)
{
    setLoadingColour (instrumentColour);
    setLoadingProgress (0.0f);
    showLoadingOverlay (500);
}

// A failed load keeps the previous panel: the overlay goes, so it stays usable.
void CKSHGUI::loadFailed() { hideLoadingOverlay(); }

// ------------------------------------------------------------------------------------
void CKSHGUI::setLoadingColour (juce::Colour colour)
{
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
    if (progress > 0.0f && progress < 1.0f && postedProgressStep.exchange (step) == step)
        return;
    auto overlay = overlayReference;
    juce::MessageManager::callAsync ([overlay, progress] {
        if (auto* component = overlay.getComponent())
            component->progress = (double) progress;
    });
}

void CKSHGUI::showLoadingOverlay (int delayMs)
{
    if (delayMs != 0)
    {
        startTimer (overlayTimer, delayMs);
        return;
    }
    timerCallback (overlayTimer);
}

void CKSHGUI::hideLoadingOverlay()
{
    loadingOverlay.setVisible (false);
    removeChildComponent (&loadingOverlay);
    stopTimer (overlayTimer);
}

void CKSHGUI::timerCallback (int timerID)
{
    if (timerID == meterTimer)
    {
        if (processor.takeEditorRefreshRequest())
            triggerAsyncUpdate();
        // Incoming MIDI mirrored by the audio thread since the last tick.
        for (juce::MidiMessage midi; processor.takeMirroredMidi (midi);)
            handleMessage (CNoteButtonMessage (midi));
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
        for (auto& peak : peaks)
            peak.store (0.0f, std::memory_order_relaxed);
        return;
    }
    if (timerID == overlayTimer)
    {
        stopTimer (overlayTimer);
        if (processor.isLoading.load())
        {
            loadingOverlay.setBounds (getLocalBounds());
            addAndMakeVisible (loadingOverlay);
            loadingOverlay.toFront (false);
        }
    }
}

// ------------------------------------------------------------------------------------
juce::Array<KGroup*> CKSHGUI::findTargetGroups (const juce::String& mask) const
{
    juce::Array<KGroup*> found;
    auto& instrument = processor.instrument;
    const auto text = mask.trim();
    if (text.isNotEmpty() && text.containsOnly ("0123456789"))
    {
        juce::BigInteger bits;
        bits.parseString (text, 10);
        for (int i = 0; i < instrument.groupCount(); ++i)
            if (bits[i])
                found.add (instrument.groupAt (i));
    }
    if (found.isEmpty())
        found.add (instrument.currentGroup);
    found.removeAllInstancesOf (nullptr);
    return found;
}

void CKSHGUI::setControlValue (const juce::Array<KGroup*>& targets, int binding, float x)
{
    // The audio thread owns the records: each change is posted through the processor
    // (fields are named by their place in the record) and plays from the next block.
    auto& r = processor.instrument.record;

    if (isMidiControllerBinding (binding))
    {
        postNote (0xB0, binding - 200, juce::jlimit (0, 127, juce::roundToInt (x * 127.0f)));
        return;
    }
    if (binding >= 100 && binding <= 107)
    {
        for (auto* group : targets)
        {
            auto& g = group->record;
            switch (binding)
            {
                case 100: processor.writeGroupSetting (*group, &g.volumeDb, (x - 1.0f) * 36.0f + 6.0f); break;
                case 101: processor.writeGroupSetting (*group, &g.attackScale, 2.0f * x); break;
                case 102: processor.writeGroupSetting (*group, &g.decayScale, 2.0f * x); break;
                case 103: processor.writeGroupSetting (*group, &g.sustainScale, 2.0f * x); break;
                case 104: processor.writeGroupSetting (*group, &g.releaseScale, 2.0f * x); break;
                case 105: processor.writeGroupSetting (*group, &g.releaseDecayMs, x * 1000.0f); break;
                case 106: processor.writeGroupSetting (*group, &g.pan, (x - 0.5f) * 2.0f); break;
                case 107: processor.writeGroupSetting (*group, &g.tuneSemitones, (x - 0.5f) * 24.0f, false); break;
                default: break;
            }
        }
        return;
    }
    switch (binding)
    {
        case 1: processor.writeSetting (&r.glideTime, std::abs (x * 1000.0f), false); break;
        case 2: processor.writeSetting (&r.gainDb, 36.0f * (x - 1.0f) + 6.0f); break;
        case 3: processor.writeSetting (&r.pan, (x - 0.5f) * 2.0f); break;
        case 4: processor.writeSetting (&r.lfoRate, std::abs (x + 0.001f) * 20.0f); break;
        case 5: processor.writeSetting (&r.lfoDepth, std::abs (x), false); break;
        case 6: processor.writeSetting (&r.reverbSend, std::abs (x)); break;
        case 7: processor.writeSetting (&r.velocityFloorDb, (int32_t) (60.0f * (x - 1.0f))); break;
        case 8: processor.writeSetting (&r.velocityTopCutDb, (int32_t) (30.0f * (x - 1.0f))); break;
        case 9: processor.writePanelBend ((x - 0.5f) * 2.0f); break;
        case 10: processor.writeSetting (&r.filterCutoff, x); break;
        case 11: processor.writeSetting (&r.fixedVelocity, (int32_t) (x * 127.0f), false); break;
        default:
            if (auto* setting = effectSetting (r, binding))
                processor.writeSetting (setting, x);
            break;
    }
}

float CKSHGUI::getControlValue (KGroup* group, int binding) const
{
    auto& instrument = processor.instrument;
    // What plays from the next block: the record the audio thread published, with
    // what was written since over it.
    auto r = instrument.settingsToPlay();
    if (binding >= 100 && binding <= 107)
    {
        if (group == nullptr)
            return 0.0f;
        const auto& g = group->record;
        switch (binding)
        {
            case 100: return (g.volumeDb - 6.0f) / 36.0f + 1.0f;
            case 101: return g.attackScale * 0.5f;
            case 102: return g.decayScale * 0.5f;
            case 103: return g.sustainScale * 0.5f;
            case 104: return g.releaseScale * 0.5f;
            case 105: return g.releaseDecayMs / 1000.0f;
            case 106: return (g.pan + 1.0f) * 0.5f;
            case 107: return (g.tuneSemitones + 12.0f) / 24.0f;
            default: return 0.0f;
        }
    }
    switch (binding)
    {
        case 1: return r.glideTime / 1000.0f;
        case 2: return (r.gainDb - 6.0f) / 36.0f + 1.0f;
        case 3: return (r.pan + 1.0f) * 0.5f;
        case 4: return r.lfoRate / 20.0f;
        case 5: return r.lfoDepth;
        case 6: return r.reverbSend;
        case 7: return (float) r.velocityFloorDb / 60.0f + 1.0f;
        case 8: return (float) r.velocityTopCutDb / 30.0f + 1.0f;
        case 9: return instrument.bendValue * 0.5f + 0.5f;
        case 10: return r.filterCutoff;
        case 11: return (float) r.fixedVelocity / 127.0f;
        default: break;
    }
    if (isMidiControllerBinding (binding))
        return 0.0f;
    if (auto* setting = effectSetting (r, binding))
        return *setting;
    return 0.0f;
}

float CKSHGUI::getDefaultControlValue (int binding)
{
    switch (binding)
    {
        case 1: return 0.5f;
        case 2: case 100: return 1.0f - 6.0f / 36.0f;
        case 3: case 9: return 0.5f;
        case 4: case 5: case 6: case 7: case 105: return 0.0f;
        case 8: case 10: case 11: return 1.0f;
        case 101: case 102: case 103: case 104: case 106: case 107: return 0.5f;
        case 405: return 0.25f;
        case 406: return 0.3f;
        case 400: case 401: case 402: case 407: case 408: case 409: case 410:
        case 411: case 412: case 413: case 414: return 0.5f;
        default: return -1.0f;
    }
}

// ------------------------------------------------------------------------------------
void CKSHGUI::handleAsyncUpdate()
{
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
    std::unique_lock<std::mutex> engineLock (processor.instrument.instrumentLock, std::try_to_lock);
    if (! engineLock.owns_lock())
    {
        processor.requestEditorRefreshLater();
        return;
    }
    auto& instrument = processor.instrument;
    auto r = instrument.settingsToPlay();

    for (auto* knob : panel->knobs)
    {
        bool isInteger = false;
        const int b = integerBinding (*knob, isInteger);
        const auto targets = findTargetGroups (CPlayerGUI::getTargets (*knob));
        KGroup* first = targets.isEmpty() ? nullptr : targets.getFirst();
        if (isInteger && (b == 1 || b == 10))
            knob->setSkewFactor (0.2);
        if (isInteger && isMidiControllerBinding (b))
        {
            knob->setValue (instrument.controllers[(size_t) (b - 200)].load (std::memory_order_relaxed) / 127.0, juce::dontSendNotification);
            continue;
        }
        knob->setValue (isInteger ? getControlValue (first, b) : 0.0f, juce::dontSendNotification);
        const float fallback = isInteger ? getDefaultControlValue (b) : -1.0f;
        knob->setDoubleClickReturnValue (fallback >= 0.0f, fallback >= 0.0f ? fallback : 0.0);
    }

    for (auto* fader : panel->faders)
    {
        bool isInteger = false;
        const int b = integerBinding (*fader, isInteger);
        const auto targets = findTargetGroups (CPlayerGUI::getTargets (*fader));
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
        int index = -1;
        bool recompute = false;
        if (auto* field = comboSetting (r, b, recompute))
            index = *field;
        else if (b >= 100 && b <= 102)
        {
            const auto targets = findTargetGroups (CPlayerGUI::getTargets (*combo));
            if (targets.isEmpty())
                continue;
            index = *groupComboSetting (targets.getFirst()->record, b);
        }
        else
            continue;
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
        if (auto* field = effectSwitch (r, b))
            button->setToggleState (*field != 0, juce::dontSendNotification);
        else if (b >= 100 && b <= 102)
        {
            const auto targets = findTargetGroups (CPlayerGUI::getTargets (*button));
            if (targets.isEmpty())
                continue;
            auto* group = targets.getFirst();
            const bool state = b == 100 ? group->record.releaseTrigger != 0
                             : b == 101 ? group->record.muted != 0
                                        : group->record.active != 0; // the set itself is the audio thread's
            button->setToggleState (state, juce::dontSendNotification);
        }
    }

    if (instrument.currentGroup == nullptr && instrument.groupCount() > 0 && ! panel->findControls (2).isEmpty())
        instrument.setCurrentGroup (0);

    for (auto* label : panel->labels)
    {
        bool isInteger = false;
        const int b = integerBinding (*label, isInteger);
        if (! isInteger)
            continue;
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
                if (auto* group = instrument.groupAt (i); group != nullptr && group->record.active != 0)
                    text << textFromStoredBytes (group->name) << " ";
            label->setText (text, juce::dontSendNotification);
        }
    }
}

// ------------------------------------------------------------------------------------
void CKSHGUI::postNote (int status, int data1, int data2)
{
    processor.instrument.postMidiEvent ((uint8_t) (status & 0xF0), (uint8_t) (status & 0x0F),
                                        (uint8_t) (data1 & 0x7F), (uint8_t) (data2 & 0x7F), 0);
}

int CKSHGUI::hostParameterForKnob (int binding) const
{
    // Knob bindings 200 ... 399 send MIDI controllers; the others that carry a host
    // parameter's number write that parameter's field.
    return ! isMidiControllerBinding (binding) && processor.isHostParameterIdentifier (binding) ? binding : 0;
}

// A control bound to a host parameter's field is the user's gesture on that parameter:
// the field is written as the control's table says, then the parameter takes the
// field's value so that the host shows it and can record it. A knob's drag is one
// gesture; a click, double-click or wheel step is one of its own.
void CKSHGUI::sliderDragStarted (juce::Slider* slider)
{
    bool isInteger = false;
    const int b = integerBinding (*slider, isInteger);
    if (isInteger && hostParameterForKnob (b) != 0)
        processor.beginPanelGesture (b);
}

void CKSHGUI::sliderDragEnded (juce::Slider* slider)
{
    bool isInteger = false;
    const int b = integerBinding (*slider, isInteger);
    if (isInteger && hostParameterForKnob (b) != 0)
        processor.endPanelGesture (b);
}

void CKSHGUI::sliderValueChanged (juce::Slider* slider)
{
    bool isInteger = false;
    const int b = integerBinding (*slider, isInteger);
    if (! isInteger)
        return;
    setControlValue (findTargetGroups (CPlayerGUI::getTargets (*slider)), b, (float) slider->getValue());
    if (hostParameterForKnob (b) != 0)
        processor.panelChangedParameterField (b);
}

void CKSHGUI::faderValueChanged (RFader* fader, bool)
{
    bool isInteger = false;
    const int b = integerBinding (*fader, isInteger);
    if (! isInteger)
        return;
    setControlValue (findTargetGroups (CPlayerGUI::getTargets (*fader)), b, fader->getValue());
    if (hostParameterForKnob (b) != 0)
        processor.panelChangedParameterField (b);
}

void CKSHGUI::comboBoxChanged (juce::ComboBox* combo)
{
    bool isInteger = false;
    const int b = integerBinding (*combo, isInteger);
    if (! isInteger)
        return;
    const int index = combo->getSelectedItemIndex();
    auto& instrument = processor.instrument;
    bool recompute = false;
    if (auto* field = comboSetting (instrument.record, b, recompute))
    {
        processor.writeSetting (field, (int32_t) index, recompute);
    }
    else if (b >= 100 && b <= 102)
    {
        for (auto* group : findTargetGroups (CPlayerGUI::getTargets (*combo)))
            processor.writeGroupSetting (*group, groupComboSetting (group->record, b), (int32_t) (b == 102 ? juce::jmin (index, 15) : index), false);
    }
}

void CKSHGUI::selectGroupByIndex (int index)
{
    auto& instrument = processor.instrument;
    if (! juce::isPositiveAndBelow (index, instrument.groupCount()))
        return;
    // The active set belongs to the audio thread; the current group is ours to show.
    instrument.postSelectGroup (index);
    instrument.setCurrentGroup (index);
    triggerAsyncUpdate();
}

void CKSHGUI::buttonClicked (juce::Button* button)
{
    const auto binding = CPlayerGUI::getBinding (*button);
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
        case 100:
        case 101:
        case 102:
        {
            const bool on = button->getToggleState();
            for (auto* group : findTargetGroups (CPlayerGUI::getTargets (*button)))
            {
                if (b == 100)
                    processor.writeGroupSetting (*group, &group->record.releaseTrigger, (int32_t) (on ? 1 : 0), false);
                else if (b == 101)
                    processor.writeGroupSetting (*group, &group->record.muted, (int32_t) (on ? 1 : 0), false);
                else
                {
                    // The active set belongs to the audio thread: the switch travels
                    // to it through the queue, and the refresh it triggers follows.
                    for (int i = 0; i < instrument.groupCount(); ++i)
                        if (instrument.groupAt (i) == group)
                            instrument.postActivateGroup (i, on);
                }
            }
            break;
        }
        default: break;
    }

    if (toggles)
        if (auto* field = effectSwitch (instrument.record, b))
        {
            processor.writeSetting (field, (int32_t) (button->getToggleState() ? 1 : 0));
            processor.panelChangedParameterField (b);
        }
}

void CKSHGUI::buttonStateChanged (juce::Button* button)
{
    bool isInteger = false;
    const int b = integerBinding (*button, isInteger);
    if (! isInteger || b != 10 || button->getClickingTogglesState() || button->getName() == "reflecting")
        return;
    const int n = CPlayerGUI::getNote (*button);
    if (n < 1 || n > 127)
        return;
    auto& buttonProperties = button->getProperties();
    const bool hasKeyboard = panel != nullptr && ! panel->keyboards.isEmpty();

    if (button->getState() == juce::Button::buttonDown)
    {
        if ((bool) buttonProperties.getWithDefault ("wasDown", false))
            return;
        const auto message = juce::MidiMessage::noteOn (1, n, (juce::uint8) 100);
        postNote (0x90, n, 100);
        if (hasKeyboard)
        {
            // The key is drawn pressed; the note is already queued once.
            const juce::ScopedValueSetter<bool> forwarding (forwardingToKeyboard, true);
            panel->keyboardState.processNextMidiEvent (message);
        }
        buttonProperties.set ("wasDown", true);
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
    if (forwardingToKeyboard || mm == nullptr || ! mm->isThisTheMessageThread())
        return;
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
    if (size < 1)
        return;
    const int status = raw[0];
    const int data1 = size > 1 ? raw[1] : 0;
    const int data2 = size > 2 ? raw[2] : 0;

    if (status >= 0x80 && status <= 0x9F)
        for (auto* button : panel->buttons)
        {
            bool isInteger = false;
            if (integerBinding (*button, isInteger) != 10 || ! isInteger || CPlayerGUI::getNote (*button) != data1)
                continue;
            const bool down = (status & 0xF0) == 0x90 && data2 > 0;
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
    if (launchBrowser)
        launchBrowser (juce::URL (address.trim()));
}

// ------------------------------------------------------------------------------------
juce::String CKSHGUI::folderKey (const juce::String& path)
{
    // Library paths separate folders with a backslash in stored lists and a slash here.
    const int last = juce::jmax (path.lastIndexOfChar ('\\'), path.lastIndexOfChar ('/'));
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
                int id = i;
                for (int j = 0; j < paths.size(); ++j)
                    if (paths[j].equalsIgnoreCase (paths[i]))
                    {
                        id = j;
                        break;
                    }
                sub.addItem (id + 1, processor.instrumentNames[paths[i]], true, paths[i] == current);
            }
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
    for (int i = 0; i < instrument.groupCount(); ++i)
        menu.addItem (i + 1, textFromStoredBytes (instrument.groupAt (i)->name), true,
                      instrument.groupAt (i) == instrument.currentGroup);
    return menu;
}

void CKSHGUI::showInstrumentMenu()
{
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
        if (integerBinding (*label, isInteger) == 1 && isInteger)
            runOpenInstrumentDialog();
    }
}

// ------------------------------------------------------------------------------------
juce::File CKSHGUI::moduleFolder() const
{
    return juce::File (juce::String::fromUTF8 (kse::ownModulePath().c_str())).getParentDirectory();
}

void CKSHGUI::runLoadInstrumentDialog()
{
    const auto chosen = chooseFile ? chooseFile ("Load Instrument", moduleFolder(), "*.kse") : juce::String();
    if (chosen.isNotEmpty())
        processor.loadInstrument (-1, chosen, {}, false);
}

void CKSHGUI::runOpenInstrumentDialog()
{
    juce::File start = moduleFolder();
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
        processor.settings->setValue ("load instrument", juce::File (chosen).getParentDirectory().getFullPathName());
        processor.settings->saveIfNeeded();
    }
}

void CKSHGUI::runLocateFolderDialog()
{
    const auto chosen = chooseDirectory ? chooseDirectory ("Locate instrument folder", juce::File::getSpecialLocation (juce::File::userHomeDirectory))
                                        : juce::String();
    if (chosen.isNotEmpty() && juce::File::isAbsolutePath (chosen) && juce::File (chosen).isDirectory())
        processor.scanLibrary (chosen);
}
