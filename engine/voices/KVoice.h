#pragma once
// Sample-playback voices. The instrument owns a fixed pool of them; note handling
// starts, releases and steals them and the render loop has each render the run of
// output samples up to the next event (renderRun), with the same result as asking it
// for one stereo sample per output sample (render).
//
// Threads: everything runs on the audio thread, except construction and destruction
// (while processing is suspended) and KDSVoice::serviceStream (engine thread).
//
// A voice resamples its zone at a pitch ratio with one of three interpolators,
// follows the zone's loop, shapes the level with a one-pole envelope and applies the
// velocity, volume and pan gains (smoothed), glide, pitch bend and the LFO. A zone that
// asks for the voice's own shaping (KZone::shaped: filter, modulation envelope, LFOs,
// envelope delay and hold, controller modulation) plays through the shaped path
// (KVoiceShaping.h) on top of the same runs; every other zone plays exactly as before.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "KVoiceShaping.h"
#include "ThreadRole.h"

class KZone;
class KInstrument;

namespace kse
{
// The velocity curve tables (128 entries each): 0 Normal, 1 Weak, 2 Strong. Any
// other curve number selects Weak.
float velocityCurveValue (int curve, int velocity);

// The three interpolators on four neighbouring values and a fraction t in 0 ... 1.
// Templates over the value type so that a stereo voice can run both channels as one
// vector (StereoPair, or a four-lane SSE vector): each lane goes through exactly the
// same operations in the same order as a single float would, so the results are
// identical to the bit.
typedef float StereoPair __attribute__ ((vector_size (8)));

// The voices' block runs have AVX2 versions (chosen at run time) where GCC builds them
// for x86-64. Clang rejects their 256-bit vectors as arguments of the interpolators
// below, which are compiled for the baseline instruction set, so a Clang build keeps
// the SSE runs alone (same output).
#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__) && ! defined(__clang__)
#define KSE_VOICE_AVX2 1
#else
#define KSE_VOICE_AVX2 0
#endif

// The fraction may be a vector too (one fraction per lane), so that two output
// samples can share one vector. Always inlined: AVX2 code calls them on 256-bit
// vectors, which a call into code compiled without AVX would pass the wrong way.
template <typename T, typename F = float>
[[gnu::always_inline]] inline T interpolateLinear (F t, T, T x1, T x2, T)
{
    return x1 + (x2 - x1) * t;
}

template <typename T, typename F = float>
[[gnu::always_inline]] inline T interpolateHermite (F t, T x0, T x1, T x2, T x3)
{
    const T c1 = (x2 - x0) * 0.5f;
    const T c2 = x0 + 2.0f * x2 - (5.0f * x1 + x3) * 0.5f;
    const T c3 = 3.0f * (x1 - x2) * 0.5f + (x3 - x0) * 0.5f;
    return ((c3 * t + c2) * t + c1) * t + x1;
}

// Optimal 4-point, 3rd-order polynomial for 4x oversampled data, in its z-form.
template <typename T, typename F = float>
[[gnu::always_inline]] inline T interpolateOptimal (F t, T x0, T x1, T x2, T x3)
{
    const F z = t - 0.5f;
    const T even1 = x1 + x2, odd1 = x2 - x1;
    const T even2 = x0 + x3, odd2 = x3 - x0;
    const T c0 = 0.45868972f * even1 + 0.04131402f * even2;
    const T c1 = 0.48068026f * odd1 + 0.17577925f * odd2;
    const T c2 = 0.24614027f * even2 - 0.246185f * even1;
    const T c3 = 0.10174986f * odd2 - 0.36030924f * odd1;
    return ((c3 * z + c2) * z + c1) * z + c0;
}

// By the interpolation setting: 0 Low, 1 Mid, 2 High; any other value gives 0.
inline float interpolate (int mode, float t, float x0, float x1, float x2, float x3)
{
    switch (mode)
    {
        case 0: return interpolateLinear<float> (t, x0, x1, x2, x3);
        case 1: return interpolateHermite<float> (t, x0, x1, x2, x3);
        case 2: return interpolateOptimal<float> (t, x0, x1, x2, x3);
        default: return 0.0f;
    }
}
} // namespace kse

// The values the render loop computes once per output sample for every voice, over a
// run of samples between two events, and where the voices' output goes. Sample k of
// the run is sample `offset + k` of the block.
struct KVoiceRun
{
    int32_t count = 0;
    const float* pitchFactor = nullptr;    // the instrument's pitch factor (bend, gliding)
    const uint8_t* repitch = nullptr;      // nonzero: voices recompute their increment
    bool anyRepitch = false;               // some sample of the run has repitch set
    const float* lfoPitchRatio = nullptr;  // the LFO's pitch ratio; null unless it modulates pitch
    const float* gain = nullptr;           // master gain times the pan gains, left and right interleaved
    float* main = nullptr;                 // the main bus sums for the run, left and right interleaved
    float* const* channels = nullptr;      // the block's buses (aux buses are added to directly)
    int32_t channelCount = 0;
    int32_t offset = 0;
};

// What controllers move in a playing voice: the zone's controller modulations
// (KZoneRecord::controllerModulation), worked out by note handling when the voice
// starts and again when one of its controllers moves. Neutral values change nothing.
struct KVoiceControllerState
{
    float gain = 1.0f;          // amplitude factor
    float volumeDb = 0.0f;
    float pan = 0.0f;           // added to the zone's pan (−1 ... +1)
    float tuneCents = 0.0f;
    float cutoffCents = 0.0f;   // added to the voice filter's cutoff
    float vibratoCents = 0.0f;  // added to the vibrato LFO's pitch depth
    float width = 0.0f;         // added to a stereo sample's width (1: as recorded)
    // Added to the modulation LFO's depths on volume (dB) and cutoff (cents).
    float modLfoVolumeDb = 0.0f, modLfoCutoffCents = 0.0f;
    // Added to the modulation envelope's depths on pitch and cutoff (cents).
    float modEnvPitchCents = 0.0f, modEnvCutoffCents = 0.0f;
    // Added to the vibrato and modulation LFOs' rates (Hz).
    float vibratoHz = 0.0f, modLfoHz = 0.0f;
    // Added to the envelope's stage times: attack, hold and decay when the voice
    // starts, release when it is released.
    float attackMs = 0.0f, holdMs = 0.0f, decayMs = 0.0f, releaseMs = 0.0f;
};

class KVoice
{
public:
    explicit KVoice (KInstrument* owner = nullptr);
    virtual ~KVoice() = default;
    KVoice (const KVoice&) = delete;
    KVoice& operator= (const KVoice&) = delete;

    virtual bool start (KZone* zoneToPlay, uint8_t noteNumber, uint8_t velocity, uint8_t channelTag);
    // One output sample with the instrument's current pitch values; false (and
    // silence) when the voice is not active. [audio]
    bool render (float& left, float& right);
    // Renders the voice over a run and adds its output, times the run's gains, into
    // the main sums and its group's aux bus; exactly what `render` would give sample
    // by sample with the run's values. [audio]
    void renderRun (const KVoiceRun& run);
    KZone* zone() const { return playedZone; }
    bool isActive() const { return active.load (std::memory_order_relaxed); }
    bool isReleased() const { return released; }
    void release();
    void fastRelease();
    // Releases over the time whose one-pole coefficient is given (a zone's off time,
    // when an exclusive group cuts the voice); the fast release for none (0). A voice
    // already fading out fast keeps doing so. The rest of the note takes the general
    // step, which reads this voice's own release.
    void offRelease (float coefficient);
    // A gain factor (the zone's crossfades) that the next start takes over the velocity
    // gain; a start that has to wait for a stolen voice keeps it for its note.
    void setStartGain (float gain) { nextStartGain = gain; }
    void finish();
    // [audio] The zone this voice plays has taken new data (its whole sample again,
    // after a purge): the voice reads from there on.
    virtual void zoneDataChanged();
    void steal();
    void clearPending();
    uint8_t note() const { return currentNote; }
    // The controller state for the voice's zone with the controllers and pressures as
    // they are now, and the note's own velocity and key. [audio]
    void updateControllerState();
    uint8_t channel() const { return channelTag; }
    double startTime() const { return startMs; }
    void setStartTime (double ms) { startMs = ms; }
    // The instrument's event that started the voice (KInstrument::eventSerial): the
    // voices one note starts do not cut one another.
    uint32_t startEvent() const { return startEventSerial; }
    void setStartEvent (uint32_t serial) { startEventSerial = serial; }
    bool isSustained() const { return sustained; }
    void setSustained (bool value) { sustained = value; }
    bool isPendingFor (uint8_t noteNumber, uint8_t channelNumber) const;
    bool isStealing() const { return stealing; }
    void advanceEnvelope();
    virtual void interpolate (double at, float& left, float& right);
    virtual void frameAt (int64_t index, float& left, float& right, bool otherHalf);

    // Observers for tests and tools.
    float envelopeLevel() const { return shaped ? shaper.envelopeLevel() : level; }
    // Whether the note takes the shaped path (its zone asks for the voice's own
    // shaping), and that shaping.
    bool isShaped() const { return shaped; }
    const kse::voice::Shaper& shaping() const { return shaper; }
    double playPosition() const { return position; }
    double pitchIncrement() const { return increment; }
    float glideRatioNow() const { return glideRatio; }
    float velocityGainNow() const { return velocityGain; }
    double leftGainNow() const { return leftGain; }
    double rightGainNow() const { return rightGain; }
    void setOwner (KInstrument* owner) { instrument = owner; }

    // Tests only: with false, notes started afterwards render every sample through the
    // general step with the checked frame fetch (no block runs, no direct kernels): the
    // straightforward voice that the fast paths must reproduce to the bit. [any]
    static void setFastPaths (bool enabled);
    static bool fastPaths();
    // The block runs of notes started afterwards use AVX2 (four stereo output samples
    // to a vector instead of two) when this is on (the default) and the processor has
    // it; the results are the same to the bit. Tests and benchmarks switch it off to
    // compare the two. [any]
    static void setAvx2Runs (bool enabled);
    static bool avx2Runs();

    struct StereoFrame
    {
        float left, right;
    };
    // The interpolated frame at frame i + t from interleaved data, for one sample
    // format, channel count and interpolator (chosen once per note, so the per-sample
    // path has no switch); needs 1 <= i and i + 2 inside the data.
    using FrameKernel = StereoFrame (*) (const void* data, int64_t i, float t);

protected:
    // The played zone's data and the paths that read it.
    void takeZoneData();
    // The per-sample values a voice's pitch follows, for the sample being rendered.
    struct PitchNow
    {
        float pitchFactor;
        bool repitch;
        float lfoPitchRatio;
    };
    // The general step: one sample, every case (note ends, a stealing voice starting
    // its pending note, edges of the data or of a stream half).
    bool renderSample (const PitchNow& now, float& left, float& right);
    void addToBuses (const KVoiceRun& run, int32_t k, float left, float right) const;
    // The run from sample `from` on, plain: the block runs and the general step. With
    // `followShaped`, a note started inside the run whose zone is shaped continues on
    // the shaped path.
    void renderPlainRun (const KVoiceRun& run, int32_t from, bool followShaped);
    // The run from sample `from` on, shaped (see KVoiceShaping.h): control interval by
    // control interval, the sample through the plain path into a scratch run at unit
    // gains with the level held at 1, then the shaper, then the sums.
    void renderShapedRun (const KVoiceRun& run, int32_t from);
    // The gains a voice steps toward: the zone's volume, pan and the velocity, or
    // for a shaped voice the shaper's (which adds the controllers).
    double leftGainTarget() const;
    double rightGainTarget() const;
    // Renders samples from `from` on while each is an ordinary one (a frame inside the
    // data, no note end, no stream half boundary) and returns where it stopped; that
    // sample is left untouched for the general step. Chosen per note, like the frame
    // kernels; null: every sample takes the general step.
    using RunFunction = int32_t (*) (KVoice&, const KVoiceRun&, int32_t from);
    template <typename Sample, bool Mono, int Mode, typename Source>
    static int32_t runOrdinarySamples (KVoice& voice, const KVoiceRun& run, int32_t from, Source& source);
    template <typename Sample, bool Mono, int Mode>
    static int32_t memoryRun (KVoice& voice, const KVoiceRun& run, int32_t from);
    static RunFunction memoryRunFor (bool sixteenBitData, bool monoData, int interpolationMode);

    static FrameKernel kernelFor (bool sixteenBitData, bool monoData, int interpolationMode);
    // The memory frame for the render loop: the direct kernel for the common case,
    // memoryFrame at the edges of the data.
    using MemoryFrameFunction = StereoFrame (*) (const KVoice&, double at);
    template <typename Sample, bool Mono, int Mode>
    static StereoFrame directMemoryFrame (const KVoice& voice, double at);
    static StereoFrame checkedMemoryFrame (const KVoice& voice, double at);
    static MemoryFrameFunction memoryFrameFor (bool sixteenBitData, bool monoData, int interpolationMode);
    void updatePitch();
    // Whether the zone and the engine have sample rates a pitch ratio can be made of.
    bool hasPlayableRate (const KZone& zone) const;
    // Memory playback: the interpolated frame at `at`, from the zone's data.
    StereoFrame memoryFrame (double at) const;
    // Whether the four frames around index i may meet the loop's seam: the frames
    // after the loop end, or the one before the loop start, which a looping memory
    // voice reads across the seam (see memoryFrame). The direct paths leave such a
    // position to the checked fetch.
    bool touchesLoopSeam (int64_t i) const { return seamLoop && (i == loopStartIndex || i + 2 >= loopEndIndex); }
    void interpolateMemory (double at, float& left, float& right);

    KInstrument* instrument = nullptr;
    KZone* playedZone = nullptr;
    bool mono = false;
    bool streaming = false;
    bool sixteenBit = false;
    int32_t preloadFrames = 0;
    int32_t interpolation = 0;
    // Read by the engine thread to skip idle streaming voices; relaxed is enough, as
    // every other field the engine reads is published with its own ordering.
    std::atomic<bool> active { false };
    bool released = false;
    bool inAttack = false;
    bool sustained = false;
    double startMs = 0.0;
    bool stealing = false;
    bool fast = false;
    KZone* pendingZone = nullptr;
    uint8_t pendingNote = 0, pendingVelocity = 0, pendingChannel = 0;
    float nextStartGain = 1.0f, pendingStartGain = 1.0f;
    float offCoefficient = 0.0f; // the release of offRelease; 0: none
    double increment = 0.0;
    double baseIncrement = 0.0;
    double position = 0.0;
    // The zone's loop and end points, as doubles, taken at a fresh start (zone records
    // change only while processing is suspended, when every voice is stopped).
    bool looping = false;
    double loopStartFrame = 0.0, loopEndFrame = 0.0, sampleEndFrame = 0.0;
    // A loop of at least one frame: the memory fetch reads its seam as the stream
    // plays it (the frames after the loop end are the loop start's, and once the
    // position has turned the frame before the loop start is the loop end's last).
    bool seamLoop = false;
    bool loopTurned = false;
    int64_t loopStartIndex = 0, loopEndIndex = 0;
    uint8_t currentNote = 0, startNote = 0, channelTag = 0, startVelocity = 0;
    int8_t startKeyDelta = 0;
    double leftGain = 0.0, rightGain = 0.0;
    float level = 0.0f;
    float velocityGain = 0.0f;
public:
    // [audio] Written by note handling, read by the render.
    KVoiceControllerState controllerState;
protected:
    float glideRatio = 1.0f, glideTarget = 1.0f, glideStep = 0.0f;
    float glideTime = 0.0f;
    float previousLeft = 0.0f, previousRight = 0.0f;
    // Cached from the zone at a fresh start: the data in memory and its last frame.
    const float* floatFrames = nullptr;
    const int16_t* int16Frames = nullptr;
    int64_t lastFrame = -1;
    bool isStreamVoice = false;
    // Chosen at a fresh start from the cached data, format and interpolation.
    MemoryFrameFunction memoryFrameFunction = &KVoice::checkedMemoryFrame;
    FrameKernel memoryKernel = nullptr; // null: no direct path for this data
    RunFunction runFunction = nullptr;
    bool runsUseAvx2 = false; // chosen with the run function
    // Set while the general step runs: a pending note that starts inside it takes its
    // pitch from the sample being rendered, as the sounding one does.
    const PitchNow* pitchNow = nullptr;
    // A fresh start made inside the general step (a stolen voice's pending note): the
    // step then moves the new note's position on by one increment.
    bool startedInStep = false;
    // The shaped path: chosen at a fresh start from the zone. The block runs and the
    // general step then hold the level at 1 (the shaper has the envelope) and step the
    // gains toward the shaper's targets.
    bool shaped = false;
    kse::voice::Shaper shaper;
    uint32_t noteSerial = 0; // counts fresh starts
    uint32_t startEventSerial = 0;
};

// The voice of a streaming instrument. It plays the zone's preload from memory and
// then continues from two stream halves of its own that the engine thread refills
// from the sample source while it plays the other half.
//
// Hand-over of a half between the threads, without the audio thread ever waiting:
// every refill request carries a ticket (the note's generation and the stream chunk
// number, packed into 64 bits). The audio thread stores the ticket it wants for a
// half and then posts it in `requestTicket`; the engine thread writes the half and
// then publishes the same ticket in `filledTicket` (release). The audio thread reads
// a half only while its filled ticket equals the wanted one, so a half is never read
// while it is written: a half not refilled in time reads as silence and is counted
// in `staleReads`, instead of playing old data in a data race. A fresh start writes
// the note's zone and first stream frame before it posts the note's first tickets,
// and never waits for the engine thread. The tickets take the place of a shared
// pending-request count and requested-half number: each half carries its own
// request, so no request is lost or served twice, and a slow engine thread simply
// serves the newest ticket of each half, oldest half first.
class KDSVoice : public KVoice
{
public:
    KDSVoice (KInstrument* owner, int framesPerHalf, bool sixteenBit);
    ~KDSVoice() override;

    bool start (KZone* zoneToPlay, uint8_t noteNumber, uint8_t velocity, uint8_t channelTag) override;
    void zoneDataChanged() override;
    void interpolate (double at, float& left, float& right) override;
    // The run for the voice's note: the stream loop when the fast paths may run and the
    // zone's storage matches the halves', else none (the general step).
    RunFunction streamRun() const;
    void frameAt (int64_t index, float& left, float& right, bool otherHalf) override;

    // [audio] Steps the stream position by the increment, switching halves (and asking
    // for refills) where it crosses into the next one. A note that a stolen voice
    // starts inside its render has its zone position stepped already in that sample;
    // its stream position follows with this.
    void advanceRing();

    // [engine thread] Performs this voice's outstanding refills, oldest first.
    void serviceStream();
    // [engine thread] Reads the stream chunk of `ticket` into half h.
    void fillHalf (int h, uint64_t ticket);
    // [any] True while a refill this voice asked for is not yet written.
    bool hasOutstandingRequest() const;

    int framesPerHalf() const { return halfFrames; }
    int playingHalf() const { return currentHalf; }
    uint32_t playingChunk() const { return currentChunk; } // stream chunks since the preload
    double streamPosition() const { return ringPosition; }
    // Frames read from a half the engine thread had not refilled in time. [any]
    uint64_t staleReadCount() const { return staleReads.load (std::memory_order_relaxed); }
    // The zone of the note being streamed (none before the first note). [any]
    KZone* streamingZone() const { return streamZone.load (std::memory_order_acquire); }

    std::mutex lock; // engine thread only: taken after the instrument's lock

private:
    template <typename Sample, bool Mono, int Mode>
    static int32_t streamRun (KVoice& voice, const KVoiceRun& run, int32_t from);
    static RunFunction streamRunFor (bool sixteenBitData, bool monoData, int interpolationMode);
    void readHalfFrame (int half, int64_t index, float& left, float& right);
    void postRequest (int half, uint32_t chunk);

    double ringPosition = 0.0;
    // The whole multiple of the half length at or below the ring position (its
    // integer part modulo the half length, kept without a division per sample).
    int64_t ringBase = 0;
    // Below this ring position no half switch can be due yet (a frame before the next
    // boundary), so the exact boundary arithmetic runs only near a boundary.
    double switchCheckFrom = 0.0;
    FrameKernel halfKernel = nullptr;
    int32_t currentHalf = -1;
    int halfFrames = 0;
    bool halvesSixteenBit = true;
    std::vector<float> floatHalves[2];
    std::vector<int16_t> int16Halves[2];

    // Audio thread's side of the protocol.
    uint32_t noteGeneration = 0;
    uint32_t currentChunk = 0;     // chunk number of the half being played
    uint64_t wantedTicket[2] { 0, 0 };

    // Shared with the engine thread.
    std::atomic<uint64_t> requestTicket[2];
    std::atomic<uint64_t> filledTicket[2];
    std::atomic<KZone*> streamZone { nullptr };
    std::atomic<uint64_t> streamStartFrame { 0 };   // the frame after the preload
    std::atomic<uint32_t> streamGeneration { 0 };
    std::atomic<uint64_t> staleReads { 0 };

    // Engine thread's side: where the stream continues.
    uint32_t servedGeneration = 0;
    uint32_t servedChunk = 0;      // chunk number that nextFrame starts
    uint64_t nextFrame = 0;
};
