#pragma once
// Shared parts of the engine's fuzz targets. The engine reads files by path, so each
// input is written to a file in a private folder (on /dev/shm when it exists, so the
// file never reaches a disk) and the reader is given that path. After a load, every
// zone's data is read back the ways playback reads it, so that what a reader accepted
// is also read.

#include "../tests/engine/FileFixtures.h"
#include "KGroup.h"
#include "KInstrument.h"
#include "KZone.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzz
{
// A folder of this process's own, removed at exit.
struct Folder
{
    std::string path;
    Folder()
    {
        // libFuzzer may end without running destructors (time limit, crash), so
        // scripts/fuzz.sh names a folder it removes itself.
        const char* given = std::getenv ("HW_FUZZ_TMP");
        const std::string base = given != nullptr && *given != 0 ? given
                                 : std::filesystem::is_directory ("/dev/shm") ? "/dev/shm"
                                                                              : std::filesystem::temp_directory_path().string();
        path = base + "/hw-fuzz-XXXXXX";
        if (mkdtemp (path.data()) == nullptr)
            std::abort();
    }
    ~Folder()
    {
        std::error_code ignored;
        std::filesystem::remove_all (path, ignored);
    }
};

inline const std::string& folder()
{
    static const Folder own;
    return own.path;
}

inline std::string writeInput (const std::string& name, const uint8_t* data, size_t size)
{
    const std::string path = folder() + "/" + name;
    fixtures::writeFile (path, std::vector<uint8_t> (data, data + size));
    return path;
}

// Reads a zone's data as voices do: every frame in memory, a few streaming windows
// (start, middle, loop points, the end and past it) and a few direct reads.
inline void exerciseZone (KZone& zone)
{
    float left = 0.0f, right = 0.0f, sum = 0.0f;
    const int64_t inMemory = zone.dataFrameCount();
    for (int64_t i = -1; i <= inMemory; ++i)
    {
        zone.frameAt (i, left, right);
        sum += left + right;
    }
    if (zone.source == nullptr)
        return;

    const int64_t frames = zone.frameCount();
    const uint64_t starts[] = { 0, zone.record.sampleStart, (uint64_t) frames / 2, zone.record.loopStart,
                                zone.record.loopEnd, (uint64_t) std::max<int64_t> (0, frames - 1), (uint64_t) frames + 7 };
    const size_t window = (size_t) zone.preloadFrames * 2;
    if (zone.sixteenBit)
    {
        std::vector<int16_t> buffer (window);
        for (uint64_t start : starts)
            zone.readStream (start, buffer.data());
        std::vector<int16_t> direct (64 * 2);
        for (uint64_t start : starts)
        {
            zone.source->reopen();
            zone.source->seek ((int64_t) std::min<uint64_t> (start, INT64_MAX / 2));
            zone.readFrames (direct.data(), 64, 0);
            zone.source->close();
        }
        for (int16_t s : buffer)
            sum += s;
    }
    else
    {
        std::vector<float> buffer (window);
        for (uint64_t start : starts)
            zone.readStream (start, buffer.data());
        std::vector<float> direct (64 * 2);
        for (uint64_t start : starts)
        {
            zone.source->reopen();
            zone.source->seek ((int64_t) std::min<uint64_t> (start, INT64_MAX / 2));
            zone.readFrames (direct.data(), 64, 0);
            zone.source->close();
        }
        for (float s : buffer)
            sum += s;
    }
    // Keeps the reads from being optimised away.
    volatile float sink = sum;
    (void) sink;
}

// One instrument for the whole process: building one (its voices and the effect
// chain's delay lines) costs far more than reading a small file. A load clears the
// groups and the file but keeps record fields that a short file does not reach, so
// the record a new instrument starts with is put back before every input, which keeps
// each input's outcome independent of the ones before it.
inline KInstrument& freshInstrument()
{
    static KInstrument instrument;
    static const KInstrumentRecord pristine = instrument.record;
    instrument.setDelegate (nullptr);
    instrument.record = pristine;
    instrument.setDefaults();
    return instrument;
}

inline void exerciseInstrument (KInstrument& instrument)
{
    // Zones are read under the lock, as the engine thread reads them.
    std::lock_guard<std::mutex> lock (instrument.instrumentLock);
    for (auto& group : instrument.groups)
        for (auto& zone : group->zones)
            exerciseZone (*zone);
}

// Loads the instrument file at `path` into the fresh instrument with a delegate that
// finds no missing sample, then reads every zone that loaded.
inline void loadAndExercise (const std::string& path)
{
    fixtures::RecordingDelegate delegate;
    KInstrument& instrument = freshInstrument();
    instrument.setDelegate (&delegate);
    instrument.loadFromFile (path);
    exerciseInstrument (instrument);
    instrument.setDelegate (nullptr);
}
} // namespace fuzz
