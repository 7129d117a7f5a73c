#pragma once
// Plain settings records. They are stored byte for byte in instrument files and in
// the plug-in state, so every field sits at a fixed little-endian offset; the
// static_asserts below pin the layout.

#include <cstddef>
#include <cstdint>
#include <type_traits>

static_assert(sizeof(float) == 4 && sizeof(int32_t) == 4, "record fields are 32-bit");

// ---------------------------------------------------------------------------------
// Enumerations held in records (int32). The editor lists the items in this order and
// uses value + 1 as the combo item ID.
namespace KInterpolation { enum : int32_t { Low = 0, Mid = 1, High = 2 }; }
namespace KVelocityCurve { enum : int32_t { Normal = 0, Weak = 1, Strong = 2 }; }
namespace KVoiceMode { enum : int32_t { Poly = 0, Mono = 1, Legato = 2 }; }
namespace KLfoWaveform { enum : int32_t { Triangle = 0, Sin = 1, Saw = 2, Square = 3, Exponent = 4 }; }
namespace KLfoTarget { enum : int32_t { None = 0, Pitch = 1, Expression = 2, Pan = 3 }; }
namespace KLfoDepthSource { enum : int32_t { None = 0, ModWheel = 1, AfterTouch = 2, Velocity = 3 }; }
namespace KFilterType { enum : int32_t { None = 0, LowPass = 1, HighPass = 2 }; }
// 0 = use the delay time; 1..13 = note values whose divisors of a whole note follow.
namespace KSyncDivision
{
    enum : int32_t { UseTime = 0, Count = 14 };
    inline constexpr int32_t wholeNoteDivisor[Count] = { 0, 1, 2, 4, 8, 16, 32, 64, 3, 6, 12, 24, 48, 96 };
}
namespace KTriggerMode { enum : int32_t { Always = 0, Channel = 1, Note = 2, Controller = 3, Program = 4, Manual = 5 }; }
namespace KPlayMode { enum : int32_t { Stack = 0, RoundRobin = 1, RandomRobin = 2, TotalRandom = 3 }; }
namespace KLoopMode { enum : int32_t { None = 0, OneShot = 1, Loop = 2 }; }
// The shaping of one voice (zone records). Every one of these is off at 0, so a record
// whose extension bytes are all zero plays as it always did.
namespace KVoiceFilter { enum : int32_t { None = 0, LowPass2 = 1, HighPass2 = 2, BandPass2 = 3, LowPass1 = 4, HighPass1 = 5, Count = 6 }; }
namespace KZoneTrigger { enum : int32_t { Attack = 0, First = 1, Legato = 2 }; }
namespace KCrossfadeCurve { enum : int32_t { Power = 0, Gain = 1 }; }
// What a controller moves in a zone (KControllerModulation::target). With c the
// controller's value (0 ... 1) after its curve, the amount is in the target's unit at
// c = 1 and adds amount × c; AmplitudePercent instead lets that share of the gain
// follow the controller: gain × (1 − amount/100 × (1 − c)). The crossfades take the
// controller's own value (0 ... 127) and multiply the gain by a fade between `low` and
// `amount` (the fade's high end, 0 ... 127) on their curve (KCrossfadeCurve), as the
// velocity and key crossfades do: a fade in is silent below its low end and whole from
// its high end, a fade out the other way; one of no length does nothing.
namespace KModTarget
{
    enum : uint8_t
    {
        None = 0,
        AmplitudePercent = 1,
        VolumeDb = 2,
        Pan = 3,                // −1 ... +1 added
        TuneCents = 4,
        CutoffCents = 5,
        AttackMs = 6,           // added to the envelope's stage times
        DecayMs = 7,
        ReleaseMs = 8,
        HoldMs = 9,
        VibratoCents = 10,      // depth added to the vibrato LFO's pitch depth
        CrossfadeIn = 11,
        CrossfadeOut = 12,
        Width = 13,             // added to a stereo sample's width (−2 ... +2)
        ModLfoVolumeDb = 14,    // added to the modulation LFO's depths on volume
        ModLfoCutoffCents = 15, // and on cutoff
        ModEnvPitchCents = 16,  // added to the modulation envelope's depths on pitch
        ModEnvCutoffCents = 17, // and on cutoff
        VibratoHz = 18,         // added to the vibrato LFO's rate
        ModLfoHz = 19,          // added to the modulation LFO's rate
        Count = 20
    };
}
// What a controller modulation may follow besides MIDI's 128 controllers, numbered as
// SFZ numbers them: the channel's pressure (aftertouch), the pressure on the note's
// own key, the note's velocity and its key, each 0 ... 127 as a controller's value;
// and the note's distance in keys from the note before it (-127 ... 127, the amount
// per key, the curve not applied; 0 for the first note, no crossfade). A player that
// knows none of them skips the slot.
namespace KModSource
{
    enum : uint8_t { ChannelPressure = 129, KeyPressure = 130, NoteVelocity = 131, NoteNumber = 133, KeyDelta = 140 };
    inline constexpr bool known (int source)
    {
        return (source >= 0 && source < 128) || source == ChannelPressure || source == KeyPressure || source == NoteVelocity
               || source == NoteNumber || source == KeyDelta;
    }
}
// The shape a controller's value (0 ... 1) goes through before it scales the amount:
// the SoundFont's curves (Concave, Convex and Switch as its modulators shape them) and
// SFZ's (Square, SquareRoot and InverseSquareRoot: x², √x and √(1 − x)).
namespace KModCurve
{
    enum : uint8_t
    {
        Linear = 0, Bipolar = 1, Inverse = 2, InverseBipolar = 3, Concave = 4, Convex = 5, Switch = 6,
        Square = 7, SquareRoot = 8, InverseSquareRoot = 9, Count = 10
    };
}
// Flags of a zone's extensions.
namespace KZoneFlags
{
    enum : int32_t
    {
        PitchKeyTrack = 1,   // pitchKeyTrackCents replaces 100 cents per key
        VelocityTable = 2,   // velocityGain holds the zone's own velocity response
        // The envelopes as sound fonts shape them: the volume envelope's attack rises in
        // a straight line; the decay falls at a steady rate in decibels (decayMs is its
        // time constant) down to the sustain level, the release likewise (releaseMs)
        // until 90 dB down; the modulation envelope's attack is convex (in cents of
        // pitch or cutoff, about even in hertz). Without it the attack is the one-pole
        // rise, the decay nears the sustain level, the release reaches silence in about
        // its time, and the modulation envelope's attack is a straight line.
        SoundFontEnvelope = 4,
        // stereoWidth narrows, or widens back, a stereo sample's two channels.
        StereoWidth = 8,
        // The sample plays with its polarity inverted (a microphone facing the other
        // way, as a snare's bottom one).
        InvertPolarity = 16,
    };
}

// ---------------------------------------------------------------------------------
struct KInstrumentRecord
{
    int32_t preloadFrames;
    int32_t storedPreloadFrames;
    int32_t sixteenBit;
    int32_t storedSixteenBit;
    int32_t diskStreaming;
    int32_t storedDiskStreaming;
    int32_t polyphony;
    int32_t storedPolyphony;
    int32_t interpolation;
    int32_t velocityCurve;
    int32_t voiceMode;
    float glideTime;
    float gainDb;
    float pan;
    int32_t lfoWaveform;
    int32_t lfoTarget;
    int32_t lfoDepthSource;
    float lfoRate;
    float lfoDepth;
    float reverbSend;
    int32_t velocityFloorDb;
    int32_t velocityTopCutDb;
    int32_t reserved88;
    int32_t filterType;
    float filterCutoff;
    uint32_t themeColour;
    int32_t clipOutput;
    int32_t distortionEnable;
    float distortionDrive;
    float distortionGain;
    float distortionMix;
    int32_t fixedVelocity;
    int32_t cabinetEnable;
    int32_t delaySyncRight;
    int32_t delayEnable;
    float delayTime;
    int32_t delaySyncLeft;
    float delayFeedback;
    float delayMix;
    int32_t chorusEnable;
    float chorusFrequency;
    float chorusMod;
    float chorusMix;
    int32_t reverbEnable;
    float reverbSize;
    float reverbDamping;
    float reverbWidth;
    float reverbMix;
    // Controllers' values when the instrument loads and at a reset, each stored as the
    // value + 1 (0: the engine's own start value).
    uint8_t controllerStart[128];
    uint8_t reserved320[272];
};

static_assert(std::is_standard_layout_v<KInstrumentRecord> && std::is_trivially_copyable_v<KInstrumentRecord>);
static_assert(sizeof(KInstrumentRecord) == 592);
static_assert(offsetof(KInstrumentRecord, preloadFrames) == 0);
static_assert(offsetof(KInstrumentRecord, storedPreloadFrames) == 4);
static_assert(offsetof(KInstrumentRecord, sixteenBit) == 8);
static_assert(offsetof(KInstrumentRecord, storedSixteenBit) == 12);
static_assert(offsetof(KInstrumentRecord, diskStreaming) == 16);
static_assert(offsetof(KInstrumentRecord, storedDiskStreaming) == 20);
static_assert(offsetof(KInstrumentRecord, polyphony) == 24);
static_assert(offsetof(KInstrumentRecord, storedPolyphony) == 28);
static_assert(offsetof(KInstrumentRecord, interpolation) == 32);
static_assert(offsetof(KInstrumentRecord, velocityCurve) == 36);
static_assert(offsetof(KInstrumentRecord, voiceMode) == 40);
static_assert(offsetof(KInstrumentRecord, glideTime) == 44);
static_assert(offsetof(KInstrumentRecord, gainDb) == 48);
static_assert(offsetof(KInstrumentRecord, pan) == 52);
static_assert(offsetof(KInstrumentRecord, lfoWaveform) == 56);
static_assert(offsetof(KInstrumentRecord, lfoTarget) == 60);
static_assert(offsetof(KInstrumentRecord, lfoDepthSource) == 64);
static_assert(offsetof(KInstrumentRecord, lfoRate) == 68);
static_assert(offsetof(KInstrumentRecord, lfoDepth) == 72);
static_assert(offsetof(KInstrumentRecord, reverbSend) == 76);
static_assert(offsetof(KInstrumentRecord, velocityFloorDb) == 80);
static_assert(offsetof(KInstrumentRecord, velocityTopCutDb) == 84);
static_assert(offsetof(KInstrumentRecord, reserved88) == 88);
static_assert(offsetof(KInstrumentRecord, filterType) == 92);
static_assert(offsetof(KInstrumentRecord, filterCutoff) == 96);
static_assert(offsetof(KInstrumentRecord, themeColour) == 100);
static_assert(offsetof(KInstrumentRecord, clipOutput) == 104);
static_assert(offsetof(KInstrumentRecord, distortionEnable) == 108);
static_assert(offsetof(KInstrumentRecord, distortionDrive) == 112);
static_assert(offsetof(KInstrumentRecord, distortionGain) == 116);
static_assert(offsetof(KInstrumentRecord, distortionMix) == 120);
static_assert(offsetof(KInstrumentRecord, fixedVelocity) == 124);
static_assert(offsetof(KInstrumentRecord, cabinetEnable) == 128);
static_assert(offsetof(KInstrumentRecord, delaySyncRight) == 132);
static_assert(offsetof(KInstrumentRecord, delayEnable) == 136);
static_assert(offsetof(KInstrumentRecord, delayTime) == 140);
static_assert(offsetof(KInstrumentRecord, delaySyncLeft) == 144);
static_assert(offsetof(KInstrumentRecord, delayFeedback) == 148);
static_assert(offsetof(KInstrumentRecord, delayMix) == 152);
static_assert(offsetof(KInstrumentRecord, chorusEnable) == 156);
static_assert(offsetof(KInstrumentRecord, chorusFrequency) == 160);
static_assert(offsetof(KInstrumentRecord, chorusMod) == 164);
static_assert(offsetof(KInstrumentRecord, chorusMix) == 168);
static_assert(offsetof(KInstrumentRecord, reverbEnable) == 172);
static_assert(offsetof(KInstrumentRecord, reverbSize) == 176);
static_assert(offsetof(KInstrumentRecord, reverbDamping) == 180);
static_assert(offsetof(KInstrumentRecord, reverbWidth) == 184);
static_assert(offsetof(KInstrumentRecord, reverbMix) == 188);
static_assert(offsetof(KInstrumentRecord, controllerStart) == 192);
static_assert(offsetof(KInstrumentRecord, reserved320) == 320);

// A controller range a group's notes need (KGroupRecord::controllerGates).
struct KControllerGate
{
    uint8_t on;
    uint8_t controller;
    uint8_t low;
    uint8_t high;
};
static_assert(sizeof(KControllerGate) == 4);

// ---------------------------------------------------------------------------------
struct KGroupRecord
{
    int32_t triggerMode;
    int32_t triggerChannel;
    int32_t keyswitchNote;
    int32_t triggerController;
    int32_t controllerLow;
    int32_t controllerHigh;
    int32_t triggerProgram;
    int32_t playMode;
    float attackScale;
    float decayScale;
    float sustainScale;
    float releaseScale;
    int32_t keyLow;
    int32_t keyHigh;
    int32_t velocityHigh;
    int32_t velocityLow;
    int32_t releaseTrigger;
    float releaseDecayMs;
    float volumeDb;
    int32_t muted;
    int32_t output;
    float pan;
    int32_t active;
    float tuneSemitones;
    // Programs the group plays on (programRange 1): program changes outside
    // programLow ... programHigh leave it silent.
    int32_t programRange;
    int32_t programLow;
    int32_t programHigh;
    // Release triggering: the release zones' level falls by this many decibels for
    // each second the note was held (0: stays).
    float releaseDecayDbPerSecond;
    // Starting by a controller (startsByController 1): when controller startController
    // moves into startControllerLow ... startControllerHigh, the group's zones start as
    // a note at each zone's root key would (by the play mode: all of them, or the next
    // or a random one), at full velocity, and play on through note-offs: a pedal's
    // sound, say. The group starts them while it is active, whatever the zones' key
    // and velocity ranges. startController 130 (KModSource::KeyPressure) is a key's
    // own pressure (polyphonic aftertouch): when a key's pressure moves into the
    // range, the zones whose key range holds that key start on it (a cymbal's choke).
    int32_t startsByController;
    int32_t startController;
    int32_t startControllerLow;
    int32_t startControllerHigh;
    // Conditions a note checks when it starts (controllerGates, up to four; `on` 1 for
    // each in use): the group plays for a note, a release or a controller's start only
    // while every gate's controller (0 ... 127, or KModSource 129 the channel's
    // pressure and 130 the pressure of the note's key, 0 for a start by a controller;
    // a gate on another number is skipped) lies in low ... high, whatever its trigger
    // mode. None in use: the group plays as its trigger mode says.
    KControllerGate controllerGates[4];
    uint8_t reserved144[436];
};

static_assert(std::is_standard_layout_v<KGroupRecord> && std::is_trivially_copyable_v<KGroupRecord>);
static_assert(sizeof(KGroupRecord) == 580);
static_assert(offsetof(KGroupRecord, triggerMode) == 0);
static_assert(offsetof(KGroupRecord, triggerChannel) == 4);
static_assert(offsetof(KGroupRecord, keyswitchNote) == 8);
static_assert(offsetof(KGroupRecord, triggerController) == 12);
static_assert(offsetof(KGroupRecord, controllerLow) == 16);
static_assert(offsetof(KGroupRecord, controllerHigh) == 20);
static_assert(offsetof(KGroupRecord, triggerProgram) == 24);
static_assert(offsetof(KGroupRecord, playMode) == 28);
static_assert(offsetof(KGroupRecord, attackScale) == 32);
static_assert(offsetof(KGroupRecord, decayScale) == 36);
static_assert(offsetof(KGroupRecord, sustainScale) == 40);
static_assert(offsetof(KGroupRecord, releaseScale) == 44);
static_assert(offsetof(KGroupRecord, keyLow) == 48);
static_assert(offsetof(KGroupRecord, keyHigh) == 52);
static_assert(offsetof(KGroupRecord, velocityHigh) == 56);
static_assert(offsetof(KGroupRecord, velocityLow) == 60);
static_assert(offsetof(KGroupRecord, releaseTrigger) == 64);
static_assert(offsetof(KGroupRecord, releaseDecayMs) == 68);
static_assert(offsetof(KGroupRecord, volumeDb) == 72);
static_assert(offsetof(KGroupRecord, muted) == 76);
static_assert(offsetof(KGroupRecord, output) == 80);
static_assert(offsetof(KGroupRecord, pan) == 84);
static_assert(offsetof(KGroupRecord, active) == 88);
static_assert(offsetof(KGroupRecord, tuneSemitones) == 92);
static_assert(offsetof(KGroupRecord, programRange) == 96);
static_assert(offsetof(KGroupRecord, releaseDecayDbPerSecond) == 108);
static_assert(offsetof(KGroupRecord, startsByController) == 112);
static_assert(offsetof(KGroupRecord, startController) == 116);
static_assert(offsetof(KGroupRecord, startControllerLow) == 120);
static_assert(offsetof(KGroupRecord, startControllerHigh) == 124);
static_assert(offsetof(KGroupRecord, controllerGates) == 128);
static_assert(offsetof(KGroupRecord, reserved144) == 144);

// ---------------------------------------------------------------------------------
// A controller moving one of a zone's settings: the controller (0 ... 127, or one of
// the KModSource numbers), its curve (KModCurve) and the target (KModTarget; None: an
// empty slot), by `amount` at the controller's full value. A crossfade's curve is a KCrossfadeCurve and its range
// `low` ... `amount`; `low` is 0 for every other target.
struct KControllerModulation
{
    uint8_t target;
    uint8_t controller;
    uint8_t curve;
    uint8_t low;
    float amount;
};
static_assert(sizeof(KControllerModulation) == 8);

// ---------------------------------------------------------------------------------
// 64-bit frame positions sit at offset 24; the record has no padding, so packing is
// not needed on x86-64 (8-byte alignment of offset 24 holds naturally).
struct KZoneRecord
{
    int32_t rootKey;
    int32_t keyLow;
    int32_t keyHigh;
    int32_t velocityHigh;
    int32_t velocityLow;
    int32_t loopMode;
    uint64_t sampleStart;
    uint64_t sampleEnd;
    uint64_t loopStart;
    uint64_t loopEnd;
    float volumeDb;
    float pan;
    float attackMs;
    float decayMs;
    float sustainDb;
    float releaseMs;
    float tuneCents;
    int32_t fixedPitch;
    int32_t ignoreVelocity;
    int32_t exclusiveGroup;
    int32_t loopCrossfade;
    // --- The voice's own shaping. All zero: the zone plays as it always did. ---
    // Volume envelope: delay and hold, hold and decay scaled by key (time cents per
    // key away from key 60: the time × 2^((60 − key) × cents / 1200)).
    float ampDelayMs;
    float ampHoldMs;
    float ampKeyToHoldCents;
    float ampKeyToDecayCents;
    // The voice's filter (KVoiceFilter), its cutoff and resonance (dB over the flat
    // response at the cutoff, 0 ... 40), and the cutoff following the key (cents per
    // key from filterKeyCenter) and the velocity (cents at velocity 127, none at 0).
    int32_t filterType;
    float filterCutoffHz;
    float filterResonanceDb;
    float filterKeyTrackCents;
    int32_t filterKeyCenter;
    float filterVelocityCents;
    // Modulation envelope: delay, attack, hold, decay, sustain (0 ... 1), release; its
    // full swing in cents of pitch and of filter cutoff; hold and decay by key.
    float modDelayMs;
    float modAttackMs;
    float modHoldMs;
    float modDecayMs;
    float modSustain;
    float modReleaseMs;
    float modEnvToPitchCents;
    float modEnvToCutoffCents;
    float modKeyToHoldCents;
    float modKeyToDecayCents;
    // Modulation LFO (triangle): delay, rate, fade-in, and its depth on pitch, cutoff
    // (cents) and volume (dB).
    float modLfoDelayMs;
    float modLfoHz;
    float modLfoFadeMs;
    float modLfoToPitchCents;
    float modLfoToCutoffCents;
    float modLfoToVolumeDb;
    // Vibrato LFO (triangle): delay, rate, fade-in, depth on pitch.
    float vibLfoDelayMs;
    float vibLfoHz;
    float vibLfoFadeMs;
    float vibLfoToPitchCents;
    int32_t zoneFlags;           // KZoneFlags
    float pitchKeyTrackCents;    // with KZoneFlags::PitchKeyTrack
    int32_t zoneTrigger;         // KZoneTrigger
    float offTimeMs;             // release time when an exclusive group cuts the voice (0: the fast one)
    int32_t notePolyphony;       // voices of this zone on one key (0: no limit)
    // Velocity and key crossfades: in over lo ... hi (none when hi <= lo), out over
    // lo ... hi (none when hi <= lo), with the curve of crossfadeCurve.
    uint8_t crossfadeInVelocity[2];
    uint8_t crossfadeOutVelocity[2];
    uint8_t crossfadeInKey[2];
    uint8_t crossfadeOutKey[2];
    int32_t crossfadeCurve;      // KCrossfadeCurve
    KControllerModulation controllerModulation[8];
    // With KZoneFlags::VelocityTable: the gain of each velocity, 0 ... 65535 for 0 ... 1.
    uint16_t velocityGain[128];
    // The modulation envelope's swing on cutoff growing with velocity: cents added at
    // velocity 127, in proportion below (none at 0). A steep line through a narrow
    // velocity range may take it, and the swing at velocity 0, beyond the swing's own
    // range; what a note gets is clamped.
    float modEnvToCutoffVelocityCents;
    // The volume envelope's attack time scaled by velocity: time × 2^(cents × v / 127
    // / 1200), none at velocity 0.
    float ampVelocityToAttackCents;
    // Frames the sample start moves on by at velocity 127, in proportion below (none
    // at 0): softer notes play more of the sample's beginning. The voice keeps the
    // start within the sample (a loop's end for a looping zone) and within what it
    // has in memory to start from.
    float sampleStartVelocityFrames;
    // The volume and modulation envelopes' release times scaled by velocity: time ×
    // 2^(cents × v / 127 / 1200), none at velocity 0.
    float ampVelocityToReleaseCents;
    float modVelocityToReleaseCents;
    // With KZoneFlags::StereoWidth, a stereo sample's width after its pan: 1 as
    // recorded, 0 both channels' sum in the middle (3 dB up for what they share), -1
    // the channels swapped. Each output takes its own channel times cos((1 - w) π/2)
    // and the other's times cos(w π/2), with w = (width + 1) / 2. Mono samples keep
    // theirs.
    float stereoWidth;
    // Groups that silence one another, one way (beside exclusiveGroup, which is
    // mutual): starting this zone, with a stopGroup other than 0, gives the off release
    // (offTimeMs) to every voice whose zone's stoppedByGroup is that number, but for
    // the voices of zones of the same stopGroup on the same note.
    int32_t stopGroup;
    int32_t stoppedByGroup;
    uint8_t reserved604[4];
};

static_assert(std::is_standard_layout_v<KZoneRecord> && std::is_trivially_copyable_v<KZoneRecord>);
static_assert(sizeof(KZoneRecord) == 608);
static_assert(offsetof(KZoneRecord, rootKey) == 0);
static_assert(offsetof(KZoneRecord, keyLow) == 4);
static_assert(offsetof(KZoneRecord, keyHigh) == 8);
static_assert(offsetof(KZoneRecord, velocityHigh) == 12);
static_assert(offsetof(KZoneRecord, velocityLow) == 16);
static_assert(offsetof(KZoneRecord, loopMode) == 20);
static_assert(offsetof(KZoneRecord, sampleStart) == 24);
static_assert(offsetof(KZoneRecord, sampleEnd) == 32);
static_assert(offsetof(KZoneRecord, loopStart) == 40);
static_assert(offsetof(KZoneRecord, loopEnd) == 48);
static_assert(offsetof(KZoneRecord, volumeDb) == 56);
static_assert(offsetof(KZoneRecord, pan) == 60);
static_assert(offsetof(KZoneRecord, attackMs) == 64);
static_assert(offsetof(KZoneRecord, decayMs) == 68);
static_assert(offsetof(KZoneRecord, sustainDb) == 72);
static_assert(offsetof(KZoneRecord, releaseMs) == 76);
static_assert(offsetof(KZoneRecord, tuneCents) == 80);
static_assert(offsetof(KZoneRecord, fixedPitch) == 84);
static_assert(offsetof(KZoneRecord, ignoreVelocity) == 88);
static_assert(offsetof(KZoneRecord, exclusiveGroup) == 92);
static_assert(offsetof(KZoneRecord, loopCrossfade) == 96);
static_assert(offsetof(KZoneRecord, ampDelayMs) == 100);
static_assert(offsetof(KZoneRecord, filterType) == 116);
static_assert(offsetof(KZoneRecord, modDelayMs) == 140);
static_assert(offsetof(KZoneRecord, modLfoDelayMs) == 180);
static_assert(offsetof(KZoneRecord, vibLfoDelayMs) == 204);
static_assert(offsetof(KZoneRecord, zoneFlags) == 220);
static_assert(offsetof(KZoneRecord, notePolyphony) == 236);
static_assert(offsetof(KZoneRecord, crossfadeInVelocity) == 240);
static_assert(offsetof(KZoneRecord, crossfadeCurve) == 248);
static_assert(offsetof(KZoneRecord, controllerModulation) == 252);
static_assert(offsetof(KZoneRecord, velocityGain) == 316);
static_assert(offsetof(KZoneRecord, modEnvToCutoffVelocityCents) == 572);
static_assert(offsetof(KZoneRecord, ampVelocityToAttackCents) == 576);
static_assert(offsetof(KZoneRecord, sampleStartVelocityFrames) == 580);
static_assert(offsetof(KZoneRecord, ampVelocityToReleaseCents) == 584);
static_assert(offsetof(KZoneRecord, modVelocityToReleaseCents) == 588);
static_assert(offsetof(KZoneRecord, stereoWidth) == 592);
static_assert(offsetof(KZoneRecord, stopGroup) == 596);
static_assert(offsetof(KZoneRecord, stoppedByGroup) == 600);
static_assert(offsetof(KZoneRecord, reserved604) == 604);

// One slot of the instrument's event ring.
struct KMidiEvent
{
    uint8_t status = 0; // type in the high nibble, channel in the low nibble
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    int32_t offset = 0; // sample offset within the current block
};
