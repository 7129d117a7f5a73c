#pragma once
// The plug-in's editor window: the instrument's own player panel bound to the running
// instrument. Controls write the instrument's settings and groups directly (each field
// is one aligned 32-bit value the audio thread reads), notes travel through the
// instrument's posted-event queue, and the controls are brought back in line whenever
// the processor reports a change. Until a panel has loaded the window is 600 x 250;
// with no instrument installed it shows a notice with a folder chooser.

#include <JuceHeader.h>

#include "CHeaderBar.h"
#include "CLibraryBrowser.h"
#include "CLoadingComponent.h"
#include "CPlayerGUI.h"

#include <atomic>
#include <functional>
#include <memory>

class CKSH;
class CLearnMenu;
class CMemoryDisplay;
class KGroup;

class CKSHGUI : public juce::AudioProcessorEditor,
                public CPlayerGUIDelegate,
                public juce::AsyncUpdater,
                public juce::MessageListener,
                public juce::MultiTimer,
                public juce::FileDragAndDropTarget
{
public:
    explicit CKSHGUI (CKSH& owner);
    ~CKSHGUI() override;

    void paint (juce::Graphics&) override;
    void visibilityChanged() override;

    // --- Header bar, library browser and dropped files (CHeaderBar, CLibraryBrowser).
    // The bar runs across the top; the panel lies below it at its own size.
    void resized() override;
    void paintOverChildren (juce::Graphics&) override;
    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void fileDragEnter (const juce::StringArray& files, int x, int y) override;
    void fileDragExit (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;
    void showTab (CHeaderBar::Tab tab);
    bool isDropHighlighted() const noexcept { return dropHighlighted; }
    void setDropHighlighted (bool on);
    CHeaderBar& getHeaderBar() noexcept { return *headerBar; }
    CLibraryBrowser& getLibraryBrowser() noexcept { return *libraryBrowser; }
    // --- end of header bar and browser
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;

    // Whether the editor is visible, for the audio thread, which mirrors incoming MIDI
    // only to a visible editor and must not read the component's own flags (the
    // message thread writes those). [any]
    bool isVisibleForMirroring() const noexcept { return visibleForMirroring.load (std::memory_order_relaxed); }

    // Load notifications from the processor, on the message thread.
    void loadStarted (juce::Colour instrumentColour);
    void instrumentLoaded();
    void loadFailed();

    // Loads the processor's layout and picture into the panel.
    void reloadPlayer();
    // Brings every control in line with the instrument, without notifications.
    void refreshControls();

    // The knob and fader bindings: position x (0..1) to the stored value and back.
    void setControlValue (const juce::Array<KGroup*>& targets, int binding, float x);
    // The host parameter a knob or fader binding writes through the record (0: none).
    int hostParameterForKnob (int binding) const;
    float getControlValue (KGroup* group, int binding) const;
    static float getDefaultControlValue (int binding);
    // The groups a control's mask selects, or the current group when it selects none.
    juce::Array<KGroup*> findTargetGroups (const juce::String& mask) const;

    // The loading overlay.
    void setLoadingColour (juce::Colour colour);
    void setLoadingProgress (float progress); // any thread
    void showLoadingOverlay (int delayMs);
    void hideLoadingOverlay();

    void showInstrumentMenu();
    void showGroupMenu();
    // The instrument menu as it would be shown (tests read it).
    juce::PopupMenu buildInstrumentMenu() const;
    juce::PopupMenu buildGroupMenu() const;
    // The folder key of a library path: the text before its last separator.
    static juce::String folderKey (const juce::String& path);

    // Opening a web address: only http and https addresses are ever opened.
    static bool isSafeWebAddress (const juce::String& address);
    void openWebAddress (const juce::String& address);

    // Listener callbacks.
    void handleNoteOn (juce::MidiKeyboardState*, int midiChannel, int midiNoteNumber, float velocity) override;
    void handleNoteOff (juce::MidiKeyboardState*, int midiChannel, int midiNoteNumber, float velocity) override;
    void sliderValueChanged (juce::Slider*) override;
    void sliderDragStarted (juce::Slider*) override;
    void sliderDragEnded (juce::Slider*) override;
    void buttonClicked (juce::Button*) override;
    void buttonStateChanged (juce::Button*) override;
    void comboBoxChanged (juce::ComboBox*) override;
    void faderValueChanged (RFader*, bool finished) override;
    juce::MouseListener* getLabelMouseListener() override { return this; }
    void handleMessage (const juce::Message&) override;
    void timerCallback (int timerID) override;
    void handleAsyncUpdate() override;

    CPlayerGUI* getPanel() const noexcept { return panel.get(); }
    CLoadingComponent& getLoadingOverlay() noexcept { return loadingOverlay; }
    juce::Component* getEmptyLibraryView() const noexcept { return emptyLibraryView.get(); }

    // The file dialogs and the browser, replaceable so tests answer instead of a user.
    // Each dialog gets its title, start folder and pattern and returns the chosen
    // path, empty when cancelled.
    std::function<juce::String (const juce::String& title, const juce::File& start, const juce::String& pattern)> chooseFile;
    std::function<juce::String (const juce::String& title, const juce::File& start)> chooseDirectory;
    std::function<void (const juce::URL&)> launchBrowser;

    void runLoadInstrumentDialog();
    void runOpenInstrumentDialog();
    void runLocateFolderDialog();

    // The keyboard state the processor mirrors incoming notes onto: the panel's.
    juce::MidiKeyboardState& getKeyboardState() noexcept { return panel->keyboardState; }

    static constexpr int meterTimer = 1;
    static constexpr int overlayTimer = 2;

private:
    void postNote (int status, int data1, int data2);
    void selectGroupByIndex (int index);
    juce::File moduleFolder() const;
    void panelLoaded();

    CKSH& processor;
    std::unique_ptr<CHeaderBar> headerBar;
    std::unique_ptr<CLibraryBrowser> libraryBrowser;
    bool dropHighlighted = false;
    std::unique_ptr<CPlayerGUI> panel;
public:
    // MIDI learn and the memory display (CLearnMenu.*, CMemoryDisplay.*).
    std::unique_ptr<CLearnMenu> learnMenu;
    std::unique_ptr<CMemoryDisplay> memoryDisplay;
private:
    CLoadingComponent loadingOverlay;
    std::unique_ptr<juce::Component> emptyLibraryView;
    // Made on the message thread, copied from any thread for the progress posts.
    juce::Component::SafePointer<CLoadingComponent> overlayReference { &loadingOverlay };
    std::atomic<int> postedProgressStep { -2 };
    std::atomic<bool> visibleForMirroring { false };
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);
    // Set while a note button hands its own message to the keyboard state, so the
    // keyboard's notification does not queue the same note a second time.
    bool forwardingToKeyboard = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CKSHGUI)
};
