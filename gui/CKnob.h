#pragma once
// The panel's own controls: a knob drawn from a film strip, a fader whose handle is a
// picture, and an on-screen keyboard that always shows its whole note range.

#include <JuceHeader.h>

// Whether a layout picture is drawn at double resolution (two pixels per point).
bool isDoubleResolution (const juce::Image& picture);

// A rotary knob that shows one frame of a strip of pre-rendered frames. The strip
// runs top to bottom when the picture is at least as tall as it is wide, else left to
// right; frames are square unless the layout gives a frame count.
class CKnob : public juce::Slider
{
public:
    CKnob();
    ~CKnob() override;

    void setImage (const juce::Image& picture);
    void setFrameCount (int n);

    // The frame that the current value shows: the value's proportion times the frame
    // count, rounded, then one less so that the ends land on the first and last frame.
    int frameIndex();

    void paint (juce::Graphics&) override;

    juce::Image image;
    int frameCount = 0;
    int frameWidth = 0;
    int frameHeight = 0;
    bool vertical = true;
    bool doubleResolution = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CKnob)
};

class RFader;

// Told when the user moves a fader. `finished` is false while the handle is being
// dragged and true for a click beside the handle, a double-click or the wheel.
class RFaderDelegate
{
public:
    virtual ~RFaderDelegate() = default;
    virtual void faderValueChanged (RFader* fader, bool finished) = 0;
};

// A fader that draws only its handle picture; the track belongs to the panel's
// background. Value 1 puts the handle at the top (vertical) or right end (horizontal).
class RFader : public juce::Component, public juce::SettableTooltipClient
{
public:
    RFader();
    ~RFader() override;

    void setImage (const juce::Image& picture);
    void setValue (float newValue, bool finished, bool notify);
    float getValue() const noexcept { return value; }
    void setVertical (bool shouldBeVertical);
    bool isVertical() const noexcept { return vertical; }
    void setDelegate (RFaderDelegate* newDelegate) noexcept { delegate = newDelegate; }

    // Geometry: the handle's size in points, the distance it can travel, its top
    // (vertical) or left (horizontal) edge for a value, and the value for an edge.
    juce::Point<int> handleSize() const;
    int travel() const;
    int handlePosition() const;
    juce::Rectangle<int> handleBounds() const;
    float valueForPosition (int position) const;

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    void paint (juce::Graphics&) override;

    bool doubleResolution = false;
    juce::Image image;
    float value = 1.0f;
    int grabPosition = 0;
    bool dragging = false;
    bool vertical = true;
    float defaultValue = 1.0f;
    RFaderDelegate* delegate = nullptr;

private:
    void changeValueFromUser (float newValue);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RFader)
};

// A horizontal keyboard whose keys always share out its whole width over the
// available range, optionally labelled at every C.
class CPlayerKeyboard : public juce::MidiKeyboardComponent
{
public:
    explicit CPlayerKeyboard (juce::MidiKeyboardState& keyboardState);
    ~CPlayerKeyboard() override;

    void setShowOctaveLabels (bool shouldShow);
    bool getShowOctaveLabels() const noexcept { return showOctaveLabels; }

    // The number of white keys between the lowest and highest note of the range.
    int countWhiteKeys() const;

    void resized() override;
    juce::String getWhiteNoteText (int midiNoteNumber) override;

private:
    bool showOctaveLabels = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CPlayerKeyboard)
};
