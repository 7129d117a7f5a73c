#pragma once
// The 23 host-automatable parameters. Each is bound to one field of the instrument's
// settings record: a change from the host, its generic editor or the player panel
// writes the field and lets the instrument recompute what depends on it. Nothing is
// ever written back into a parameter: loading an instrument or restoring a state sets
// the record, and a parameter shows its last value until it changes again.
//
// The identifiers are the decimal numbers the player layout uses to bind its controls.

#include <JuceHeader.h>

#include <cstdint>

class CKSH;

class CKSHParameter : public juce::AudioParameterFloat
{
public:
    // `target` may be null (the parameter then only triggers the settings update).
    CKSHParameter (CKSH& owner, int identifier, const juce::String& parameterName, const juce::String& unitLabel,
                   float minimum, float maximum, float defaultValue, float* target);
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
    CKSHBoolParameter (CKSH& owner, int identifier, const juce::String& parameterName, bool defaultValue, int32_t* field);
    ~CKSHBoolParameter() override;

    void valueChanged (bool newValue) override;

    int32_t* target;
    CKSH* processor;
};

// Version hint of every parameter identifier.
inline constexpr int parameterVersionHint = 2;
