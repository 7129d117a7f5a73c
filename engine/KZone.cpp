/*
 * Holds one sample region of an instrument and the data its voices read. openSound opens the file,
 * then either loads the whole sample into memory or, for streaming zones, preloads a head block;
 * clampPoints keeps the points inside the file and rebuilds the loop crossfade material.
 * readStream fills later blocks, unrolling the loop and blending its end into what precedes the
 * loop start. updateCoefficients and controllerStateFor turn the record into envelope, gain, pan
 * and modulation values. Sample memory is counted in the shared processBytes. Purged or reloaded
 * data reaches the audio thread through the offered and returned pointers: offer, then takeOffer,
 * then collectReturned before the next offer.
 */
#include "KZone.h"
#include "KGroup.h"
#include "KInstrument.h"
#include "Platform.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

// The storage format and streaming mode come from the instrument's record and stay fixed for the
// zone's life; preloadFrames is at least one frame.
KZone::KZone (KInstrument& owner)
    : instrument (&owner),
      streaming (owner.record.diskStreaming != 0),
      sixteenBit (owner.record.sixteenBit != 0),
      preloadFrames (std::max (1, owner.record.preloadFrames))
{
    std::memset (&record, 0, sizeof (record));
}

// The voices are stopped before the source and the data are released. Any Samples still waiting in
// either handoff pointer is deleted here.
KZone::~KZone()
{
    instrument->stopAllVoices();
    source.reset();
    freeData();
    countCrossfade (0);
    delete offered.exchange (nullptr);
    delete returned.exchange (nullptr);
}

void KZone::countCrossfade (size_t bytes) noexcept
{
    // Only the change from what was last counted is added, so repeated calls stay balanced. For
    // example, going from 0 to 38400 bytes adds 38400, and going back to 0 subtracts it again.
    processBytes.fetch_add ((int64_t) bytes - (int64_t) countedCrossfadeBytes, std::memory_order_relaxed);
    countedCrossfadeBytes = bytes;
}

size_t KZone::memoryBytes() const
{
    // heldDataBytes is atomic so that this can be read while the data is being swapped. Crossfade
    // bytes come from crossfadeFrames.
    return heldDataBytes.load (std::memory_order_relaxed) + (size_t) crossfadeFrames * (size_t) channelCount() * sizeof (float);
}

int64_t KZone::crossfadeLength() const
{
    // Setting 0 and any negative setting mean no crossfade, 2 and 3 have their own lengths, and
    // every other positive setting gets 4800 frames.
    switch (record.loopCrossfade)
    {
        case 0: return 0;
        case 2: return 9600;
        case 3: return 48000;
        default: return record.loopCrossfade > 0 ? 4800 : 0;
    }
}

void KZone::freeData()
{
    int16Data.reset();
    floatData.reset();
    dataFrames = 0;
    // Removes exactly what allocateData or takeOffer added, so the shared total stays correct.
    processBytes.fetch_sub ((int64_t) countedDataBytes, std::memory_order_relaxed);
    countedDataBytes = 0;
    heldDataBytes.store (0, std::memory_order_relaxed);
}

size_t KZone::bytesFor (int64_t frames) const
{
    // For example, 1000 stereo frames take 4000 bytes as 16-bit samples or 8000 bytes as floats.
    return (size_t) frames * (size_t) channelCount() * (sixteenBit ? sizeof (int16_t) : sizeof (float));
}

bool KZone::allocateData (int64_t frames, bool zeroed)
{
    // The old data is freed first, so a failed allocation leaves the zone with no data rather than
    // with stale data.
    freeData();
    auto samples = makeSamples (frames);
    if (samples == nullptr)
        return false;
    const size_t bytes = bytesFor (frames);
    if (zeroed)
        std::memset (sixteenBit ? (void*) samples->int16Data.get() : (void*) samples->floatData.get(), 0, bytes);
    int16Data = std::move (samples->int16Data);
    floatData = std::move (samples->floatData);
    dataFrames = frames;
    countedDataBytes = bytes;
    heldDataBytes.store (bytes, std::memory_order_relaxed);
    processBytes.fetch_add ((int64_t) bytes, std::memory_order_relaxed);
    return true;
}

// ------------------------------------------------------------------------------------
int64_t KZone::purgeKeepFrames() const
{
    // A second of the sample from where its notes start: a note two octaves up still
    // plays a quarter of a second from it, while reading the whole sample again takes
    // milliseconds. (The preload setting is the streaming one; a memory-mode
    // instrument does not use it.)
    const auto start = (int64_t) std::min<uint64_t> (record.sampleStart, (uint64_t) 1 << 40);
    // The sample start is capped at 2^40 so that the sum cannot overflow. A zone with no known
    // rate still keeps 4096 frames. For example, a start of 1000 at 44100 Hz keeps frames 0 to
    // 45099.
    return start + std::max<int64_t> ((int64_t) openedSampleRate, 4096);
}

std::unique_ptr<KZone::Samples> KZone::makeSamples (int64_t frames) const
{
    auto samples = std::make_unique<Samples>();
    const size_t bytes = bytesFor (frames);
    // At least one byte is requested, so zero frames still give a block. The memory is not
    // cleared.
    void* block = std::malloc (bytes == 0 ? 1 : bytes);
    if (block == nullptr)
        return nullptr;
    if (sixteenBit)
        samples->int16Data.reset (static_cast<int16_t*> (block));
    else
        samples->floatData.reset (static_cast<float*> (block));
    samples->frames = frames;
    return samples;
}

void KZone::collectReturned()
{
    // Only here is a handed-back Samples deleted; takeOffer never frees memory on the audio
    // thread. Clearing offerOut allows the next offer.
    if (Samples* back = returned.exchange (nullptr, std::memory_order_acq_rel))
    {
        delete back;
        offerOut = false;
    }
}

bool KZone::offerPurge()
{
    const int64_t keep = purgeKeepFrames();
    // A purge needs no offer already out, a memory-mode zone that has not played since it was
    // loaded and is fully resident, and more frames than the ones to keep.
    if (offerOut || streaming || playedSinceLoad() || residency() != Residency::whole || dataFrames <= keep)
        return false;
    auto samples = makeSamples (keep);
    if (samples == nullptr)
        return false;
    const size_t count = (size_t) keep * (size_t) channelCount();
    // Only the head of the sample is copied into a new block; the full data stays in place until
    // takeOffer swaps it.
    if (sixteenBit)
        std::memcpy (samples->int16Data.get(), int16Data.get(), count * sizeof (int16_t));
    else
        std::memcpy (samples->floatData.get(), floatData.get(), count * sizeof (float));
    offerOut = true;
    offered.store (samples.release(), std::memory_order_release);
    return true;
}

bool KZone::offerReload()
{
    if (offerOut || residency() != Residency::purged || ! reloadAsked.load (std::memory_order_acquire) || source == nullptr)
        return false;
    // The reloaded block is never shorter than what the zone holds, so frames that voices may
    // reach stay valid.
    const int64_t frames = std::max<int64_t> (source->frameCount(), dataFrames);
    auto samples = makeSamples (frames);
    if (samples == nullptr)
    {
        // No memory for it now: the zone plays what it kept, and its next note asks again.
        reloadAsked.store (false, std::memory_order_release);
        return false;
    }
    // Marked whole, so takeOffer applies it even if the zone has played since the offer was made.
    samples->whole = true;
    const size_t channels = (size_t) channelCount();
    // What the file no longer gives (gone, or shorter) plays as silence after the
    // frames kept; the kept frames are the file's own, so they are copied as they are.
    int64_t got = 0;
    source->reopen();
    if (source->isOpen())
    {
        source->seek (0);
        got = sixteenBit ? source->readInt16 (samples->int16Data.get(), frames) : source->readFloat (samples->floatData.get(), frames);
        // Keeps a short or failed read within the block, so the zero fill below stays in bounds.
        got = std::clamp<int64_t> (got, 0, frames);
        source->close();
    }
    const int64_t kept = std::min (dataFrames, frames);
    // When the file yields fewer frames than the zone kept, the kept copy replaces everything
    // read, so the head plays exactly as before.
    if (got < kept)
    {
        if (sixteenBit)
            std::memcpy (samples->int16Data.get(), int16Data.get(), (size_t) kept * channels * sizeof (int16_t));
        else
            std::memcpy (samples->floatData.get(), floatData.get(), (size_t) kept * channels * sizeof (float));
        got = kept;
    }
    if (sixteenBit)
        std::fill (samples->int16Data.get() + got * (int64_t) channels, samples->int16Data.get() + frames * (int64_t) channels, (int16_t) 0);
    else
        std::fill (samples->floatData.get() + got * (int64_t) channels, samples->floatData.get() + frames * (int64_t) channels, 0.0f);
    offerOut = true;
    offered.store (samples.release(), std::memory_order_release);
    return true;
}

bool KZone::takeOffer()
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    Samples* samples = offered.exchange (nullptr, std::memory_order_acq_rel);
    if (samples == nullptr)
        return false;
    // A reload always applies. A purge applies only if the zone is still unplayed and whole when
    // the audio thread takes it, because a note may have started since the offer was made.
    const bool apply = samples->whole || (! playedSinceLoad() && residency() == Residency::whole);
    if (apply)
    {
        std::swap (int16Data, samples->int16Data);
        std::swap (floatData, samples->floatData);
        std::swap (dataFrames, samples->frames);
        const size_t bytes = bytesFor (dataFrames);
        // After the swap, samples holds the old buffers; the count changes by the difference in
        // size.
        processBytes.fetch_add ((int64_t) bytes - (int64_t) countedDataBytes, std::memory_order_relaxed);
        countedDataBytes = bytes;
        heldDataBytes.store (bytes, std::memory_order_relaxed);
        if (samples->whole)
            reloadAsked.store (false, std::memory_order_relaxed);
        residencyState.store ((uint8_t) (samples->whole ? Residency::whole : Residency::purged), std::memory_order_release);
    }
    // Either the old data or a rejected offer goes back to be freed by collectReturned.
    returned.store (samples, std::memory_order_release);
    return apply;
}

// ------------------------------------------------------------------------------------
bool KZone::openSound (const std::string& path, KFile* embeddedFile, int64_t offset, bool deferPreload)
{
    // On a first open, defaults are written for the loop mode, the envelope and the root key.
    // Reopening a replacement file keeps the user's settings and only refreshes the points that
    // come from the file.
    const bool hadSource = source != nullptr;
    streamKept.forget();
    source.reset();
    if (embeddedFile != nullptr)
        source = std::make_unique<KEmbeddedSoundFile>();
    else
        source = std::make_unique<KWaveFile>();
    const bool opened = source->open (path, embeddedFile, offset);
    // This is set even when the open fails.
    mono = source->channels() == 1;
    if (! opened)
    {
        // Nothing of an earlier sample stays behind a zone that no longer has it.
        freeData();
        // Crossfade material is dropped too, and its bytes leave the total.
        crossfadeBuffer.reset();
        crossfadeFrames = 0;
        countCrossfade (0);
        loaded = false;
        return false;
    }

    openedSampleRate = source->sampleRate();
    // The sample end is the last frame of the file; loop points from the file replace the stored
    // ones on every open.
    record.sampleEnd = (uint64_t) (source->frameCount() - 1);
    if (! hadSource)
    {
        record.loopMode = KLoopMode::None;
        record.attackMs = 0.0f;
        record.decayMs = 0.0f;
        record.sustainDb = 0.0f;
        record.releaseMs = 100.0f;
    }
    if (source->hasLoop())
    {
        if (! hadSource)
            record.loopMode = KLoopMode::Loop;
        record.loopStart = (uint64_t) source->loopStart();
        record.loopEnd = (uint64_t) source->loopEnd();
    }
    else
    {
        record.loopStart = 0;
        record.loopEnd = record.sampleEnd;
    }
    if (source->hasSamplerChunk() && ! hadSource)
        record.rootKey = (int8_t) source->rootKey();

    // A streaming zone may defer its preload to a later clampPoints, which ends with one.
    if (streaming)
    {
        if (! deferPreload)
            preload();
    }
    else
        loadWholeSample();
    updateCoefficients();
    loaded = true;
    return true;
}

void KZone::loadWholeSample()
{
    if (source == nullptr || ! source->isOpen())
        return;
    source->seek (0);
    const int64_t frames = source->frameCount();
    // For example, 1000 stereo frames of which 900 were read leave samples 1800 to 1999 for the
    // fill below.
    const size_t samples = (size_t) frames * (size_t) channelCount();
    // The buffer is filled by the read; only what the source could not deliver is
    // cleared, which saves a pass over large samples.
    if (allocateData (frames, false))
    {
        if (sixteenBit)
        {
            const int64_t got = source->readInt16 (int16Data.get(), frames);
            std::fill (int16Data.get() + got * channelCount(), int16Data.get() + samples, (int16_t) 0);
        }
        else
        {
            const int64_t got = source->readFloat (floatData.get(), frames);
            std::fill (floatData.get() + got * channelCount(), floatData.get() + samples, 0.0f);
        }
    }
    source->close();
}

void KZone::preload()
{
    if (source == nullptr)
        return;
    source->reopen();
    if (! source->isOpen())
        return;
    // The block is cleared first, so whatever the read leaves out plays as silence.
    if (! allocateData (preloadFrames, true))
    {
        source->close();
        return;
    }
    if (sixteenBit)
        readStreamInto (record.sampleStart, int16Data.get(), nullptr);
    else
        readStreamInto (record.sampleStart, floatData.get(), nullptr);
    source->close();
    lastAccess = kse::tickMs();
}

void KZone::clampPoints()
{
    if (source == nullptr)
        return;
    // A file with no frames counts as one, so frames − 1 cannot wrap around.
    const uint64_t frames = (uint64_t) std::max<int64_t> (1, source->frameCount());
    KZoneRecord& r = record;
    // Order matters: ends before starts, then each start below its end. For example, with 100
    // frames, a sampleEnd of 500 becomes 99, and a sampleStart of 120 becomes 99 and then 98.
    if (r.sampleEnd >= frames)
        r.sampleEnd = frames - 1;
    if (r.sampleStart >= frames)
        r.sampleStart = frames - 1;
    if (r.sampleEnd == 0)
        r.sampleEnd = 1;
    if (r.sampleStart >= r.sampleEnd)
        r.sampleStart = r.sampleEnd - 1;

    if (r.loopEnd > r.sampleEnd)
        r.loopEnd = r.sampleEnd;
    if (r.loopStart < r.sampleStart)
        r.loopStart = r.sampleStart;
    if (r.loopEnd == 0)
        r.loopEnd = 1;
    if (r.loopStart >= r.loopEnd)
        r.loopStart = r.loopEnd - 1;

    // Memory-mode voices jump from the loop end to the loop start without a
    // crossfade, so only streaming zones keep crossfade material.
    crossfadeBuffer.reset();
    crossfadeFrames = 0;
    countCrossfade (0);
    streamKept.forget();
    const int64_t length = crossfadeLength();
    if (streaming && length > 0)
    {
        crossfadeFrames = length;
        // The block is value-initialised, so it stays silent when the loop starts too early to
        // read from.
        crossfadeBuffer.reset (new float[(size_t) length * (size_t) channelCount()]());
        countCrossfade ((size_t) length * (size_t) channelCount() * sizeof (float));
        // The material is the `length` frames just before the loop start; crossfadeInto blends the
        // loop's end into them.
        if ((uint64_t) length <= r.loopStart)
        {
            source->reopen();
            source->seek ((int64_t) r.loopStart - length);
            source->readFloat (crossfadeBuffer.get(), length);
            source->close();
        }
    }

    // The start point may have moved, so the preloaded head is read again.
    if (streaming)
        preload();
}

// ------------------------------------------------------------------------------------
int64_t KZone::readFrames (int16_t* destination, int64_t count, int64_t atFrame)
{
    if (source == nullptr || ! sixteenBit)
        return 0;
    // Reads from wherever the source is positioned, writing atFrame frames into the destination. A
    // format that does not match the zone's reads nothing.
    return source->readInt16 (destination + atFrame * channelCount(), count);
}

int64_t KZone::readFrames (float* destination, int64_t count, int64_t atFrame)
{
    if (source == nullptr || sixteenBit)
        return 0;
    return source->readFloat (destination + atFrame * channelCount(), count);
}

template <typename Sample>
void KZone::crossfadeInto (Sample* destination, int64_t atFrame, int64_t count) const
{
    const int64_t length = crossfadeLength();
    // The counts allowed run from 1 to length; anything else leaves the destination as it is.
    if (count <= 0 || count > length)
        return;
    const int channels = channelCount();
    for (int64_t i = 0; i < count; ++i)
    {
        // The weight rises from 0 at the first frame to (count−1)/count at the last. j picks the
        // last count frames of the material, so the final blended frame approaches the frame just
        // before the loop start, and the next frame played is the loop start itself.
        const float weight = (float) i / (float) count;
        const int64_t j = length - count + i;
        Sample* frame = destination + (atFrame + i) * channels;
        for (int c = 0; c < channels; ++c)
        {
            // Without crossfade material (the loop starts too early) the loop end
            // fades toward silence.
            const float x = crossfadeBuffer != nullptr && j < crossfadeFrames ? crossfadeBuffer[(size_t) (j * channels + c)] : 0.0f;
            if constexpr (std::is_same_v<Sample, int16_t>)
                frame[c] = (int16_t) std::trunc ((float) frame[c] * (1.0f - weight) + x * 32768.0f * weight);
            else
                frame[c] = frame[c] * (1.0f - weight) + x * weight;
        }
    }
}

void KZone::crossfade (int16_t* destination, int64_t atFrame, int64_t count) const
{
    // A crossfade in the other format is a no-op, matching readFrames.
    if (sixteenBit)
        crossfadeInto (destination, atFrame, count);
}

void KZone::crossfade (float* destination, int64_t atFrame, int64_t count) const
{
    if (! sixteenBit)
        crossfadeInto (destination, atFrame, count);
}

template <typename Sample>
uint64_t KZone::readStreamInto (uint64_t startFrame, Sample* destination, KZoneStream* kept)
{
    if (source == nullptr || destination == nullptr)
        return startFrame;
    const int64_t frames = preloadFrames;
    // Capping the start keeps a + frames from overflowing.
    const int64_t a = (int64_t) std::min<uint64_t> (startFrame, (uint64_t) INT64_MAX / 2);
    source->reopen();
    if (kept != nullptr)
    {
        // With a kept stream, the zone's kept data is prepared while the file is open.
        if (source->isOpen())
            kept->prepare (*this);
        else // the file is gone: what the zone keeps plays, the rest is silence
            std::fill (destination, destination + frames * channelCount(), (Sample) 0);
    }
    // Raw frames from file frame `from` into destination frame `at`: copied when the
    // zone keeps them, else one read from the source.
    const auto readRaw = [&] (int64_t from, int64_t count, int64_t at) -> int64_t {
        if (kept != nullptr)
            if (const int64_t copied = kept->copyRaw (destination, at, from, count); copied >= 0)
                return copied;
        source->seek (from);
        return readFrames (destination, count, at);
    };
    const int64_t length = crossfadeLength();
    const int64_t loopStart = (int64_t) std::min<uint64_t> (record.loopStart, (uint64_t) INT64_MAX / 2);
    const int64_t loopEnd = (int64_t) std::min<uint64_t> (record.loopEnd, (uint64_t) INT64_MAX / 2);
    const int64_t loopLength = loopEnd - loopStart;
    int64_t next;
    // An empty or reversed loop cannot be unrolled; it plays as no loop.
    if (record.loopMode > 1 && loopLength > 0 && loopEnd < a + frames)
    {
        // If the block starts at or past the loop end, there is no head and it begins with a loop
        // pass.
        const int64_t head = std::max<int64_t> (0, loopEnd - a);
        const int64_t rest = frames - head;
        if (head > 0)
        {
            readRaw (a, head, 0);
            if (length > 0)
            {
                // A head shorter than the crossfade is blended over its whole length.
                if (head < length)
                    crossfade (destination, 0, head);
                else
                    crossfade (destination, head - length, length);
            }
        }
        const int64_t passes = rest / loopLength;
        for (int64_t p = 0; p < passes; ++p)
        {
            const int64_t at = head + p * loopLength;
            // A pass the kept stream supplies is used as it is, with no read or crossfade here.
            if (kept != nullptr && kept->copyPass (destination, at))
                continue;
            readRaw (loopStart, loopLength, at);
            if (length > 0)
            {
                if (loopLength < length)
                    crossfade (destination, at, loopLength);
                else
                    crossfade (destination, at + loopLength - length, length);
            }
        }
        next = loopStart;
        const int64_t remainder = rest % loopLength;
        if (remainder > 0)
            next = loopStart + readRaw (loopStart, remainder, head + passes * loopLength);
    }
    else
        next = a + readRaw (a, frames, 0);
    // The refill path keeps the source open for the next refill of this zone.
    if (kept == nullptr)
        source->close();
    // Stamped on every fill, so closeIdleStreamFile measures idleness from the last read.
    lastAccess = kse::tickMs();
    return (uint64_t) next;
}

uint64_t KZone::readStream (uint64_t startFrame, int16_t* destination)
{
    // In the wrong format, the start comes back unchanged and nothing is written. The kept stream
    // is used only while KZoneStream::keeping() is true.
    return sixteenBit ? readStreamInto (startFrame, destination, KZoneStream::keeping() ? &streamKept : nullptr) : startFrame;
}

uint64_t KZone::readStream (uint64_t startFrame, float* destination)
{
    return sixteenBit ? startFrame : readStreamInto (startFrame, destination, KZoneStream::keeping() ? &streamKept : nullptr);
}

bool KZone::closeIdleStreamFile (double now, double idleMs)
{
    // The absolute difference also treats a clock that moved backwards as idle time. For example,
    // with an idle limit of 5000, a lastAccess of 1000 and a now of 7000, the file is closed.
    if (source == nullptr || ! source->isOpen() || std::abs (now - lastAccess) <= idleMs)
        return false;
    source->close();
    return true;
}

// ------------------------------------------------------------------------------------
void KZone::updateCoefficients()
{
    KSE_EXPECT_THREAD (kse::threads::audioOrOff);
    // An instrument rate that is not positive falls back to 44100 Hz.
    const double rate = instrument->sampleRate > 0.0f ? instrument->sampleRate : 44100.0;
    double attack = record.attackMs, decay = record.decayMs, release = record.releaseMs, offset = 0.0;
    if (group != nullptr)
    {
        attack *= group->record.attackScale;
        decay *= group->record.decayScale;
        release *= group->record.releaseScale;
        // The group's sustain scale moves the sustain by 30 dB per unit: a scale of 0.5 gives −15
        // dB. The sum is capped at 0 dB below.
        offset = (group->record.sustainScale - 1.0) * 30.0;
    }
    const double sustain = std::min (0.0, record.sustainDb + offset);
    // A sustain below full level gets at least a 1 ms decay, and every mode but one-shot gets at
    // least a 1 ms release.
    if (sustain < 0.0 && decay == 0.0)
        decay = 1.0;
    if (release <= 0.0 && record.loopMode != KLoopMode::OneShot)
        release = 1.0;

    // A zero attack gets a coefficient of 1, while a zero decay or release gets 0 from
    // envelopeCoefficient.
    attackCoefficient = attack > 0.0 ? envelopeCoefficient (attack, rate) : 1.0f;
    decayCoefficient = envelopeCoefficient (decay, rate);
    releaseCoefficient = envelopeCoefficient (release, rate);
    attackTimeMs = attack;
    decayTimeMs = decay;
    releaseTimeMs = release;
    shaped = recordIsShaped (record);
    // For example, a sustain of −6 dB gives a gain of about 0.501.
    sustainGain = (float) std::pow (10.0, sustain / 20.0);

    double pan = record.pan;
    if (group != nullptr)
    {
        // A group volume of −30 dB or lower silences the zone; above it, the zone and group
        // decibels add.
        volumeGain = group->record.volumeDb <= -30.0f
                         ? 0.0f
                         : (float) std::pow (10.0, ((double) record.volumeDb + group->record.volumeDb) / 20.0);
        pan += group->record.pan;
    }
    else
        volumeGain = (float) std::pow (10.0, record.volumeDb / 20.0);
    if ((record.zoneFlags & KZoneFlags::InvertPolarity) != 0)
        volumeGain = -volumeGain;

    // The off time: a release of its own when an exclusive group cuts the voice.
    const double offMs = record.offTimeMs;
    // An off time that is missing, non-finite or not positive gives 0; longer ones are capped at
    // 600000 ms.
    offReleaseCoefficient = std::isfinite (offMs) && offMs > 0.0 ? envelopeCoefficient (std::min (offMs, 600000.0), rate) : 0.0f;

    modulatingControllers[0] = modulatingControllers[1] = modulatingControllers[2] = 0;
    // One bit per controller number, 64 per word, only for entries that controllerStateFor would
    // also use.
    for (const auto& m : record.controllerModulation)
        if (m.target != KModTarget::None && m.target < KModTarget::Count && KModSource::known (m.controller) && std::isfinite (m.amount))
            modulatingControllers[m.controller >> 6] |= uint64_t { 1 } << (m.controller & 63);

    // Pan works by attenuating the far side only: p = −0.5 keeps the left at 1 and the right at
    // 0.5. A non-finite pan plays centred.
    const double p = std::isfinite (pan) ? std::clamp (pan, -1.0, 1.0) : 0.0;
    combinedPan = (float) p;
    if (p <= 0.0)
    {
        leftPanGain = 1.0f;
        rightPanGain = (float) std::abs (p + 1.0);
    }
    else
    {
        rightPanGain = 1.0f;
        leftPanGain = (float) std::abs (1.0 - p);
    }
}

// ------------------------------------------------------------------------------------
float kse::modulationCurve (int curve, float c)
{
    // A non-finite input counts as 0, and every curve sees a value from 0 to 1.
    c = std::isfinite (c) ? std::clamp (c, 0.0f, 1.0f) : 0.0f;
    // The SoundFont's concave curve: the rise of an attenuation of 96 dB over the
    // controller's travel, 20/96 · log10 (1 / (1 − c)²); its end reaches 1 exactly.
    const auto concave = [] (float x) {
        if (x >= 1.0f)
            return 1.0f;
        return std::clamp (-(5.0f / 12.0f) * std::log10 (1.0f - x), 0.0f, 1.0f);
    };
    switch (curve)
    {
        case KModCurve::Bipolar: return 2.0f * c - 1.0f;
        case KModCurve::Inverse: return 1.0f - c;
        case KModCurve::InverseBipolar: return 1.0f - 2.0f * c;
        // For example, c = 0.5 gives about 0.125. Convex mirrors this, so it gives about 0.875
        // there.
        case KModCurve::Concave: return concave (c);
        case KModCurve::Convex: return 1.0f - concave (1.0f - c);
        case KModCurve::Switch: return c >= 0.5f ? 1.0f : 0.0f;
        case KModCurve::Square: return c * c;
        case KModCurve::SquareRoot: return std::sqrt (c);
        case KModCurve::InverseSquareRoot: return std::sqrt (1.0f - c);
        default: return c;
    }
}

float kse::crossfadeInGain (int lo, int hi, int value, int curve)
{
    lo = std::clamp (lo, 0, 127);
    hi = std::clamp (hi, 0, 127);
    // An empty or reversed range never attenuates. Example: from 40 to 80 at a value of 60, the
    // position is 0.5, which gives 0.5 on the gain curve and about 0.707 on any other curve.
    if (hi <= lo || value >= hi)
        return 1.0f;
    if (value < lo)
        return 0.0f;
    const float position = (float) (value - lo) / (float) (hi - lo);
    return curve == KCrossfadeCurve::Gain ? position : std::sqrt (position);
}

float kse::crossfadeOutGain (int lo, int hi, int value, int curve)
{
    lo = std::clamp (lo, 0, 127);
    hi = std::clamp (hi, 0, 127);
    if (hi <= lo || value <= lo)
        return 1.0f;
    if (value >= hi)
        return 0.0f;
    // This mirrors the fade-in: from 40 to 80, a value of 60 leaves 0.5, and a value of 80 or more
    // silences.
    const float rest = 1.0f - (float) (value - lo) / (float) (hi - lo);
    return curve == KCrossfadeCurve::Gain ? rest : std::sqrt (rest);
}

float KZone::crossfadeGain (int note, int velocity) const
{
    const int curve = record.crossfadeCurve;
    // All four fades multiply, so a zone is silent if any one of them is at 0.
    return kse::crossfadeInGain (record.crossfadeInVelocity[0], record.crossfadeInVelocity[1], velocity, curve)
           * kse::crossfadeOutGain (record.crossfadeOutVelocity[0], record.crossfadeOutVelocity[1], velocity, curve)
           * kse::crossfadeInGain (record.crossfadeInKey[0], record.crossfadeInKey[1], note, curve)
           * kse::crossfadeOutGain (record.crossfadeOutKey[0], record.crossfadeOutKey[1], note, curve);
}

KVoiceControllerState KZone::controllerStateFor (const ControllerValues& values, const NoteSources& note) const
{
    KVoiceControllerState state;
    if (! hasControllerModulation())
        return state;
    for (const auto& m : record.controllerModulation)
    {
        // These are the same validity rules that build the mask in updateCoefficients.
        if (m.target == KModTarget::None || m.target >= KModTarget::Count || ! KModSource::known (m.controller) || ! std::isfinite (m.amount))
            continue;
        int raw = 0;
        switch (m.controller)
        {
            case KModSource::ChannelPressure: raw = note.channelPressure; break;
            case KModSource::KeyPressure: raw = note.keyPressure; break;
            case KModSource::NoteVelocity: raw = note.velocity; break;
            case KModSource::NoteNumber: raw = note.key; break;
            case KModSource::KeyDelta: break;
            default: raw = values[m.controller].load (std::memory_order_relaxed); break;
        }
        // Only 7 bits are used; KeyDelta keeps 0 here, because it reads the key distance instead.
        raw &= 127;
        // The key distance counts in keys, as it is; the others through their curves.
        const bool byKeys = m.controller == KModSource::KeyDelta;
        if (byKeys && (m.target == KModTarget::CrossfadeIn || m.target == KModTarget::CrossfadeOut))
            continue;
        const float c = byKeys ? (float) std::clamp ((int) note.keyDelta, -127, 127) : kse::modulationCurve (m.curve, (float) raw / 127.0f);
        // Amounts far beyond any instrument's are cut, so sums stay finite.
        const float amount = std::clamp (m.amount, -100000.0f, 100000.0f);
        switch (m.target)
        {
            case KModTarget::AmplitudePercent:
            {
                const float share = std::clamp (amount, -100.0f, 100.0f) / 100.0f;
                // The amount takes that share of the gain away at a controller value of 0 and none
                // at 1. For example, 50% gives 0.5 at c = 0 and 1 at c = 1.
                state.gain *= std::max (0.0f, 1.0f - share * (1.0f - c));
                break;
            }
            case KModTarget::VolumeDb: state.volumeDb += amount * c; break;
            case KModTarget::Pan: state.pan += amount * c; break;
            case KModTarget::TuneCents: state.tuneCents += amount * c; break;
            case KModTarget::CutoffCents: state.cutoffCents += amount * c; break;
            case KModTarget::AttackMs: state.attackMs += amount * c; break;
            case KModTarget::DecayMs: state.decayMs += amount * c; break;
            case KModTarget::ReleaseMs: state.releaseMs += amount * c; break;
            case KModTarget::HoldMs: state.holdMs += amount * c; break;
            case KModTarget::VibratoCents: state.vibratoCents += amount * c; break;
            case KModTarget::Width: state.width += amount * c; break;
            case KModTarget::ModLfoVolumeDb: state.modLfoVolumeDb += amount * c; break;
            case KModTarget::ModLfoCutoffCents: state.modLfoCutoffCents += amount * c; break;
            case KModTarget::ModEnvPitchCents: state.modEnvPitchCents += amount * c; break;
            case KModTarget::ModEnvCutoffCents: state.modEnvCutoffCents += amount * c; break;
            case KModTarget::VibratoHz: state.vibratoHz += amount * c; break;
            case KModTarget::ModLfoHz: state.modLfoHz += amount * c; break;
            // For crossfades, the entry's low value and rounded amount are the range, tested
            // against the raw controller value.
            case KModTarget::CrossfadeIn: state.gain *= kse::crossfadeInGain (m.low, (int) std::lround (amount), raw, m.curve); break;
            case KModTarget::CrossfadeOut: state.gain *= kse::crossfadeOutGain (m.low, (int) std::lround (amount), raw, m.curve); break;
            default: break;
        }
    }
    // Sums within what a voice can use: a gain factor of at most 2, 144 dB down to 48
    // up, pan and width moving a zone from either side to the other, eight octaves of
    // tune and cutoff, an octave of vibrato, 96 dB and eight octaves of the modulation
    // LFO's depths, eight octaves of the modulation envelope's, 100 Hz added to or
    // taken from an LFO's rate, 100 s to or from a stage time.
    state.gain = std::clamp (state.gain, 0.0f, 2.0f);
    state.volumeDb = std::clamp (state.volumeDb, -144.0f, 48.0f);
    state.pan = std::clamp (state.pan, -2.0f, 2.0f);
    state.tuneCents = std::clamp (state.tuneCents, -9600.0f, 9600.0f);
    state.cutoffCents = std::clamp (state.cutoffCents, -9600.0f, 9600.0f);
    state.vibratoCents = std::clamp (state.vibratoCents, -1200.0f, 1200.0f);
    state.width = std::clamp (state.width, -2.0f, 2.0f);
    state.modLfoVolumeDb = std::clamp (state.modLfoVolumeDb, -96.0f, 96.0f);
    state.modLfoCutoffCents = std::clamp (state.modLfoCutoffCents, -9600.0f, 9600.0f);
    state.modEnvPitchCents = std::clamp (state.modEnvPitchCents, -9600.0f, 9600.0f);
    state.modEnvCutoffCents = std::clamp (state.modEnvCutoffCents, -9600.0f, 9600.0f);
    state.vibratoHz = std::clamp (state.vibratoHz, -100.0f, 100.0f);
    state.modLfoHz = std::clamp (state.modLfoHz, -100.0f, 100.0f);
    for (float* ms : { &state.attackMs, &state.holdMs, &state.decayMs, &state.releaseMs })
        *ms = std::clamp (*ms, -100000.0f, 100000.0f);
    return state;
}

float KZone::envelopeCoefficient (double ms, double rate)
{
    // For example, 10 ms at 48000 Hz spans 480 samples and gives 1 − e^(−1/480) ≈ 0.00208.
    return ms > 0.0 ? (float) (1.0 - std::exp (-1.0 / (ms * rate / 1000.0))) : 0.0f;
}

bool KZone::recordIsShaped (const KZoneRecord& r)
{
    // The shaping fields run from the envelope's delay to the vibrato depth, all four
    // bytes wide: any set bit asks for the shaped path (a stored -0.0 too, harmlessly).
    const auto* bytes = reinterpret_cast<const unsigned char*> (&r);
    for (size_t at = offsetof (KZoneRecord, ampDelayMs); at < offsetof (KZoneRecord, zoneFlags); ++at)
        if (bytes[at] != 0)
            return true;
    // Key tracking of pitch or the SoundFont envelope alone make a zone shaped.
    if ((r.zoneFlags & (KZoneFlags::PitchKeyTrack | KZoneFlags::SoundFontEnvelope)) != 0)
        return true;
    // The width counts only when its flag is set and it differs from 1.
    if ((r.zoneFlags & KZoneFlags::StereoWidth) != 0 && r.stereoWidth != 1.0f)
        return true;
    // The velocity parts of the modulation envelope's swing, of the attack and of the
    // releases, kept after the vibrato depth.
    if (r.modEnvToCutoffVelocityCents != 0.0f || r.ampVelocityToAttackCents != 0.0f || r.ampVelocityToReleaseCents != 0.0f
        || r.modVelocityToReleaseCents != 0.0f)
        return true;
    // Any entry with a target counts, even one that controllerStateFor would skip.
    for (const auto& m : r.controllerModulation)
        if (m.target != KModTarget::None)
            return true;
    return false;
}
