#pragma once
// Groups of zones. A group is a named set of zones with common settings; only the
// groups in the instrument's active set respond to notes. For every note and velocity
// the group keeps the list of zones whose ranges contain both (its cells), in zone
// order, so that a note finds its zones without a search.
//
// Thread marks as in KInstrument.h.

#include "KZone.h"
#include "Records.h"
#include "ThreadRole.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "KSettingsExchange.h"

class KInstrument;

class KGroup
{
public:
    explicit KGroup (std::string groupName); // [off]
    ~KGroup();                               // [off]
    KGroup (const KGroup&) = delete;
    KGroup& operator= (const KGroup&) = delete;

    // The record of a new group: everything zero but the fields below.
    static KGroupRecord defaultRecord();

    // Takes the zone, makes this its group, computes its coefficients and rebuilds the
    // cells. False (and nothing changes) for none. [off]
    bool addZone (std::unique_ptr<KZone> zone);
    // The same without rebuilding the cells: for the file reader, which adds a whole
    // group's zones and then rebuilds once. [off]
    void appendZone (std::unique_ptr<KZone> zone);
    // Throws std::bad_alloc when the cells do not fit in memory. [off]
    void rebuildCells();
    void updateZones();   // [off] or [audio]
    // One zone of the cell for the note and velocity by the play mode (round robin,
    // random robin, total random), or none. [audio]
    KZone* pickZone (int note, int velocity);
    // One of all the group's zones by the play mode, whatever their ranges, or none.
    // [audio]
    KZone* pickOfAll();
    // The zones of a cell, in zone order; empty outside 0 ... 127. [audio] or [off]
    std::span<KZone* const> cell (int note, int velocity) const;

    int zoneCount() const { return (int) zones.size(); }
    KZone* zoneAt (int index) const;
    void deleteZones(); // [off]

    static constexpr int cellSide = 128;

    KGroupRecord record;
    // Fields of `record` posted by other threads (the editor), which the audio thread
    // takes at the start of its next block (see KInstrument::postGroupField).
    KFieldMailbox<sizeof (KGroupRecord) / 4> postedFields;
    // The record as the audio thread last published it (after a block that changed
    // it, a settings update, a load), with the fields posted since laid over it: what
    // the editor shows. [any]
    KGroupRecord settingsToPlay() const
    {
        auto settings = published.read();
        postedFields.overlay (&settings);
        return settings;
    }
    // [audio] or [off] Makes `record` what settingsToPlay reads.
    void publish() { published.publish (record); }
    std::string name;
    std::vector<std::unique_ptr<KZone>> zones;
private:
    KPublishedRecord<KGroupRecord> published;
public:
    int32_t rrIndex = 0;
    int32_t stackIndex = 0;

private:
    // The index the play mode picks next among `count` zones (the last one picked
    // being rrIndex), or -1 for none.
    int64_t nextPick (int64_t count);
    // The cells as one list: cell (note, velocity) is cellZones[cellStart[i] ...
    // cellStart[i + 1]) with i = note × 128 + velocity. Both are empty while the group
    // has no zones.
    std::vector<uint32_t> cellStart;
    std::vector<KZone*> cellZones;
};
