#pragma once
// The plug-in's editor window. It shows the instrument's player panel; until the
// panel exists it shows the instrument's name on a plain window of 600 x 250.

#include <JuceHeader.h>

class CKSH;

class CKSHGUI : public juce::AudioProcessorEditor, public juce::MessageListener
{
public:
    explicit CKSHGUI (CKSH& owner);
    ~CKSHGUI() override;

    void paint (juce::Graphics&) override;
    void handleMessage (const juce::Message&) override;

    // Load notifications from the processor, on the message thread.
    void loadStarted (juce::Colour instrumentColour);
    void instrumentLoaded();
    void loadFailed();

    // The on-screen keyboard's state; the processor mirrors incoming notes onto it.
    juce::MidiKeyboardState keyboardState;

private:
    CKSH& processor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CKSHGUI)
};
