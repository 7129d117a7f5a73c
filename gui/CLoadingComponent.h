#pragma once
// The sheet that covers the editor while an instrument loads: a busy spinner, the
// text "Please wait..." and a progress bar that the loader feeds.

#include <JuceHeader.h>

#include <array>

// A ring of twelve faint petals with one highlighted petal running round it every
// 75 ms. The ring itself is painted once into the component's cached image; each
// tick only adds a short-lived petal whose picture the desktop animator fades out,
// which leaves a trail of about seven fading petals behind the highlight.
class CSpinner : public juce::Component, private juce::Timer
{
public:
    static constexpr int numAngles = 13;
    static constexpr int numPetals = 12;
    static constexpr int tickMs = 75;

    // One highlighted petal: alive for one tick only; its destructor hands its last
    // picture to the component animator, which fades it out through a proxy.
    class ProgressPetal : public juce::Component
    {
    public:
        ProgressPetal (const juce::Path& path, const juce::AffineTransform& transform);
        ~ProgressPetal() override;
        void paint (juce::Graphics&) override;

        juce::Path path;
        juce::AffineTransform transform;
    };

    struct PetalGeometry
    {
        float width = 0.0f, length = 0.0f, left = 0.0f, top = 0.0f;
    };

    CSpinner();
    ~CSpinner() override;

    void paint (juce::Graphics&) override;
    void visibilityChanged() override;
    void timerCallback() override;

    // The rotation of petal number `index` (0..12) about the ring's pivot.
    juce::AffineTransform petalTransform (int index) const;
    juce::Point<float> pivot() const;

    int petalIndex = 0;
    PetalGeometry petalGeometry;
    juce::Path petalPath;
    std::array<float, numAngles> angles{};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CSpinner)
};

using ProgressPetal = CSpinner::ProgressPetal;

class CLoadingComponent : public juce::Component
{
public:
    CLoadingComponent();
    ~CLoadingComponent() override;

    void resized() override;
    void paint (juce::Graphics&) override;

    // Negative shows the bar's busy animation; the loader sets 0..1.
    double progress = -1.0;
    juce::ProgressBar progressBar{progress};
    juce::Label statusLabel{"Hint", "Please wait..."};
    CSpinner spinner;
    juce::Colour colour{0xffd3d3d3u};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CLoadingComponent)
};
