#pragma once
// The material of the realistic instrument, shared by its benchmark
// (bench/realistic/RealisticBench.cpp) and the engine's tests: 20 synthetic piano-like
// stereo samples at 32 kHz with short and long loops, or the stereo piano samples of a
// sound font (real material, e.g. Debian's /usr/share/sounds/sf2/FluidR3_GM.sf2) with
// their loops and root keys. Plain C++, no JUCE.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace realistic
{
constexpr int sampleCount = 20;
constexpr int sourceRate = 32000;
constexpr double pi = 3.14159265358979323846;

// Sample k (0 = lowest): frames from 60,000 down to 12,000, loop from 20,000 down to
// 290 frames (geometrically), ending 200 frames before the sample end.
inline int64_t framesOf (int k) { return 60000 - (int64_t) k * 48000 / (sampleCount - 1); }
inline int64_t loopLengthOf (int k) { return (int64_t) std::lround (20000.0 * std::pow (290.0 / 20000.0, (double) k / (sampleCount - 1))); }
inline int rootKeyOf (int k) { return 23 + (k * 88) / sampleCount; }

// A struck string: a dozen slightly stretched partials, each decaying at its own rate,
// the two channels slightly detuned against each other; a loop body at the end.
inline std::vector<float> makeSample (int k)
{
    const int64_t frames = framesOf (k);
    const double f0 = 440.0 * std::pow (2.0, (rootKeyOf (k) - 69) / 12.0);
    std::vector<float> data ((size_t) frames * 2);
    for (int64_t i = 0; i < frames; ++i)
    {
        const double t = (double) i / sourceRate;
        double l = 0.0, r = 0.0;
        for (int p = 1; p <= 12; ++p)
        {
            const double f = f0 * p * std::sqrt (1.0 + 0.0004 * p * p);
            if (f > sourceRate * 0.45)
                break;
            const double a = 0.25 / p * std::exp (-t * (0.6 + 0.5 * p));
            l += a * std::sin (2.0 * pi * f * t);
            r += a * std::sin (2.0 * pi * f * 1.0007 * t + 0.3 * p);
        }
        data[(size_t) (2 * i)] = (float) l;
        data[(size_t) (2 * i + 1)] = (float) r;
    }
    return data;
}

// ---- Real material: stereo samples of a sound font ----------------------------------
struct RealSample
{
    std::vector<float> frames; // interleaved stereo
    int rate = 32000;
    int rootKey = 60;
    int64_t loopStart = 0, loopEnd = 0;
};

// The MIDI note of a name such as "P200 Piano D#8(L)": the last note letter with an
// optional sharp and an octave number (C4 = 60); -1 when there is none.
inline int noteOfName (const std::string& name)
{
    static const int letters[7] = { 9, 11, 0, 2, 4, 5, 7 }; // A ... G
    for (size_t i = name.size(); i-- > 0;)
    {
        const char c = name[i];
        if (c < 'A' || c > 'G')
            continue;
        size_t j = i + 1;
        int semitone = letters[c - 'A'];
        if (j < name.size() && name[j] == '#')
        {
            ++semitone;
            ++j;
        }
        if (j >= name.size() || ! std::isdigit ((unsigned char) name[j]))
            continue;
        const int octave = std::atoi (name.c_str() + j);
        return std::clamp (12 * (octave + 1) + semitone, 0, 127);
    }
    return -1;
}

// Reads the "smpl" data and the sample headers of a sound font and pairs the left and
// right samples whose names start with `prefix`. Empty on any problem.
inline std::vector<RealSample> readSoundFontPiano (const std::string& path, const std::string& prefix)
{
    std::vector<RealSample> result;
    std::ifstream in (path, std::ios::binary | std::ios::ate);
    if (! in)
        return result;
    std::vector<uint8_t> data ((size_t) std::max<std::streamoff> (0, (std::streamoff) in.tellg()));
    in.seekg (0);
    if (! in.read (reinterpret_cast<char*> (data.data()), (std::streamsize) data.size()))
        return result;
    const auto u32 = [&] (size_t at) { uint32_t v = 0; if (at + 4 <= data.size()) std::memcpy (&v, data.data() + at, 4); return v; };
    const auto id = [&] (size_t at, const char* four) { return at + 4 <= data.size() && std::memcmp (data.data() + at, four, 4) == 0; };
    if (! id (0, "RIFF") || ! id (8, "sfbk"))
        return result;
    size_t smplAt = 0, smplSize = 0, shdrAt = 0, shdrSize = 0;
    for (size_t list = 12; list + 12 <= data.size(); list += 8 + ((u32 (list + 4) + 1) & ~1u))
    {
        if (! id (list, "LIST"))
            continue;
        const size_t end = std::min (data.size(), list + 8 + u32 (list + 4));
        for (size_t chunk = list + 12; chunk + 8 <= end; chunk += 8 + ((u32 (chunk + 4) + 1) & ~1u))
        {
            if (id (chunk, "smpl"))
                smplAt = chunk + 8, smplSize = u32 (chunk + 4);
            else if (id (chunk, "shdr"))
                shdrAt = chunk + 8, shdrSize = u32 (chunk + 4);
        }
    }
    if (smplAt == 0 || shdrAt == 0 || smplAt + smplSize > data.size() || shdrAt + shdrSize > data.size())
        return result;
    struct Header
    {
        std::string name;
        uint32_t start, end, loopStart, loopEnd, rate;
    };
    std::vector<Header> headers;
    for (size_t at = shdrAt; at + 46 <= shdrAt + shdrSize; at += 46)
    {
        const char* text = reinterpret_cast<const char*> (data.data() + at);
        headers.push_back ({ std::string (text, strnlen (text, 20)), u32 (at + 20), u32 (at + 24), u32 (at + 28), u32 (at + 32), u32 (at + 36) });
    }
    const size_t smplFrames = smplSize / 2;
    const auto sampleAt = [&] (uint32_t k) { int16_t v; std::memcpy (&v, data.data() + smplAt + 2 * (size_t) k, 2); return (float) v / 32768.0f; };
    for (const auto& left : headers)
    {
        if (left.name.rfind (prefix, 0) != 0 || left.name.find ("(L)") == std::string::npos)
            continue;
        std::string rightName = left.name;
        rightName.replace (rightName.find ("(L)"), 3, "(R)");
        const auto right = std::find_if (headers.begin(), headers.end(), [&] (const Header& h) { return h.name == rightName; });
        const int root = noteOfName (left.name);
        if (right == headers.end() || root < 0 || left.end <= left.start || left.end > smplFrames || right->end > smplFrames)
            continue;
        const uint32_t frames = std::min (left.end - left.start, right->end - right->start);
        RealSample sample;
        sample.rate = (int) left.rate;
        sample.rootKey = root;
        sample.loopStart = (int64_t) left.loopStart - left.start;
        sample.loopEnd = (int64_t) left.loopEnd - left.start;
        sample.frames.resize ((size_t) frames * 2);
        for (uint32_t i = 0; i < frames; ++i)
        {
            sample.frames[2 * (size_t) i] = sampleAt (left.start + i);
            sample.frames[2 * (size_t) i + 1] = sampleAt (right->start + i);
        }
        result.push_back (std::move (sample));
    }
    std::sort (result.begin(), result.end(), [] (const RealSample& a, const RealSample& b) { return a.rootKey < b.rootKey; });
    return result;
}

// The synthetic samples in the same form, or the sound font's when one is given.
inline std::vector<RealSample> makeSamples (const std::string& soundFont, const std::string& prefix)
{
    if (! soundFont.empty())
        return readSoundFontPiano (soundFont, prefix);
    std::vector<RealSample> samples;
    for (int k = 0; k < sampleCount; ++k)
    {
        RealSample s;
        s.frames = makeSample (k);
        s.rate = sourceRate;
        s.rootKey = rootKeyOf (k);
        s.loopEnd = framesOf (k) - 200;
        s.loopStart = s.loopEnd - loopLengthOf (k);
        samples.push_back (std::move (s));
    }
    return samples;
}
} // namespace realistic
