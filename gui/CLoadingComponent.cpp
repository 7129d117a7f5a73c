/*
 * Draws the loading sheet's spinner and lays out the sheet. The spinner's paint works out the
 * petal geometry and path from the current size and fills the faint ring. Its timer runs only
 * while it is visible; each tick builds a petal from that same path and the next rotation. A tick
 * that comes before the first paint hands over an empty path, which draws nothing. The sheet
 * stacks the spinner, the label and the bar from the top down.
 */
#include "CLoadingComponent.h"

namespace
{
const juce::Colour ringColour = juce::Colours::darkgrey.withAlpha ((juce::uint8) 0x4c);
const juce::Colour highlightColour = juce::Colours::darkgrey.withAlpha ((juce::uint8) 0xcc);
constexpr float fullTurn = juce::MathConstants<float>::twoPi;
} // namespace

// ------------------------------------------------------------------------------------
CSpinner::ProgressPetal::ProgressPetal (const juce::Path& p, const juce::AffineTransform& t)
    : path (p)
    , transform (t)
{
    // The petal is only a picture: clicks pass through it to the component below.
    setInterceptsMouseClicks (false, false);
}

CSpinner::ProgressPetal::~ProgressPetal()
{
    // A petal of a hidden spinner just goes; a visible one leaves a fading picture.
    if (isShowing())
        juce::Desktop::getInstance().getAnimator().animateComponent (this, getBounds(), 0.0f, 500, true, 1.0, 1.0);
    setVisible (false);
}

void CSpinner::ProgressPetal::paint (juce::Graphics& g)
{
    // Nothing to draw when the petal is clipped away, or when it was built before the spinner's
    // first paint and so got an empty path.
    if (g.getClipBounds().isEmpty() || path.isEmpty())
        return;
    g.setColour (highlightColour);
    g.fillPath (path, transform);
}

// ------------------------------------------------------------------------------------
CSpinner::CSpinner()
{
    // The fractions accumulate in single precision, as the ring has always been
    // laid out; the thirteenth entry (0.9996) is only reached by the running petal.
    float sum = 0.0f;
    // angles[i] ends up as i × 0.0833 turns: 0, 0.0833, 0.1666 and so on.
    for (auto& angle : angles)
    {
        angle = sum;
        sum += 0.0833f;
    }
    setBufferedToImage (true);
    setInterceptsMouseClicks (false, false);
}

CSpinner::~CSpinner()
{
    // Fading proxies belong to the desktop's animator, which deletes them itself.
    stopTimer();
}

juce::Point<float> CSpinner::pivot() const
{
    const auto& p = petalGeometry;
    // For a 50 × 50 spinner the petal is about 4.5 wide and 13.2 long, with its top at 36.8, which
    // puts the pivot near (25, 24.9), close to the centre.
    return {p.left + p.width * 0.5f, p.top - p.length / 1.1f};
}

juce::AffineTransform CSpinner::petalTransform (int index) const
{
    const auto centre = pivot();
    // An out-of-range index is clamped to 0..12, so every call rotates by one of the stored
    // angles.
    return juce::AffineTransform::rotation (angles[(size_t) juce::jlimit (0, numAngles - 1, index)] * fullTurn,
                                            centre.x, centre.y);
}

void CSpinner::paint (juce::Graphics& g)
{
    const float w = (float) getWidth(), h = (float) getHeight();
    auto& p = petalGeometry;
    // The geometry follows the current size and is kept for the timer, whose petals reuse
    // petalPath and this pivot.
    p.width = w / 11.0f;
    p.length = h / 3.8f;
    p.left = w * 0.5f - p.width * 0.5f;
    p.top = h - p.length;

    petalPath.clear();
    const float corner = h / 40.0f;
    petalPath.addRoundedRectangle (p.left, p.top, p.width, p.length, corner, corner, true, true, true, true);

    g.setColour (ringColour);
    for (int i = 0; i < numPetals; ++i)
        g.fillPath (petalPath, petalTransform (i));
}

void CSpinner::visibilityChanged()
{
    if (isVisible())
        startTimer (tickMs);
    else
        stopTimer();
}

void CSpinner::timerCallback()
{
    // The index runs 1..12 and then wraps to 1. Index 12 takes the thirteenth angle, just short of
    // a full turn, which lands where petal 0 sits.
    petalIndex = petalIndex < numPetals ? petalIndex + 1 : 1;

    auto* petal = new ProgressPetal (petalPath, petalTransform (petalIndex));
    petal->setVisible (true);
    addAndMakeVisible (petal);
    petal->setBounds (getLocalBounds());
    // The petal exists only long enough to be added and sized. Deleting it at once sends its
    // picture to the animator through the destructor.
    delete petal;
}

// ------------------------------------------------------------------------------------
CLoadingComponent::CLoadingComponent()
{
    setOpaque (false);
    statusLabel.setJustificationType (juce::Justification (36));
    addAndMakeVisible (progressBar);
    addAndMakeVisible (statusLabel);
    addAndMakeVisible (spinner);
}

CLoadingComponent::~CLoadingComponent() = default;

void CLoadingComponent::resized()
{
    const int w = getWidth(), h = getHeight();
    // For a 400-pixel-high sheet: spinner at y 137–187, label 197–247, bar 257–282. The bar keeps
    // a 50-pixel margin at each side.
    spinner.setBounds ((w - 50) / 2, (h - 125) / 2, 50, 50);
    statusLabel.setBounds (0, spinner.getBottom() + 10, w, 50);
    progressBar.setBounds (50, statusLabel.getBottom() + 10, w - 100, 25);
}

void CLoadingComponent::paint (juce::Graphics& g)
{
    g.fillAll (colour);
}
