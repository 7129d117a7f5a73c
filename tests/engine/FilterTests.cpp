// The biquad section shared by the instrument's main filter and the effect chain:
// every design is stable at every rate. The main filter: a tone rendered through the
// instrument loses what the analytic response of the design says at every rate a
// host may run at, whether the rate came before or after the settings or a load.

#include "FileFixtures.h"
#include "KBiquad.h"
#include "PlayingFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <thread>

using namespace playing;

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

// The prewarped gain from the polynomial sine and cosine is the library's tangent,
// across the range the voices' filters take (1 Hz to the highest designed frequency)
// at the host rates.
TEST (Biquad, ThePrewarpedGainIsTheTangent)
{
    for (double rate : { 22050.0, 44100.0, 96000.0, 192000.0 })
        for (double frequency = 1.0; frequency < rate; frequency *= 1.07)
        {
            const double angle = std::numbers::pi * KBiquad::designedFrequency (frequency, rate) / rate;
            double s, c;
            KBiquad::sinCosOfQuarterTurn (angle, s, c);
            ASSERT_NEAR (s / c, std::tan (angle), 1.0e-8 * std::tan (angle)) << frequency << " Hz at " << rate;
        }
    // Sine and cosine themselves, on both sides of the eighth turn where they swap.
    for (double x = 0.0; x <= std::numbers::pi / 2.0; x += 0.001)
    {
        double s, c;
        KBiquad::sinCosOfQuarterTurn (x, s, c);
        ASSERT_NEAR (s, std::sin (x), 1.0e-8) << x;
        ASSERT_NEAR (c, std::cos (x), 1.0e-8) << x;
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

// ----------------------------------------------------------------------------------
namespace
{
constexpr double hostRates[] = { 22050.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 };

// The test signal: five tones of 0.12 each (0.6 together, so that even the peak of
// the resonance, +1.25 dB at q = 1, stays far below full scale), each a whole number
// of cycles in a loop of a tenth of a second, played at its own rate from a zone at
// the rendering rate, so the voice copies it sample for sample.
constexpr double toneHz[] = { 40.0, 100.0, 1000.0, 5000.0, 9000.0 };
constexpr double toneLevel = 0.12;

// The loop's frames and its first frame again: a zone's loop ends where its last
// frame is, and goes back to the start there.
std::vector<float> toneLoop (double rate)
{
    std::vector<float> loop ((size_t) std::lround (rate / 10.0) + 1);
    for (size_t k = 0; k < loop.size(); ++k)
    {
        double v = 0.0;
        for (double hz : toneHz)
            v += toneLevel * std::sin (2.0 * std::numbers::pi * hz * (double) k / rate);
        loop[k] = (float) v;
    }
    return loop;
}

// Frames for the filters to settle (the slowest, at 20 Hz, decays by about 1e-8 in them)
// and the measuring window after them: two loops, over which the tones are orthogonal.
int64_t settleFrames (double rate) { return std::lround (0.3 * rate); }
int64_t windowFrames (double rate) { return std::lround (0.2 * rate); }

// The amplitude of the component at `hz` in `length` samples from `start`.
double amplitudeAt (const std::vector<float>& x, int64_t start, int64_t length, double hz, double rate)
{
    const auto turn = std::polar (1.0, -2.0 * std::numbers::pi * hz / rate);
    std::complex<double> phase = 1.0, sum = 0.0;
    for (int64_t n = start; n < start + length; ++n, phase *= turn)
        sum += (double) x[(size_t) n] * phase;
    return 2.0 * std::abs (sum) / (double) length;
}

// The level in dB of each tone in the window from `start`.
std::vector<double> toneLevelsDb (const std::vector<float>& x, int64_t start, double rate)
{
    std::vector<double> levels;
    for (double hz : toneHz)
        levels.push_back (20.0 * std::log10 (amplitudeAt (x, start, windowFrames (rate), hz, rate)));
    return levels;
}

// The main filter's corner for a cutoff setting of 0 ... 1 (20 Hz ... 20 kHz in whole
// hertz), kept within the bounds of the rate.
double cornerHz (double cutoff, double rate)
{
    const double hz = std::trunc (cutoff * 19980.0 + 20.0);
    return std::clamp (hz, KBiquad::lowestFrequencyRatio * rate, KBiquad::highestFrequencyRatio * rate);
}

// The gain in dB at `hz` of the cookbook design at `corner` with q = 1, worked out on
// its own: the bilinear transform maps `hz` to the analog frequency
// tan(pi hz / rate) / tan(pi corner / rate) of the prototype 1 / (s^2 + s + 1)
// (low-pass) or s^2 / (s^2 + s + 1) (high-pass), whose corner is at 1.
double analyticGainDb (int filterType, double corner, double hz, double rate)
{
    const double w = std::tan (std::numbers::pi * hz / rate) / std::tan (std::numbers::pi * corner / rate);
    const double denominator = std::sqrt ((1.0 - w * w) * (1.0 - w * w) + w * w);
    return 20.0 * std::log10 (filterType == KFilterType::LowPass ? 1.0 / denominator : w * w / denominator);
}

// Down to deepestCheckedDb the float coefficients and float arithmetic stay within
// 0.12 dB of the analytic response in every case below (20 Hz at 176.4 kHz is the
// worst); deeper, float rounding moves the measured level by 0.2 dB and more, and
// only the depth is checked.
constexpr double toleranceDb = 0.25;
constexpr double deepestCheckedDb = -90.0;

// Every sample finite and below full scale (the signal reaches 0.69 at most).
void expectFiniteAndBounded (const std::vector<float>& x, const ::testing::Message& where)
{
    for (size_t n = 0; n < x.size(); ++n)
        ASSERT_TRUE (std::isfinite (x[n]) && std::abs (x[n]) < 1.0f) << where << ": sample " << n << " is " << x[n];
}

void expectAnalyticLoss (const std::vector<double>& filteredDb, const std::vector<double>& referenceDb, int filterType,
                         double corner, double rate, const ::testing::Message& where)
{
    for (size_t t = 0; t < std::size (toneHz); ++t)
    {
        const double loss = filteredDb[t] - referenceDb[t];
        const double expected = analyticGainDb (filterType, corner, toneHz[t], rate);
        const auto what = ::testing::Message (where) << ", tone " << toneHz[t] << " Hz, corner " << corner << " Hz";
        if (expected >= deepestCheckedDb)
            EXPECT_NEAR (loss, expected, toleranceDb) << what;
        else
            EXPECT_LT (loss, deepestCheckedDb + toleranceDb) << what << ", expected " << expected << " dB";
    }
}

// The tones as the instrument plays them unfiltered (note 60 held, then stopped):
// they come out at one level, the voice being flat.
std::vector<double> unfilteredLevelsDb (KInstrument& instrument, double rate)
{
    instrument.record.filterType = KFilterType::None;
    instrument.updateSettings();
    const auto out = render (instrument, { noteOn (0, 60) }, settleFrames (rate) + windowFrames (rate), 512);
    instrument.stopAllVoices();
    auto levels = toneLevelsDb (out.left(), settleFrames (rate), rate);
    for (double level : levels)
    {
        EXPECT_NEAR (level, levels.front(), 0.01) << rate;
        EXPECT_GT (level, 20.0 * std::log10 (0.5 * toneLevel)) << rate;
    }
    return levels;
}
} // namespace

// Low-pass and high-pass with the cutoff at the top (brightness, controller 74, at
// 127: 20 kHz, above the Nyquist frequency at 22.05 and 32 kHz), in the middle (80:
// 2001 Hz) and at the bottom (0: 20 Hz), at every host rate. The settings arrive at
// 44.1 kHz, before the rate changes; then controller 74 arrives again at the new
// rate. After each, the tones lose what the design at the rendering rate says and
// nothing blows up.
TEST (MainFilter, ToneLosesWhatTheDesignSaysAtEveryRate)
{
    struct Case
    {
        const char* name;
        int filterType;
        int brightness;
    };
    const Case cases[] = {
        { "low-pass at the top", KFilterType::LowPass, 127 },   { "low-pass in the middle", KFilterType::LowPass, 80 },
        { "low-pass at the bottom", KFilterType::LowPass, 0 },  { "high-pass at the top", KFilterType::HighPass, 127 },
        { "high-pass in the middle", KFilterType::HighPass, 80 }, { "high-pass at the bottom", KFilterType::HighPass, 0 },
    };
    for (double rate : hostRates)
    {
        auto instrument = makeInstrument();
        instrument->record.clipOutput = 0; // nothing hides a blow-up
        instrument->setSampleRate ((float) rate);
        addZone (*instrument, *instrument->groups[0], toneLoop (rate), { .loopMode = KLoopMode::Loop, .sampleRate = (int) rate, .channels = 1 });
        const auto reference = unfilteredLevelsDb (*instrument, rate);
        const int64_t settle = settleFrames (rate), window = windowFrames (rate);
        for (const auto& c : cases)
        {
            const auto where = ::testing::Message() << c.name << " at " << rate << " Hz";
            // Each case starts from a quiet filter (the last one's history against new
            // coefficients would ring above full scale for a moment).
            instrument->filterLeft.clear();
            instrument->filterRight.clear();
            instrument->setSampleRate (44100.0f);
            instrument->record.filterType = c.filterType;
            render (*instrument, { controller (0, 74, c.brightness) }, 1);
            instrument->setSampleRate ((float) rate);
            const auto out = render (*instrument, { noteOn (0, 60), controller (settle + window, 74, c.brightness) }, 2 * (settle + window), 512);
            instrument->stopAllVoices();

            expectFiniteAndBounded (out.left(), where);
            const double corner = cornerHz (std::pow ((float) c.brightness / 127.0f, 5.0f), rate);
            expectAnalyticLoss (toneLevelsDb (out.left(), settle, rate), reference, c.filterType, corner, rate,
                                ::testing::Message (where) << ", set before the rate");
            expectAnalyticLoss (toneLevelsDb (out.left(), 2 * settle + window, rate), reference, c.filterType, corner, rate,
                                ::testing::Message (where) << ", set again at the rate");
        }
    }
}

// A rate handed over while a load runs (the load holds the instrument's lock and
// applies the rate before it lets go) or set after the load: the filter the file
// describes is designed for the new rate in the first block, and the tones lose what
// that design says.
TEST (MainFilter, ARateAfterALoadRedesignsInTheFirstBlock)
{
    struct Case
    {
        bool duringLoad;
        int filterType;
        float cutoff;
        double rate;
    };
    const Case cases[] = {
        { true, KFilterType::LowPass, 1.0f, 22050.0 },
        { true, KFilterType::HighPass, 0.0991f, 192000.0 },
        { false, KFilterType::LowPass, 0.0991f, 96000.0 },
        { false, KFilterType::HighPass, 1.0f, 32000.0 },
    };
    fixtures::TempDir dir;
    for (const auto& c : cases)
    {
        const double cutoffHz = std::trunc ((double) c.cutoff * 19980.0 + 20.0);
        const auto where = ::testing::Message() << (c.filterType == KFilterType::LowPass ? "low-pass at " : "high-pass at ") << cutoffHz
                                                << (c.duringLoad ? " Hz, rate handed over during the load: " : " Hz, rate set after the load: ")
                                                << c.rate << " Hz";
        const auto loop = toneLoop (c.rate);
        fixtures::KseSpec plan;
        plan.embedded = true;
        plan.record = fixtures::smallRecord (false, false);
        plan.record.clipOutput = 0;
        plan.record.filterType = c.filterType;
        plan.record.filterCutoff = c.cutoff;
        fixtures::GroupSpec group { "Tones", fixtures::groupRecord (1), { { "tones", fixtures::zoneRecord(), {} } } };
        auto& zone = group.zones.front();
        zone.record.loopMode = KLoopMode::Loop;
        zone.record.loopStart = 0;
        zone.block = { .format = 4, .rate = (int32_t) c.rate, .channels = 1, .floatSamples = loop };
        plan.groups.push_back (group);
        const auto bytes = std::make_shared<std::vector<uint8_t>> (fixtures::buildKse (plan));

        KInstrument instrument;
        fixtures::RecordingDelegate delegate;
        if (c.duringLoad)
            delegate.onProgress = [&] (float) {
                // The host's thread, while the load holds the lock.
                std::thread host ([&] { instrument.setSampleRate ((float) c.rate); });
                host.join();
                return true;
            };
        instrument.setDelegate (&delegate);
        ASSERT_TRUE (instrument.loadFromMemory (bytes, dir.file ("tones.kse"))) << where;
        instrument.setDelegate (nullptr);
        // The first block, of one frame, takes the controller resets the load queued
        // (all notes off among them, which would end a note of the same block); the
        // tone starts after it. A rate set after the load comes after that block, in
        // which the filter was designed for the old rate, and before one more.
        render (instrument, {}, 1);
        if (! c.duringLoad)
        {
            instrument.setSampleRate ((float) c.rate);
            render (instrument, {}, 1);
        }
        ASSERT_EQ (instrument.getSampleRate(), (float) c.rate) << where;
        KBiquad expected;
        expected.design (c.filterType == KFilterType::LowPass ? KBiquad::lowPass : KBiquad::highPass, cutoffHz, c.rate, 1.0);
        for (const KBiquad* filter : { &instrument.filterLeft, &instrument.filterRight })
        {
            EXPECT_EQ (filter->b0, expected.b0) << where;
            EXPECT_EQ (filter->b1, expected.b1) << where;
            EXPECT_EQ (filter->a1, expected.a1) << where;
            EXPECT_EQ (filter->a2, expected.a2) << where;
        }
        const auto out = render (instrument, { noteOn (0, 60) }, settleFrames (c.rate) + windowFrames (c.rate), 512);
        instrument.stopAllVoices();
        expectFiniteAndBounded (out.left(), where);
        expectAnalyticLoss (toneLevelsDb (out.left(), settleFrames (c.rate), c.rate), unfilteredLevelsDb (instrument, c.rate),
                            c.filterType, cornerHz (c.cutoff, c.rate), c.rate, where);
    }
}
