#pragma once
// The instrument's low-frequency oscillator: a 256-point wavetable read with linear
// interpolation by an 8.24 fixed-point phase accumulator.
//
// Threads: tick() and value() run on the audio thread. setWaveform, setRate and
// setSampleRate come from whichever thread recomputes the instrument's settings
// (message thread, audio thread for MIDI controllers). The waveform is double
// buffered: a new table is written into the copy the audio thread is not reading and
// then published with one atomic store, so tick() never reads a half-built table.

#include <atomic>
#include <cstdint>

class KLFO
{
public:
    static constexpr int tableSize = 256;

    KLFO();
    virtual ~KLFO() = default;

    void setWaveform (int waveform);
    void setSampleRate (float rate);
    void setRate (float hz);
    // One step: the output for the current phase, then the phase advances.
    float tick();

    float value() const { return lastValue; }
    float sampleRate() const { return rate; }
    uint32_t increment() const { return phaseIncrement.load (std::memory_order_relaxed); }
    uint32_t phase() const { return phaseAccumulator; }
    // The table in use (257 entries: 256 points and the guard point).
    const float* table() const { return tables[published.load (std::memory_order_acquire)]; }

private:
    float rate = 44100.0f;
    uint32_t phaseAccumulator = 0;
    std::atomic<uint32_t> phaseIncrement { 0 };
    float tables[2][tableSize + 1] {};
    std::atomic<int> published { 0 };
    int currentWaveform = -1;
    float lastValue = 0.0f;
};
