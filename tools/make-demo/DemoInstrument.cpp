#include "DemoInstrument.h"
#include "KInstrument.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

namespace demo
{
namespace
{

constexpr double twoPi = 6.283185307179586476925286766559;

// Small deterministic noise source (xorshift32): the standard library's distributions
// differ between implementations, this does not.
struct Noise
{
    uint32_t state;
    float next() // -1 ... 1
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return (float) ((double) state / 2147483648.0 - 1.0);
    }
};

// Phase in cycles of a partial making `cycles` whole cycles per loop, at frame n:
// computed from integers, so frames n and n + loopLength give bit-identical values.
double loopPhase (int64_t n, int64_t cycles)
{
    return (double) ((n * cycles) % loopLength) / (double) loopLength;
}

const char* noteName (int note)
{
    static const char* names[] = { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
    return names[note % 12];
}

std::string noteLabel (int note) { return std::string (noteName (note)) + std::to_string (note / 12 - 1); }

void normalise (std::vector<float>& samples, float peakWanted)
{
    float peak = 0.0f;
    for (float s : samples)
        peak = std::max (peak, std::abs (s));
    if (peak > 0.0f)
        for (float& s : samples)
            s *= peakWanted / peak;
}

struct Tine
{
    kse::SampleData sample;
    float tuneCents = 0.0f;
};

// One take of one root key in one velocity layer.
Tine synthesiseTine (int rootKey, bool hard, int take)
{
    const double wanted = 440.0 * std::pow (2.0, (rootKey - 69) / 12.0);
    // With a one-second loop, the cycles per loop are the frequency in hertz.
    const int64_t cycles = std::max<int64_t> (2, std::llround (wanted * loopLength / sampleRate));
    const double played = (double) cycles * sampleRate / loopLength;

    Tine tine;
    tine.tuneCents = (float) (1200.0 * std::log2 (wanted / played));

    // The steady tone: mostly fundamental, a little more second harmonic when hard,
    // plus a quiet companion one cycle per loop away (a 1 Hz beat), on opposite sides
    // in the two channels, which gives the sustain a slow, warm stereo movement.
    const std::array<double, 4> steadySoft { 1.0, 0.12, 0.035, 0.0 };
    const std::array<double, 4> steadyHard { 1.0, 0.26, 0.09, 0.035 };
    const auto& steady = hard ? steadyHard : steadySoft;
    const double companion = 0.16;

    // The attack: harmonic bark decaying faster for higher partials, an inharmonic
    // tine ping, a boost of the fundamental, a hammer thump of filtered noise. Partials
    // above 11 kHz are left out so that the top of each zone's range does not alias.
    const double barkLevel = hard ? 0.55 : 0.22;
    const double pingLevel = hard ? 0.30 : 0.10;
    const double pingRatio = take == 0 ? 5.82 : 6.07;
    const double barkDecayScale = take == 0 ? 1.0 : 1.12;
    const double thumpLevel = hard ? 0.12 : 0.05;
    const double limitHz = 11000.0;
    Noise noise { take == 0 ? 0x1234567u + (uint32_t) rootKey : 0x7654321u + (uint32_t) rootKey * 7u };
    float thumpState = 0.0f;

    // The attack fades out with a raised cosine between 0.3 s and the loop start and
    // is exactly zero from there on, so the loop holds only the periodic tone.
    const int fadeFrom = (int) (0.3 * sampleRate);

    std::vector<float> left ((size_t) tineFrames), right ((size_t) tineFrames);
    for (int n = 0; n < tineFrames; ++n)
    {
        const double t = (double) n / sampleRate;
        double l = 0.0, r = 0.0;
        for (int h = 1; h <= (int) steady.size(); ++h)
        {
            if (steady[(size_t) h - 1] == 0.0 || played * h > limitHz)
                continue;
            const double phase = loopPhase (n, cycles * h);
            l += steady[(size_t) h - 1] * std::sin (twoPi * phase);
            r += steady[(size_t) h - 1] * std::sin (twoPi * phase + 0.2 * (h - 1));
        }
        l += companion * std::sin (twoPi * loopPhase (n, cycles + 1));
        r += companion * std::sin (twoPi * loopPhase (n, cycles - 1));

        double fade = 0.0;
        if (n < fadeFrom)
            fade = 1.0;
        else if (n < loopStart)
        {
            const double x = (double) (n - fadeFrom) / (loopStart - fadeFrom);
            fade = 0.5 * (1.0 + std::cos (M_PI * x));
        }
        if (fade > 0.0)
        {
            double attack = 0.7 * std::exp (-t / 0.3) * std::sin (twoPi * loopPhase (n, cycles));
            for (int h = 2; h <= 8; ++h)
            {
                if (played * h > limitHz)
                    break;
                const double decay = std::exp (-t * (5.0 + 5.0 * h) * barkDecayScale);
                attack += barkLevel / h * decay * std::sin (twoPi * played * h * t + 0.7 * h * take);
            }
            if (played * pingRatio <= limitHz)
                attack += pingLevel * std::exp (-t / 0.06) * std::sin (twoPi * played * pingRatio * t);
            if (t < 0.03)
            {
                thumpState += 0.08f * (noise.next() - thumpState);
                attack += thumpLevel * 6.0 * thumpState * std::exp (-t / 0.004);
            }
            l += fade * attack;
            r += fade * attack;
        }

        // A short raised-cosine onset so the sample itself starts without a click.
        constexpr int onset = 24;
        const double in = n < onset ? 0.5 * (1.0 - std::cos (M_PI * n / onset)) : 1.0;
        left[(size_t) n] = (float) (l * in);
        right[(size_t) n] = (float) (r * in);
    }

    tine.sample.channels = 2;
    tine.sample.sampleRate = sampleRate;
    tine.sample.frames.resize ((size_t) tineFrames * 2);
    for (int n = 0; n < tineFrames; ++n)
    {
        tine.sample.frames[(size_t) n * 2] = left[(size_t) n];
        tine.sample.frames[(size_t) n * 2 + 1] = right[(size_t) n];
    }
    normalise (tine.sample.frames, hard ? 0.5f : 0.4f);
    return tine;
}

// The key-release noise: a low thump and a short puff of filtered noise, mono.
kse::SampleData synthesiseRelease()
{
    const int frames = (int) (0.3 * sampleRate);
    kse::SampleData sample;
    sample.channels = 1;
    sample.sampleRate = sampleRate;
    sample.frames.resize ((size_t) frames);
    Noise noise { 0x2468aceu };
    float lowpass = 0.0f;
    for (int n = 0; n < frames; ++n)
    {
        const double t = (double) n / sampleRate;
        lowpass += 0.12f * (noise.next() - lowpass);
        double s = 0.7 * std::sin (twoPi * 70.0 * t) * std::exp (-t / 0.045) + 2.5 * lowpass * std::exp (-t / 0.02);
        constexpr int onset = 32;
        if (n < onset)
            s *= 0.5 * (1.0 - std::cos (M_PI * n / onset));
        const int fadeOut = (int) (0.05 * sampleRate);
        if (n > frames - fadeOut)
            s *= (double) (frames - n) / fadeOut;
        sample.frames[(size_t) n] = (float) s;
    }
    normalise (sample.frames, 0.35f);
    return sample;
}

} // namespace

kse::KseInstrumentSpec makeDemoInstrument()
{
    kse::KseInstrumentSpec plan;
    plan.embedded = true;
    plan.name = "Hearthwood Demo Tines";
    plan.vendor = "Vexmorra";
    plan.extraText = "A synthesised tine piano made by hearthwood-make-demo.";
    plan.layoutXml = KInstrument::defaultLayoutXml();

    auto& record = plan.record;
    record = kse::defaultInstrumentRecord();
    record.polyphony = record.storedPolyphony = 48;
    record.diskStreaming = record.storedDiskStreaming = 0;
    record.sixteenBit = record.storedSixteenBit = 1;
    record.interpolation = KInterpolation::High;
    record.velocityCurve = KVelocityCurve::Normal;
    record.velocityFloorDb = -30;
    record.gainDb = -2.0f;
    record.themeColour = 0xFF8A5A3Cu;
    record.reverbEnable = 1;
    record.reverbMix = 0.2f;
    record.reverbSize = 0.5f;
    record.reverbDamping = 0.45f;
    record.reverbWidth = 0.9f;

    // Root keys and the key range each covers.
    struct Root { int key, low, high; float pan; };
    const std::array<Root, 4> roots { { { 36, 0, 43, -0.15f }, { 52, 44, 59, -0.05f }, { 67, 60, 75, 0.05f }, { 84, 76, 127, 0.15f } } };
    struct Layer { bool hard; int low, high; const char* label; };
    const std::array<Layer, 2> layers { { { false, 0, 84, "soft" }, { true, 85, 127, "hard" } } };

    kse::GroupSpec tines;
    tines.name = "Tines";
    tines.record = kse::defaultGroupRecord();
    tines.record.triggerMode = KTriggerMode::Always;
    tines.record.playMode = KPlayMode::RoundRobin;
    tines.record.active = 1;
    for (const auto& root : roots)
        for (const auto& layer : layers)
            for (int take = 0; take < 2; ++take)
            {
                const Tine tine = synthesiseTine (root.key, layer.hard, take);
                kse::ZoneSpec zone;
                zone.samplePath = "Tines/" + noteLabel (root.key) + " " + layer.label + " take " + std::to_string (take + 1);
                zone.record = kse::defaultZoneRecord (tineFrames);
                zone.record.rootKey = root.key;
                zone.record.keyLow = root.low;
                zone.record.keyHigh = root.high;
                zone.record.velocityLow = layer.low;
                zone.record.velocityHigh = layer.high;
                zone.record.loopMode = KLoopMode::Loop;
                zone.record.loopStart = (uint64_t) loopStart;
                zone.record.loopEnd = (uint64_t) (loopStart + loopLength);
                zone.record.pan = root.pan;
                zone.record.attackMs = 1.0f;
                zone.record.decayMs = layer.hard ? 2800.0f : 2400.0f;
                zone.record.sustainDb = layer.hard ? -22.0f : -20.0f;
                zone.record.releaseMs = 320.0f;
                zone.record.tuneCents = tine.tuneCents;
                zone.sample = tine.sample;
                tines.zones.push_back (std::move (zone));
            }
    plan.groups.push_back (std::move (tines));

    kse::GroupSpec release;
    release.name = "Key Release";
    release.record = kse::defaultGroupRecord();
    release.record.triggerMode = KTriggerMode::Always;
    release.record.releaseTrigger = 1;
    release.record.releaseDecayMs = 4000.0f;
    release.record.volumeDb = -8.0f;
    release.record.active = 1;
    {
        const auto sample = synthesiseRelease();
        kse::ZoneSpec zone;
        zone.samplePath = "Release/thump";
        zone.record = kse::defaultZoneRecord (sample.frameCount());
        zone.record.rootKey = 60;
        zone.record.fixedPitch = 1;
        zone.record.loopMode = KLoopMode::OneShot;
        zone.record.attackMs = 0.0f;
        zone.record.releaseMs = 80.0f;
        zone.sample = sample;
        release.zones.push_back (std::move (zone));
    }
    plan.groups.push_back (std::move (release));
    return plan;
}

} // namespace demo
