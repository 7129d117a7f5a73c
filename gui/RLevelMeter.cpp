/*
 * Level meters that draw a filled share of a picture, a lamp that fades with the level, and VU
 * meters that pick one frame of a film strip, all driven by one shared timer. Each meter registers
 * with the driver singleton when built and leaves it when destroyed. The driver's timer calls
 * decayStep on every registered meter, so a level set by setLevel falls back by one dB each tick
 * until it passes the lower bound.
 */
#include "RLevelMeter.h"
#include "CKnob.h"

#include <cmath>

RLevelMeter::RLevelMeter (const juce::Image& picture)
{
    setImage (picture);
    setLevel (0.0f);
    setOpaque (false);
    setInterceptsMouseClicks (false, false);
    RLevelMeterDriver::getInstance()->addMeter (this);
}

RLevelMeter::~RLevelMeter()
{
    if (auto* driver = RLevelMeterDriver::getInstanceWithoutCreating())
        driver->removeMeter (this);
}

void RLevelMeter::setImage (const juce::Image& picture)
{
    image = picture;
    doubleResolution = isDoubleResolution (picture);
    const int s = scale();
    const int w = image.isValid() ? image.getWidth() : 0;
    const int h = image.isValid() ? image.getHeight() : 0;
    // The meter's size is the picture's size divided by scale(); a picture wider than tall fills
    // from the left, otherwise from the bottom.
    setSize (w / s, h / s);
    horizontal = h < w;
    repaint();
}

void RLevelMeter::setLevel (float dB)
{
    // Levels only rise here; falling is left to decayStep, so peaks hold until the timer lowers
    // them. NaN and infinities are ignored.
    if (dB > level && std::isfinite (dB))
    {
        level = dB;
        repaint();
    }
}

void RLevelMeter::setLevelLinear (float peak)
{
    // A peak of 0.1 gives -20 dB; zero or negative peaks, and peaks below -100 dB, give -100 dB.
    const float dB = peak > 0.0f ? std::max (-100.0f, 20.0f * std::log10 (peak)) : -100.0f;
    setLevel (dB);
}

void RLevelMeter::setLowerBound (float dB)
{
    lowerBound = dB;
    repaint();
}

void RLevelMeter::setUpperBound (float dB)
{
    if (upperBound > lowerBound)
    {
        upperBound = dB;
        repaint();
    }
}

void RLevelMeter::setLamp (bool shouldBeLamp)
{
    lamp = shouldBeLamp;
    repaint();
}

void RLevelMeter::decayStep()
{
    // Stops once the level drops below the lower bound, so an idle meter stops repainting.
    if (level >= lowerBound)
    {
        level -= 1.0f;
        repaint();
    }
}

float RLevelMeter::filledFraction() const
{
    // With bounds -60 and 0 and a level of -15: above is 45, range is -60, and the fraction is
    // 0.75.
    const float above = std::max (0.0f, level - lowerBound);
    const float range = lowerBound - upperBound;
    if (range == 0.0f)
        return above > 0.0f ? 1.0f : 0.0f;
    return std::min (1.0f, std::abs (above / range));
}

float RLevelMeter::lampOpacity() const
{
    if (lowerBound == 0.0f)
        return level >= 0.0f ? 1.0f : 0.0f;
    // With a lower bound of -60, a level of -15 gives an opacity of 0.75, a level of 0 gives 1,
    // and -60 or below gives 0.
    return 1.0f - std::min (1.0f, std::abs (level / lowerBound));
}

void RLevelMeter::paint (juce::Graphics& g)
{
    if (!image.isValid())
        return;
    const int s = scale();
    const int W = image.getWidth(), H = image.getHeight();

    if (lamp)
    {
        // Drawn into the meter's own size, so a double-resolution lamp shows whole.
        g.setOpacity (lampOpacity());
        g.drawImage (image, 0, 0, W / s, H / s, 0, 0, W, H);
        return;
    }

    const float f = filledFraction();
    if (horizontal)
    {
        // Source rectangles are scaled back up by s, so only the filled part of the
        // full-resolution picture is drawn.
        const int w = (int) ((float) W * f / (float) s);
        if (w > 0)
            g.drawImage (image, 0, 0, w, H / s, 0, 0, s * w, H);
    }
    else
    {
        const int h = (int) ((float) H * f / (float) s);
        if (h > 0)
            g.drawImage (image, 0, H / s - h, W / s, h, 0, (H / s - h) * s, W, s * h);
    }
}

// ------------------------------------------------------------------------------------
RVUMeter::RVUMeter (const juce::Image& picture)
    : RLevelMeter (picture)
{
    const int w = image.isValid() ? image.getWidth() : 0;
    // Frames are assumed square: a 100-wide, 1000-high strip holds 10 frames.
    frames = w > 0 ? image.getHeight() / w : 0;
    lowerBound = -20.0f;
}

RVUMeter::~RVUMeter() = default;

void RVUMeter::setFrameCount (int n)
{
    if (n < 2)
        return;
    frames = n;
    const juce::int64 s = scale();
    const juce::int64 w = image.isValid() ? image.getWidth() : 0;
    const juce::int64 h = image.isValid() ? image.getHeight() : 0;
    // 64-bit arithmetic keeps s * n from overflowing for large frame counts.
    setSize ((int) (w / s), (int) (h / (s * n)));
    repaint();
}

int RVUMeter::frameOffset() const
{
    if (!image.isValid() || frames < 1)
        return 0;
    const int H = image.getHeight();
    const int d = H / frames;
    if (d < 1)
        return 0;
    const float range = lowerBound - upperBound;
    const float g = range == 0.0f ? 1.0f : std::min (1.0f, std::abs (level / range));
    // Rounded down to a whole frame. With H 1000, 10 frames, bounds -20 and 0: a level of -10
    // gives 900 * 0.5 / 100 = 4.5, so frame 4 at offset 400; a level of 0 gives the last frame,
    // -20 the first.
    return d * (int) ((float) (H - d) * (1.0f - g) / (float) d);
}

int RVUMeter::frameIndex() const
{
    if (!image.isValid() || frames < 1 || image.getHeight() / frames < 1)
        return 0;
    return frameOffset() / (image.getHeight() / frames);
}

void RVUMeter::paint (juce::Graphics& g)
{
    if (!image.isValid() || frames < 1)
        return;
    const int s = scale();
    const int W = image.getWidth();
    const int d = image.getHeight() / frames;
    if (d < 1)
        return;
    g.setImageResamplingQuality (juce::Graphics::highResamplingQuality);
    g.drawImage (image, 0, 0, W / s, d / s, 0, frameOffset(), W, d);
}

// ------------------------------------------------------------------------------------
JUCE_IMPLEMENT_SINGLETON (RLevelMeterDriver)

RLevelMeterDriver::~RLevelMeterDriver()
{
    stopTimer();
    clearSingletonInstance();
}

void RLevelMeterDriver::addMeter (RLevelMeter* meter)
{
    const juce::ScopedLock sl (lock);
    // The timer runs only while at least one meter is registered.
    if (meters.isEmpty())
        startTimer (intervalMs);
    meters.add (meter);
}

void RLevelMeterDriver::removeMeter (RLevelMeter* meter)
{
    const juce::ScopedLock sl (lock);
    meters.removeFirstMatchingValue (meter);
    if (meters.isEmpty())
        stopTimer();
}

int RLevelMeterDriver::getNumMeters() const
{
    const juce::ScopedLock sl (lock);
    return meters.size();
}

void RLevelMeterDriver::timerCallback()
{
    // A meter may be removed by the repaint of another one (never in practice, but
    // the list is re-read under the lock for each step all the same).
    for (int i = 0;; ++i)
    {
        RLevelMeter* meter = nullptr;
        {
            const juce::ScopedLock sl (lock);
            if (i >= meters.size())
                break;
            meter = meters.getUnchecked (i);
        }
        // Called outside the lock so a repaint never holds it.
        meter->decayStep();
    }
}
