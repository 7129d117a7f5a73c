// Groups, their cells and zone picking; the instrument's group list and active set;
// zone coefficients.
#include "FileFixtures.h"
#include "KInstrument.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace
{
// Builds a zone bound to the instrument with the given key and velocity ranges and hands ownership
// to the group. The raw pointer stays usable while the group owns the zone. A refused add is
// recorded as a test failure, but the pointer is still returned.
KZone* addZone (KInstrument& instrument, KGroup& group, int keyLow, int keyHigh, int velocityLow, int velocityHigh)
{
    auto zone = std::make_unique<KZone> (instrument);
    zone->record.keyLow = keyLow;
    zone->record.keyHigh = keyHigh;
    zone->record.velocityLow = velocityLow;
    zone->record.velocityHigh = velocityHigh;
    KZone* raw = zone.get();
    EXPECT_TRUE (group.addZone (std::move (zone)));
    return raw;
}

// Linear search that gives the zone's position in the cell, or -1 when the zone is absent. The
// random-robin test uses it to compare picks by index.
int indexIn (std::span<KZone* const> cell, const KZone* zone)
{
    for (size_t i = 0; i < cell.size(); ++i)
        if (cell[i] == zone)
            return (int) i;
    return -1;
}
} // namespace

TEST (Group, NewGroupHasTheDefaultRecord)
{
    KGroup group ("g");
    // Copies the record so every check reads one snapshot of the defaults.
    const KGroupRecord r = group.record;
    EXPECT_EQ (r.triggerController, 1);
    EXPECT_EQ (r.keyHigh, 127);
    EXPECT_EQ (r.velocityHigh, 127);
    EXPECT_EQ (r.attackScale, 1.0f);
    EXPECT_EQ (r.decayScale, 1.0f);
    EXPECT_EQ (r.sustainScale, 1.0f);
    EXPECT_EQ (r.releaseScale, 1.0f);
    EXPECT_EQ (r.active, 0);
    EXPECT_EQ (r.playMode, 0);
    // ASSERT stops at the first gate that is switched on, so a bad default reports once and does
    // not flood the output.
    for (const auto& gate : r.controllerGates)
        ASSERT_EQ (gate.on, 0);
    for (uint8_t b : r.reserved144)
        ASSERT_EQ (b, 0);
}

TEST (Group, ZoneIsExactlyInTheCellsOfItsRanges)
{
    KInstrument instrument;
    KGroup group ("g");
    KZone* zone = addZone (instrument, group, 60, 62, 0, 63);
    // Low key 10 above high key 5 gives an empty range, so this zone must not appear in any of the
    // 128×128 cells.
    addZone (instrument, group, 10, 5, 0, 127); // empty key range: in no cell
    for (int n = 0; n < 128; ++n)
        for (int v = 0; v < 128; ++v)
        {
            // Keys 60 to 62 with velocities 0 to 63 make 3 × 64 = 192 cells that hold the zone.
            // Every other cell must be empty.
            const bool inside = n >= 60 && n <= 62 && v <= 63;
            const auto cell = group.cell (n, v);
            ASSERT_EQ (cell.size(), inside ? 1u : 0u) << n << "/" << v;
            if (inside)
                ASSERT_EQ (cell[0], zone);
        }
    // A note or velocity outside 0 to 127 yields an empty cell rather than an out-of-range lookup.
    EXPECT_TRUE (group.cell (-1, 0).empty());
    EXPECT_TRUE (group.cell (0, 128).empty());
}

TEST (Group, CellsKeepZoneOrderAndFollowDeletion)
{
    KInstrument instrument;
    KGroup group ("g");
    KZone* a = addZone (instrument, group, 0, 127, 0, 127);
    KZone* b = addZone (instrument, group, 50, 70, 0, 127);
    KZone* c = addZone (instrument, group, 60, 60, 100, 127);
    // Note 60 at velocity 110 lies inside all three ranges. The cell lists the zones in the order
    // they were added, not by how narrow their ranges are.
    const auto cell = group.cell (60, 110);
    ASSERT_EQ (cell.size(), 3u);
    EXPECT_EQ (cell[0], a);
    EXPECT_EQ (cell[1], b);
    EXPECT_EQ (cell[2], c);
    EXPECT_EQ (group.zoneAt (1), b);
    EXPECT_EQ (group.zoneAt (3), nullptr);
    EXPECT_EQ (group.zoneAt (-1), nullptr);
    EXPECT_EQ (a->group, &group);
    EXPECT_FALSE (group.addZone (nullptr));
    // Deleting the zones also empties the cells, so a later pick finds nothing and returns null.
    group.deleteZones();
    EXPECT_EQ (group.zoneCount(), 0);
    EXPECT_TRUE (group.cell (60, 110).empty());
    EXPECT_EQ (group.pickZone (60, 110), nullptr);
}

TEST (Group, RoundRobinSharesItsIndexAcrossCellsOfDifferentSizes)
{
    KInstrument instrument;
    KGroup group ("g");
    group.record.playMode = KPlayMode::RoundRobin;
    // Note 60 has three zones, note 70 two.
    KZone* z0 = addZone (instrument, group, 60, 60, 0, 127);
    KZone* z1 = addZone (instrument, group, 60, 60, 0, 127);
    KZone* z2 = addZone (instrument, group, 60, 60, 0, 127);
    KZone* y0 = addZone (instrument, group, 70, 70, 0, 127);
    addZone (instrument, group, 70, 70, 0, 127);
    addZone (instrument, group, 80, 80, 0, 127); // one zone, note 80

    // Each pick moves the shared index on by one, modulo the cell size, and takes that zone.
    // Starting from 2 in a three-zone cell, (2+1)%3 = 0 gives z0, then z1, then z2, which leaves
    // the index at 2.
    group.rrIndex = 2;
    EXPECT_EQ (group.pickZone (60, 100), z0);
    EXPECT_EQ (group.pickZone (60, 100), z1);
    EXPECT_EQ (group.pickZone (60, 100), z2);
    EXPECT_EQ (group.rrIndex, 2);

    group.rrIndex = 5; // left by a larger cell
    // Index 5 in a two-zone cell: (5+1)%2 = 0 picks y0 and stores 0. The next pick at note 60 then
    // takes (0+1)%3 = 1, which is z1.
    EXPECT_EQ (group.pickZone (70, 100), y0);
    EXPECT_EQ (group.rrIndex, 0);
    EXPECT_EQ (group.pickZone (60, 100), z1); // the smaller cell moved the shared index
    // In a one-zone cell every step lands on index 0, so note 80 returns its only zone, the sixth
    // zone added.
    EXPECT_EQ (group.pickZone (80, 1), group.zoneAt (5));

    // Stack picks like round robin when asked for one zone.
    group.record.playMode = KPlayMode::Stack;
    group.rrIndex = 0;
    // (0+1)%3 = 1, so Stack returns z1 exactly as round robin would.
    EXPECT_EQ (group.pickZone (60, 1), z1);
}

TEST (Group, PickHonoursTheGroupRanges)
{
    KInstrument instrument;
    KGroup group ("g");
    group.record.playMode = KPlayMode::RoundRobin;
    addZone (instrument, group, 0, 127, 0, 127);
    // The group's own key and velocity limits filter picks on top of the zone cells. Here key 40
    // falls below keyLow 48, and later velocity 19 falls below velocityLow 20. Values above 127
    // also return null.
    group.record.keyLow = 48;
    EXPECT_EQ (group.pickZone (40, 100), nullptr);
    EXPECT_NE (group.pickZone (48, 100), nullptr);
    group.record.velocityLow = 20;
    EXPECT_EQ (group.pickZone (60, 19), nullptr);
    EXPECT_EQ (group.pickZone (60, 300), nullptr);
    EXPECT_EQ (group.pickZone (200, 100), nullptr);
}

TEST (Group, RandomRobinNeverRepeatsThePreviousPick)
{
    KInstrument instrument;
    KGroup group ("g");
    group.record.playMode = KPlayMode::RandomRobin;
    std::vector<KZone*> two { addZone (instrument, group, 60, 60, 0, 127), addZone (instrument, group, 60, 60, 0, 127) };
    // With two zones the only allowed choice is the other one, so the picks must alternate
    // strictly.
    KZone* previous = group.pickZone (60, 1);
    for (int i = 0; i < 200; ++i)
    {
        KZone* now = group.pickZone (60, 1);
        ASSERT_NE (now, nullptr);
        ASSERT_NE (now, previous) << "two-zone cell must alternate strictly";
        previous = now;
    }

    std::set<KZone*> seen;
    for (int i = 0; i < 4; ++i)
        addZone (instrument, group, 70, 70, 0, 127);
    int last = -1;
    // A thousand picks from four zones must never repeat an index back to back, yet must still
    // reach all four zones.
    for (int i = 0; i < 1000; ++i)
    {
        KZone* now = group.pickZone (70, 1);
        const int index = indexIn (group.cell (70, 1), now);
        ASSERT_GE (index, 0);
        ASSERT_NE (index, last);
        last = index;
        seen.insert (now);
    }
    EXPECT_EQ (seen.size(), 4u);

    // A one-zone cell whose only index equals the last pick stays silent.
    addZone (instrument, group, 90, 90, 0, 127);
    // Random robin keeps the last picked index in rrIndex. Index 0 is the only choice in the
    // note-90 cell, so the pick stays null until rrIndex holds another value, such as 3.
    group.rrIndex = 0;
    EXPECT_EQ (group.pickZone (90, 1), nullptr);
    EXPECT_EQ (group.pickZone (90, 1), nullptr);
    group.rrIndex = 3;
    EXPECT_NE (group.pickZone (90, 1), nullptr);
}

TEST (Group, TotalRandomPicksEveryZoneAndRepeats)
{
    KInstrument instrument;
    KGroup group ("g");
    group.record.playMode = KPlayMode::TotalRandom;
    for (int i = 0; i < 3; ++i)
        addZone (instrument, group, 60, 60, 0, 127);
    std::set<KZone*> seen;
    int repeats = 0;
    KZone* previous = nullptr;
    // Across 600 picks from three zones, every zone is expected to appear and at least one
    // back-to-back repeat is expected.
    for (int i = 0; i < 600; ++i)
    {
        KZone* now = group.pickZone (60, 1);
        ASSERT_NE (now, nullptr);
        repeats += now == previous;
        previous = now;
        seen.insert (now);
    }
    EXPECT_EQ (seen.size(), 3u);
    EXPECT_GT (repeats, 0);
}

// ------------------------------------------------------------------------------------
TEST (InstrumentGroups, ListAndActiveSetOperations)
{
    KInstrument instrument;
    fixtures::RecordingDelegate delegate;
    instrument.setDelegate (&delegate);

    // A new instrument starts with one group at index 0, and that group is already active: after
    // the second group is activated, the set holds two.
    KGroup* defaultGroup = instrument.groupAt (0);
    // The added group becomes current but is not activated.
    KGroup* second = instrument.addGroup ("Second");
    EXPECT_EQ (instrument.currentGroup, second);
    EXPECT_EQ (instrument.currentGroupIndex(), 1);
    EXPECT_FALSE (instrument.isGroupActive (second));
    EXPECT_EQ (second->record.active, 0);
    EXPECT_EQ (instrument.groupAt (2), nullptr);
    EXPECT_EQ (instrument.groupAt (-1), nullptr);

    const int before = delegate.groupsChangedCalls;
    // Only the first call changes the set, so only it notifies. Repeating the call and passing
    // null both leave the count alone.
    instrument.activateGroup (second);
    instrument.activateGroup (second); // already active: no notification
    instrument.activateGroup (nullptr);
    EXPECT_EQ (delegate.groupsChangedCalls, before + 1);
    EXPECT_EQ (second->record.active, 1);
    ASSERT_EQ (instrument.activeGroups.size(), 2u);
    EXPECT_EQ (instrument.activeGroups[1], second);

    instrument.deactivateGroup (defaultGroup);
    EXPECT_EQ (delegate.groupsChangedCalls, before + 2);
    EXPECT_EQ (defaultGroup->record.active, 0);
    instrument.deactivateGroup (defaultGroup); // not active: nothing
    EXPECT_EQ (delegate.groupsChangedCalls, before + 2);

    instrument.activateGroup (defaultGroup);
    const int beforeClear = delegate.groupsChangedCalls;
    // Clearing sends no groups-changed notification, yet it still resets every group's active
    // flag.
    instrument.clearActiveGroups();
    EXPECT_EQ (delegate.groupsChangedCalls, beforeClear);
    EXPECT_TRUE (instrument.activeGroups.empty());
    EXPECT_EQ (defaultGroup->record.active, 0);
    EXPECT_EQ (second->record.active, 0);

    instrument.setCurrentGroup (0);
    // Indices -1 and 2 are out of range. They leave both the active set and the current group
    // unchanged.
    instrument.selectGroup (-1);
    instrument.selectGroup (2);
    EXPECT_TRUE (instrument.activeGroups.empty());
    EXPECT_EQ (instrument.currentGroup, defaultGroup);

    instrument.activateGroup (defaultGroup);
    // Selecting replaces the whole active set with that single group, clears the flag on the
    // groups dropped, and makes the selected group current.
    instrument.selectGroup (1);
    ASSERT_EQ (instrument.activeGroups.size(), 1u);
    EXPECT_EQ (instrument.activeGroups[0], second);
    EXPECT_EQ (defaultGroup->record.active, 0);
    EXPECT_EQ (instrument.currentGroup, second);

    // An out-of-range index leaves no current group, so the reported index is -1.
    instrument.setCurrentGroup (7);
    EXPECT_EQ (instrument.currentGroup, nullptr);
    EXPECT_EQ (instrument.currentGroupIndex(), -1);

    // The default group is removed too, leaving zero groups and an empty active set.
    instrument.clearGroups();
    EXPECT_EQ (instrument.groupCount(), 0);
    EXPECT_TRUE (instrument.activeGroups.empty());
    EXPECT_EQ (instrument.currentGroupIndex(), -1);
    // Detaches the delegate before the local recorder is destroyed.
    instrument.setDelegate (nullptr);
}

// ------------------------------------------------------------------------------------
TEST (ZoneCoefficients, FollowRecordGroupAndRate)
{
    KInstrument instrument;
    instrument.setSampleRate (48000.0f);
    KZone zone (instrument);
    zone.record.attackMs = 10.0f;
    zone.record.decayMs = 0.0f;
    zone.record.sustainDb = -6.0f;
    zone.record.releaseMs = 0.0f;
    zone.record.volumeDb = -6.0f;
    zone.record.pan = 0.5f;
    zone.updateCoefficients();
    // One-pole step per sample: the time in ms becomes a count of samples, and the step is 1 −
    // e^(−1/samples). For example, 10 ms at 48 kHz is 480 samples, giving about 0.00208.
    const auto coefficient = [] (double ms, double rate) { return (float) (1.0 - std::exp (-1.0 / (ms * rate / 1000.0))); };
    EXPECT_FLOAT_EQ (zone.attackCoefficient, coefficient (10.0, 48000.0));
    EXPECT_FLOAT_EQ (zone.decayCoefficient, coefficient (1.0, 48000.0));   // sustain below 0 dB, no decay: 1 ms
    EXPECT_FLOAT_EQ (zone.releaseCoefficient, coefficient (1.0, 48000.0)); // no release time, not one-shot: 1 ms
    // −6 dB becomes 10^(−0.3) ≈ 0.501.
    EXPECT_FLOAT_EQ (zone.sustainGain, (float) std::pow (10.0, -6.0 / 20.0));
    EXPECT_FLOAT_EQ (zone.volumeGain, (float) std::pow (10.0, -6.0 / 20.0));
    // A pan of 0.5 leaves the right side at full gain and scales the left side to 1 − 0.5.
    EXPECT_FLOAT_EQ (zone.leftPanGain, 0.5f);
    EXPECT_FLOAT_EQ (zone.rightPanGain, 1.0f);

    zone.record.loopMode = KLoopMode::OneShot;
    zone.updateCoefficients();
    // A one-shot zone gets a release step of 0, so it keeps playing after note-off. The attack
    // step is unchanged.
    EXPECT_EQ (zone.releaseCoefficient, 0.0f);
    EXPECT_EQ (zone.attackCoefficient, coefficient (10.0, 48000.0));

    // With a group: scales, sustain offset, volume, pan; -30 dB silences.
    KGroup group ("g");
    group.record.attackScale = 2.0f;
    group.record.sustainScale = 0.5f; // -15 dB
    group.record.volumeDb = -3.0f;
    group.record.pan = -1.0f;
    zone.group = &group;
    zone.updateCoefficients();
    // An attack scale of 2 doubles 10 ms to 20 ms, which is 960 samples.
    EXPECT_FLOAT_EQ (zone.attackCoefficient, coefficient (20.0, 48000.0));
    // Zone sustain −6 dB plus the −15 dB from sustain scale 0.5 gives −21 dB. Volume adds the same
    // way: −6 + −3 = −9 dB.
    EXPECT_FLOAT_EQ (zone.sustainGain, (float) std::pow (10.0, -21.0 / 20.0));
    EXPECT_FLOAT_EQ (zone.volumeGain, (float) std::pow (10.0, -9.0 / 20.0));
    // Pans add: −1 + 0.5 = −0.5, which keeps left at 1 and scales right to 0.5.
    EXPECT_FLOAT_EQ (zone.leftPanGain, 1.0f);
    EXPECT_FLOAT_EQ (zone.rightPanGain, 0.5f);
    group.record.volumeDb = -30.0f;
    zone.updateCoefficients();
    // The combined −36 dB gives a gain of exactly zero, not a tiny value.
    EXPECT_EQ (zone.volumeGain, 0.0f);
    zone.group = nullptr;

    zone.record.attackMs = 0.0f;
    zone.record.sustainDb = 3.0f; // never above 0 dB
    zone.updateCoefficients();
    // Zero attack time gives a step of 1, so the envelope jumps at once. A sustain of +3 dB is
    // held to unity gain.
    EXPECT_EQ (zone.attackCoefficient, 1.0f);
    EXPECT_EQ (zone.sustainGain, 1.0f);
}

TEST (ZoneCoefficients, SampleRateChangeUpdatesEveryZone)
{
    KInstrument instrument;
    KGroup* group = instrument.groupAt (0);
    auto zone = std::make_unique<KZone> (instrument);
    zone->record.attackMs = 5.0f;
    KZone* raw = zone.get();
    // Adding the zone already computes its coefficients at the rate in effect before the change.
    group->addZone (std::move (zone));
    const float at44 = raw->attackCoefficient;
    // Changing the rate recomputes the zones held by the instrument's groups. A higher rate means
    // more samples per millisecond, so the step shrinks: 5 ms at 96 kHz is 480 samples.
    instrument.setSampleRate (96000.0f);
    EXPECT_LT (raw->attackCoefficient, at44);
    EXPECT_FLOAT_EQ (raw->attackCoefficient, (float) (1.0 - std::exp (-1.0 / (5.0 * 96.0))));
}
