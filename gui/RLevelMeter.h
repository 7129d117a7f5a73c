#pragma once
// Picture-based output meters. A meter holds a level in decibels that the editor only
// ever raises (instant attack, from the output peaks every 50 ms) and that one shared
// timer lowers by 1 dB every 50 ms, so all meters fall at 20 dB per second.

#include <JuceHeader.h>

// A bar (vertical from the bottom when the picture is at least as tall as wide,
// otherwise horizontal from the left) or a lamp drawn from a picture of the fully lit
// meter.
class RLevelMeter : public juce::Component
{
public:
    explicit RLevelMeter (const juce::Image& picture);
    ~RLevelMeter() override;

    void setImage (const juce::Image& picture);
    void setLevel (float dB);
    void setLevelLinear (float peak);
    void setLowerBound (float dB);
    void setUpperBound (float dB);
    void setLamp (bool shouldBeLamp);
    void decayStep();

    float getLevel() const noexcept { return level; }
    float getLowerBound() const noexcept { return lowerBound; }
    float getUpperBound() const noexcept { return upperBound; }
    bool isLamp() const noexcept { return lamp; }
    bool isHorizontal() const noexcept { return horizontal; }
    const juce::Image& getImage() const noexcept { return image; }

    // What paint shows: the lit fraction of a bar and the opacity of a lamp.
    float filledFraction() const;
    float lampOpacity() const;

    void paint (juce::Graphics&) override;

protected:
    int scale() const noexcept { return doubleResolution ? 2 : 1; }

    juce::Image image;
    bool lamp = false;
    float lowerBound = -30.0f;
    float upperBound = 0.0f;
    float level = -100.0f;
    bool horizontal = false;
    bool doubleResolution = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RLevelMeter)
};

// Shows one frame of a strip of equal frames stacked top to bottom; frame 0 (at the
// top) is the lower bound, the last frame 0 dB.
class RVUMeter : public RLevelMeter
{
public:
    explicit RVUMeter (const juce::Image& picture);
    ~RVUMeter() override;

    void setFrameCount (int n);
    int getFrameCount() const noexcept { return frames; }

    // The frame paint shows for the current level, and its top in picture pixels.
    int frameIndex() const;
    int frameOffset() const;

    void paint (juce::Graphics&) override;

private:
    int frames = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RVUMeter)
};

// The one timer of the process that lets every meter fall back.
class RLevelMeterDriver : private juce::Timer, public juce::DeletedAtShutdown
{
public:
    RLevelMeterDriver() = default;
    ~RLevelMeterDriver() override;

    static constexpr int intervalMs = 50;

    void addMeter (RLevelMeter* meter);
    void removeMeter (RLevelMeter* meter);
    int getNumMeters() const;
    bool isRunning() const { return isTimerRunning(); }

    // One fall of every registered meter (what the timer does every 50 ms).
    void timerCallback() override;

    JUCE_DECLARE_SINGLETON (RLevelMeterDriver, false)

private:
    juce::CriticalSection lock;
    juce::Array<RLevelMeter*> meters;

    JUCE_DECLARE_NON_COPYABLE (RLevelMeterDriver)
};
