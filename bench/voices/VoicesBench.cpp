// Voice rendering cost and disk-streaming health.
//
// 1. BM_Voices/<streaming>/<interpolation>/<voices>: instruments of looped 16-bit
//    stereo samples at 44.1 kHz played at 48 kHz on many keys (so every voice
//    resamples); the counter "per_voice_sample" is the time of a whole render divided
//    by voices x output samples (the instrument's own per-sample work included).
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

std::unique_ptr<KInstrument> makeInstrument (bool streaming, int interpolation, int polyphony, const std::vector<std::string>& files,
                                             int preloadFrames)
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
            zone->clampPoints();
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

void BM_Voices (benchmark::State& state)
{
    const bool streaming = state.range (0) != 0;
    const int interpolation = (int) state.range (1);
    const int voices = (int) state.range (2);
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
    ->ArgNames ({ "streaming", "interpolation", "voices" })
    ->ArgsProduct ({ { 0, 1 }, { 0, 1, 2 }, { 1, 32, 256 } })
    ->Unit (benchmark::kMicrosecond);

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
