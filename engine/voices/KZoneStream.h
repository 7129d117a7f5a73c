#pragma once
// What a streaming zone keeps for the engine thread's refills of its voices' stream
// halves, so that a refill reads the disk at most once or twice, never once per loop
// pass:
//  - the zone's raw sample frames that fit in one stream half: the whole sample when
//    it is no longer than a half, else the loop body when that is no longer than a
//    half;
//  - one loop pass as the stream plays it, crossfade applied (the loop body itself
//    when the zone has no crossfade).
// A refill copies whole passes from here and takes the frames it needs from the kept
// raw frames when they hold them; only what lies outside them is read from the
// sample source, in one large read per stretch, on a source kept open between
// refills (the instrument's idle-file sweep closes it when no voice plays the zone).
// The kept data is read once, at the zone's first refill, and read again only when
// the zone's points, crossfade or sample change.
//
// Thread notes: built and read by the engine thread while it holds the instrument's
// lock; dropped on the loading thread (the zone's sample or points change) under the
// same lock. Never touched by the audio thread.

#include <cstddef>
#include <cstdint>
#include <vector>

class KZone;

class KZoneStream
{
public:
    // Builds the kept data for the zone's present points if it is missing or stale.
    // The zone's source must be open; nothing is kept when it is not.
    void prepare (KZone& zone);
    // Drops the kept data; the next prepare reads it again.
    void forget();

    // Copies `count` raw frames from file frame `fileFrame` into destination frame
    // `atFrame` when the kept raw frames hold them, and returns the frames delivered
    // (as a source read would: fewer at the end of the sample); -1 when they are not
    // kept (the caller reads the source).
    template <typename Sample>
    int64_t copyRaw (Sample* destination, int64_t atFrame, int64_t fileFrame, int64_t count) const;
    // Copies the kept loop pass into destination frame `atFrame`; false when no pass
    // is kept for the zone's present loop.
    template <typename Sample>
    bool copyPass (Sample* destination, int64_t atFrame) const;

    size_t memoryBytes() const;

    // For tests and benchmarks: with keeping off, refills read every frame from the
    // source and close it again afterwards, as zones without kept data do. [any]
    static void setKeeping (bool on);
    static bool keeping();

private:
    struct Key
    {
        const void* source = nullptr;
        const float* crossfadeMaterial = nullptr;
        int64_t frames = 0, loopStart = 0, loopEnd = 0, crossfadeLength = 0;
        int32_t halfFrames = 0;
        bool sixteenBit = false;
        bool operator== (const Key&) const = default;
    };
    static Key keyOf (const KZone& zone);

    Key key;
    bool valid = false;
    int channels = 1;
    bool sixteenBit = false;
    // Raw frames rawStart ... rawEnd - 1 of the sample; rawEnd is the sample's end
    // when the whole sample is kept.
    int64_t rawStart = 0, rawEnd = 0, sampleFrames = 0;
    bool passKept = false;
    int64_t passFrames = 0;
    std::vector<int16_t> raw16, pass16;
    std::vector<float> rawFloat, passFloat;
};
