/*
 * Builds the tables that describe every byte of the instrument, group and zone records: each row
 * gives a member's name, offset, size and type, and optionally its default, range, whether playing
 * defaults reset it, a host parameter and a panel control. Static asserts prove at build time that
 * each table covers its record in byte order without gaps, that the 23 host parameters have
 * distinct ids and fill orders 0 to 22, and that no two panel controls of one kind share a
 * binding. Runtime helpers find rows by name, offset or binding, read and write a field as a
 * double through memcpy, build default records, and map dial positions to field values and back.
 */
#include "RecordFields.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace kse
{

namespace
{
    // Maps a member's declared type to its FieldType at compile time; any array member becomes
    // Bytes, and a member of any other type fails the static_assert, so a record cannot gain a
    // field the readers and writers below have no case for.
    template <typename T>
    constexpr FieldType typeOf()
    {
        if constexpr (std::is_same_v<T, int32_t>) return FieldType::Int32;
        else if constexpr (std::is_same_v<T, uint32_t>) return FieldType::UInt32;
        else if constexpr (std::is_same_v<T, float>) return FieldType::Float32;
        else if constexpr (std::is_same_v<T, uint64_t>) return FieldType::UInt64;
        else
        {
            static_assert (std::is_array_v<T>, "unexpected record field type");
            return FieldType::Bytes;
        }
    }

    // One row of a table, written as the field followed by what applies to it.
    struct Row : RecordField
    {
        // Each builder copies the row, changes one aspect and returns the copy, so calls chain
        // inside a constexpr initializer; `lowest` and `highest` are the span that dialValue and
        // dialPosition map a control onto.
        constexpr Row value (double fresh, double lowest, double highest) const
        {
            Row r = *this;
            r.defaultValue = fresh;
            r.minimum = lowest;
            r.maximum = highest;
            return r;
        }
        // playing() marks rows that applyPlayingDefaults resets; kept() sets changesDerivedValues
        // to false for the row.
        constexpr Row playing() const { Row r = *this; r.resetWithPlayingDefaults = true; return r; }
        constexpr Row kept() const { Row r = *this; r.changesDerivedValues = false; return r; }
        // The host parameter carries its own range and default, separate from the record's: Glide
        // Time is 0 to 1 for the host with fieldScale 1000, while its record range is 0 to 1000.
        // The trailing false marks it as not a switch.
        constexpr Row parameter (int id, int order, std::string_view name, std::string_view unit, std::string_view section,
                                 float lowest, float highest, float fresh, float skew = 1.0f, float fieldScale = 1.0f) const
        {
            Row r = *this;
            r.host = HostParameter { id, order, name, unit, section, lowest, highest, fresh, skew, fieldScale, false };
            return r;
        }
        // A switch is fixed to a host range of 0 to 1 with default 0, no unit, skew and fieldScale
        // 1, and the switch flag set.
        constexpr Row switchParameter (int id, int order, std::string_view name, std::string_view section) const
        {
            Row r = *this;
            r.host = HostParameter { id, order, name, {}, section, 0.0f, 1.0f, 0.0f, 1.0f, 1.0f, true };
            return r;
        }
        // The bias is added to the control's position in dialValue, which lets a dial's lowest
        // position give a value above the row's minimum.
        constexpr Row dial (int binding, float doubleClickPosition, float skew = 1.0f, float bias = 0.0f) const
        {
            Row r = *this;
            r.panel = PanelBinding { PanelKind::Dial, binding, doubleClickPosition, skew, bias };
            return r;
        }
        // Choices and toggles take -1 for the double-click position and skew 1; only dials pass a
        // position, skew and bias.
        constexpr Row choice (int binding) const
        {
            Row r = *this;
            r.panel = PanelBinding { PanelKind::Choice, binding, -1.0f, 1.0f };
            return r;
        }
        constexpr Row toggle (int binding) const
        {
            Row r = *this;
            r.panel = PanelBinding { PanelKind::Toggle, binding, -1.0f, 1.0f };
            return r;
        }
    };

    // Integer limits held as doubles, for clamping in setFieldValue and for the row ranges below.
    constexpr double int32Max = std::numeric_limits<int32_t>::max();
    constexpr double uint32Max = std::numeric_limits<uint32_t>::max();
    // Position of 0 dB on a -30 to 6 dB dial: (0 - (-30)) / 36 = 30/36 = 1 - 6/36, about 0.833;
    // both the instrument gain and the group volume use that range.
    constexpr float gainAtUnity = 1.0f - 6.0f / 36.0f; // the gain dials' position of 0 dB
}

// Row adds no data members to RecordField, so a Row built here converts to a table's RecordField
// element without losing what the builders set; rows with no builder calls keep RecordField's own
// defaults.
#define HW_FIELD(Record, member) \
    Row { { #member, offsetof (Record, member), sizeof (Record::member), typeOf<decltype (Record::member)>() } }

// Panel bindings: dials 1 ... 11 and 400 ... 414, choices 1 ... 7 and 200/201, toggles
// 200 ... 204 set the instrument; dials 100 ... 107, choices and toggles 100 ... 102 set
// the groups the control targets.
static constexpr RecordField kKInstrumentRecord[] = {
    HW_FIELD (KInstrumentRecord, preloadFrames).value (44100, 0, 131072),
    HW_FIELD (KInstrumentRecord, storedPreloadFrames).value (44100, 0, 131072),
    HW_FIELD (KInstrumentRecord, sixteenBit).value (1, 0, 1),
    HW_FIELD (KInstrumentRecord, storedSixteenBit).value (1, 0, 1),
    HW_FIELD (KInstrumentRecord, diskStreaming).value (1, 0, 1),
    HW_FIELD (KInstrumentRecord, storedDiskStreaming).value (1, 0, 1),
    HW_FIELD (KInstrumentRecord, polyphony).value (32, 1, 256),
    HW_FIELD (KInstrumentRecord, storedPolyphony).value (32, 1, 256),
    HW_FIELD (KInstrumentRecord, interpolation).value (KInterpolation::High, 0, 2).playing().kept().choice (1),
    HW_FIELD (KInstrumentRecord, velocityCurve).value (KVelocityCurve::Normal, 0, 2).playing().kept().choice (2),
    HW_FIELD (KInstrumentRecord, voiceMode).value (KVoiceMode::Poly, 0, 2).kept().choice (3),
    HW_FIELD (KInstrumentRecord, glideTime).value (0, 0, 1000).kept()
        .parameter (1, 2, "Glide Time", "s", "instrument", 0.0f, 1.0f, 0.0f, 0.2f, 1000.0f).dial (1, 0.5f, 0.2f),
    HW_FIELD (KInstrumentRecord, gainDb).value (0, -30, 6).playing()
        .parameter (2, 0, "Gain", "dB", "instrument", -60.0f, 6.0f, 0.0f).dial (2, gainAtUnity),
    HW_FIELD (KInstrumentRecord, pan).value (0, -1, 1).playing()
        .parameter (3, 1, "Pan", "", "instrument", -1.0f, 1.0f, 0.0f).dial (3, 0.5f),
    HW_FIELD (KInstrumentRecord, lfoWaveform).value (KLfoWaveform::Triangle, 0, 4).playing().choice (4),
    HW_FIELD (KInstrumentRecord, lfoTarget).value (KLfoTarget::Pitch, 0, 3).playing().kept().choice (5),
    HW_FIELD (KInstrumentRecord, lfoDepthSource).value (KLfoDepthSource::ModWheel, 0, 3).playing().kept().choice (6),
    // The dial's lowest rate is 0.02 Hz: a stopped LFO would hold its phase forever.
    HW_FIELD (KInstrumentRecord, lfoRate).value (3, 0, 20).playing()
        .parameter (4, 4, "LFO Rate", "hz", "instrument", 0.001f, 20.0f, 1.0f).dial (4, 0.0f, 1.0f, 0.001f),
    HW_FIELD (KInstrumentRecord, lfoDepth).value (0, 0, 1).playing().kept()
        .parameter (5, 5, "LFO Depth", "", "instrument", 0.0f, 1.0f, 1.0f).dial (5, 0.0f),
    HW_FIELD (KInstrumentRecord, reverbSend).value (0, 0, 1).playing().dial (6, 0.0f),
    HW_FIELD (KInstrumentRecord, velocityFloorDb).value (-48, -60, 0).playing().dial (7, 0.0f),
    HW_FIELD (KInstrumentRecord, velocityTopCutDb).value (0, -30, 0).playing().dial (8, 1.0f),
    HW_FIELD (KInstrumentRecord, reserved88),
    HW_FIELD (KInstrumentRecord, filterType).value (KFilterType::None, 0, 2).choice (7),
    HW_FIELD (KInstrumentRecord, filterCutoff).value (0, 0, 1)
        .parameter (10, 3, "Filter Cutoff Frequency", "", "instrument", 0.0f, 1.0f, 1.0f, 0.2f).dial (10, 1.0f, 0.2f),
    HW_FIELD (KInstrumentRecord, themeColour).value (0, 0, uint32Max),
    HW_FIELD (KInstrumentRecord, clipOutput).value (1, 0, 1).playing(),
    HW_FIELD (KInstrumentRecord, distortionEnable).value (0, 0, 1)
        .switchParameter (200, 6, "Distortion Enable", "dist").toggle (200),
    HW_FIELD (KInstrumentRecord, distortionDrive).value (1, 0, 1).playing()
        .parameter (400, 7, "Distortion Drive", "", "dist", 0.0f, 1.0f, 0.0f).dial (400, 0.5f),
    HW_FIELD (KInstrumentRecord, distortionGain).value (0.7, 0, 1).playing()
        .parameter (401, 8, "Distortion Gain", "", "dist", 0.0f, 1.0f, 0.0f).dial (401, 0.5f),
    HW_FIELD (KInstrumentRecord, distortionMix).value (0.5, 0, 1).playing()
        .parameter (402, 9, "Distortion Mix", "", "dist", 0.0f, 1.0f, 0.0f).dial (402, 0.5f),
    HW_FIELD (KInstrumentRecord, fixedVelocity).value (0, 0, 127).kept().dial (11, 1.0f),
    HW_FIELD (KInstrumentRecord, cabinetEnable).value (0, 0, 1).toggle (204),
    HW_FIELD (KInstrumentRecord, delaySyncRight).value (KSyncDivision::UseTime, 0, KSyncDivision::Count - 1).choice (201),
    HW_FIELD (KInstrumentRecord, delayEnable).value (0, 0, 1)
        .switchParameter (201, 10, "Delay Enable", "delay").toggle (201),
    HW_FIELD (KInstrumentRecord, delayTime).value (0.25, 0, 1).playing()
        .parameter (405, 11, "Delay Time", "s", "delay", 0.0f, 8.0f, 0.0f).dial (405, 0.25f),
    HW_FIELD (KInstrumentRecord, delaySyncLeft).value (KSyncDivision::UseTime, 0, KSyncDivision::Count - 1).choice (200),
    HW_FIELD (KInstrumentRecord, delayFeedback).value (0.01, 0, 1).playing()
        .parameter (406, 12, "Delay Feedback", "", "delay", 0.0f, 1.0f, 0.0f).dial (406, 0.3f),
    HW_FIELD (KInstrumentRecord, delayMix).value (0.5, 0, 1).playing()
        .parameter (407, 13, "Delay Mix", "", "delay", 0.0f, 1.0f, 0.0f).dial (407, 0.5f),
    HW_FIELD (KInstrumentRecord, chorusEnable).value (0, 0, 1)
        .switchParameter (202, 14, "Chorus Enable", "chorus").toggle (202),
    HW_FIELD (KInstrumentRecord, chorusFrequency).value (0.5, 0, 1).playing()
        .parameter (408, 16, "Chorus Frequency", "", "chorus", 0.0f, 1.0f, 0.0f).dial (408, 0.5f),
    HW_FIELD (KInstrumentRecord, chorusMod).value (0.5, 0, 1).playing()
        .parameter (409, 15, "Chorus Mod", "", "chorus", 0.0f, 1.0f, 0.0f).dial (409, 0.5f),
    HW_FIELD (KInstrumentRecord, chorusMix).value (0.5, 0, 1).playing()
        .parameter (410, 17, "Chorus Mix", "", "chorus", 0.0f, 1.0f, 0.0f).dial (410, 0.5f),
    HW_FIELD (KInstrumentRecord, reverbEnable).value (0, 0, 1)
        .switchParameter (203, 18, "Reverb Enable", "reverb").toggle (203),
    HW_FIELD (KInstrumentRecord, reverbSize).value (0.6, 0, 1).playing()
        .parameter (411, 19, "Reverb Size", "", "reverb", 0.0f, 1.0f, 0.0f).dial (411, 0.5f),
    HW_FIELD (KInstrumentRecord, reverbDamping).value (1, 0, 1).playing()
        .parameter (412, 20, "Reverb Damping", "", "reverb", 0.0f, 1.0f, 0.0f).dial (412, 0.5f),
    HW_FIELD (KInstrumentRecord, reverbWidth).value (0.7, 0, 1).playing()
        .parameter (413, 21, "Reverb Width", "", "reverb", 0.0f, 1.0f, 0.0f).dial (413, 0.5f),
    HW_FIELD (KInstrumentRecord, reverbMix).value (0.5, 0, 1).playing()
        .parameter (414, 22, "Reverb Mix", "", "reverb", 0.0f, 1.0f, 0.0f).dial (414, 0.5f),
    HW_FIELD (KInstrumentRecord, controllerStart),
    HW_FIELD (KInstrumentRecord, reserved320),
};

// The span views the static table, so it stays valid for the whole run; rows come in the record's
// byte order, as coversRecord checks.
std::span<const RecordField> instrumentRecordFields() { return kKInstrumentRecord; }

// Rows without value(), such as controllerGates and reserved144, get no default written:
// defaultRecordOf zeroes the record and setFieldValue skips Bytes fields, so they stay zero.
static constexpr RecordField kKGroupRecord[] = {
    HW_FIELD (KGroupRecord, triggerMode).value (KTriggerMode::Always, 0, 5).kept().choice (100),
    HW_FIELD (KGroupRecord, triggerChannel).value (0, 0, 16),
    HW_FIELD (KGroupRecord, keyswitchNote).value (0, 0, 127),
    HW_FIELD (KGroupRecord, triggerController).value (1, 0, 127),
    HW_FIELD (KGroupRecord, controllerLow).value (0, 0, 127),
    HW_FIELD (KGroupRecord, controllerHigh).value (0, 0, 127),
    HW_FIELD (KGroupRecord, triggerProgram).value (0, 0, 127),
    HW_FIELD (KGroupRecord, playMode).value (KPlayMode::Stack, 0, 3).kept().choice (101),
    HW_FIELD (KGroupRecord, attackScale).value (1, 0, 2).dial (101, 0.5f),
    HW_FIELD (KGroupRecord, decayScale).value (1, 0, 2).dial (102, 0.5f),
    HW_FIELD (KGroupRecord, sustainScale).value (1, 0, 2).dial (103, 0.5f),
    HW_FIELD (KGroupRecord, releaseScale).value (1, 0, 2).dial (104, 0.5f),
    HW_FIELD (KGroupRecord, keyLow).value (0, 0, 127),
    HW_FIELD (KGroupRecord, keyHigh).value (127, 0, 127),
    HW_FIELD (KGroupRecord, velocityHigh).value (127, 0, 127),
    HW_FIELD (KGroupRecord, velocityLow).value (0, 0, 127),
    HW_FIELD (KGroupRecord, releaseTrigger).value (0, 0, 1).kept().toggle (100),
    HW_FIELD (KGroupRecord, releaseDecayMs).value (0, 0, 1000).dial (105, 0.0f),
    HW_FIELD (KGroupRecord, volumeDb).value (0, -30, 6).dial (100, gainAtUnity),
    HW_FIELD (KGroupRecord, muted).value (0, 0, 1).kept().toggle (101),
    // The panel offers the sixteen stereo outputs.
    HW_FIELD (KGroupRecord, output).value (0, 0, 15).kept().choice (102),
    HW_FIELD (KGroupRecord, pan).value (0, -1, 1).dial (106, 0.5f),
    // Whether the group plays: the panel's toggle asks the audio thread to (de)activate
    // it rather than writing the flag.
    HW_FIELD (KGroupRecord, active).value (0, 0, 1).kept().toggle (102),
    HW_FIELD (KGroupRecord, tuneSemitones).value (0, -12, 12).kept().dial (107, 0.5f),
    HW_FIELD (KGroupRecord, programRange).value (0, 0, 1),
    HW_FIELD (KGroupRecord, programLow).value (0, 0, 127),
    HW_FIELD (KGroupRecord, programHigh).value (0, 0, 127),
    HW_FIELD (KGroupRecord, releaseDecayDbPerSecond).value (0, 0, 100),
    HW_FIELD (KGroupRecord, startsByController).value (0, 0, 1),
    HW_FIELD (KGroupRecord, startController).value (0, 0, 130),
    HW_FIELD (KGroupRecord, startControllerLow).value (0, 0, 127),
    HW_FIELD (KGroupRecord, startControllerHigh).value (0, 0, 127),
    HW_FIELD (KGroupRecord, controllerGates),
    HW_FIELD (KGroupRecord, reserved144),
};

// Same as instrumentRecordFields, for the group table.
std::span<const RecordField> groupRecordFields() { return kKGroupRecord; }

// Zone rows have no panel or host bindings, so only the coverage check applies to this table.
// Ranges of 1.8e19 equal the UInt64 clamp in setFieldValue.
static constexpr RecordField kKZoneRecord[] = {
    HW_FIELD (KZoneRecord, rootKey).value (60, 0, 127),
    HW_FIELD (KZoneRecord, keyLow).value (0, 0, 127),
    HW_FIELD (KZoneRecord, keyHigh).value (127, 0, 127),
    HW_FIELD (KZoneRecord, velocityHigh).value (127, 0, 127),
    HW_FIELD (KZoneRecord, velocityLow).value (0, 0, 127),
    HW_FIELD (KZoneRecord, loopMode).value (KLoopMode::None, 0, 2),
    HW_FIELD (KZoneRecord, sampleStart).value (0, 0, 1.8e19),
    HW_FIELD (KZoneRecord, sampleEnd).value (0, 0, 1.8e19),
    HW_FIELD (KZoneRecord, loopStart).value (0, 0, 1.8e19),
    HW_FIELD (KZoneRecord, loopEnd).value (0, 0, 1.8e19),
    HW_FIELD (KZoneRecord, volumeDb).value (0, -144, 48),
    HW_FIELD (KZoneRecord, pan).value (0, -1, 1),
    HW_FIELD (KZoneRecord, attackMs).value (0, 0, 1.0e6),
    HW_FIELD (KZoneRecord, decayMs).value (0, 0, 1.0e6),
    HW_FIELD (KZoneRecord, sustainDb).value (0, -144, 0),
    HW_FIELD (KZoneRecord, releaseMs).value (100, 0, 1.0e6),
    HW_FIELD (KZoneRecord, tuneCents).value (0, -int32Max, int32Max),
    HW_FIELD (KZoneRecord, fixedPitch).value (0, 0, 1),
    HW_FIELD (KZoneRecord, ignoreVelocity).value (0, 0, 1),
    HW_FIELD (KZoneRecord, exclusiveGroup).value (0, 0, int32Max),
    HW_FIELD (KZoneRecord, loopCrossfade).value (0, 0, 1.8e19),
    HW_FIELD (KZoneRecord, ampDelayMs).value (0, 0, 1.0e5),
    HW_FIELD (KZoneRecord, ampHoldMs).value (0, 0, 1.0e5),
    HW_FIELD (KZoneRecord, ampKeyToHoldCents).value (0, -1200, 1200),
    HW_FIELD (KZoneRecord, ampKeyToDecayCents).value (0, -1200, 1200),
    HW_FIELD (KZoneRecord, filterType).value (KVoiceFilter::None, 0, KVoiceFilter::Count - 1),
    HW_FIELD (KZoneRecord, filterCutoffHz).value (0, 0, 2.0e4),
    HW_FIELD (KZoneRecord, filterResonanceDb).value (0, 0, 40),
    HW_FIELD (KZoneRecord, filterKeyTrackCents).value (0, 0, 1200),
    HW_FIELD (KZoneRecord, filterKeyCenter).value (0, 0, 127),
    HW_FIELD (KZoneRecord, filterVelocityCents).value (0, -9600, 9600),
    HW_FIELD (KZoneRecord, modDelayMs).value (0, 0, 1.0e5),
    HW_FIELD (KZoneRecord, modAttackMs).value (0, 0, 1.0e5),
    HW_FIELD (KZoneRecord, modHoldMs).value (0, 0, 1.0e5),
    HW_FIELD (KZoneRecord, modDecayMs).value (0, 0, 1.0e5),
    HW_FIELD (KZoneRecord, modSustain).value (0, 0, 1),
    HW_FIELD (KZoneRecord, modReleaseMs).value (0, 0, 1.0e5),
    HW_FIELD (KZoneRecord, modEnvToPitchCents).value (0, -12000, 12000),
    HW_FIELD (KZoneRecord, modEnvToCutoffCents).value (0, -120000, 120000),
    HW_FIELD (KZoneRecord, modKeyToHoldCents).value (0, -1200, 1200),
    HW_FIELD (KZoneRecord, modKeyToDecayCents).value (0, -1200, 1200),
    HW_FIELD (KZoneRecord, modLfoDelayMs).value (0, 0, 2.0e4),
    HW_FIELD (KZoneRecord, modLfoHz).value (0, 0, 100),
    HW_FIELD (KZoneRecord, modLfoFadeMs).value (0, 0, 2.0e4),
    HW_FIELD (KZoneRecord, modLfoToPitchCents).value (0, -12000, 12000),
    HW_FIELD (KZoneRecord, modLfoToCutoffCents).value (0, -12000, 12000),
    HW_FIELD (KZoneRecord, modLfoToVolumeDb).value (0, -96, 96),
    HW_FIELD (KZoneRecord, vibLfoDelayMs).value (0, 0, 2.0e4),
    HW_FIELD (KZoneRecord, vibLfoHz).value (0, 0, 100),
    HW_FIELD (KZoneRecord, vibLfoFadeMs).value (0, 0, 2.0e4),
    HW_FIELD (KZoneRecord, vibLfoToPitchCents).value (0, -12000, 12000),
    HW_FIELD (KZoneRecord, zoneFlags).value (0, 0, 31),
    HW_FIELD (KZoneRecord, pitchKeyTrackCents).value (0, -1200, 1200),
    HW_FIELD (KZoneRecord, zoneTrigger).value (KZoneTrigger::Attack, 0, 2),
    HW_FIELD (KZoneRecord, offTimeMs).value (0, 0, 1.0e5),
    HW_FIELD (KZoneRecord, notePolyphony).value (0, 0, 256),
    HW_FIELD (KZoneRecord, crossfadeInVelocity),
    HW_FIELD (KZoneRecord, crossfadeOutVelocity),
    HW_FIELD (KZoneRecord, crossfadeInKey),
    HW_FIELD (KZoneRecord, crossfadeOutKey),
    HW_FIELD (KZoneRecord, crossfadeCurve).value (KCrossfadeCurve::Power, 0, 1),
    HW_FIELD (KZoneRecord, controllerModulation),
    HW_FIELD (KZoneRecord, velocityGain),
    HW_FIELD (KZoneRecord, modEnvToCutoffVelocityCents).value (0, -120000, 120000),
    HW_FIELD (KZoneRecord, ampVelocityToAttackCents).value (0, -12000, 12000),
    HW_FIELD (KZoneRecord, sampleStartVelocityFrames).value (0, 0, 1.0e9),
    HW_FIELD (KZoneRecord, ampVelocityToReleaseCents).value (0, -12000, 12000),
    HW_FIELD (KZoneRecord, modVelocityToReleaseCents).value (0, -12000, 12000),
    HW_FIELD (KZoneRecord, stereoWidth).value (0, -1, 1),
    HW_FIELD (KZoneRecord, stopGroup).value (0, -2147483648.0, 2147483647.0),
    HW_FIELD (KZoneRecord, stoppedByGroup).value (0, -2147483648.0, 2147483647.0),
    HW_FIELD (KZoneRecord, reserved604),
};

// Same as instrumentRecordFields, for the zone table.
std::span<const RecordField> zoneRecordFields() { return kKZoneRecord; }

#undef HW_FIELD

// The tables cover every byte of their records, in order.
constexpr bool coversRecord (std::span<const RecordField> fields, size_t recordSize)
{
    // `next` is where the following field must start: each row must begin exactly there, so a gap,
    // an overlap or a row out of order fails. For example, a 4-byte row at 0 followed by a row at
    // 8 fails at the second row.
    size_t next = 0;
    for (const auto& f : fields)
    {
        if (f.offset != next)
            return false;
        next += f.size;
    }
    // Requiring the total to equal the record size also catches trailing bytes that no row covers.
    return next == recordSize;
}
// Adding a member to a record without adding its row, or getting a row's position wrong, stops the
// build here instead of shifting the encoded file.
static_assert (coversRecord (kKInstrumentRecord, sizeof (KInstrumentRecord)));
static_assert (coversRecord (kKGroupRecord, sizeof (KGroupRecord)));
static_assert (coversRecord (kKZoneRecord, sizeof (KZoneRecord)));

// Host parameters have distinct ids and fill their order 0 ... n-1; no two panel
// controls of one kind share a binding.
constexpr bool hostOrderIsComplete()
{
    // A nonzero host id is what marks a row as a host parameter.
    int count = 0;
    for (const auto& f : kKInstrumentRecord)
        count += f.host.id != 0 ? 1 : 0;
    // Each order from 0 to count-1 must have exactly one holder, so the orders are unique and
    // leave no gap; HostOrder depends on this to fill every slot.
    for (int order = 0; order < count; ++order)
    {
        int holders = 0;
        for (const auto& f : kKInstrumentRecord)
            holders += (f.host.id != 0 && f.host.order == order) ? 1 : 0;
        if (holders != 1)
            return false;
    }
    // Pairwise check that host ids are distinct; comparing addresses keeps a row from matching
    // itself.
    for (const auto& a : kKInstrumentRecord)
        for (const auto& b : kKInstrumentRecord)
            if (&a != &b && a.host.id != 0 && a.host.id == b.host.id)
                return false;
    // 23 must match the array size in HostOrder; adding a host parameter means changing both.
    return count == 23;
}
static_assert (hostOrderIsComplete());

// Only bindings of the same kind clash: the group table has dial 100, choice 100 and toggle 100
// together, which passes. Rows of kind None are exempt.
constexpr bool bindingsAreDistinct (std::span<const RecordField> fields)
{
    for (const auto& a : fields)
        for (const auto& b : fields)
            if (&a != &b && a.panel.kind != PanelKind::None && a.panel.kind == b.panel.kind && a.panel.binding == b.panel.binding)
                return false;
    return true;
}
// The zone table is not checked because none of its rows has a panel control.
static_assert (bindingsAreDistinct (kKInstrumentRecord) && bindingsAreDistinct (kKGroupRecord));

namespace
{
    // Indexes the instrument rows by host order; the assert on hostOrderIsComplete guarantees
    // every order is in 0 to 22 and held once, so each slot gets exactly one pointer and no index
    // runs past the array.
    struct HostOrder
    {
        std::array<const RecordField*, 23> fields {};
        HostOrder()
        {
            for (const auto& f : kKInstrumentRecord)
                if (f.host.id != 0)
                    fields[(size_t) f.host.order] = &f;
        }
    };
}

std::span<const RecordField* const> hostParameterFields()
{
    // A function-local static is built once, on the first call, with thread-safe initialization;
    // the pointers refer to the static table, so the returned span never dangles.
    static const HostOrder order;
    return order.fields;
}

// Linear search on the member name; names come from one struct's members and so are distinct,
// which makes the first match the only one. Returns nullptr for an unknown name.
const RecordField* findField (std::span<const RecordField> fields, std::string_view name)
{
    for (const auto& f : fields)
        if (f.name == name)
            return &f;
    return nullptr;
}

// Matches only the exact start of a field: an offset inside a multi-byte field returns nullptr
// rather than the field that contains it.
const RecordField* fieldAt (std::span<const RecordField> fields, size_t offset)
{
    for (const auto& f : fields)
        if (f.offset == offset)
            return &f;
    return nullptr;
}

// Rows without a control have kind None, so searching with None would return the first unbound
// row; the early return prevents that.
const RecordField* panelField (std::span<const RecordField> fields, PanelKind kind, int binding)
{
    if (kind == PanelKind::None)
        return nullptr;
    for (const auto& f : fields)
        if (f.panel.kind == kind && f.panel.binding == binding)
            return &f;
    return nullptr;
}

// The "?" fallback covers a value outside the enumerators, where the switch matches no case.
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
    return "?";
}

// Encodes `value` exactly as the field would be stored and returns the first four bytes as a word.
// Moving the offset to 0 makes the write land in the local buffer, whose 8 bytes fit a UInt64; a
// Bytes field leaves it all zero.
uint32_t fieldBits (const RecordField& field, double value)
{
    uint8_t word[8] {};
    RecordField at = field;
    at.offset = 0;
    setFieldValue (word, at, value);
    uint32_t bits;
    std::memcpy (&bits, word, 4);
    return bits;
}

// memcpy reads fields at any alignment without breaking aliasing rules. UInt64 values above 2^53
// lose precision when converted to double, and Bytes fields read as 0.
double fieldValue (const void* record, const RecordField& field)
{
    const auto* at = static_cast<const uint8_t*> (record) + field.offset;
    switch (field.type)
    {
        case FieldType::Int32: { int32_t v; std::memcpy (&v, at, 4); return v; }
        case FieldType::UInt32: { uint32_t v; std::memcpy (&v, at, 4); return v; }
        case FieldType::Float32: { float v; std::memcpy (&v, at, 4); return v; }
        case FieldType::UInt64: { uint64_t v; std::memcpy (&v, at, 8); return (double) v; }
        case FieldType::Bytes: break;
    }
    return 0.0;
}

// Integer fields turn NaN and infinities into 0 before clamping, because converting a non-finite
// double to an integer is undefined; float fields store them unchanged.
void setFieldValue (void* record, const RecordField& field, double value)
{
    auto* at = static_cast<uint8_t*> (record) + field.offset;
    if (! std::isfinite (value) && field.type != FieldType::Float32)
        value = 0.0;
    switch (field.type)
    {
        // Clamps before the cast so the conversion stays in range, with fractions cut toward zero:
        // 3e9 stores 2147483647 and 2.7 stores 2.
        case FieldType::Int32:
        {
            const auto v = (int32_t) std::clamp (value, (double) std::numeric_limits<int32_t>::min(), int32Max);
            std::memcpy (at, &v, 4);
            break;
        }
        // Negative values store 0; for example, -5 becomes 0 rather than wrapping around.
        case FieldType::UInt32:
        {
            const auto v = (uint32_t) std::clamp (value, 0.0, uint32Max);
            std::memcpy (at, &v, 4);
            break;
        }
        case FieldType::Float32:
        {
            const auto v = (float) value;
            std::memcpy (at, &v, 4);
            break;
        }
        // 1.8e19 is just below 2^64 (about 1.845e19), so the clamped value always converts to
        // uint64 without overflow.
        case FieldType::UInt64:
        {
            const auto v = (uint64_t) std::clamp (value, 0.0, 1.8e19);
            std::memcpy (at, &v, 8);
            break;
        }
        case FieldType::Bytes: break;
    }
}

namespace
{
    // Zeroing first leaves Bytes rows and any padding at zero; each default then goes through
    // setFieldValue, so it is converted and clamped the same way as any other write.
    template <typename Record>
    Record defaultRecordOf (std::span<const RecordField> fields)
    {
        Record r;
        std::memset (&r, 0, sizeof (r));
        for (const auto& f : fields)
            setFieldValue (&r, f, f.defaultValue);
        return r;
    }
}

KInstrumentRecord defaultInstrumentRecord() { return defaultRecordOf<KInstrumentRecord> (kKInstrumentRecord); }
KGroupRecord defaultGroupRecord() { return defaultRecordOf<KGroupRecord> (kKGroupRecord); }
// With frames > 0, the sample end and loop end are set to the last frame index: 44100 frames gives
// 44099. With zero or negative frames, both keep their table default of 0.
KZoneRecord defaultZoneRecord (int64_t frames)
{
    auto r = defaultRecordOf<KZoneRecord> (kKZoneRecord);
    if (frames > 0)
        r.sampleEnd = r.loopEnd = (uint64_t) (frames - 1);
    return r;
}

// Only rows marked playing() are reset; every other field of the record keeps its value.
void applyPlayingDefaults (KInstrumentRecord& record)
{
    for (const auto& f : kKInstrumentRecord)
        if (f.resetWithPlayingDefaults)
            setFieldValue (&record, f, f.defaultValue);
}

// Only Float32 fields can hold NaN or infinity; any such value is replaced by the row's default,
// and integer fields are skipped.
void replaceNonFiniteFloats (void* record, std::span<const RecordField> fields)
{
    for (const auto& f : fields)
    {
        if (f.type != FieldType::Float32)
            continue;
        float v;
        std::memcpy (&v, static_cast<const uint8_t*> (record) + f.offset, 4);
        if (! std::isfinite (v))
            setFieldValue (record, f, f.defaultValue);
    }
}

// value = minimum + (position + bias) x (maximum - minimum). The LFO rate dial at position 0 with
// bias 0.001 over 0 to 20 gives 0.02.
double dialValue (const RecordField& field, float position)
{
    // Computed in single precision, as the controls hold their positions.
    const float value = (float) field.minimum + (position + field.panel.positionBias) * (float) (field.maximum - field.minimum);
    // Integer fields cut the value toward zero: fixed velocity (0 to 127) at position 0.5 gives
    // 63.5, which becomes 63.
    if (field.type == FieldType::Float32)
        return value;
    return std::trunc (value);
}

// Returns (value - minimum) / span, where span is maximum - minimum. A gain of 0 dB on -30 to 6
// gives 30/36, which is gainAtUnity. A row whose span is zero gives position 0 instead of dividing
// by zero.
float dialPosition (const RecordField& field, double value)
{
    const double span = field.maximum - field.minimum;
    return span != 0.0 ? (float) ((value - field.minimum) / span) : 0.0f;
}

} // namespace kse
