#pragma once
// Every field of the three stored records, described once: its name, offset and type,
// the range a control may set, a new record's value, and where it shows up outside the
// file: as a host parameter, as a control of the player panel (with the mapping
// between the control's 0 ... 1 position and the value). The file writer takes its
// new records from here, kse-pack its field names, the processor its parameters and
// the editor its panel bindings, so a field added here is known everywhere.
//
// The names are the records' member names; the offsets come from offsetof, so the
// tables follow Records.h.

#include "Records.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kse
{

enum class FieldType { Int32, UInt32, Float32, UInt64, Bytes };

// A host parameter showing a field. Switches show an int32 field as on (1) or off (0);
// the others show a float field as `field / fieldScale` in [minimum, maximum].
struct HostParameter
{
    int id = 0;                 // 0: the field is not a host parameter
    int order = 0;              // place in the host's list
    std::string_view name;
    std::string_view unit;
    std::string_view section;   // "instrument", "dist", "delay", "chorus" or "reverb"
    float minimum = 0.0f, maximum = 1.0f, defaultValue = 0.0f;
    float skew = 1.0f;
    float fieldScale = 1.0f;
    bool isSwitch = false;
};

// How a panel control sets a field. A dial (knob or fader) maps its position p in
// 0 ... 1 onto the field's range, minimum + (p + bias) × (maximum − minimum) (an int32 field
// keeps the whole part, towards zero); a choice stores the chosen item's index; a
// toggle stores 1 or 0.
enum class PanelKind { None, Dial, Choice, Toggle };

struct PanelBinding
{
    PanelKind kind = PanelKind::None;
    int binding = 0;               // the control's binding number in the layout
    float doubleClickPosition = -1.0f; // where a double click returns the dial; < 0: nowhere
    float skew = 1.0f;
    // Added to the position before it is mapped (the value shown maps back without
    // it): the LFO rate's dial never stops the LFO.
    float positionBias = 0.0f;
};

struct RecordField
{
    std::string_view name;
    size_t offset;
    size_t size;
    FieldType type;
    // A new record's value (reserved bytes: zero) and the range the panel's dial sets
    // (for fields without a dial: the range that makes sense; the file may hold any).
    double defaultValue = 0.0;
    double minimum = 0.0, maximum = 0.0;
    // A new default instrument (not one read from a file) takes this field's default
    // again; the engine settings (preload, sample size, streaming, polyphony) and the
    // choices the instrument's author made stay.
    bool resetWithPlayingDefaults = false;
    // A change needs the instrument's derived values (gains, filter, LFO) recomputed.
    bool changesDerivedValues = true;
    HostParameter host {};
    PanelBinding panel {};
};

std::span<const RecordField> instrumentRecordFields();
std::span<const RecordField> groupRecordFields();
std::span<const RecordField> zoneRecordFields();

// The field of that name, or nullptr.
const RecordField* findField (std::span<const RecordField> fields, std::string_view name);
// The field at that offset, or nullptr.
const RecordField* fieldAt (std::span<const RecordField> fields, size_t offset);
// The field a panel control of that kind and binding sets, or nullptr.
const RecordField* panelField (std::span<const RecordField> fields, PanelKind kind, int binding);
// The instrument fields shown as host parameters, in the host's order.
std::span<const RecordField* const> hostParameterFields();

std::string_view fieldTypeName (FieldType type);

// New records, every field at its default: a new instrument and a new group as the
// player makes them, and a zone that plays its sample over the whole keyboard and
// velocity range at root key 60 with the player's first-open envelope (release
// 100 ms), sampleEnd and loopEnd at frames - 1 when frames > 0.
KInstrumentRecord defaultInstrumentRecord();
KGroupRecord defaultGroupRecord();
KZoneRecord defaultZoneRecord (int64_t frames = 0);
// The playing settings of a new default instrument over `record`.
void applyPlayingDefaults (KInstrumentRecord& record);

// Every float field that is not finite (a file or a host's state block may hold any
// bit pattern) takes its default; the others are left as they are. Allocates nothing.
void replaceNonFiniteFloats (void* record, std::span<const RecordField> fields);

// A field's value as the bits of its 32-bit word (int32, uint32 and float fields).
uint32_t fieldBits (const RecordField& field, double value);

// A field's value as a number (int32, uint32 and float fields), and a number stored
// into one (converted to the field's type).
double fieldValue (const void* record, const RecordField& field);
void setFieldValue (void* record, const RecordField& field, double value);

// A dial's value for a position, and the position that shows a value.
double dialValue (const RecordField& field, float position);
float dialPosition (const RecordField& field, double value);

} // namespace kse
