#pragma once
// A zone: one sample mapped onto a range of notes and velocities, with its loop,
// envelope, volume, pan and tuning, and the sample data that playback needs in memory.
//
// Memory: a memory-mode zone holds its whole sample; a streaming zone holds only its
// first `preloadFrames` frames (the preload) and its voices stream the rest. The loop
// crossfade material (the frames just before the loop start) exists only for streaming
// zones whose `loopCrossfade` asks for it, sized to the crossfade length. Once its
// voices stream, a streaming zone also keeps what its refills need again and again
// (KZoneStream: at most two stream halves' worth), and its sample file stays open
// while voices play it.
//
// Thread marks as in KInstrument.h. Zones are created, opened and deleted only while
// audio processing is suspended; the audio thread only calls frameAt (and reads the
// coefficients); the engine thread calls readStream under the instrument's lock.

#include "Config.h"
#include "KSoundFile.h"
#include "KVoice.h"
#include "KZoneStream.h"
#include "Records.h"
#include "ThreadRole.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

class KInstrument;
class KGroup;

namespace kse
{
// A controller's value c (0 ... 1) through a modulation curve (KModCurve): Linear c,
// Bipolar 2c − 1, Inverse 1 − c, InverseBipolar 1 − 2c, Concave and Convex as the
// SoundFont's (the attenuation-shaped rise, −(5/12)·log10(1 − c) clamped to 0 ... 1,
// and its mirror image), Switch 0 below the middle and 1 from it. A curve number out
// of range acts as Linear; c is clamped to 0 ... 1 first.
float modulationCurve (int curve, float c);
// The gain of a crossfade in over lo ... hi at `value`: 0 below lo, 1 from hi on, in
// between the position p = (value − lo) / (hi − lo) as √p (KCrossfadeCurve::Power, and
// any other curve number) or p (Gain). None (1) when hi <= lo. lo and hi are clamped
// to 0 ... 127 first.
float crossfadeInGain (int lo, int hi, int value, int curve);
// The same for a crossfade out: 1 up to lo, 0 from hi on, √(1 − p) or 1 − p between.
float crossfadeOutGain (int lo, int hi, int value, int curve);
} // namespace kse

class KZone
{
public:
    // Zone creation: the record is zeroed and the instrument's streaming, 16-bit and
    // preload settings are copied. The source is opened by openSound.
    explicit KZone (KInstrument& owner); // [off]
    // Finishes every active voice of the instrument first, so none keeps playing it.
    ~KZone();                           // [off]
    KZone (const KZone&) = delete;
    KZone& operator= (const KZone&) = delete;

    // Creates and opens the source: a WAV file at `path` when `embeddedFile` is none,
    // else the embedded block whose header is at `offset`. On success the record's
    // sample and loop points (and, for a first source, envelope defaults, loop mode and
    // root key) come from the source and the data is loaded: the whole sample, or the
    // preload when streaming. `deferPreload` skips a streaming preload that the caller
    // will make anyway (clampPoints after reading the stored record). [off]
    bool openSound (const std::string& path, KFile* embeddedFile, int64_t offset, bool deferPreload = false);
    void loadWholeSample(); // [off]
    void preload();         // [off] or engine thread under the instrument's lock
    // Clamps the stored points to the sample, reads the crossfade material and, when
    // streaming, preloads from the real start. [off]
    void clampPoints();

    // Fills `destination` with exactly preloadFrames frames that playback from file
    // frame `startFrame` meets (loops unrolled and crossfaded), and returns the file
    // frame that follows. The destination's type must match the zone's storage
    // (int16 for 16-bit zones, float otherwise); a mismatch reads nothing.
    // The refill path: whole loop passes and frames the zone keeps (KZoneStream) are
    // copied, the rest is read from the source, which stays open afterwards
    // (closeIdleStreamFile closes it). A source that cannot be opened gives silence
    // where nothing is kept. Engine thread (under the instrument's lock) or [off].
    uint64_t readStream (uint64_t startFrame, int16_t* destination);
    uint64_t readStream (uint64_t startFrame, float* destination);
    // Closes the source when the last read is older than `idleMs`; true when it did.
    // Engine thread (under the instrument's lock) or [off].
    bool closeIdleStreamFile (double now, double idleMs);
    int64_t readFrames (int16_t* destination, int64_t count, int64_t atFrame);
    int64_t readFrames (float* destination, int64_t count, int64_t atFrame);
    void crossfade (int16_t* destination, int64_t atFrame, int64_t count) const;
    void crossfade (float* destination, int64_t atFrame, int64_t count) const;

    // One frame of the data in memory as two floats; the index is clamped to the data
    // (the preload when streaming, the whole sample otherwise); a mono zone gives its
    // value on both sides; a zone without data gives silence. [audio]: no allocation,
    // no file, no lock.
    void frameAt (int64_t index, float& left, float& right) const noexcept
    {
        KSE_EXPECT_THREAD (kse::threads::audio);
        if (dataFrames <= 0)
        {
            left = right = 0.0f;
            return;
        }
        if (index >= dataFrames)
            index = dataFrames - 1;
        else if (index < 0)
            index = 0;
        constexpr float int16Scale = 1.0f / 32768.0f;
        const auto at = (size_t) index; // clamped to 0 .. dataFrames - 1 above
        if (mono)
        {
            left = right = sixteenBit ? (float) int16Data[at] * int16Scale : floatData[at];
        }
        else if (sixteenBit)
        {
            left = (float) int16Data[2 * at] * int16Scale;
            right = (float) int16Data[2 * at + 1] * int16Scale;
        }
        else
        {
            left = floatData[2 * at];
            right = floatData[2 * at + 1];
        }
    }

    // Envelope and gain coefficients from the record, the group's scales and the
    // instrument's sample rate. [off] or [audio] (no allocation)
    void updateCoefficients();

    // Note shaping ----------------------------------------------------------------
    // The zone's own velocity response (KZoneFlags::VelocityTable): a voice then takes
    // velocityGain[velocity] / 65535 as its velocity gain, and nothing else of the
    // velocity: the instrument's curve, floor and top cut and the zone's
    // ignoreVelocity do not apply. The table is the zone author's whole response.
    bool hasVelocityTable() const { return (record.zoneFlags & KZoneFlags::VelocityTable) != 0; }
    float tableVelocityGain (int velocity) const { return (float) record.velocityGain[velocity & 127] / 65535.0f; }
    // The product of the zone's velocity and key crossfades for a note (1 exactly when
    // none is set), by the velocity that picked the zone.
    float crossfadeGain (int note, int velocity) const;
    // What the zone's controller modulations make of the controllers' values as they
    // are now. Slots with no target, a target or controller out of range or an amount
    // that is not finite are skipped; every result is kept within a sane range. [audio]
    // The sources beyond the controllers (KModSource) come from the note: its velocity
    // and key, and the pressures on its channel and key.
    using ControllerValues = std::array<std::atomic<uint8_t>, kse::config::midiControllers>;
    struct NoteSources
    {
        uint8_t velocity = 0, key = 0, channelPressure = 0, keyPressure = 0;
        int8_t keyDelta = 0;
    };
    KVoiceControllerState controllerStateFor (const ControllerValues& values, const NoteSources& note) const;
    // Whether a controller modulation of this zone follows `controller` (a KModSource
    // number included). [audio]
    bool modulatedBy (int controller) const
    {
        return controller >= 0 && controller < 192 && ((modulatingControllers[controller >> 6] >> (controller & 63)) & 1u) != 0;
    }
    bool hasControllerModulation() const { return (modulatingControllers[0] | modulatingControllers[1] | modulatingControllers[2]) != 0; }

    // Frames of the loop crossfade for the record's code: 0 none; 1 4800, 2 9600,
    // 3 48000; other positive codes act like 1; negative codes mean none.
    int64_t crossfadeLength() const;
    int channelCount() const { return mono ? 1 : 2; }
    int64_t frameCount() const { return source != nullptr ? source->frameCount() : 0; }
    // The rate as the source reported it when opened: voices read it on the audio
    // thread while the engine thread may be reopening (and re-parsing) the source.
    int32_t sourceSampleRate() const { return openedSampleRate; }
    // Direct access to the data in memory for voices: frames of channelCount samples,
    // int16 when sixteenBit, else float. [audio]
    int64_t dataFrameCount() const
    {
        KSE_EXPECT_THREAD (kse::threads::audio);
        return dataFrames;
    }
    const int16_t* int16Samples() const
    {
        KSE_EXPECT_THREAD (kse::threads::audio);
        return int16Data.get();
    }
    const float* floatSamples() const
    {
        KSE_EXPECT_THREAD (kse::threads::audio);
        return floatData.get();
    }
    // Bytes of sample data and crossfade material this zone holds in memory.
    size_t memoryBytes() const;
    // The same summed over every zone of every instrument in the process, kept as
    // zones allocate and free their data. [any]
    static int64_t processMemoryBytes() noexcept { return processBytes.load (std::memory_order_relaxed); }
    bool hasCrossfadeBuffer() const { return crossfadeBuffer != nullptr; }
    // The crossfade material (crossfadeLength() frames), or none.
    const float* crossfadeMaterial() const { return crossfadeBuffer.get(); }
    // What the zone keeps for its refills; bytes it holds. [any, while not streaming]
    size_t keptStreamBytes() const { return streamKept.memoryBytes(); }

    // Sample residency ------------------------------------------------------------
    // A memory-mode zone that has not played since its load can give its sample back
    // but for its first frames (a purge: purgeKeepFrames, up to a second after its
    // start); a note that then asks for it starts from those frames while the whole
    // sample is read again and handed over, long before they run out.
    //
    // Who changes the data: the engine thread prepares what the zone is to hold (a copy
    // of its first frames, or the whole sample read again), under the instrument's
    // lock, and offers it; the audio thread alone takes an offer into the zone, at a
    // block's start, and hands back what it replaced, which the engine thread frees.
    // One offer at a time: while none is out, the data stays as it is, and the engine
    // thread may read it.
    enum class Residency : uint8_t { whole, purged };
    Residency residency() const { return (Residency) residencyState.load (std::memory_order_acquire); } // [any]
    bool playedSinceLoad() const { return played.load (std::memory_order_relaxed); }                 // [any]
    int64_t purgeKeepFrames() const;
    // [audio] A voice starts on the zone: it counts as played; true when the whole
    // sample has to be read again (the first note on a purged zone).
    bool notePlays()
    {
        played.store (true, std::memory_order_relaxed);
        return residency() == Residency::purged && ! reloadAsked.exchange (true, std::memory_order_acq_rel);
    }
    // [engine, under the instrument's lock] Frees what the audio thread handed back;
    // then offers the zone's first frames (a memory-mode zone with more than those,
    // not played since its load), or the whole sample (a purged zone a note asked for).
    // True when an offer went out.
    void collectReturned();
    bool offerPurge();
    bool offerReload();
    // [audio] Takes an offer into the zone; true when the data changed (the voices on
    // it then take the new data). A purge offer for a zone that played meanwhile is
    // handed back untaken.
    bool takeOffer();
    bool hasOffer() const { return offered.load (std::memory_order_acquire) != nullptr; } // [any]

    KZoneRecord record;
    float attackCoefficient = 1.0f, decayCoefficient = 0.0f, releaseCoefficient = 0.0f;
    float sustainGain = 1.0f, leftPanGain = 1.0f, rightPanGain = 1.0f, volumeGain = 1.0f;
    // The release a voice of this zone takes when an exclusive group cuts it (its off
    // time); 0: the fast release.
    float offReleaseCoefficient = 0.0f;
    // The controllers the zone's modulations follow, one bit each (from the record, by
    // updateCoefficients).
    uint64_t modulatingControllers[3] = { 0, 0, 0 };
    // The envelope's stage times behind the coefficients (the group's scales and the
    // defaults applied), the pan behind the pan gains (the group's added, -1 ... +1),
    // and whether the record asks for any of the voice's own shaping (filter,
    // modulation envelope, LFOs, envelope delay or hold, key scaling, pitch key
    // tracking, controller modulation): such a zone's voices take the shaped path.
    double attackTimeMs = 0.0, decayTimeMs = 0.0, releaseTimeMs = 0.0;
    float combinedPan = 0.0f;
    bool shaped = false;
    // The one-pole coefficient of a stage time at a rate (the time constant is the
    // time); 0 for a time that is not positive.
    static float envelopeCoefficient (double ms, double rate);
    // Whether a record asks for any of the voice's own shaping (see `shaped`).
    static bool recordIsShaped (const KZoneRecord& r);
    KInstrument* instrument;
    KGroup* group = nullptr;
    bool loaded = false;
    double lastAccess = 0.0;
    std::unique_ptr<KSoundFile> source;
    bool mono = false;
    bool streaming;
    bool sixteenBit;
    int32_t preloadFrames;

private:
    // `kept`: the refill path (see readStream); none: every frame is read from the
    // source, which is closed again afterwards (the preload).
    template <typename Sample>
    uint64_t readStreamInto (uint64_t startFrame, Sample* destination, KZoneStream* kept);
    template <typename Sample>
    void crossfadeInto (Sample* destination, int64_t atFrame, int64_t count) const;
    // Replaces the data with `frames` frames of the storage type, zeroed when asked;
    // false (and no data) when the memory is not available.
    bool allocateData (int64_t frames, bool zeroed);
    void freeData();

    // Sample memory comes uninitialised from malloc: a whole sample is written by its
    // read, so clearing it first would cost a second pass over large samples.
    struct FreeSamples
    {
        void operator() (void* block) const { std::free (block); }
    };
    std::unique_ptr<int16_t[], FreeSamples> int16Data;
    std::unique_ptr<float[], FreeSamples> floatData;
    int64_t dataFrames = 0;

    // Data on its way between the engine thread and the audio thread (see Residency).
    struct Samples
    {
        std::unique_ptr<int16_t[], FreeSamples> int16Data;
        std::unique_ptr<float[], FreeSamples> floatData;
        int64_t frames = 0;
        bool whole = false; // the whole sample (a reload), or its first frames (a purge)
    };
    // Samples of `frames` frames in the zone's storage type; none when memory is short.
    std::unique_ptr<Samples> makeSamples (int64_t frames) const;
    size_t bytesFor (int64_t frames) const;
    std::atomic<Samples*> offered { nullptr };
    std::atomic<Samples*> returned { nullptr };
    bool offerOut = false; // engine thread's own: an offer is out and not yet returned
    std::atomic<uint8_t> residencyState { (uint8_t) Residency::whole };
    std::atomic<bool> played { false };
    std::atomic<bool> reloadAsked { false };
    // The data's bytes, for readers on other threads (the data may change under them).
    std::atomic<size_t> heldDataBytes { 0 };
    int32_t openedSampleRate = 0;
    std::unique_ptr<float[]> crossfadeBuffer; // crossfadeLength() frames of the zone's channels
    int64_t crossfadeFrames = 0;
    KZoneStream streamKept; // engine thread, under the instrument's lock

    // What this zone added to processBytes: its data and its crossfade material.
    size_t countedDataBytes = 0, countedCrossfadeBytes = 0;
    void countCrossfade (size_t bytes) noexcept;
    static inline std::atomic<int64_t> processBytes { 0 };
};
