// The cabinet stage: its built-in response and its zero-latency convolution.

#include "KCabinet.h"
#include "KCabinetImpulse.h"
#include "KConvolver.h"
#include "KEffectChain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

// Pins the built-in response from several sides: its first twelve values, that every sample lies
// on the 16-bit grid, where its single peak and its one minimum are, its sum and energy, and where
// its active part ends, which the cabinet's own convolver must report as its active length.
TEST (CabinetImpulse, HasTheStatedShape)
{
    const double start[12] = { -0.00424194335938, -0.00640869140625, -0.00967407226562, -0.0154418945312,
                               -0.0236206054688, -0.0330200195312, -0.0364379882812, -0.0272216796875,
                               -0.0072021484375, 0.0231323242188, 0.0802612304688, 0.177947998047 };
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR (kCabinetImpulse[i], start[i], 1e-12) << i; // given to 12 digits

    double sum = 0, squares = 0, minimum = 1, maximum = -1;
    int maximumIndex = -1, minimumCount = 0;
    for (int i = 0; i < kCabinetImpulseLength; ++i)
    {
        const double v = kCabinetImpulse[i];
        // A value off the 1/32768 grid gives a scaled product with a fraction, which then differs
        // from its rounding; ASSERT stops at the first such sample.
        ASSERT_EQ (v * 32768.0, std::round (v * 32768.0)) << "not 16-bit at " << i;
        sum += v;
        squares += v * v;
        if (v > maximum)
        {
            maximum = v;
            maximumIndex = i;
        }
        minimum = std::min (minimum, v);
    }
    // A second pass is needed because the minimum is only final once the first pass has ended.
    for (int i = 0; i < kCabinetImpulseLength; ++i)
        minimumCount += kCabinetImpulse[i] == minimum ? 1 : 0;
    EXPECT_NEAR (maximum, 0.987670898438, 1e-12);
    EXPECT_EQ (maximumIndex, 16);
    EXPECT_NEAR (minimum, -0.535003662109, 1e-12);
    EXPECT_EQ (minimumCount, 1);
    EXPECT_NEAR (sum, 0.199, 1e-3);
    EXPECT_NEAR (squares, 15.6, 0.05);
    // Together with the next check this fixes the active length from both sides: every sample from
    // it on is below 1e-6, and the last one before it is not.
    for (int i = kCabinetImpulseActiveLength; i < kCabinetImpulseLength; ++i)
        ASSERT_LT (std::abs (kCabinetImpulse[i]), 1e-6) << i;
    EXPECT_GE (std::abs (kCabinetImpulse[kCabinetImpulseActiveLength - 1]), 1e-6);

    KCabinet cabinet;
    EXPECT_EQ (cabinet.getConvolver().activeLength(), kCabinetImpulseActiveLength);
}

// processSample works in place, so v holds the output on return. Each output must be 0.054 times
// the response at the same index, with no delay; for example n = 16 gives 0.054 × 0.98767 ≈
// 0.05333, then 300 samples of exact silence after the response.
TEST (Cabinet, UnitImpulseGivesTheScaledResponseInTheSameSample)
{
    KCabinet cabinet;
    for (int n = 0; n < kCabinetImpulseLength + 300; ++n)
    {
        float v = n == 0 ? 1.0f : 0.0f;
        cabinet.processSample (v);
        const double expected = n < kCabinetImpulseLength ? 0.054 * kCabinetImpulse[n] : 0.0;
        ASSERT_NEAR (v, expected, 2e-8) << n;
    }
}

// Random input over several blocks and the whole response, against a direct
// convolution in double precision.
TEST (Cabinet, MatchesDirectConvolution)
{
    const std::vector<float> h (kCabinetImpulse, kCabinetImpulse + kCabinetImpulseLength);
    const int length = 10000;
    std::mt19937 generator (7);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    std::vector<float> x ((size_t) length);
    for (auto& v : x)
        v = dist (generator);

    // Sizes other than the stage's own exercise the partitioning: one stage only,
    // two stages, and a second stage of only a few taps.
    const struct
    {
        int head, tail;
    } sizes[] = { { KCabinet::headSize, KCabinet::tailSize }, { 16, 0 }, { 64, 1024 }, { 128, 4096 } };
    for (const auto& size : sizes)
    {
        SCOPED_TRACE (::testing::Message() << size.head << "/" << size.tail);
        KConvolver convolver;
        // A failed setup ends this size's trace at once, since the loop below would only compare
        // against an empty convolver.
        ASSERT_TRUE (convolver.setup (size.head, size.tail, h.data(), (int) h.size()));
        double errorSquares = 0, referenceSquares = 0, worst = 0;
        for (int n = 0; n < length; ++n)
        {
            const float y = convolver.processSample (x[(size_t) n]);
            double reference = 0;
            // Taps are summed only while k <= n, because there is no input before sample 0. Taps
            // past the active length are below 1e-6 and are left out of the reference.
            for (int k = 0; k < kCabinetImpulseActiveLength && k <= n; ++k)
                reference += (double) h[(size_t) k] * x[(size_t) (n - k)];
            errorSquares += (y - reference) * (y - reference);
            referenceSquares += reference * reference;
            worst = std::max (worst, std::abs (y - reference));
        }
        const double rms = std::sqrt (referenceSquares / length);
        // Two bounds: the overall relative RMS error, and the single worst error measured against
        // the output's RMS level.
        EXPECT_LT (std::sqrt (errorSquares / referenceSquares), 1e-5);
        EXPECT_LT (worst / rms, 1e-5);
    }
}

TEST (Cabinet, ExactSilenceOnceTheHistoryHasPassed)
{
    KCabinet cabinet;
    std::mt19937 generator (11);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    const int inputLength = 5003;
    for (int round = 0; round < 2; ++round) // the second round starts from the cleared state
    {
        for (int n = 0; n < inputLength; ++n)
        {
            float v = dist (generator);
            cabinet.processSample (v);
        }
        bool soundedAfterInput = false;
        for (int n = 0; n < 3 * kCabinetImpulseLength; ++n)
        {
            float v = 0.0f;
            cabinet.processSample (v);
            // The last input sample has passed every active tap after activeLength - 1 further
            // samples; from there on the output must be exactly 0.0f, not merely small.
            if (n < kCabinetImpulseActiveLength - 1)
                soundedAfterInput |= v != 0.0f;
            else
                ASSERT_EQ (v, 0.0f) << n;
        }
        EXPECT_TRUE (soundedAfterInput);
    }
}

// Only the left channel is fed. The right output must stay exactly zero, and the left output must
// equal a standalone cabinet's output bit for bit, with every other field of the record
// zero-initialised.
TEST (Cabinet, ChannelsAreIndependentInTheChain)
{
    auto chain = std::make_unique<KEffectChain>();
    chain->prepare (48000.0);
    KInstrumentRecord record {};
    record.cabinetEnable = 1;
    chain->applySettings (record);
    ASSERT_TRUE (chain->cabinetOn);

    KCabinet reference;
    std::mt19937 generator (5);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    for (int n = 0; n < 9000; ++n)
    {
        float l = dist (generator), r = 0.0f;
        float expected = l;
        reference.processSample (expected);
        chain->processSample (l, r);
        ASSERT_EQ (r, 0.0f) << n;
        ASSERT_EQ (l, expected) << n;
    }
}

TEST (Convolver, EdgeCases)
{
    KConvolver convolver;
    // A null response fails setup whatever the length, a negative one included.
    EXPECT_FALSE (convolver.setup (128, 1024, nullptr, 10));
    EXPECT_FALSE (convolver.setup (128, 1024, nullptr, -1));

    // An all-quiet response is empty: silence.
    const float quiet[4] = { 1e-7f, 0.0f, -1e-8f, 0.0f };
    ASSERT_TRUE (convolver.setup (128, 1024, quiet, 4));
    // Both non-zero values are under 1e-6 in magnitude, so no tap is active and the output is
    // silent.
    EXPECT_EQ (convolver.activeLength(), 0);
    EXPECT_EQ (convolver.processSample (1.0f), 0.0f);

    // A response shorter than a block works in direct form alone; an odd block size
    // is rounded up to a power of two.
    const float shortResponse[3] = { 0.5f, -0.25f, 0.125f };
    ASSERT_TRUE (convolver.setup (100, 3000, shortResponse, 3));
    // The sizes 100 and 3000 round up to 128 and 4096.
    EXPECT_EQ (convolver.headSize(), 128);
    EXPECT_EQ (convolver.tailSize(), 4096);
    float in[6] = { 1, 0, 0, 2, 0, 0 }, out[6];
    convolver.process (in, out, 6);
    // Input 1 at index 0 gives the three taps as they are; input 2 at index 3 gives them doubled
    // (1.0, -0.5, 0.25).
    const float expected[6] = { 0.5f, -0.25f, 0.125f, 1.0f, -0.5f, 0.25f };
    for (int i = 0; i < 6; ++i)
        EXPECT_FLOAT_EQ (out[i], expected[i]);
    // In place.
    convolver.reset();
    convolver.process (in, in, 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_FLOAT_EQ (in[i], expected[i]);
}
