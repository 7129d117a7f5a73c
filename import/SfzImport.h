#pragma once
// SFZ → instrument: regions become zones, and regions that need different group
// settings (keyswitch, controller or channel condition, release trigger, round robin
// or random choice, output bus) go into groups of their own.
//
// What maps onto the instrument model:
//   lokey/hikey/key, lovel/hivel          zone key and velocity range (note names:
//                                          c4 = 60, sharps "#", flats "b")
//   pitch_keycenter (number, name, "sample")
//   pitch_keytrack                         0: fixed pitch; other than 100: PitchKeyTrack
//                                          with pitchKeyTrackCents
//   tune + 100 x transpose                 zone tuneCents
//   volume, pan (-100 ... 100)             zone volumeDb, pan (-1 ... 1)
//   width (-100 ... 100)                   a stereo sample's stereoWidth (KZoneFlags::
//                                          StereoWidth)
//   group_volume, master_volume, global_volume   added to volume
//   amplitude, group_/master_/global_amplitude (%)   multiplied into it
//   offset, end                            sampleStart, sampleEnd
//   loop_mode, loop_start, loop_end        loopMode (loop_continuous and loop_sustain
//                                          both loop), loop points; the file's own
//                                          loop when none is given
//   ampeg_delay/attack/hold/decay/release (s), ampeg_sustain (%)   the zone envelope
//   amp_veltrack, amp_velcurve_N           0 alone: ignoreVelocity; 100 alone: the
//                                          player's own response; else the zone's
//                                          velocityGain table (VelocityTable)
//   amp_veltrack_onccN (+ _curveccN)       approximated: added to amp_veltrack at the
//                                          controller's start value (warned)
//   ampeg_sustain_onccN, ampeg_sustainccN (+ ampeg_sustain_curveccN),
//   offset_onccN, offset_ccN (+ offset_curveccN)   approximated: added to
//                                          ampeg_sustain / offset at the controller's
//                                          start value (warned)
//   cutoff, fil_type, resonance, fil_keytrack, fil_keycenter, fil_veltrack
//                                          the voice filter (a cutoff makes one;
//                                          lpf/hpf 1p and 2p, bpf_2p; other types
//                                          approximated by the nearest, warned)
//   egN_* (timeK, levelK, sustain, pitch, cutoff and their _onccN, _curveccN)
//                                          the first on pitch or cutoff whose points fit
//                                          the modulation envelope's stages, as
//                                          pitcheg_*/fileg_* (see withFlexEnvelopes):
//                                          the peak's level scales the depths; times by
//                                          a controller at its start value; a region's
//                                          own pitcheg/fileg that only holds its sustain
//                                          level becomes a fixed tune or cutoff for it
//                                          (warned); other shapes, more envelopes and
//                                          other targets warned
//   fileg_*, pitcheg_* (delay, attack, hold, decay, sustain, release, depth),
//   fileg_vel2depth                        the one modulation envelope, to cutoff and
//                                          pitch (both with different stages:
//                                          pitcheg's, warned); vel2depth adds to the
//                                          swing on cutoff up to velocity 127
//   amplfo_*, fillfo_* (delay, freq, fade, depth)   the modulation LFO (different
//                                          rates: amplfo's, warned)
//   pitchlfo_* (delay, freq, fade, depth)  the vibrato LFO
//   lfoN_* (freq, delay, fade, wave, pitch, volume, cutoff, and their _onccN, _curveccN)
//                                          the first with a pitch depth as pitchlfo_*,
//                                          the first with a volume or cutoff depth as
//                                          amplfo_*/fillfo_* (unless the region has
//                                          those); rates by controllers as their
//                                          _freq_onccN, delay and fade by a controller
//                                          at its start value, waves other than
//                                          triangle and sine as a triangle (warned)
//   xfin_/xfout_ lovel/hivel/lokey/hikey, xf_velcurve/xf_keycurve   crossfades (one
//                                          curve for both: xf_velcurve's, warned)
//   xfin_/xfout_ loccN/hiccN, xf_cccurve   a controller slot each (the gain follows
//                                          the controller), in the slots the controller
//                                          modulations below leave; beyond the eight
//                                          slots, the gain at the controllers' start
//                                          values, a level on the zone (warned)
//   amplitude_oncc/_cc (the amount times the controller: the whole gain follows the
//   controller, an amount other than 100 % adds its level to the zone's volume),
//   volume_oncc/gain_cc, pan_oncc, tune_oncc/pitch_oncc (tune_cc/pitch_cc),
//   cutoff_oncc/_cc, ampeg_{attack,hold,decay,release}_oncc (and ...cc),
//   pitchlfo_depthcc/_depth_oncc, amplfo_depthcc/_depth_oncc,
//   fillfo_depthcc/_depth_oncc, width_oncc,
//   pitcheg_depthcc/_depth_oncc, fileg_depthcc/_depth_oncc,
//   pitchlfo_freqcc/_freq_oncc, amplfo_ and fillfo_freqcc/_freq_oncc (the modulation
//   LFO's rate by amplfo's where the region has both)
//                                          controllerModulation slots (at most 8 a
//                                          zone; beyond them, the amount at the
//                                          controller's start value added to the
//                                          zone's own setting, warned; by the note's
//                                          velocity or key, ignored, warned), with
//                                          their *_curveccN: SFZ curves
//                                          0 ... 6 as they are, a <curve> as the
//                                          nearest built-in one (warned); of the
//                                          numbers above 127, 129 (channel pressure),
//                                          130 (the key's pressure), 131 (the note's
//                                          velocity), 133 (its key) and 140 (its
//                                          distance in keys from the note before) as
//                                          KModSource, the others (up to 511) taken
//                                          at their start values (warned).
//                                          Amplitude, volume and pan by controllers 7,
//                                          10 and 11
//                                          (the player's own volume, pan and
//                                          expression) are taken at their start values
//                                          (MIDI's 100, 64 and 127 unless set), warned
//   set_ccN, set_hdccN                     the instrument's controllerStart (one value
//                                          per controller: the first named, warned);
//                                          128 ... 511: the start values the import
//                                          takes those controllers at;
//                                          for 7, 10 and 11 only the regions' start
//                                          values (warned): the player's own volume,
//                                          pan and expression stay as they are
//   bend_up, bend_down                     the bend range: controller 6's start value
//                                          in semitones (one range both ways, the
//                                          wider; the first region's; warned)
//   phase=invert                           KZoneFlags::InvertPolarity
//   off_time, note_polyphony               offTimeMs, notePolyphony
//   trigger=release (rt_decay)             a release-trigger group (its releaseDecay-
//                                          DbPerSecond)
//   trigger=first, trigger=legato          zoneTrigger
//   loprog/hiprog                          the group's program range (groups of their
//                                          own)
//   seq_length/seq_position                a Round Robin group, zones in sequence
//   lorand/hirand                          a Total Random group
//   sw_last (with sw_default, sw_lokey/sw_hikey)   Note-triggered (keyswitch) groups
//   loccN/hiccN                            the lowest controller's range: a Controller-
//                                          triggered group; the others (all of them with
//                                          a keyswitch or a channel range) the group's
//                                          controllerGates, checked at each note (up to
//                                          four; more warned); above 127: 129 and 130
//                                          (the pressures) are gates, 131 and 133
//                                          narrow the velocity and key ranges, the
//                                          others are taken at their start values (a
//                                          region that leaves its start value out is
//                                          skipped, warned)
//   on_loccN/on_hiccN (start_loccN/_hiccN)  groups a controller starts (startsByController:
//                                          their zones start, at their root keys, when it
//                                          moves into the range; lokey=-1 keeps them off
//                                          the keys); 130, the key's pressure (a
//                                          cymbal gripped), starts the zones that hold
//                                          the key; other numbers above 127 warned
//   lochan/hichan                          Channel-triggered groups (one per channel)
//   group/off_by                           the zones' stopGroup / stoppedByGroup (one way)
//   output                                 the group's aux bus
//   sample=*sine, *saw, *square, *triangle, *noise, *silence   small looped samples
//                                          made at import (see generatedSource)
// A sample missing under its exact name is looked for ignoring letter case (warned).
// Everything else is counted and reported as a warning ("opcode X not supported").

#include "ImportCommon.h"
#include "SfzParser.h"

#include <string>

namespace hwimport
{

struct SfzTarget
{
    // Where the instrument goes: external sample paths are stored relative to its
    // folder and converted samples are planned into "Samples/" there.
    std::string outputPath;
    bool embed = false;
    // For the player loading an SFZ directly: sample paths stay relative to the SFZ's
    // folder, a missing sample keeps its zone (the player's missing-sample search then
    // looks for it), and samples the player cannot read in place are embedded.
    bool forPlayer = false;
};

// Maps a parsed document. `sfzPath` is the root file (sample paths are relative to
// its folder). False when no region at all could be imported.
bool buildSfzInstrument (const SfzDocument& document, const std::string& sfzPath, const Options& options,
                         const SfzTarget& target, ImportedInstrument& imported, Warnings& warnings, std::string& error);

// Parses and maps the file.
bool importSfz (const std::string& sfzPath, const Options& options, const SfzTarget& target, ImportedInstrument& imported,
                Warnings& warnings, std::string& error);

// A note number from "60", "c4", "C#4", "db4", "c-1"; nullopt for anything else.
std::optional<int> parseSfzNote (const std::string& text);

} // namespace hwimport
