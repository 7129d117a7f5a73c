#include "KBiquad.h"

#include <cmath>

double KBiquad::designedFrequency (double frequency, double sampleRate)
{
    // fmax and fmin pass over a NaN: a frequency that is not a number takes the lowest.
    return std::fmin (std::fmax (frequency, lowestFrequencyRatio * sampleRate), highestFrequencyRatio * sampleRate);
}

void KBiquad::design (Kind kind, double frequency, double sampleRate, double q)
{
    if (! (sampleRate > 0.0))
        return;
    constexpr double twoPi = 2.0 * 3.14159265358979323846;
    const double w0 = twoPi * designedFrequency (frequency, sampleRate) / sampleRate;
    if (kind == lowPass1 || kind == highPass1)
    {
        const double k = std::tan (w0 / 2.0);
        const double nb0 = kind == lowPass1 ? k / (1.0 + k) : 1.0 / (1.0 + k);
        b0 = (float) nb0;
        b1 = (float) (kind == lowPass1 ? nb0 : -nb0);
        b2 = 0.0f;
        a1 = (float) ((k - 1.0) / (k + 1.0));
        a2 = 0.0f;
        return;
    }
    const double cosW0 = std::cos (w0);
    const double alpha = std::sin (w0) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    double nb0, nb1;
    if (kind == bandPass)
    {
        b0 = (float) (alpha / a0);
        b1 = 0.0f;
        b2 = (float) (-alpha / a0);
        a1 = (float) (-2.0 * cosW0 / a0);
        a2 = (float) ((1.0 - alpha) / a0);
        return;
    }
    if (kind == lowPass)
    {
        nb0 = (1.0 - cosW0) / 2.0;
        nb1 = 1.0 - cosW0;
    }
    else
    {
        nb0 = (1.0 + cosW0) / 2.0;
        nb1 = -(1.0 + cosW0);
    }
    b0 = (float) (nb0 / a0);
    b1 = (float) (nb1 / a0);
    b2 = (float) (nb0 / a0);
    a1 = (float) (-2.0 * cosW0 / a0);
    a2 = (float) ((1.0 - alpha) / a0);
}

void KBiquad::sinCosOfQuarterTurn (double x, double& s, double& c)
{
    // From the nearer end of the quarter turn, where the series to the x^9 and x^10
    // terms are within 3e-9 (the next terms at pi/4); the far half is the near half
    // with sine and cosine exchanged.
    constexpr double quarterTurn = 1.57079632679489661923, eighthTurn = quarterTurn / 2.0;
    const bool far = x > eighthTurn;
    const double y = far ? quarterTurn - x : x;
    const double y2 = y * y;
    const double sy = y * (1.0 + y2 * (-1.0 / 6.0 + y2 * (1.0 / 120.0 + y2 * (-1.0 / 5040.0 + y2 * (1.0 / 362880.0)))));
    const double cy = 1.0 + y2 * (-0.5 + y2 * (1.0 / 24.0 + y2 * (-1.0 / 720.0 + y2 * (1.0 / 40320.0 + y2 * (-1.0 / 3628800.0)))));
    s = far ? cy : sy;
    c = far ? sy : cy;
}

double KBiquad::qForResonanceDb (double decibels)
{
    // The cookbook low-pass has a gain of exactly q at its frequency.
    return std::pow (10.0, (decibels - 3.0102999566398120) / 20.0);
}
