#include "CKSHParameters.h"

#include "CKSH.h"
#include "CKSHGUI.h"

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace
{
juce::ParameterID makeId (const juce::String& prefix, int identifier)
{
    return { prefix + juce::String (identifier), parameterVersionHint };
}

// Identifiers whose range is skewed so that the lower part takes most of the travel.
template <typename Field>
Field* recordFieldOf (CKSH& owner, const kse::RecordField& field)
{
    return reinterpret_cast<Field*> (reinterpret_cast<char*> (&owner.instrument.record) + field.offset);
}

// Where a parameter's field lies in the record (none: the record's size).
size_t offsetInRecord (const CKSH& owner, const void* target)
{
    return target == nullptr ? sizeof (KInstrumentRecord)
                             : (size_t) (static_cast<const char*> (target) - reinterpret_cast<const char*> (&owner.instrument.record));
}

// Two normalised values this close are the same setting: what a host hands back after
// it was told a value, rounded through its own float or double form.
constexpr float sameSettingTolerance = 1.0e-6f;

thread_local int followingRecordDepth = 0;
} // namespace

// ------------------------------------------------------------------------------------
bool CKSHRecordParameter::isFollowingRecord() noexcept { return followingRecordDepth > 0; }
CKSHRecordParameter::ScopedFollowing::ScopedFollowing() { ++followingRecordDepth; }
CKSHRecordParameter::ScopedFollowing::~ScopedFollowing() { --followingRecordDepth; }

void CKSHRecordParameter::takeValue (float normalised, bool tellHost)
{
    const ScopedFollowing following;
    auto& parameter = asParameter();
    if (tellHost)
    {
        heldBack = false;
        lastTold = normalised;
        parameter.setValueNotifyingHost (normalised);
        return;
    }
    // The value itself, with no listener told (the parameter's own setter, reached
    // through the base class where every parameter type makes it public).
    parameter.setValue (normalised);
    heldBack = true;
}

void CKSHRecordParameter::announceHeldBack()
{
    if (! heldBack.exchange (false))
        return;
    const ScopedFollowing following;
    auto& parameter = asParameter();
    lastTold = parameter.getValue();
    parameter.sendValueChangedMessageToListeners (lastTold.load());
}

bool CKSHRecordParameter::dropsLateEcho (float normalised, CKSH& owner)
{
    // A load or a state has written the record (or is about to) and the parameters
    // have not shown it yet, and the host writes the value it was last told: that is
    // the host handing an earlier notification back late (hosts send what they were
    // told back to the plug-in with a later block). Writing it would undo what the
    // load or state restored; the follow that is due shows the host what plays. Any
    // other value is the user's and is written.
    if (! owner.parametersBehindRecord() || std::abs (normalised - lastTold.load()) > sameSettingTolerance)
        return false;
    owner.followRecordSoon();
    return true;
}

// ------------------------------------------------------------------------------------
CKSHParameter::CKSHParameter (CKSH& owner, const kse::RecordField& field, const juce::String& identifierPrefix)
    : juce::AudioParameterFloat (makeId (identifierPrefix, field.host.id), juce::String (field.host.name.data(), field.host.name.size()),
                                 juce::NormalisableRange<float> (field.host.minimum, field.host.maximum, 0.0f, field.host.skew),
                                 field.host.defaultValue,
                                 juce::AudioParameterFloatAttributes().withLabel (juce::String (field.host.unit.data(), field.host.unit.size()))),
      CKSHRecordParameter (field.host.id),
      target (recordFieldOf<float> (owner, field)),
      processor (&owner),
      fieldScale (field.host.fieldScale)
{
    jassert (field.type == kse::FieldType::Float32 && ! field.host.isSwitch);
    if (target != nullptr)
        lastSeenField = *target;
}

CKSHParameter::~CKSHParameter() = default;

void CKSHParameter::valueChanged (float newValue)
{
    // The value came from the field itself.
    if (isFollowingRecord())
        return;
    if (dropsLateEcho (range.convertTo0to1 (newValue), *processor))
        return;
    if (target != nullptr)
    {
        float field;
        const uint32_t fieldBits = readField();
        std::memcpy (&field, &fieldBits, sizeof (field));
        // The host hands back what it was told: the field keeps its exact value.
        if (std::isfinite (field)
            && std::abs (range.convertTo0to1 (newValue) - range.convertTo0to1 (juce::jlimit (range.start, range.end, field / fieldScale)))
                   <= sameSettingTolerance)
        {
            lastSeenField = field;
            return;
        }
        lastSeenField = newValue * fieldScale;
        processor->writeSetting (target, newValue * fieldScale);
    }
    else
    {
        processor->applyPostedSettingsBetweenBlocks();
    }
    processor->triggerEditorRefresh();
}

uint32_t CKSHParameter::readField() const
{
    return target == nullptr ? 0 : processor->instrument.settingToPlay (fieldOffset());
}

bool CKSHParameter::followField (uint32_t fieldBits, bool force, bool tellHost)
{
    if (target == nullptr)
        return false;
    float field;
    std::memcpy (&field, &fieldBits, sizeof (field));
    if (! force && field == lastSeenField.load())
        return false;
    lastSeenField = field;
    if (! std::isfinite (field))
        return false;
    const float shown = range.convertTo0to1 (juce::jlimit (range.start, range.end, field / fieldScale));
    // A value shown ahead of the record (a pending state's) is told to the host now.
    if (std::abs (shown - range.convertTo0to1 (get())) <= sameSettingTolerance && ! (tellHost && isHeldBack()))
        return false;
    takeValue (shown, tellHost);
    return true;
}

size_t CKSHParameter::fieldOffset() const { return offsetInRecord (*processor, target); }

void CKSHParameter::showPendingField (uint32_t fieldBits)
{
    float field;
    std::memcpy (&field, &fieldBits, sizeof (field));
    if (target == nullptr || ! std::isfinite (field))
        return;
    const float shown = range.convertTo0to1 (juce::jlimit (range.start, range.end, field / fieldScale));
    if (std::abs (shown - range.convertTo0to1 (get())) > sameSettingTolerance)
        takeValue (shown, false);
}

// ------------------------------------------------------------------------------------
CKSHBoolParameter::CKSHBoolParameter (CKSH& owner, const kse::RecordField& field, const juce::String& identifierPrefix)
    : juce::AudioParameterBool (makeId (identifierPrefix, field.host.id), juce::String (field.host.name.data(), field.host.name.size()),
                                field.host.defaultValue != 0.0f),
      CKSHRecordParameter (field.host.id),
      target (recordFieldOf<int32_t> (owner, field)),
      processor (&owner)
{
    jassert (field.type == kse::FieldType::Int32 && field.host.isSwitch);
    if (target != nullptr)
        lastSeenField = *target;
}

CKSHBoolParameter::~CKSHBoolParameter() = default;

void CKSHBoolParameter::valueChanged (bool newValue)
{
    if (isFollowingRecord())
        return;
    if (dropsLateEcho (newValue ? 1.0f : 0.0f, *processor))
        return;
    if (target != nullptr)
    {
        const int32_t field = newValue ? 1 : 0;
        lastSeenField = field;
        if ((int32_t) readField() == field)
            return;
        processor->writeSetting (target, field);
    }
    else
    {
        processor->applyPostedSettingsBetweenBlocks();
    }
    processor->triggerEditorRefresh();
}

uint32_t CKSHBoolParameter::readField() const
{
    return target == nullptr ? 0 : processor->instrument.settingToPlay (fieldOffset());
}

bool CKSHBoolParameter::followField (uint32_t fieldBits, bool force, bool tellHost)
{
    if (target == nullptr)
        return false;
    const auto field = (int32_t) fieldBits;
    if (! force && field == lastSeenField.load())
        return false;
    lastSeenField = field;
    const bool on = field != 0;
    if (on == get() && ! (tellHost && isHeldBack()))
        return false;
    takeValue (on ? 1.0f : 0.0f, tellHost);
    return true;
}

size_t CKSHBoolParameter::fieldOffset() const { return offsetInRecord (*processor, target); }

void CKSHBoolParameter::showPendingField (uint32_t fieldBits)
{
    const bool on = (int32_t) fieldBits != 0;
    if (target != nullptr && on != get())
        takeValue (on ? 1.0f : 0.0f, false);
}

// ------------------------------------------------------------------------------------
// The parameter tree, in host index order: the instrument's six, then the effects in
// four subgroups. Creating a parameter writes nothing into the record.
void CKSH::createParameters()
{
    // The table of fields names the 23 parameters, their ranges and the sections the
    // host shows them in, in the host's order.
    const juce::String prefix = wrapperType == wrapperType_LV2 ? "p" : "";
    auto instrumentSection = std::make_unique<juce::AudioProcessorParameterGroup> ("instrument", "Instrument Parameters", "-");
    auto effects = std::make_unique<juce::AudioProcessorParameterGroup> ("fxs", "Effect Parameters", "-");
    const std::pair<std::string_view, const char*> effectSections[] = {
        { "dist", "Distortion Parameters" }, { "delay", "Delay Parameters" },
        { "chorus", "Chorus Parameters" }, { "reverb", "Reverb Parameters" },
    };
    std::vector<std::unique_ptr<juce::AudioProcessorParameterGroup>> sections;
    for (const auto& [id, name] : effectSections)
        sections.push_back (std::make_unique<juce::AudioProcessorParameterGroup> (juce::String (id.data(), id.size()), name, "-"));

    for (const auto* field : kse::hostParameterFields())
    {
        juce::AudioProcessorParameterGroup* section = instrumentSection.get();
        for (size_t i = 0; i < std::size (effectSections); ++i)
            if (effectSections[i].first == field->host.section)
                section = sections[i].get();
        if (field->host.isSwitch)
            section->addChild (std::make_unique<CKSHBoolParameter> (*this, *field, prefix));
        else
            section->addChild (std::make_unique<CKSHParameter> (*this, *field, prefix));
    }

    for (auto& section : sections)
        effects->addChild (std::move (section));
    addParameterGroup (std::move (instrumentSection));
    addParameterGroup (std::move (effects));
}

// ------------------------------------------------------------------------------------
// Settings from the host's parameters and the editor.
namespace
{
template <typename Value>
uint32_t bitsOf (Value value)
{
    static_assert (sizeof (Value) == 4);
    uint32_t bits;
    std::memcpy (&bits, &value, 4);
    return bits;
}
} // namespace

void CKSH::writeSetting (const void* field, uint32_t bits, bool update)
{
    const auto offset = (size_t) (static_cast<const char*> (field) - reinterpret_cast<const char*> (&instrument.record));
    jassert (offset + 4 <= sizeof (KInstrumentRecord));
    instrument.postRecordField (offset, bits, update);
    applyPostedSettingsBetweenBlocks();
}

void CKSH::writeGroupSetting (KGroup& group, const void* field, uint32_t bits, bool update)
{
    const auto offset = (size_t) (static_cast<const char*> (field) - reinterpret_cast<const char*> (&group.record));
    jassert (offset + 4 <= sizeof (KGroupRecord));
    instrument.postGroupField (group, offset, bits, update);
    applyPostedSettingsBetweenBlocks();
}

void CKSH::writeSetting (const float* field, float value, bool update)
{
    writeSetting (static_cast<const void*> (field), bitsOf (value), update);
}
void CKSH::writeSetting (const int32_t* field, int32_t value, bool update)
{
    writeSetting (static_cast<const void*> (field), bitsOf (value), update);
}
void CKSH::writeGroupSetting (KGroup& group, const float* field, float value, bool update)
{
    writeGroupSetting (group, static_cast<const void*> (field), bitsOf (value), update);
}
void CKSH::writeGroupSetting (KGroup& group, const int32_t* field, int32_t value, bool update)
{
    writeGroupSetting (group, static_cast<const void*> (field), bitsOf (value), update);
}

void CKSH::writeField (const kse::RecordField& field, double value)
{
    jassert (field.size == 4 && field.offset + 4 <= sizeof (KInstrumentRecord));
    instrument.postRecordField (field.offset, kse::fieldBits (field, value), field.changesDerivedValues);
    applyPostedSettingsBetweenBlocks();
}

void CKSH::writeGroupField (KGroup& group, const kse::RecordField& field, double value)
{
    jassert (field.size == 4 && field.offset + 4 <= sizeof (KGroupRecord));
    writeGroupSetting (group, reinterpret_cast<const char*> (&group.record) + field.offset,
                       kse::fieldBits (field, value), field.changesDerivedValues);
}

void CKSH::writePanelBend (float bend)
{
    instrument.postPanelBend (bend);
    applyPostedSettingsBetweenBlocks();
}

void CKSH::applyPostedSettingsBetweenBlocks()
{
    // Holding the callback lock, no block renders: this is a block boundary. A block
    // under way (or about to start) keeps the lock, and the audio thread applies what
    // was posted at its start. The lock is only tried, never waited for.
    const juce::ScopedTryLock callback (getCallbackLock());
    if (callback.isLocked())
        instrument.applyPostedSettings();
}

// The open editor refreshes from the instrument asynchronously. Never waits: when the
// audio thread holds the editor lock for a moment, this refresh is skipped, and the
// settings update's own notification still reaches the editor.
void CKSH::triggerEditorRefresh()
{
    // Off the message thread (the audio thread for MIDI controllers and trigger
    // modes, the loader) posting a message could lock or allocate: a flag is left
    // that the editor's meter timer picks up within 50 ms.
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager == nullptr || ! messageManager->isThisTheMessageThread())
    {
        editorRefreshPending.store (true, std::memory_order_release);
        return;
    }
    const juce::SpinLock::ScopedTryLockType guard (editorLock);
    if (guard.isLocked() && attachedEditor != nullptr)
        if (auto* updater = dynamic_cast<juce::AsyncUpdater*> (attachedEditor))
            updater->triggerAsyncUpdate();
}

// ------------------------------------------------------------------------------------
// Parameters following the record.
CKSHRecordParameter* CKSH::parameterForIdentifier (int identifier) const
{
    for (auto* parameter : getParameters())
        if (auto* bound = dynamic_cast<CKSHRecordParameter*> (parameter))
            if (bound->getIdentifier() == identifier)
                return bound;
    return nullptr;
}

int CKSH::followRecordInParameters (bool force)
{
    jassert (juce::MessageManager::existsAndIsCurrentThread());
    // A load or a state job writing the record holds this lock; the message thread
    // never waits for it. Such a job's own completion follows the record afterwards.
    // A follow that had to be put off (see below) is made up for by the next one.
    force = forcedFollowPending.exchange (false) || force;
    const juce::ScopedTryLock access (instrumentAccessLock);
    if (! access.isLocked())
    {
        forcedFollowPending = forcedFollowPending.load() || force;
        return 0;
    }
    std::vector<CKSHRecordParameter*> bound;
    for (auto* parameter : getParameters())
        if (auto* recordParameter = dynamic_cast<CKSHRecordParameter*> (parameter))
            bound.push_back (recordParameter);
    // The fields are read from the record the audio thread published after its last
    // block (MIDI controllers write fields as it renders), with what was written and
    // not applied yet over it; never from the live record.
    std::array<uint32_t, 32> fields {};
    jassert (bound.size() <= fields.size());
    for (size_t i = 0; i < bound.size() && i < fields.size(); ++i)
        fields[i] = bound[i]->readField();
    const bool tellHost = hostNotificationsOpen.load();
    int changed = 0;
    for (size_t i = 0; i < bound.size() && i < fields.size(); ++i)
        if (bound[i]->followField (fields[i], force, tellHost))
            ++changed;
    return changed;
}

bool CKSH::parametersBehindRecord() const noexcept
{
    return pendingLoadJobs.load() > 0 || pendingStateJobs.load() > 0 || loadInProgress.load() || pendingCompletions.load() > 0
           || forcedFollowPending.load();
}

void CKSH::followRecordSoon() noexcept
{
    forcedFollowPending = true;
}

bool CKSH::tellsHostsFromAnyState() const noexcept
{
    // Only the plug-in formats have a host that may tear the instance down on a thread
    // of its own; the standalone app and programs that use the processor directly
    // hear of every change at once.
    return wrapperType == wrapperType_Standalone || wrapperType == wrapperType_Undefined;
}

void CKSH::openHostNotifications()
{
    if (tellsHostsFromAnyState())
        return;
    {
        const juce::ScopedLock lock (lifetime->lock);
        hostNotificationsOpen = true;
    }
    // What the parameters took while the host was not to be told, it hears now. It is
    // told from the message thread like every other change: a wrapper may hand changes
    // made on other threads over by another way (VST3 with the next block), and a value
    // overtaken there by a newer one would come back from the host late.
    auto life = lifetime;
    juce::MessageManager::callAsync ([this, life] {
        const juce::ScopedLock lock (life->lock);
        if (! life->alive || ! hostNotificationsOpen.load())
            return;
        for (auto* parameter : getParameters())
            if (auto* bound = dynamic_cast<CKSHRecordParameter*> (parameter))
                bound->announceHeldBack();
    });
}

void CKSH::closeHostNotifications()
{
    if (tellsHostsFromAnyState())
        return;
    // Waits for a follow running on the plug-in's own thread to finish telling the
    // host: once this returns, nothing reaches the host's wrapper from that thread
    // until the next prepare.
    const juce::ScopedLock lock (lifetime->lock);
    hostNotificationsOpen = false;
}

void CKSH::followRecordLater()
{
    // State jobs run on the loader pool: the parameters follow on the message thread.
    auto life = lifetime;
    ++pendingCompletions;
    juce::MessageManager::callAsync ([this, life] {
        const juce::ScopedLock lock (life->lock);
        if (! life->alive)
            return;
        followRecordInParameters (true);
        --pendingCompletions;
    });
}

void CKSH::timerCallback()
{
    // MIDI controllers (volume, pan, modulation wheel, brightness) write fields on the
    // audio thread, which must not notify hosts itself: what they wrote reaches the
    // parameters here, within one period. (A host may be destroying the processor on
    // another thread meanwhile: its destruction waits for this.)
    const juce::ScopedLock lock (lifetime->lock);
    if (! lifetime->alive)
        return;
    // Learned controllers first: their host gestures carry the new values, and the
    // follow below then finds the parameters already showing them.
    applyLearnedControllers();
    followRecordInParameters (false);
}

void CKSH::beginPanelGesture (int identifier)
{
    auto* bound = parameterForIdentifier (identifier);
    if (bound == nullptr || panelGestures.contains (identifier))
        return;
    panelGestures.add (identifier);
    bound->asParameter().beginChangeGesture();
}

void CKSH::endPanelGesture (int identifier)
{
    auto* bound = parameterForIdentifier (identifier);
    if (bound == nullptr || ! panelGestures.contains (identifier))
        return;
    panelGestures.removeValue (identifier);
    bound->asParameter().endChangeGesture();
}

void CKSH::endPanelGestures()
{
    const auto open = panelGestures;
    for (const int identifier : open)
        endPanelGesture (identifier);
    panelGestures.clear();
}

void CKSH::panelChangedParameterField (int identifier)
{
    auto* bound = parameterForIdentifier (identifier);
    if (bound == nullptr)
        return;
    // A click or a double-click is a gesture of its own; a drag is one gesture from
    // its start to its end.
    const bool ownGesture = ! panelGestures.contains (identifier);
    if (ownGesture)
        bound->asParameter().beginChangeGesture();
    bound->followRecord (true);
    if (ownGesture)
        bound->asParameter().endChangeGesture();
}
