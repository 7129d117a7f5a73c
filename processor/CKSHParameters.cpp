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
bool isSkewed (int identifier) { return identifier == 1 || identifier == 10; }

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
CKSHParameter::CKSHParameter (CKSH& owner, int identifier, const juce::String& parameterName, const juce::String& unitLabel,
                              float minimum, float maximum, float defaultValue, float* field,
                              const juce::String& identifierPrefix)
    : juce::AudioParameterFloat (makeId (identifierPrefix, identifier), parameterName,
                                 juce::NormalisableRange<float> (minimum, maximum, 0.0f, 1.0f), defaultValue,
                                 juce::AudioParameterFloatAttributes().withLabel (unitLabel)),
      CKSHRecordParameter (identifier),
      target (field),
      processor (&owner),
      fieldScale (identifier == 1 ? 1000.0f : 1.0f)
{
    if (isSkewed (identifier))
        range.skew = 0.2f;
    // Creating a parameter shows nothing of the record yet: the first load does.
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
    if (target == nullptr)
        return 0;
    return processor->instrument.settingToPlay ((size_t) (reinterpret_cast<const char*> (target)
                                                           - reinterpret_cast<const char*> (&processor->instrument.record)));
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
    if (std::abs (shown - range.convertTo0to1 (get())) <= sameSettingTolerance)
        return false;
    takeValue (shown, tellHost);
    return true;
}

// ------------------------------------------------------------------------------------
CKSHBoolParameter::CKSHBoolParameter (CKSH& owner, int identifier, const juce::String& parameterName, bool defaultValue,
                                      int32_t* field, const juce::String& identifierPrefix)
    : juce::AudioParameterBool (makeId (identifierPrefix, identifier), parameterName, defaultValue),
      CKSHRecordParameter (identifier),
      target (field),
      processor (&owner)
{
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
    if (target == nullptr)
        return 0;
    return processor->instrument.settingToPlay ((size_t) (reinterpret_cast<const char*> (target)
                                                           - reinterpret_cast<const char*> (&processor->instrument.record)));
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
    if (on == get())
        return false;
    takeValue (on ? 1.0f : 0.0f, tellHost);
    return true;
}

// ------------------------------------------------------------------------------------
// The parameter tree, in host index order: the instrument's six, then the effects in
// four subgroups. Creating a parameter writes nothing into the record.
void CKSH::createParameters()
{
    auto& r = instrument.record;
    const juce::String prefix = wrapperType == wrapperType_LV2 ? "p" : "";
    const auto addFloat = [this, &prefix] (juce::AudioProcessorParameterGroup& group, int id, const char* name,
                                           const char* label, float minimum, float maximum, float defaultValue, float* field)
    {
        group.addChild (std::make_unique<CKSHParameter> (*this, id, name, label, minimum, maximum, defaultValue, field, prefix));
    };
    const auto addBool = [this, &prefix] (juce::AudioProcessorParameterGroup& group, int id, const char* name, int32_t* field)
    {
        group.addChild (std::make_unique<CKSHBoolParameter> (*this, id, name, false, field, prefix));
    };

    auto instrumentGroup = std::make_unique<juce::AudioProcessorParameterGroup> ("instrument", "Instrument Parameters", "-");
    addFloat (*instrumentGroup, 2, "Gain", "dB", -60.0f, 6.0f, 0.0f, &r.gainDb);
    addFloat (*instrumentGroup, 3, "Pan", "", -1.0f, 1.0f, 0.0f, &r.pan);
    addFloat (*instrumentGroup, 1, "Glide Time", "s", 0.0f, 1.0f, 0.0f, &r.glideTime);
    addFloat (*instrumentGroup, 10, "Filter Cutoff Frequency", "", 0.0f, 1.0f, 1.0f, &r.filterCutoff);
    addFloat (*instrumentGroup, 4, "LFO Rate", "hz", 0.001f, 20.0f, 1.0f, &r.lfoRate);
    addFloat (*instrumentGroup, 5, "LFO Depth", "", 0.0f, 1.0f, 1.0f, &r.lfoDepth);

    auto distortion = std::make_unique<juce::AudioProcessorParameterGroup> ("dist", "Distortion Parameters", "-");
    addBool (*distortion, 200, "Distortion Enable", &r.distortionEnable);
    addFloat (*distortion, 400, "Distortion Drive", "", 0.0f, 1.0f, 0.0f, &r.distortionDrive);
    addFloat (*distortion, 401, "Distortion Gain", "", 0.0f, 1.0f, 0.0f, &r.distortionGain);
    addFloat (*distortion, 402, "Distortion Mix", "", 0.0f, 1.0f, 0.0f, &r.distortionMix);

    auto delay = std::make_unique<juce::AudioProcessorParameterGroup> ("delay", "Delay Parameters", "-");
    addBool (*delay, 201, "Delay Enable", &r.delayEnable);
    addFloat (*delay, 405, "Delay Time", "s", 0.0f, 8.0f, 0.0f, &r.delayTime);
    addFloat (*delay, 406, "Delay Feedback", "", 0.0f, 1.0f, 0.0f, &r.delayFeedback);
    addFloat (*delay, 407, "Delay Mix", "", 0.0f, 1.0f, 0.0f, &r.delayMix);

    auto chorus = std::make_unique<juce::AudioProcessorParameterGroup> ("chorus", "Chorus Parameters", "-");
    addBool (*chorus, 202, "Chorus Enable", &r.chorusEnable);
    addFloat (*chorus, 409, "Chorus Mod", "", 0.0f, 1.0f, 0.0f, &r.chorusMod);
    addFloat (*chorus, 408, "Chorus Frequency", "", 0.0f, 1.0f, 0.0f, &r.chorusFrequency);
    addFloat (*chorus, 410, "Chorus Mix", "", 0.0f, 1.0f, 0.0f, &r.chorusMix);

    auto reverb = std::make_unique<juce::AudioProcessorParameterGroup> ("reverb", "Reverb Parameters", "-");
    addBool (*reverb, 203, "Reverb Enable", &r.reverbEnable);
    addFloat (*reverb, 411, "Reverb Size", "", 0.0f, 1.0f, 0.0f, &r.reverbSize);
    addFloat (*reverb, 412, "Reverb Damping", "", 0.0f, 1.0f, 0.0f, &r.reverbDamping);
    addFloat (*reverb, 413, "Reverb Width", "", 0.0f, 1.0f, 0.0f, &r.reverbWidth);
    addFloat (*reverb, 414, "Reverb Mix", "", 0.0f, 1.0f, 0.0f, &r.reverbMix);

    auto effects = std::make_unique<juce::AudioProcessorParameterGroup> ("fxs", "Effect Parameters", "-");
    effects->addChild (std::move (distortion));
    effects->addChild (std::move (delay));
    effects->addChild (std::move (chorus));
    effects->addChild (std::move (reverb));

    addParameterGroup (std::move (instrumentGroup));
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
    if (lifetime->alive)
        followRecordInParameters (false);
}

bool CKSH::isHostParameterIdentifier (int identifier) const
{
    return parameterForIdentifier (identifier) != nullptr;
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
