// An imported instrument, played by the engine, sounds exactly like the same
// instrument written by hand; the player's direct SFZ load gives the command's
// instrument, and its missing samples go through the missing-sample search.

#include "ImportTestSupport.h"
#include "Importer.h"
#include "KInstrument.h"
#include "KseWriter.h"

#include <mutex>

namespace hwimport::test
{

namespace
{
    // A MIDI message at an absolute frame of the render: type is the status byte (0x90 note on,
    // 0x80 note off, 0xB0 controller, 0xD0 channel pressure here).
    struct Event
    {
        int64_t at;
        uint8_t type, data1, data2;
    };

    // Renders in 128-frame blocks into one interleaved stereo buffer. Events must be sorted by
    // time: each is pushed just before the block containing it, with its offset inside that block,
    // so an event at 3000 goes into the block starting at 2944 with offset 56. The last block is
    // shortened to the frames left.
    std::vector<float> render (KInstrument& instrument, const std::vector<Event>& events, int64_t frames)
    {
        const int block = 128;
        std::vector<float> out ((size_t) frames * 2);
        std::vector<float> left (block), right (block);
        // The same two block buffers are reused every block; only their first n values are copied
        // out.
        float* channels[2] = { left.data(), right.data() };
        size_t next = 0;
        for (int64_t start = 0; start < frames; start += block)
        {
            const int n = (int) std::min<int64_t> (block, frames - start);
            while (next < events.size() && events[next].at < start + n)
            {
                const auto& e = events[next++];
                instrument.pushMidiEvent (e.type, 0, e.data1, e.data2, (int32_t) (e.at - start));
            }
            instrument.renderBlock (channels, 2, n);
            for (int i = 0; i < n; ++i)
            {
                out[(size_t) (2 * (start + i))] = left[(size_t) i];
                out[(size_t) (2 * (start + i) + 1)] = right[(size_t) i];
            }
        }
        return out;
    }

    // Both sides of each comparison are made the same way, so only the loaded file differs.
    std::unique_ptr<KInstrument> makeInstrument()
    {
        auto instrument = std::make_unique<KInstrument>();
        instrument->setSampleRate (44100.0f);
        return instrument;
    }

    // Notes on both key ranges of the set (60 and 40 in a.wav's 0-63, 70 in b.wav's 64-127),
    // overlapping, all released before 24000 frames; the note off at 40 also starts the release
    // group's key-40 zone.
    const std::vector<Event> phrase = {
        { 0, 0x90, 60, 100 }, { 3000, 0x90, 70, 80 }, { 5000, 0x90, 40, 127 }, { 9000, 0x80, 60, 0 },
        { 12000, 0x80, 70, 0 }, { 13000, 0x80, 40, 0 }, { 15000, 0x90, 48, 60 }, { 20000, 0x80, 48, 0 },
    };

    // Largest absolute sample; the tests require it above 0.05 because two silent renders would
    // also compare equal.
    double peak (const std::vector<float>& v)
    {
        double p = 0;
        for (float x : v)
            p = std::max (p, (double) std::abs (x));
        return p;
    }

    // a.wav: 4410 frames with a loop 1000 ... 3999; b.wav: 8000 frames, unity 72.
    void writeSamples (const ScratchDir& dir)
    {
        // handWritten gives this loop end of 3999 the value 4000, and the render test passes only
        // if the import lands on the same playback.
        writeWavFixture (dir / "samples/a.wav", 4410, 1, 16, 60, 1000, 3999);
        // Stereo and 24-bit; unity 72 is what pitch_keycenter=sample in the SFZ picks up.
        writeWavFixture (dir / "samples/b.wav", 8000, 2, 24, 72);
    }

    // The global envelope reaches every region, giving attackMs 10 and releaseMs 50 in
    // handWritten; default_path makes sample names relative to samples/.
    const char* sfzText =
        "<control> default_path=samples/\n"
        "<global> ampeg_attack=0.01 ampeg_release=0.05\n"
        "<group>\n"
        "<region> sample=a.wav lokey=0 hikey=63 pitch_keycenter=60 tune=12 volume=-3 pan=20\n"
        "<region> sample=b.wav lokey=64 hikey=127 pitch_keycenter=sample ampeg_sustain=50 ampeg_decay=0.1\n"
        "<group> trigger=release\n"
        "<region> sample=b.wav key=40 volume=-6\n";

    // The samples and sfzText written into `dir` and imported there as set.kse; its path.
    std::string importSet (const ScratchDir& dir)
    {
        writeSamples (dir);
        writeText (dir / "set.sfz", sfzText);
        ImportReport report;
        std::string error;
        Options options;
        options.output = dir.str ("set.kse");
        // EXPECT rather than ASSERT because this function returns a value; a failed import still
        // returns the path, and the caller's load then fails.
        EXPECT_TRUE (runImport (dir.str ("set.sfz"), options, report, error)) << error;
        return dir.str ("set.kse");
    }

    // The same instrument, written by hand with the writer.
    kse::KseInstrumentSpec handWritten()
    {
        kse::KseInstrumentSpec plan;
        plan.name = "set";
        plan.layoutXml = KInstrument::defaultLayoutXml();
        plan.record = kse::defaultInstrumentRecord();
        // Live and stored copies of each flag are set together so the written record agrees with
        // itself.
        plan.record.diskStreaming = plan.record.storedDiskStreaming = 0;
        plan.record.sixteenBit = plan.record.storedSixteenBit = 0;  // b.wav is 24-bit
        plan.record.polyphony = plan.record.storedPolyphony = 128;

        kse::GroupSpec main;
        main.name = "Main";
        main.record = kse::defaultGroupRecord();
        main.record.active = 1;
        // Paths are relative to the .kse in out/, so ../samples reaches the fixtures; each record
        // starts from the file's frame count.
        kse::ZoneSpec a { kse::defaultZoneRecord (4410), "../samples/a.wav" };
        a.record.keyLow = 0, a.record.keyHigh = 63, a.record.rootKey = 60;
        // SFZ pan=20 becomes 0.2, tune=12 is in cents, volume=-3 in dB.
        a.record.tuneCents = 12, a.record.volumeDb = -3, a.record.pan = 0.2f;
        a.record.loopMode = KLoopMode::Loop, a.record.loopStart = 1000, a.record.loopEnd = 4000;
        a.record.attackMs = 10, a.record.releaseMs = 50;
        kse::ZoneSpec b { kse::defaultZoneRecord (8000), "../samples/b.wav" };
        // Root 72 comes from b.wav's unity note, since the SFZ asks for the sample's own key
        // centre.
        b.record.keyLow = 64, b.record.keyHigh = 127, b.record.rootKey = 72;
        b.record.attackMs = 10, b.record.decayMs = 100, b.record.releaseMs = 50;
        // ampeg_sustain=50 is a percentage: 20 · log10(0.5) ≈ -6.02 dB.
        b.record.sustainDb = (float) (20.0 * std::log10 (0.5));
        main.zones = { a, b };

        kse::GroupSpec release;
        release.name = "Release";
        release.record = kse::defaultGroupRecord();
        release.record.releaseTrigger = 1;
        release.record.active = 1;
        kse::ZoneSpec r { kse::defaultZoneRecord (8000), "../samples/b.wav" };
        // key=40 sets low key, high key and root together.
        r.record.keyLow = r.record.keyHigh = r.record.rootKey = 40;
        r.record.volumeDb = -6, r.record.attackMs = 10, r.record.releaseMs = 50;
        release.zones = { r };
        plan.groups = { main, release };
        return plan;
    }

    // Answers every missing-sample question with replacement and records each path asked; snprintf
    // cuts the answer to size - 1 characters and always terminates it.
    struct FindingDelegate : KSEDelegate
    {
        std::string replacement;
        std::vector<std::string> asked;
        bool loadProgress (float, const std::string&, const std::string&) override { return true; }
        bool reservedQuery() override { return false; }
        void groupsChanged() override {}
        void locateMissingSample (const std::string& path, char* buffer, int size) override
        {
            asked.push_back (path);
            std::snprintf (buffer, (size_t) size, "%s", replacement.c_str());
        }
        void settingsChanged() override {}
        void reservedNotify() override {}
    };
}

TEST (ImportedRender, AnImportedInstrumentPlaysLikeTheSameInstrumentWrittenByHand)
{
    ScratchDir dir;
    writeSamples (dir);
    writeText (dir / "set.sfz", sfzText);

    ImportReport report;
    std::string error;
    Options options;
    options.output = dir.str ("out/set.kse");
    // Writing into out/ makes the importer refer to the samples from a subfolder, as handWritten's
    // ../samples does.
    ASSERT_TRUE (runImport (dir.str ("set.sfz"), options, report, error)) << error;
    std::string ignored;
    ASSERT_TRUE (kse::writeKse (handWritten(), dir.str ("out/hand.kse"), ignored)) << ignored;

    auto imported = makeInstrument();
    auto byHand = makeInstrument();
    ASSERT_TRUE (imported->loadFromFile (dir.str ("out/set.kse")));
    ASSERT_TRUE (byHand->loadFromFile (dir.str ("out/hand.kse")));
    ASSERT_EQ (imported->groupCount(), 2);
    const auto a = render (*imported, phrase, 24000);
    const auto b = render (*byHand, phrase, 24000);
    EXPECT_GT (peak (a), 0.05) << "the phrase sounds";
    ASSERT_EQ (a.size(), b.size());
    size_t differing = 0;
    // Exact float comparison: a cent of tuning or a fraction of a dB would show up here.
    for (size_t i = 0; i < a.size(); ++i)
        differing += a[i] != b[i];
    EXPECT_EQ (differing, 0u) << "sample for sample the same output";
}

// The library says what the modulation wheel and pressure do: the player's own LFO
// does not add a vibrato of its own to an imported instrument.
TEST (ImportedRender, TheModulationWheelMovesOnlyWhatTheLibrarySays)
{
    ScratchDir dir;
    const std::string set = importSet (dir);
    auto still = makeInstrument();
    auto wheel = makeInstrument();
    ASSERT_TRUE (still->loadFromFile (set));
    ASSERT_TRUE (wheel->loadFromFile (set));
    // (After the first block: a load's controller resets come first.)
    std::vector<Event> moved = phrase;
    // Inserted after the first event, the list stays sorted (0, 256, 256, 3000, ...); 256 starts
    // the third block.
    moved.insert (moved.begin() + 1, { { 256, 0xB0, 1, 127 }, { 256, 0xD0, 127, 0 } });
    const auto a = render (*still, phrase, 24000);
    const auto b = render (*wheel, moved, 24000);
    EXPECT_GT (peak (a), 0.05);
    // Equal vectors mean neither the wheel nor channel pressure changed a single sample.
    EXPECT_EQ (a, b);
}

TEST (ImportedRender, ThePlayerOpensAnSfzAsTheCommandImportsIt)
{
    ScratchDir dir;
    const std::string set = importSet (dir);
    auto fromFile = makeInstrument();
    auto direct = makeInstrument();
    ASSERT_TRUE (loadInstrumentOrSfz (*fromFile, set));
    ASSERT_TRUE (loadInstrumentOrSfz (*direct, dir.str ("set.sfz")));
    // A directly loaded SFZ takes the file's stem as its name.
    EXPECT_EQ (direct->name, "set");
    const auto a = render (*fromFile, phrase, 24000);
    const auto b = render (*direct, phrase, 24000);
    EXPECT_GT (peak (a), 0.05);
    EXPECT_EQ (a, b);
}

TEST (ImportedRender, ADirectlyLoadedSfzAsksForItsMissingSamples)
{
    ScratchDir dir;
    writeWavFixture (dir / "moved/a.wav", 4410);
    // A backslash path into a folder that does not exist; the path asked about shows it resolved
    // against the SFZ's folder with '/' as separator.
    writeText (dir / "lib/m.sfz", "<region> sample=gone\\a.wav key=60\n");
    auto instrument = makeInstrument();
    FindingDelegate delegate;
    delegate.replacement = dir.str ("moved/a.wav");
    instrument->setDelegate (&delegate);
    ASSERT_TRUE (loadInstrumentOrSfz (*instrument, dir.str ("lib/m.sfz")));
    ASSERT_EQ (delegate.asked.size(), 1u);
    EXPECT_EQ (delegate.asked[0], dir.str ("lib/gone/a.wav"));
    ASSERT_EQ (instrument->groupCount(), 1);
    ASSERT_EQ (instrument->groupAt (0)->zoneCount(), 1);
    // 4410 frames in the replacement give a last frame index of 4409.
    EXPECT_EQ (instrument->groupAt (0)->zoneAt (0)->record.sampleEnd, 4409u) << "clamped to the file found";
    // instrument, declared earlier, is destroyed after delegate, so the pointer is cleared before
    // delegate goes away.
    instrument->setDelegate (nullptr);

    // An SFZ the importer refuses fails like an unreadable instrument file.
    writeText (dir / "lib/bad.sfz", "not an instrument\n");
    // The same instrument is reused after a successful load.
    EXPECT_FALSE (loadInstrumentOrSfz (*instrument, dir.str ("lib/bad.sfz")));
}

} // namespace hwimport::test
