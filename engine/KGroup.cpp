/*
 * Holds a group's zones and, for every note and velocity pair, the zones covering it. Zones come
 * in through addZone, or through appendZone followed by one rebuildCells. rebuildCells lays the
 * cells out as one flat list with start offsets, which cell slices without a search. pickZone and
 * pickOfAll choose among those lists, or among all zones, through nextPick, which keeps rrIndex as
 * the last pick. The cells hold raw pointers into zones, so they are cleared before zones are
 * deleted.
 */
#include "KGroup.h"
#include "Config.h"
#include "Conversions.h"
#include "RecordFields.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

KGroup::KGroup (std::string groupName)
    : record (defaultRecord()), name (std::move (groupName))
{
    // Publishing at once lets settingsToPlay read the default record before any block has run.
    publish();
}

KGroup::~KGroup()
{
    deleteZones();
}

KGroupRecord KGroup::defaultRecord()
{
    return kse::defaultGroupRecord();
}

void KGroup::appendZone (std::unique_ptr<KZone> zone)
{
    if (zone == nullptr)
        return;
    // The group is set first, so the coefficients are computed with this group as the zone's own.
    zone->group = this;
    zone->updateCoefficients();
    zones.push_back (std::move (zone));
}

bool KGroup::addZone (std::unique_ptr<KZone> zone)
{
    if (zone == nullptr)
        return false;
    appendZone (std::move (zone));
    rebuildCells();
    return true;
}

void KGroup::rebuildCells()
{
    cellStart.clear();
    cellZones.clear();
    if (zones.empty())
        return;

    constexpr int cells = cellSide * cellSide;
    struct Range { int keyLow, keyHigh, velocityLow, velocityHigh; };
    const auto rangeOf = [] (const KZone& z) {
        // Ranges are clamped to 0 ... 127; a zone whose low end exceeds its high end covers no
        // cell.
        return Range { std::max (0, z.record.keyLow), std::min (cellSide - 1, z.record.keyHigh),
                       std::max (0, z.record.velocityLow), std::min (cellSide - 1, z.record.velocityHigh) };
    };

    // Count, then place each zone, in zone order, into every cell it covers.
    cellStart.assign (cells + 1, 0);
    for (const auto& zone : zones)
    {
        const Range r = rangeOf (*zone);
        for (int n = r.keyLow; n <= r.keyHigh; ++n)
            for (int v = r.velocityLow; v <= r.velocityHigh; ++v)
                ++cellStart[(size_t) (n * cellSide + v + 1)];
    }
    uint64_t total = 0;
    for (int i = 0; i < cells; ++i)
    {
        total += cellStart[(size_t) i + 1];
        // The running sum is 64-bit and is checked as it grows, so it cannot wrap before the test.
        if (total > (uint64_t) kse::config::maxCellEntries)
            throw std::bad_alloc(); // far more than any instrument uses: a damaged file
        cellStart[(size_t) i + 1] = (uint32_t) total;
    }
    cellZones.resize (cellStart[cells]);
    // One cursor per cell, starting at the cell's start; the second pass walks zones in the same
    // order as the first, which keeps zone order within each cell.
    std::vector<uint32_t> fill (cellStart.begin(), cellStart.end() - 1);
    for (const auto& zone : zones)
    {
        const Range r = rangeOf (*zone);
        for (int n = r.keyLow; n <= r.keyHigh; ++n)
            for (int v = r.velocityLow; v <= r.velocityHigh; ++v)
                cellZones[fill[(size_t) (n * cellSide + v)]++] = zone.get();
    }
}

std::span<KZone* const> KGroup::cell (int note, int velocity) const
{
    KSE_EXPECT_THREAD (kse::threads::audioOrOff);
    // Out of range, or no zones: an empty span.
    if (cellStart.empty() || note < 0 || note >= cellSide || velocity < 0 || velocity >= cellSide)
        return {};
    const size_t i = (size_t) (note * cellSide + velocity);
    return { cellZones.data() + cellStart[i], cellZones.data() + cellStart[i + 1] };
}

void KGroup::updateZones()
{
    KSE_EXPECT_THREAD (kse::threads::audioOrOff);
    // As for the instrument's settings: a float field that is not finite (from a file
    // or a host's state block) takes the value of a new group.
    kse::replaceNonFiniteFloats (&record, kse::groupRecordFields());

    for (auto& zone : zones)
        zone->updateCoefficients();
}

KZone* KGroup::pickZone (int note, int velocity)
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    // The group's own ranges are tested first; a note outside them picks nothing and leaves
    // rrIndex alone.
    if (note < record.keyLow || note > record.keyHigh || velocity < record.velocityLow || velocity > record.velocityHigh)
        return nullptr;
    const auto zonesHere = cell (note, velocity);
    // An empty cell gives -1 from nextPick, so no zone.
    const int64_t i = nextPick ((int64_t) zonesHere.size());
    return i < 0 ? nullptr : zonesHere[(size_t) i];
}

KZone* KGroup::pickOfAll()
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    const int64_t i = nextPick ((int64_t) zones.size());
    return i < 0 ? nullptr : zones[(size_t) i].get();
}

int64_t KGroup::nextPick (int64_t count)
{
    if (count == 0)
        return -1;

    int64_t i;
    // Play modes ordered below RandomRobin step in turn: with 3 zones and rrIndex 2 the next pick
    // is 0. The others draw from engineRandom.
    if (record.playMode < KPlayMode::RandomRobin)
        i = ((int64_t) rrIndex + 1) % count;
    else
        i = (int64_t) (kse::engineRandom() % (uint64_t) count);
    if (i < 0)
        i += count; // an rrIndex left negative by a stored state

    if (record.playMode == KPlayMode::RandomRobin)
    {
        // Never the index picked last: step on, and give up after 2 × count tries.
        int64_t tries = 0;
        while (i == rrIndex)
        {
            if (++tries >= 2 * count)
                return -1;
            i = (i + 1) % count;
        }
    }
    // Every pick is recorded, including those of pickOfAll, so both share one sequence.
    rrIndex = (int32_t) i;
    return i;
}

KZone* KGroup::zoneAt (int index) const
{
    if (index < 0 || index >= zoneCount())
        return nullptr;
    return zones[(size_t) index].get();
}

void KGroup::deleteZones()
{
    // Cells first, so that nothing points at a zone being deleted.
    cellStart.clear();
    cellZones.clear();
    zones.clear();
    // With no zones left this only leaves the cells empty.
    rebuildCells();
}
