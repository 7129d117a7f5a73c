#pragma once
// The host-facing audio processor: identity, buses, block processing, and the owner
// of the engine's instrument.

#include <JuceHeader.h>

#include "CLookAndFeel.h"
#include "CMidiLearn.h"
#include "KInstrument.h"
#include "RecordFields.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>

class CKSHGUI;
class CKSHRecordParameter;

// One incoming MIDI event mirrored to the editor (note on/off, controller, pitch
// wheel); its time stamp is the event's sample position within the block.
class CNoteButtonMessage : public juce::Message
{
public:
    explicit CNoteButtonMessage (const juce::MidiMessage& m) : midi (m) {}
    juce::MidiMessage midi;
};

class CKSH : public juce::AudioProcessor, public KSEDelegate, private juce::Timer
{
public:
    CKSH();
    // `scanLibraryOnStart` false: the program list starts empty and nothing is loaded
    // until asked (the render tool, which loads only the instrument it is given).
    explicit CKSH (bool scanLibraryOnStart);
    ~CKSH() override;

    // juce::AudioProcessor
    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    void reset() override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    // KSEDelegate
    bool loadProgress (float progress, const std::string& groupName, const std::string& samplePath) override;
    bool reservedQuery() override;
    void groupsChanged() override;
    void locateMissingSample (const std::string& path, char* buffer, int bufferSize) override;
    void settingsChanged() override;
    void reservedNotify() override;

    // The editor registers itself here for its lifetime, so the audio thread can
    // mirror MIDI to it without ever holding it beyond one block.
    void attachEditor (CKSHGUI* editor);
    void detachEditor (CKSHGUI* editor);
    // Settings written by the host's parameters and the editor. The audio thread owns
    // the live records: the new bits of a field (`field` points into
    // instrument.record, or into the group's record) are posted to the instrument,
    // which applies them at the start of its next block; while no block renders (the
    // host's callback lock is free) they are applied at once, under that lock, so a
    // processor that is not playing holds them too. Never waits. [message] or a host's
    // parameter thread
    // `update`: the change needs the derived values recomputed (the instrument's, or
    // the group's zones); fields that are read only where they are used do not.
    void writeSetting (const void* field, uint32_t bits, bool update = true);
    void writeGroupSetting (KGroup& group, const void* field, uint32_t bits, bool update = true);
    void writeSetting (const float* field, float value, bool update = true);
    void writeSetting (const int32_t* field, int32_t value, bool update = true);
    void writeGroupSetting (KGroup& group, const float* field, float value, bool update = true);
    void writeGroupSetting (KGroup& group, const int32_t* field, int32_t value, bool update = true);
    // A field as the table of fields describes it, from a number converted to its
    // type; the derived values follow when the table says the field needs them.
    void writeField (const kse::RecordField& field, double value);
    void writeGroupField (KGroup& group, const kse::RecordField& field, double value);
    // The panel's pitch bend (-1 ... +1), the same way.
    void writePanelBend (float bend);
    // Applies what was posted when no block renders; otherwise the next block does.
    void applyPostedSettingsBetweenBlocks();
    // Triggers the open editor's asynchronous refresh, if it has one; never waits.
    void triggerEditorRefresh();
    // True once after a refresh was asked for off the message thread (editor timer).
    bool takeEditorRefreshRequest() { return editorRefreshPending.exchange (false, std::memory_order_acq_rel); }
    // Asks the editor's timer for a refresh on its next tick. [any]
    void requestEditorRefreshLater() { editorRefreshPending.store (true, std::memory_order_release); }
    // The next note, controller or pitch-wheel message the audio thread mirrored for
    // the visible editor, oldest first; false when there is none. [message]
    bool takeMirroredMidi (juce::MidiMessage& message);

    // Peak levels since the editor last read them: channels 0..31, then the largest
    // left and right. The audio thread only raises them; the editor reads and clears.
    static constexpr int numPeaks = kse::config::maxOutputChannels + 2;
    std::array<std::atomic<float>, numPeaks>& getOutputPeaks() { return outputPeaks; }

    KInstrument instrument;
    juce::String vendorName;
    juce::String productName;
    juce::Array<juce::File> instrumentFiles;
    juce::HashMap<juce::String, juce::String> instrumentNames { 101 };
    juce::String currentInstrumentPath; // written by load jobs under loadStateLock
    int currentProgram = -1;            // likewise
    // The instrument loaded last and its program number, as a load job left them. [any]
    juce::String getCurrentInstrumentPath() const
    {
        const juce::ScopedLock lock (loadStateLock);
        return currentInstrumentPath;
    }
    int getCurrentProgramIndex() const
    {
        const juce::ScopedLock lock (loadStateLock);
        return currentProgram;
    }
    juce::String requestedInstrumentPath;
    std::atomic<bool> isLoading { false };
    std::atomic<bool> loadSucceeded { false };
    // Zones of the last load's file whose sample could not be opened (a failed load
    // leaves the instrument as it was, so the instrument does not hold this).
    std::atomic<int> zonesRefusedByLastLoad { 0 };
    // The importer's message for the last load that failed (empty when it had none),
    // under loadStateLock; the sample memory of what plays, as its load measured it.
    juce::String lastLoadError;
    std::atomic<uint64_t> loadedSampleBytes { 0 };
    juce::String missingSamplePath;
    std::unique_ptr<juce::PropertiesFile> settings;
    std::unique_ptr<juce::XmlElement> playerLayout;
    juce::Image playerImage;
    // The loaded instrument's theme colour, taken by its load job: the message thread
    // never reads it from the record, which the next load may be writing.
    juce::Colour playerColour;
    CLookAndFeel lookAndFeel;
    juce::String libraryFolders;
    std::array<std::atomic<float>, numPeaks> outputPeaks;
    juce::ThreadPool loaderPool;
    // Library work the editor starts (copying or importing into the library folder):
    // one at a time, and waited for before the processor goes, so that nothing runs on
    // once the plug-in's code may be unloaded.
    juce::ThreadPool libraryTaskPool { 1 };

    static BusesProperties makeBusesProperties();

    // Library and loading ---------------------------------------------------------
    // Rebuilds the program list from a folder list; requests the first instrument.
    // With `loadFirst` false the instrument that plays stays (a folder added to the list).
    void scanLibrary (const juce::String& folders, bool loadFirst = true);
    // [message] The same, with the folders listed and the programs named on the library
    // task thread (a large or slow folder would hold the message thread for that
    // long); the list is taken in on the message thread, then `done` runs there (not
    // if the processor has gone meanwhile).
    void scanLibraryAside (const juce::String& folders, bool loadFirst, std::function<void()> done);
    // [message] A listed library becomes the program list (scanLibrary's second half).
    void takeLibraryList (const juce::String& folders, const juce::Array<juce::File>& files, const juce::StringArray& names,
                          bool loadFirst);
    // Requests a load by program index (empty path) or by path; returns at once.
    void loadInstrument (int index, juce::String path, const juce::MemoryBlock& enginePart, bool applyIfSameFile);
    // Message thread: searches for the sample named in missingSamplePath.
    void findMissingSample();
    // Message thread: the information box.
    void showInstrumentInfo (juce::Component* associatedComponent);
    juce::String instrumentInfoText() const;
    // Applies the engine part of a state block (no path part). Loader thread.
    void applyState (const juce::MemoryBlock& enginePart);
    // [any] The parameters show the settings of a state handed over, before it is applied.
    void showStateInParameters (const juce::MemoryBlock& enginePart);
    // The state block as getStateInformation writes it.
    juce::MemoryBlock makeStateBlock();

    // Folder lists: ";"-separated, optionally quoted, trimmed, empty entries dropped.
    static juce::StringArray splitFolderList (const juce::String& folders);
    // The first file named `fileName` (a wildcard pattern) below any of the folders.
    static juce::String findFileInFolders (const juce::StringArray& folders, const juce::String& fileName);
    // The library folder beside the module: X/Name.so, X/Name.vst3/..., X/Name.lv2/...
    // all give X/Name.instruments.
    static juce::String defaultLibraryFolderFor (const juce::String& modulePath);
    // The default library: that folder when it exists, the user's
    // $XDG_DATA_HOME/Hearthwood/Instruments and the system's folder, as a folder list.
    static juce::String defaultLibraryFolders (const juce::String& modulePath);
    static constexpr const char* systemLibraryFolder = "/usr/share/hearthwood/instruments";
    static juce::PropertiesFile::Options settingsOptions();
    // The settings file: $XDG_CONFIG_HOME (by default ~/.config), the settings folder
    // name, pluginsettings.xml.
    static juce::File settingsFile();
    // Where earlier versions kept it: ~/Kelvory Sound Host/pluginsettings.xml.
    static juce::File legacySettingsFile();
    // The settings file, after moving an earlier version's file there once (a file
    // that cannot be read or moved is left alone, and the settings start empty).
    static juce::File prepareSettingsFile();
    // An XDG base folder from `variable`, or `belowHome` in the home folder when the
    // variable is empty or not an absolute path.
    static juce::File xdgBaseFolder (const char* variable, const char* belowHome);
    juce::String libraryKey() const { return vendorName + ":" + productName + ".instruments"; }
    // The key the library folder is stored under in the settings file.
    static juce::String storedLibraryKey() { return juce::String (vendor) + ":" + product + ".instruments"; }
    // The library a plug-in at `modulePath` uses: a stored library folder (from the
    // settings file) replaces the default folders only when it names one existing folder.
    static juce::String libraryFoldersFor (const juce::String& modulePath, const juce::String& storedLibrary);
    // The library's instrument files in program order: every instrument file below the
    // absolute, existing folders of the list, sorted by path ignoring case. Program N is
    // the Nth file.
    static juce::Array<juce::File> listLibraryFiles (const juce::String& folders);
    // A library file's program name: the name in an instrument's header, an SFZ file's
    // own file name.
    static juce::String libraryProgramName (const juce::File& file);
    static constexpr const char* vendor = "Vexmorra";
    static constexpr const char* product = "Hearthwood";

    // Asks the user for a folder; replaceable so tests can answer instead. Returns an
    // empty path when the user cancels.
    std::function<juce::String (const juce::String& title, const juce::String& startFolder)> chooseFolder;
    // Shows a load failure; replaceable so tests can observe it.
    std::function<void (const juce::String& message)> showLoadFailure;

    // Blocks until no load or state job is queued or running and, when called on the
    // message thread, until their completions there have run (tools and tests).
    bool waitForLoads (int timeoutMs);

    // Parameters and record ---------------------------------------------------------
    // The host parameter with this identifier (2 = "Gain", 200 = "Distortion Enable"...).
    CKSHRecordParameter* parameterForIdentifier (int identifier) const;
    // [message] Every parameter whose field was written from elsewhere (all of them,
    // with `force`) takes the field's value, and the host hears of it. Returns how
    // many parameters changed. Run after each load and state, and every 50 ms for
    // what MIDI controllers write on the audio thread. Does nothing while a load or
    // state job writes the record (its completion follows it then).
    int followRecordInParameters (bool force);
    // [any] True from the moment a load or state job is queued until the parameters
    // have followed what it wrote into the record.
    bool parametersBehindRecord() const noexcept;
    // [any] The follower's next tick shows the host every field, changed or not.
    void followRecordSoon() noexcept;
    // [message] The player panel wrote the field of the parameter with this
    // identifier: the parameter takes its value as a change the user made, inside a
    // change gesture (the panel's own between begin and end, for a drag).
    void panelChangedParameterField (int identifier);
    void beginPanelGesture (int identifier);
    void endPanelGesture (int identifier);
    void endPanelGestures();
    // How often the parameters look for fields written by MIDI controllers.
    static constexpr int recordFollowIntervalMs = 50;

    // MIDI learn (CKSHLearn.cpp) -----------------------------------------------------
    // Controllers learned onto settings; the audio thread hands them over, the
    // message thread applies them (see CMidiLearn.h).
    CMidiLearn midiLearn;
    // [message] Applies what learned controllers sent since the last call, as host
    // gestures; returns the number of settings moved. Run by the processor's timer.
    int applyLearnedControllers();
    // [message] Moves the learn target to `position` (0 ... 1 over the control's range),
    // a host gesture when the target is a host parameter.
    void applyLearnedPosition (int target, double position);
    // [message] The groups a panel control's group mask names (its decimal bits), or the
    // current group when it names none that exists.
    juce::Array<KGroup*> groupsNamedBy (const juce::String& mask) const;
    // A learned group setting: moves the field in the groups the mask names, as the
    // panel control does.
    void applyLearnedGroupPosition (const kse::RecordField& field, const juce::String& mask, double position);
    // [message] What learning `controller` onto a setting takes away from the engine,
    // as the menu says it ("Controller 7 (volume) will stop setting the volume"); empty
    // when the engine does nothing with it.
    juce::String learnTakesAway (int controller) const;
    // Restores the learn section of a state block's engine part (the bytes after the
    // path's NUL): see CKSHState.cpp. [any]
    CMidiLearn::Restore restoreLearnedControllers (const char* enginePart, size_t size);

private:
    class LoadJob;
    class StateJob;
    void runLoadJob (const juce::String& path, int index, const juce::MemoryBlock& enginePart, uint64_t request);
    // Count load requests and state requests for the same file; a job that is not
    // the latest of its kind gives way.
    std::atomic<uint64_t> loadRequests { 0 }, stateRequests { 0 };
    void finishLoad (bool succeeded, const juce::String& path, int index,
                     std::unique_ptr<juce::XmlElement> layout, juce::Image image, juce::Colour colour);
    static juce::Image builtInPanelPicture();

    // Guards the request fields and the results that several threads read.
    mutable juce::CriticalSection loadStateLock;
    // Under loadStateLock: the latest load has not yet applied its state, and the
    // state given for its instrument meanwhile (applied by that load instead of its own).
    bool loadTakesLaterState = false;
    juce::MemoryBlock laterState;
    // Taken by state jobs and load jobs so that a state never applies to a
    // half-loaded instrument: a state job queued behind a load waits for it.
    juce::CriticalSection instrumentAccessLock;
    // The state of the last loaded instrument, taken when a load begins: while the
    // engine rebuilds the instrument the host gets this instead of torn data.
    juce::MemoryBlock stateDuringLoad;
    std::atomic<bool> loadInProgress { false };
    std::atomic<int> pendingLoadJobs { 0 };
    // Completions posted to the message thread that have not run yet.
    std::atomic<int> pendingCompletions { 0 };
    std::atomic<bool> editorRefreshPending { false };
    // Set when destruction begins: waits for the message thread are abandoned.
    std::atomic<bool> shuttingDown { false };
    juce::WaitableEvent missingSampleAnswered;
    std::shared_ptr<std::atomic<bool>> aliveToken = std::make_shared<std::atomic<bool>> (true);
    // Completions posted to the message thread (a load's results, parameters following a
    // state) run holding this lock and only while `alive`; destruction clears `alive`
    // under it, so it never runs alongside one. (Hosts may destroy the processor on a
    // thread other than the one its completions run on: a plug-in's own message thread.)
    struct Lifetime
    {
        juce::CriticalSection lock;
        bool alive = true;
    };
    std::shared_ptr<Lifetime> lifetime = std::make_shared<Lifetime>();

private:
    void createParameters();
    // [any] The parameters follow the record on the message thread, soon.
    void followRecordLater();
    void timerCallback() override;
    juce::SortedSet<int> panelGestures; // message thread
    // A forced follow that found the record busy (a block rendering, a job writing):
    // the follower's next tick makes it up.
    std::atomic<bool> forcedFollowPending { false };

    // Hosts are told of parameter changes only while the processor is prepared (from
    // prepareToPlay to releaseResources). A host tears an instance down on its own
    // thread after releasing it, while the parameters follow the record on the
    // plug-in's own message thread: telling the host then would reach a controller it
    // is destroying. Meanwhile the parameters take their values without telling, and
    // the host hears of them soon after the next prepare.
    bool tellsHostsFromAnyState() const noexcept;
    std::atomic<int> pendingStateJobs { 0 };
    void openHostNotifications();
    void closeHostNotifications();
    std::atomic<bool> hostNotificationsOpen { false };
    void updatePeaks (const juce::AudioBuffer<float>& buffer);

    juce::SpinLock editorLock;
    CKSHGUI* attachedEditor = nullptr;

    // Incoming MIDI mirrored for the editor. A message posted from the audio thread
    // would allocate there, so the audio thread writes these fixed slots instead and
    // the editor's timer reads them; when the editor falls behind, the newest are
    // dropped (they only move controls and keys on screen).
    struct MirroredMidi
    {
        juce::uint8 bytes[3] {};
        int size = 0;
    };
    static constexpr int mirroredMidiSlots = 512;
    juce::AbstractFifo mirroredMidiFifo { mirroredMidiSlots };
    std::array<MirroredMidi, mirroredMidiSlots> mirroredMidi {};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CKSH)
};
