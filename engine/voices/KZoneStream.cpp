#include "KZoneStream.h"
#include "KZone.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>

namespace
{
std::atomic<bool> keepingEnabled { true };
}

void KZoneStream::setKeeping (bool on) { keepingEnabled.store (on, std::memory_order_relaxed); }
bool KZoneStream::keeping() { return keepingEnabled.load (std::memory_order_relaxed); }

KZoneStream::Key KZoneStream::keyOf (const KZone& zone)
{
    Key k;
    k.source = zone.source.get();
    k.crossfadeMaterial = zone.crossfadeMaterial();
    k.frames = zone.frameCount();
    k.loopStart = (int64_t) std::min<uint64_t> (zone.record.loopStart, (uint64_t) INT64_MAX / 2);
    k.loopEnd = (int64_t) std::min<uint64_t> (zone.record.loopEnd, (uint64_t) INT64_MAX / 2);
    k.crossfadeLength = zone.crossfadeLength();
    k.halfFrames = zone.preloadFrames;
    k.sixteenBit = zone.sixteenBit;
    return k;
}

void KZoneStream::forget()
{
    valid = false;
    passKept = false;
    rawStart = rawEnd = sampleFrames = passFrames = 0;
    key = {};
    // The memory goes too: a zone whose points changed may never stream again.
    std::vector<int16_t>().swap (raw16);
    std::vector<int16_t>().swap (pass16);
    std::vector<float>().swap (rawFloat);
    std::vector<float>().swap (passFloat);
}

size_t KZoneStream::memoryBytes() const
{
    return raw16.capacity() * sizeof (int16_t) + pass16.capacity() * sizeof (int16_t) + rawFloat.capacity() * sizeof (float)
           + passFloat.capacity() * sizeof (float);
}

void KZoneStream::prepare (KZone& zone)
{
    const Key wanted = keyOf (zone);
    if (valid && wanted == key)
        return;
    forget();
    if (zone.source == nullptr || ! zone.source->isOpen())
        return;

    key = wanted;
    valid = true;
    channels = zone.channelCount();
    sixteenBit = zone.sixteenBit;
    sampleFrames = std::max<int64_t> (0, wanted.frames);
    const int64_t limit = std::max (1, wanted.halfFrames);
    const int64_t loopLength = wanted.loopEnd - wanted.loopStart;
    const bool loopInside = loopLength > 0 && wanted.loopStart >= 0 && wanted.loopEnd <= sampleFrames;

    // Raw frames: the whole sample when it fits in a half, else the loop body.
    int64_t from = 0, to = 0;
    if (sampleFrames > 0 && sampleFrames <= limit)
        to = sampleFrames;
    else if (loopInside && loopLength <= limit)
    {
        from = wanted.loopStart;
        to = wanted.loopEnd;
    }
    if (to > from)
    {
        const size_t samples = (size_t) (to - from) * (size_t) channels;
        zone.source->seek (from);
        int64_t got = 0;
        if (sixteenBit)
        {
            raw16.assign (samples, 0);
            got = zone.source->readInt16 (raw16.data(), to - from);
        }
        else
        {
            rawFloat.assign (samples, 0.0f);
            got = zone.source->readFloat (rawFloat.data(), to - from);
        }
        // A source that delivers less than it claims to hold is read directly, as
        // before, so that the stream stays what a direct read gives.
        if (got == to - from)
        {
            rawStart = from;
            rawEnd = to;
        }
        else
        {
            std::vector<int16_t>().swap (raw16);
            std::vector<float>().swap (rawFloat);
        }
    }

    // One loop pass as the stream plays it: the body, its end blended into the
    // frames before the loop start (over the whole pass when it is shorter than the
    // crossfade), exactly as a refill crossfades each pass it reads.
    if (loopInside && rawEnd > rawStart && wanted.loopStart >= rawStart && wanted.loopEnd <= rawEnd)
    {
        passFrames = loopLength;
        const size_t first = (size_t) (wanted.loopStart - rawStart) * (size_t) channels;
        const size_t samples = (size_t) loopLength * (size_t) channels;
        const int64_t length = wanted.crossfadeLength;
        const auto blend = [&] (auto* pass) {
            if (length > 0)
            {
                if (loopLength < length)
                    zone.crossfade (pass, 0, loopLength);
                else
                    zone.crossfade (pass, loopLength - length, length);
            }
        };
        if (sixteenBit)
        {
            pass16.assign (raw16.begin() + (std::ptrdiff_t) first, raw16.begin() + (std::ptrdiff_t) (first + samples));
            blend (pass16.data());
        }
        else
        {
            passFloat.assign (rawFloat.begin() + (std::ptrdiff_t) first, rawFloat.begin() + (std::ptrdiff_t) (first + samples));
            blend (passFloat.data());
        }
        passKept = true;
    }
}

template <typename Sample>
int64_t KZoneStream::copyRaw (Sample* destination, int64_t atFrame, int64_t fileFrame, int64_t count) const
{
    if (! valid || rawEnd <= rawStart || count <= 0 || sixteenBit != std::is_same_v<Sample, int16_t>)
        return -1;
    // Inside the kept frames, or running past the end of a sample kept whole (a
    // source read delivers only up to the end there too).
    const bool wholeSample = rawStart == 0 && rawEnd == sampleFrames;
    if (fileFrame < rawStart || (fileFrame + count > rawEnd && ! wholeSample))
        return -1;
    const int64_t delivered = std::clamp<int64_t> (rawEnd - fileFrame, 0, count);
    const Sample* raw;
    if constexpr (std::is_same_v<Sample, int16_t>)
        raw = raw16.data();
    else
        raw = rawFloat.data();
    if (delivered > 0)
        std::memcpy (destination + atFrame * channels, raw + (fileFrame - rawStart) * channels,
                     (size_t) delivered * (size_t) channels * sizeof (Sample));
    return delivered;
}

template <typename Sample>
bool KZoneStream::copyPass (Sample* destination, int64_t atFrame) const
{
    if (! valid || ! passKept || sixteenBit != std::is_same_v<Sample, int16_t>)
        return false;
    const Sample* pass;
    if constexpr (std::is_same_v<Sample, int16_t>)
        pass = pass16.data();
    else
        pass = passFloat.data();
    std::memcpy (destination + atFrame * channels, pass, (size_t) passFrames * (size_t) channels * sizeof (Sample));
    return true;
}

template int64_t KZoneStream::copyRaw<int16_t> (int16_t*, int64_t, int64_t, int64_t) const;
template int64_t KZoneStream::copyRaw<float> (float*, int64_t, int64_t, int64_t) const;
template bool KZoneStream::copyPass<int16_t> (int16_t*, int64_t) const;
template bool KZoneStream::copyPass<float> (float*, int64_t) const;
