// Many instances in one process, as a DAW project with ten tracks on the plug-in has:
// one engine thread streams for all of them.
//
// Eight instruments each hold 64 streaming notes (16 stereo 16-bit samples of 12 s at
// 48 kHz, preload 4096 frames: a stream half lasts 85 ms), rendered in 128-frame
// blocks paced to real time at 48 kHz by one render thread, as a host's audio thread
// renders its tracks one after another. Meanwhile a ninth instrument loads a large
// streaming instrument (200 zones, 240 MB of samples, the largest preload) over and
// over on a thread of its own.
//
// Two runs, printed side by side:
//   held lock  the load holds the loading instrument's lock for its whole read (as
//              loads did when they rebuilt the instrument in place): the engine
//              thread's pass waits on it, and with it the refills of every other
//              instrument;
//   aside      the engine's own load: the file is read into an instrument built aside
//              and swapped in, holding the lock for the swap alone.
// Per run: loads done and their mean time, stale frame reads over the eight players
// (frames met in a stream half not refilled in time), blocks over budget by their own
// render (longer than a block period), late blocks (finished more than a period after
// they were due), and the longest refill wait (from a block after which a player has a
// refill outstanding and the engine has not served it since, to the block after which
// it has; longer than a half lasts, it leaves stale reads however fast a refill is).
//
// Options: --seconds=S (per run, default 10), --keep=DIR (write the instruments there
// and keep them; default a temporary folder, removed), --realtime (the render thread
// takes real-time scheduling where the system allows it, as a host's audio thread has),
// --player=FILE and --large=FILE (real instruments instead of the written ones: the
// eight players play FILE, streamed, the ninth loads the large one).

#include "EngineThread.h"
#include "KInstrument.h"
#include "KseWriter.h"
#include "Platform.h"
#include "WavWriter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr float engineRate = 48000.0f;
constexpr int blockFrames = 128;
constexpr int players = 8;
constexpr int notesPerPlayer = 64;

bool writeSample (const fs::path& path, int64_t frames, int seed)
{
    std::vector<float> data ((size_t) frames * 2);
    const double step = 0.013 + 0.0007 * seed;
    for (int64_t k = 0; k < frames; ++k)
    {
        data[(size_t) (2 * k)] = 0.3f * (float) std::sin ((double) k * step);
        data[(size_t) (2 * k + 1)] = 0.3f * (float) std::cos ((double) k * step * 1.01);
    }
    std::string error;
    if (! kse::writeWav (path.string(), data, 2, (int) engineRate, kse::WavFormat {}, {}, error))
    {
        std::fprintf (stderr, "cannot write %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    return true;
}

// A streaming instrument of `zones` samples of `frames` frames, each over `keysEach`
// keys from key 24 up (the last one reaching 127), looped or not.
bool writeInstrument (const fs::path& folder, const std::string& name, int zones, int64_t frames, int keysEach,
                      int preload, bool looped)
{
    fs::create_directories (folder / name);
    kse::KseInstrumentSpec plan;
    plan.name = name;
    plan.record = kse::defaultInstrumentRecord();
    plan.record.diskStreaming = plan.record.storedDiskStreaming = 1;
    plan.record.preloadFrames = plan.record.storedPreloadFrames = preload;
    plan.record.sixteenBit = plan.record.storedSixteenBit = 1;
    plan.record.polyphony = plan.record.storedPolyphony = notesPerPlayer;
    kse::GroupSpec group;
    group.record = kse::defaultGroupRecord();
    group.name = "All";
    for (int z = 0; z < zones; ++z)
    {
        const std::string file = name + "/s" + std::to_string (z) + ".wav";
        if (! writeSample (folder / file, frames, z))
            return false;
        kse::ZoneSpec zone;
        zone.record = kse::defaultZoneRecord (frames);
        zone.record.keyLow = (int8_t) std::min (127, 24 + z * keysEach);
        zone.record.keyHigh = (int8_t) (z == zones - 1 ? 127 : std::min (127, 24 + (z + 1) * keysEach - 1));
        zone.record.rootKey = zone.record.keyLow;
        if (looped)
        {
            zone.record.loopMode = KLoopMode::Loop;
            zone.record.loopStart = 1000;
            zone.record.loopEnd = (uint64_t) frames - 1000;
        }
        zone.samplePath = file;
        group.zones.push_back (zone);
    }
    plan.groups.push_back (group);
    std::string error;
    if (! kse::writeKse (plan, (folder / (name + ".kse")).string(), error))
    {
        std::fprintf (stderr, "cannot write %s: %s\n", name.c_str(), error.c_str());
        return false;
    }
    return true;
}

bool refillsOutstanding (const KInstrument& instrument)
{
    for (auto* voice : instrument.voicePool)
        if (voice->isActive() && static_cast<const KDSVoice*> (voice)->hasOutstandingRequest())
            return true;
    return false;
}

struct RunResult
{
    int loads = 0;
    double loadSeconds = 0.0;
    uint64_t staleFrames = 0;
    int blocks = 0, overBudget = 0, late = 0, voicesAtEnd = 0;
    double longestWaitMs = 0.0, slowestBlockMicroseconds = 0.0;
};

RunResult run (const std::string& playPath, const std::string& largePath, double seconds, bool holdLockWhileReading,
               bool realtime)
{
    RunResult result;

    std::vector<std::unique_ptr<KInstrument>> playing;
    for (int p = 0; p < players; ++p)
    {
        auto instrument = std::make_unique<KInstrument>();
        instrument->setSampleRate (engineRate);
        if (! instrument->loadFromFile (playPath))
        {
            std::fprintf (stderr, "cannot load %s\n", playPath.c_str());
            return result;
        }
        if (instrument->record.diskStreaming == 0 || instrument->record.polyphony < notesPerPlayer)
        {
            std::fprintf (stderr, "%s must stream and hold %d voices\n", playPath.c_str(), notesPerPlayer);
            return result;
        }
        playing.push_back (std::move (instrument));
    }
    KInstrument loading;
    loading.setSampleRate (engineRate);
    loading.loadFromFile (largePath);

    std::atomic<bool> stop { false };
    std::thread loader ([&] {
        while (! stop.load())
        {
            const auto started = Clock::now();
            if (holdLockWhileReading)
            {
                auto aside = loading.makeAside();
                {
                    std::lock_guard<std::mutex> held (loading.instrumentLock);
                    aside->loadFromFile (largePath);
                }
                loading.adopt (*aside);
            }
            else
            {
                loading.loadFromFile (largePath);
            }
            result.loadSeconds += std::chrono::duration<double> (Clock::now() - started).count();
            ++result.loads;
        }
    });

    std::thread render ([&] {
        if (realtime)
            kse::takeStreamingPriority();
        std::vector<float> left (blockFrames), right (blockFrames);
        float* channels[2] = { left.data(), right.data() };
        // A first block takes the controller resets of the load; then the notes.
        for (auto& instrument : playing)
        {
            instrument->renderBlock (channels, 2, blockFrames);
            for (int n = 0; n < notesPerPlayer; ++n)
                instrument->pushMidiEvent (0x90, 0, (uint8_t) (30 + n), 100, 0);
        }

        const auto period = std::chrono::microseconds ((int64_t) blockFrames * 1000000 / (int64_t) engineRate);
        const double periodMicroseconds = (double) period.count();
        result.blocks = (int) (seconds * engineRate / blockFrames);
        std::vector<long long> lastPasses (players);
        std::vector<bool> waiting (players, false);
        std::vector<Clock::time_point> waitingSince (players);
        for (int p = 0; p < players; ++p)
            lastPasses[(size_t) p] = playing[(size_t) p]->streamingPassCount();
        const auto begin = Clock::now();
        for (int b = 0; b < result.blocks; ++b)
        {
            const auto due = begin + period * b;
            std::this_thread::sleep_until (due);
            const auto started = Clock::now();
            for (auto& instrument : playing)
                instrument->renderBlock (channels, 2, blockFrames);
            const auto finished = Clock::now();
            const double took = std::chrono::duration<double, std::micro> (finished - started).count();
            result.slowestBlockMicroseconds = std::max (result.slowestBlockMicroseconds, took);
            result.overBudget += took > periodMicroseconds ? 1 : 0;
            result.late += finished > due + period ? 1 : 0;
            for (int p = 0; p < players; ++p)
            {
                const auto& instrument = *playing[(size_t) p];
                const long long passes = instrument.streamingPassCount();
                if (passes != lastPasses[(size_t) p])
                {
                    lastPasses[(size_t) p] = passes;
                    waiting[(size_t) p] = false;
                }
                if (! waiting[(size_t) p] && refillsOutstanding (instrument))
                {
                    waiting[(size_t) p] = true;
                    waitingSince[(size_t) p] = finished;
                }
                if (waiting[(size_t) p])
                    result.longestWaitMs = std::max (result.longestWaitMs,
                                                     std::chrono::duration<double, std::milli> (finished - waitingSince[(size_t) p]).count());
            }
        }
    });
    render.join();
    stop.store (true);
    loader.join();
    for (auto& instrument : playing)
    {
        result.staleFrames += instrument->staleStreamReads();
        for (auto* voice : instrument->voicePool)
            result.voicesAtEnd += voice->isActive() ? 1 : 0;
    }
    return result;
}

bool option (const char* argument, const char* name, std::string& value)
{
    const size_t length = std::strlen (name);
    if (std::strncmp (argument, name, length) != 0 || argument[length] != '=')
        return false;
    value = argument + length + 1;
    return true;
}
} // namespace

int main (int argc, char** argv)
{
    double seconds = 10.0;
    std::string keep, player, large;
    bool realtime = false;
    for (int i = 1; i < argc; ++i)
    {
        std::string value;
        if (option (argv[i], "--seconds", value))
            seconds = std::max (1.0, std::atof (value.c_str()));
        else if (option (argv[i], "--keep", value))
            keep = value;
        else if (std::strcmp (argv[i], "--realtime") == 0)
            realtime = true;
        else if (option (argv[i], "--player", value))
            player = value;
        else if (option (argv[i], "--large", value))
            large = value;
        else
        {
            std::fprintf (stderr, "usage: instances_bench [--seconds=S] [--keep=DIR] [--realtime] [--player=FILE] [--large=FILE]\n");
            return 2;
        }
    }

    const fs::path folder = keep.empty() ? fs::temp_directory_path() / ("instances_bench." + std::to_string (::getpid())) : fs::path (keep);
    const int64_t largeFrames = 300000;
    const int largeZones = 200;
    if (player.empty() || large.empty())
    {
        std::printf ("writing the instruments into %s ...\n", folder.c_str());
        std::fflush (stdout);
    }
    if (player.empty())
    {
        player = (folder / "Play.kse").string();
        if (! fs::exists (player) && ! writeInstrument (folder, "Play", 16, 12 * (int64_t) engineRate, 4, 4096, true))
            return 1;
    }
    if (large.empty())
    {
        large = (folder / "Large.kse").string();
        if (! fs::exists (large) && ! writeInstrument (folder, "Large", largeZones, largeFrames, 1, kse::config::maxPreloadFrames, false))
            return 1;
    }

    // What the two instruments hold, as loaded.
    KInstrument probe;
    probe.setSampleRate (engineRate);
    probe.loadFromFile (player);
    const int playerPreload = probe.record.preloadFrames;
    probe.loadFromFile (large);
    int largeZonesLoaded = 0;
    size_t largeBytes = 0;
    for (int g = 0; g < probe.groupCount(); ++g)
        for (const auto& zone : probe.groupAt (g)->zones)
        {
            ++largeZonesLoaded;
            largeBytes += zone->memoryBytes();
        }
    const double largeMegabytes = (double) largeBytes / 1e6;

    std::printf ("%d players x %d streaming notes of %s (preload %d frames, a half lasts %.0f ms), %d-frame blocks at %.0f Hz, "
                 "%.0f s per run; the ninth instrument loads %s: %d zones, %.0f MB in memory once loaded, preload %d frames\n",
                 players, notesPerPlayer, fs::path (player).filename().c_str(), playerPreload, playerPreload * 1000.0 / engineRate,
                 blockFrames, (double) engineRate, seconds, fs::path (large).filename().c_str(), largeZonesLoaded, largeMegabytes,
                 probe.record.preloadFrames);
    const RunResult held = run (player, large, seconds, true, realtime);
    const RunResult aside = run (player, large, seconds, false, realtime);

    const auto row = [] (const char* what, const std::string& a, const std::string& b) {
        std::printf ("%-44s %14s %14s\n", what, a.c_str(), b.c_str());
    };
    const auto number = [] (double v, const char* format) {
        char text[64];
        std::snprintf (text, sizeof (text), format, v);
        return std::string (text);
    };
    row ("", "held lock", "aside");
    row ("voices streaming at the end (8 players)", number (held.voicesAtEnd, "%.0f"), number (aside.voicesAtEnd, "%.0f"));
    row ("loads done", number (held.loads, "%.0f"), number (aside.loads, "%.0f"));
    row ("mean load time (ms)", number (held.loads > 0 ? 1000.0 * held.loadSeconds / held.loads : 0.0, "%.1f"),
         number (aside.loads > 0 ? 1000.0 * aside.loadSeconds / aside.loads : 0.0, "%.1f"));
    row ("stale frame reads (8 players)", number ((double) held.staleFrames, "%.0f"), number ((double) aside.staleFrames, "%.0f"));
    row ("blocks over budget by their own render", number (held.overBudget, "%.0f"), number (aside.overBudget, "%.0f"));
    row ("late blocks", number (held.late, "%.0f"), number (aside.late, "%.0f"));
    row ("slowest block (us; budget 2667)", number (held.slowestBlockMicroseconds, "%.0f"), number (aside.slowestBlockMicroseconds, "%.0f"));
    row (("longest refill wait (ms; a half lasts " + number (playerPreload * 1000.0 / engineRate, "%.0f") + ")").c_str(),
         number (held.longestWaitMs, "%.1f"), number (aside.longestWaitMs, "%.1f"));
    std::printf ("blocks per run: %d\n", aside.blocks);

    if (keep.empty())
        fs::remove_all (folder);
    return 0;
}
