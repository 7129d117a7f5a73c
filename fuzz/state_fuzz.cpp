// Fuzz target: the plug-in state block, as a host hands it back. The block goes to
// CKSH::setStateInformation, the load or state job it starts is waited for, and a
// few blocks with notes, a controller and the pitch wheel are rendered; then the
// state is saved again. Before every input the fixture's own state is restored, so
// each input starts from the same instrument settings.
//
// A block's path names a file to load. Every path is read as a name inside the
// target's private folder, where only the fixture instrument and its sample lie: the
// seeds name the fixture ("fixture.kse", restored without a reload), and any other
// name is a missing instrument (a failed load, then a reload of the fixture).
#include "FuzzCommon.h"
#include "StateFixture.h"

#include <JuceHeader.h>

#include "CKSH.h"

#include <cmath>
#include <cstdlib>
#include <memory>

namespace
{
struct Session
{
    juce::ScopedJuceInitialiser_GUI gui;
    std::unique_ptr<CKSH> processor;
    juce::MemoryBlock pristine;
    juce::AudioBuffer<float> buffer;

    Session()
    {
        const auto& folder = fuzz::folder();
        // The settings file goes to the private folder, not the user's home.
        setenv ("HOME", folder.c_str(), 1);
        if (!fuzz::writeStateFixture (folder))
            std::abort();
        processor = std::make_unique<CKSH>();
        processor->showLoadFailure = [] (const juce::String&) {};
        processor->chooseFolder = [] (const juce::String&, const juce::String&) { return juce::String(); };
        processor->setRateAndBufferSizeDetails (44100.0, 256);
        processor->prepareToPlay (44100.0, 256);
        buffer.setSize (processor->getTotalNumOutputChannels(), 256);

        const auto path = juce::String (folder) + "/" + fuzz::stateFixtureName();
        processor->loadInstrument (-1, path, {}, false);
        if (!processor->waitForLoads (60000) || !processor->loadSucceeded.load())
            std::abort();
        processor->getStateInformation (pristine);
    }
};

Session& session()
{
    // Kept to the end of the process (JUCE's singletons outlive the processor).
    static auto* own = new Session();
    return *own;
}

// waitForLoads with a shorter grace for the completion on the message thread (it
// gives 20 ms, which would bound the fuzzer at a few dozen runs a second).
void settle (CKSH& processor)
{
    const auto deadline = juce::Time::getMillisecondCounter() + 60000;
    auto* messages = juce::MessageManager::getInstance();
    while ((processor.loaderPool.getNumJobs() > 0 || processor.isLoading.load())
           && juce::Time::getMillisecondCounter() < deadline)
        messages->runDispatchLoopUntil (1);
    messages->runDispatchLoopUntil (1);
}

void render (CKSH& processor, juce::AudioBuffer<float>& buffer)
{
    processor.reset();
    for (int block = 0; block < 4; ++block)
    {
        juce::MidiBuffer midi;
        if (block == 0)
        {
            midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
            midi.addEvent (juce::MidiMessage::noteOn (1, 67, (juce::uint8) 30), 17);
            midi.addEvent (juce::MidiMessage::controllerEvent (1, 1, 90), 40);
        }
        if (block == 1)
            midi.addEvent (juce::MidiMessage::pitchWheel (1, 12000), 3);
        if (block == 2)
            midi.addEvent (juce::MidiMessage::noteOff (1, 60), 100);
        buffer.clear();
        processor.processBlock (buffer, midi);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    auto& own = session();
    auto& processor = *own.processor;

    processor.setStateInformation (own.pristine.getData(), (int) own.pristine.getSize());
    settle (processor);

    juce::MemoryBlock block;
    const auto* nul = static_cast<const uint8_t*> (std::memchr (data, 0, size));
    if (nul != nullptr && nul != data)
        block.append ((fuzz::folder() + "/").data(), fuzz::folder().size() + 1);
    block.append (data, size);
    processor.setStateInformation (block.getData(), (int) block.getSize());
    settle (processor);

    render (processor, own.buffer);
    juce::MemoryBlock saved;
    processor.getStateInformation (saved);
    return 0;
}
