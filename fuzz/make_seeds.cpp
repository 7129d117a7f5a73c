// Writes the seed corpora of the engine's fuzz targets, made with the project's own
// writers (tools/kse-writer) and test fixtures (tests/engine/FileFixtures.h):
//   make_seeds <folder>   → <folder>/wav, <folder>/kse, <folder>/kse_external
// The seeds are small, valid or nearly valid files covering each format variant the
// readers know, so the fuzzer starts from every branch instead of from "KSE " alone.
#include "../tests/engine/FileFixtures.h"
#include "KseWriter.h"
#include "WavWriter.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const std::string separator = "\n--HW-WAV--\n";

void save (const fs::path& folder, const std::string& name, const Bytes& bytes)
{
    fs::create_directories (folder);
    fixtures::writeFile ((folder / name).string(), bytes);
}

std::vector<float> tone (int frames, int channels)
{
    std::vector<float> v ((size_t) frames * (size_t) channels);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = 0.5f * std::sin ((float) i * 0.1f);
    return v;
}

std::vector<Bytes> wavSeeds()
{
    std::vector<Bytes> seeds;
    kse::WavExtras loops;
    kse::WavSampler sampler;
    sampler.midiUnityNote = 64;
    sampler.loops.push_back ({ 0, 0, 4, 20, 0, 0 });
    loops.sampler = sampler;
    loops.cuePoints = std::vector<kse::WavCuePoint> { { 1, 4, "data", 0, 0, 4 } };
    loops.instrument = kse::WavInstrument {};
    for (int bits : { 8, 16, 24, 32 })
        for (int channels : { 1, 2 })
        {
            seeds.push_back (kse::encodeWav (tone (24, channels), channels, 44100, { bits, false }));
            seeds.push_back (kse::encodeWav (tone (24, channels), channels, 48000, { bits, false }, loops));
        }
    seeds.push_back (kse::encodeWav (tone (16, 1), 1, 44100, { 32, true }));

    // Layouts only a chunk builder makes: data before fmt, an odd chunk without its
    // pad, a size past the end, an unknown chunk, a cut file.
    const auto fmt = kse::fmtPayload (1, 1, 44100, 16);
    const auto pcm = kse::pcmBytes (tone (9, 1), { 16, false });
    seeds.push_back (kse::RiffBuilder().chunk ("data", pcm).chunk ("fmt ", fmt).build());
    seeds.push_back (kse::RiffBuilder().chunk ("fmt ", fmt).chunk ("LIST", { 1, 2, 3 }, { std::nullopt, false }).chunk ("data", pcm).build());
    seeds.push_back (kse::RiffBuilder().chunk ("fmt ", fmt).chunk ("data", pcm, { 0x7FFFFFF0u, true }).build());
    seeds.push_back (fixtures::wavBytes ({ { "fmt ", fixtures::fmtPayload (2, 24) },
                                          { "smpl", fixtures::smplPayload (60, { { 2, 6 }, { 1, 3 } }) },
                                          { "data", fixtures::pcmPayload (24, { 1, -1, 1000, -1000, 70000, -70000, 5, 6 }) } }));
    auto cut = kse::encodeWav (tone (40, 2), 2, 44100, { 16, false }, loops);
    cut.resize (cut.size() - 37);
    seeds.push_back (cut);
    return seeds;
}

fixtures::KseSpec instrumentSpec (bool embedded, bool streaming, bool sixteenBit)
{
    fixtures::KseSpec plan;
    plan.embedded = embedded;
    plan.record = fixtures::smallRecord (streaming, sixteenBit, 64, 2);
    plan.ignored = { "one", "two" };
    plan.picture = { 0x89, 'P', 'N', 'G' };
    fixtures::GroupSpec first, second;
    first.name = "Sustain";
    first.record = fixtures::groupRecord (1);
    second.name = "Release";
    for (int z = 0; z < 3; ++z)
    {
        fixtures::ZoneSpec zone;
        zone.path = embedded ? "sample" + std::to_string (z % 2) + ".wav" : "s.wav";
        zone.record = fixtures::zoneRecord (z * 40, z * 40 + 39);
        zone.record.loopMode = z == 1 ? KLoopMode::Loop : KLoopMode::None;
        zone.record.loopStart = 3;
        zone.record.loopCrossfade = z == 2 ? 1 : 0;
        zone.block.format = sixteenBit ? 2 : 4;
        zone.block.channels = 1 + z % 2;
        for (int i = 0; i < 20 * zone.block.channels; ++i)
        {
            zone.block.int16Samples.push_back ((int16_t) (i * 1000));
            zone.block.floatSamples.push_back ((float) i / 40.0f);
        }
        (z == 2 ? second : first).zones.push_back (zone);
    }
    plan.groups = { first, second };
    return plan;
}

std::vector<Bytes> kseSeeds()
{
    std::vector<Bytes> seeds;
    for (int mode = 0; mode < 4; ++mode)
        seeds.push_back (fixtures::buildKse (instrumentSpec (true, (mode & 1) != 0, (mode & 2) != 0)));
    seeds.push_back (fixtures::buildKse (instrumentSpec (false, true, true)));

    // One from the instrument writer, with a float block.
    kse::KseInstrumentSpec plan;
    plan.embedded = true;
    plan.record = kse::defaultInstrumentRecord();
    plan.record.storedPreloadFrames = plan.record.preloadFrames = 64;
    plan.record.storedPolyphony = plan.record.polyphony = 2;
    plan.record.storedSixteenBit = plan.record.sixteenBit = 0;
    kse::GroupSpec group;
    group.record = kse::defaultGroupRecord();
    group.name = "Main";
    kse::ZoneSpec zone;
    zone.record = kse::defaultZoneRecord (12);
    zone.samplePath = "tone";
    zone.sample = kse::SampleData { tone (12, 2), 2, 44100 };
    group.zones = { zone, zone };
    plan.groups = { group };
    seeds.push_back (kse::encodeKse (plan));
    return seeds;
}

std::vector<Bytes> externalSeeds (const std::vector<Bytes>& wavs)
{
    std::vector<Bytes> seeds;
    for (int mode = 0; mode < 4; ++mode)
    {
        auto seed = fixtures::buildKse (instrumentSpec (false, (mode & 1) != 0, (mode & 2) != 0));
        seed.insert (seed.end(), separator.begin(), separator.end());
        const Bytes& wav = wavs[(size_t) (mode * 5) % wavs.size()];
        seed.insert (seed.end(), wav.begin(), wav.end());
        seeds.push_back (std::move (seed));
    }
    return seeds;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: make_seeds <folder>\n");
        return 2;
    }
    const fs::path root = argv[1];
    const auto wavs = wavSeeds();
    const auto saveAll = [&] (const std::string& target, const std::vector<Bytes>& seeds) {
        for (size_t i = 0; i < seeds.size(); ++i)
            save (root / target, "seed-" + std::to_string (i), seeds[i]);
    };
    saveAll ("wav", wavs);
    saveAll ("kse", kseSeeds());
    saveAll ("kse_external", externalSeeds (wavs));
    return 0;
}
