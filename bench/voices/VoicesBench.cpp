// Voice rendering cost and disk-streaming health.
//
// 1. BM_Voices/<streaming>/<interpolation>/<voices>/<avx2>: instruments of looped 16-bit
//    stereo samples at 44.1 kHz played at 48 kHz on many keys (so every voice
//    resamples); the counter "per_voice_sample" is the time of a whole render divided
//    by voices x output samples (the instrument's own per-sample work included).
//    avx2 1: the voices' block runs with AVX2 where the processor has it; 0: SSE alone
//    (the same output to the bit), for a comparison in one run (for instance with
//    --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true).
// 2. The paced run (after the benchmarks): 256 streaming voices read from WAV files on
//    disk, rendered in 512-sample blocks paced to real time at 48 kHz; the same
//    instrument and events rendered again as an offline bounce (each block waits for
//    the refills); every quarter half that differs from it counts as stale. The
//    difference from a memory-mode render is printed too. Options: --paced-seconds=N
//    (default 10, 0 skips it), --paced-voices=N (default 256).
// 3. --count=S,I,V,B renders B blocks of V voices (S: 1 streaming, I: interpolation)
//    and exits, nothing else: a driver for instruction counts, e.g.
//    valgrind --tool=callgrind --collect-atstart=no --toggle-collect='KInstrument::renderBlock*'
//    voices_bench --count=0,2,256,20 (instructions / (V x B x 512) per voice-sample).
// 4. BM_Scene/<streaming>/<interpolation>/<lfo>/<avx2>: voices in every state, as a played
//    instrument has them: 20 zones of 16-bit samples at 32 kHz (every fourth one mono)
//    with loops from 40 to 20,000 frames, an 8 ms attack, a 4 s decay toward -100 dB and
//    a 1.2 s release, played at 48 kHz by 96 new one-second notes a second (about 200
//    voices sounding, half of them released); lfo 1 adds a pitch LFO. The counter
//    "per_voice_sample" divides the time by the voices active at each block's start
//    times its samples; "voices" is their mean. --scene-count=S,I,L,B renders B blocks
//    of the scene after a 3 s lead-in, for instruction counts as in 3 (it prints the
//    voice-samples with and without the lead-in).

#include "KInstrument.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
constexpr int engineRate = 48000;
constexpr int sourceRate = 44100;
constexpr int blockSize = 512;

struct Folder
{
    std::filesystem::path path;
    Folder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "hw-voices-bench-XXXXXX").string();
        path = mkdtemp (pattern.data());
    }
    ~Folder() { std::filesystem::remove_all (path); }
};

Folder& folder()
{
    static Folder f;
    return f;
}

void put32 (std::ofstream& out, uint32_t v) { out.write (reinterpret_cast<const char*> (&v), 4); }
void put16 (std::ofstream& out, uint16_t v) { out.write (reinterpret_cast<const char*> (&v), 2); }

// A 16-bit stereo WAV of `seconds` of a tone made of a few partials (different per
// file), so that neighbouring frames differ and every interpolator does real work.
std::string writeTone (int index, double seconds)
{
    const std::string path = (folder().path / ("tone" + std::to_string (index) + ".wav")).string();
    const uint32_t frames = (uint32_t) (seconds * sourceRate);
    std::ofstream out (path, std::ios::binary);
    out.write ("RIFF", 4);
    put32 (out, 36 + frames * 4);
    out.write ("WAVEfmt ", 8);
    put32 (out, 16);
    put16 (out, 1);
    put16 (out, 2);
    put32 (out, sourceRate);
    put32 (out, sourceRate * 4);
    put16 (out, 4);
    put16 (out, 16);
    out.write ("data", 4);
    put32 (out, frames * 4);
    std::vector<int16_t> samples ((size_t) frames * 2);
    const double base = 110.0 * (1.0 + 0.07 * index);
    for (uint32_t k = 0; k < frames; ++k)
    {
        const double t = (double) k / sourceRate;
        const double v = 0.3 * std::sin (2 * M_PI * base * t) + 0.15 * std::sin (2 * M_PI * base * 3.01 * t)
                         + 0.05 * std::sin (2 * M_PI * base * 7.3 * t);
        samples[2 * k] = (int16_t) std::lround (v * 32767.0);
        samples[2 * k + 1] = (int16_t) std::lround (-v * 32767.0);
    }
    out.write (reinterpret_cast<const char*> (samples.data()), (std::streamsize) (samples.size() * 2));
    return path;
}

const std::vector<std::string>& toneFiles (int count, double seconds)
{
    static std::vector<std::string> files;
    static double made = 0.0;
    if ((int) files.size() < count || made < seconds)
    {
        files.clear();
        for (int k = 0; k < count; ++k)
            files.push_back (writeTone (k, seconds));
        made = seconds;
    }
    return files;
}

// The voice's own shaping a zone asks for: 0 none (the plain path), 1 a resonant
// low-pass, 2 the low-pass, the modulation envelope on cutoff and pitch, and both LFOs
// (the modulation LFO on pitch, cutoff and volume, vibrato on pitch); 3 the shaped path
// with nothing to shape.
void shapeZone (KZoneRecord& z, int shaping)
{
    if (shaping == 3)
    {
        // The shaped path with nothing to do: its own cost.
        z.modLfoHz = 1.0f;
        return;
    }
    if (shaping >= 1)
    {
        z.filterType = KVoiceFilter::LowPass2;
        z.filterCutoffHz = 3000.0f;
        z.filterResonanceDb = 6.0f;
        z.filterKeyTrackCents = 50.0f;
        z.filterKeyCenter = 60;
    }
    if (shaping >= 2)
    {
        z.modAttackMs = 50.0f;
        z.modDecayMs = 5000.0f;
        z.modSustain = 0.3f;
        z.modEnvToCutoffCents = 2400.0f;
        z.modEnvToPitchCents = 30.0f;
        z.modLfoHz = 5.0f;
        z.modLfoToPitchCents = 10.0f;
        z.modLfoToCutoffCents = 300.0f;
        z.modLfoToVolumeDb = 1.0f;
        z.vibLfoHz = 6.0f;
        z.vibLfoToPitchCents = 20.0f;
    }
}

std::unique_ptr<KInstrument> makeInstrument (bool streaming, int interpolation, int polyphony, const std::vector<std::string>& files,
                                             int preloadFrames, int shaping = 0)
{
    auto instrument = std::make_unique<KInstrument>();
    instrument->setSampleRate ((float) engineRate);
    {
        std::lock_guard<std::mutex> lock (instrument->instrumentLock);
        auto& r = instrument->record;
        r.diskStreaming = streaming ? 1 : 0;
        r.sixteenBit = 1;
        r.preloadFrames = preloadFrames;
        r.polyphony = polyphony;
        r.interpolation = interpolation;
        instrument->rebuildVoices();
        instrument->clearInstrument();
        KGroup* group = instrument->addGroup ("Bench");
        instrument->activateGroup (group);
        const int width = 128 / (int) files.size();
        for (size_t k = 0; k < files.size(); ++k)
        {
            auto zone = std::make_unique<KZone> (*instrument);
            if (! zone->openSound (files[k], nullptr, 0))
            {
                std::fprintf (stderr, "cannot open %s\n", files[k].c_str());
                std::exit (1);
            }
            zone->record.keyLow = (int) k * width;
            zone->record.keyHigh = k + 1 == files.size() ? 127 : (int) (k + 1) * width - 1;
            zone->record.velocityHigh = 127;
            zone->record.rootKey = zone->record.keyLow + width / 2;
            zone->record.loopMode = KLoopMode::Loop;
            zone->record.loopStart = zone->record.sampleEnd / 4;
            zone->record.loopEnd = zone->record.sampleEnd - 1000;
            shapeZone (zone->record, shaping);
            zone->clampPoints();
            zone->updateCoefficients();
            group->addZone (std::move (zone));
        }
    }
    instrument->updateSettings();
    return instrument;
}

// Note-ons for `voices` voices over keys 30 ... 101 (ratios of about 0.7 to 1.4).
void startVoices (KInstrument& instrument, int voices)
{
    for (int v = 0; v < voices; ++v)
        instrument.pushMidiEvent (0x90, 0, (uint8_t) (30 + (v * 7) % 72), 100, 0);
}

struct Buffers
{
    std::vector<float> data = std::vector<float> (2 * blockSize);
    float* channels[2] = { data.data(), data.data() + blockSize };
};

// The voices' block runs with AVX2 (avx2 1, where the processor has it) or SSE alone
// (avx2 0), chosen for the notes started while it is in scope.
struct RunsFor
{
    explicit RunsFor (benchmark::State& state) : avx2 (state.range (3) != 0)
    {
        KVoice::setAvx2Runs (avx2);
        if (avx2 && ! KVoice::avx2Runs())
            state.SkipWithError ("no AVX2 on this processor");
    }
    ~RunsFor() { KVoice::setAvx2Runs (true); }
    const bool avx2;
};

void BM_Voices (benchmark::State& state)
{
    const bool streaming = state.range (0) != 0;
    const int interpolation = (int) state.range (1);
    const int voices = (int) state.range (2);
    const RunsFor runs (state);
    auto instrument = makeInstrument (streaming, interpolation, voices, toneFiles (8, 4.0), 32768);
    startVoices (*instrument, voices);
    Buffers buffers;
    instrument->renderBlock (buffers.channels, 2, blockSize);
    instrument->waitForStreaming (5000);
    for (auto _ : state)
    {
        if (streaming)
        {
            // Unpaced, the render outruns the disk; the refills are not what is measured.
            state.PauseTiming();
            instrument->waitForStreaming (5000);
            state.ResumeTiming();
        }
        instrument->renderBlock (buffers.channels, 2, blockSize);
        benchmark::DoNotOptimize (buffers.data.data());
    }
    int active = 0;
    for (auto* voice : instrument->voicePool)
        active += voice->isActive() ? 1 : 0;
    if (active != voices)
        state.SkipWithError ("voices ended during the run");
    state.counters["per_voice_sample"] = benchmark::Counter ((double) voices * blockSize,
                                                             benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["stale_reads"] = (double) instrument->staleStreamReads();
}

BENCHMARK (BM_Voices)
    ->ArgNames ({ "streaming", "interpolation", "voices", "avx2" })
    ->ArgsProduct ({ { 0, 1 }, { 0, 1, 2 }, { 1, 32, 256 }, { 1, 0 } })
    ->Unit (benchmark::kMicrosecond);

// 5. BM_ShapedVoices/<streaming>/<interpolation>/<voices>/<avx2>/<shaping>: BM_Voices with
//    the voice's own shaping (shapeZone: 0 none, 3 the shaped path with nothing to shape,
//    1 filter, 2 filter, modulation envelope and both LFOs); the ratio of per_voice_sample to shaping 0 is the shaping's cost.
void BM_ShapedVoices (benchmark::State& state)
{
    const bool streaming = state.range (0) != 0;
    const int interpolation = (int) state.range (1);
    const int voices = (int) state.range (2);
    const int shaping = (int) state.range (4);
    const RunsFor runs (state);
    auto instrument = makeInstrument (streaming, interpolation, voices, toneFiles (8, 4.0), 32768, shaping);
    startVoices (*instrument, voices);
    Buffers buffers;
    instrument->renderBlock (buffers.channels, 2, blockSize);
    instrument->waitForStreaming (5000);
    for (auto _ : state)
    {
        if (streaming)
        {
            state.PauseTiming();
            instrument->waitForStreaming (5000);
            state.ResumeTiming();
        }
        instrument->renderBlock (buffers.channels, 2, blockSize);
        benchmark::DoNotOptimize (buffers.data.data());
    }
    int active = 0, shaped = 0;
    for (auto* voice : instrument->voicePool)
    {
        active += voice->isActive() ? 1 : 0;
        shaped += voice->isActive() && voice->isShaped() ? 1 : 0;
    }
    if (active != voices || shaped != (shaping > 0 ? voices : 0))
        state.SkipWithError ("voices ended or took another path during the run");
    state.counters["per_voice_sample"] = benchmark::Counter ((double) voices * blockSize,
                                                             benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK (BM_ShapedVoices)
    ->ArgNames ({ "streaming", "interpolation", "voices", "avx2", "shaping" })
    ->ArgsProduct ({ { 0, 1 }, { 1, 2 }, { 32 }, { 1 }, { 0, 3, 1, 2 } })
    ->Unit (benchmark::kMicrosecond);

// ---- The scene of voices in every state ------------------------------------------------
constexpr int sceneZones = 20;
constexpr int sceneSourceRate = 32000;

// A 16-bit WAV of `frames` frames at 32 kHz, a few decaying partials (different per
// file; the right channel differs from the left).
std::string writeSceneSample (int index, int frames, int channels)
{
    const std::string path = (folder().path / ("scene" + std::to_string (index) + ".wav")).string();
    std::ofstream out (path, std::ios::binary);
    const uint32_t bytes = (uint32_t) frames * (uint32_t) channels * 2;
    out.write ("RIFF", 4);
    put32 (out, 36 + bytes);
    out.write ("WAVEfmt ", 8);
    put32 (out, 16);
    put16 (out, 1);
    put16 (out, (uint16_t) channels);
    put32 (out, sceneSourceRate);
    put32 (out, (uint32_t) (sceneSourceRate * channels * 2));
    put16 (out, (uint16_t) (channels * 2));
    put16 (out, 16);
    out.write ("data", 4);
    put32 (out, bytes);
    std::vector<int16_t> samples ((size_t) frames * (size_t) channels);
    const double base = 55.0 * std::pow (2.0, index * 4.4 / 12.0);
    for (int k = 0; k < frames; ++k)
    {
        const double t = (double) k / sceneSourceRate;
        const double fade = std::exp (-t * 1.5);
        const double v = fade * (0.35 * std::sin (2 * M_PI * base * t) + 0.12 * std::sin (2 * M_PI * base * 2.003 * t))
                         + 0.04 * std::sin (2 * M_PI * base * 5.1 * t);
        samples[(size_t) k * (size_t) channels] = (int16_t) std::lround (v * 32767.0);
        if (channels == 2)
            samples[(size_t) k * 2 + 1] = (int16_t) std::lround (0.9 * v * 32767.0 * std::cos (t * 3.0));
    }
    out.write (reinterpret_cast<const char*> (samples.data()), (std::streamsize) (samples.size() * 2));
    return path;
}

std::unique_ptr<KInstrument> makeSceneInstrument (bool streaming, int interpolation, bool pitchLfo)
{
    auto instrument = std::make_unique<KInstrument>();
    instrument->setSampleRate ((float) engineRate);
    {
        std::lock_guard<std::mutex> lock (instrument->instrumentLock);
        auto& r = instrument->record;
        r.diskStreaming = streaming ? 1 : 0;
        r.sixteenBit = 1;
        r.preloadFrames = 4096;
        r.polyphony = 256;
        r.interpolation = interpolation;
        r.lfoTarget = pitchLfo ? KLfoTarget::Pitch : KLfoTarget::None;
        r.lfoDepth = pitchLfo ? 0.15f : 0.0f;
        r.lfoRate = 5.0f;
        instrument->rebuildVoices();
        instrument->clearInstrument();
        KGroup* group = instrument->addGroup ("Scene");
        instrument->activateGroup (group);
        // Loop lengths of a converted sound font: mostly a few hundred frames, some
        // long, some very short.
        constexpr int loopLengths[] = { 290, 40, 600, 1500, 20000, 350, 55, 800, 4000, 12000 };
        for (int k = 0; k < sceneZones; ++k)
        {
            const int frames = 12000 + k * 2500;
            const int channels = k % 4 == 3 ? 1 : 2;
            auto zone = std::make_unique<KZone> (*instrument);
            const std::string path = writeSceneSample (k, frames, channels);
            if (! zone->openSound (path, nullptr, 0))
            {
                std::fprintf (stderr, "cannot open %s\n", path.c_str());
                std::exit (1);
            }
            auto& z = zone->record;
            z.keyLow = 21 + k * 88 / sceneZones;
            z.keyHigh = k + 1 == sceneZones ? 127 : 21 + (k + 1) * 88 / sceneZones - 1;
            if (k == 0)
                z.keyLow = 0;
            z.velocityHigh = 127;
            z.rootKey = (z.keyLow + z.keyHigh) / 2;
            z.loopMode = KLoopMode::Loop;
            // Every other loop ends at the data's last frame, the others a little before.
            z.loopEnd = (uint64_t) (frames - (k % 2 == 0 ? 0 : 8));
            z.loopStart = z.loopEnd - (uint64_t) std::min (loopLengths[k % 10], frames / 2);
            z.attackMs = 8.0f;
            z.decayMs = 4000.0f;
            z.sustainDb = -100.0f;
            z.releaseMs = 1200.0f;
            zone->clampPoints();
            group->addZone (std::move (zone));
        }
        group->updateZones();
    }
    instrument->updateSettings();
    return instrument;
}

// The scene's phrase: 96 note-ons a second at fixed times, each released a second
// later, keys and velocities from a fixed pseudo-random sequence.
struct ScenePlayer
{
    KInstrument& instrument;
    int64_t now = 0;
    uint32_t seed = 12345;
    int64_t nextNote = 0;
    std::vector<std::pair<int64_t, int>> offs;

    void renderBlock (float** channels)
    {
        const int64_t end = now + blockSize;
        constexpr int64_t noteSpacing = engineRate / 96;
        for (auto it = offs.begin(); it != offs.end();)
            if (it->first < end)
            {
                instrument.pushMidiEvent (0x80, 0, (uint8_t) it->second, 0, (int32_t) (it->first - now));
                it = offs.erase (it);
            }
            else
                ++it;
        for (; nextNote < end; nextNote += noteSpacing)
        {
            seed = seed * 1664525u + 1013904223u;
            const int key = 21 + (int) ((seed >> 8) % 88);
            const int velocity = 40 + (int) ((seed >> 20) % 88);
            instrument.pushMidiEvent (0x90, 0, (uint8_t) key, (uint8_t) velocity, (int32_t) (nextNote - now));
            offs.emplace_back (nextNote + engineRate, key);
        }
        instrument.renderBlock (channels, 2, blockSize);
        now = end;
    }
    int activeVoices() const
    {
        int active = 0;
        for (auto* voice : instrument.voicePool)
            active += voice->isActive() ? 1 : 0;
        return active;
    }
};

void BM_Scene (benchmark::State& state)
{
    const bool streaming = state.range (0) != 0;
    const RunsFor runs (state);
    auto instrument = makeSceneInstrument (streaming, (int) state.range (1), state.range (2) != 0);
    ScenePlayer player { *instrument };
    Buffers buffers;
    for (int b = 0; b < 3 * engineRate / blockSize; ++b)
    {
        instrument->waitForStreaming (5000);
        player.renderBlock (buffers.channels);
    }
    double voiceSamples = 0.0;
    int64_t blocks = 0;
    for (auto _ : state)
    {
        if (streaming)
        {
            // Unpaced, the render outruns the disk; the refills are not what is measured.
            state.PauseTiming();
            instrument->waitForStreaming (5000);
            state.ResumeTiming();
        }
        voiceSamples += (double) player.activeVoices() * blockSize;
        ++blocks;
        player.renderBlock (buffers.channels);
        benchmark::DoNotOptimize (buffers.data.data());
    }
    state.counters["per_voice_sample"] = benchmark::Counter (voiceSamples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["voices"] = blocks > 0 ? voiceSamples / ((double) blocks * blockSize) : 0.0;
    state.counters["stale_reads"] = (double) instrument->staleStreamReads();
}

BENCHMARK (BM_Scene)
    ->ArgNames ({ "streaming", "interpolation", "lfo", "avx2" })
    ->ArgsProduct ({ { 0, 1 }, { 0, 2 }, { 0, 1 }, { 1, 0 } })
    ->Unit (benchmark::kMillisecond)
    ->MinTime (2.0);

void sceneCountRun (bool streaming, int interpolation, bool pitchLfo, int blocks)
{
    auto instrument = makeSceneInstrument (streaming, interpolation, pitchLfo);
    ScenePlayer player { *instrument };
    Buffers buffers;
    const int leadIn = 3 * engineRate / blockSize;
    double voiceSamples = 0.0, leadInVoiceSamples = 0.0;
    for (int b = 0; b < leadIn + blocks; ++b)
    {
        instrument->waitForStreaming (5000);
        (b < leadIn ? leadInVoiceSamples : voiceSamples) += (double) player.activeVoices() * blockSize;
        player.renderBlock (buffers.channels);
    }
    // Every block is rendered alike: instructions counted over all of them divide by
    // the voice-samples of all of them.
    std::printf ("scene count run: %d blocks of %d after %d lead-in blocks, %.0f voice-samples (%.1f voices); "
                 "with the lead-in %.0f voice-samples; stale reads %llu\n",
                 blocks, blockSize, leadIn, voiceSamples, voiceSamples / ((double) blocks * blockSize),
                 voiceSamples + leadInVoiceSamples, (unsigned long long) instrument->staleStreamReads());
}

// ---- The paced run ------------------------------------------------------------------
std::vector<float> renderAll (KInstrument& instrument, int voices, int blocks, bool paced, double* lateBlocks,
                              bool waitForRefills = false)
{
    std::vector<float> out ((size_t) blocks * blockSize * 2);
    Buffers buffers;
    startVoices (instrument, voices);
    const auto begin = std::chrono::steady_clock::now();
    int late = 0;
    for (int b = 0; b < blocks; ++b)
    {
        if (paced)
        {
            const auto due = begin + std::chrono::microseconds ((int64_t) b * blockSize * 1000000 / engineRate);
            if (std::chrono::steady_clock::now() > due + std::chrono::microseconds (blockSize * 1000000 / engineRate))
                ++late;
            std::this_thread::sleep_until (due);
        }
        if (waitForRefills)
            instrument.waitForStreaming (5000);
        instrument.renderBlock (buffers.channels, 2, blockSize);
        std::memcpy (out.data() + (size_t) b * blockSize * 2, buffers.data.data(), sizeof (float) * 2 * blockSize);
    }
    if (lateBlocks != nullptr)
        *lateBlocks = late;
    return out;
}

void pacedRun (double seconds, int voices)
{
    const int preload = 44100; // the default half: a second of sample
    const auto& files = toneFiles (8, 40.0);
    const int blocks = (int) (seconds * engineRate / blockSize);

    auto streamed = makeInstrument (true, KInterpolation::High, voices, files, preload);
    double late = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto streamOut = renderAll (*streamed, voices, blocks, true, &late);
    const double wall = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    const uint64_t staleReads = streamed->staleStreamReads();
    streamed.reset();

    // The exact reference: the same streaming instrument rendered as an offline
    // bounce, each block waiting for the refills asked for so far. (A memory-mode
    // render differs by design: memory voices address frames in single precision and
    // jump at the loop end without the stream's unrolled neighbours.)
    auto reference = makeInstrument (true, KInterpolation::High, voices, files, preload);
    const auto referenceOut = renderAll (*reference, voices, blocks, false, nullptr, true);
    reference.reset();
    auto memory = makeInstrument (false, KInterpolation::High, voices, files, preload);
    const auto memoryOut = renderAll (*memory, voices, blocks, false, nullptr);

    // A stream half lasts preload / ratio output samples; count differing stretches of
    // a quarter of the shortest half (at the highest ratio, 1.4), so one stale half
    // counts at least once.
    const size_t stretch = (size_t) (preload / 1.4 / 4) * 2;
    int differing = 0;
    double worst = 0, memoryWorst = 0;
    for (size_t at = 0; at < streamOut.size(); at += stretch)
    {
        bool differs = false;
        for (size_t k = at; k < std::min (streamOut.size(), at + stretch); ++k)
        {
            const double d = std::abs ((double) streamOut[k] - referenceOut[k]);
            worst = std::max (worst, d);
            memoryWorst = std::max (memoryWorst, std::abs ((double) streamOut[k] - memoryOut[k]));
            differs = differs || d != 0.0;
        }
        differing += differs;
    }
    std::printf ("paced streaming: %d voices, 16-bit stereo from disk, %.1f s at %d Hz in %.1f s wall, %d late blocks\n",
                 voices, seconds, engineRate, wall, (int) late);
    std::printf ("paced streaming: stale frame reads %llu, stretches differing from the offline render %d of %zu "
                 "(largest difference %.3g); largest difference from a memory-mode render %.3g\n",
                 (unsigned long long) staleReads, differing, (streamOut.size() + stretch - 1) / stretch, worst, memoryWorst);
}
// Renders a fixed number of blocks with no timing around them (for instruction counts).
void countRun (bool streaming, int interpolation, int voices, int blocks)
{
    auto instrument = makeInstrument (streaming, interpolation, voices, toneFiles (8, 4.0), 32768);
    startVoices (*instrument, voices);
    Buffers buffers;
    instrument->renderBlock (buffers.channels, 2, blockSize);
    for (int b = 0; b < blocks; ++b)
    {
        instrument->waitForStreaming (5000);
        instrument->renderBlock (buffers.channels, 2, blockSize);
    }
    int active = 0;
    for (auto* voice : instrument->voicePool)
        active += voice->isActive() ? 1 : 0;
    std::printf ("count run: %d of %d voices active, %d blocks of %d, stale reads %llu\n", active, voices, blocks + 1,
                 blockSize, (unsigned long long) instrument->staleStreamReads());
}
} // namespace

int main (int argc, char** argv)
{
    double pacedSeconds = 10.0;
    int pacedVoices = 256;
    std::vector<char*> rest;
    for (int k = 0; k < argc; ++k)
    {
        if (std::strncmp (argv[k], "--paced-seconds=", 16) == 0)
            pacedSeconds = std::atof (argv[k] + 16);
        else if (std::strncmp (argv[k], "--paced-voices=", 15) == 0)
            pacedVoices = std::atoi (argv[k] + 15);
        else if (std::strncmp (argv[k], "--count=", 8) == 0)
        {
            int streaming = 0, interpolation = 2, voices = 32, blocks = 20;
            if (std::sscanf (argv[k] + 8, "%d,%d,%d,%d", &streaming, &interpolation, &voices, &blocks) != 4)
                return 2;
            countRun (streaming != 0, interpolation, voices, blocks);
            return 0;
        }
        else if (std::strncmp (argv[k], "--scene-count=", 14) == 0)
        {
            int streaming = 0, interpolation = 2, lfo = 0, blocks = 100;
            if (std::sscanf (argv[k] + 14, "%d,%d,%d,%d", &streaming, &interpolation, &lfo, &blocks) != 4)
                return 2;
            sceneCountRun (streaming != 0, interpolation, lfo != 0, blocks);
            return 0;
        }
        else
            rest.push_back (argv[k]);
    }
    int restCount = (int) rest.size();
    benchmark::Initialize (&restCount, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (pacedSeconds > 0)
        pacedRun (pacedSeconds, pacedVoices);
    return 0;
}
