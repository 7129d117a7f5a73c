// Pitch and gain lookups: table entries inside the range, direct computation outside,
// and the truncation toward zero that picks the entry.

#include "Conversions.h"
#include "KInstrument.h"

#include <gtest/gtest.h>

#include <cmath>

using kse::dbToGain;
using kse::semitonesToRatio;

namespace
{
float pitchEntry (int index) { return (float) std::pow (2.0, (index - 2400) / 1200.0); }
float gainEntry (int index) { return (float) std::pow (10.0, (index - 6000) / 2000.0); }

// The tables are built when the engine starts; keep an instrument alive so that the
// lookups below read them.
class Conversions : public ::testing::Test
{
protected:
    KInstrument instrument;
};
} // namespace

TEST_F (Conversions, PitchTableEdgesAndOutside)
{
    struct Case { float semitones; float expected; };
    const Case cases[] = {
        { 0.0f, 1.0f },
        { 12.0f, 2.0f },                            // entry 3600
        { -12.0f, 0.5f },                           // entry 1200
        { 24.0f, 4.0f },                            // entry 4800, last
        { -24.0f, 0.25f },                          // entry 0, first
        { 25.0f, (float) std::pow (2.0, 25.0 / 12.0) },   // outside: computed
        { -25.0f, (float) std::pow (2.0, -25.0 / 12.0) },
        { 24.5f, (float) std::pow (2.0, 24.5 / 12.0) },
        { -24.004f, (float) std::pow (2.0, -24.004 / 12.0) },
        { 0.019f, pitchEntry (2401) },              // 1.9 cents truncates to 1
        { -0.019f, pitchEntry (2399) },             // -1.9 cents truncates toward zero to -1
        { 0.5f, pitchEntry (2450) },
        { -7.777f, pitchEntry (2400 - 777) },
        { 23.999f, pitchEntry (4799) },
        { -23.999f, pitchEntry (1) },
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ (semitonesToRatio (c.semitones), c.expected) << "semitones " << c.semitones;

    // Exactly the entries, not a neighbour: the truncation rule matters for tuning.
    EXPECT_EQ (semitonesToRatio (12.0f), 2.0f);
    EXPECT_EQ (semitonesToRatio (-24.0f), 0.25f);
    EXPECT_EQ (semitonesToRatio (0.019f), pitchEntry (2401));
    EXPECT_NE (semitonesToRatio (0.019f), pitchEntry (2402));
}

TEST_F (Conversions, GainTableEdgesAndOutside)
{
    struct Case { float db; float expected; };
    const Case cases[] = {
        { 0.0f, 1.0f },                             // entry 6000, last
        { -60.0f, 0.001f },                         // entry 0, first
        { -6.0f, gainEntry (5400) },
        { -20.0f, 0.1f },
        { -0.019f, gainEntry (5999) },              // truncates toward zero
        { -59.999f, gainEntry (1) },
        { 3.0f, (float) std::pow (10.0, 3.0 / 20.0) },       // outside: computed
        { 0.004f, (float) std::pow (10.0, 0.004 / 20.0) },
        { -60.5f, (float) std::pow (10.0, -60.5 / 20.0) },
        { -200.0f, (float) std::pow (10.0, -10.0) },
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ (dbToGain (c.db), c.expected) << "dB " << c.db;
    EXPECT_EQ (dbToGain (0.0f), 1.0f);
    EXPECT_EQ (dbToGain (-60.0f), gainEntry (0));
    EXPECT_EQ (dbToGain (-0.019f), gainEntry (5999));
}

TEST (ConversionsWithoutEngine, ComputedPathMatchesTheTable)
{
    // Run alone (as ctest does) no table exists yet: the values are computed the
    // same way the tables hold them.
    for (float s : { -24.0f, -3.33f, 0.0f, 0.019f, 12.0f, 24.0f })
        EXPECT_FLOAT_EQ (semitonesToRatio (s), pitchEntry (2400 - (int) std::trunc (s * -100.0f))) << s;
    for (float d : { -60.0f, -12.34f, -0.019f, 0.0f })
        EXPECT_FLOAT_EQ (dbToGain (d), gainEntry (6000 - (int) std::trunc (d * -100.0f))) << d;
}

TEST_F (Conversions, NotANumberStaysOutOfTheTables)
{
    // A NaN must not be turned into an index.
    EXPECT_TRUE (std::isnan (semitonesToRatio (std::nanf (""))));
    EXPECT_TRUE (std::isnan (dbToGain (std::nanf (""))));
}
