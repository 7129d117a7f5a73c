/*
 * Three per-sample audio stages. KTubeStage raises each input sample to eight sub-samples by
 * linear interpolation and applies gain, a tone biquad that follows the drive, the table
 * waveshaper and a one-pole low-pass. It keeps only the last sub-sample and mixes it with the dry
 * input. KStereoDelay writes each channel into its own ring buffer with feedback and mixes the
 * band-limited delayed sample back in, while KChorus reads two short lines at sine-swept
 * fractional delays and cross-feeds them. prepare sets what depends on the rate on the message
 * thread, the constructors leave each stage able to process before it runs, and the setters only
 * store targets, lengths or coefficients.
 */
#include "KEffectStages.h"

#include "KWaveshaperTable.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr double twoPi = 2.0 * pi;
} // namespace

// ==================================================================================
KTubeStage::KTubeStage()
{
    // Starts with the tone for drive 0.9 at 44.1 kHz until setDrive computes another.
    setTone (computeTone (0.9, 44100.0));
    prepare (44100.0);
}

void KTubeStage::prepare (double sampleRate)
{
    KSE_EXPECT_THREAD (kse::threads::message);
    // A zero, negative or NaN rate leaves every coefficient and the filter history as they were.
    if (! (sampleRate > 0.0))
        return;
    stageSampleRate = sampleRate;
    // First-order low-pass at half the base rate, running at the oversampled rate
    // (bilinear transform).
    const double g = 1.0 / std::tan (pi * (sampleRate / 2.0) / (sampleRate * oversampling));
    aliasB0 = aliasB1 = (float) (1.0 / (1.0 + g));
    aliasA1 = (float) ((1.0 - g) / (1.0 + g));
    // The tone filter restarts from silence; its coefficients are kept.
    toneX1 = toneX2 = toneY1 = toneY2 = 0.0f;
}

KTubeStage::ToneCoefficients KTubeStage::computeTone (double drive, double sampleRate)
{
    // Component values of the tone stack; the drive turns the gain resistor.
    const double c1 = 0.047e-6, c2 = 10.0e-12, r1 = 1000000.0;
    // The gain resistor falls from 1,004,700 ohms at drive 0 to 4,700 at drive 1; at drive 0.9 it
    // is 104,700.
    const double rd = (1.0 - drive) * 1000000.0 + 4700.0;
    const double l = c1 * rd + c2 * r1;
    const double m = c1 * r1 + l;
    const double p = c2 * c1 * rd * r1;
    // The bilinear constant 2·fs at the oversampled rate: 705,600 at 44.1 kHz.
    const double k = 2.0 * oversampling * sampleRate;
    const double k2 = k * k;
    ToneCoefficients c;
    // The analogue response (1 + m s + p s²) / (1 + l s + p s²) mapped by s = k (1 - z⁻¹) / (1 +
    // z⁻¹); a0 is left unnormalised and process divides by it.
    c.b0 = (float) (1.0 + m * k + p * k2);
    c.b1 = (float) (2.0 - 2.0 * p * k2);
    c.b2 = (float) (1.0 - m * k + p * k2);
    c.a0 = (float) (1.0 + l * k + p * k2);
    c.a1 = (float) (2.0 - 2.0 * p * k2);
    c.a2 = (float) (1.0 - l * k + p * k2);
    return c;
}

void KTubeStage::setTone (const ToneCoefficients& c)
{
    toneA0 = c.a0;
    toneA1 = c.a1;
    toneA2 = c.a2;
    toneB0 = c.b0;
    toneB1 = c.b1;
    toneB2 = c.b2;
}

void KTubeStage::setDrive (float drive, double sampleRate)
{
    // A drive outside 0 ... 1 (a damaged instrument file) would make the filter
    // unstable.
    if (! (drive >= 0.0f))
        drive = 0.0f;
    drive = std::min (drive, 1.0f);
    // The ramp only tells whether the drive moved; the filter takes the new drive
    // itself, at once.
    driveRamp.setTargetValue (drive);
    // lastDrive holds ramp values, so the test compares successive ramp steps, not the targets.
    const float current = driveRamp.getNextValue();
    if (current == lastDrive)
        return;
    lastDrive = current;
    // A non-positive rate keeps the rate from the last prepare or setDrive.
    if (sampleRate > 0.0)
        stageSampleRate = sampleRate;
    setTone (computeTone (drive, stageSampleRate));
}

double KTubeStage::shape (double v)
{
    if (! (v >= -4.5)) // also catches NaN
        v = -4.5;
    if (v > 4.5)
        v = 4.5;
    // With the centre at 5000, v = 0.25 gives t = 5250, k = 5250 and f = 0, so table[5250] is
    // returned as it stands.
    const double t = 1000.0 * v + kWaveshaperTableCentre;
    const int k = (int) t; // t is within 500 ... 9500: truncation is the floor

    const double f = t - k;
    const double* table = kWaveshaperTable;
    // An exact table position skips the interpolation and its reads of k - 1 ... k + 2.
    if (f == 0.0)
        return table[k];
    // Optimal 4-point, 3rd-order interpolator for 2x oversampled data (z-form).
    const double z = f - 0.5;
    const double even1 = table[k + 1] + table[k], odd1 = table[k + 1] - table[k];
    const double even2 = table[k + 2] + table[k - 1], odd2 = table[k + 2] - table[k - 1];
    const double c0 = even1 * 0.45868972 + even2 * 0.04131402;
    const double c1 = odd1 * 0.48068026 + odd2 * 0.17577925;
    const double c2 = even1 * -0.246185 + even2 * 0.24614027;
    const double c3 = odd1 * -0.36030924 + odd2 * 0.10174986;
    return ((c3 * z + c2) * z + c1) * z + c0;
}

float KTubeStage::process (float x)
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    const float previous = lastInput;
    // One division per input sample; each sub-step multiplies by the reciprocal.
    const float invA0 = 1.0f / toneA0;
    for (int i = 1; i <= oversampling; ++i)
    {
        // Sub-step i lies i/8 of the way from the previous input to x, so i = 8 lands on x; from 0
        // to 0.8 the sub-steps run 0.1, 0.2 ... 0.8 before the gain.
        float u = previous + (x - previous) * (float) i / (float) oversampling;
        // The gain ramp advances on each sub-step, eight times per input sample.
        u *= gainRamp.getNextValue() * 1.5f;

        // Direct form I: the last two inputs and outputs of the tone filter persist across calls.
        const float y = (toneB0 * u + toneB1 * toneX1 + toneB2 * toneX2 - toneA1 * toneY1 - toneA2 * toneY2) * invA0;
        toneX2 = toneX1;
        toneX1 = u;
        toneY2 = toneY1;
        toneY1 = y;

        const float s = (float) shape (y);
        // Runs on every sub-step at the oversampled rate, with its corner at half the base rate,
        // ahead of the decimation below.
        const float w = aliasB0 * s + aliasB1 * aliasX1 - aliasA1 * aliasY1;
        aliasX1 = s;
        aliasY1 = w;
        work[(size_t) (i - 1)] = w;
    }
    lastInput = x;
    // Decimation keeps the last sub-step only; the others just feed the filter states.
    const float r = work[oversampling - 1];
    const float m = mixRamp.getNextValue();
    // The mix ramp advances once per input sample.
    return (1.0f - m) * x + m * (r * outputGain * 0.38f);
}

// ==================================================================================
KStereoDelay::KStereoDelay()
    : bufferLeft ((size_t) bufferLength, 0.0f),
      bufferRight ((size_t) bufferLength, 0.0f)
{
    // Designed at 48 kHz so that process works before the first prepare, which designs them again
    // at the real rate.
    KSE_EXPECT_THREAD (kse::threads::message);
    constexpr double q = 0.70710677;
    highPassLeft.design (KBiquad::highPass, 150.0, 48000.0, q);
    highPassRight.design (KBiquad::highPass, 150.0, 48000.0, q);
    lowPassLeft.design (KBiquad::lowPass, 12000.0, 48000.0, q);
    lowPassRight.design (KBiquad::lowPass, 12000.0, 48000.0, q);
}

void KStereoDelay::prepare (double sampleRate)
{
    KSE_EXPECT_THREAD (kse::threads::message);
    // Both full buffers are cleared and writing restarts at slot 0, so no old echo sounds after a
    // prepare.
    std::fill (bufferLeft.begin(), bufferLeft.end(), 0.0f);
    std::fill (bufferRight.begin(), bufferRight.end(), 0.0f);
    writeLeft = writeRight = 0;
    lastLeft = lastRight = 0.0f;
    // The mix ramp spans 10 ms at the new rate: 480 samples at 48 kHz.
    mixRamp.reset ((int) std::lround (0.01 * sampleRate));

    constexpr double q = 0.70710677;
    lowPassLeft.design (KBiquad::lowPass, 12000.0, sampleRate, q);
    lowPassRight.design (KBiquad::lowPass, 12000.0, sampleRate, q);
    highPassLeft.design (KBiquad::highPass, 150.0, sampleRate, q);
    highPassRight.design (KBiquad::highPass, 150.0, sampleRate, q);
    // Cleared after the design so no history from the old rate remains.
    for (auto* filter : { &lowPassLeft, &lowPassRight, &highPassLeft, &highPassRight })
        filter->clear();
}

void KStereoDelay::setTime (int channel, float seconds, double sampleRate)
{
    if (! (seconds <= maximumTime)) // longer (or not a number): the length stays
        return;
    // Only above 192 kHz can a time of 8 s exceed the buffer; it is limited to it.
    const double samples = std::clamp ((double) seconds * sampleRate, 0.0, (double) bufferLength);
    const auto newLength = (int32_t) samples;
    if (channel == 0)
    {
        timeLeft = seconds;
        lengthLeft = newLength;
    }
    else
    {
        timeRight = seconds;
        lengthRight = newLength;
    }
}

void KStereoDelay::process (float& left, float& right)
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    int32_t wl = writeLeft, wr = writeRight;
    // Each slot is read before it is overwritten, so with a length of 24,000 the output is the
    // input of 24,000 calls ago.
    const float dl = bufferLeft[(size_t) wl];
    const float dr = bufferRight[(size_t) wr];
    bufferLeft[(size_t) wl] = dl * feedback + left;
    bufferRight[(size_t) wr] = dr * feedback + right;
    ++wl;
    ++wr;

    // One mix step per stereo sample, shared by both channels.
    const float m = mixRamp.getNextValue();
    // The feedback path above takes the unfiltered delayed samples.
    const float el = highPassLeft.process (lowPassLeft.process (dl));
    const float er = highPassRight.process (lowPassRight.process (dr));
    left = el * m + (1.0f - m) * left;
    right = er * m + (1.0f - m) * right;
    lastLeft = left;
    lastRight = right;

    // A length of 0 wraps at once: a delay of one sample. The buffer bound holds even
    // when the length changes under us.
    if (wl >= lengthLeft || wl >= bufferLength)
        wl = 0;
    if (wr >= lengthRight || wr >= bufferLength)
        wr = 0;
    writeLeft = wl;
    writeRight = wr;
}

// ==================================================================================
void KChorus::Oscillator::set (double hertz, double rate)
{
    frequency = hertz;
    sampleRate = rate;
    // Radians per sample: 0.7 Hz at 48 kHz gives about 9.16e-5; without a rate the phase stands
    // still.
    increment = rate > 0.0 ? twoPi * hertz / rate : 0.0;
}

float KChorus::Oscillator::next()
{
    const auto value = (float) std::sin (phase);
    phase += increment;
    // fmod only after a full turn keeps the phase within 0 ... 2π without a division each sample.
    if (phase >= twoPi)
        phase = std::fmod (phase, twoPi);
    if (! (phase >= 0.0)) // a negative or broken increment from a damaged setting
        phase = 0.0;
    return value;
}

float KChorus::Line::read (float delay) const
{
    const auto length = (int32_t) buffer.size();
    // The delay is clamped to 0 ... length - 2 samples; NaN becomes 0.
    const double longest = (double) length - 2.0;
    double d = delay;
    if (! (d > 0.0))
        d = 0.0;
    if (d > longest)
        d = longest;
    double position = (double) write - d;
    // One wrap is enough because d is below the length.
    if (position < 0.0)
        position += length;
    auto i0 = (int32_t) position;
    const auto fraction = (float) (position - i0);
    // A position just below 0 can round to exactly length when the length is added, hence the
    // second wrap.
    if (i0 >= length)
        i0 -= length;
    const int32_t i1 = i0 + 1 < length ? i0 + 1 : 0;
    // With write at 1000 and a delay of 150.25, position 849.75 mixes slot 849 at 0.25 and slot
    // 850 at 0.75.
    return buffer[(size_t) i0] + fraction * (buffer[(size_t) i1] - buffer[(size_t) i0]);
}

KChorus::KChorus() { prepare (48000.0); }

void KChorus::prepare (double sampleRate)
{
    KSE_EXPECT_THREAD (kse::threads::message);
    if (! (sampleRate > 0.0))
        return;
    // 100 ms per line, at least 4 samples: 4,800 at 48 kHz.
    const auto length = (size_t) std::max (4, (int) (0.1 * sampleRate));
    for (auto* line : { &lineLeft, &lineRight })
    {
        line->buffer.assign (length, 0.0f);
        line->write = 0;
    }
    oscillator1.set (0.7, sampleRate);
    oscillator2.set (0.9, sampleRate);
}

void KChorus::setFrequency (float hertz)
{
    // Each oscillator keeps the rate prepare last gave it; the phases carry on.
    oscillator1.set (hertz, oscillator1.sampleRate);
    oscillator2.set (hertz * 1.2, oscillator2.sampleRate);
}

void KChorus::process (float& left, float& right)
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    const float d = depthRamp.getNextValue();
    const float o1 = oscillator1.next();
    const float o2 = oscillator2.next();
    // Delays in samples: with baseDelay 0.5 and depth 0.5 the left delay sweeps from about 100.5
    // to 200.5; the 1.01 keeps the swept part above zero at the sine's trough.
    readLeft = baseDelay * 200.0f + (o1 + 1.01f) * d * 100.0f + 0.002f;
    readRight = baseDelay * 220.0f + (o2 + 1.01f) * d * 100.0f + 0.0015f;

    // Both lines are read before either is written, so each cross-feed uses the other line's
    // output for this same sample.
    const float ml = lineLeft.read (readLeft);
    const float mr = lineRight.read (readRight);

    lineLeft.buffer[(size_t) lineLeft.write] = left + crossFeedback * mr;
    lineRight.buffer[(size_t) lineRight.write] = right + crossFeedback * ml;
    if (++lineLeft.write >= (int32_t) lineLeft.buffer.size())
        lineLeft.write = 0;
    if (++lineRight.write >= (int32_t) lineRight.buffer.size())
        lineRight.write = 0;

    const float w = mixRamp.getNextValue();
    left = (1.0f - w) * left + w * ml;
    right = (1.0f - w) * right + w * mr;
}
