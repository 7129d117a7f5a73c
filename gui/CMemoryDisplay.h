#pragma once
// A small label for the top right of the editor: the sample memory the loaded
// instrument holds (whole samples in memory, or the preloads when it streams) and what
// every instrument in the process holds together. Self-contained: it reads the
// instrument on its own timer, holding nothing the audio thread waits on. A click
// offers "Purge unused samples": the zones that have not played since the load give
// their samples back (memory mode; a streaming instrument holds its preloads only).

#include <JuceHeader.h>

#include <cstdint>

class KInstrument;

class CMemoryDisplay : public juce::Component, public juce::SettableTooltipClient, private juce::Timer
{
public:
    // The strip the editor gives it above the panel.
    static constexpr int stripHeight = 24;
    static constexpr int preferredWidth = 200;

    explicit CMemoryDisplay (KInstrument& instrument);
    ~CMemoryDisplay() override;

    struct Measure
    {
        int64_t instrumentBytes = 0;
        int zones = 0;
        bool streaming = false;
        int64_t processBytes = 0;
    };
    // The instrument's zones are read under its lock, only tried: false when the
    // engine or a load holds it (the last measure stays). [message]
    static bool measure (KInstrument& instrument, Measure& result);
    // "12.4 MB" and the like.
    static juce::String formatBytes (int64_t bytes);
    // The label's text: "Samples 12.4 MB (preloads) · all 30.1 MB".
    static juce::String textFor (const Measure& measure);

    // Measures now (the timer does it twice a second).
    void refresh();
    const juce::String& getText() const noexcept { return text; }

    void paint (juce::Graphics& g) override;
    void mouseDown (const juce::MouseEvent& event) override;
    // The menu's item: asks the engine to give back the samples of unplayed zones
    // (the label follows at its next measure).
    static constexpr const char* purgeItem = "Purge unused samples";
    void purgeUnusedSamples();
    // Whether the last measure found anything a purge could give back.
    bool canPurge() const noexcept { return lastMeasure.zones > 0 && ! lastMeasure.streaming; }

private:
    void timerCallback() override { refresh(); }

    KInstrument& instrument;
    juce::String text;
    Measure lastMeasure;
};
