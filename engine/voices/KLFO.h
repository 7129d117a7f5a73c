#pragma once
// The instrument's low-frequency oscillator: a 256-point wavetable read with linear
// interpolation by an 8.24 fixed-point phase accumulator.
//
// Threads: tick() and value() run on the audio thread. setWaveform, setRate and
// setSampleRate come from whichever thread recomputes the instrument's settings
// (message thread, audio thread for MIDI controllers). The waveform lives in three
// tables: a new one is written into a table that is neither the published one nor
// the one the audio thread has announced it reads, and then published with one
// atomic store. The reader announces its table and confirms it is still published
// before reading, so however quickly rebuilds follow each other, tick() never reads
// a table that is being written. Rebuilds from two threads at once are kept apart
// by a try-lock: the thread that finds it taken leaves its request to the holder,
// which builds the latest requested waveform before it lets go; nobody waits.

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
    int waveform() const { return builtWaveform.load (std::memory_order_acquire); }

private:
    float rate = 44100.0f;
    // The rate last set: a new sample rate keeps the LFO at it, not at the step made
    // for the old sample rate.
    std::atomic<float> hertz { 3.0f };
    uint32_t phaseAccumulator = 0;
    std::atomic<uint32_t> phaseIncrement { 0 };
    static constexpr int tableCount = 3;
    void build (float* table, int waveform);
    const float* acquireTable();

    float tables[tableCount][tableSize + 1] {};
    std::atomic<int> published { 0 };
    std::atomic<int> readerTable { 0 };
    std::atomic<int> requestedWaveform { -1 };
    std::atomic<int> builtWaveform { -1 };
    std::atomic_flag writer = ATOMIC_FLAG_INIT;
    float lastValue = 0.0f;
};
