#pragma once
// SoundFont 2 and 3 preset → instrument. One group (Stack) holds a zone per sounding
// (preset zone, instrument zone) pair:
//   key and velocity ranges        the instrument zone's, narrowed by the preset zone's
//   global zones                   defaults for their sibling zones (generators and
//                                  modulators)
//   preset generators              added to the instrument's (the format's rule);
//                                  sample-level ones are ignored at preset level
//   sampleModes 1 and 3            loop (3, "loop then play to the end", loops while held)
//   overridingRootKey, the sample's original pitch    rootKey
//   coarseTune, fineTune, the sample's pitch correction   tuneCents
//   scaleTuning                    0: fixed pitch; other than 100: pitchKeyTrackCents
//   initialAttenuation (cB)        volumeDb = -0.4 × cB / 10: players scale it by 0.4,
//                                  as the hardware the format was made for did
//   pan (0.1 %)                    pan = value / 500
//   volume envelope                attack in timecents → ms; decay and release (100 dB
//                                  in their time) → the one-pole time constant falling
//                                  as fast (8.69 % of the time); sustain
//                                  attenuation in cB → dB; delay and hold → amp*Ms
//                                  (-12000 timecents, the default, is none); key to
//                                  hold and decay → amp*Cents
//   initialFilterFc, initialFilterQ   two-pole low-pass (absolute cents 1500 ... 13500
//                                  → Hz; Q cB → dB, at most 40); off when at 13500 and
//                                  nothing moves the cutoff
//   modulation envelope            delay ... release, sustain (0.1 % decrease) → 1 − x,
//                                  to pitch and cutoff, key to hold and decay; only
//                                  written when it reaches pitch or cutoff
//   modulation LFO, vibrato LFO    delay, rate (absolute cents → Hz), depths (volume
//                                  cB → dB)
//   exclusiveClass                 the zone exclusive class
//   address offsets                sample start, end and loop points
// Modulators: the format's defaults, replaced by instrument modulators of the same
// kind, with preset modulators added (applyVoiceShaping):
// Velocity and the key are a note's constants; a zone's modulators take the key at
// the middle of its keys (a sampled zone spans a few), and velocity or the key may
// be the amount source of those below taking "any curve".
//   velocity or key → attenuation (any curve)   the zone's velocity table; the
//                                  total attenuation stays within 0 ... 1440 cB
//                                  with the zone's own part, which stays in volumeDb
//   velocity → cutoff (linear)     cutoff at velocity 0 + filterVelocityCents (the
//                                  default: 2400 below the cutoff at velocity 0,
//                                  the cutoff itself at 127, as the format's text
//                                  has it; some players gate it off below
//                                  velocity 64, which leaves soft notes brighter)
//   key → cutoff (linear)          filterKeyTrackCents around key 60
//   velocity or key → attackVolEnv, releaseVolEnv, releaseModEnv (any curve)
//                                  the time at velocity 0 and
//                                  ampVelocityToAttackCents,
//                                  ampVelocityToReleaseCents,
//                                  modVelocityToReleaseCents: the line through the
//                                  curve's values at the ends of the zone's
//                                  velocity range
//   velocity or key → modulation envelope to cutoff (any curve)
//                                  the swing at velocity 0 and
//                                  modEnvToCutoffVelocityCents, the same line
//   velocity or key → start address offset, fine or coarse (any curve)
//                                  the start at velocity 0 and
//                                  sampleStartVelocityFrames: the line through
//                                  the curve's values at the ends of the zone's
//                                  velocity range (a start moving back as velocity
//                                  rises is not kept: the start of the middle
//                                  velocity)
//   controller, channel or key pressure, and velocity or the key where none of the
//   above takes them (velocity → pan, key → fine tune, a cutoff falling with the key)
//     → attenuation, cutoff, fine or coarse tune, vibrato depth, pan
//                                  a controller slot (KModSource for the pressures,
//                                  velocity and key; the default channel pressure →
//                                  vibrato among them); unipolar curves of either
//                                  direction and linear bipolar ones (a negative
//                                  concave is 1 − convex: the slot plus a constant)
//   CC7, CC10, CC11, CC91, CC93, pitch wheel    the instrument's
//                                  own handling (volume, pan, expression, sends, a
//                                  bend range of 2 semitones, the format's default);
//                                  modulators that differ from the defaults are warned
//   anything else (other sources or destinations, amount sources, transforms, more
//   than eight controller slots)   counted in a warning
// Approximated: the engine's CC7 and CC11 curves are its own, not the format's concave
// 960 cB; modulators of the LFO and envelope settings are not followed.
// Ignored with a warning: effect sends, the keynum and velocity generators.
// Left and right samples linked to each other and used by zones of the same ranges
// become one stereo zone. SoundFont 3 samples (Ogg Vorbis) are decoded; a stream that
// does not decode loses its zones with a warning. The preset plays at
// sf2PresetVolumeDb (group volume): the level players give it.

#include "ImportCommon.h"
#include "Sf2Reader.h"

#include <map>
#include <set>
#include <string>

namespace hwimport
{

class Sf2Importer
{
public:
    bool open (const std::string& path, std::string& error);
    bool openBytes (std::vector<uint8_t> bytes, const std::string& name, std::string& error);
    const Sf2File& file() const { return sf2; }

    // Index of the preset with that bank and program, -1 when there is none.
    int findPreset (int bank, int program) const;
    // Presets in bank, program order.
    std::vector<int> presetOrder() const;

    // One preset as an instrument. Samples go into "Samples/<name>.wav" beside the
    // instrument, or into the instrument when `embed`.
    bool buildPreset (int presetIndex, const Options& options, ImportedInstrument& imported, Warnings& warnings,
                      std::string& error);

private:
    struct Resolved
    {
        int sample = -1;
        int keyLow = 0, keyHigh = 127, velLow = 0, velHigh = 127;
        int values[sf2::generatorCount] {};
        std::vector<Sf2Modulator> modulators;   // the format's defaults, then the zones' own
    };

    // A sample's points: in "smpl" for 16-bit files, decoded (and kept) for compressed
    // ones. Loop points relative to the first point.
    struct SampleView
    {
        const int16_t* points = nullptr;
        int64_t frames = 0, loopStart = 0, loopEnd = 0;
    };
    bool sampleView (int index, SampleView& view) const;

    std::vector<Resolved> resolvePreset (const Sf2Preset& preset, Warnings& warnings) const;
    // The sample's frames (one sample, or a left/right pair); false when its points
    // lie outside the sample data or it has no frames.
    bool sampleData (int left, int right, kse::SampleData& data) const;
    std::string sampleFileName (int left, int right);
    bool sampleUsable (int index, Warnings& warnings) const;

    Sf2File sf2;
    std::string sourceName;
    std::map<std::pair<int, int>, std::string> fileNames;
    std::set<std::string> usedFileNames;
    mutable std::map<int, std::vector<int16_t>> decoded;   // compressed samples, by index
    mutable std::map<int, std::string> undecodable;
};

// The modulators the format applies to every zone (SoundFont 2.04 section 8.4).
const std::vector<Sf2Modulator>& defaultModulators();
// Zone settings from the resolved generators and modulators of one zone; what has no
// place in the record is counted in `warnings`. The start's move by velocity goes into
// the record; what it adds at every velocity goes to `startFrames` (the zone's start
// is set from its own generators afterwards). Exposed for the tests.
void applyVoiceShaping (const int* values, const std::vector<Sf2Modulator>& modulators, KZoneRecord& record, Warnings& warnings,
                        double& startFrames);

// The level of an imported preset: SoundFont players play at a gain of 0.2 (-14 dB)
// and a channel volume of 100 (the format's CC7 curve: -4.2 dB), which leaves a dense
// phrase its headroom; the engine plays at full channel volume until CC7 arrives, so
// the preset takes both. It is the group's volume rather than the instrument's gain,
// which the engine's CC7 handling sets.
inline constexpr float sf2PresetVolumeDb = -18.0f;

} // namespace hwimport
