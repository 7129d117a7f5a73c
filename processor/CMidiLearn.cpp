/*
 * Maps MIDI controllers to settings fields of the instrument record and to per-group fields, and
 * learns a mapping from the first controller moved while a target is armed. A target is an index:
 * first the instrument fields from `targets()`, then a fixed number of group slots, each pairing a
 * group field with a decimal mask. Each controller keeps its target plus one in an atomic, with
 * zero meaning none. The audio thread only queues controller messages (`takeFromAudio`). `drain`
 * then completes learning, joins controllers 0-31 with their 32-63 low halves into 14-bit values,
 * and hands each moved target its latest value in 0..1. `appendSection` and `restoreSection` write
 * and read the state sections, naming fields by record offset.
 */
#include "CMidiLearn.h"

#include <cstring>

namespace
{
// Learnable instrument targets are the 4-byte instrument fields that have a host identifier or a
// panel control, and their position in this list is their target index.
std::vector<const kse::RecordField*> makeTargets()
{
    std::vector<const kse::RecordField*> list;
    for (const auto& field : kse::instrumentRecordFields())
        if (field.size == 4 && (field.host.id != 0 || field.panel.kind != kse::PanelKind::None))
            list.push_back (&field);
    return list;
}

void appendUInt32 (juce::MemoryBlock& block, uint32_t value)
{
    const auto little = juce::ByteOrder::swapIfBigEndian (value);
    block.append (&little, sizeof (little));
}

uint32_t readUInt32 (const char* bytes) { return juce::ByteOrder::littleEndianInt (bytes); }
} // namespace

// The list is built once, on the first call, and kept, so the span stays valid and target indices
// do not change between calls.
std::span<const kse::RecordField* const> CMidiLearn::targets()
{
    static const std::vector<const kse::RecordField*> list = makeTargets();
    return list;
}

int CMidiLearn::targetIndexOf (const kse::RecordField* field)
{
    const auto all = targets();
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i] == field)
            return (int) i;
    return -1;
}

// Used on restore, where the state names a field by its offset; -1 means the offset names no
// learnable field.
int CMidiLearn::targetIndexAtOffset (size_t offset)
{
    const auto all = targets();
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i]->offset == offset)
            return (int) i;
    return -1;
}

// Gives the engine's own meaning of a controller number for display, and an empty string for any
// number not listed.
juce::String CMidiLearn::engineUseOf (int controller)
{
    switch (controller)
    {
        case 1: return "modulation wheel";
        case 6: return "pitch bend range";
        case 7: return "volume";
        case 8: return "balance";
        case 10: return "pan";
        case 11: return "expression";
        case 64: return "sustain pedal";
        case 72: return "release time";
        case 73: return "attack time";
        case 74: return "brightness";
        case 75: return "decay time";
        case 76: return "sustain level";
        case 91: return "reverb send";
        default: return {};
    }
}

// Frees every controller whose stored value is this target plus one.
void CMidiLearn::forget (int target) noexcept
{
    for (auto& slot : assignment)
        if (slot.load() == target + 1)
            slot.store (0);
}

// Group targets are numbered after the instrument targets, so slot i is target `targets().size() +
// i`. The field must be a 4-byte entry lying inside the group field table, which is checked by
// pointer. Returns -1 when no slot matches and `create` is false, or when every slot is in use.
int CMidiLearn::groupTarget (const kse::RecordField* field, const juce::String& mask, bool create)
{
    const auto groupFields = kse::groupRecordFields();
    if (field == nullptr || field < groupFields.data() || field >= groupFields.data() + groupFields.size() || field->size != 4)
        return -1;
    const int base = (int) targets().size();
    // A mask names groups by its decimal bits; anything else names the current group.
    auto text = mask.trim();
    if (! text.containsOnly ("0123456789"))
        text = {};
    // An existing slot with the same field and mask is reused, so one group setting never takes
    // two slots.
    for (int i = 0; i < groupTargetSlots; ++i)
        if (groupSlots[(size_t) i].field == field && groupSlots[(size_t) i].mask == text)
            return base + i;
    if (! create)
        return -1;
    // A slot nobody uses: empty, or its controller went elsewhere and it is not armed.
    for (int i = 0; i < groupTargetSlots; ++i)
    {
        auto& slot = groupSlots[(size_t) i];
        if (slot.field == nullptr || (controllerOf (base + i) < 0 && armedTarget() != base + i))
        {
            slot.field = field;
            slot.mask = text;
            return base + i;
        }
    }
    return -1;
}

bool CMidiLearn::groupTargetOf (int target, const kse::RecordField*& field, juce::String& mask) const
{
    const int slot = target - (int) targets().size();
    if (! juce::isPositiveAndBelow (slot, groupTargetSlots) || groupSlots[(size_t) slot].field == nullptr)
        return false;
    field = groupSlots[(size_t) slot].field;
    mask = groupSlots[(size_t) slot].mask;
    return true;
}

// Group slots are kept; once no controller points at them, `groupTarget` may reuse them.
void CMidiLearn::forgetAll() noexcept
{
    for (auto& slot : assignment)
        slot.store (0);
    for (auto& flag : fourteenBit)
        flag.store (false);
}

void CMidiLearn::assign (int controller, int target) noexcept
{
    if (! juce::isPositiveAndBelow (controller, learnableControllers) || ! juce::isPositiveAndBelow (target, targetCount()))
        return;
    // A group target whose slot holds no field is refused.
    if (target >= (int) targets().size() && groupSlots[(size_t) (target - (int) targets().size())].field == nullptr)
        return;
    // Forgetting first keeps each target to one controller. The store below replaces whatever this
    // controller pointed at before.
    forget (target);
    assignment[(size_t) controller].store ((int16_t) (target + 1));
    // A new assignment starts as 7-bit, and `drain` sets the flag again once a low half arrives on
    // controller + 32.
    if (controller < 32)
        fourteenBit[(size_t) controller].store (false);
}

int CMidiLearn::controllerOf (int target) const noexcept
{
    for (size_t c = 0; c < assignment.size(); ++c)
        if (assignment[c].load (std::memory_order_relaxed) == target + 1)
            return (int) c;
    return -1;
}

int CMidiLearn::targetOf (int controller) const noexcept
{
    if (! juce::isPositiveAndBelow (controller, learnableControllers))
        return -1;
    return assignment[(size_t) controller].load (std::memory_order_relaxed) - 1;
}

bool CMidiLearn::isFourteenBit (int controller) const noexcept
{
    return juce::isPositiveAndBelow (controller, 32) && fourteenBit[(size_t) controller].load (std::memory_order_relaxed);
}

bool CMidiLearn::takeFromAudio (int controller, int value) noexcept
{
    if (! juce::isPositiveAndBelow (controller, learnableControllers))
        return false;
    // A message is taken while a target is armed, when its controller is assigned, or when it is
    // the low half (32-63) of an assigned controller 0-31. When the queue has no room the message
    // is not queued, but true is still returned.
    const bool taken = armed.load (std::memory_order_relaxed) >= 0
                       || assignment[(size_t) controller].load (std::memory_order_relaxed) != 0
                       || (controller >= 32 && controller < 64 && assignment[(size_t) (controller - 32)].load (std::memory_order_relaxed) != 0);
    if (! taken)
        return false;
    const auto scope = fifo.write (1);
    if (scope.blockSize1 + scope.blockSize2 > 0)
        slots[(size_t) (scope.blockSize1 > 0 ? scope.startIndex1 : scope.startIndex2)] = { (uint8_t) controller, (uint8_t) (value & 0x7F) };
    return true;
}

int CMidiLearn::drain (const std::function<void (int, double)>& apply, const std::function<void (int, int)>& learned)
{
    const int ready = fifo.getNumReady();
    if (ready == 0)
        return 0;
    // Holds one entry per target, with -1 for untouched, so a burst of messages ends in one apply
    // per target carrying its last value.
    std::vector<double> latest ((size_t) targetCount(), -1.0);
    {
        const auto scope = fifo.read (ready);
        const auto take = [&] (int start, int count) {
            for (int i = start; i < start + count; ++i)
            {
                const auto [controller, value] = slots[(size_t) i];
                const int armedFor = armed.load();
                // The first message while armed learns its controller for the armed target, and is
                // then applied as a value below like any other.
                if (armedFor >= 0)
                {
                    assign (controller, armedFor);
                    disarm();
                    if (learned)
                        learned (armedFor, controller);
                }
                if (const int target = targetOf (controller); target >= 0)
                {
                    // A controller 0-31 is a high half. For example, value 64 gives 8192/16383 ≈
                    // 0.5 on a 14-bit pair until its low half comes, and 64/127 ≈ 0.504 on a 7-bit
                    // one.
                    if (controller < 32)
                    {
                        // A high half starts a new value; its low half follows.
                        highHalf[(size_t) controller] = value;
                        lowHalf[(size_t) controller] = 0;
                        latest[(size_t) target] = isFourteenBit (controller) ? (double) (value << 7) / 16383.0 : value / 127.0;
                    }
                    else
                        latest[(size_t) target] = value / 127.0;
                }
                else if (controller >= 32 && controller < 64)
                {
                    // A controller 32-63 that is not assigned itself is the low half of controller
                    // − 32, and its arrival marks that pair 14-bit. For example, high 64 and low
                    // 127 give (8192 | 127) / 16383 = 8319/16383 ≈ 0.508.
                    const int high = controller - 32;
                    if (const int pairTarget = targetOf (high); pairTarget >= 0)
                    {
                        fourteenBit[(size_t) high].store (true);
                        lowHalf[(size_t) high] = value;
                        latest[(size_t) pairTarget] = (double) ((highHalf[(size_t) high] << 7) | value) / 16383.0;
                    }
                }
            }
        };
        take (scope.startIndex1, scope.blockSize1);
        take (scope.startIndex2, scope.blockSize2);
    }
    int moved = 0;
    for (size_t t = 0; t < latest.size(); ++t)
        if (latest[t] >= 0.0)
        {
            // Returns the number of targets applied, not the number of messages read.
            apply ((int) t, juce::jlimit (0.0, 1.0, latest[t]));
            ++moved;
        }
    return moved;
}

void CMidiLearn::appendSection (juce::MemoryBlock& block) const
{
    std::vector<std::pair<int32_t, int32_t>> entries;
    bool groupEntries = false;
    // Instrument targets are written as controller and field offset. Group targets only note that
    // the group section must follow.
    for (int c = 0; c < learnableControllers; ++c)
        if (const int target = targetOf (c); target >= 0)
        {
            if (target < (int) targets().size())
                entries.emplace_back (c, (int32_t) targets()[(size_t) target]->offset);
            else
                groupEntries = true;
        }
    // With nothing learned, no bytes are appended at all.
    if (entries.empty() && ! groupEntries)
        return;
    // The group section is read only after this one, so a block with only group assignments still
    // gets this section with zero entries.
    block.append (makeSection (entries).getData(), sectionHeaderBytes + entries.size() * entryBytes);
    if (groupEntries)
        appendGroupSection (block);
}

void CMidiLearn::appendGroupSection (juce::MemoryBlock& block) const
{
    juce::MemoryBlock entries;
    // The count is known only after the loop, so the entries are gathered in their own block and
    // the header is written afterwards.
    uint32_t count = 0;
    for (int c = 0; c < learnableControllers; ++c)
    {
        const kse::RecordField* field = nullptr;
        juce::String mask;
        if (! groupTargetOf (targetOf (c), field, mask))
            continue;
        const auto utf8 = mask.toUTF8();
        // A mask longer than `maxMaskBytes` is cut to that many bytes, and the length field
        // records what was written.
        const auto length = std::min (std::strlen (utf8.getAddress()), maxMaskBytes);
        appendUInt32 (entries, (uint32_t) c);
        appendUInt32 (entries, (uint32_t) field->offset);
        appendUInt32 (entries, (uint32_t) length);
        entries.append (utf8.getAddress(), length);
        ++count;
    }
    appendUInt32 (block, groupSectionMagic);
    appendUInt32 (block, groupSectionVersion);
    appendUInt32 (block, count);
    block.append (entries.getData(), entries.getSize());
}

void CMidiLearn::restoreGroupSection (const char* bytes, size_t size)
{
    // Only this exact group section version is read; any other leaves the group assignments
    // unrestored.
    if (size < sectionHeaderBytes || readUInt32 (bytes) != groupSectionMagic || readUInt32 (bytes + 4) != groupSectionVersion)
        return;
    const uint32_t count = readUInt32 (bytes + 8);
    size_t at = sectionHeaderBytes;
    // The loop stops when fewer bytes remain than an entry's three fixed 4-byte values.
    for (uint32_t i = 0; i < count && size - at >= 3 * sizeof (uint32_t); ++i)
    {
        const auto controller = (int32_t) readUInt32 (bytes + at);
        const auto offset = readUInt32 (bytes + at + 4);
        const auto length = (size_t) readUInt32 (bytes + at + 8);
        at += 3 * sizeof (uint32_t);
        // A length over the limit, or past the data, ends the whole read, since the next entry's
        // start can no longer be found.
        if (length > maxMaskBytes || length > size - at)
            return;
        const auto mask = juce::String::fromUTF8 (bytes + at, (int) length);
        at += length;
        const kse::RecordField* field = nullptr;
        // The field is found by its offset, since the block stores offsets rather than pointers.
        for (const auto& f : kse::groupRecordFields())
            if (f.offset == offset && f.size == 4)
                field = &f;
        // Masks are decimal digits (or nothing): anything else is no mask of ours.
        if (field == nullptr || ! mask.containsOnly ("0123456789") || ! juce::isPositiveAndBelow (controller, learnableControllers)
            || targetOf (controller) >= 0)
            continue;
        // Returns -1 when every group slot is taken, and such an entry is skipped.
        if (const int target = groupTarget (field, mask, true); target >= 0)
            assign (controller, target);
    }
}

// Writes three little-endian uint32 values (magic, version, count), then controller and offset for
// each entry.
juce::MemoryBlock CMidiLearn::makeSection (std::span<const std::pair<int32_t, int32_t>> entries, uint32_t version)
{
    juce::MemoryBlock block;
    appendUInt32 (block, sectionMagic);
    appendUInt32 (block, version);
    appendUInt32 (block, (uint32_t) entries.size());
    for (const auto& [controller, offset] : entries)
    {
        appendUInt32 (block, (uint32_t) controller);
        appendUInt32 (block, (uint32_t) offset);
    }
    return block;
}

CMidiLearn::Restore CMidiLearn::restoreSection (const char* bytes, size_t size) noexcept
{
    // Nothing after the group records means no controller was learned, so every assignment is
    // dropped.
    if (bytes == nullptr || size == 0)
    {
        forgetAll();
        return Restore::NoSection;
    }
    if (size < sectionHeaderBytes || readUInt32 (bytes) != sectionMagic)
        return Restore::Malformed;
    const uint32_t version = readUInt32 (bytes + 4);
    // A newer version returns before anything is forgotten, so the assignments in use stay.
    if (version > stateVersion)
        return Restore::NewerVersion;
    if (version < stateVersion)
        return Restore::Malformed;
    const uint32_t count = readUInt32 (bytes + 8);
    // Only the entries that are all there are read.
    const size_t present = std::min<size_t> (count, (size - sectionHeaderBytes) / entryBytes);
    // Assignments and group slots are cleared only after the header checks pass. For example, a
    // count of 5 with 30 bytes of 8-byte entries after the header reads 3 entries.
    forgetAll();
    for (auto& slot : groupSlots)
        slot = {};
    for (size_t i = 0; i < present; ++i)
    {
        const char* entry = bytes + sectionHeaderBytes + i * entryBytes;
        const auto controller = (int32_t) readUInt32 (entry);
        const auto offset = (int32_t) readUInt32 (entry + 4);
        if (offset < 0)
            continue;
        const int target = targetIndexAtOffset ((size_t) offset);
        // The first entry for a controller wins, and a later entry for the same controller is
        // skipped.
        if (target < 0 || ! juce::isPositiveAndBelow (controller, learnableControllers) || targetOf (controller) >= 0)
            continue;
        assign (controller, target);
    }
    // The group settings' section follows when the entries were all there.
    if (present == count)
    {
        // When the count is short, the group section's start is unknown, so it is not read.
        const size_t end = sectionHeaderBytes + present * entryBytes;
        restoreGroupSection (bytes + end, size - end);
    }
    return Restore::Restored;
}
