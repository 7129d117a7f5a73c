// The streaming voice: it plays the zone's preload from memory and then two stream
// halves of its own, which the engine thread refills from the zone's sample source
// while the voice plays the other half. The note's start, the per-sample frame fetch
// across half boundaries and the requests for refills run on the audio thread;
// serviceStream and fillHalf run on the engine thread (see the hand-over protocol in
// KVoice.h).

#include "KVoice.h"
#include "EngineThread.h"
#include "KInstrument.h"

#include <algorithm>
#include <cstdint>

namespace
{
// The source frame that follows `frames` stream frames starting at `from`, the way
// the zone's stream read continues (loops unrolled).
uint64_t streamFrameAfter (const KZone& zone, uint64_t from, int64_t frames)
{
    const auto& r = zone.record;
    if (r.loopMode > 1 && (int64_t) r.loopEnd < (int64_t) from + frames && r.loopEnd > r.loopStart)
    {
        const int64_t loopLength = (int64_t) (r.loopEnd - r.loopStart);
        const int64_t head = std::max<int64_t> (0, (int64_t) r.loopEnd - (int64_t) from);
        return r.loopStart + (uint64_t) ((frames - head) % loopLength);
    }
    return from + (uint64_t) frames;
}
} // namespace

KDSVoice::KDSVoice (KInstrument* owner, int framesPerHalf, bool sixteenBit)
    : KVoice (owner), halfFrames (framesPerHalf > 0 ? framesPerHalf : 1), halvesSixteenBit (sixteenBit)
{
    isStreamVoice = true;
    for (int h = 0; h < 2; ++h)
    {
        if (sixteenBit)
            int16Halves[h].assign ((size_t) halfFrames * 2, 0);
        else
            floatHalves[h].assign ((size_t) halfFrames * 2, 0.0f);
        requestTicket[h].store (0);
        filledTicket[h].store (0);
    }
}

KDSVoice::~KDSVoice() = default;

bool KDSVoice::start (KZone* zoneToPlay, uint8_t noteNumber, uint8_t velocity, uint8_t channelNumber)
{
    bool posted = false;
    if (zoneToPlay != nullptr && instrument != nullptr && ! stealing && ! isActive() && hasPlayableRate (*zoneToPlay))
    {
        ringPosition = 0.0;
        ringBase = 0;
        switchCheckFrom = (double) halfFrames - 1.0;
        currentHalf = -1;
        currentChunk = 0;
        const auto& r = zoneToPlay->record;
        uint64_t next = r.sampleStart + (uint64_t) halfFrames;
        if (r.loopMode > 1 && next > r.loopEnd && r.loopEnd > r.loopStart)
            next = r.loopStart + (next - r.loopEnd) % (r.loopEnd - r.loopStart);

        if (++noteGeneration == 0)
            noteGeneration = 1;
        // Publish the note like a sequence lock: generation 0 marks the fields as
        // being rewritten, the new generation marks them complete. The fields are
        // stored with release, so a reader that sees any new field also sees the 0.
        streamGeneration.store (0, std::memory_order_relaxed);
        streamZone.store (zoneToPlay, std::memory_order_release);
        streamStartFrame.store (next, std::memory_order_release);
        streamGeneration.store (noteGeneration, std::memory_order_release);

        postRequest (0, 0);
        postRequest (1, 1);
        posted = true;
    }
    const bool started = KVoice::start (zoneToPlay, noteNumber, velocity, channelNumber);
    // The preload holds the sample from the zone's start: a start the velocity moved on
    // (within the preload) is as far into it.
    if (posted && started)
        ringPosition = std::max (0.0, playPosition() - (double) zoneToPlay->record.sampleStart);
    // The engine's pass skips voices that are not playing: a wake before the voice is
    // marked active could be spent on a pass that passes it over, and the refill would
    // then wait for whatever wakes the engine next (another note, or a half played out
    // seconds later, long after the preload ran dry).
    if (posted)
        kse::engine::wake();
    halfKernel = fastPaths() ? kernelFor (halvesSixteenBit, mono, interpolation) : nullptr;
    runFunction = streamRun();
    return started;
}

KVoice::RunFunction KDSVoice::streamRun() const
{
    // One ordinary-sample loop serves the preload and the halves, so it needs both in
    // the same format (a pool built for other settings plays through the general step).
    return fastPaths() && sixteenBit == halvesSixteenBit ? streamRunFor (halvesSixteenBit, mono, interpolation) : nullptr;
}

void KDSVoice::zoneDataChanged()
{
    // The preload part reads the zone's data directly: the run that does must be the
    // one for the data as it now is (start chooses it the same way).
    const bool onRun = runFunction != nullptr;
    KVoice::zoneDataChanged();
    runFunction = onRun ? streamRun() : nullptr;
}

void KDSVoice::postRequest (int half, uint32_t chunk)
{
    const uint64_t ticket = ((uint64_t) noteGeneration << 32) | chunk;
    wantedTicket[half] = ticket;
    requestTicket[half].store (ticket, std::memory_order_release);
}

bool KDSVoice::hasOutstandingRequest() const
{
    for (int h = 0; h < 2; ++h)
        if (requestTicket[h].load (std::memory_order_acquire) != filledTicket[h].load (std::memory_order_acquire))
            return true;
    return false;
}

void KDSVoice::readHalfFrame (int half, int64_t index, float& left, float& right)
{
    if (filledTicket[half].load (std::memory_order_acquire) != wantedTicket[half])
    {
        staleReads.fetch_add (1, std::memory_order_relaxed);
        left = right = 0.0f;
        return;
    }
    const int channels = mono ? 1 : 2;
    const size_t at = (size_t) (std::clamp<int64_t> (index, 0, halfFrames - 1) * channels);
    if (halvesSixteenBit)
    {
        const int16_t* data = int16Halves[half].data();
        left = data[at] * (1.0f / 32768.0f);
        right = mono ? left : data[at + 1] * (1.0f / 32768.0f);
    }
    else
    {
        const float* data = floatHalves[half].data();
        left = data[at];
        right = mono ? left : data[at + 1];
    }
}

void KDSVoice::frameAt (int64_t index, float& left, float& right, bool otherHalf)
{
    int s = currentHalf;
    if (otherHalf)
        s = currentHalf == 0 ? 1 : 0;
    if (s < 0)
    {
        if (playedZone != nullptr)
            playedZone->frameAt (std::min<int64_t> (index, halfFrames - 1), left, right);
        else
            left = right = 0.0f;
    }
    else
        readHalfFrame (s, index, left, right);
}

void KDSVoice::interpolate (double, float& left, float& right)
{
    const int64_t n = halfFrames;
    const int64_t whole = (int64_t) ringPosition;
    const float t = (float) (ringPosition - (double) whole);
    // whole % n: the position only moves forward, by less than a half per sample in
    // practice, so the base steps by one half at a time.
    if (whole < ringBase || whole - ringBase >= 2 * n)
        ringBase = whole - whole % n;
    else if (whole - ringBase >= n)
        ringBase += n;
    const int64_t i = whole - ringBase;

    // The common case: a fractional position with all four neighbours inside the part
    // being played (the preload, or a half that is filled), read directly.
    bool direct = false;
    if (t != 0.0f && i >= 1 && i + 2 <= n - 1)
    {
        if (currentHalf >= 0)
        {
            if (halfKernel != nullptr && filledTicket[currentHalf].load (std::memory_order_acquire) == wantedTicket[currentHalf])
            {
                const void* data = halvesSixteenBit ? (const void*) int16Halves[currentHalf].data()
                                                    : (const void*) floatHalves[currentHalf].data();
                const StereoFrame frame = halfKernel (data, i, t);
                left = frame.left;
                right = frame.right;
                direct = true;
            }
        }
        else if (memoryKernel != nullptr && i + 2 <= lastFrame)
        {
            const StereoFrame frame = memoryKernel (sixteenBit ? (const void*) int16Frames : (const void*) floatFrames, i, t);
            left = frame.left;
            right = frame.right;
            direct = true;
        }
    }

    float l[4], r[4];
    if (direct)
    {
    }
    else if (t == 0.0f)
    {
        frameAt (i, left, right, false);
        if (mono)
            right = left;
    }
    else
    {
        if (i == 0)
        {
            l[0] = previousLeft;
            r[0] = previousRight;
        }
        else
            frameAt (i - 1, l[0], r[0], false);
        frameAt (i, l[1], r[1], false);
        if (i == n - 1)
        {
            frameAt (0, l[2], r[2], true);
            frameAt (1, l[3], r[3], true);
        }
        else
        {
            frameAt (i + 1, l[2], r[2], false);
            if (i == n - 2)
                frameAt (0, l[3], r[3], true);
            else
                frameAt (i + 2, l[3], r[3], false);
        }
        left = kse::interpolate (interpolation, t, l[0], l[1], l[2], l[3]);
        right = mono ? left : kse::interpolate (interpolation, t, r[0], r[1], r[2], r[3]);
    }
    advanceRing();
}

void KDSVoice::advanceRing()
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    const int64_t n = halfFrames;
    ringPosition += increment;
    if (ringPosition < switchCheckFrom)
        return;
    if (ringPosition - (double) n < 0.0)
        return;
    const uint32_t chunk = (uint32_t) ((ringPosition - (double) n) / (double) n);
    const int h = (int) (chunk % 2);
    if (h == currentHalf)
        return;

    // Into a new half: keep the last frame of the part just played as the frame
    // before index 0, and hand the part just left back for its next refill.
    frameAt (n - 1, previousLeft, previousRight, false);
    if (currentHalf >= 0)
    {
        postRequest (currentHalf, chunk + 1);
        kse::engine::wake();
    }
    currentHalf = h;
    currentChunk = chunk;
    // The next switch needs the chunk number to reach chunk + 1, at ring position
    // n * (chunk + 2); a frame earlier leaves ample room for rounding.
    switchCheckFrom = (double) n * ((double) chunk + 2.0) - 1.0;
}

void KDSVoice::serviceStream()
{
    // Oldest ticket first, so the stream continues in order.
    uint64_t wanted[2];
    for (int h = 0; h < 2; ++h)
        wanted[h] = requestTicket[h].load (std::memory_order_acquire);
    const int first = wanted[0] <= wanted[1] ? 0 : 1;
    for (int k = 0; k < 2; ++k)
    {
        const int h = k == 0 ? first : 1 - first;
        if (wanted[h] != filledTicket[h].load (std::memory_order_relaxed))
            fillHalf (h, wanted[h]);
    }
}

void KDSVoice::fillHalf (int h, uint64_t ticket)
{
    const uint32_t generation = (uint32_t) (ticket >> 32);
    const uint32_t chunk = (uint32_t) ticket;

    const uint32_t before = streamGeneration.load (std::memory_order_acquire);
    KZone* zoneToRead = streamZone.load (std::memory_order_acquire);
    const uint64_t startFrame = streamStartFrame.load (std::memory_order_acquire);
    const uint32_t after = streamGeneration.load (std::memory_order_acquire);
    if (before != generation || after != generation || zoneToRead == nullptr)
        return; // a newer note has taken the voice; its own tickets follow

    if (servedGeneration != generation || servedChunk > chunk)
    {
        servedGeneration = generation;
        servedChunk = 0;
        nextFrame = startFrame;
    }
    while (servedChunk < chunk)
    {
        nextFrame = streamFrameAfter (*zoneToRead, nextFrame, halfFrames);
        ++servedChunk;
    }

    if (zoneToRead->preloadFrames == halfFrames && zoneToRead->sixteenBit == halvesSixteenBit)
        nextFrame = halvesSixteenBit ? zoneToRead->readStream (nextFrame, int16Halves[h].data())
                                     : zoneToRead->readStream (nextFrame, floatHalves[h].data());
    else
    {
        // A pool built for other storage settings than the zone's: never read past
        // the half; play silence until the pool is rebuilt.
        if (halvesSixteenBit)
            std::fill (int16Halves[h].begin(), int16Halves[h].end(), (int16_t) 0);
        else
            std::fill (floatHalves[h].begin(), floatHalves[h].end(), 0.0f);
        nextFrame = streamFrameAfter (*zoneToRead, nextFrame, halfFrames);
    }
    ++servedChunk;
    filledTicket[h].store (ticket, std::memory_order_release);
}
