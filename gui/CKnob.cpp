/*
 * Three image-driven controls for the player panel. CKnob shows one frame of a filmstrip picture,
 * picked from its slider value. RFader draws a handle picture along its length at a 0..1 value and
 * reports changes to its delegate. CPlayerKeyboard stretches its keys to fill its width and can
 * label the C keys. Both picture controls treat an image whose "2x" property is true as drawn at
 * double resolution, halving its pixel sizes for layout.
 */
#include "CKnob.h"

#include <cmath>

// Images with no property set, or without the "2x" key, count as single resolution.
bool isDoubleResolution (const juce::Image& picture)
{
    if (auto* properties = picture.getProperties())
        return (bool) properties->getWithDefault ("2x", false);
    return false;
}

// ------------------------------------------------------------------------------------
CKnob::CKnob() = default;
CKnob::~CKnob() = default;

void CKnob::setImage (const juce::Image& picture)
{
    doubleResolution = isDoubleResolution (picture);
    image = picture;
    if (!image.isValid())
    {
        frameCount = 0;
        return;
    }

    // The strip runs along the longer side. For example, a 640 x 64 image gives 10 horizontal
    // frames of 64 pixels, or 32 at 2x. Integer division drops a partial trailing frame, and a
    // square image takes the vertical branch with one frame.
    const int s = doubleResolution ? 2 : 1;
    const int w = image.getWidth(), h = image.getHeight();
    int frameSize;
    if (w > h)
    {
        frameCount = w / h;
        vertical = false;
        frameSize = h / s;
    }
    else
    {
        frameCount = h / w;
        vertical = true;
        frameSize = w / s;
    }
    frameWidth = frameHeight = frameSize;
    setSize (frameWidth, frameHeight);
}

// Counts below 1 are ignored, and the orientation set by the last setImage is kept. For example,
// 64 x 1280 at 2x with n = 20 gives 32 x 32 frames.
void CKnob::setFrameCount (int n)
{
    if (n < 1)
        return;

    frameCount = n;
    // 64-bit products: a layout may announce absurd counts; frames then shrink to 0.
    const juce::int64 s = doubleResolution ? 2 : 1;
    const juce::int64 w = image.isValid() ? image.getWidth() : 0;
    const juce::int64 h = image.isValid() ? image.getHeight() : 0;
    if (vertical)
    {
        frameWidth = (int) (w / s);
        frameHeight = (int) (h / (s * n));
    }
    else
    {
        frameHeight = (int) (h / s);
        frameWidth = (int) (w / (s * n));
    }
    setSize (frameWidth, frameHeight);
    repaint();
}

// For example, with maximum 1 and 10 frames, p = 0.5 gives round(5) = 5, then 4. p = 0 stays 0 and
// p = 1 gives 9, so the frames 0..9 are reached.
int CKnob::frameIndex()
{
    if (frameCount < 1)
        return 0;
    const double p = valueToProportionOfLength (getValue());
    const double maximum = getMaximum();
    int c = maximum > 0.0 ? (int) std::round (p / (maximum / frameCount)) : 0;
    if (c > 0)
        --c;
    return juce::jlimit (0, frameCount - 1, c);
}

void CKnob::paint (juce::Graphics& g)
{
    if (!image.isValid())
    {
        // With no picture, a flat grey square stands in for the knob.
        g.fillAll (juce::Colour (0xffd3d3d3u));
        return;
    }
    if (frameWidth <= 0 || frameHeight <= 0)
        return;

    // The source rectangle is in image pixels, s times the frame size, and is scaled down into the
    // frame. The offset is multiplied in 64 bits before the cast.
    const int s = doubleResolution ? 2 : 1;
    const int sw = s * frameWidth, sh = s * frameHeight;
    const int c = frameIndex();
    const int sx = vertical ? 0 : (int) ((juce::int64) c * sw);
    const int sy = vertical ? (int) ((juce::int64) c * sh) : 0;
    g.setImageResamplingQuality (juce::Graphics::highResamplingQuality);
    g.drawImage (image, 0, 0, frameWidth, frameHeight, sx, sy, sw, sh);
}

// ------------------------------------------------------------------------------------
RFader::RFader() = default;
RFader::~RFader() = default;

void RFader::setImage (const juce::Image& picture)
{
    doubleResolution = isDoubleResolution (picture);
    image = picture;
    repaint();
}

void RFader::setVertical (bool shouldBeVertical)
{
    vertical = shouldBeVertical;
    repaint();
}

// The handle's layout size is the whole picture, halved at 2x.
juce::Point<int> RFader::handleSize() const
{
    if (!image.isValid())
        return {};
    const int s = doubleResolution ? 2 : 1;
    return {image.getWidth() / s, image.getHeight() / s};
}

int RFader::travel() const
{
    const auto size = handleSize();
    return vertical ? getHeight() - size.y : getWidth() - size.x;
}

// Vertical faders put value 1 at the top. For example, height 200 with a 20-pixel handle gives
// travel 180, and value 0.25 gives position 135.
int RFader::handlePosition() const
{
    const float distance = (float) travel();
    return vertical ? (int) (distance * (1.0f - value)) : (int) (distance * value);
}

juce::Rectangle<int> RFader::handleBounds() const
{
    const auto size = handleSize();
    return vertical ? juce::Rectangle<int> (0, handlePosition(), size.x, size.y)
                    : juce::Rectangle<int> (handlePosition(), 0, size.x, size.y);
}

float RFader::valueForPosition (int position) const
{
    // A handle as long as the fader cannot move: every position keeps the value.
    const int distance = travel();
    if (distance <= 0)
        return value;
    // Positions outside the travel are not clamped here; setValue clamps the result to 0..1.
    const float q = (float) position / (float) distance;
    return vertical ? 1.0f - q : q;
}

// Non-finite values are dropped, and an unchanged value neither repaints nor notifies.
void RFader::setValue (float newValue, bool finished, bool notify)
{
    if (!std::isfinite (newValue))
        return;
    newValue = juce::jlimit (0.0f, 1.0f, newValue);
    if (newValue == value)
        return;
    value = newValue;
    repaint();
    if (delegate != nullptr && notify)
        delegate->faderValueChanged (this, finished);
}

void RFader::changeValueFromUser (float newValue)
{
    setValue (newValue, true, true);
}

// Only a press on the handle starts a drag. grabPosition stores the handle's edge, so dragging
// moves it by the pointer's offset instead of jumping to the pointer.
void RFader::mouseDown (const juce::MouseEvent& e)
{
    const int press = juce::roundToInt (vertical ? e.position.y : e.position.x);
    const int edge = handlePosition();
    const auto size = handleSize();
    const int length = vertical ? size.y : size.x;
    if (edge <= press && press <= edge + length)
    {
        grabPosition = edge;
        dragging = true;
    }
}

void RFader::mouseDrag (const juce::MouseEvent& e)
{
    if (!dragging)
        return;
    const auto offset = e.position - e.mouseDownPosition;
    const int distance = juce::roundToInt (vertical ? offset.y : offset.x);
    setValue (valueForPosition (grabPosition + distance), false, true);
}

void RFader::mouseUp (const juce::MouseEvent& e)
{
    // A click off the handle moves the handle's leading edge to the click and reports it as
    // finished.
    if (!dragging)
        changeValueFromUser (valueForPosition (vertical ? e.getPosition().y : e.getPosition().x));
    dragging = false;
}

void RFader::mouseDoubleClick (const juce::MouseEvent&)
{
    changeValueFromUser (defaultValue);
}

void RFader::mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails& wheel)
{
    // A horizontal fader prefers the sideways wheel delta when it is non-negligible. The raw delta
    // is added to the 0..1 value.
    float delta = wheel.deltaY;
    if (!vertical && std::abs (wheel.deltaX) > 0.001f)
        delta = wheel.deltaX;
    changeValueFromUser (value + delta);
}

void RFader::paint (juce::Graphics& g)
{
    auto* parent = getParentComponent();
    // The handle is hidden while this fader or its parent is disabled.
    if (!image.isValid() || !isEnabled() || (parent != nullptr && !parent->isEnabled()))
        return;
    const auto handle = handleBounds();
    g.setImageResamplingQuality (juce::Graphics::highResamplingQuality);
    g.drawImage (image, handle.getX(), handle.getY(), handle.getWidth(), handle.getHeight(),
                 0, 0, image.getWidth(), image.getHeight());
}

// ------------------------------------------------------------------------------------
CPlayerKeyboard::CPlayerKeyboard (juce::MidiKeyboardState& keyboardState)
    : juce::MidiKeyboardComponent (keyboardState, juce::KeyboardComponentBase::horizontalKeyboard)
{
}

CPlayerKeyboard::~CPlayerKeyboard() = default;

void CPlayerKeyboard::setShowOctaveLabels (bool shouldShow)
{
    showOctaveLabels = shouldShow;
    repaint();
}

int CPlayerKeyboard::countWhiteKeys() const
{
    int count = 0;
    for (int note = getRangeStart(); note <= getRangeEnd(); ++note)
        if (!juce::MidiMessage::isMidiNoteBlack (note))
            ++count;
    return count;
}

void CPlayerKeyboard::resized()
{
    juce::MidiKeyboardComponent::resized();
    if (getWidth() < 1)
        return;
    const int whiteKeys = countWhiteKeys();
    if (whiteKeys < 1)
        return;
    // The white keys of the range share the width evenly, so the range fills the component
    // exactly.
    const float width = (float) getWidth() / (float) whiteKeys;
    if (width > 0.0f)
        setKeyWidth (width);
}

juce::String CPlayerKeyboard::getWhiteNoteText (int midiNoteNumber)
{
    // Only C keys (multiples of 12) get a label, and only when labels are on. The label is
    // numbered from the keyboard's middle-C octave setting.
    if (!showOctaveLabels || midiNoteNumber % 12 != 0)
        return {};
    return juce::MidiMessage::getMidiNoteName (midiNoteNumber, true, true, getOctaveForMiddleC());
}
