#pragma once
// Groups of zones. A group is a named set of zones with common settings; only the
// groups in the instrument's active set respond to notes.
//
// The zone here carries what playback needs: its record, the envelope and gain
// coefficients, the owner links and its sample data in memory (the whole sample, or
// the preload of a streaming instrument) together with an in-memory stand-in for its
// sample source, from which streaming reads continue. The file-backed sample sources
// replace the stand-in.

#include "Records.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class KInstrument;
class KGroup;

class KZone
{
public:
    explicit KZone (KInstrument* owner = nullptr);

    KZoneRecord record {};

    // Derived by updateCoefficients from the record, the group and the engine rate.
    float attackCoefficient = 1.0f;
    float decayCoefficient = 0.0f;
    float releaseCoefficient = 0.0f;
    float sustainGain = 1.0f;
    float leftPanGain = 1.0f;
    float rightPanGain = 1.0f;
    float volumeGain = 1.0f;

    KInstrument* instrument = nullptr;
    KGroup* group = nullptr;
    bool loaded = false;
    double lastAccess = 0.0;
    bool mono = false;
    bool streaming = false;
    bool sixteenBit = false;
    int32_t preloadFrames = 0;
    // Interleaved sample data in memory; the one chosen by `sixteenBit` is in use.
    std::vector<float> floatData;
    std::vector<int16_t> int16Data;

    // [off] Gives the zone its sample from memory (interleaved floats, 1 or 2
    // channels): memory zones keep all of it, streaming zones keep the preload and
    // stream the rest. Copies the storage settings from the instrument.
    bool setSampleData (const std::vector<float>& interleaved, int channelCount, int rate);

    // [off] Reloads the preload of a streaming zone (after its points changed).
    void preload();

    int32_t sourceSampleRate() const { return sourceRate; }
    int32_t sourceChannels() const { return mono ? 1 : 2; }
    int64_t sourceFrameCount() const { return sourceFrames; }

    // [any] Computes the envelope and gain coefficients from the record, the group
    // and the instrument's sample rate.
    void updateCoefficients();

    // [audio] One frame of the data in memory, index clamped to the frames held.
    void frameAt (int64_t index, float& left, float& right) const;

    // [engine thread] Fills `destination` (preloadFrames frames of the storage type,
    // the zone's channel count) with what playback from source frame `startFrame`
    // meets, loops unrolled; returns the source frame that follows.
    uint64_t readStream (uint64_t startFrame, void* destination);
    // Reads `count` frames from the source at its current read position into
    // `destination` starting at frame `atFrame`; returns the frames read.
    int64_t readFrames (void* destination, int64_t count, int64_t atFrame);

private:
    std::vector<float> source; // the whole sample, interleaved floats
    int32_t sourceRate = 44100;
    int64_t sourceFrames = 0;
    int64_t readPosition = 0;
};

class KGroup
{
public:
    explicit KGroup (std::string groupName);

    // The record of a new group: everything zero but the fields below.
    static KGroupRecord defaultRecord();

    // [off] Appends the zone, links it to this group, computes its coefficients and
    // rebuilds the cells.
    bool addZone (std::unique_ptr<KZone> zone);
    void rebuildCells();                  // [off]
    void updateZones();                   // [any]
    KZone* pickZone (int note, int velocity); // [audio]
    int zoneCount() const { return (int) zones.size(); }
    KZone* zoneAt (int index) const;

    const std::vector<KZone*>& cell (int note, int velocity) const
    {
        return cells[(size_t) ((note & 127) * 128 + (velocity & 127))];
    }

    KGroupRecord record;
    std::string name;
    std::vector<std::unique_ptr<KZone>> zones;
    int32_t rrIndex = 0;
    int32_t stackIndex = 0;
    std::vector<std::vector<KZone*>> cells { 128 * 128 };
};
