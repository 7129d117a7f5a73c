#include "KLFO.h"

#include <cmath>

KLFO::KLFO()
{
    setWaveform (0);
    setRate (3.0f);
}

void KLFO::setWaveform (int waveform)
{
    requestedWaveform.store (waveform, std::memory_order_release);
    // Rebuilding the table in use with the same values is skipped, so the common
    // settings update costs nothing here.
    while (requestedWaveform.load (std::memory_order_acquire) != builtWaveform.load (std::memory_order_acquire))
    {
        if (writer.test_and_set (std::memory_order_acquire))
            return; // another thread is building; it builds our request too
        for (;;)
        {
            const int wanted = requestedWaveform.load (std::memory_order_acquire);
            if (wanted == builtWaveform.load (std::memory_order_relaxed))
                break;
            const int current = published.load (std::memory_order_seq_cst);
            const int reading = readerTable.load (std::memory_order_seq_cst);
            int target = 0;
            while (target == current || target == reading)
                ++target;
            build (tables[target], wanted);
            published.store (target, std::memory_order_seq_cst);
            builtWaveform.store (wanted, std::memory_order_release);
        }
        writer.clear (std::memory_order_release);
    }
}

void KLFO::build (float* t, int waveform)
{
    switch (waveform)
    {
        case 1: // Sin
            for (int k = 0; k <= tableSize; ++k)
                t[k] = (float) std::sin (2.0 * M_PI * k / 256.0);
            break;
        case 2: // Saw
            for (int k = 0; k < tableSize; ++k)
                t[k] = 2.0f * (float) k / 255.0f - 1.0f;
            t[tableSize] = -1.0f;
            break;
        case 3: // Square
            for (int k = 0; k < tableSize; ++k)
                t[k] = k < 128 ? 1.0f : -1.0f;
            t[tableSize] = 1.0f;
            break;
        case 4: // Exponent
        {
            const float e1 = (float) M_E - 1.0f;
            for (int k = 0; k < 128; ++k)
            {
                t[k] = 2.0f * (std::exp ((float) k / 128.0f) - 1.0f) / e1 - 1.0f;
                t[128 + k] = 2.0f * (std::exp ((float) (128 - k) / 128.0f) - 1.0f) / e1 - 1.0f;
            }
            t[tableSize] = -1.0f;
            break;
        }
        default: // Triangle
            for (int k = 0; k < 64; ++k)
            {
                t[k] = (float) k / 64.0f;
                t[64 + k] = (float) (64 - k) / 64.0f;
                t[128 + k] = -(float) k / 64.0f;
                t[192 + k] = (float) (k - 64) / 64.0f;
            }
            t[tableSize] = 0.0f;
            break;
    }
}

const float* KLFO::acquireTable()
{
    int p = published.load (std::memory_order_seq_cst);
    // Still the table announced last time: no writer can be filling it (a writer
    // never picks the announced table), so no new announcement is needed.
    if (p == readerTable.load (std::memory_order_relaxed))
        return tables[p];
    for (;;)
    {
        readerTable.store (p, std::memory_order_seq_cst);
        const int confirmed = published.load (std::memory_order_seq_cst);
        if (confirmed == p)
            return tables[p];
        p = confirmed;
    }
}

void KLFO::setSampleRate (float newRate)
{
    rate = newRate > 0.0f ? newRate : 44100.0f;
    setRate (hertz.load (std::memory_order_relaxed));
}

void KLFO::setRate (float hz)
{
    hertz.store (hz, std::memory_order_relaxed);
    // Single precision, kept modulo 2^32.
    const float steps = hz * 256.0f / rate * 16777216.0f;
    const double truncated = std::trunc ((double) steps);
    // A rate that is not a number or is infinite (a damaged file) has no step: the
    // LFO stands still rather than converting a NaN to an integer.
    if (! std::isfinite (truncated))
    {
        phaseIncrement.store (0, std::memory_order_relaxed);
        return;
    }
    const double wrapped = std::fmod (truncated, 4294967296.0);
    const int64_t asInteger = (int64_t) (wrapped < 0 ? wrapped + 4294967296.0 : wrapped);
    phaseIncrement.store ((uint32_t) asInteger, std::memory_order_relaxed);
}

float KLFO::tick()
{
    const float* t = acquireTable();
    const uint32_t index = phaseAccumulator >> 24;
    const float fraction = (float) (phaseAccumulator & 0xFFFFFFu) / 16777216.0f;
    lastValue = (1.0f - fraction) * t[index] + fraction * t[index + 1];
    phaseAccumulator += phaseIncrement.load (std::memory_order_relaxed);
    return lastValue;
}
