// MIDI learn in the processor: learned controllers applied on the message thread as
// host gestures, what learning takes away from the engine, and the learn section of
// the state block.

#include "CKSH.h"
#include "CKSHParameters.h"

#include <cmath>
#include <mutex>

int CKSH::applyLearnedControllers()
{
    jassert (juce::MessageManager::existsAndIsCurrentThread());
    return midiLearn.drain ([this] (int target, double position) { applyLearnedPosition (target, position); },
                            [this] (int, int) { triggerEditorRefresh(); });
}

namespace
{
// A setting only the panel shows, at a learned controller's position: the control's
// travel, as the control maps it.
double panelValueAt (const kse::RecordField& field, double position)
{
    switch (field.panel.kind)
    {
        case kse::PanelKind::Dial:
        {
            // A skewed dial spends its travel as the control does.
            const double skew = field.panel.skew > 0.0f ? field.panel.skew : 1.0;
            const double dialPosition = skew != 1.0 && position > 0.0 ? std::exp (std::log (position) / skew) : position;
            return kse::dialValue (field, (float) dialPosition);
        }
        case kse::PanelKind::Choice: return field.minimum + std::round (position * (field.maximum - field.minimum));
        case kse::PanelKind::Toggle: return position >= 0.5 ? 1.0 : 0.0;
        case kse::PanelKind::None: break;
    }
    return field.minimum + position * (field.maximum - field.minimum);
}
} // namespace

juce::Array<KGroup*> CKSH::groupsNamedBy (const juce::String& mask) const
{
    juce::Array<KGroup*> found;
    const auto text = mask.trim();
    if (text.isNotEmpty() && text.containsOnly ("0123456789"))
    {
        juce::BigInteger bits;
        bits.parseString (text, 10);
        for (int i = 0; i < instrument.groupCount(); ++i)
            if (bits[i])
                found.add (instrument.groupAt (i));
    }
    if (found.isEmpty())
        found.add (instrument.currentGroup);
    found.removeAllInstancesOf (nullptr);
    return found;
}

void CKSH::applyLearnedGroupPosition (const kse::RecordField& field, const juce::String& mask, double position)
{
    const double value = panelValueAt (field, position);
    for (auto* group : groupsNamedBy (mask))
    {
        if (field.offset != offsetof (KGroupRecord, active))
        {
            writeGroupField (*group, field, value);
            continue;
        }
        // The active set belongs to the audio thread: a switch travels through its queue.
        for (int i = 0; i < instrument.groupCount(); ++i)
            if (instrument.groupAt (i) == group)
                instrument.postActivateGroup (i, value >= 0.5);
    }
    triggerEditorRefresh();
}

void CKSH::applyLearnedPosition (int target, double position)
{
    position = juce::jlimit (0.0, 1.0, position);
    {
        const kse::RecordField* groupField = nullptr;
        juce::String mask;
        if (midiLearn.groupTargetOf (target, groupField, mask))
        {
            applyLearnedGroupPosition (*groupField, mask, position);
            return;
        }
    }
    const auto all = CMidiLearn::targets();
    if (! juce::isPositiveAndBelow (target, (int) all.size()))
        return;
    const auto& field = *all[(size_t) target];

    // A host parameter moves as if the user had moved it: one gesture per value, and
    // the parameter's own change handler writes the field.
    if (field.host.id != 0)
        if (auto* bound = parameterForIdentifier (field.host.id))
        {
            auto& parameter = bound->asParameter();
            const bool ownGesture = ! panelGestures.contains (field.host.id);
            if (ownGesture)
                parameter.beginChangeGesture();
            parameter.setValueNotifyingHost (field.host.isSwitch ? (position >= 0.5 ? 1.0f : 0.0f) : (float) position);
            if (ownGesture)
                parameter.endChangeGesture();
            triggerEditorRefresh();
            return;
        }

    writeField (field, panelValueAt (field, position));
    triggerEditorRefresh();
}

juce::String CKSH::learnTakesAway (int controller) const
{
    if (const auto use = CMidiLearn::engineUseOf (controller); use.isNotEmpty())
        return "Controller " + juce::String (controller) + " (" + use + ") will stop setting the " + use;
    // Groups switched on and off by a controller. A load rebuilds the groups under the
    // instrument's lock, which is only tried here: while it is held the note is left out.
    std::unique_lock<std::mutex> lock (const_cast<KInstrument&> (instrument).instrumentLock, std::try_to_lock);
    if (! lock.owns_lock())
        return {};
    for (const auto& group : instrument.groups)
        if (group->record.triggerMode == KTriggerMode::Controller && group->record.triggerController == controller)
            return "Controller " + juce::String (controller) + " (group switch) will stop switching groups";
    return {};
}

CMidiLearn::Restore CKSH::restoreLearnedControllers (const char* enginePart, size_t size)
{
    // The engine part: the instrument record, the group count and current group, the
    // group records, then (from state version 2) the learn section.
    constexpr size_t headerBytes = sizeof (KInstrumentRecord) + 2 * sizeof (int32_t);
    if (size < headerBytes)
        return CMidiLearn::Restore::Malformed;
    const auto groupCount = (int32_t) juce::ByteOrder::littleEndianInt (enginePart + sizeof (KInstrumentRecord));
    if (groupCount < 0 || (size_t) groupCount > (size - headerBytes) / sizeof (KGroupRecord))
        return CMidiLearn::Restore::Malformed;
    const size_t sectionStart = headerBytes + (size_t) groupCount * sizeof (KGroupRecord);
    return midiLearn.restoreSection (sectionStart < size ? enginePart + sectionStart : nullptr, size - sectionStart);
}
