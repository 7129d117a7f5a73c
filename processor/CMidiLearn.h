#pragma once
// MIDI controllers learned onto settings.
//
// A target is a field of the instrument record that the player panel binds a control
// to or that is a host parameter. The user arms learning on one target (the control's
// context menu); the next controller message that arrives assigns its controller to
// it, and from then on that controller moves the setting over its whole range.
// Controllers 0 ... 31 are 14-bit capable: once the low half (controller N + 32)
// arrives for a learned controller N, the pair sets the value with 14-bit resolution.
//
// Threads: the audio thread only looks up the assignment table (atomics) and hands
// each controller message that is learned, or that arrives while learning is armed,
// to a lock-free FIFO of fixed slots instead of to the engine; it never writes a
// setting for a learned controller, allocates, locks or waits. The message thread
// drains the FIFO on the processor's timer and applies the values as host gestures
// (beginChangeGesture, setValueNotifyingHost, endChangeGesture) for host parameters,
// or posts the field (CKSH::writeField) for panel-only settings, so a learned
// controller is recorded like a mouse move. A controller the engine itself reads
// (volume, pan, sustain...) that is learned onto a setting no longer reaches the
// engine; forgetting it gives it back.
//
// Group settings are targets too: a panel control bound to a field of the group
// record moves that field in the groups it names (its group mask, or the current
// group), and a controller learned onto it does the same. Such targets live in a few
// slots after the instrument's, each a group field with the control's mask; a slot
// whose controller went elsewhere is taken again by the next group control learned.
//
// Saved in the plug-in state as a trailing section after the group records (see
// CKSHState.cpp): "HWML", uint32 version, uint32 count, count x { int32 controller,
// int32 offset of the field in the instrument record }; then, when group settings are
// learned, "HWMG", uint32 version 1, uint32 count, count x { int32 controller, int32
// offset of the field in the group record, uint32 length L, L bytes of the mask (the
// decimal text of the control's group mask; none for the current group) }.

#include <JuceHeader.h>

#include "RecordFields.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

class CMidiLearn
{
public:
    // Controllers 120 ... 127 are channel mode messages and are never learned.
    static constexpr int learnableControllers = 120;
    static constexpr uint32_t sectionMagic = 0x4C4D5748u; // "HWML" little-endian
    // The version of the state block that carries this section. Blocks without the
    // section are version 1 (they end after the group records).
    static constexpr uint32_t stateVersion = 2;
    static constexpr size_t sectionHeaderBytes = 12;
    static constexpr size_t entryBytes = 8;
    static constexpr uint32_t groupSectionMagic = 0x474D5748u; // "HWMG" little-endian
    static constexpr uint32_t groupSectionVersion = 1;
    static constexpr int groupTargetSlots = 32;
    static constexpr size_t maxMaskBytes = 256;

    // Every field a controller may be learned onto, in table order. [any]
    static std::span<const kse::RecordField* const> targets();
    // The index of the target for a field, -1 when it cannot be learned. [any]
    static int targetIndexOf (const kse::RecordField* field);
    static int targetIndexAtOffset (size_t offset);
    // Every target index lies below this: the instrument's, then the group slots.
    static int targetCount() { return (int) targets().size() + groupTargetSlots; }

    // [message] The target of a group field (of the group record's table) in the groups
    // `mask` names: the slot that has them, or with `create` a free one; -1 when there
    // is none (or the field is no group field).
    int groupTarget (const kse::RecordField* field, const juce::String& mask, bool create);
    // [message] The group field and mask of a group target; false for other targets.
    bool groupTargetOf (int target, const kse::RecordField*& field, juce::String& mask) const;
    // What the engine itself does with a controller, e.g. "volume" for 7; empty when
    // it does nothing with it. Group trigger controllers are named by the caller.
    static juce::String engineUseOf (int controller);

    // [message] Learning: the next controller message is assigned to `target`.
    void arm (int target) noexcept { armed.store (target, std::memory_order_release); }
    void disarm() noexcept { armed.store (-1, std::memory_order_release); }
    int armedTarget() const noexcept { return armed.load (std::memory_order_acquire); }
    // [message] The assignment of `target` is removed; its controller goes back to
    // the engine.
    void forget (int target) noexcept;
    // [message or a loader thread] All assignments removed.
    void forgetAll() noexcept;
    // [message] `controller` moves `target`; the controller's and the target's earlier
    // assignments go.
    void assign (int controller, int target) noexcept;
    // [any] The controller learned onto `target`, -1 when none.
    int controllerOf (int target) const noexcept;
    // [any] The target `controller` moves, -1 when none.
    int targetOf (int controller) const noexcept;
    // [any] True when the low half (controller + 32) has been seen for it.
    bool isFourteenBit (int controller) const noexcept;

    // [audio] True when the controller message is taken here and must not reach the
    // engine: the controller is learned (or is the low half of a learned one), or
    // learning is armed. Never allocates, locks or waits; a full FIFO drops the value.
    bool takeFromAudio (int controller, int value) noexcept;

    // [message] Drains what the audio thread took, learns when armed, and calls
    // `apply (target, position 0 ... 1)` once per target with its latest position.
    // Returns the number of targets moved. `learned` is called when an armed learn
    // completed.
    int drain (const std::function<void (int target, double position)>& apply,
               const std::function<void (int target, int controller)>& learned = {});

    // State ---------------------------------------------------------------------------
    // The section, or nothing when no controller is learned. [message]
    void appendSection (juce::MemoryBlock& block) const;
    // What restoring `bytes` (the block's bytes after its group records) does.
    enum class Restore { NoSection, Restored, NewerVersion, Malformed };
    // Replaces the assignments with those of the section (entries out of range are
    // ignored, the others restored). Without a section every assignment goes (the state
    // had none); a section of a newer version or a malformed one changes nothing.
    Restore restoreSection (const char* bytes, size_t size) noexcept;

    // For tests: a section holding these (controller, field offset) entries.
    static juce::MemoryBlock makeSection (std::span<const std::pair<int32_t, int32_t>> entries, uint32_t version = stateVersion);

private:
    // controller -> target + 1 (0: none); 14-bit flags per controller.
    std::array<std::atomic<int16_t>, learnableControllers> assignment {};
    std::array<std::atomic<bool>, 32> fourteenBit {};
    std::atomic<int> armed { -1 };

    struct Taken
    {
        uint8_t controller = 0, value = 0;
    };
    static constexpr int fifoSlots = 1024;
    juce::AbstractFifo fifo { fifoSlots };
    std::array<Taken, fifoSlots> slots {};

    // Message thread: the last high and low halves per 14-bit capable controller.
    std::array<uint8_t, 32> highHalf {}, lowHalf {};

    // Message thread: the group targets' fields (none: a free slot) and masks.
    struct GroupSlot
    {
        const kse::RecordField* field = nullptr;
        juce::String mask;
    };
    std::array<GroupSlot, groupTargetSlots> groupSlots {};
    void appendGroupSection (juce::MemoryBlock& block) const;
    void restoreGroupSection (const char* bytes, size_t size);
};
