/*
 * Gives the importer tests a throwaway folder under the system temp directory, text and WAV files
 * written into it, and a compact string of an import's groups and zones to compare against.
 * ScratchDir builds the paths that writeText and writeWavFixture fill, and both create missing
 * parent folders first. summary reads a finished KseInstrumentSpec. The folder and everything in
 * it is removed when its ScratchDir is destroyed, so paths taken from one are only good while it
 * lives.
 */
#pragma once
// Helpers of the importer tests: a scratch folder, small WAV fixtures and a one-line
// summary of the groups and zones an import made.

#include "ImportCommon.h"
#include "WavWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace hwimport::test
{

namespace fs = std::filesystem;

class ScratchDir
{
public:
    ScratchDir()
    {
        std::random_device rd;
        // Two random numbers in the name keep concurrent runs apart; create_directories does not
        // fail on an existing folder, so a clash would silently share it.
        path = fs::temp_directory_path() / ("hw-import-test-" + std::to_string (rd()) + std::to_string (rd()));
        fs::create_directories (path);
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    ~ScratchDir() { std::error_code ec; fs::remove_all (path, ec); }
    fs::path operator/ (const std::string& name) const { return path / name; }
    std::string str (const std::string& name) const { return (path / name).string(); }
    fs::path path;
};

inline void writeText (const fs::path& path, const std::string& text)
{
    fs::create_directories (path.parent_path());
    std::ofstream out (path, std::ios::binary);
    out << text;
}

// A sine of `frames` frames at `hz` (one or two channels), 16-bit unless told.
inline std::vector<float> sine (int frames, double hz, int rate, int channels = 1, float level = 0.5f)
{
    // Interleaved: frame i, channel c sits at i * channels + c; every channel after the first is
    // at half level, so stereo channels differ.
    std::vector<float> v ((size_t) frames * (size_t) channels);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            v[(size_t) (i * channels + c)] = level * (float) std::sin (2.0 * M_PI * hz * i / rate) * (c == 0 ? 1.0f : 0.5f);
    return v;
}

inline void writeWavFixture (const fs::path& path, int frames, int channels = 1, int bits = 16, int unity = -1,
                             int loopStart = -1, int loopEnd = -1)
{
    fs::create_directories (path.parent_path());
    kse::WavExtras extras;
    // Sampler data is written only when a unity note or a loop is asked for; a loop alone gets
    // unity 60, and loopEnd is read only together with loopStart.
    if (unity >= 0 || loopStart >= 0)
    {
        kse::WavSampler sampler;
        sampler.midiUnityNote = (uint32_t) (unity >= 0 ? unity : 60);
        if (loopStart >= 0)
        {
            kse::WavLoop loop;
            loop.start = (uint32_t) loopStart;
            loop.end = (uint32_t) loopEnd;
            sampler.loops.push_back (loop);
        }
        extras.sampler = sampler;
    }
    kse::WavFormat format;
    format.bitsPerSample = bits;
    std::string error;
    // ASSERT_TRUE needs a void function, which is why this helper returns nothing; a failed write
    // ends only this helper, not the calling test.
    ASSERT_TRUE (kse::writeWav (path.string(), sine (frames, 441.0, 44100, channels), channels, 44100, format, extras, error)) << error;
}

// "name{trigger,play,active}:[keys/vels root file] ..." with the fields that differ
// from a plain group or zone only.
inline std::string summary (const kse::KseInstrumentSpec& plan)
{
    std::ostringstream out;
    for (const auto& g : plan.groups)
    {
        const auto& r = g.record;
        out << g.name << "{";
        // Modes 1 to 3 print the channel (shown one-based), keyswitch note or controller range;
        // any other mode prints "always".
        switch (r.triggerMode)
        {
            case 1: out << "ch" << r.triggerChannel + 1; break;
            case 2: out << "ks" << r.keyswitchNote; break;
            case 3: out << "cc" << r.triggerController << "=" << r.controllerLow << "-" << r.controllerHigh; break;
            default: out << "always";
        }
        for (const auto& gate : r.controllerGates)
            if (gate.on)
                out << ",gate" << (int) gate.controller << "=" << (int) gate.low << "-" << (int) gate.high;
        // Release and output appear only when set; active always prints as on or off. Example:
        // "Main{always,play0,on}:[0-127/0-127 r60 a.wav]".
        out << ",play" << r.playMode << (r.releaseTrigger ? ",release" : "") << (r.output ? ",out" + std::to_string (r.output) : "")
            << (r.active ? ",on" : ",off") << "}:";
        for (const auto& z : g.zones)
        {
            const auto& zr = z.record;
            out << "[" << zr.keyLow << "-" << zr.keyHigh << "/" << zr.velocityLow << "-" << zr.velocityHigh << " r" << zr.rootKey
                << " " << fs::path (z.samplePath).filename().string();
            if (zr.exclusiveGroup) out << " x" << zr.exclusiveGroup;
            if (zr.stopGroup) out << " stops" << zr.stopGroup;
            if (zr.stoppedByGroup) out << " by" << zr.stoppedByGroup;
            if (zr.fixedPitch) out << " fixed";
            out << "]";
        }
        out << " ";
    }
    // Drops the space after the last group; a plan without groups gives an empty string.
    std::string s = out.str();
    if (! s.empty())
        s.pop_back();
    return s;
}

} // namespace hwimport::test
