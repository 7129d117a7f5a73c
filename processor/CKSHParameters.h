#pragma once
// The 23 host-automatable parameters. Each is bound to one field of the instrument's
// settings record: a change from the host, its generic editor or the player panel
// writes the field and lets the instrument recompute what depends on it. Nothing is
// ever written back into a parameter: loading an instrument or restoring a state sets
// the record, and a parameter shows its last value until it changes again.
//
// The identifiers are the decimal numbers the player layout uses to bind its controls.
// Hosts see them as the parameter identifiers ("2", "400", ...), except through LV2:
// an LV2 description names each parameter with a Turtle name, which cannot start with a
// digit (the wrapper would turn "2", "3", "4" all into "_", and "200" and "400" both
// into "_00"), so the LV2 build prefixes them with "p" ("p2", "p400", ...).

#include <JuceHeader.h>

#include <cstdint>

class CKSH;

class CKSHParameter : public juce::AudioParameterFloat
{
public:
    // `target` may be null (the parameter then only triggers the settings update).
    // `identifierPrefix` goes before the decimal identifier ("p" for LV2, see above).
    CKSHParameter (CKSH& owner, int identifier, const juce::String& parameterName, const juce::String& unitLabel,
                   float minimum, float maximum, float defaultValue, float* field,
                   const juce::String& identifierPrefix = {});
    ~CKSHParameter() override;

    // Called with the value in the parameter's own range, on the thread that changed it.
    void valueChanged (float newValue) override;

    float* target;
    CKSH* processor;

private:
    float fieldScale = 1.0f; // "Glide Time" is shown in seconds, held in milliseconds
};

class CKSHBoolParameter : public juce::AudioParameterBool
{
public:
    CKSHBoolParameter (CKSH& owner, int identifier, const juce::String& parameterName, bool defaultValue, int32_t* field,
                       const juce::String& identifierPrefix = {});
    ~CKSHBoolParameter() override;

    void valueChanged (bool newValue) override;

    int32_t* target;
    CKSH* processor;
};

// Version hint of every parameter identifier.
inline constexpr int parameterVersionHint = 2;
