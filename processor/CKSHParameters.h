#pragma once
// The 23 host-automatable parameters. Each is bound to one field of the instrument's
// settings record: a change from the host or its generic editor writes the field and
// lets the instrument recompute what depends on it.
//
// The field is what plays, so the parameters follow it: after a load, a restored
// state, a change on the player panel or a MIDI controller that writes the field, the
// processor hands the field's value to the parameter on the message thread
// (`followRecord`) and the host's wrapper hears of it as of any other change. While a
// parameter follows its field, its own change handler writes nothing, so the two never
// feed each other. A host handing the same value back (rounded through its normalised
// form) leaves the field as it is.
//
// The identifiers are the decimal numbers the player layout uses to bind its controls.
// Hosts see them as the parameter identifiers ("2", "400", ...), except through LV2:
// an LV2 description names each parameter with a Turtle name, which cannot start with a
// digit (the wrapper would turn "2", "3", "4" all into "_", and "200" and "400" both
// into "_00"), so the LV2 build prefixes them with "p" ("p2", "p400", ...).

#include <JuceHeader.h>

#include "RecordFields.h"

#include <atomic>
#include <cstdint>

class CKSH;

// What both kinds of parameter share: the identifier the player layout binds with, and
// following the record field.
class CKSHRecordParameter
{
public:
    virtual ~CKSHRecordParameter() = default;

    // [message] When the field no longer holds what this parameter last wrote (or
    // always, with `force`), the parameter takes the field's value, clamped to its
    // range, and its listeners are told; the field itself is not written. A field that
    // is not a finite number is not shown. True when the parameter's value changed.
    bool followRecord (bool force) { return followField (readField(), force); }
    // The same in two steps: the field's 32 bits read (while the caller holds off the
    // threads that write it), then followed (with no lock held, since the host's
    // wrapper is told).
    // With `tellHost` false the new value is taken without telling the host's wrapper,
    // and is announced later (`announceHeldBack`).
    virtual uint32_t readField() const = 0;
    virtual bool followField (uint32_t fieldBits, bool force, bool tellHost = true) = 0;
    // [message] Tells the parameter's listeners (the host's wrapper) of a value that was
    // taken without telling them; does nothing when there is none.
    void announceHeldBack();
    // Where the field lies in the instrument record (none: past the record's end).
    virtual size_t fieldOffset() const = 0;
    // [any] Shows the field's value from a state that is handed over and not applied yet
    // (see CKSH::showStateInParameters): taken without telling the host's wrapper, and
    // not as the record's own, so the follow of the record the state then writes still
    // takes place and tells the host.
    virtual void showPendingField (uint32_t fieldBits) = 0;
    // The parameter itself (for gestures and notifications).
    virtual juce::AudioProcessorParameter& asParameter() = 0;

    int getIdentifier() const noexcept { return identifier; }

protected:
    explicit CKSHRecordParameter (int identifierIn) : identifier (identifierIn) {}
    // True on the thread that is handing a field's value to its parameter.
    static bool isFollowingRecord() noexcept;
    struct ScopedFollowing
    {
        ScopedFollowing();
        ~ScopedFollowing();
    };
    // Takes a new normalised value, telling the listeners or holding the news back.
    void takeValue (float normalised, bool tellHost);
    // Whether the value was taken without the listeners being told.
    bool isHeldBack() const noexcept { return heldBack.load(); }
    // [any] True when a value the host writes is an earlier notification coming back
    // after a load or state overtook it, and must not reach the record.
    bool dropsLateEcho (float normalised, CKSH& owner);

private:
    std::atomic<bool> heldBack { false };
    std::atomic<float> lastTold { -1.0f }; // the normalised value the host was last told

    const int identifier;
};

class CKSHParameter : public juce::AudioParameterFloat, public CKSHRecordParameter
{
public:
    // The parameter showing `field` of the instrument record, as the table of fields
    // describes it (`field.host`). `identifierPrefix` goes before the decimal
    // identifier ("p" for LV2, see above).
    CKSHParameter (CKSH& owner, const kse::RecordField& field, const juce::String& identifierPrefix = {});
    ~CKSHParameter() override;

    // Called with the value in the parameter's own range, on the thread that changed it.
    void valueChanged (float newValue) override;

    uint32_t readField() const override;
    bool followField (uint32_t fieldBits, bool force, bool tellHost) override;
    size_t fieldOffset() const override;
    void showPendingField (uint32_t fieldBits) override;
    juce::AudioProcessorParameter& asParameter() override { return *this; }

    float* target;
    CKSH* processor;

private:
    float fieldScale = 1.0f; // the field holds the shown value times this ("Glide Time": ms shown in s)
    // The field's value as this parameter last wrote or showed it; any other value in
    // the field came from elsewhere (a load, a state, the panel, a MIDI controller).
    std::atomic<float> lastSeenField { 0.0f };
};

class CKSHBoolParameter : public juce::AudioParameterBool, public CKSHRecordParameter
{
public:
    CKSHBoolParameter (CKSH& owner, const kse::RecordField& field, const juce::String& identifierPrefix = {});
    ~CKSHBoolParameter() override;

    void valueChanged (bool newValue) override;

    uint32_t readField() const override;
    bool followField (uint32_t fieldBits, bool force, bool tellHost) override;
    size_t fieldOffset() const override;
    void showPendingField (uint32_t fieldBits) override;
    juce::AudioProcessorParameter& asParameter() override { return *this; }

    int32_t* target;
    CKSH* processor;

private:
    std::atomic<int32_t> lastSeenField { 0 };
};

// Version hint of every parameter identifier.
inline constexpr int parameterVersionHint = 2;
