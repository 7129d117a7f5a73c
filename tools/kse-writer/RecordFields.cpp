/*
 * Builds, at compile time, one table for each stored record (instrument, group and zone), and
 * hands each table out as a span through its accessor function. Each entry holds a member's name,
 * byte offset, byte size and FieldType. The HW_FIELD macro takes all four values from the member
 * itself, so renaming or retyping a member in Records.h carries over to the table. The
 * static_asserts stop the build when a table's sizes no longer add up to its record's size.
 * Callers look a name up with findField in one of the spans, and use fieldTypeName to turn an
 * entry's type into text.
 */
#include "RecordFields.h"

#include <type_traits>

namespace kse
{

namespace
{
    // Maps a member's declared type to its FieldType at compile time. The match is exact, so a
    // member of any other scalar type, say int16_t or double, stops the build at the static_assert
    // instead of being recorded with the wrong width.
    template <typename T>
    constexpr FieldType typeOf()
    {
        if constexpr (std::is_same_v<T, int32_t>) return FieldType::Int32;
        else if constexpr (std::is_same_v<T, uint32_t>) return FieldType::UInt32;
        else if constexpr (std::is_same_v<T, float>) return FieldType::Float32;
        else if constexpr (std::is_same_v<T, uint64_t>) return FieldType::UInt64;
        else
        {
            // Arrays, such as the reserved members, are reported as Bytes. Their size in the table
            // is the whole array's size from sizeof, not the size of one element.
            static_assert (std::is_array_v<T>, "unexpected record field type");
            return FieldType::Bytes;
        }
    }
}

// #member turns the member token into the lookup name, so a name in a description must match the
// member's spelling exactly. Offset and size come from the compiler and need no upkeep.
#define HW_FIELD(Record, member) \
    RecordField { #member, offsetof (Record, member), sizeof (Record::member), typeOf<decltype (Record::member)>() }

// The order of the entries is only the order in which findField scans them. Offsets are not
// derived from it.
static constexpr RecordField kKInstrumentRecord[] = {
    HW_FIELD (KInstrumentRecord, preloadFrames),
    HW_FIELD (KInstrumentRecord, storedPreloadFrames),
    HW_FIELD (KInstrumentRecord, sixteenBit),
    HW_FIELD (KInstrumentRecord, storedSixteenBit),
    HW_FIELD (KInstrumentRecord, diskStreaming),
    HW_FIELD (KInstrumentRecord, storedDiskStreaming),
    HW_FIELD (KInstrumentRecord, polyphony),
    HW_FIELD (KInstrumentRecord, storedPolyphony),
    HW_FIELD (KInstrumentRecord, interpolation),
    HW_FIELD (KInstrumentRecord, velocityCurve),
    HW_FIELD (KInstrumentRecord, voiceMode),
    HW_FIELD (KInstrumentRecord, glideTime),
    HW_FIELD (KInstrumentRecord, gainDb),
    HW_FIELD (KInstrumentRecord, pan),
    HW_FIELD (KInstrumentRecord, lfoWaveform),
    HW_FIELD (KInstrumentRecord, lfoTarget),
    HW_FIELD (KInstrumentRecord, lfoDepthSource),
    HW_FIELD (KInstrumentRecord, lfoRate),
    HW_FIELD (KInstrumentRecord, lfoDepth),
    HW_FIELD (KInstrumentRecord, reverbSend),
    HW_FIELD (KInstrumentRecord, velocityFloorDb),
    HW_FIELD (KInstrumentRecord, velocityTopCutDb),
    HW_FIELD (KInstrumentRecord, reserved88),
    HW_FIELD (KInstrumentRecord, filterType),
    HW_FIELD (KInstrumentRecord, filterCutoff),
    HW_FIELD (KInstrumentRecord, themeColour),
    HW_FIELD (KInstrumentRecord, clipOutput),
    HW_FIELD (KInstrumentRecord, distortionEnable),
    HW_FIELD (KInstrumentRecord, distortionDrive),
    HW_FIELD (KInstrumentRecord, distortionGain),
    HW_FIELD (KInstrumentRecord, distortionMix),
    HW_FIELD (KInstrumentRecord, fixedVelocity),
    HW_FIELD (KInstrumentRecord, cabinetEnable),
    HW_FIELD (KInstrumentRecord, delaySyncRight),
    HW_FIELD (KInstrumentRecord, delayEnable),
    HW_FIELD (KInstrumentRecord, delayTime),
    HW_FIELD (KInstrumentRecord, delaySyncLeft),
    HW_FIELD (KInstrumentRecord, delayFeedback),
    HW_FIELD (KInstrumentRecord, delayMix),
    HW_FIELD (KInstrumentRecord, chorusEnable),
    HW_FIELD (KInstrumentRecord, chorusFrequency),
    HW_FIELD (KInstrumentRecord, chorusMod),
    HW_FIELD (KInstrumentRecord, chorusMix),
    HW_FIELD (KInstrumentRecord, reverbEnable),
    HW_FIELD (KInstrumentRecord, reverbSize),
    HW_FIELD (KInstrumentRecord, reverbDamping),
    HW_FIELD (KInstrumentRecord, reverbWidth),
    HW_FIELD (KInstrumentRecord, reverbMix),
    HW_FIELD (KInstrumentRecord, reserved192),
};

// The span views a static array, so the span and every name in it stay valid for the whole
// program.
std::span<const RecordField> instrumentRecordFields() { return kKInstrumentRecord; }

static constexpr RecordField kKGroupRecord[] = {
    HW_FIELD (KGroupRecord, triggerMode),
    HW_FIELD (KGroupRecord, triggerChannel),
    HW_FIELD (KGroupRecord, keyswitchNote),
    HW_FIELD (KGroupRecord, triggerController),
    HW_FIELD (KGroupRecord, controllerLow),
    HW_FIELD (KGroupRecord, controllerHigh),
    HW_FIELD (KGroupRecord, triggerProgram),
    HW_FIELD (KGroupRecord, playMode),
    HW_FIELD (KGroupRecord, attackScale),
    HW_FIELD (KGroupRecord, decayScale),
    HW_FIELD (KGroupRecord, sustainScale),
    HW_FIELD (KGroupRecord, releaseScale),
    HW_FIELD (KGroupRecord, keyLow),
    HW_FIELD (KGroupRecord, keyHigh),
    HW_FIELD (KGroupRecord, velocityHigh),
    HW_FIELD (KGroupRecord, velocityLow),
    HW_FIELD (KGroupRecord, releaseTrigger),
    HW_FIELD (KGroupRecord, releaseDecayMs),
    HW_FIELD (KGroupRecord, volumeDb),
    HW_FIELD (KGroupRecord, muted),
    HW_FIELD (KGroupRecord, output),
    HW_FIELD (KGroupRecord, pan),
    HW_FIELD (KGroupRecord, active),
    HW_FIELD (KGroupRecord, tuneSemitones),
    HW_FIELD (KGroupRecord, reserved96),
};

std::span<const RecordField> groupRecordFields() { return kKGroupRecord; }

static constexpr RecordField kKZoneRecord[] = {
    HW_FIELD (KZoneRecord, rootKey),
    HW_FIELD (KZoneRecord, keyLow),
    HW_FIELD (KZoneRecord, keyHigh),
    HW_FIELD (KZoneRecord, velocityHigh),
    HW_FIELD (KZoneRecord, velocityLow),
    HW_FIELD (KZoneRecord, loopMode),
    HW_FIELD (KZoneRecord, sampleStart),
    HW_FIELD (KZoneRecord, sampleEnd),
    HW_FIELD (KZoneRecord, loopStart),
    HW_FIELD (KZoneRecord, loopEnd),
    HW_FIELD (KZoneRecord, volumeDb),
    HW_FIELD (KZoneRecord, pan),
    HW_FIELD (KZoneRecord, attackMs),
    HW_FIELD (KZoneRecord, decayMs),
    HW_FIELD (KZoneRecord, sustainDb),
    HW_FIELD (KZoneRecord, releaseMs),
    HW_FIELD (KZoneRecord, tuneCents),
    HW_FIELD (KZoneRecord, fixedPitch),
    HW_FIELD (KZoneRecord, ignoreVelocity),
    HW_FIELD (KZoneRecord, exclusiveGroup),
    HW_FIELD (KZoneRecord, loopCrossfade),
    HW_FIELD (KZoneRecord, reserved100),
};

std::span<const RecordField> zoneRecordFields() { return kKZoneRecord; }

#undef HW_FIELD

// The tables cover every byte of their records.
constexpr size_t coveredBytes (std::span<const RecordField> fields)
{
    // Sums sizes only. With the asserts below, a member added to a record but not to its table
    // makes the total fall short and the build fail. Padding between members would also make the
    // total fall short.
    size_t total = 0;
    for (const auto& f : fields)
        total += f.size;
    return total;
}
static_assert (coveredBytes (kKInstrumentRecord) == sizeof (KInstrumentRecord));
static_assert (coveredBytes (kKGroupRecord) == sizeof (KGroupRecord));
static_assert (coveredBytes (kKZoneRecord) == sizeof (KZoneRecord));

// A linear scan with exact, case-sensitive comparison. The first entry of that name wins, and an
// unknown name or an empty span gives nullptr, which callers must check.
const RecordField* findField (std::span<const RecordField> fields, std::string_view name)
{
    for (const auto& f : fields)
        if (f.name == name)
            return &f;
    return nullptr;
}

std::string_view fieldTypeName (FieldType type)
{
    switch (type)
    {
        case FieldType::Int32: return "int32";
        case FieldType::UInt32: return "uint32";
        case FieldType::Float32: return "float";
        case FieldType::UInt64: return "uint64";
        case FieldType::Bytes: return "bytes";
    }
    // Reached only for a value outside the five enumerators, such as an integer cast to FieldType.
    return "?";
}

} // namespace kse
