#pragma once
// One biquad section in direct form I, with the cookbook low-pass, high-pass and
// band-pass designs (the bilinear transform of 1 / (s^2 + s/q + 1), its high-pass
// mirror and (s/q) / (s^2 + s/q + 1), 0 dB at the centre), prewarped at the frequency,
// and the first-order low-pass and high-pass (1 / (s + 1) and s / (s + 1), the same
// transform; q unused). The instrument's main filter, the effect chain's delay filters
// and the voices' one-pole filters are this section; the voices' two-pole filters have
// its responses in a state-variable form (sinCosOfQuarterTurn), which a cutoff moving fast
// does not set ringing.
//
// Thread marks: design and clear [any] (the settings thread writes coefficients
// without a lock, as every other setting); process [audio].

// Fresh or cleared, a section passes its input unchanged.
struct KBiquad
{
    enum Kind
    {
        lowPass,
        highPass,
        bandPass,
        lowPass1,
        highPass1
    };

    // The q whose low-pass or high-pass rises `decibels` above the flat response at its
    // frequency: 0 dB is the maximally flat q of 1/sqrt 2 (3 dB down at the frequency).
    static double qForResonanceDb (double decibels);

    // The frequencies a design takes, as fractions of the rate. Above half the rate
    // the cookbook poles leave the unit circle (a low-pass of 20 kHz at 32 kHz has a
    // pole radius of 1.45); the highest keeps them clear of it (radius at most 0.97
    // for q up to 1) and leaves 20 kHz as it is from 44.1 kHz up. At the other end
    // the poles close in on z = 1, and once the coefficients are rounded to floats
    // they can reach it below about 5e-5 of the rate (1 Hz at 22.05 kHz, 5 Hz at
    // 192 kHz); the lowest keeps them inside and leaves 20 Hz as it is up to 192 kHz.
    static constexpr double lowestFrequencyRatio = 1.0e-4;
    static constexpr double highestFrequencyRatio = 0.49;

    float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    // Coefficients computed in double precision and stored as floats (divided by a0),
    // for the frequency brought within the rate's bounds above (see
    // designedFrequency). Nothing changes for a rate that is not positive.
    // The history stays.
    void design (Kind kind, double frequency, double sampleRate, double q);
    // Sine and cosine of an angle in 0 ... pi/2 from polynomials (within 1e-8 of the
    // library's, for a fraction of its cost). At pi f / rate for the designed frequency
    // f their ratio is the prewarped gain of a trapezoidal integrator, for filters of
    // other forms with the designs' responses, designed again every few dozen samples
    // while an envelope or LFO moves them (and which fold the division into their own).
    static void sinCosOfQuarterTurn (double x, double& s, double& c);
    // The frequency a design for `frequency` at `sampleRate` uses (the lowest for one
    // that is not a number).
    static double designedFrequency (double frequency, double sampleRate);

    void clear() { x1 = x2 = y1 = y2 = 0; }

    float process (float x)
    {
        const float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};
