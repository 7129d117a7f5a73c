// Loads two instruments and prints how long the load takes compared with reading the
// same bytes with plain sequential reads, and the resident memory after the load:
//   (a) 1000 external WAV zones in streaming mode (each zone keeps only its preload);
//   (b) a memory-mode instrument of about 200 MB of 24-bit WAV data.
// Files are written into a temporary folder first and read once before measuring, so
// every figure is taken with the files in the page cache.
//
// Usage: loading_bench [zones for (a), default 1000] [megabytes for (b), default 200]

#include "FileFixtures.h"
#include "KInstrument.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <string>
#include <unistd.h>

using namespace fixtures;

namespace
{
double nowSeconds()
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

double residentMegabytes()
{
    std::ifstream statm ("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return (double) resident * (double) sysconf (_SC_PAGESIZE) / (1024.0 * 1024.0);
}

// Reads the first `bytes` bytes (all when negative) of each file with plain reads:
// into one reused 1 MiB buffer, or (`keep`) into a new buffer per file that is kept
// until all files are read, as a load must.
double plainRead (const std::vector<std::string>& files, long bytes, bool keep)
{
    static std::vector<char> reused (1 << 20);
    std::vector<std::unique_ptr<char[]>> kept;
    const double start = nowSeconds();
    size_t total = 0;
    for (const auto& path : files)
    {
        std::FILE* f = std::fopen (path.c_str(), "rb");
        std::fseek (f, 0, SEEK_END);
        const long size = std::ftell (f);
        std::fseek (f, 0, SEEK_SET);
        const long want = bytes < 0 ? size : std::min (bytes, size);
        if (keep)
        {
            kept.emplace_back (new char[(size_t) want]);
            total += std::fread (kept.back().get(), 1, (size_t) want, f);
        }
        else
            for (long left = want; left > 0;)
            {
                const size_t got = std::fread (reused.data(), 1, (size_t) std::min<long> (left, (long) reused.size()), f);
                if (got == 0)
                    break;
                total += got;
                left -= (long) got;
            }
        std::fclose (f);
    }
    const double seconds = nowSeconds() - start;
    if (total == 0 && ! files.empty())
        std::printf ("nothing read\n");
    return seconds;
}

std::vector<uint8_t> wavOf (int channels, int bits, int64_t frames, uint32_t seed)
{
    const int bytesPerSample = bits / 8;
    Bytes b;
    const auto fmt = fmtPayload (channels, bits);
    const uint32_t dataBytes = (uint32_t) (frames * channels * bytesPerSample);
    b.tag ("RIFF").u32 ((uint32_t) (4 + 8 + fmt.size() + 8 + dataBytes)).tag ("WAVE");
    b.tag ("fmt ").u32 ((uint32_t) fmt.size()).append (fmt);
    b.tag ("data").u32 (dataBytes);
    b.data.resize (b.size() + dataBytes);
    uint8_t* p = b.data.data() + b.size() - dataBytes;
    uint32_t x = seed;
    for (uint32_t i = 0; i < dataBytes; ++i)
    {
        x = x * 1664525u + 1013904223u;
        p[i] = (uint8_t) (x >> 24);
    }
    return b.data;
}

struct Result
{
    double firstLoadSeconds, loadSeconds, plainSeconds, plainKeptSeconds, residentBefore, residentAfter;
    size_t zoneBytes;
    int zones;
};

Result measure (const std::string& kse, const std::vector<std::string>& wavs, long bytesPerFile)
{
    plainRead (wavs, -1, false); // into the page cache
    double plain = 1e9, plainKept = 1e9, load = 1e9, firstLoad = 0, before = 0, after = 0;
    std::unique_ptr<KInstrument> instrument;
    // Best of three of each, as other programs share the machine.
    for (int round = 0; round < 3; ++round)
    {
        plain = std::min (plain, plainRead (wavs, bytesPerFile, false));
        plainKept = std::min (plainKept, plainRead (wavs, bytesPerFile, true));
        instrument.reset();
        malloc_trim (0); // give back what the plain reads and earlier loads freed
        const double residentWithout = residentMegabytes();
        instrument = std::make_unique<KInstrument>();
        const double start = nowSeconds();
        if (! instrument->loadFromFile (kse))
            std::printf ("load failed\n");
        const double seconds = nowSeconds() - start;
        load = std::min (load, seconds);
        if (round == 0)
        {
            // The first load fills memory the process never touched before.
            firstLoad = seconds;
            before = residentWithout;
            after = residentMegabytes();
        }
    }
    size_t bytes = 0;
    int zones = 0;
    for (int g = 0; g < instrument->groupCount(); ++g)
        for (int z = 0; z < instrument->groupAt (g)->zoneCount(); ++z)
        {
            bytes += instrument->groupAt (g)->zoneAt (z)->memoryBytes();
            ++zones;
        }
    return { firstLoad, load, plain, plainKept, before, after, bytes, zones };
}

void print (const char* title, const Result& r)
{
    std::printf ("%s\n", title);
    std::printf ("  zones loaded            %d\n", r.zones);
    std::printf ("  load                    %.1f ms first, %.1f ms best of three\n", r.firstLoadSeconds * 1000.0, r.loadSeconds * 1000.0);
    std::printf ("  plain sequential reads  %.1f ms into one reused buffer, %.1f ms into kept buffers\n",
                 r.plainSeconds * 1000.0, r.plainKeptSeconds * 1000.0);
    std::printf ("  best load / plain reads %.2f (reused buffer), %.2f (kept buffers)\n",
                 r.loadSeconds / r.plainSeconds, r.loadSeconds / r.plainKeptSeconds);
    std::printf ("  zone sample memory      %.1f MB\n", (double) r.zoneBytes / (1024.0 * 1024.0));
    std::printf ("  resident without / after the first load %.1f MB / %.1f MB (+%.1f MB, voices included)\n",
                 r.residentBefore, r.residentAfter, r.residentAfter - r.residentBefore);
}
} // namespace

int main (int argc, char** argv)
{
    const int zoneCount = argc > 1 ? std::atoi (argv[1]) : 1000;
    const int megabytes = argc > 2 ? std::atoi (argv[2]) : 200;
    TempDir dir;

    // (a) Streaming: 1000 stereo 16-bit WAVs of 1.5 s; the instrument preloads 1 s of each.
    {
        const int preload = 44100;
        const int64_t frames = 66150;
        KseSpec plan;
        plan.record = smallRecord (true, true, preload, 32);
        GroupSpec group;
        std::vector<std::string> wavs;
        for (int i = 0; i < zoneCount; ++i)
        {
            const std::string name = "s" + std::to_string (i) + ".wav";
            writeFile (dir.file (name), wavOf (2, 16, frames, (uint32_t) i));
            wavs.push_back (dir.file (name));
            group.zones.push_back ({ name, zoneRecord (i % 128, i % 128) });
        }
        plan.groups = { group };
        writeFile (dir.file ("streaming.kse"), buildKse (plan));
        const long header = 44;
        if (zoneCount > 0)
        print ("(a) streaming, external WAV zones (plain reads: header and preload of each file)",
               measure (dir.file ("streaming.kse"), wavs, header + (long) preload * 4));
        for (const auto& w : wavs)
            std::filesystem::remove (w);
    }

    // (b) Memory mode: 24-bit stereo WAVs of 2 MB each, about `megabytes` MB in all,
    // held as 16-bit samples (the default storage).
    {
        const int64_t frames = (2 << 20) / 6;
        const int files = megabytes / 2;
        KseSpec plan;
        plan.record = smallRecord (false, true, 44100, 32);
        GroupSpec group;
        std::vector<std::string> wavs;
        for (int i = 0; i < files; ++i)
        {
            const std::string name = "m" + std::to_string (i) + ".wav";
            writeFile (dir.file (name), wavOf (2, 24, frames, (uint32_t) i));
            wavs.push_back (dir.file (name));
            group.zones.push_back ({ name, zoneRecord (i % 128, i % 128) });
        }
        plan.groups = { group };
        writeFile (dir.file ("memory.kse"), buildKse (plan));
        print ("(b) memory mode, 24-bit WAV data held as 16-bit (plain reads: every whole file)",
               measure (dir.file ("memory.kse"), wavs, -1));

        plan.record = smallRecord (false, false, 44100, 32);
        writeFile (dir.file ("memory-float.kse"), buildKse (plan));
        print ("(b') the same held as floats", measure (dir.file ("memory-float.kse"), wavs, -1));
    }
    return 0;
}
