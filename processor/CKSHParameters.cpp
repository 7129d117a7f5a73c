#include "CKSHParameters.h"

#include "CKSH.h"
#include "CKSHGUI.h"

namespace
{
juce::ParameterID makeId (const juce::String& prefix, int identifier)
{
    return { prefix + juce::String (identifier), parameterVersionHint };
}

// Identifiers whose range is skewed so that the lower part takes most of the travel.
bool isSkewed (int identifier) { return identifier == 1 || identifier == 10; }
} // namespace

// ------------------------------------------------------------------------------------
CKSHParameter::CKSHParameter (CKSH& owner, int identifier, const juce::String& parameterName, const juce::String& unitLabel,
                              float minimum, float maximum, float defaultValue, float* field,
                              const juce::String& identifierPrefix)
    : juce::AudioParameterFloat (makeId (identifierPrefix, identifier), parameterName,
                                 juce::NormalisableRange<float> (minimum, maximum, 0.0f, 1.0f), defaultValue,
                                 juce::AudioParameterFloatAttributes().withLabel (unitLabel)),
      target (field),
      processor (&owner),
      fieldScale (identifier == 1 ? 1000.0f : 1.0f)
{
    if (isSkewed (identifier))
        range.skew = 0.2f;
}

CKSHParameter::~CKSHParameter() = default;

void CKSHParameter::valueChanged (float newValue)
{
    if (target != nullptr)
        *target = newValue * fieldScale;
    processor->instrument.updateSettings();
    processor->triggerEditorRefresh();
}

// ------------------------------------------------------------------------------------
CKSHBoolParameter::CKSHBoolParameter (CKSH& owner, int identifier, const juce::String& parameterName, bool defaultValue,
                                      int32_t* field, const juce::String& identifierPrefix)
    : juce::AudioParameterBool (makeId (identifierPrefix, identifier), parameterName, defaultValue),
      target (field),
      processor (&owner)
{
}

CKSHBoolParameter::~CKSHBoolParameter() = default;

void CKSHBoolParameter::valueChanged (bool newValue)
{
    if (target != nullptr)
        *target = newValue ? 1 : 0;
    processor->instrument.updateSettings();
    processor->triggerEditorRefresh();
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
