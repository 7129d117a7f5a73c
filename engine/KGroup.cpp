#include "KGroup.h"
#include "Conversions.h"
#include "KInstrument.h"
#include "Platform.h"

#include <algorithm>
#include <cstring>
#include <utility>

// ------------------------------------------------------------------------------------
KZone::KZone (KInstrument* owner) : instrument (owner)
{
    std::memset (&record, 0, sizeof (record));
    if (owner != nullptr)
    {
        streaming = owner->record.diskStreaming != 0;
        sixteenBit = owner->record.sixteenBit != 0;
        preloadFrames = owner->record.preloadFrames;
    }
}

bool KZone::setSampleData (const std::vector<float>& interleaved, int channelCount, int rate)
{
    if (channelCount < 1 || channelCount > 2 || rate <= 0)
        return false;
    if (instrument != nullptr)
    {
        streaming = instrument->record.diskStreaming != 0;
        sixteenBit = instrument->record.sixteenBit != 0;
        preloadFrames = instrument->record.preloadFrames;
    }
    mono = channelCount == 1;
    sourceRate = rate;
    sourceFrames = (int64_t) (interleaved.size() / (size_t) channelCount);
    source.assign (interleaved.begin(), interleaved.begin() + (ptrdiff_t) (sourceFrames * channelCount));

    record.sampleStart = 0;
    record.sampleEnd = (uint64_t) std::max<int64_t> (sourceFrames - 1, 1);
    record.loopStart = 0;
    record.loopEnd = record.sampleEnd;
    record.releaseMs = 100.0f;
    if (record.keyHigh == 0 && record.keyLow == 0)
        record.keyHigh = 127;
    if (record.velocityHigh == 0 && record.velocityLow == 0)
        record.velocityHigh = 127;

    floatData.clear();
    int16Data.clear();
    if (streaming)
        preload();
    else if (sixteenBit)
    {
        int16Data.resize (source.size());
        for (size_t k = 0; k < source.size(); ++k)
            int16Data[k] = (int16_t) std::clamp (source[k] * 32768.0f, -32768.0f, 32767.0f);
    }
    else
        floatData = source;

    loaded = true;
    updateCoefficients();
    return true;
}

void KZone::preload()
{
    if (! streaming)
        return;
    const size_t samples = (size_t) std::max (preloadFrames, 1) * (size_t) (mono ? 1 : 2);
    if (sixteenBit)
        int16Data.assign (samples, 0);
    else
        floatData.assign (samples, 0.0f);
    readStream (record.sampleStart, sixteenBit ? (void*) int16Data.data() : (void*) floatData.data());
}

void KZone::frameAt (int64_t index, float& left, float& right) const
{
    const int channels = mono ? 1 : 2;
    const size_t held = (sixteenBit ? int16Data.size() : floatData.size()) / (size_t) channels;
    if (held == 0)
    {
        left = right = 0.0f;
        return;
    }
    const int64_t i = std::clamp<int64_t> (index, 0, (int64_t) held - 1) * channels;
    if (sixteenBit)
    {
        left = int16Data[(size_t) i] * (1.0f / 32768.0f);
        right = mono ? left : int16Data[(size_t) i + 1] * (1.0f / 32768.0f);
    }
    else
    {
        left = floatData[(size_t) i];
        right = mono ? left : floatData[(size_t) i + 1];
    }
}

int64_t KZone::readFrames (void* destination, int64_t count, int64_t atFrame)
{
    const int channels = mono ? 1 : 2;
    const int64_t available = std::max<int64_t> (0, sourceFrames - readPosition);
    const int64_t n = std::clamp<int64_t> (count, 0, available);
    for (int64_t f = 0; f < n; ++f)
        for (int c = 0; c < channels; ++c)
        {
            const float v = source[(size_t) ((readPosition + f) * channels + c)];
            const size_t at = (size_t) ((atFrame + f) * channels + c);
            if (sixteenBit)
                static_cast<int16_t*> (destination)[at] = (int16_t) std::clamp (v * 32768.0f, -32768.0f, 32767.0f);
            else
                static_cast<float*> (destination)[at] = v;
        }
    readPosition += n;
    return n;
}

uint64_t KZone::readStream (uint64_t startFrame, void* destination)
{
    const int64_t frames = preloadFrames;
    const int64_t a = (int64_t) startFrame;
    readPosition = a;
    uint64_t next;
    if (record.loopMode > 1 && (int64_t) record.loopEnd < a + frames && record.loopEnd > record.loopStart)
    {
        const int64_t loopLength = (int64_t) (record.loopEnd - record.loopStart);
        const int64_t head = std::max<int64_t> (0, (int64_t) record.loopEnd - a);
        const int64_t rest = frames - head;
        if (head > 0)
            readFrames (destination, head, 0);
        const int64_t passes = rest / loopLength;
        for (int64_t p = 0; p < passes; ++p)
        {
            readPosition = (int64_t) record.loopStart;
            readFrames (destination, loopLength, head + p * loopLength);
        }
        readPosition = (int64_t) record.loopStart;
        next = record.loopStart;
        const int64_t remainder = rest % loopLength;
        if (remainder > 0)
            next = record.loopStart + (uint64_t) readFrames (destination, remainder, head + passes * loopLength);
    }
    else
        next = (uint64_t) (a + readFrames (destination, frames, 0));
    lastAccess = kse::tickMs();
    return next;
}

// ------------------------------------------------------------------------------------
KGroup::KGroup (std::string groupName)
    : record (defaultRecord()), name (std::move (groupName))
{
}

KGroupRecord KGroup::defaultRecord()
{
    KGroupRecord r;
    std::memset (&r, 0, sizeof (r));
    r.triggerController = 1;
    r.attackScale = 1.0f;
    r.decayScale = 1.0f;
    r.sustainScale = 1.0f;
    r.releaseScale = 1.0f;
    r.keyHigh = 127;
    r.velocityHigh = 127;
    return r;
}

bool KGroup::addZone (std::unique_ptr<KZone> zone)
{
    if (zone == nullptr)
        return false;
    zone->group = this;
    zone->updateCoefficients();
    zones.push_back (std::move (zone));
    rebuildCells();
    return true;
}

void KGroup::rebuildCells()
{
    for (auto& list : cells)
        list.clear();
    for (int n = 0; n < 128; ++n)
        for (int v = 0; v < 128; ++v)
            for (auto& zone : zones)
            {
                const auto& r = zone->record;
                if (r.keyLow <= n && n <= r.keyHigh && r.velocityLow <= v && v <= r.velocityHigh)
                    cells[(size_t) (n * 128 + v)].push_back (zone.get());
            }
}

void KGroup::updateZones()
{
    for (auto& zone : zones)
        zone->updateCoefficients();
}

KZone* KGroup::zoneAt (int index) const
{
    return index >= 0 && index < (int) zones.size() ? zones[(size_t) index].get() : nullptr;
}

KZone* KGroup::pickZone (int note, int velocity)
{
    if (note < record.keyLow || note > record.keyHigh || velocity < record.velocityLow || velocity > record.velocityHigh)
        return nullptr;
    const auto& list = cell (note, velocity);
    const int n = (int) list.size();
    if (n == 0)
        return nullptr;
    int i;
    if (record.playMode < 2)
        i = (int) (((uint32_t) rrIndex + 1u) % (uint32_t) n);
    else
        i = (int) (kse::engineRandom() % (uint32_t) n);
    if (record.playMode == KPlayMode::RandomRobin)
    {
        int tries = 0;
        while (i == rrIndex)
        {
            if (++tries > 2 * n)
                return nullptr;
            i = (i + 1) % n;
        }
    }
    rrIndex = i;
    return list[(size_t) i];
}
