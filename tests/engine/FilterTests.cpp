// The biquad section shared by the instrument's main filter and the effect chain:
// every design is stable at every rate.

#include "KBiquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// Frequencies from below zero to far above the Nyquist frequency, and one that is not a
// number, at the host rates and beyond: every design is stable with the coefficients
// as stored (both poles inside the unit circle: 1 + a1 + a2 > 0, 1 - a1 + a2 > 0 and
// |a2| < 1, summed exactly in double precision) and finite, and a frequency within
// the bounds is taken as it is.
TEST (Biquad, EveryDesignIsStableAtEveryRate)
{
    static_assert (KBiquad::lowestFrequencyRatio > 0.0 && KBiquad::highestFrequencyRatio < 0.5);
    for (double rate : { 8000.0, 22050.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0, 384000.0, 768000.0 })
    {
        const double frequencies[] = { -1000.0, 0.0, 1.0, 5.0, 20.0, 150.0, 2000.0, 12000.0, 20000.0, 0.45 * rate,
                                       0.499 * rate, 0.5 * rate, 0.75 * rate, rate, 10.0 * rate,
                                       std::numeric_limits<double>::quiet_NaN() };
        for (double frequency : frequencies)
        {
            const double designed = KBiquad::designedFrequency (frequency, rate);
            if (frequency >= KBiquad::lowestFrequencyRatio * rate && frequency <= KBiquad::highestFrequencyRatio * rate)
                EXPECT_EQ (designed, frequency) << rate << " Hz";
            EXPECT_TRUE (designed > 0.0 && designed < 0.5 * rate) << frequency << " at " << rate;

            for (auto kind : { KBiquad::lowPass, KBiquad::highPass })
                for (double q : { 0.70710677, 1.0 })
                {
                    KBiquad section;
                    section.design (kind, frequency, rate, q);
                    const auto where = ::testing::Message() << (kind == KBiquad::lowPass ? "low-pass " : "high-pass ") << frequency
                                                            << " Hz at " << rate << " Hz, q " << q;
                    for (float c : { section.b0, section.b1, section.b2, section.a1, section.a2 })
                        ASSERT_TRUE (std::isfinite (c)) << where;
                    const double a1 = section.a1, a2 = section.a2;
                    EXPECT_GT (1.0 + a1 + a2, 0.0) << where;
                    EXPECT_GT (1.0 - a1 + a2, 0.0) << where;
                    EXPECT_LT (std::abs (a2), 1.0) << where;
                }
        }
    }
}

// A rate that is not positive leaves the coefficients as they were.
TEST (Biquad, NoRateNoDesign)
{
    KBiquad section;
    section.design (KBiquad::lowPass, 1000.0, 48000.0, 1.0);
    const KBiquad before = section;
    for (double rate : { 0.0, -44100.0, std::numeric_limits<double>::quiet_NaN() })
    {
        section.design (KBiquad::highPass, 5000.0, rate, 1.0);
        EXPECT_EQ (section.b0, before.b0) << rate;
        EXPECT_EQ (section.a1, before.a1) << rate;
        EXPECT_EQ (section.a2, before.a2) << rate;
    }
}
