// SoundFont 2 presets → instruments, on small files the test writes: global zones,
// preset ranges narrowing the instrument's, additive preset generators, stereo
// pairs, loops, units; and malformed files refused or reduced with a clear message.

#include "ImportTestSupport.h"
#include "Importer.h"
#include "Sf2Builder.h"
#include "Sf2Import.h"

namespace hwimport::test
{

namespace
{
    using B = Sf2Build;

    // A sawtooth: i % 200 runs 0 to 199, so scale 100 gives -10000 up to 9900; a negative scale
    // flips it.
    std::vector<int16_t> ramp (int n, int scale)
    {
        std::vector<int16_t> v ((size_t) n);
        for (int i = 0; i < n; ++i)
            v[(size_t) i] = (int16_t) ((i % 200) * scale - 100 * scale);
        return v;
    }

    // Samples: 0 "Mono" (1000 points, loop 100 ... 900, pitch 62, correction -5),
    // 1 "Left" and 2 "Right" (a linked pair, 800 and 790 points), 3 "Orphan" (a left
    // sample linked to a sample that does not link back).
    // Instrument 0: global zone (attack -1200 tc, attenuation 60 cB, loop), a mono zone
    // on keys 0-59 (root 57, +1 semitone, -10 cents) and the pair on 60-127 panned hard.
    // Instrument 1: a fixed-pitch drum with exclusive class 3 and two modulators (the
    // format's velocity → attenuation), and the orphan.
    // Preset 0:0 "Piano": global zone with key range 40-100; one zone on instrument 0
    // adding 20 cB and 5 cents. Preset 128:0 "Kit": one zone on instrument 1 with a
    // reverb send.
    Sf2Build fixtureFont()
    {
        Sf2Build f;
        // Samples are indexed in vector order, so Left's link 2 and Right's link 1 point at each
        // other.
        B::Sample mono { "Mono", ramp (1000, 100) };
        mono.loopStart = 100, mono.loopEnd = 900, mono.pitch = 62, mono.correction = -5;
        B::Sample left { "Left", ramp (800, 50) };
        left.type = 4, left.link = 2;
        B::Sample right { "Right", ramp (790, -50) };
        right.type = 2, right.link = 1;
        B::Sample orphan { "Orphan", ramp (500, 10) };
        // Link 0 points at Mono, which does not link back.
        orphan.type = 4, orphan.link = 0;
        f.samples = { mono, left, right, orphan };

        B::Instrument piano { "Piano Inst" };
        // No sample generator, so this zone acts as the instrument's global zone; in the others
        // the last generator is the sample index (0, 1, 2).
        piano.zones.push_back ({ { B::gen (34, -1200), B::gen (48, 60), B::gen (54, 1) } });
        piano.zones.push_back ({ { B::range (43, 0, 59), B::gen (58, 57), B::gen (51, 1), B::gen (52, -10), B::gen (53, 0) } });
        piano.zones.push_back ({ { B::range (43, 60, 127), B::gen (17, -500), B::gen (54, 0), B::gen (53, 1) } });
        piano.zones.push_back ({ { B::range (43, 60, 127), B::gen (17, 500), B::gen (54, 0), B::gen (53, 2) } });
        B::Instrument kit { "Kit Inst" };
        B::Zone drum { { B::range (43, 36, 36), B::gen (57, 3), B::gen (56, 0), B::gen (53, 0) } };
        drum.modulators = 2;
        kit.zones.push_back (drum);
        kit.zones.push_back ({ { B::range (43, 38, 38), B::gen (53, 3) } });
        f.instruments = { piano, kit };

        B::Preset p { "Piano", 0, 0 };
        p.zones.push_back ({ { B::range (43, 40, 100) } });
        // The last generator is the instrument index; the malformed cases replace it to point past
        // the table.
        p.zones.push_back ({ { B::gen (48, 20), B::gen (52, 5), B::gen (41, 0) } });
        B::Preset k { "Kit", 0, 128 };
        k.zones.push_back ({ { B::gen (16, 200), B::gen (41, 1) } });
        // Kit is stored first, so table position differs from bank:program and findPreset must
        // search by them.
        f.presets = { k, p };
        return f;
    }

    // With embed set the tests read sample data from each zone; without it they check the files
    // named under Samples/.
    bool build (const Sf2Build& font, int bank, int program, ImportedInstrument& imported, Warnings& warnings,
                std::string& error, bool embed = false)
    {
        Sf2Importer importer;
        if (! importer.openBytes (font.build(), "test.sf2", error))
            return false;
        const int index = importer.findPreset (bank, program);
        if (index < 0)
        {
            error = "no preset";
            return false;
        }
        Options options;
        options.embed = embed;
        return importer.buildPreset (index, options, imported, warnings, error);
    }
}

TEST (Sf2Import, PresetRangesGlobalZonesAdditiveGeneratorsAndStereoPairs)
{
    ImportedInstrument imported;
    Warnings warnings;
    std::string error;
    // Embedded, so the frames can be compared with ramp's points.
    ASSERT_TRUE (build (fixtureFont(), 0, 0, imported, warnings, error, true)) << error;
    const auto& plan = imported.plan;
    EXPECT_EQ (plan.name, "Piano");
    EXPECT_NE (plan.extraText.find ("bank:program 0:0"), std::string::npos);
    EXPECT_EQ (plan.record.interpolation, KInterpolation::Mid) << "full-bandwidth samples take the 4-point cubic";
    ASSERT_EQ (plan.groups.size(), 1u);
    EXPECT_FLOAT_EQ (plan.groups[0].record.volumeDb, sf2PresetVolumeDb) << "the players' headroom";
    const auto& zones = plan.groups[0].zones;
    ASSERT_EQ (zones.size(), 2u) << "the mono zone and one stereo zone for the pair";

    const auto& m = zones[0].record;
    EXPECT_EQ (m.keyLow, 40) << "the preset's global range narrows the instrument zone's 0-59";
    EXPECT_EQ (m.keyHigh, 59);
    EXPECT_EQ (m.rootKey, 57) << "overridingRootKey wins over the sample's pitch";
    EXPECT_FLOAT_EQ (m.tuneCents, 100 - 10 + 5 - 5) << "coarse + fine + preset fine + the sample's correction";
    // 60 + 20 = 80 cB is 8 dB, times 0.4 gives -3.2 dB, plus 1.505 dB: about -1.695 dB.
    EXPECT_NEAR (m.volumeDb, -0.4f * 8.0f + 0.5f * 3.0103f, 1.0e-4)
        << "60 cB from the instrument's global zone + 20 cB from the preset, scaled by 0.4 as players do, and the unresonant "
           "filter's 1.5 dB";
    // -1200 timecents is 2^(-1200/1200) s = 0.5 s.
    EXPECT_NEAR (m.attackMs, 500.0f, 0.01f) << "-1200 timecents from the global zone";
    EXPECT_EQ (m.loopMode, KLoopMode::Loop) << "sampleModes 1 from the global zone";
    EXPECT_EQ (m.loopStart, 100u);
    EXPECT_EQ (m.loopEnd, 900u) << "the format's loop end is already where playback jumps back";
    // The last point index of a 1000-point sample.
    EXPECT_EQ (m.sampleEnd, 999u);
    ASSERT_TRUE (zones[0].sample.has_value());
    EXPECT_EQ (zones[0].sample->channels, 1);
    EXPECT_EQ (zones[0].sample->frameCount(), 1000);
    // 16-bit points become floats by dividing by 32768.
    EXPECT_FLOAT_EQ (zones[0].sample->frames[5], ramp (1000, 100)[5] / 32768.0f);

    const auto& s = zones[1].record;
    EXPECT_EQ (s.keyLow, 60);
    EXPECT_EQ (s.keyHigh, 100);
    EXPECT_FLOAT_EQ (s.pan, 0.0f) << "hard left and hard right make a centred stereo zone";
    EXPECT_EQ (s.loopMode, KLoopMode::None) << "the zones' own sampleModes 0 override the global 1";
    EXPECT_EQ (s.rootKey, 60);
    ASSERT_TRUE (zones[1].sample.has_value());
    EXPECT_EQ (zones[1].sample->channels, 2);
    EXPECT_EQ (zones[1].sample->frameCount(), 790) << "the shorter twin's length";
    EXPECT_FLOAT_EQ (zones[1].sample->frames[2 * 7], ramp (800, 50)[7] / 32768.0f);
    EXPECT_FLOAT_EQ (zones[1].sample->frames[2 * 7 + 1], ramp (790, -50)[7] / 32768.0f);
    EXPECT_TRUE (warnings.empty()) << ::testing::PrintToString (warnings.lines());
}

TEST (Sf2Import, FixedPitchExclusiveClassAndReportedGenerators)
{
    ImportedInstrument imported;
    Warnings warnings;
    std::string error;
    // Not embedded, so zones name sample files instead of carrying data.
    ASSERT_TRUE (build (fixtureFont(), 128, 0, imported, warnings, error)) << error;
    const auto& zones = imported.plan.groups.at (0).zones;
    ASSERT_EQ (zones.size(), 2u);
    EXPECT_EQ (zones[0].record.fixedPitch, 1);
    EXPECT_EQ (zones[0].record.exclusiveGroup, 3);
    EXPECT_EQ (zones[0].samplePath, "Samples/Mono.wav");
    EXPECT_EQ (zones[1].samplePath, "Samples/Orphan.wav") << "a left sample without its twin plays as mono";
    EXPECT_EQ (imported.samples.size(), 2u);
    EXPECT_EQ (warnings.countStartingWith ("modulator not imported"), 0) << "the drum's modulators are the format's own";
    // Two lines for the kit's two zones, both under the one preset zone carrying the send.
    EXPECT_EQ (warnings.count ("generator reverbEffectsSend (effect send) not imported"), 2);
    EXPECT_EQ (warnings.count ("stereo sample whose twin is missing or unused, imported as mono"), 1);
}

TEST (Sf2Import, PairsWithBrokenLinksAreFoundByTheirZones)
{
    // Some fonts (FluidR3_GM among them) leave every sample link 0: a left and a right
    // sample of one length, played by zones of the same ranges, still make one stereo zone.
    Sf2Build font = fixtureFont();
    font.samples[1].link = font.samples[2].link = 0;
    // Left and right made the same length, so only the matching ranges can pair them.
    font.samples[2].points = ramp (800, -50);
    ImportedInstrument imported;
    Warnings warnings;
    std::string error;
    ASSERT_TRUE (build (font, 0, 0, imported, warnings, error, true)) << error;
    const auto& zones = imported.plan.groups.at (0).zones;
    ASSERT_EQ (zones.size(), 2u);
    ASSERT_TRUE (zones[1].sample.has_value());
    EXPECT_EQ (zones[1].sample->channels, 2);
    EXPECT_EQ (warnings.count ("stereo pair found by its zones' ranges (its sample link is broken)"), 1);

    // Of another length they stay two mono zones, each reported.
    font.samples[2].points = ramp (700, -50);
    // With 700 points the lengths differ, so no pair is made.
    ASSERT_TRUE (build (font, 0, 0, imported, warnings, error, true)) << error;
    EXPECT_EQ (imported.plan.groups.at (0).zones.size(), 3u);
    EXPECT_EQ (warnings.count ("stereo sample whose twin is missing or unused, imported as mono"), 2);
}

TEST (Sf2Import, StereoSidesWithSettingsOfTheirOwnStayTwoZones)
{
    // The right side filtered, the left not: players play each side with its own
    // settings, so one stereo zone with the left's would lose the right's filter.
    Sf2Build font = fixtureFont();
    // Inserted at the front so the sample index stays the zone's last generator.
    font.instruments[0].zones[3].gens.insert (font.instruments[0].zones[3].gens.begin(), B::gen (8, 6000));
    ImportedInstrument imported;
    Warnings warnings;
    std::string error;
    ASSERT_TRUE (build (font, 0, 0, imported, warnings, error, true)) << error;
    const auto& zones = imported.plan.groups.at (0).zones;
    ASSERT_EQ (zones.size(), 3u);
    ASSERT_TRUE (zones[1].sample.has_value() && zones[2].sample.has_value());
    EXPECT_EQ (zones[1].sample->channels, 1);
    EXPECT_EQ (zones[2].sample->channels, 1);
    EXPECT_FLOAT_EQ (zones[1].record.pan, -1.0f);
    EXPECT_FLOAT_EQ (zones[2].record.pan, 1.0f);
    // The expected ratio is 2^(-7500 / 1200) = 2^-6.25, about 0.0131.
    EXPECT_NEAR (zones[2].record.filterCutoffHz / zones[1].record.filterCutoffHz, std::exp2 ((6000.0 - 13500.0) / 1200.0), 1.0e-3)
        << "the right side keeps its own cutoff (6000 cents against the open 13500)";
    EXPECT_EQ (warnings.count ("stereo sample whose twin is missing or unused, imported as mono"), 0)
        << "sides set apart are imported as they are meant";
}

// font is applied before build, bytes after it; a null error means the import must succeed and log
// warning.
struct MalformedCase
{
    const char* what;
    std::function<void (Sf2Build&)> font;                     // changes to the description
    std::function<void (std::vector<uint8_t>&)> bytes;        // changes to the file
    const char* error;                                        // part of the message, or null: imports with warning
    const char* warning;
};

TEST (Sf2Import, MalformedFilesGiveAClearMessageOrLoseOnlyTheBrokenPart)
{
    // memcpy writes the size in the host's byte order, which matches the file's little-endian
    // field on little-endian machines; ASSERT_NE only returns from this lambda.
    auto setSize = [] (std::vector<uint8_t>& b, const char* id, uint32_t size) {
        const size_t at = findChunk (b, id);
        ASSERT_NE (at, std::string::npos) << id;
        std::memcpy (b.data() + at + 4, &size, 4);
    };
    const MalformedCase cases[] = {
        { "RIFF size past the end (a truncated file)", nullptr, [] (auto& b) { b.resize (b.size() - 100); }, "chunk RIFF: size", nullptr },
        { "a sub-chunk size past the end of its list", nullptr, [&] (auto& b) { setSize (b, "pbag", 0x7FFFFFF0); }, "chunk pdta/pbag: size", nullptr },
        { "a table that is not whole records", nullptr, [&] (auto& b) {
              // The last chunk of the list, one byte short: its pad byte keeps the walk in step.
              uint32_t size;
              std::memcpy (&size, b.data() + findChunk (b, "shdr") + 4, 4);
              setSize (b, "shdr", size - 1); },
          "chunk pdta/shdr: size", nullptr },
        { "a missing list", nullptr, [] (auto& b) { std::memcpy (b.data() + findChunk (b, "pdta"), "xdta", 4); }, "chunk pdta: missing", nullptr },
        { "not a SoundFont", nullptr, [] (auto& b) { std::memcpy (b.data() + 8, "WAVE", 4); }, "not a SoundFont 2 file", nullptr },
        { "an instrument index past the table", [] (Sf2Build& f) { f.presets[1].zones[1].gens.back() = B::gen (41, 7); }, nullptr,
          "pdta/pgen: instrument index 7 past the table", nullptr },
        { "a sample index past the table", [] (Sf2Build& f) { f.instruments[0].zones[1].gens.back() = B::gen (53, 40); }, nullptr,
          "pdta/igen: sample index 40 past the table", nullptr },
        { "bag indices running backwards", nullptr, [] (auto& b) {
              // +8 skips pbag's header; bytes 4 and 5 are the second bag's generator index, set to
              // 0xFFFF, below which the first bag's index then lies.
              const size_t at = findChunk (b, "pbag") + 8;
              b[at + 4] = 0xFF; b[at + 5] = 0xFF; },
          "out of order or past their tables", nullptr },
        { "sample points outside the sample data", [] (Sf2Build& f) { f.samples[0].endOverride = 99999999; }, nullptr, nullptr,
          "zones skipped: sample points outside the sample data" },
        { "a zero-length sample", [] (Sf2Build& f) { f.samples[0].endOverride = f.samples[0].startOverride = 0; }, nullptr, nullptr,
          "zones skipped: sample without frames" },
        { "a loop outside its sample", [] (Sf2Build& f) { f.samples[0].loopEnd = 5000; }, nullptr, nullptr,
          "loop outside its sample, imported without the loop" },
        { "a stereo twin that is missing", [] (Sf2Build& f) { f.samples[1].link = 60000; }, nullptr, nullptr,
          "stereo sample whose twin is missing or unused, imported as mono" },
        { "every zone broken", [] (Sf2Build& f) { for (auto& s : f.samples) s.endOverride = 99999999; }, nullptr,
          "has no zone that can be imported", nullptr },
    };
    for (const auto& c : cases)
    {
        Sf2Build font = fixtureFont();
        if (c.font)
            c.font (font);
        auto bytes = font.build();
        if (c.bytes)
            c.bytes (bytes);
        Sf2Importer importer;
        std::string error;
        bool ok = importer.openBytes (bytes, "bad.sf2", error);
        ImportedInstrument imported;
        Warnings warnings;
        if (ok)
            ok = importer.buildPreset (importer.findPreset (0, 0), Options {}, imported, warnings, error);
        if (c.error != nullptr)
        {
            EXPECT_FALSE (ok) << c.what;
            EXPECT_NE (error.find (c.error), std::string::npos) << c.what << ": " << error;
            // rfind at position 0 returns 0 only when the message begins with the file name.
            EXPECT_EQ (error.rfind ("bad.sf2", 0), 0u) << c.what << ": the message names the file: " << error;
        }
        else
        {
            EXPECT_TRUE (ok) << c.what << ": " << error;
            EXPECT_GE (warnings.count (c.warning), 1) << c.what << ": " << ::testing::PrintToString (warnings.lines());
        }
    }
}

// Every seventh length from 0; the cut never reaches the full size, so each prefix must be refused
// with a message.
TEST (Sf2Import, EveryTruncationIsRefusedOrReadWithinTheBytes)
{
    const auto whole = fixtureFont().build();
    for (size_t cut = 0; cut < whole.size(); cut += 7)
    {
        std::vector<uint8_t> bytes (whole.begin(), whole.begin() + (long) cut);
        Sf2Importer importer;
        std::string error;
        EXPECT_FALSE (importer.openBytes (bytes, "cut.sf2", error)) << cut;
        EXPECT_FALSE (error.empty());
    }
}

TEST (Sf2Import, TheCommandWritesOnePresetOrTheWholeLibrary)
{
    ScratchDir dir;
    std::string error;
    ASSERT_TRUE (kse::writeFileBytes (dir.str ("font.sf2"), fixtureFont().build(), error)) << error;

    ImportReport report;
    Options one;
    // Bank 128, program 0 is Kit, with its two zones.
    one.bank = 128, one.program = 0;
    one.output = dir.str ("kit.kse");
    ASSERT_TRUE (runImport (dir.str ("font.sf2"), one, report, error)) << error;
    ASSERT_EQ (report.made.size(), 1u);
    EXPECT_EQ (report.made[0].zones, 2u);
    EXPECT_TRUE (fs::exists (dir / "kit.kse"));
    // Sample files go into Samples/ beside the written instrument.
    EXPECT_TRUE (fs::exists (dir / "Samples/Mono.wav"));

    ImportReport library;
    Options all;
    all.allPresets = true;
    // For all presets output is a folder, and each preset becomes a file named after it.
    all.output = dir.str ("Library");
    ASSERT_TRUE (runImport (dir.str ("font.sf2"), all, library, error)) << error;
    ASSERT_EQ (library.made.size(), 2u);
    EXPECT_TRUE (fs::exists (dir / "Library/Piano.kse"));
    EXPECT_TRUE (fs::exists (dir / "Library/Kit.kse"));
    // A stereo pair's file is named after its left sample with " (stereo)".
    EXPECT_TRUE (fs::exists (dir / "Library/Samples/Left (stereo).wav"));

    Options missing;
    missing.bank = 5, missing.program = 5;
    missing.output = dir.str ("none.kse");
    ImportReport none;
    // A missing preset fails before anything is written.
    EXPECT_FALSE (runImport (dir.str ("font.sf2"), missing, none, error));
    EXPECT_NE (error.find ("no preset 5:5"), std::string::npos) << error;
    EXPECT_FALSE (fs::exists (dir / "none.kse"));
}

} // namespace hwimport::test
