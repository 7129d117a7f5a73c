#pragma once
// Small instruments built in memory for the playing tests: zones whose samples are
// easy to tell apart (a constant, a ramp, a sine), a render driver that feeds events
// at absolute sample times through blocks of any size, and a clock the test sets.

#include "Conversions.h"
#include "FileFixtures.h"
#include "KInstrument.h"

#include <algorithm>
#include <atomic>
#include <string>

#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

namespace playing
{
// The note clock the tests control (milliseconds).
inline double& testNow()
{
    static double now = 0.0;
    return now;
}
inline double testClock() { return testNow(); }

struct Settings
{
    bool streaming = false;
    bool sixteenBit = false;
    int preloadFrames = 64;
    int polyphony = 8;
    int interpolation = KInterpolation::Low;
};

// A fresh instrument with no groups but one empty "Test" group that is active.
inline std::unique_ptr<KInstrument> makeInstrument (const Settings& s = {})
{
    auto instrument = std::make_unique<KInstrument>();
    instrument->clockMs = &testClock;
    instrument->setSampleRate (44100.0f);
    {
        std::lock_guard<std::mutex> lock (instrument->instrumentLock);
        instrument->record.diskStreaming = s.streaming ? 1 : 0;
        instrument->record.sixteenBit = s.sixteenBit ? 1 : 0;
        instrument->record.preloadFrames = s.preloadFrames;
        instrument->record.polyphony = s.polyphony;
        instrument->record.interpolation = s.interpolation;
        instrument->record.velocityCurve = KVelocityCurve::Strong;
        instrument->rebuildVoices();
        instrument->clearInstrument();
        instrument->addGroup ("Test");
        instrument->activateGroup (instrument->groups.front().get());
    }
    instrument->updateSettings();
    return instrument;
}

inline std::vector<float> constantSamples (float value, int frames, int channels = 2)
{
    return std::vector<float> ((size_t) frames * (size_t) channels, value);
}

// Frame k holds (k + 1) / scale on the left and -(k + 1) / scale on the right.
inline std::vector<float> rampSamples (int frames, float scale)
{
    std::vector<float> data ((size_t) frames * 2);
    for (int k = 0; k < frames; ++k)
    {
        data[(size_t) (2 * k)] = (float) (k + 1) / scale;
        data[(size_t) (2 * k + 1)] = -(float) (k + 1) / scale;
    }
    return data;
}

// A stereo signal with no repeating pattern, different on each side.
inline std::vector<float> wobbleSamples (int frames)
{
    std::vector<float> data ((size_t) frames * 2);
    for (int k = 0; k < frames; ++k)
    {
        data[(size_t) (2 * k)] = 0.5f * (float) std::sin (k * 0.05) + 0.25f * (float) std::sin (k * 0.31);
        data[(size_t) (2 * k + 1)] = 0.4f * (float) std::cos (k * 0.07) - 0.2f * (float) std::sin (k * 0.53);
    }
    return data;
}

struct ZoneSpec
{
    int keyLow = 0, keyHigh = 127, rootKey = 60;
    int velocityLow = 0, velocityHigh = 127;
    int loopMode = 0;
    uint64_t loopStart = 0, loopEnd = 0; // 0 ... 0: the whole sample
    int sampleRate = 44100;
    float releaseMs = 100.0f;
    int channels = 2;
};

// The samples as the zone will play them: 16-bit values scaled by 1/32768.
inline std::vector<float> quantized (const std::vector<float>& samples)
{
    std::vector<float> out (samples.size());
    for (size_t k = 0; k < samples.size(); ++k)
        out[k] = (float) std::clamp ((int) std::lround (samples[k] * 32768.0f), -32768, 32767) / 32768.0f;
    return out;
}

// One folder for the WAV files of the whole test run.
inline fixtures::TempDir& sampleFolder()
{
    static fixtures::TempDir folder;
    return folder;
}

// Writes the samples (interleaved, 16-bit) as a WAV file and adds a zone playing it.
inline KZone* addZone (KInstrument& instrument, KGroup& group, const std::vector<float>& samples, const ZoneSpec& plan = {})
{
    static std::atomic<int> fileNumber { 0 };
    const std::string path = sampleFolder().file ("zone" + std::to_string (fileNumber++) + ".wav");
    std::vector<int32_t> values (samples.size());
    for (size_t k = 0; k < samples.size(); ++k)
        values[k] = std::clamp ((int) std::lround (samples[k] * 32768.0f), -32768, 32767);
    fixtures::writeFile (path, fixtures::wavBytes ({ { "fmt ", fixtures::fmtPayload (plan.channels, 16, plan.sampleRate) },
                                                     { "data", fixtures::pcmPayload (16, values) } }));

    auto zone = std::make_unique<KZone> (instrument);
    if (! zone->openSound (path, nullptr, 0))
        return nullptr;
    zone->record.keyLow = plan.keyLow;
    zone->record.keyHigh = plan.keyHigh;
    zone->record.velocityLow = plan.velocityLow;
    zone->record.velocityHigh = plan.velocityHigh;
    zone->record.rootKey = plan.rootKey;
    zone->record.loopMode = plan.loopMode;
    if (plan.loopEnd > plan.loopStart)
    {
        zone->record.loopStart = plan.loopStart;
        zone->record.loopEnd = plan.loopEnd;
    }
    zone->record.releaseMs = plan.releaseMs;
    zone->clampPoints();
    KZone* raw = zone.get();
    group.addZone (std::move (zone));
    return raw;
}

struct TimedEvent
{
    int64_t at;
    uint8_t status, data1, data2;
};

struct Output
{
    std::vector<std::vector<float>> channels;
    const std::vector<float>& left() const { return channels[0]; }
    const std::vector<float>& right() const { return channels[1]; }
};

// Renders `frames` samples in blocks of `blockSize`, pushing every event in the block
// it falls into at its offset. `beforeBlock` runs before each block.
template <typename BeforeBlock>
Output render (KInstrument& instrument, const std::vector<TimedEvent>& events, int64_t frames, int blockSize,
               int channelCount, BeforeBlock&& beforeBlock)
{
    Output out;
    out.channels.assign ((size_t) channelCount, std::vector<float> ((size_t) frames, 0.0f));
    std::vector<float> scratch ((size_t) channelCount * (size_t) blockSize);
    std::vector<float*> pointers ((size_t) channelCount);
    size_t next = 0;
    for (int64_t start = 0; start < frames; start += blockSize)
    {
        const int n = (int) std::min<int64_t> (blockSize, frames - start);
        while (next < events.size() && events[next].at < start + n)
        {
            const auto& e = events[next++];
            instrument.pushMidiEvent ((uint8_t) (e.status & 0xF0), (uint8_t) (e.status & 0x0F), e.data1, e.data2,
                                      (int32_t) (e.at - start));
        }
        beforeBlock (start);
        for (int c = 0; c < channelCount; ++c)
            pointers[(size_t) c] = scratch.data() + (size_t) c * (size_t) blockSize;
        instrument.renderBlock (pointers.data(), channelCount, n);
        for (int c = 0; c < channelCount; ++c)
            std::copy (pointers[(size_t) c], pointers[(size_t) c] + n, out.channels[(size_t) c].begin() + start);
    }
    return out;
}

inline Output render (KInstrument& instrument, const std::vector<TimedEvent>& events, int64_t frames, int blockSize = 64,
                      int channelCount = 2)
{
    return render (instrument, events, frames, blockSize, channelCount, [] (int64_t) {});
}

inline int activeVoices (const KInstrument& instrument)
{
    int count = 0;
    for (auto* voice : instrument.voicePool)
        count += voice->isActive() ? 1 : 0;
    return count;
}

inline TimedEvent noteOn (int64_t at, int note, int velocity = 127, int channel = 0)
{
    return { at, (uint8_t) (0x90 | channel), (uint8_t) note, (uint8_t) velocity };
}
inline TimedEvent noteOff (int64_t at, int note, int channel = 0)
{
    return { at, (uint8_t) (0x80 | channel), (uint8_t) note, 0 };
}
inline TimedEvent controller (int64_t at, int number, int value)
{
    return { at, 0xB0, (uint8_t) number, (uint8_t) value };
}
} // namespace playing
