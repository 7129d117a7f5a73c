// Cost of a realistic instrument played densely, through the plug-in's processor.
//
// The instrument is written by the project's own writer: 20 stereo 16-bit samples at
// 32 kHz, 12,000 to 60,000 frames each, loops of 20,000 frames (low notes) down to 290
// frames (high notes), attack 8 ms, decay toward -100 dB over about 4 s, release
// 1.2 s, one zone per sample over neighbouring keys, as WAV files beside it. It is
// written three times: samples in memory, streamed with the default preload, and
// streamed with a 4096-frame preload (the paced run).
//
// 1. Offline: the phrase (96 new one-second notes a second over the keyboard, about
//    200 voices sounding) is rendered at 48 kHz in 512-frame blocks through CKSH as a
//    non-realtime bounce (as tools/render does), once with the memory instrument and
//    once streamed. Printed per mode: CPU seconds of the process (the engine thread's
//    refills included) per second of audio, and ns per voice-sample, the voices
//    counted by the engine after every block. The two renders are compared.
// 2. Paced: 256 held notes of the 4096-preload streaming instrument rendered in
//    128-frame blocks paced to real time at 48 kHz for 10 s; printed: late blocks (a
//    block finished more than one block period after it was due), split into those
//    whose own render took longer than a period and those started late (the render
//    thread woke late or was still busy), with the render thread's wait on the run
//    queue and the machine's steal time over the run (time a virtual machine's CPU was
//    taken by the hypervisor, which no thread of the guest sees); for the blocks over
//    budget and the slowest block, how long the render thread actually ran (its CPU
//    time) against the time the block took on the clock; stale frame reads
//    (frames a voice met in a half the engine thread had not refilled in time), and
//    the engine thread's longest pause while refills were waiting (a half lasts about
//    110 ms here: a longer pause means the thread was not running, not that it was
//    slow).
//
// Options: --seconds=S (offline length, default 12), --paced-seconds=S (default 10,
// 0 skips), --realtime (the paced run's render thread takes real-time scheduling, as a
// host's audio thread has, when the system allows it; the engine thread keeps the
// priority the plug-in gives it), --only=memory|stream|paced, --keep=DIR (write the
// instruments and the phrase as a MIDI file into DIR and keep them),
// --interpolation=0|1|2 (default 2), --compare-avx2=ROUNDS (instead of the above: the
// offline renders alternately with the voices' SSE and AVX2 runs, ROUNDS times each,
// their cost and whether they are the same to the bit),
// --sf2=FILE (real material: the stereo piano samples of a sound font, e.g. Debian's
// /usr/share/sounds/sf2/FluidR3_GM.sf2, instead of the synthetic ones: every stereo
// pair whose name starts with --sf2-prefix, default "P200 Piano", with its loop and
// the root key its name gives, under the same envelopes).
// Under callgrind (see run.sh) use --only=... with a short --seconds: the program
// prints the voice-samples it rendered so that instructions can be divided by them.

#include "CKSH.h"
#include "EngineThread.h"
#include "RealisticMaterial.h"
#include "KseWriter.h"
#include "WavWriter.h"

#include <JuceHeader.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace realistic;

constexpr double engineRate = 48000.0;

// CPU time so far, in seconds, of the process (CLOCK_PROCESS_CPUTIME_ID) or of the
// calling thread (CLOCK_THREAD_CPUTIME_ID): the time it ran (a virtual machine's steal
// time is not counted where the kernel accounts it).
double cpuSeconds (clockid_t clock)
{
    timespec t {};
    clock_gettime (clock, &t);
    return (double) t.tv_sec + (double) t.tv_nsec * 1e-9;
}

struct Variant
{
    std::string file;
    bool streaming;
    int preload;
};

bool writeInstrument (const std::filesystem::path& folder, const Variant& variant, int interpolation, const std::vector<RealSample>& samples)
{
    kse::KseInstrumentSpec plan;
    plan.name = "Realistic " + variant.file;
    plan.record = kse::defaultInstrumentRecord();
    plan.record.diskStreaming = plan.record.storedDiskStreaming = variant.streaming ? 1 : 0;
    plan.record.preloadFrames = plan.record.storedPreloadFrames = variant.preload;
    plan.record.sixteenBit = plan.record.storedSixteenBit = 1;
    plan.record.polyphony = plan.record.storedPolyphony = 256;
    plan.record.interpolation = interpolation;
    kse::GroupSpec group;
    group.record = kse::defaultGroupRecord();
    group.name = "Piano";
    const int count = (int) samples.size();
    for (int k = 0; k < count; ++k)
    {
        const auto& sample = samples[(size_t) k];
        kse::ZoneSpec zone;
        const int64_t frames = (int64_t) sample.frames.size() / 2;
        auto& r = zone.record = kse::defaultZoneRecord (frames);
        r.rootKey = (int8_t) sample.rootKey;
        r.keyLow = k == 0 ? 0 : (samples[(size_t) k - 1].rootKey + sample.rootKey) / 2 + 1;
        r.keyHigh = k == count - 1 ? 127 : (sample.rootKey + samples[(size_t) k + 1].rootKey) / 2;
        if (sample.loopEnd > sample.loopStart && sample.loopStart >= 0 && sample.loopEnd < frames)
        {
            r.loopMode = KLoopMode::Loop;
            r.loopStart = (uint64_t) sample.loopStart;
            r.loopEnd = (uint64_t) sample.loopEnd;
        }
        r.attackMs = 8.0f;
        r.decayMs = 4000.0f;
        r.sustainDb = -100.0f;
        r.releaseMs = 1200.0f;
        zone.samplePath = "samples/p" + std::to_string (k) + ".wav";
        group.zones.push_back (zone);
    }
    plan.groups.push_back (group);
    std::string error;
    if (! kse::writeKse (plan, (folder / variant.file).string(), error))
    {
        std::fprintf (stderr, "cannot write %s: %s\n", variant.file.c_str(), error.c_str());
        return false;
    }
    return true;
}

bool writeSamples (const std::filesystem::path& folder, const std::vector<RealSample>& samples)
{
    std::filesystem::create_directories (folder / "samples");
    for (size_t k = 0; k < samples.size(); ++k)
    {
        std::string error;
        if (! kse::writeWav ((folder / "samples" / ("p" + std::to_string (k) + ".wav")).string(), samples[k].frames, 2,
                             samples[k].rate, kse::WavFormat {}, {}, error))
        {
            std::fprintf (stderr, "cannot write sample %zu: %s\n", k, error.c_str());
            return false;
        }
    }
    return true;
}

struct TimedMessage
{
    int64_t sample;
    juce::MidiMessage message;
};

// 96 new notes a second, each held one second, on keys 21 ... 108 in a fixed
// pseudo-random order, velocities 50 ... 119; the last notes end before `seconds`.
std::vector<TimedMessage> densePhrase (double seconds)
{
    std::vector<TimedMessage> events;
    uint32_t seed = 12345;
    const auto next = [&seed] { seed = seed * 1664525u + 1013904223u; return seed >> 8; };
    const int notes = (int) ((seconds - 1.2) * 96.0);
    for (int n = 0; n < notes; ++n)
    {
        const int64_t on = (int64_t) std::llround (n * engineRate / 96.0);
        const int key = 21 + (int) (next() % 88);
        const int velocity = 50 + (int) (next() % 70);
        events.push_back ({ on, juce::MidiMessage::noteOn (1, key, (juce::uint8) velocity) });
        events.push_back ({ on + (int64_t) engineRate, juce::MidiMessage::noteOff (1, key) });
    }
    std::stable_sort (events.begin(), events.end(), [] (const TimedMessage& a, const TimedMessage& b) { return a.sample < b.sample; });
    return events;
}

void writePhrase (const std::filesystem::path& file, const std::vector<TimedMessage>& events)
{
    juce::MidiMessageSequence track;
    track.addEvent (juce::MidiMessage::tempoMetaEvent (500000), 0.0); // 120 BPM, 960 ticks a quarter
    for (const auto& e : events)
    {
        auto m = e.message;
        m.setTimeStamp ((double) e.sample / engineRate * 1920.0);
        track.addEvent (m);
    }
    track.updateMatchedPairs();
    juce::MidiFile midi;
    midi.setTicksPerQuarterNote (960);
    midi.addTrack (track);
    juce::FileOutputStream out (juce::File (file.string()));
    if (out.openedOk())
    {
        out.setPosition (0);
        out.truncate();
        midi.writeTo (out);
    }
}

// Loads the instrument into a processor and prepares it as a host would, offline (a
// bounce) or in real time.
bool loadAndPrepare (CKSH& processor, const std::filesystem::path& file, int blockSize, bool offline)
{
    processor.setNonRealtime (offline);
    processor.chooseFolder = [] (const juce::String&, const juce::String&) { return juce::String(); };
    processor.showLoadFailure = [] (const juce::String&) {};
    processor.loadInstrument (-1, juce::String (file.string()), {}, false);
    if (! processor.waitForLoads (300000) || ! processor.loadSucceeded.load())
    {
        std::fprintf (stderr, "cannot load %s\n", file.string().c_str());
        return false;
    }
    processor.setRateAndBufferSizeDetails (engineRate, blockSize);
    processor.prepareToPlay (engineRate, blockSize);
    return true;
}

int activeVoices (CKSH& processor)
{
    int active = 0;
    for (auto* voice : processor.instrument.voicePool)
        active += voice->isActive() ? 1 : 0;
    return active;
}

// Whether a streaming voice waits for a refill it asked for.
bool refillsWaiting (CKSH& processor)
{
    if (processor.instrument.record.diskStreaming == 0)
        return false;
    for (auto* voice : processor.instrument.voicePool)
        if (voice->isActive() && static_cast<KDSVoice*> (voice)->hasOutstandingRequest())
            return true;
    return false;
}

struct OfflineResult
{
    double cpuSeconds = 0.0, wallSeconds = 0.0, audioSeconds = 0.0;
    double voiceSamples = 0.0;
    int mostVoices = 0;
    std::vector<float> audio;
};

bool renderOffline (const std::filesystem::path& instrumentFile, const std::vector<TimedMessage>& events, double seconds,
                    OfflineResult& result)
{
    constexpr int blockSize = 512;
    CKSH processor;
    if (! loadAndPrepare (processor, instrumentFile, blockSize, true))
        return false;
    const int channels = std::max (2, processor.getTotalNumOutputChannels());
    juce::AudioBuffer<float> buffer (channels, blockSize);
    juce::MidiBuffer midi;
    midi.ensureSize (4096);
    const auto total = (int64_t) (seconds * engineRate);
    result.audio.assign ((size_t) total * 2, 0.0f);
    size_t nextEvent = 0;

    const double cpuStart = cpuSeconds (CLOCK_PROCESS_CPUTIME_ID);
    const auto wallStart = std::chrono::steady_clock::now();
    for (int64_t start = 0; start < total; start += blockSize)
    {
        const int frames = (int) std::min<int64_t> (blockSize, total - start);
        buffer.setSize (channels, frames, false, false, true);
        midi.clear();
        while (nextEvent < events.size() && events[nextEvent].sample < start + frames)
        {
            const auto& e = events[nextEvent++];
            midi.addEvent (e.message, (int) std::max<int64_t> (0, e.sample - start));
        }
        {
            const juce::ScopedLock lock (processor.getCallbackLock());
            processor.processBlock (buffer, midi);
        }
        const int voices = activeVoices (processor);
        result.voiceSamples += (double) voices * frames;
        result.mostVoices = std::max (result.mostVoices, voices);
        for (int i = 0; i < frames; ++i)
        {
            result.audio[(size_t) (2 * (start + i))] = buffer.getSample (0, i);
            result.audio[(size_t) (2 * (start + i) + 1)] = buffer.getSample (1, i);
        }
    }
    result.cpuSeconds = cpuSeconds (CLOCK_PROCESS_CPUTIME_ID) - cpuStart;
    result.wallSeconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - wallStart).count();
    result.audioSeconds = (double) total / engineRate;
    processor.releaseResources();
    return true;
}

void printOffline (const char* mode, const OfflineResult& r)
{
    std::printf ("%-9s %5.1f s of audio: CPU %6.2f s (%.3f s per s of audio), wall %6.2f s, %.0f voice-samples "
                 "(mean %.0f voices, most %d): %.2f ns per voice-sample\n",
                 mode, r.audioSeconds, r.cpuSeconds, r.cpuSeconds / r.audioSeconds, r.wallSeconds, r.voiceSamples,
                 r.voiceSamples / (r.audioSeconds * engineRate), r.mostVoices, r.cpuSeconds * 1e9 / std::max (1.0, r.voiceSamples));
}

// Steal time of the whole machine so far, in ms: time a virtual machine's CPUs were
// runnable but the hypervisor ran something else (the "steal" column of /proc/stat's
// first line, in clock ticks). 0 where the kernel does not report it.
double stealMilliseconds()
{
    std::ifstream stat ("/proc/stat");
    std::string cpu;
    unsigned long long field[8] {};
    if (! (stat >> cpu) || cpu != "cpu")
        return 0.0;
    for (auto& f : field)
        if (! (stat >> f))
            return 0.0;
    return (double) field[7] * 1000.0 / (double) sysconf (_SC_CLK_TCK);
}

// How long this thread has waited on a run queue of this (guest) kernel, in ms: the
// second field of /proc/thread-self/schedstat. Time taken away by a hypervisor does
// not show here.
double runQueueWaitMilliseconds()
{
    std::ifstream schedstat ("/proc/thread-self/schedstat");
    unsigned long long running = 0, waiting = 0;
    if (! (schedstat >> running >> waiting))
        return 0.0;
    return (double) waiting / 1e6;
}

// Renders the phrase `rounds` times with the voices' SSE runs and as often with their
// AVX2 runs, alternating, and prints the cost of each, their ratio and whether every
// render came out the same to the bit.
bool compareAvx2 (const char* mode, const std::filesystem::path& instrumentFile, const std::vector<TimedMessage>& events,
                  double seconds, int rounds)
{
    if (! KVoice::avx2Runs())
    {
        std::printf ("%-9s no AVX2 on this processor (or switched off): nothing to compare\n", mode);
        return true;
    }
    double cpu[2] = {}, voiceSamples[2] = {}, lowestRatio = 1e9, highestRatio = 0.0;
    std::vector<float> reference;
    bool same = true;
    for (int round = 0; round < rounds; ++round)
    {
        double nsPerVoiceSample[2] = {};
        for (int wide = 0; wide < 2; ++wide)
        {
            KVoice::setAvx2Runs (wide == 1);
            OfflineResult result;
            const bool rendered = renderOffline (instrumentFile, events, seconds, result);
            KVoice::setAvx2Runs (true);
            if (! rendered)
                return false;
            cpu[wide] += result.cpuSeconds;
            voiceSamples[wide] += result.voiceSamples;
            nsPerVoiceSample[wide] = result.cpuSeconds * 1e9 / std::max (1.0, result.voiceSamples);
            if (reference.empty())
                reference = result.audio;
            else
                same = same && result.audio.size() == reference.size()
                       && std::memcmp (result.audio.data(), reference.data(), reference.size() * sizeof (float)) == 0;
        }
        lowestRatio = std::min (lowestRatio, nsPerVoiceSample[1] / nsPerVoiceSample[0]);
        highestRatio = std::max (highestRatio, nsPerVoiceSample[1] / nsPerVoiceSample[0]);
    }
    const double sse = cpu[0] * 1e9 / std::max (1.0, voiceSamples[0]), avx2 = cpu[1] * 1e9 / std::max (1.0, voiceSamples[1]);
    std::printf ("%-9s SSE runs %.2f ns, AVX2 runs %.2f ns per voice-sample (%d renders each, alternating): AVX2 / SSE %.3f "
                 "(per round %.3f ... %.3f); renders %s\n",
                 mode, sse, avx2, rounds, avx2 / sse, lowestRatio, highestRatio, same ? "identical to the bit" : "DIFFER");
    return same;
}

bool pacedRun (const std::filesystem::path& instrumentFile, double seconds, bool realtime)
{
    constexpr int blockSize = 128;
    constexpr int heldNotes = 256;
    CKSH processor;
    if (! loadAndPrepare (processor, instrumentFile, blockSize, false))
        return false;
    const int channels = std::max (2, processor.getTotalNumOutputChannels());
    juce::AudioBuffer<float> buffer (channels, blockSize);
    juce::MidiBuffer midi;
    // The processor (and with it the engine thread) exists already: only this thread,
    // which plays the host's audio thread, changes its scheduling.
    const char* scheduling = "normal priority";
    if (realtime)
    {
        sched_param parameters {};
        parameters.sched_priority = std::min (70, sched_get_priority_max (SCHED_FIFO));
        scheduling = pthread_setschedparam (pthread_self(), SCHED_FIFO, &parameters) == 0
                         ? "real-time (SCHED_FIFO) render thread"
                         : "normal priority (real-time scheduling refused)";
    }
    const int blocks = (int) (seconds * engineRate / blockSize);
    const auto period = std::chrono::microseconds ((int64_t) blockSize * 1000000 / (int64_t) engineRate);
    const double periodMicroseconds = (double) period.count();
    // A block is late when it is finished after its deadline, one block period after
    // it was due (the host's audio device plays it then). Its lateness comes either
    // from its own render taking longer than a period, or from the render thread
    // starting it late: not woken on time, or still busy with an earlier late block.
    int late = 0, lateByRender = 0, lateByStart = 0, mostVoices = 0, overBudget = 0;
    double worstMicroseconds = 0.0, worstStartMicroseconds = 0.0, renderOfWorstStart = 0.0;
    // Blocks over budget on the clock while the render thread ran for less than a
    // period: it was not running for the rest (preempted, or its CPU taken away).
    int overBudgetNotRunning = 0, slowestBlock = -1;
    double cpuOfSlowest = 0.0;
    // The engine thread's longest pause while refills were waiting: from the first
    // block after which a voice waits for a refill and the engine has made no pass
    // since, to the block after which it has. Longer than a half lasts, it leaves
    // stale reads however fast a refill is.
    long long lastPasses = processor.instrument.streamingPassCount();
    bool waiting = false;
    auto waitingSince = std::chrono::steady_clock::now();
    double longestWaitMs = 0.0;
    std::vector<double> blockMicroseconds;
    blockMicroseconds.reserve ((size_t) blocks);
    const double stealBefore = stealMilliseconds();
    const double queueBefore = runQueueWaitMilliseconds();
    const auto begin = std::chrono::steady_clock::now();
    for (int b = 0; b < blocks; ++b)
    {
        const auto due = begin + period * b;
        std::this_thread::sleep_until (due);
        midi.clear();
        // One new held note a block over the keyboard, until 256 sound.
        if (b < heldNotes)
            midi.addEvent (juce::MidiMessage::noteOn (1, 21 + (b * 37) % 88, (juce::uint8) 100), 0);
        const auto started = std::chrono::steady_clock::now();
        const double cpuBefore = cpuSeconds (CLOCK_THREAD_CPUTIME_ID);
        {
            const juce::ScopedLock lock (processor.getCallbackLock());
            processor.processBlock (buffer, midi);
        }
        const double ran = (cpuSeconds (CLOCK_THREAD_CPUTIME_ID) - cpuBefore) * 1e6;
        const auto finished = std::chrono::steady_clock::now();
        const double took = std::chrono::duration<double, std::micro> (finished - started).count();
        const double startedLate = std::chrono::duration<double, std::micro> (started - due).count();
        if (took > worstMicroseconds)
        {
            slowestBlock = b;
            cpuOfSlowest = ran;
        }
        worstMicroseconds = std::max (worstMicroseconds, took);
        overBudgetNotRunning += took > periodMicroseconds && ran <= periodMicroseconds ? 1 : 0;
        if (startedLate > worstStartMicroseconds)
        {
            worstStartMicroseconds = startedLate;
            renderOfWorstStart = took;
        }
        blockMicroseconds.push_back (took);
        overBudget += took > periodMicroseconds ? 1 : 0;
        if (finished > due + period)
        {
            ++late;
            ++(took > periodMicroseconds ? lateByRender : lateByStart);
        }
        mostVoices = std::max (mostVoices, activeVoices (processor));

        const auto now = std::chrono::steady_clock::now();
        const long long passes = processor.instrument.streamingPassCount();
        if (passes != lastPasses)
        {
            lastPasses = passes;
            waiting = false;
        }
        if (! waiting && refillsWaiting (processor))
        {
            waiting = true;
            waitingSince = now;
        }
        if (waiting)
            longestWaitMs = std::max (longestWaitMs, std::chrono::duration<double, std::milli> (now - waitingSince).count());
    }
    const double stolen = stealMilliseconds() - stealBefore;
    const double queued = runQueueWaitMilliseconds() - queueBefore;
    std::sort (blockMicroseconds.begin(), blockMicroseconds.end());
    const double median = blockMicroseconds.empty() ? 0.0 : blockMicroseconds[blockMicroseconds.size() / 2];
    const double high = blockMicroseconds.empty() ? 0.0 : blockMicroseconds[blockMicroseconds.size() * 999 / 1000];
    std::printf ("paced     %.1f s at %.0f Hz in %d-frame blocks, %s, engine thread %s, %d streaming voices (preload %d): "
                 "%d late blocks (%d by their own render, %d started late), stale frame reads %llu; "
                 "block render median %.0f us, 99.9%% %.0f us, slowest %.0f us of %.0f us (block %d, the render thread ran %.0f us of it), "
                 "%d blocks over budget (%d of them while the render thread ran less than a period); "
                 "latest start %.0f us after due (that block's render %.0f us); "
                 "render thread's run-queue wait %.1f ms, machine's steal time %.0f ms; "
                 "engine thread's longest pause with refills waiting %.1f ms\n",
                 seconds, engineRate, blockSize, scheduling,
                 kse::engine::hasStreamingPriority() ? "real-time (SCHED_FIFO 1)" : "at normal priority", mostVoices,
                 processor.instrument.record.preloadFrames, late, lateByRender, lateByStart,
                 (unsigned long long) processor.instrument.staleStreamReads(), median, high, worstMicroseconds,
                 periodMicroseconds, slowestBlock, cpuOfSlowest, overBudget, overBudgetNotRunning, worstStartMicroseconds, renderOfWorstStart, queued, stolen, longestWaitMs);
    processor.releaseResources();
    if (realtime)
    {
        sched_param parameters {};
        pthread_setschedparam (pthread_self(), SCHED_OTHER, &parameters);
    }
    return true;
}
} // namespace

int main (int argc, char** argv)
{
    double seconds = 12.0, pacedSeconds = 10.0;
    int interpolation = 2, avx2Rounds = 0;
    bool realtime = false;
    std::string only, keep, soundFont, prefix = "P200 Piano";
    for (int k = 1; k < argc; ++k)
    {
        const std::string arg = argv[k];
        if (arg.rfind ("--seconds=", 0) == 0)
            seconds = std::atof (arg.c_str() + 10);
        else if (arg.rfind ("--paced-seconds=", 0) == 0)
            pacedSeconds = std::atof (arg.c_str() + 16);
        else if (arg.rfind ("--only=", 0) == 0)
            only = arg.substr (7);
        else if (arg.rfind ("--keep=", 0) == 0)
            keep = arg.substr (7);
        else if (arg.rfind ("--sf2=", 0) == 0)
            soundFont = arg.substr (6);
        else if (arg.rfind ("--sf2-prefix=", 0) == 0)
            prefix = arg.substr (13);
        else if (arg.rfind ("--interpolation=", 0) == 0)
            interpolation = std::atoi (arg.c_str() + 16);
        else if (arg.rfind ("--compare-avx2=", 0) == 0)
            avx2Rounds = std::max (1, std::atoi (arg.c_str() + 15));
        else if (arg == "--realtime")
            realtime = true;
        else
        {
            std::fprintf (stderr, "usage: %s [--seconds=S] [--paced-seconds=S] [--realtime] [--only=memory|stream|paced] [--keep=DIR] "
                                  "[--interpolation=0|1|2] [--sf2=FILE [--sf2-prefix=TEXT]] [--compare-avx2=ROUNDS]\n", argv[0]);
            return 2;
        }
    }
    seconds = std::max (seconds, 2.0);

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    std::filesystem::path folder;
    if (keep.empty())
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "hw-realistic-XXXXXX").string();
        folder = mkdtemp (pattern.data());
    }
    else
        folder = std::filesystem::absolute (keep);
    std::filesystem::create_directories (folder);
    struct Cleanup
    {
        std::filesystem::path path;
        ~Cleanup()
        {
            if (! path.empty())
                std::filesystem::remove_all (path);
        }
    } cleanup { keep.empty() ? folder : std::filesystem::path() };

    const Variant memory { "memory.kse", false, 44100 }, stream { "stream.kse", true, 44100 }, paced { "stream4096.kse", true, 4096 };
    const auto samples = makeSamples (soundFont, prefix);
    if (samples.empty())
    {
        std::fprintf (stderr, "no stereo samples named \"%s...\" in %s\n", prefix.c_str(), soundFont.c_str());
        return 1;
    }
    if (! writeSamples (folder, samples) || ! writeInstrument (folder, memory, interpolation, samples)
        || ! writeInstrument (folder, stream, interpolation, samples) || ! writeInstrument (folder, paced, interpolation, samples))
        return 1;
    const auto events = densePhrase (seconds);
    if (! keep.empty())
        writePhrase (folder / "phrase.mid", events);

    int64_t shortestLoop = INT64_MAX, longestLoop = 0, shortest = INT64_MAX, longest = 0;
    for (const auto& sample : samples)
    {
        shortestLoop = std::min (shortestLoop, sample.loopEnd - sample.loopStart);
        longestLoop = std::max (longestLoop, sample.loopEnd - sample.loopStart);
        shortest = std::min (shortest, (int64_t) sample.frames.size() / 2);
        longest = std::max (longest, (int64_t) sample.frames.size() / 2);
    }
    std::printf ("%s instrument: %zu stereo 16-bit samples at %d Hz, %lld ... %lld frames, loops %lld ... %lld frames; "
                 "%zu notes in %.1f s, interpolation %d\n",
                 soundFont.empty() ? "synthetic" : soundFont.c_str(), samples.size(), samples.front().rate, (long long) shortest,
                 (long long) longest, (long long) shortestLoop, (long long) longestLoop, events.size() / 2, seconds, interpolation);
    if (avx2Rounds > 0)
    {
        bool same = true;
        if (only.empty() || only == "memory")
            same = compareAvx2 ("memory", folder / memory.file, events, seconds, avx2Rounds) && same;
        if (only.empty() || only == "stream")
            same = compareAvx2 ("streaming", folder / stream.file, events, seconds, avx2Rounds) && same;
        return same ? 0 : 1;
    }
    OfflineResult memoryResult, streamResult;
    bool haveMemory = false, haveStream = false;
    if (only.empty() || only == "memory")
    {
        if (! renderOffline (folder / memory.file, events, seconds, memoryResult))
            return 1;
        printOffline ("memory", memoryResult);
        haveMemory = true;
    }
    if (only.empty() || only == "stream")
    {
        if (! renderOffline (folder / stream.file, events, seconds, streamResult))
            return 1;
        printOffline ("streaming", streamResult);
        haveStream = true;
    }
    if (haveMemory && haveStream)
    {
        double worst = 0.0;
        size_t differing = 0;
        for (size_t i = 0; i < memoryResult.audio.size(); ++i)
        {
            const double d = std::abs ((double) memoryResult.audio[i] - streamResult.audio[i]);
            worst = std::max (worst, d);
            differing += d != 0.0 ? 1 : 0;
        }
        const double perVoiceMemory = memoryResult.cpuSeconds / std::max (1.0, memoryResult.voiceSamples);
        const double perVoiceStream = streamResult.cpuSeconds / std::max (1.0, streamResult.voiceSamples);
        std::printf ("streaming / memory: %.2f x per voice-sample; renders differ in %zu of %zu samples (largest %.3g)\n",
                     perVoiceStream / perVoiceMemory, differing, memoryResult.audio.size(), worst);
    }
    if ((only.empty() || only == "paced") && pacedSeconds > 0.0)
        if (! pacedRun (folder / paced.file, pacedSeconds, realtime))
            return 1;
    return 0;
}
