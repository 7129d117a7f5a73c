#include "CKSH.h"
#include "CKSHGUI.h"
#include "Platform.h"

#include <algorithm>
#include <cmath>

juce::AudioProcessor::BusesProperties CKSH::makeBusesProperties()
{
    auto properties = BusesProperties().withOutput ("Main", juce::AudioChannelSet::stereo(), true);
    for (int aux = 1; aux < kse::config::maxOutputBuses; ++aux)
        properties = properties.withOutput ("Aux " + juce::String (aux), juce::AudioChannelSet::stereo(), true);
    return properties;
}

CKSH::CKSH() : CKSH (true) {}

CKSH::CKSH (bool scanLibraryOnStart)
    : juce::AudioProcessor (makeBusesProperties()),
      vendorName (vendor),
      productName (product),
      loaderPool()
{
    // JUCE's message thread stays the message thread for the life of the process: it
    // takes that role for the engine's debug checks of its thread marks (ThreadRole.h).
    if (juce::MessageManager::existsAndIsCurrentThread())
        kse::setThreadRole (kse::ThreadRole::message);

    lookAndFeel.setColour (juce::TextButton::buttonColourId, juce::Colour (0xFFFFFAFAu));
    lookAndFeel.setColour (juce::ScrollBar::thumbColourId, juce::Colour (0xFFD3D3D3u));
    lookAndFeel.setColour (juce::ProgressBar::backgroundColourId, juce::Colour (0xFF00FFFFu));
    lookAndFeel.setColour (juce::ProgressBar::foregroundColourId, juce::Colour (0xFF87CEEBu));

    for (auto& peak : outputPeaks)
        peak.store (0.0f, std::memory_order_relaxed);

    settings = std::make_unique<juce::PropertiesFile> (prepareSettingsFile(), settingsOptions());

    juce::FloatVectorOperations::disableDenormalisedNumberSupport();

    libraryFolders = libraryFoldersFor (juce::String::fromUTF8 (kse::ownModulePath().c_str()), settings->getValue (libraryKey()));

    // Every window of the plug-in, dialogs included, draws with this look-and-feel.
    juce::Desktop::getInstance().setDefaultLookAndFeel (&lookAndFeel);

    instrument.setDelegate (this);
    isLoading = false;
    loadSucceeded = false;

    // The parameters take the default record's values as the ones last seen before a
    // load (started by the scan) may write the record.
    createParameters();
    hostNotificationsOpen = tellsHostsFromAnyState();
    if (scanLibraryOnStart)
        scanLibrary (libraryFolders);
    startTimer (recordFollowIntervalMs);
}

CKSH::~CKSH()
{
    stopTimer();
    // Hosts close the window first; one that does not leaves us its editor, which
    // goes before anything it reads.
    if (auto* editor = getActiveEditor())
        delete editor;

    // Jobs that wait for the message thread give up, and completions posted to it
    // find the processor gone; then the pool is stopped before anything it uses.
    shuttingDown = true;
    aliveToken->store (false);
    {
        // Waits for a completion running on another thread to finish.
        const juce::ScopedLock lock (lifetime->lock);
        lifetime->alive = false;
    }
    missingSampleAnswered.signal();
    loaderPool.removeAllJobs (true, -1);
    libraryTaskPool.removeAllJobs (true, -1);

    if (settings != nullptr)
        settings->saveIfNeeded();
    settings.reset();
    instrument.setDelegate (nullptr);
    // Hand the process back to JUCE's own look-and-feel (and tell existing windows)
    // rather than leave it pointing at ours once we are gone.
    auto& desktop = juce::Desktop::getInstance();
    if (&desktop.getDefaultLookAndFeel() == &lookAndFeel)
        desktop.setDefaultLookAndFeel (nullptr);
}

// ------------------------------------------------------------------------------------
const juce::String CKSH::getName() const { return productName; }

void CKSH::prepareToPlay (double sampleRate, int)
{
    instrument.setSampleRate ((float) sampleRate);
    openHostNotifications();
}

void CKSH::releaseResources()
{
    closeHostNotifications();
}

double CKSH::getTailLengthSeconds() const { return 0.0; }
bool CKSH::acceptsMidi() const { return true; }
bool CKSH::producesMidi() const { return false; }
bool CKSH::hasEditor() const { return true; }

juce::AudioProcessorEditor* CKSH::createEditor() { return new CKSHGUI (*this); }

void CKSH::reset()
{
    // Hosts call this on their audio thread or with processing stopped: either way no
    // block runs alongside, so it acts as the audio thread.
    const kse::ScopedThreadRole audioRole (kse::ThreadRole::audio);
    instrument.releaseVoices (false, false);
}

bool CKSH::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
}


// ------------------------------------------------------------------------------------
void CKSH::attachEditor (CKSHGUI* editor)
{
    const juce::SpinLock::ScopedLockType lock (editorLock);
    attachedEditor = editor;
    // Nothing mirrored for an earlier editor reaches this one. The audio thread
    // writes the slots only while it holds this lock, so the reset is safe here.
    mirroredMidiFifo.reset();
}

bool CKSH::takeMirroredMidi (juce::MidiMessage& message)
{
    const auto scope = mirroredMidiFifo.read (1);
    if (scope.blockSize1 + scope.blockSize2 < 1)
        return false;
    const auto& slot = mirroredMidi[(size_t) (scope.blockSize1 > 0 ? scope.startIndex1 : scope.startIndex2)];
    message = juce::MidiMessage (slot.bytes, slot.size);
    return true;
}

void CKSH::detachEditor (CKSHGUI* editor)
{
    // Waits for a block that is mirroring MIDI to this editor to finish with it.
    const juce::SpinLock::ScopedLockType lock (editorLock);
    if (attachedEditor == editor)
        attachedEditor = nullptr;
}

void CKSH::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const kse::ScopedThreadRole audioRole (kse::ThreadRole::audio);
    juce::ScopedNoDenormals noDenormals;
    const bool realtime = ! isNonRealtime();
    // Note times follow the rendered samples rather than the wall clock, in real time
    // too: a host does not always say when it renders faster than real time (Ardour's
    // VST2 export does not), and a release trigger's level must not depend on how fast
    // a bounce ran. Played live, the rendered samples keep pace with the wall clock.
    instrument.setRenderedTimeClock (true);
    // What other threads queued (the loader's controller resets, the editor's notes)
    // came before this block's MIDI, so it goes into the event ring first.
    instrument.drainPostedEvents();

    {
        // The editor stays alive while we hold this lock; we never wait for it.
        const juce::SpinLock::ScopedTryLockType editorGuard (editorLock);
        CKSHGUI* editor = editorGuard.isLocked() ? attachedEditor : nullptr;
        const bool mirror = realtime && editor != nullptr && editor->isVisibleForMirroring();

        // The events of one sample reach the engine in the order a player means them,
        // whatever order the host's plug-in format hands them over in: notes released,
        // then controllers and program changes, then notes struck. (A VST3 host hands
        // controllers over as parameter changes, which its wrapper puts before the notes
        // of the same sample; LV2 and VST2 hosts keep the sequence's order. A pedal
        // pressed on the sample where a note ends must not catch that note.)
        const auto placeWithinSample = [] (const juce::MidiMessageMetadata& m)
        {
            const int type = m.data[0] & 0xF0;
            if (type == 0x80 || (type == 0x90 && (m.numBytes < 3 || m.data[2] == 0)))
                return 0;
            return type == 0x90 ? 2 : 1;
        };
        for (auto sampleStart = midi.cbegin(); sampleStart != midi.cend();)
        {
            auto sampleEnd = sampleStart;
            while (sampleEnd != midi.cend() && (*sampleEnd).samplePosition == (*sampleStart).samplePosition)
                ++sampleEnd;
            for (int place = 0; place < 3; ++place)
                for (auto event = sampleStart; event != sampleEnd; ++event)
                {
                    const auto metadata = *event;
                    if (metadata.numBytes > 3 || metadata.numBytes < 1 || placeWithinSample (metadata) != place)
                        continue;
                    const juce::uint8* bytes = metadata.data;
                    const int type = bytes[0] & 0xF0;
                    const juce::uint8 data1 = metadata.numBytes > 1 ? bytes[1] : 0;
                    const juce::uint8 data2 = metadata.numBytes > 2 ? bytes[2] : 0;

                    if (mirror && (type == 0x90 || type == 0x80 || type == 0xE0 || type == 0xB0))
                    {
                        const auto scope = mirroredMidiFifo.write (1);
                        if (scope.blockSize1 + scope.blockSize2 > 0)
                        {
                            auto& slot = mirroredMidi[(size_t) (scope.blockSize1 > 0 ? scope.startIndex1 : scope.startIndex2)];
                            std::copy (bytes, bytes + metadata.numBytes, slot.bytes);
                            slot.size = metadata.numBytes;
                        }
                    }

                    // A learned controller (or any, while learning) moves its setting
                    // on the message thread and no longer reaches the engine.
                    if (type == 0xB0 && midiLearn.takeFromAudio (data1, data2))
                        continue;

                    instrument.pushMidiEvent ((juce::uint8) type, (juce::uint8) (bytes[0] & 0x0F), data1, data2,
                                              std::max (0, metadata.samplePosition));
                }
            sampleStart = sampleEnd;
        }
    }
    midi.clear();

    if (auto* head = getPlayHead())
    {
        if (const auto position = head->getPosition())
        {
            const double bpm = position->getBpm().orFallback (120.0);
            const auto signature = position->getTimeSignature();
            const int denominator = signature.hasValue() ? signature->denominator : 4;
            instrument.setTempo ((float) bpm, denominator);
        }
    }

    // An offline bounce runs faster than the disk: before each block the engine thread
    // gets to write every stream half asked for so far, so the bounce never plays a
    // stale half. Bounded, so a stuck disk cannot hang the host.
    if (! realtime)
    {
        constexpr int offlineStreamWaitMs = 5000;
        instrument.waitForStreaming (offlineStreamWaitMs);
    }

    buffer.setNotClear();
    instrument.renderBlock (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), buffer.getNumSamples());

    if (realtime)
        updatePeaks (buffer);
}

void CKSH::updatePeaks (const juce::AudioBuffer<float>& buffer)
{
    const int channels = std::min (buffer.getNumChannels(), kse::config::maxOutputChannels);
    float largest[2] = { 0.0f, 0.0f };
    for (int c = 0; c < channels; ++c)
    {
        const float peak = buffer.getMagnitude (c, 0, buffer.getNumSamples());
        largest[c & 1] = std::max (largest[c & 1], peak);
        if (peak > outputPeaks[(size_t) c].load (std::memory_order_relaxed))
            outputPeaks[(size_t) c].store (peak, std::memory_order_relaxed);
    }
    for (int side = 0; side < 2; ++side)
    {
        auto& entry = outputPeaks[(size_t) (kse::config::maxOutputChannels + side)];
        if (largest[side] > entry.load (std::memory_order_relaxed))
            entry.store (largest[side], std::memory_order_relaxed);
    }
}

// ------------------------------------------------------------------------------------
// KSEDelegate
// A load is never cancelled from here, except when the processor is going away.
bool CKSH::loadProgress (float progress, const std::string&, const std::string&)
{
    // The overlay's bar follows; the editor posts the value to its message thread.
    {
        const juce::SpinLock::ScopedTryLockType guard (editorLock);
        if (guard.isLocked() && attachedEditor != nullptr)
            attachedEditor->setLoadingProgress (progress);
    }
    return ! shuttingDown.load();
}
bool CKSH::reservedQuery() { return true; }
void CKSH::groupsChanged()
{
    // The open editor brings its controls in line asynchronously; never waits.
    triggerEditorRefresh();
}
void CKSH::settingsChanged() { groupsChanged(); }
void CKSH::reservedNotify() {}

// createParameters and triggerEditorRefresh: CKSHParameters.cpp.

// ------------------------------------------------------------------------------------
// The factory the plug-in wrappers call.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    kse::raiseOpenFilesLimit (kse::config::openFilesLimit);
    return new CKSH();
}
