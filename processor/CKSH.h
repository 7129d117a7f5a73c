#pragma once
// The host-facing audio processor: identity, buses, block processing, and the owner
// of the engine's instrument.

#include <JuceHeader.h>

#include "KInstrument.h"

#include <array>
#include <atomic>

class CKSHGUI;

// One incoming MIDI event mirrored to the editor (note on/off, controller, pitch
// wheel); its time stamp is the event's sample position within the block.
class CNoteButtonMessage : public juce::Message
{
public:
    explicit CNoteButtonMessage (const juce::MidiMessage& m) : midi (m) {}
    juce::MidiMessage midi;
};

class CKSH : public juce::AudioProcessor, public KSEDelegate
{
public:
    CKSH();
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
    // Triggers the open editor's asynchronous refresh, if it has one; never waits.
    void triggerEditorRefresh();

    // Peak levels since the editor last read them: channels 0..31, then the largest
    // left and right. The audio thread only raises them; the editor reads and clears.
    static constexpr int numPeaks = kse::config::maxOutputChannels + 2;
    std::array<std::atomic<float>, numPeaks>& getOutputPeaks() { return outputPeaks; }

    KInstrument instrument;
    juce::String vendorName;
    juce::String productName;
    juce::Array<juce::File> instrumentFiles;
    juce::HashMap<juce::String, juce::String> instrumentNames { 101 };
    juce::String currentInstrumentPath;
    int currentProgram = -1;
    juce::String requestedInstrumentPath;
    std::atomic<bool> isLoading { false };
    std::atomic<bool> loadSucceeded { false };
    juce::String missingSamplePath;
    std::unique_ptr<juce::PropertiesFile> settings;
    std::unique_ptr<juce::XmlElement> playerLayout;
    juce::Image playerImage;
    juce::LookAndFeel_V3 lookAndFeel;
    juce::String libraryFolders;
    std::array<std::atomic<float>, numPeaks> outputPeaks;
    juce::ThreadPool loaderPool;

    static BusesProperties makeBusesProperties();

private:
    void createParameters();
    void updatePeaks (const juce::AudioBuffer<float>& buffer);

    juce::SpinLock editorLock;
    CKSHGUI* attachedEditor = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CKSH)
};
