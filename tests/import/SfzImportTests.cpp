// SFZ texts → the groups and zones they must give, loops, envelopes and pitch, the
// warnings for what does not map, and the failures for text that is not SFZ.

#include "ImportTestSupport.h"
#include "SfzImport.h"
#include "SfzParser.h"

#include "SampleFiles.h"

#include <map>
#include <tuple>

namespace hwimport::test
{

namespace
{
    // A controller slot's target, controller, curve, low end and amount.
    void slotIs (const KControllerModulation& m, uint8_t target, int controller, int curve, int low, float amount)
    {
        // EXPECT rather than ASSERT, so a wrong target does not hide a wrong controller or amount,
        // and the caller's other checks still run. For crossfade slots the curve argument is a
        // KCrossfadeCurve value and the amount holds the fade's high end, as the crossfade cases
        // show with 127 and 100.
        EXPECT_EQ (m.target, target);
        EXPECT_EQ (m.controller, controller);
        EXPECT_EQ (m.curve, curve);
        EXPECT_EQ (m.low, low);
        EXPECT_FLOAT_EQ (m.amount, amount);
    }

    // a.wav: 1000 frames, no sampler chunk; b.wav: 2000 frames, unity 57, loop 100 ... 1499;
    // c.wav: 500 frames; sub/dir/d.wav: 300 frames.
    class SfzFixture : public ::testing::Test
    {
    protected:
        // Runs before every TEST_F, so each test starts from these four samples; tests that need
        // more, such as a stereo file or a name with spaces, write their own. After the frame
        // count, b.wav's arguments are the channel count (s.wav later passes 2), a 16, then its
        // unity note and inclusive loop points.
        void SetUp() override
        {
            // With 1000 frames the last frame index is 999. That is the sampleEnd the record tests
            // expect whenever no end opcode shortens the sample.
            writeWavFixture (dir / "a.wav", 1000);
            writeWavFixture (dir / "b.wav", 2000, 1, 16, 57, 100, 1499);
            writeWavFixture (dir / "c.wav", 500);
            // Nested under sub/dir so that default_path, backslash separators and lookups in
            // another letter case can be exercised.
            writeWavFixture (dir / "sub/dir/d.wav", 300);
        }

        // Writes the SFZ text into the scratch directory first, so relative sample paths and
        // #include names resolve beside it, then imports from that file. The name defaults to
        // test.sfz, which is why failure messages are matched against prefixes such as
        // test.sfz:1:. Returns the importer's result unchanged; when it is false, only error is
        // meaningful to the tests.
        bool import (const std::string& text, ImportedInstrument& imported, Warnings& warnings, std::string& error,
                     const std::string& name = "test.sfz")
        {
            // Overwrites any earlier text under the same name, so the cases of one test can all
            // reuse test.sfz.
            writeText (dir / name, text);
            SfzTarget target;
            target.outputPath = dir.str ("out/test.kse");
            return importSfz (dir.str (name), Options {}, target, imported, warnings, error);
        }

        // Warnings are dropped here; tests that care about them call import directly. A failed
        // import still yields a string, prefixed with error:, so a table loop's EXPECT_EQ shows
        // the importer's message beside the expected summary instead of stopping.
        std::string summaryOf (const std::string& text)
        {
            ImportedInstrument imported;
            Warnings warnings;
            std::string error;
            if (! import (text, imported, warnings, error))
                return "error: " + error;
            return summary (imported.plan);
        }

        // EXPECT rather than ASSERT for the counts, because googletest's ASSERT cannot be used in
        // a function that returns a reference. If the plan is empty, at() throws
        // std::out_of_range, which googletest reports as a failure of the test.
        const KZoneRecord& onlyZone (const ImportedInstrument& imported)
        {
            EXPECT_EQ (imported.plan.groups.size(), 1u);
            EXPECT_EQ (imported.plan.groups.at (0).zones.size(), 1u);
            return imported.plan.groups.at (0).zones.at (0).record;
        }

        // A text of one region, the warning it gives once (nullptr: none at all) and
        // what its zone must hold.
        struct ZoneCase
        {
            // Label printed with traces and failure messages.
            const char* what;
            const char* sfz;
            // Exact text of one warning line. It must be counted exactly once; nullptr instead
            // demands that no warning at all was given.
            const char* warning;
            std::function<void (const KZoneRecord&)> check;
        };
        // Each case is an independent import of test.sfz that overwrites the previous case's file.
        // Only the one named warning is counted, so a case that names a warning may also give
        // others without failing, while a nullptr case fails on any warning.
        void checkZones (std::initializer_list<ZoneCase> cases)
        {
            for (const auto& c : cases)
                withZone (c.what, c.sfz, [&c] (const KZoneRecord& r, const Warnings& warnings) {
                    if (c.warning != nullptr)
                        EXPECT_EQ (warnings.count (c.warning), 1) << ::testing::PrintToString (warnings.lines());
                    else
                        EXPECT_TRUE (warnings.empty()) << ::testing::PrintToString (warnings.lines());
                    // Runs even when the warning check failed, so one case reports every
                    // difference at once.
                    c.check (r);
                });
        }

        // Imports a text of one region and hands its zone and the warnings to `check`.
        void withZone (const char* what, const char* sfz, const std::function<void (const KZoneRecord&, const Warnings&)>& check)
        {
            // Fresh locals on each call, so warnings from an earlier case never leak into this
            // case's counts.
            ImportedInstrument imported;
            Warnings warnings;
            std::string error;
            // ASSERT inside this void helper returns only from withZone. A failed import ends this
            // case, and the caller's loop goes on to the next one.
            ASSERT_TRUE (import (sfz, imported, warnings, error)) << what << ": " << error;
            // Placed after the import so that every failure inside check, including onlyZone's
            // size checks, carries the case label.
            SCOPED_TRACE (what);
            check (onlyZone (imported), warnings);
        }

        // googletest builds a new fixture object for each TEST_F, so each test gets its own member
        // here. Within one test, all imports share it and overwrite test.sfz.
        ScratchDir dir;
    };
}

// One SFZ text and the whole summary of the plan it must give, compared as a single string.
struct MappingCase
{
    const char* what;
    const char* sfz;
    const char* expected;
};

// The summary lists groups separated by spaces as name{conditions}:zones. The braces hold what
// selects the group (always, ksN, ccN=lo-hi, chN), its gateN ranges, playN (1 with round robin, 3
// with random), release, outN, and on or off for whether it is active at start. Each zone reads
// [keyLow-keyHigh/velLow-velHigh rRoot file], with fixed, stopsN and byN added for fixed pitch and
// group/off_by.
TEST_F (SfzFixture, TextsGiveTheirGroupsAndZones)
{
    // Tracing the first case: <global> sets velocity 10 to 90, <master> raises hivel to 100, and
    // <group> key=c4 sets lokey, hikey and pitch_keycenter to 60, so a.wav gives [60-60/10-100
    // r60]. b.wav's own key=62 replaces all three, giving r62. In the second case, key=60 comes
    // after the group's lokey=10 and pitch_keycenter=50 and replaces them. Under the next group,
    // key=70, the region's lokey=65 and pitch_keycenter=72 override only those two, leaving hikey
    // at 70.
    const MappingCase cases[] = {
        { "inheritance: global, master, group, region; a later value wins",
          "<global> lovel=10 hivel=90\n<master> hivel=100\n<group> key=c4\n<region> sample=a.wav\n<region> sample=b.wav key=62\n",
          "Main{always,play0,on}:[60-60/10-100 r60 a.wav][62-62/10-100 r62 b.wav]" },
        { "key= against lokey/hikey/pitch_keycenter: the later one wins",
          "<group> pitch_keycenter=50 lokey=10\n<region> sample=a.wav key=60\n<group> key=70\n<region> sample=c.wav lokey=65 pitch_keycenter=72\n",
          "Main{always,play0,on}:[60-60/0-127 r60 a.wav][65-70/0-127 r72 c.wav]" },
        { "a new <group> forgets the previous group's opcodes, not the <global> ones",
          "<global> hivel=50\n<group> key=40\n<region> sample=a.wav\n<group>\n<region> sample=c.wav\n",
          "Main{always,play0,on}:[40-40/0-50 r40 a.wav][0-127/0-50 r60 c.wav]" },
        { "note names: sharps, flats, any case, octave -1; c4 = 60",
          "<region> sample=a.wav lokey=c#3 hikey=Db4 pitch_keycenter=F#2\n<region> sample=c.wav key=c-1\n<region> sample=c.wav lokey=B9 hikey=g9\n",
          "Main{always,play0,on}:[49-61/0-127 r42 a.wav][0-0/0-127 r0 c.wav][127-127/0-127 r60 c.wav]" },
        { "note_offset and octave_offset shift notes and names alike",
          "<control> octave_offset=1 note_offset=-2\n<region> sample=a.wav key=c3\n<region> sample=a.wav key=50\n",
          "Main{always,play0,on}:[58-58/0-127 r58 a.wav][60-60/0-127 r60 a.wav]" },
        { "pitch_keycenter=sample takes the file's unity note",
          "<region> sample=b.wav pitch_keycenter=sample\n",
          "Main{always,play0,on}:[0-127/0-127 r57 b.wav]" },
        { "keyswitches: one group per sw_last, sw_default starts active",
          "<global> sw_lokey=24 sw_hikey=26 sw_default=25\n<group> sw_last=24\n<region> sample=a.wav\n<group> sw_last=c#1\n<region> sample=b.wav\n",
          "Keyswitch C1{ks24,play0,off}:[0-127/0-127 r60 a.wav] Keyswitch C#1{ks25,play0,on}:[0-127/0-127 r60 b.wav]" },
        { "round robin: zones in sequence, the last position first (the group's pick moves on before it plays)",
          "<group> seq_length=3 key=60\n<region> sample=b.wav seq_position=2\n<region> sample=a.wav seq_position=1\n<region> sample=c.wav seq_position=3\n",
          "Round Robin 3{always,play1,on}:[60-60/0-127 r60 c.wav][60-60/0-127 r60 a.wav][60-60/0-127 r60 b.wav]" },
        { "round robin regions of one position that overlap (two microphones) sound together: a group each",
          "<group> seq_length=2 key=60\n<region> sample=a.wav\n<region> sample=b.wav seq_position=2\n"
          "<region> sample=c.wav\n<region> sample=c.wav seq_position=2\n<region> sample=b.wav seq_position=2 lovel=100\n",
          "Round Robin 2{always,play1,on}:[60-60/0-127 r60 b.wav][60-60/0-127 r60 a.wav] "
          "Round Robin 2 layer 2{always,play1,on}:[60-60/0-127 r60 c.wav][60-60/0-127 r60 c.wav] "
          "Round Robin 2 layer 3{always,play1,on}:[60-60/100-127 r60 b.wav]" },
        { "a keyswitch, and a controller as its gate; of two controllers, the lower the trigger and the other a gate, in "
          "either order; a channel range with a gate; five controllers: four gates",
          "<control> set_cc21=10\n<global> sw_lokey=30 sw_hikey=40 sw_default=36\n<region> sample=a.wav sw_last=36 locc20=1\n"
          "<region> sample=b.wav locc21=0 hicc21=63 locc20=1\n<region> sample=c.wav locc20=1 locc21=0 hicc21=63\n"
          "<region> sample=a.wav lochan=2 hichan=2 hicc64=63\n"
          "<region> sample=c.wav locc1=1 locc2=2 locc3=3 locc4=4 locc5=5 locc6=6\n",
          "Keyswitch C2, CC20 1-127{ks36,gate20=1-127,play0,on}:[0-127/0-127 r60 a.wav] "
          "CC20 1-127, CC21 0-63{cc20=1-127,gate21=0-63,play0,off}:[0-127/0-127 r60 b.wav][0-127/0-127 r60 c.wav] "
          "Channel 2, CC64 0-63{ch2,gate64=0-63,play0,off}:[0-127/0-127 r60 a.wav] "
          "CC1 1-127, CC2 2-127, CC3 3-127, CC4 4-127, CC5 5-127{cc1=1-127,gate2=2-127,gate3=3-127,gate4=4-127,gate5=5-127,play0,off}:"
          "[0-127/0-127 r60 c.wav]" },
        { "random choice: lorand/hirand make a Total Random group",
          "<region> sample=a.wav lorand=0 hirand=0.5\n<region> sample=c.wav lorand=0.5 hirand=1\n",
          "Random{always,play3,on}:[0-127/0-127 r60 a.wav][0-127/0-127 r60 c.wav]" },
        { "release triggers go into a group of their own",
          "<region> sample=a.wav\n<region> sample=c.wav trigger=release\n",
          "Main{always,play0,on}:[0-127/0-127 r60 a.wav] Release{always,play0,release,on}:[0-127/0-127 r60 c.wav]" },
        { "controller ranges: Controller groups, active by the set_cc value",
          "<control> set_cc64=127\n<region> sample=a.wav locc64=64 hicc64=127\n<region> sample=c.wav hicc64=63\n<region> sample=c.wav locc1=0 hicc1=127\n",
          "CC64 64-127{cc64=64-127,play0,on}:[0-127/0-127 r60 a.wav] CC64 0-63{cc64=0-63,play0,off}:[0-127/0-127 r60 c.wav] Main{always,play0,on}:[0-127/0-127 r60 c.wav]" },
        { "channel ranges: one Channel group per channel",
          "<region> sample=a.wav lochan=1 hichan=2\n<region> sample=c.wav\n",
          "Channel 1{ch1,play0,on}:[0-127/0-127 r60 a.wav] Channel 2{ch2,play0,off}:[0-127/0-127 r60 a.wav] Main{always,play0,on}:[0-127/0-127 r60 c.wav]" },
        { "group/off_by: one way, as written; a group nothing names stops nothing, a region without a group can be stopped",
          "<region> sample=a.wav group=1 off_by=1\n<region> sample=b.wav group=2 off_by=3\n<region> sample=c.wav group=3\n"
          "<region> sample=c.wav group=4\n<region> sample=a.wav off_by=3\n",
          "Main{always,play0,on}:[0-127/0-127 r60 a.wav stops1 by1][0-127/0-127 r60 b.wav by3][0-127/0-127 r60 c.wav stops3]"
          "[0-127/0-127 r60 c.wav][0-127/0-127 r60 a.wav by3]" },
        { "output goes to the group's aux bus",
          "<region> sample=a.wav output=3\n<region> sample=c.wav\n",
          "Aux 3{always,play0,out3,on}:[0-127/0-127 r60 a.wav] Main{always,play0,on}:[0-127/0-127 r60 c.wav]" },
        { "pitch_keytrack=0 is a fixed-pitch zone",
          "<region> sample=a.wav pitch_keytrack=0\n",
          "Main{always,play0,on}:[0-127/0-127 r60 a.wav fixed]" },
        { "default_path, backslashes, spaces around values, comments",
          "// a comment\n<control> default_path=sub\\dir\\ /* block\n comment */\n<region>   sample=d.wav   key=61 // end\n",
          "Main{always,play0,on}:[61-61/0-127 r61 d.wav]" },
        { "#define substitutes names in values",
          "#define $KEY 64\n#define $KEYS 70\n<region> sample=a.wav key=$KEY\n<region> sample=a.wav key=$KEYS\n",
          "Main{always,play0,on}:[64-64/0-127 r64 a.wav][70-70/0-127 r70 a.wav]" },
        { "several headers and opcodes on one line, values with spaces",
          "<group>lovel=1 <region>sample=sub/dir/d.wav hikey=10<region> sample=c.wav\n",
          "Main{always,play0,on}:[0-10/1-127 r60 d.wav][0-127/1-127 r60 c.wav]" },
    };
    // Note arithmetic from the cases: c#3 is 49, Db4 61, F#2 42, c-1 0 and g9 127, while B9, above
    // the range, ends at 127. With octave_offset=1 and note_offset=-2 every note moves by 10, so
    // c3 (48) becomes 58 and 50 becomes 60. Round robin with seq_length=3 lists positions 3, 1, 2.
    // #define $KEYS gives 70, not $KEY's value followed by S. EXPECT_EQ keeps looping after a
    // mismatch, so one run reports every failing text by its label.
    for (const auto& c : cases)
        EXPECT_EQ (summaryOf (c.sfz), c.expected) << c.what;
}

TEST_F (SfzFixture, SampleNamesWithSpaces)
{
    // Written only for this test, in a directory whose name also holds a space.
    writeWavFixture (dir / "My Samples/piano C4 soft.wav", 100);
    // The sample value runs through its spaces up to the next opcode name, and its backslash acts
    // as a directory separator. The summary shows only the file's name.
    EXPECT_EQ (summaryOf ("<region> sample=My Samples\\piano C4 soft.wav lokey=1 hikey=2\n"),
               "Main{always,play0,on}:[1-2/0-127 r60 piano C4 soft.wav]");
}

// Like MappingCase, but the expectation is a function given the single zone's record, for fields
// the summary does not show.
struct RecordCase
{
    const char* what;
    const char* sfz;
    std::function<void (const KZoneRecord&)> check;
};

TEST_F (SfzFixture, LoopsPointsPitchLevelAndEnvelope)
{
    // Loop ends in the record are one past the last looped frame: b.wav's inclusive end 1499
    // becomes 1500, loop_end=50 becomes 51, and loopend=299 becomes 300. The end opcode is kept as
    // written (end=800), and end=5000 is clamped to frame 999. tune=30 with transpose=-2 gives 30
    // - 200 = -170 cents; pan=-50 becomes -0.5.
    const RecordCase cases[] = {
        { "no loop in the file: none", "<region> sample=a.wav",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.loopMode, KLoopMode::None); EXPECT_EQ (r.sampleEnd, 999u); } },
        { "the file's own loop when none is given (its end is the last looped frame)", "<region> sample=b.wav",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.loopMode, KLoopMode::Loop); EXPECT_EQ (r.loopStart, 100u); EXPECT_EQ (r.loopEnd, 1500u); } },
        { "no_loop overrides the file's loop", "<region> sample=b.wav loop_mode=no_loop",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.loopMode, KLoopMode::None); } },
        { "loop_continuous with points", "<region> sample=a.wav loop_mode=loop_continuous loop_start=5 loop_end=50",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.loopMode, KLoopMode::Loop); EXPECT_EQ (r.loopStart, 5u); EXPECT_EQ (r.loopEnd, 51u); } },
        { "loop_sustain and the old spellings", "<region> sample=b.wav loopmode=loop_sustain loopstart=200 loopend=299",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.loopMode, KLoopMode::Loop); EXPECT_EQ (r.loopStart, 200u); EXPECT_EQ (r.loopEnd, 300u); } },
        { "loop_continuous without points loops the whole sample", "<region> sample=a.wav loop_mode=loop_continuous",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.loopMode, KLoopMode::Loop); EXPECT_EQ (r.loopStart, 0u); EXPECT_EQ (r.loopEnd, 999u); } },
        { "one_shot", "<region> sample=a.wav loop_mode=one_shot",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.loopMode, KLoopMode::OneShot); } },
        { "offset and end", "<region> sample=a.wav offset=10 end=800",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.sampleStart, 10u); EXPECT_EQ (r.sampleEnd, 800u); } },
        { "end past the sample is clamped", "<region> sample=a.wav end=5000",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.sampleEnd, 999u); } },
        { "tune and transpose in cents", "<region> sample=a.wav tune=30 transpose=-2",
          [] (const KZoneRecord& r) { EXPECT_FLOAT_EQ (r.tuneCents, -170.0f); } },
        { "volume and pan", "<region> sample=a.wav volume=-6.5 pan=-50",
          [] (const KZoneRecord& r) { EXPECT_FLOAT_EQ (r.volumeDb, -6.5f); EXPECT_FLOAT_EQ (r.pan, -0.5f); } },
        { "the headers' volumes add to the region's, amplitudes multiply",
          "<global> global_volume=-1 <master> master_volume=2.5 <group> group_volume=13.3 amplitude=50\n<region> sample=a.wav volume=-2",
          [] (const KZoneRecord& r) { EXPECT_NEAR (r.volumeDb, -1.0f + 2.5f + 13.3f - 2.0f - 6.0206f, 1e-4); } },
        { "a volume above the old +6 dB ceiling (quiet layers lifted), and the sum clamped at +48 dB",
          "<group> group_volume=20 <region> sample=a.wav volume=33.25",
          [] (const KZoneRecord& r) { EXPECT_FLOAT_EQ (r.volumeDb, 48.0f); } },
        { "a region's own volume of +36 dB", "<region> sample=a.wav volume=36",
          [] (const KZoneRecord& r) { EXPECT_FLOAT_EQ (r.volumeDb, 36.0f); } },
        { "amplitude 0 is silence", "<region> sample=a.wav amplitude=0",
          [] (const KZoneRecord& r) { EXPECT_FLOAT_EQ (r.volumeDb, -144.0f); } },
        { "envelope in seconds and percent", "<region> sample=a.wav ampeg_attack=0.5 ampeg_decay=1 ampeg_sustain=50 ampeg_release=1.2",
          [] (const KZoneRecord& r) {
              // Seconds become milliseconds (0.5 s is 500 ms). A sustain of 50 % becomes
              // 20·log10(0.5) ≈ -6.02 dB, compared with a tolerance because it is not an exact
              // float.
              EXPECT_FLOAT_EQ (r.attackMs, 500.0f);
              EXPECT_FLOAT_EQ (r.decayMs, 1000.0f);
              EXPECT_NEAR (r.sustainDb, -6.0206f, 1e-3);
              EXPECT_FLOAT_EQ (r.releaseMs, 1200.0f);
          } },
        { "SFZ's envelope defaults: full sustain, 1 ms release", "<region> sample=a.wav",
          [] (const KZoneRecord& r) { EXPECT_FLOAT_EQ (r.sustainDb, 0.0f); EXPECT_FLOAT_EQ (r.releaseMs, 1.0f); EXPECT_FLOAT_EQ (r.attackMs, 0.0f); } },
        { "amp_veltrack=0 ignores velocity", "<region> sample=a.wav amp_veltrack=0",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.ignoreVelocity, 1); } },
    };
    // Warnings are ignored here; each case checks only its record fields, and a failed import ends
    // just that case inside withZone.
    for (const auto& c : cases)
        withZone (c.what, c.sfz, [&c] (const KZoneRecord& r, const Warnings&) { c.check (r); });
}

// times is the exact count the named warning line must have. expected is the summary of what still
// imported, so both the warning and the regions kept around it are checked.
struct WarningCase
{
    const char* what;
    const char* sfz;
    const char* warning;
    int times;
    const char* expected; // the summary: what still imports
};

TEST_F (SfzFixture, WhatDoesNotMapIsCountedAndTheRestImports)
{
    // Counts are per line of warning text: eq1_gain on two regions gives one line counted 2, while
    // gone.wav named by two regions is reported once, by file name. lokey=-5 and pan=250 are
    // clamped too, but only the hikey line is counted. A value that is not a number leaves the
    // default, here hivel 127.
    const WarningCase cases[] = {
        { "unknown opcodes, one line with the count", "<region> sample=a.wav eq1_gain=3\n<region> sample=c.wav eq1_gain=2 eq1_freq=500\n",
          "opcode eq1_gain not supported", 2, "Main{always,play0,on}:[0-127/0-127 r60 a.wav][0-127/0-127 r60 c.wav]" },
        { "unknown headers: their opcodes are skipped", "<effect> type=lofi\n<region> sample=a.wav\n",
          "header <effect> not supported, its opcodes are skipped", 1, "Main{always,play0,on}:[0-127/0-127 r60 a.wav]" },
        { "values out of range are clamped", "<region> sample=a.wav lokey=-5 hikey=300 pan=250\n",
          "opcode hikey out of range, clamped", 1, "Main{always,play0,on}:[0-127/0-127 r60 a.wav]" },
        { "values that are not numbers are ignored", "<region> sample=a.wav hivel=loud\n",
          "opcode hivel with a value that is not a number ignored", 1, "Main{always,play0,on}:[0-127/0-127 r60 a.wav]" },
        { "a missing sample skips its regions, the rest imports", "<region> sample=gone.wav key=1\n<region> sample=gone.wav key=2\n<region> sample=a.wav\n",
          "sample not found, its regions skipped: gone.wav", 1, "Main{always,play0,on}:[0-127/0-127 r60 a.wav]" },
        { "generated sources other than SFZ's own are skipped", "<region> sample=*pulse\n<region> sample=a.wav\n",
          "generated sample *pulse not known, its regions skipped", 1, "Main{always,play0,on}:[0-127/0-127 r60 a.wav]" },
        { "a region without a sample", "<region> key=60\n<region> sample=a.wav\n",
          "region without a sample skipped", 1, "Main{always,play0,on}:[0-127/0-127 r60 a.wav]" },
        { "unknown trigger kinds are played as an attack", "<region> sample=a.wav trigger=release_key\n",
          "trigger=release_key not supported, imported as trigger=attack", 1, "Main{always,play0,on}:[0-127/0-127 r60 a.wav]" },
        { "stray words after the first header", "<region> sample=a.wav\nhello\n",
          "text that is neither a header nor an opcode ignored", 1, "Main{always,play0,on}:[0-127/0-127 r60 a.wav]" },
    };
    for (const auto& c : cases)
    {
        ImportedInstrument imported;
        Warnings warnings;
        std::string error;
        // ASSERT in the test body stops the whole test at the first text that fails to import,
        // unlike withZone's return from a single case.
        ASSERT_TRUE (import (c.sfz, imported, warnings, error)) << c.what << ": " << error;
        // Printing all warning lines shows what was given instead when the count is wrong.
        EXPECT_EQ (warnings.count (c.warning), c.times) << c.what << "; warnings: " << ::testing::PrintToString (warnings.lines());
        EXPECT_EQ (summary (imported.plan), c.expected) << c.what;
    }
}

// text is a std::string rather than const char*, so the binary case can carry embedded NUL bytes;
// the constructor taking a length of twelve keeps them.
struct FailureCase
{
    const char* what;
    std::string text;
    const char* messagePart;
};

TEST_F (SfzFixture, TextThatIsNotSfzFailsNamingFileAndLine)
{
    const FailureCase cases[] = {
        { "prose", "Dear user,\nthis is a letter.\n", "test.sfz:1: not an SFZ file" },
        { "prose after blank lines and comments, and no SFZ after it", "\n// header\n\nplain words here\n", "test.sfz:4: not an SFZ file" },
        { "binary bytes", std::string ("RIFF\0\0\0\0WAVE", 12), "not an SFZ file (it holds binary data)" },
        { "no region", "<group> key=60\n", "no <region> in the file" },
        { "nothing at all", "", "no <region> in the file" },
        { "every region unusable", "<region> sample=gone.wav\n", "no region could be imported" },
        { "an #include that is not there", "<region> sample=a.wav\n#include \"nowhere.sfz\"\n", "test.sfz:2: #include file not found" },
        { "an #include without quotes", "#include nowhere.sfz\n", "test.sfz:1: #include needs a file name in double quotes" },
        { "an unterminated header", "<region sample=a.wav\n", "test.sfz:1: not an SFZ file" },
    };
    for (const auto& c : cases)
    {
        ImportedInstrument imported;
        Warnings warnings;
        std::string error;
        // EXPECT_FALSE rather than ASSERT, so the message check below still runs and every case is
        // tried.
        EXPECT_FALSE (import (c.text, imported, warnings, error)) << c.what;
        // Only a substring of the message is required; on a mismatch, the label and the full
        // message are printed.
        EXPECT_NE (error.find (c.messagePart), std::string::npos) << c.what << ": " << error;
    }
}

TEST_F (SfzFixture, IncludesAreRelativeToTheirFileAndCyclesAndDepthFail)
{
    // keys.sfz includes more.sfz by a bare name, which must be found beside keys.sfz in parts/,
    // not beside test.sfz.
    writeText (dir / "parts/keys.sfz", "<region> sample=a.wav key=60\n#include \"more.sfz\"\n");
    writeText (dir / "parts/more.sfz", "<region> sample=c.wav key=61\n");
    // Included regions take their place in text order: a.wav and c.wav from the includes come
    // before b.wav, which is written after the #include line.
    EXPECT_EQ (summaryOf ("#include \"parts/keys.sfz\"\n<region> sample=b.wav key=62\n"),
               "Main{always,play0,on}:[60-60/0-127 r60 a.wav][61-61/0-127 r61 c.wav][62-62/0-127 r62 b.wav]");

    writeText (dir / "loop1.sfz", "<region> sample=a.wav\n#include \"loop2.sfz\"\n");
    writeText (dir / "loop2.sfz", "#include \"loop1.sfz\"\n");
    {
        ImportedInstrument imported;
        Warnings warnings;
        std::string error;
        EXPECT_FALSE (import ("#include \"loop1.sfz\"\n", imported, warnings, error));
        EXPECT_NE (error.find ("loop2.sfz:1: #include cycle"), std::string::npos) << error;
    }
    // A chain of 20 distinct files, deeper than the limit.
    for (int i = 0; i < 20; ++i)
        writeText (dir / ("deep" + std::to_string (i) + ".sfz"), "#include \"deep" + std::to_string (i + 1) + ".sfz\"\n");
    // deep0 through deep19 each include the next, and only deep20 holds a region. The chain from
    // test.sfz is therefore 21 files, past the 16-level limit, and the import must fail rather
    // than reach the region.
    writeText (dir / "deep20.sfz", "<region> sample=a.wav\n");
    {
        ImportedInstrument imported;
        Warnings warnings;
        std::string error;
        EXPECT_FALSE (import ("#include \"deep0.sfz\"\n", imported, warnings, error));
        EXPECT_NE (error.find ("nested more than 16 levels"), std::string::npos) << error;
    }
}

// The preprocessor and reader as real libraries use them: directives after headers
// and opcodes, several on one line, $NAMEs in include paths, stray text, sample names
// in another letter case.
TEST_F (SfzFixture, DirectivesAnywhereOnALineAndForgivingText)
{
    // Included files need not end in .sfz. lo.txt uses $LO without defining it, so it depends on
    // the including text having defined $LO first.
    writeText (dir / "parts/r.txt", "<region> sample=a.wav\n");
    writeText (dir / "parts/lo.txt", "<region> sample=c.wav lovel=$LO\n");
    // In the two-define case, $LO's value ends before the second #define, giving velocities 10 to
    // 31. In the redefinition case, directives run left to right: $F is r for the first include,
    // then lo, with $LO=5, for the second, giving a.wav and then c.wav from velocity 5 up. locc$N
    // becomes locc64. SUB\Dir\D.WAV resolves to sub/dir/d.wav.
    const MappingCase cases[] = {
        { "#define after a header on the same line, then opcodes using it",
          "<region> #define $KEY 61 sample=a.wav key=$KEY\n",
          "Main{always,play0,on}:[61-61/0-127 r61 a.wav]" },
        { "two #defines on one line: the first does not swallow the second",
          "#define $LO 10   #define $HI 31\n<region> sample=a.wav lovel=$LO hivel=$HI\n",
          "Main{always,play0,on}:[0-127/10-31 r60 a.wav]" },
        { "#include after a header and an opcode on the same line",
          "<group> key=62 #include \"parts/r.txt\"\n",
          "Main{always,play0,on}:[62-62/0-127 r62 a.wav]" },
        { "a $NAME in an #include path",
          "#define $DIR parts\n#include \"$DIR/r.txt\"\n",
          "Main{always,play0,on}:[0-127/0-127 r60 a.wav]" },
        { "#define and #include on one line; the included file sees the $NAME",
          "#define $LO 20 #include \"parts/lo.txt\"\n",
          "Main{always,play0,on}:[0-127/20-127 r60 c.wav]" },
        { "a $NAME redefined between includes takes its new value",
          "#define $F r #include \"parts/$F.txt\" #define $F lo #define $LO 5 #include \"parts/$F.txt\"\n",
          "Main{always,play0,on}:[0-127/0-127 r60 a.wav][0-127/5-127 r60 c.wav]" },
        { "$NAMEs in opcode names",
          "#define $N 64\n<region> sample=a.wav locc$N=0 hicc$N=63\n",
          "CC64 0-63{cc64=0-63,play0,on}:[0-127/0-127 r60 a.wav]" },
        { "a #define value with spaces runs up to the next opcode",
          "#define $NAME sub/dir/d.wav\n<region> sample=$NAME key=3\n",
          "Main{always,play0,on}:[3-3/0-127 r3 d.wav]" },
        { "stray text on the first line is a warning when SFZ follows",
          "SFZ instrument by someone\n<region> sample=a.wav\n",
          "Main{always,play0,on}:[0-127/0-127 r60 a.wav]" },
        { "a sample named in another letter case is found",
          "<region> sample=SUB\\Dir\\D.WAV\n",
          "Main{always,play0,on}:[0-127/0-127 r60 d.wav]" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (summaryOf (c.sfz), c.expected) << c.what;
}

TEST_F (SfzFixture, ForgivenTextIsCountedAsWarnings)
{
    // For controllers above 127: set_hdcc300=0.5 puts controller 300 inside 1 to 127 at start, so
    // key 1 imports with no condition. locc300=100 is never met at start, so key 2 is skipped.
    // locc130=127 becomes a key-pressure gate in its own group. In the next case, locc131=64 and
    // hicc133=70 narrow velocity to 64 and up and keys to 70 and down, giving [60-70/64-127]. Key
    // 1 with velocity 100 and up, yet hivel=90, leaves no note and is skipped.
    const WarningCase cases[] = {
        { "stray words on the first line, each counted", "my piano\n<region> sample=a.wav\n",
          "text that is neither a header nor an opcode ignored", 2, "Main{always,play0,on}:[0-127/0-127 r60 a.wav]" },
        { "a name in another letter case", "<region> sample=A.WAV key=1\n<region> sample=A.WAV key=2\n",
          "sample found under a different letter case: A.WAV", 1,
          "Main{always,play0,on}:[1-1/0-127 r1 a.wav][2-2/0-127 r2 a.wav]" },
        { "set_hdcc beyond SFZ's controllers: one kind, counted", "<control> set_hdcc600=1 set_hdcc700=0\n<region> sample=a.wav\n",
          "set_hdcc of a controller above 511 ignored", 2, "Main{always,play0,on}:[0-127/0-127 r60 a.wav]" },
        { "conditions on controllers above 127: at their set_hdcc start values; the key's pressure a gate",
          "<control> set_hdcc300=0.5\n<region> sample=a.wav key=1 locc300=1 hicc300=127\n"
          "<region> sample=a.wav key=2 locc300=100\n<region> sample=a.wav key=3 locc130=127 hicc130=127\n",
          "region silent until a controller above 127 moves skipped", 1,
          "Main{always,play0,on}:[1-1/0-127 r1 a.wav] CC130 127-127{always,gate130=127-127,play0,on}:[3-3/0-127 r3 a.wav]" },
        { "conditions on the note's velocity and key narrow its ranges",
          "<region> sample=a.wav locc131=64 hicc133=70 lokey=60\n<region> sample=a.wav key=1 locc131=100 hivel=90\n",
          "region whose velocity or key conditions leave no note skipped", 1, "Main{always,play0,on}:[60-70/64-127 r60 a.wav]" },
        { "a $NAME defined from itself again and again stops growing",
          "#define $A xx\n#define $A $A$A\n#define $A $A$A\n#define $A $A$A\n#define $A $A$A\n#define $A $A$A\n#define $A $A$A\n"
          "#define $A $A$A\n#define $A $A$A\n#define $A $A$A\n#define $A $A$A\n#define $A $A$A\n#define $A $A$A\n#define $A $A$A\n"
          "<region> sample=a.wav region_label=$A$A$A$A\n",
          "#define value longer than 4096 characters cut", 2, "Main{always,play0,on}:[0-127/0-127 r60 a.wav]" },
        { "a #define without a $NAME", "#define KEY 60 <region> sample=a.wav\n",
          "#define without a $NAME ignored", 1, "Main{always,play0,on}:[0-127/0-127 r60 a.wav]" },
    };
    for (const auto& c : cases)
    {
        ImportedInstrument imported;
        Warnings warnings;
        std::string error;
        // Each #define $A $A$A doubles a value that starts at two characters. Without the
        // 4096-character cut, thirteen doublings would reach 16384 characters before region_label
        // repeats it four times.
        ASSERT_TRUE (import (c.sfz, imported, warnings, error)) << c.what << ": " << error;
        EXPECT_EQ (warnings.count (c.warning), c.times) << c.what << "; warnings: " << ::testing::PrintToString (warnings.lines());
        EXPECT_EQ (summary (imported.plan), c.expected) << c.what;
    }
}

TEST_F (SfzFixture, CurveHeadersInterpolateBetweenTheirPoints)
{
    // Parses the text straight into an SfzDocument, without an import, so the curve tables can be
    // read directly. No file named x.sfz is written; the text is passed in as a string.
    SfzDocument document;
    Warnings warnings;
    std::string error;
    ASSERT_TRUE (parseSfzText ("<curve> curve_index=7 v000=0 v064=1 v100=0.5\n<curve> curve_index=8 v010=0.2\n"
                               "<curve> v000=1\n<curve> curve_index=9 v128=1 v050=3 v060=1000\n<region> sample=a.wav\n",
                               "x.sfz", nullptr, document, warnings, error)) << error;
    // Three curves, not four: the <curve> without a curve_index is skipped.
    ASSERT_EQ (document.curves.size(), 3u);
    const auto& a = document.curves.at (7);
    EXPECT_FLOAT_EQ (a[0], 0.0f);
    // v000=0 and v064=1 are joined by a straight line, so index 32, halfway, is 0.5.
    EXPECT_FLOAT_EQ (a[32], 0.5f);
    EXPECT_FLOAT_EQ (a[64], 1.0f);
    // Between v064=1 and v100=0.5, index 82 is 18 of 36 steps along: 1 - 0.5·0.5 = 0.75.
    EXPECT_FLOAT_EQ (a[82], 0.75f);
    EXPECT_FLOAT_EQ (a[127], 1.0f);   // v127 not given: 1, interpolated from v100 = 0.5
    // From v100=0.5 to the implied 1 at index 127 is 27 steps, so index 110, ten steps in, is 0.5
    // + 0.5·10/27.
    EXPECT_NEAR (a[110], 0.5 + 0.5 * 10 / 27.0, 1e-6);
    const auto& b = document.curves.at (8);
    EXPECT_FLOAT_EQ (b[5], 0.1f);     // v000 not given: 0
    // Halfway between the implied 0 at index 0 and 0.2 at index 10 gives the 0.1 checked above.
    EXPECT_FLOAT_EQ (b[10], 0.2f);
    const auto& c = document.curves.at (9);
    EXPECT_FLOAT_EQ (c[50], 3.0f);    // curves may overshoot 1
    EXPECT_FLOAT_EQ (c[60], 100.0f);  // clamped
    EXPECT_EQ (warnings.count ("<curve> without a curve_index skipped"), 1);
    // v128 lies past the last velocity index, so it is reported as not understood rather than
    // clamped.
    EXPECT_EQ (warnings.count ("opcode v128 in <curve> not understood"), 1);
    // Only v060=1000 is out of range; v050=3 lies within -100 ... 100 and is kept.
    EXPECT_EQ (warnings.count ("<curve> point out of range (-100 ... 100), clamped"), 1);
}

TEST_F (SfzFixture, VoiceShapingOpcodesFillTheZoneRecord)
{
    // Start values feed the _oncc amounts. set_hdcc73=1 gives 0 + 100·1 = 100, the player's own
    // response, so no flags at all. Controller 99 at 127 through the inverse curve adds 0, leaving
    // 50 and a gain of 32768 at velocity 0. An unset controller counts as 0. set_cc110=95 gives
    // offset 10 + round(400·95/127) = 10 + 299 = 309 frames.
    const RecordCase cases[] = {
        { "amp_velcurve_N points, linear between them, 0 and 1 at the ends",
          "<region> sample=a.wav amp_velcurve_64=0.5",
          [] (const KZoneRecord& r) {
              // amp_velcurve_64=0.5 alone builds a table whose ends are implied: 0 at velocity 0
              // and 1 at 127. Gains are 16-bit with 65535 as full, so index 32, a quarter of the
              // way, is 16384 and index 64 is 32768.
              EXPECT_EQ (r.zoneFlags & KZoneFlags::VelocityTable, KZoneFlags::VelocityTable);
              EXPECT_EQ (r.velocityGain[0], 0);
              EXPECT_EQ (r.velocityGain[32], 16384);
              EXPECT_EQ (r.velocityGain[64], 32768);
              EXPECT_EQ (r.velocityGain[127], 65535);
              // A velocity table is not the same as ignoring velocity; ignoreVelocity stays 0.
              EXPECT_EQ (r.ignoreVelocity, 0);
          } },
        { "amp_veltrack=50: half the square law",
          "<region> sample=a.wav amp_veltrack=50",
          [] (const KZoneRecord& r) {
              EXPECT_EQ (r.zoneFlags & KZoneFlags::VelocityTable, KZoneFlags::VelocityTable);
              // Velocity 0 with amp_veltrack=50: 1 - 0.5·(1 - 0²) = 0.5 of full, so 32768.
              EXPECT_EQ (r.velocityGain[0], 32768);
              // Velocity 64: 65535·(1 - 0.5·(1 - (64/127)²)) ≈ 41089, allowed one step either way
              // for rounding.
              EXPECT_NEAR (r.velocityGain[64], 65535 * (1 - 0.5 * (1 - (64 / 127.0) * (64 / 127.0))), 1);
              EXPECT_EQ (r.velocityGain[127], 65535);
          } },
        { "negative amp_veltrack: loud at low velocities",
          "<region> sample=a.wav amp_veltrack=-100",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.velocityGain[0], 65535); EXPECT_EQ (r.velocityGain[127], 0); } },
        { "amp_veltrack_onccN at its controller's start value: 0 + 100 x 1 is the player's own response",
          "<control> set_hdcc73=1\n<region> sample=a.wav amp_veltrack=0 amp_veltrack_oncc73=100",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.zoneFlags, 0); EXPECT_EQ (r.ignoreVelocity, 0); } },
        { "amp_veltrack_onccN through its curve: inverse at full is nothing added",
          "<control> set_cc99=127\n<region> sample=a.wav amp_veltrack=50 amp_veltrack_oncc99=-100 amp_veltrack_curvecc99=2",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.velocityGain[0], 32768); } },
        { "amp_veltrack_onccN of a controller never set counts from 0",
          "<region> sample=a.wav amp_veltrack=0 amp_veltrack_oncc20=100",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.ignoreVelocity, 1); } },
        { "ampeg_sustain_onccN at its controller's start value: 0 + 100 x 1 sustains in full",
          "<control> set_cc103=127\n<region> sample=a.wav ampeg_sustain=0 ampeg_sustain_oncc103=100",
          [] (const KZoneRecord& r) { EXPECT_FLOAT_EQ (r.sustainDb, 0.0f); } },
        { "ampeg_sustainccN (SFZ 1) near halfway (64), through the inverse curve: 20 + 60 x (1 - 64/127)",
          "<control> set_hdcc2=0.5\n<region> sample=a.wav ampeg_sustain=20 ampeg_sustaincc2=60 ampeg_sustain_curvecc2=2",
          [] (const KZoneRecord& r) { EXPECT_NEAR (r.sustainDb, 20.0 * std::log10 ((20.0 + 60.0 * (1.0 - 64.0 / 127.0)) / 100.0), 0.01); } },
        { "ampeg_sustain_onccN of a controller never set adds nothing",
          "<region> sample=a.wav ampeg_sustain=0 ampeg_sustain_oncc103=100",
          [] (const KZoneRecord& r) { EXPECT_FLOAT_EQ (r.sustainDb, -144.0f); } },
        { "offset_onccN at its controller's start value: 10 + 400 x 95/127 frames in",
          "<control> set_cc110=95\n<region> sample=a.wav offset=10 offset_oncc110=400",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.sampleStart, 10u + (uint64_t) std::lround (400.0 * 95.0 / 127.0)); } },
        { "amp_veltrack=100 keeps the player's own response",
          "<region> sample=a.wav amp_veltrack=100",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.zoneFlags, 0); } },
        { "off_time, note_polyphony, ampeg_delay, ampeg_hold",
          "<region> sample=a.wav off_time=0.5 note_polyphony=2 ampeg_delay=0.1 ampeg_hold=0.25",
          [] (const KZoneRecord& r) {
              // All four are seconds in the text and milliseconds in the record; note_polyphony is
              // a plain count.
              EXPECT_FLOAT_EQ (r.offTimeMs, 500.0f);
              EXPECT_EQ (r.notePolyphony, 2);
              EXPECT_FLOAT_EQ (r.ampDelayMs, 100.0f);
              EXPECT_FLOAT_EQ (r.ampHoldMs, 250.0f);
          } },
        { "off_mode=normal: the region's own release when cut",
          "<region> sample=a.wav off_mode=normal ampeg_release=0.8 off_time=0.1",
          [] (const KZoneRecord& r) { EXPECT_FLOAT_EQ (r.offTimeMs, 800.0f); } },
        { "off_mode=fast: the short fade, whatever off_time says", "<region> sample=a.wav off_mode=fast off_time=0.1",
          [] (const KZoneRecord& r) { EXPECT_FLOAT_EQ (r.offTimeMs, 0.0f); } },
        { "trigger=first", "<region> sample=a.wav trigger=first",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.zoneTrigger, KZoneTrigger::First); } },
        { "trigger=legato", "<region> sample=a.wav trigger=legato",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.zoneTrigger, KZoneTrigger::Legato); } },
        { "pitch_keytrack other than 0 and 100", "<region> sample=a.wav pitch_keytrack=50",
          [] (const KZoneRecord& r) {
              // A pitch_keytrack other than 0 or 100 sets the flag and stores its cents per key.
              // Only 0 makes a zone fixed-pitch.
              EXPECT_EQ (r.zoneFlags & KZoneFlags::PitchKeyTrack, KZoneFlags::PitchKeyTrack);
              EXPECT_FLOAT_EQ (r.pitchKeyTrackCents, 50.0f);
              EXPECT_EQ (r.fixedPitch, 0);
          } },
        { "filter: type, cutoff, resonance, key and velocity tracking",
          "<region> sample=a.wav cutoff=1000 fil_type=hpf_1p resonance=6 fil_keytrack=100 fil_keycenter=c3 fil_veltrack=2400",
          [] (const KZoneRecord& r) {
              // fil_type=hpf_1p maps to the 1-pole high-pass, and fil_keycenter=c3 reads as note
              // 48, since c4 is 60.
              EXPECT_EQ (r.filterType, KVoiceFilter::HighPass1);
              EXPECT_FLOAT_EQ (r.filterCutoffHz, 1000.0f);
              EXPECT_FLOAT_EQ (r.filterResonanceDb, 6.0f);
              EXPECT_FLOAT_EQ (r.filterKeyTrackCents, 100.0f);
              EXPECT_EQ (r.filterKeyCenter, 48);
              EXPECT_FLOAT_EQ (r.filterVelocityCents, 2400.0f);
          } },
        { "a cutoff alone is SFZ's 2-pole low-pass; band-pass by name",
          "<region> sample=a.wav cutoff=300",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.filterType, KVoiceFilter::LowPass2); EXPECT_EQ (r.filterKeyCenter, 60); } },
        { "bpf_2p", "<region> sample=a.wav cutoff=300 fil_type=bpf_2p",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.filterType, KVoiceFilter::BandPass2); } },
        { "fileg_* in seconds and percent drive the modulation envelope to the cutoff, vel2depth its growth with velocity",
          "<region> sample=a.wav fileg_delay=0.01 fileg_attack=0.1 fileg_hold=0.2 fileg_decay=0.3 fileg_sustain=50 fileg_release=0.4 fileg_depth=1200 fileg_vel2depth=-600",
          [] (const KZoneRecord& r) {
              // Stage times share the seconds-to-milliseconds conversion. fileg_sustain=50 is
              // stored as the fraction 0.5, unlike ampeg_sustain's dB, and pitch gets no depth
              // from fileg.
              EXPECT_FLOAT_EQ (r.modDelayMs, 10.0f);
              EXPECT_FLOAT_EQ (r.modAttackMs, 100.0f);
              EXPECT_FLOAT_EQ (r.modHoldMs, 200.0f);
              EXPECT_FLOAT_EQ (r.modDecayMs, 300.0f);
              EXPECT_FLOAT_EQ (r.modSustain, 0.5f);
              EXPECT_FLOAT_EQ (r.modReleaseMs, 400.0f);
              EXPECT_FLOAT_EQ (r.modEnvToCutoffCents, 1200.0f);
              EXPECT_FLOAT_EQ (r.modEnvToCutoffVelocityCents, -600.0f);
              EXPECT_FLOAT_EQ (r.modEnvToPitchCents, 0.0f);
          } },
        { "pitcheg_* to the pitch", "<region> sample=a.wav pitcheg_attack=0.5 pitcheg_depth=-200",
          [] (const KZoneRecord& r) { EXPECT_FLOAT_EQ (r.modAttackMs, 500.0f); EXPECT_FLOAT_EQ (r.modEnvToPitchCents, -200.0f); } },
        { "amplfo_* and fillfo_* share the modulation LFO",
          "<region> sample=a.wav amplfo_delay=0.2 amplfo_freq=5 amplfo_fade=1 amplfo_depth=3 fillfo_freq=5 fillfo_delay=0.2 fillfo_fade=1 fillfo_depth=600",
          [] (const KZoneRecord& r) {
              // amplfo and fillfo with the same rate, delay and fade fill one modulation LFO, each
              // with its own depth: volume in dB and cutoff in cents. When the rates differ,
              // amplfo's is kept, as a later case shows.
              EXPECT_FLOAT_EQ (r.modLfoDelayMs, 200.0f);
              EXPECT_FLOAT_EQ (r.modLfoHz, 5.0f);
              EXPECT_FLOAT_EQ (r.modLfoFadeMs, 1000.0f);
              EXPECT_FLOAT_EQ (r.modLfoToVolumeDb, 3.0f);
              EXPECT_FLOAT_EQ (r.modLfoToCutoffCents, 600.0f);
          } },
        { "pitchlfo_* is the vibrato LFO",
          "<region> sample=a.wav pitchlfo_delay=0.5 pitchlfo_freq=6 pitchlfo_fade=0.25 pitchlfo_depth=20",
          [] (const KZoneRecord& r) {
              // pitchlfo goes to the separate vibrato LFO and leaves the modulation LFO's rate at
              // 0.
              EXPECT_FLOAT_EQ (r.vibLfoDelayMs, 500.0f);
              EXPECT_FLOAT_EQ (r.vibLfoHz, 6.0f);
              EXPECT_FLOAT_EQ (r.vibLfoFadeMs, 250.0f);
              EXPECT_FLOAT_EQ (r.vibLfoToPitchCents, 20.0f);
              EXPECT_FLOAT_EQ (r.modLfoHz, 0.0f);
          } },
        { "crossfades by velocity and key, with their curve; unnamed ends take SFZ's defaults",
          "<region> sample=a.wav xfin_lovel=20 xfin_hivel=60 xfout_lokey=c5 xf_velcurve=gain",
          [] (const KZoneRecord& r) {
              // xfout_lokey=c5 is note 72, and its unnamed xfout_hikey takes 127. With no xfout
              // velocity named, the fade-out velocity pair stays at no fade, with a high end of 0.
              EXPECT_EQ (r.crossfadeInVelocity[0], 20);
              EXPECT_EQ (r.crossfadeInVelocity[1], 60);
              EXPECT_EQ (r.crossfadeOutKey[0], 72);
              EXPECT_EQ (r.crossfadeOutKey[1], 127);
              EXPECT_EQ (r.crossfadeOutVelocity[1], 0);   // none named: no fade
              EXPECT_EQ (r.crossfadeCurve, KCrossfadeCurve::Gain);
          } },
        { "an amplitude amount other than 100 % is a level, with the whole gain on the controller",
          "<region> sample=a.wav volume=-3 amplitude_oncc70=200 amplitude_cc71=50",
          [] (const KZoneRecord& r) {
              // amplitude_oncc70=200 and amplitude_cc71=50 are split: +6.0206 dB and -6.0206 dB go
              // into volumeDb and cancel back to the -3 written, while each slot carries a plain
              // 100 %.
              EXPECT_NEAR (r.volumeDb, -3.0f + 6.0206f - 6.0206f, 1e-4);
              for (int k : { 0, 1 })
              {
                  EXPECT_EQ (r.controllerModulation[k].target, KModTarget::AmplitudePercent);
                  EXPECT_FLOAT_EQ (r.controllerModulation[k].amount, 100.0f);
              }
              EXPECT_EQ (r.controllerModulation[0].controller, 70);
          } },
        { "controllers: amplitude and pan with SFZ's built-in curves",
          "<region> sample=a.wav amplitude_oncc70=100 amplitude_curvecc70=4 pan_oncc20=100 pan_curvecc20=1 "
          "cutoff_oncc21=100 cutoff_curvecc21=5 tune_oncc22=10 tune_curvecc22=6",
          [] (const KZoneRecord& r) {
              // Curve numbers as these cases read them: 1 is bipolar, 2 inverse, 4 square, 5
              // square root and 6 inverse square root. pan_oncc20=100 is stored as 1.0, a percent
              // turned into a fraction, while amplitude keeps 100. Four modulations fill four
              // slots, so slot 4 stays empty.
              EXPECT_EQ (r.controllerModulation[0].target, KModTarget::AmplitudePercent);
              EXPECT_EQ (r.controllerModulation[0].controller, 70);
              EXPECT_EQ (r.controllerModulation[0].curve, KModCurve::Square);
              EXPECT_FLOAT_EQ (r.controllerModulation[0].amount, 100.0f);
              EXPECT_EQ (r.controllerModulation[1].target, KModTarget::Pan);
              EXPECT_EQ (r.controllerModulation[1].controller, 20);
              EXPECT_EQ (r.controllerModulation[1].curve, KModCurve::Bipolar);
              EXPECT_FLOAT_EQ (r.controllerModulation[1].amount, 1.0f);
              EXPECT_EQ (r.controllerModulation[2].curve, KModCurve::SquareRoot);
              EXPECT_EQ (r.controllerModulation[3].curve, KModCurve::InverseSquareRoot);
              EXPECT_EQ (r.controllerModulation[4].target, KModTarget::None);
          } },
        { "tune_cc and pitch_cc are tune_oncc's other names", "<region> sample=a.wav tune_cc41=1200 tune_curvecc41=1 pitch_cc2=-30",
          [] (const KZoneRecord& r) {
              // tune_cc41 and pitch_cc2 both land as TuneCents slots in the order written, each
              // keeping its amount in cents.
              EXPECT_EQ (r.controllerModulation[0].target, KModTarget::TuneCents);
              EXPECT_EQ (r.controllerModulation[0].controller, 41);
              EXPECT_EQ (r.controllerModulation[0].curve, KModCurve::Bipolar);
              EXPECT_FLOAT_EQ (r.controllerModulation[0].amount, 1200.0f);
              EXPECT_EQ (r.controllerModulation[1].target, KModTarget::TuneCents);
              EXPECT_FLOAT_EQ (r.controllerModulation[1].amount, -30.0f);
          } },
        { "controllers: tune, volume, cutoff, envelope times (seconds to ms), vibrato depth; a region's own value wins",
          "<group> tune_oncc1=50\n<region> sample=a.wav tune_oncc1=200 volume_oncc12=-6 cutoff_oncc74=1200 ampeg_attack_oncc5=0.1 "
          "ampeg_hold_oncc6=0.2 ampeg_decay_oncc8=3 ampeg_release_oncc72=2 pitchlfo_depthcc1=50",
          [] (const KZoneRecord& r) {
              // The group's tune_oncc1=50 is replaced by the region's 200 rather than taking a
              // second slot. Envelope times by controllers are converted from seconds (0.1 becomes
              // 100 ms, 3 becomes 3000 ms), while pitchlfo_depthcc1 keeps its cents unchanged.
              const std::tuple<uint8_t, uint8_t, float> expected[] = {
                  { KModTarget::TuneCents, 1, 200.0f }, { KModTarget::VolumeDb, 12, -6.0f }, { KModTarget::CutoffCents, 74, 1200.0f },
                  { KModTarget::AttackMs, 5, 100.0f }, { KModTarget::HoldMs, 6, 200.0f }, { KModTarget::DecayMs, 8, 3000.0f },
                  { KModTarget::ReleaseMs, 72, 2000.0f }, { KModTarget::VibratoCents, 1, 50.0f } };
              // Eight entries, one for each of the eight slots, all on the default linear curve.
              for (size_t i = 0; i < 8; ++i)
              {
                  EXPECT_EQ (r.controllerModulation[i].target, std::get<0> (expected[i])) << i;
                  EXPECT_EQ (r.controllerModulation[i].controller, std::get<1> (expected[i])) << i;
                  EXPECT_FLOAT_EQ (r.controllerModulation[i].amount, std::get<2> (expected[i])) << i;
                  EXPECT_EQ (r.controllerModulation[i].curve, KModCurve::Linear) << i;
              }
          } },
        { "*sine: a looped one-cycle sample at the key center, the loop the whole cycle",
          "<region> sample=*sine",
          [] (const KZoneRecord& r) {
              // generatedCycleFrames is the loop end here; in the generated-sources test the
              // sample holds one frame more, the first frame repeated, so this loop end is also
              // the sample's last frame.
              EXPECT_EQ (r.loopMode, KLoopMode::Loop);
              EXPECT_EQ (r.loopStart, 0u);
              EXPECT_EQ (r.loopEnd, (uint64_t) generatedCycleFrames);
              EXPECT_EQ (r.rootKey, 60);
              EXPECT_EQ (r.fixedPitch, 0);
          } },
        { "phase=invert turns the sample over", "<region> sample=a.wav phase=invert",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.zoneFlags, KZoneFlags::InvertPolarity); } },
        { "*noise plays at one pitch", "<region> sample=*noise",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.fixedPitch, 1); EXPECT_EQ (r.loopMode, KLoopMode::Loop); } },
    };
    // set_hdcc2=0.5 reads as controller value 64, so ampeg_sustaincc2 through the inverse curve
    // gives 20 + 60·(1 - 64/127) ≈ 49.8 % sustain. With controller 103 unset, ampeg_sustain=0
    // stays at 0 % and lands on the -144 dB floor.
    for (const auto& c : cases)
        withZone (c.what, c.sfz, [&c] (const KZoneRecord& r, const Warnings&) { c.check (r); });
}

TEST_F (SfzFixture, GeneratedSourcesBecomeSmallLoopedSamples)
{
    ImportedInstrument imported;
    Warnings warnings;
    std::string error;
    // *saw is named twice; *silence and *noise are generated sources too, and none of them may
    // give a warning.
    ASSERT_TRUE (import ("<region> sample=*saw key=1\n<region> sample=*saw key=2\n<region> sample=*square key=3\n"
                         "<region> sample=*triangle key=4\n<region> sample=*silence key=5\n<region> sample=*noise key=6\n",
                         imported, warnings, error)) << error;
    ASSERT_EQ (imported.samples.size(), 5u);   // *saw once
    for (const auto& s : imported.samples)
    {
        SCOPED_TRACE (s.relativePath);
        EXPECT_TRUE (s.hasLoop);
        EXPECT_EQ (s.data.channels, 1);
        // The inclusive loop end is the last frame, so the loop spans the whole generated sample.
        EXPECT_EQ (s.loopEndInclusive, s.data.frameCount() - 1);
        float peak = 0;
        for (float v : s.data.frames)
            peak = std::max (peak, std::abs (v));
        // Generated waves stay within ±1, and a peak above 0.4 tells a real waveform from silence.
        EXPECT_LE (peak, 1.0f);
        if (s.relativePath.find ("silence") != std::string::npos)
            EXPECT_EQ (peak, 0.0f);
        else
            EXPECT_GT (peak, 0.4f);
        if (s.relativePath.find ("noise") == std::string::npos)
        {
            // One cycle of 256 frames (and its first frame again) sounds middle C.
            EXPECT_EQ (s.data.frameCount(), generatedCycleFrames + 1);
            // The repeated frame: the last frame equals the first.
            EXPECT_EQ (s.data.frames.front(), s.data.frames.back());
            // The pitch is sampleRate / generatedCycleFrames. 1200·log2 of its ratio to middle C's
            // 261.6256 Hz is the error in cents, which must stay under 0.1.
            EXPECT_NEAR (1200.0 * std::log2 ((double) s.data.sampleRate / generatedCycleFrames / 261.6256), 0.0, 0.1);
        }
    }
    EXPECT_TRUE (warnings.empty()) << ::testing::PrintToString (warnings.lines());
}

TEST_F (SfzFixture, ProgramRangesAndControllerStartValues)
{
    ImportedInstrument imported;
    Warnings warnings;
    std::string error;
    // set_cc can also appear inside regions: set_cc1 is 10 in the first region and 20 in the
    // second.
    ASSERT_TRUE (import ("<control> set_cc7=100 set_hdcc74=1 set_hdcc10=0.5\n"
                         "<region> sample=a.wav loprog=0 hiprog=0 set_cc1=10\n<region> sample=c.wav loprog=5 hiprog=9 set_cc1=20\n"
                         "<region> sample=c.wav loprog=0 hiprog=127 locc74=100\n",
                         imported, warnings, error)) << error;
    const auto& plan = imported.plan;
    ASSERT_EQ (plan.groups.size(), 3u);
    // programRange 1 means the group answers only programs programLow to programHigh. loprog=0
    // hiprog=127 covers every program and leaves programRange at 0.
    EXPECT_EQ (plan.groups[0].record.programRange, 1);
    EXPECT_EQ (plan.groups[0].record.programLow, 0);
    EXPECT_EQ (plan.groups[0].record.programHigh, 0);
    EXPECT_EQ (plan.groups[1].record.programRange, 1);
    EXPECT_EQ (plan.groups[1].record.programLow, 5);
    EXPECT_EQ (plan.groups[1].record.programHigh, 9);
    EXPECT_EQ (plan.groups[2].record.programRange, 0);   // every program: no range
    EXPECT_EQ (plan.groups[2].record.active, 1);         // controller 74 starts at 127
    EXPECT_EQ (plan.record.controllerStart[7], 0);      // the player's own volume and pan stay as they are
    // Start values are stored plus one, so that 0 can mean unset: set_hdcc74=1 is 127 and is
    // stored as 128, and set_cc1=10 is stored as 11.
    EXPECT_EQ (plan.record.controllerStart[74], 128);
    EXPECT_EQ (plan.record.controllerStart[10], 0);
    // set_cc7 and set_hdcc10 are each counted, hence 2, and both leave their start slots at 0.
    EXPECT_EQ (warnings.count ("set_cc7, 10 and 11 taken into the regions only: the player's own volume, pan and expression stay as they are"), 2);
    EXPECT_EQ (plan.record.controllerStart[1], 11);     // the first region's value
    EXPECT_EQ (plan.record.controllerStart[64], 0);
    // The regions' 10 and 20 for controller 1 disagree, giving one warning; the first value, 10,
    // is the one stored.
    EXPECT_EQ (warnings.count ("set_cc values that differ between regions: the first is kept for the instrument"), 1);
}

TEST_F (SfzFixture, ReleaseDecayGoesToTheReleaseGroups)
{
    ImportedInstrument imported;
    Warnings warnings;
    std::string error;
    // rt_decay=3 from <global> reaches every region but shows only in release groups. The region
    // with rt_decay=500 differs from the other release region, so it lands in a group of its own.
    ASSERT_TRUE (import ("<global> rt_decay=3\n<region> sample=a.wav\n<region> sample=c.wav trigger=release\n"
                         "<region> sample=b.wav trigger=release rt_decay=500\n",
                         imported, warnings, error)) << error;
    const auto& groups = imported.plan.groups;
    ASSERT_EQ (groups.size(), 3u);
    EXPECT_EQ (groups[0].record.releaseTrigger, 0);
    EXPECT_EQ (groups[0].record.releaseDecayDbPerSecond, 0.0f); // an attack region's is nothing
    EXPECT_EQ (groups[1].record.releaseTrigger, 1);
    EXPECT_EQ (groups[1].record.releaseDecayDbPerSecond, 3.0f);
    // 500 dB per second is clamped to 100, with one warning.
    EXPECT_EQ (groups[2].record.releaseDecayDbPerSecond, 100.0f);
    EXPECT_EQ (warnings.count ("opcode rt_decay out of range, clamped"), 1);
}

// on_loccN / on_hiccN: regions a controller starts (a piano's pedal sounds), in groups
// of their own; with lokey=-1 no key plays them. The key's pressure (130) starts a
// cymbal's choke.
TEST_F (SfzFixture, ControllerStartedRegionsGoToGroupsThatStartThem)
{
    ImportedInstrument imported;
    Warnings warnings;
    std::string error;
    // In order: a plain region; a round-robin pair that no key plays, started by controller 64
    // reaching 127; a region started by controller 64 at 0; one started by controller 66 between
    // 64 and 100; and one on key 57, started and gated by key pressure.
    ASSERT_TRUE (import ("<region> sample=a.wav\n"
                         "<group> lokey=-1 hikey=-1 seq_length=2 on_locc64=127\n"
                         "<region> sample=b.wav seq_position=1 pitch_keycenter=30\n<region> sample=c.wav seq_position=2\n"
                         "<group> key=-1 on_hicc64=0\n<region> sample=b.wav\n"
                         "<group> start_locc66=64 start_hicc66=100\n<region> sample=c.wav\n"
                         "<group> key=57 locc130=127 hicc130=127 on_locc130=127 on_hicc130=127\n<region> sample=c.wav\n",
                         imported, warnings, error)) << error;
    const auto& groups = imported.plan.groups;
    ASSERT_EQ (groups.size(), 5u);
    struct Expected
    {
        int starts, controller, low, high, keyLow, keyHigh;
        size_t zones;
    };
    // on_locc64=127 alone gives 127 to 127, and on_hicc64=0 alone gives 0 to 0: an unnamed high
    // end defaults to 127 and an unnamed low end to 0. A key of -1 is stored as keyLow 127 above
    // keyHigh 0, an empty range that no note falls in.
    const Expected expected[] = {
        { 0, 0, 0, 127, 0, 127, 1 },   // a plain region
        { 1, 64, 127, 127, 127, 0, 2 }, // pedal down: no key plays it
        { 1, 64, 0, 0, 127, 0, 1 },     // pedal up
        { 1, 66, 64, 100, 0, 127, 1 },  // a controller and every key
        { 1, 130, 127, 127, 57, 57, 1 }, // gripping the cymbal: its key's pressure, which its notes find at 0
    };
    for (size_t g = 0; g < groups.size(); ++g)
    {
        SCOPED_TRACE (g);
        const auto& r = groups[g].record;
        EXPECT_EQ (r.startsByController, expected[g].starts);
        EXPECT_EQ (r.startController, expected[g].controller);
        EXPECT_EQ (r.startControllerLow, expected[g].low);
        EXPECT_EQ (r.startControllerHigh, expected[g].high);
        ASSERT_EQ (groups[g].zones.size(), expected[g].zones);
        // Only the first zone of each group is checked for keys; the round-robin group's second
        // zone inherits the same -1 range from its <group>.
        EXPECT_EQ (groups[g].zones[0].record.keyLow, expected[g].keyLow);
        EXPECT_EQ (groups[g].zones[0].record.keyHigh, expected[g].keyHigh);
    }
    EXPECT_EQ (groups[1].record.playMode, KPlayMode::RoundRobin);
    EXPECT_EQ (groups[1].zones[1].record.rootKey, 30); // position 1, played first, is last
    // Controller 130 becomes the key-pressure source in the gate, the same number the start
    // condition uses.
    EXPECT_EQ (groups[4].record.controllerGates[0].controller, KModSource::KeyPressure);
    EXPECT_EQ (groups[4].record.controllerGates[0].low, 127);
    // These key-less regions import without being reported as skipped, although no key plays them.
    EXPECT_EQ (warnings.count ("region answering no key skipped"), 0);
    EXPECT_EQ (warnings.count ("region with an empty key or velocity range (plays no note)"), 0);
    EXPECT_EQ (warnings.countStartingWith ("opcode "), 0); // every on_/start_ opcode read
}

// bend_up / bend_down: the instrument's bend range, as controller 6's start value in
// semitones (stored + 1; 0: none, the player's 2).
TEST_F (SfzFixture, BendRangeIsControllerSixsStartValue)
{
    struct Case
    {
        const char* text;
        int stored;
        const char* warning;
    };
    // 1200 cents is 12 semitones, stored as 13. bend_up=700 with the default bend_down of -200
    // takes the wider 7, stored as 8. 250 cents rounds to 3 semitones, stored as 4. 200 cents is
    // the player's own 2, stored as 0. With set_cc6=5 that start value wins, 5 + 1 = 6, and the
    // bend opcodes are reported instead.
    const Case cases[] = {
        { "<region> sample=a.wav bend_up=1200 bend_down=-1200", 13, nullptr },
        { "<global> bend_up=700\n<region> sample=a.wav", 8, "bend_up and bend_down of different sizes: the wider range is used both ways" },
        { "<region> sample=a.wav bend_up=250 bend_down=-250", 4, "bend_up / bend_down rounded to whole semitones (from 1 to 127)" },
        { "<region> sample=a.wav bend_up=200 bend_down=-200", 0, nullptr },
        { "<region> sample=a.wav", 0, nullptr },
        { "<region> sample=a.wav bend_up=1200 bend_down=-1200\n<region> sample=c.wav bend_up=300 bend_down=-300", 13,
          "bend ranges that differ between regions: the first is kept for the instrument" },
        { "<control> set_cc6=5\n<region> sample=a.wav bend_up=1200 bend_down=-1200", 6,
          "bend_up / bend_down not imported: set_cc6 gives the bend range" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        ImportedInstrument imported;
        Warnings warnings;
        std::string error;
        ASSERT_TRUE (import (c.text, imported, warnings, error)) << error;
        // The bend range is read from the instrument-wide record of the plan, not from a zone.
        EXPECT_EQ (imported.plan.record.controllerStart[6], c.stored);
        if (c.warning != nullptr)
            EXPECT_EQ (warnings.count (c.warning), 1) << ::testing::PrintToString (warnings.lines());
        else
            EXPECT_TRUE (warnings.empty()) << ::testing::PrintToString (warnings.lines());
    }
}

// xfin_ and xfout_ loccN / hiccN: a controller slot each, after the controller
// modulations; beyond the eight slots, the gain at the controllers' start values.
TEST_F (SfzFixture, ControllerCrossfadesTakeControllerSlots)
{
    // In the second case, xfin_hicc1=100.4 rounds to 100, xfout_locc2=10 takes the default high
    // end 127, and xfout on controller 5 from 30 to 30 has no length and takes no slot. In the
    // third, seven tune modulations leave one slot. The fade-in on controller 1 gets it, and the
    // fade-out on controller 2 is applied at set_cc2=64: 1 - 64/127 = 63/127 of full gain, as
    // 20·log10(63/127) dB in volumeDb.
    checkZones ({
        { "a fade in follows its controller; the zone's level stays its own",
          "<control> set_cc120=40\n<region> sample=a.wav volume=-1 xfin_hicc120=127", nullptr,
          [&] (const KZoneRecord& r) {
              EXPECT_FLOAT_EQ (r.volumeDb, -1.0f);
              // The fade-in's low end 0 is the default, the slot's amount holds the high end 127,
              // and Power is the curve when xf_cccurve is not given.
              slotIs (r.controllerModulation[0], KModTarget::CrossfadeIn, 120, KCrossfadeCurve::Power, 0, 127.0f);
              EXPECT_EQ (r.controllerModulation[1].target, KModTarget::None);
          } },
        { "in and out on the gain curve (an unnamed end at its default); a fade of no length and a controller beyond 127: nothing",
          "<region> sample=a.wav xf_cccurve=gain xfin_locc1=20 xfin_hicc1=100.4 xfout_locc2=10 xfout_locc5=30 xfout_hicc5=30 "
          "xfin_hicc300=127",
          "controller crossfade by a controller above 127 ignored",
          [&] (const KZoneRecord& r) {
              EXPECT_FLOAT_EQ (r.volumeDb, 0.0f);
              slotIs (r.controllerModulation[0], KModTarget::CrossfadeIn, 1, KCrossfadeCurve::Gain, 20, 100.0f);
              slotIs (r.controllerModulation[1], KModTarget::CrossfadeOut, 2, KCrossfadeCurve::Gain, 10, 127.0f);
              EXPECT_EQ (r.controllerModulation[2].target, KModTarget::None);
          } },
        { "after seven modulations one slot is left: the second fade at its start value",
          "<control> set_cc2=64\n<region> sample=a.wav xf_cccurve=gain tune_oncc11=1 tune_oncc12=1 tune_oncc13=1 tune_oncc14=1 "
          "tune_oncc15=1 tune_oncc16=1 tune_oncc17=1 xfin_hicc1=127 xfout_locc2=0 xfout_hicc2=127",
          "controller crossfade beyond the 8 controller slots taken at its controller's start value",
          [&] (const KZoneRecord& r) {
              EXPECT_EQ (r.controllerModulation[6].target, KModTarget::TuneCents);
              slotIs (r.controllerModulation[7], KModTarget::CrossfadeIn, 1, KCrossfadeCurve::Gain, 0, 127.0f);
              EXPECT_NEAR (r.volumeDb, 20.0 * std::log10 (63.0 / 127.0), 1e-4);
          } },
    });
}

// width: a stereo sample's width after its pan; mono samples have none.
TEST_F (SfzFixture, WidthNarrowsStereoSamples)
{
    // Two channels, so width applies; a.wav is mono and ignores it.
    writeWavFixture (dir / "s.wav", 400, 2);
    // Returns a check for the given width that also requires the StereoWidth flag.
    const auto widthIs = [] (float width) {
        return [width] (const KZoneRecord& r) {
            EXPECT_EQ (r.zoneFlags & KZoneFlags::StereoWidth, KZoneFlags::StereoWidth);
            EXPECT_FLOAT_EQ (r.stereoWidth, width);
        };
    };
    // width=100 and mono samples both leave the flag and the width at 0.
    const auto asRecorded = [] (const KZoneRecord& r) {
        EXPECT_EQ (r.zoneFlags & KZoneFlags::StereoWidth, 0);
        EXPECT_EQ (r.stereoWidth, 0.0f);
    };
    // width=50 from <group> becomes 0.5, and -150 is clamped to -1.
    checkZones ({
        { "mono", "<region> sample=s.wav width=0", nullptr, widthIs (0.0f) },
        { "narrower", "<group> width=50\n<region> sample=s.wav", nullptr, widthIs (0.5f) },
        { "beyond swapped: clamped", "<region> sample=s.wav width=-150", "opcode width out of range, clamped", widthIs (-1.0f) },
        { "as recorded", "<region> sample=s.wav width=100", nullptr, asRecorded },
        { "a mono sample", "<region> sample=a.wav width=0", nullptr, asRecorded },
        { "opened by a controller", "<region> sample=s.wav width=0 width_oncc31=100", nullptr, [&] (const KZoneRecord& r) {
             // width=0 still sets the flag with a width of 0. width_oncc31=100 adds a slot of
             // amount 1.0, a percent turned into a fraction.
             widthIs (0.0f) (r);
             slotIs (r.controllerModulation[0], KModTarget::Width, 31, KModCurve::Linear, 0, 1.0f);
         } },
    });
}

// SFZ 2's flexible envelopes onto the voice's modulation envelope: its stages (attack,
// hold, decay, sustain level, release) and depths.
TEST_F (SfzFixture, FlexibleEnvelopesBecomeTheModulationEnvelope)
{
    // Compares all five stages together, so each case states the whole modulation envelope in one
    // call.
    const auto stagesAre = [] (const KZoneRecord& r, float attackMs, float holdMs, float decayMs, float sustain, float releaseMs) {
        EXPECT_FLOAT_EQ (r.modAttackMs, attackMs);
        EXPECT_FLOAT_EQ (r.modHoldMs, holdMs);
        EXPECT_FLOAT_EQ (r.modDecayMs, decayMs);
        EXPECT_FLOAT_EQ (r.modSustain, sustain);
        EXPECT_FLOAT_EQ (r.modReleaseMs, releaseMs);
    };
    // In the legato case, eg06_level0=-1 reached in 0.02 s is the peak, giving a 20 ms attack, and
    // level1=0 at the sustain point, reached in 0.07 s, is a 70 ms decay to sustain 0. The pitch
    // depth by source 140, the key distance, is 100 times the peak's -1, so the slot carries -100
    // and the fixed pitch depth stays 0.
    checkZones ({
        { "a legato slide: from the note before (the key distance times the peak's level), back in 70 ms",
          "<region> sample=a.wav trigger=legato eg06_sustain=1 eg06_level0=-1 eg06_time0=0.02 eg06_pitch_oncc140=100 "
          "eg06_level1=0 eg06_time1=0.07",
          nullptr,
          [&] (const KZoneRecord& r) {
              stagesAre (r, 20.0f, 0.0f, 70.0f, 0.0f, 0.0f);
              EXPECT_FLOAT_EQ (r.modEnvToPitchCents, 0.0f);
              slotIs (r.controllerModulation[0], KModTarget::ModEnvPitchCents, KModSource::KeyDelta, KModCurve::Linear, 0, -100.0f);
          } },
        { "a hold, a sustain at half the peak and a release; cutoff and pitch share the stages",
          "<region> sample=a.wav cutoff=500 eg1_time0=0.1 eg1_level0=0.5 eg1_time1=0.2 eg1_level1=0.5 eg1_time2=0.3 "
          "eg1_level2=0.25 eg1_sustain=2 eg1_time3=0.4 eg1_level3=0 eg1_cutoff=2400 eg1_pitch=100 eg1_pitch_oncc1=-200 "
          "eg1_pitch_curvecc1=2",
          nullptr,
          [&] (const KZoneRecord& r) {
              // Peak 0.5 at 0.1 s is the attack, staying at 0.5 for 0.2 s the hold, 0.25 at 0.3 s
              // the decay, and 0 at 0.4 s the release. Sustain is 0.25 of a 0.5 peak, so 0.5.
              // Depths scale by the peak: cutoff 2400·0.5 = 1200, pitch 100·0.5 = 50, and the
              // controller's -200·0.5 = -100.
              stagesAre (r, 100.0f, 200.0f, 300.0f, 0.5f, 400.0f);
              EXPECT_FLOAT_EQ (r.modEnvToCutoffCents, 1200.0f);
              EXPECT_FLOAT_EQ (r.modEnvToPitchCents, 50.0f);
              slotIs (r.controllerModulation[0], KModTarget::ModEnvPitchCents, 1, KModCurve::Inverse, 0, -100.0f);
          } },
        { "a time by a controller at its start value",
          "<control> set_cc109=127\n<region> sample=a.wav eg2_level0=1 eg2_time0=0 eg2_time0_oncc109=0.3 eg2_pitch=50",
          "egN_timeN by a controller taken at its start value",
          [&] (const KZoneRecord& r) {
              // eg2_time0_oncc109=0.3 at set_cc109=127 adds the full 0.3 s to a time of 0, giving
              // 300 ms, and the sustain stays at the peak level of 1.
              EXPECT_FLOAT_EQ (r.modAttackMs, 300.0f);
              EXPECT_FLOAT_EQ (r.modSustain, 1.0f);
              EXPECT_FLOAT_EQ (r.modEnvToPitchCents, 50.0f);
          } },
        { "one that is 0 from the start (no time, sustained at 0) takes nothing, though its time by a controller is reported",
          "<region> sample=a.wav eg06_sustain=1 eg06_level0=-1 eg06_time0=0 eg06_pitch_oncc140=100 eg06_time1=0 eg06_level1=0 "
          "eg06_time1_oncc109=0.3",
          "egN_timeN by a controller taken at its start value",
          [&] (const KZoneRecord& r) {
              // Every stage has zero time and the level is 0 throughout, so nothing is taken, not
              // even the key-distance slot.
              EXPECT_EQ (r.controllerModulation[0].target, KModTarget::None);
              EXPECT_FLOAT_EQ (r.modEnvToPitchCents, 0.0f);
          } },
        { "points that rise after the peak do not fit", "<region> sample=a.wav eg1_level0=0.5 eg1_level1=1 eg1_sustain=1 eg1_pitch=100",
          "egN with points beyond attack, hold, decay, sustain and release ignored",
          [&] (const KZoneRecord& r) { EXPECT_FLOAT_EQ (r.modEnvToPitchCents, 0.0f); } },
        { "a release that does not end at 0 does not fit", "<region> sample=a.wav eg1_level0=1 eg1_level1=0.5 eg1_pitch=100",
          "egN with points beyond attack, hold, decay, sustain and release ignored",
          [&] (const KZoneRecord& r) { EXPECT_FLOAT_EQ (r.modEnvToPitchCents, 0.0f); } },
        { "the region's own pitcheg with stages comes first", "<region> sample=a.wav pitcheg_attack=0.1 pitcheg_depth=30 eg1_level0=1 eg1_pitch=100",
          "egN on pitch or cutoff beyond the voice's one modulation envelope ignored",
          [&] (const KZoneRecord& r) {
              // pitcheg with stages keeps the envelope, so eg1 gets nothing and its warning is
              // given.
              EXPECT_FLOAT_EQ (r.modEnvToPitchCents, 30.0f);
              EXPECT_FLOAT_EQ (r.modAttackMs, 100.0f);
          } },
        { "one that only holds its sustain level gives way: a fixed cutoff and velocity tracking",
          "<region> sample=a.wav cutoff=1000 fil_veltrack=100 fileg_depth=1200 fileg_sustain=50 fileg_vel2depth=600 fileg_release=90 "
          "trigger=legato eg06_sustain=1 eg06_level0=-1 eg06_time0=0.02 eg06_pitch_oncc140=100 eg06_level1=0 eg06_time1=0.07",
          "a pitcheg/fileg that only holds its sustain level taken as a fixed tune or cutoff, its release not followed, for an egN",
          [&] (const KZoneRecord& r) {
              // A fileg with only a sustain becomes fixed: a depth of 1200 cents at sustain 0.5 is
              // 600 cents, and 1000 Hz·2^(600/1200) = 1000·√2. vel2depth gives 600·0.5 = 300
              // cents, which joins fil_veltrack's 100 for 400. The eg06 slide then owns the
              // envelope, so the decay is its 70 ms and fileg's release is dropped.
              EXPECT_NEAR (r.filterCutoffHz, 1000.0 * std::sqrt (2.0), 1e-3);
              EXPECT_FLOAT_EQ (r.filterVelocityCents, 400.0f);
              EXPECT_FLOAT_EQ (r.modEnvToCutoffCents, 0.0f);
              EXPECT_FLOAT_EQ (r.modDecayMs, 70.0f);
              EXPECT_FLOAT_EQ (r.modReleaseMs, 0.0f);
              slotIs (r.controllerModulation[0], KModTarget::ModEnvPitchCents, KModSource::KeyDelta, KModCurve::Linear, 0, -100.0f);
          } },
        { "broken values stay within the envelope's ranges",
          "<region> sample=a.wav eg1_level0=-1e30 eg1_time0=1e30 eg1_time1=-5 eg1_level1=nan eg1_sustain=1 eg1_pitch=1e30",
          "opcode pitcheg_depth out of range, clamped",
          [&] (const KZoneRecord& r) {
              // A huge time clamps to 100000 ms, a negative time to 0, and a NaN level leaves the
              // sustain at 0; the pitch depth ends at -12000 cents.
              EXPECT_FLOAT_EQ (r.modAttackMs, 100000.0f);
              EXPECT_FLOAT_EQ (r.modDecayMs, 0.0f);
              EXPECT_FLOAT_EQ (r.modSustain, 0.0f);
              EXPECT_FLOAT_EQ (r.modEnvToPitchCents, -12000.0f);
          } },
    });
}

// SFZ 2's numbered LFOs onto the voice's vibrato and modulation LFOs, with their depths'
// controllers.
TEST_F (SfzFixture, NumberedLfosBecomeTheVoicesLfos)
{
    // Clamp limits shown below: an lfoN rate of 500 Hz ends at 100 Hz, and a volume depth by a
    // controller of -500 dB ends at -96 dB. Both are warned under the lfoN name rather than lfo01.
    checkZones ({
        { "a vibrato by the modulation wheel",
          "<region> sample=a.wav lfo01_freq=5 lfo01_delay=0.5 lfo01_fade=1 lfo01_pitch=20 lfo01_pitch_oncc1=50", nullptr,
          [&] (const KZoneRecord& r) {
              // lfo01 with a pitch depth becomes the vibrato LFO. Its depth by controller 1 takes
              // slot 0, and the modulation LFO stays unused at 0 Hz.
              EXPECT_FLOAT_EQ (r.vibLfoHz, 5.0f);
              EXPECT_FLOAT_EQ (r.vibLfoDelayMs, 500.0f);
              EXPECT_FLOAT_EQ (r.vibLfoFadeMs, 1000.0f);
              EXPECT_FLOAT_EQ (r.vibLfoToPitchCents, 20.0f);
              slotIs (r.controllerModulation[0], KModTarget::VibratoCents, 1, KModCurve::Linear, 0, 50.0f);
              EXPECT_EQ (r.modLfoHz, 0.0f);
          } },
        { "a tremolo by the wheel, its rate following a controller (once, for the one LFO), its delay at its start value",
          "<control> set_cc93=127\n<region> sample=a.wav lfo01_wave=1 lfo01_volume=0 lfo01_volume_oncc1=6 lfo01_freq=0.1 "
          "lfo01_freq_oncc92=9.9 lfo01_freq_curvecc92=4 lfo01_delay_oncc93=0.5",
          "lfoN_delay and _fade by a controller taken at its start value",
          [&] (const KZoneRecord& r) {
              // lfo01 with a volume depth becomes the modulation LFO instead. Its delay by
              // controller 93 at 127 adds the full 0.5 s, and its rate by controller 92 takes one
              // slot, with curve 4 read as square.
              EXPECT_FLOAT_EQ (r.modLfoHz, 0.1f);
              EXPECT_FLOAT_EQ (r.modLfoDelayMs, 500.0f);
              EXPECT_EQ (r.modLfoToVolumeDb, 0.0f);
              slotIs (r.controllerModulation[0], KModTarget::ModLfoVolumeDb, 1, KModCurve::Linear, 0, 6.0f);
              slotIs (r.controllerModulation[1], KModTarget::ModLfoHz, 92, KModCurve::Square, 0, 9.9f);
              EXPECT_EQ (r.controllerModulation[2].target, KModTarget::None);
              EXPECT_EQ (r.vibLfoHz, 0.0f);
          } },
        { "SFZ 1's rates by controllers: the vibrato's, and the modulation LFO's by amplfo's where both are given",
          "<control> set_hdcc76=0.5\n<region> sample=a.wav pitchlfo_freq_oncc76=10 pitchlfo_depth_oncc1=50 amplfo_freq_oncc20=2 "
          "fillfo_freq_oncc21=3 amplfo_depth=1 fillfo_depth=100",
          nullptr,
          [&] (const KZoneRecord& r) {
              // The vibrato rate sits in a slot, so set_hdcc76=0.5 does not move vibLfoHz.
              // fillfo's rate by controller 21 loses to amplfo's by controller 20.
              EXPECT_EQ (r.vibLfoHz, 0.0f);
              // Rates take the slots the rest leave, last.
              slotIs (r.controllerModulation[0], KModTarget::VibratoCents, 1, KModCurve::Linear, 0, 50.0f);
              slotIs (r.controllerModulation[1], KModTarget::VibratoHz, 76, KModCurve::Linear, 0, 10.0f);
              slotIs (r.controllerModulation[2], KModTarget::ModLfoHz, 20, KModCurve::Linear, 0, 2.0f);
              EXPECT_EQ (r.controllerModulation[3].target, KModTarget::None);
          } },
        { "two LFOs, and a third pitch one too many",
          "<region> sample=a.wav lfo01_freq=6 lfo01_pitch=10 lfo02_freq=2 lfo02_cutoff=600 lfo02_cutoff_oncc74=-1200 lfo03_pitch=5",
          "lfoN depths beyond the voice's vibrato and modulation LFOs ignored",
          [&] (const KZoneRecord& r) {
              // lfo01 fills the vibrato LFO and lfo02 the modulation LFO, so lfo03's pitch has
              // nowhere to go.
              EXPECT_FLOAT_EQ (r.vibLfoHz, 6.0f);
              EXPECT_FLOAT_EQ (r.vibLfoToPitchCents, 10.0f);
              EXPECT_FLOAT_EQ (r.modLfoHz, 2.0f);
              EXPECT_FLOAT_EQ (r.modLfoToCutoffCents, 600.0f);
              // The cutoff depth by controller 74 keeps its amount of -1200 cents.
              slotIs (r.controllerModulation[0], KModTarget::ModLfoCutoffCents, 74, KModCurve::Linear, 0, -1200.0f);
          } },
        { "a rate out of range, reported under its own name",
          "<region> sample=a.wav lfo01_freq=500 lfo01_pitch=10", "opcode lfoN_freq out of range, clamped",
          [&] (const KZoneRecord& r) { EXPECT_FLOAT_EQ (r.vibLfoHz, 100.0f); } },
        { "a depth by a controller out of range, likewise",
          "<region> sample=a.wav lfo01_freq=3 lfo01_volume_oncc1=-500", "opcode lfoN_volume_onccN out of range, clamped",
          [&] (const KZoneRecord& r) { slotIs (r.controllerModulation[0], KModTarget::ModLfoVolumeDb, 1, KModCurve::Linear, 0, -96.0f); } },
        { "the region's own vibrato stays; SFZ 1's LFO depths by controllers",
          "<region> sample=a.wav pitchlfo_freq=4 pitchlfo_depth=15 lfo01_pitch=30 amplfo_freq=3 amplfo_depthcc1=2",
          "lfoN depths beyond the voice's vibrato and modulation LFOs ignored",
          [&] (const KZoneRecord& r) {
              // pitchlfo already fills the vibrato LFO, so lfo01_pitch is the one ignored, and
              // amplfo_depthcc1 maps to a volume slot.
              EXPECT_FLOAT_EQ (r.vibLfoHz, 4.0f);
              EXPECT_FLOAT_EQ (r.vibLfoToPitchCents, 15.0f);
              slotIs (r.controllerModulation[0], KModTarget::ModLfoVolumeDb, 1, KModCurve::Linear, 0, 2.0f);
          } },
    });

    // What does not carry over is reported as it is.
    ImportedInstrument imported;
    Warnings warnings;
    std::string error;
    // lfo02 alone, with a volume depth, becomes the modulation LFO. Its phase and pan have no
    // place in the record, and wave=6 plays as a triangle.
    ASSERT_TRUE (import ("<region> sample=a.wav lfo02_freq=3 lfo02_volume=2 lfo02_phase=0.5 lfo02_pan=50 lfo02_wave=6\n",
                         imported, warnings, error)) << error;
    EXPECT_FLOAT_EQ (onlyZone (imported).modLfoToVolumeDb, 2.0f);
    EXPECT_EQ (warnings.count ("opcode lfo02_phase not supported"), 1);
    EXPECT_EQ (warnings.count ("opcode lfo02_pan not supported"), 1);
    EXPECT_EQ (warnings.count ("lfoN_wave other than triangle or sine played as a triangle"), 1);
}

// Limits shown in these cases: pan_oncc at 300 % ends at 2.0, the cutoff at 40000 Hz, the
// resonance at 40 dB, and note_polyphony at 128. amp_velcurve_200 is rejected, while
// amp_velcurve_10=0.5 still gives 32768.
TEST_F (SfzFixture, ApproximatedAndOutOfRangeOpcodesAreCountedAndClamped)
{
    // With set_cc7=64, amplitude_oncc7 on the square curve gives (64/127)² of the level.
    // Controller 11 at MIDI's default of 127 gives the full -6 dB of volume_oncc11, and controller
    // 10 at its default of 64 moves pan from -1 by 200 % of 64/127.
    checkZones ({
        { "volume, pan and expression are the player's own: the regions take them at their start values (MIDI's by default)",
          "<control> set_cc7=64\n<region> sample=a.wav amplitude_oncc7=100 amplitude_curvecc7=4 pan=-100 pan_oncc10=200 "
          "volume_oncc11=-6 cutoff_oncc10=100",
          "amplitude, volume and pan by controllers 7, 10 and 11 taken at their start values: the player's own volume, pan and "
          "expression follow them",
          [] (const KZoneRecord& r) {
              EXPECT_NEAR (r.volumeDb, 20.0 * std::log10 (64.0 / 127.0 * 64.0 / 127.0) - 6.0, 1e-4);
              EXPECT_NEAR (r.pan, -1.0 + 2.0 * 64.0 / 127.0, 1e-6);
              // Other settings of the player's controllers still follow them.
              EXPECT_EQ (r.controllerModulation[0].target, KModTarget::CutoffCents);
              // cutoff_oncc10 keeps its slot; only amplitude, volume and pan by controllers 7, 10
              // and 11 are folded into the zone's start values.
              EXPECT_EQ (r.controllerModulation[0].controller, 10);
              EXPECT_EQ (r.controllerModulation[1].target, KModTarget::None);
          } },
        { "a <curve> near x² becomes the square",
          "<curve> curve_index=9 v000=0 v064=0.25 v127=1\n<region> sample=a.wav amplitude_oncc70=50 amplitude_curvecc70=9",
          "controller curve from a <curve> approximated by the nearest built-in curve",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.controllerModulation[0].curve, KModCurve::Square); } },
        { "a curve index nothing defines", "<region> sample=a.wav pan_oncc20=100 pan_curvecc20=20",
          "controller curve not defined by a <curve>, linear used",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.controllerModulation[0].curve, KModCurve::Linear); } },
        { "above 127, the pressures, the note's velocity and its key have slots; other numbers stay at their start values",
          "<region> sample=a.wav cutoff=20000 cutoff_oncc131=-9500 cutoff_curvecc131=2 pitchlfo_depth_oncc129=50 "
          "ampeg_hold_oncc132=-6 amplitude_oncc300=100 volume_oncc130=-10 tune_oncc133=100",
          "controller modulation by a controller above 127 other than 129, 130, 131, 133 and 140 taken at its start value (amplitude_oncc)",
          [&] (const KZoneRecord& r) {
              // Sources above 127, as these slots read them: 131 is the note's velocity, 129
              // channel pressure, 130 key pressure and 133 the note number. ampeg_hold_oncc132 and
              // amplitude_oncc300 take no slot.
              slotIs (r.controllerModulation[0], KModTarget::CutoffCents, KModSource::NoteVelocity, KModCurve::Inverse, 0, -9500.0f);
              slotIs (r.controllerModulation[1], KModTarget::VibratoCents, KModSource::ChannelPressure, KModCurve::Linear, 0, 50.0f);
              slotIs (r.controllerModulation[2], KModTarget::VolumeDb, KModSource::KeyPressure, KModCurve::Linear, 0, -10.0f);
              slotIs (r.controllerModulation[3], KModTarget::TuneCents, KModSource::NoteNumber, KModCurve::Linear, 0, 100.0f);
              EXPECT_EQ (r.controllerModulation[4].target, KModTarget::None);
              // Controller 300 starts at 0: the amplitude it scales is 0.
              EXPECT_FLOAT_EQ (r.volumeDb, -144.0f);
          } },
        { "a modulation by a controller above 127 at its set_cc value",
          "<control> set_hdcc273=0.5\n<region> sample=a.wav amplitude_oncc273=200 tune_oncc300=100",
          "controller modulation by a controller above 127 other than 129, 130, 131, 133 and 140 taken at its start value (tune_oncc)",
          [] (const KZoneRecord& r) {
              // 200 % times 64/127; controller 300 at 0.
              EXPECT_NEAR (r.volumeDb, 20.0 * std::log10 (2.0 * 64.0 / 127.0), 1e-4);
              // tune_oncc300 adds nothing because controller 300 starts at 0, and neither
              // modulation takes a slot.
              EXPECT_FLOAT_EQ (r.tuneCents, 0.0f);
              EXPECT_EQ (r.controllerModulation[0].target, KModTarget::None);
          } },
        { "amounts are clamped", "<region> sample=a.wav pan_oncc20=300",
          "opcode pan_onccN out of range, clamped",
          [] (const KZoneRecord& r) { EXPECT_FLOAT_EQ (r.controllerModulation[0].amount, 2.0f); } },
        { "six controller conditions: the trigger and four gates",
          "<region> sample=a.wav locc1=1 locc2=2 locc3=3 locc4=4 locc5=5 locc6=6 lochan=3 sw_last=40",
          "more than four controller conditions beside a region's trigger: the rest ignored",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.keyHigh, 127); } },
        { "LFO rates yield their slots to crossfades, and keep their start values",
          "<control> set_cc2=64\n<region> sample=a.wav pitchlfo_freq=1 pitchlfo_freq_oncc2=5 pitchlfo_freq_curvecc2=4 tune_oncc1=1 "
          "tune_oncc3=1 tune_oncc4=1 tune_oncc5=1 tune_oncc6=1 tune_oncc7=1 xfin_locc20=0 xfin_hicc20=127 xfout_locc21=0 xfout_hicc21=127",
          "more than 8 controller modulations on a region: the rest taken at their controllers' start values",
          [] (const KZoneRecord& r) {
              // Six tune slots and the two crossfades fill all eight slots, so pitchlfo's rate by
              // controller 2 is applied at its start value: 1 + 5·(64/127)² Hz on the square
              // curve.
              EXPECT_EQ (r.controllerModulation[6].target, KModTarget::CrossfadeIn);
              EXPECT_EQ (r.controllerModulation[7].target, KModTarget::CrossfadeOut);
              EXPECT_NEAR (r.vibLfoHz, 1.0 + 5.0 * (64.0 / 127.0) * (64.0 / 127.0), 1e-5);
          } },
        { "twelve controller modulations: eight slots, the rest at their start values (a note's velocity has none)",
          "<control> set_cc9=127 set_cc11=127 set_cc12=64\n<region> sample=a.wav cutoff=1000 tune_oncc1=1 tune_oncc2=1 "
          "tune_oncc3=1 tune_oncc4=1 tune_oncc5=1 tune_oncc6=1 tune_oncc7=1 tune_oncc8=1 tune_oncc9=30 cutoff_oncc11=1200 "
          "amplitude_oncc12=50 amplitude_curvecc12=4 volume_oncc131=-6",
          "more than 8 controller modulations on a region: one by the note's velocity or key ignored",
          [] (const KZoneRecord& r) {
              // The slots hold tune by controllers 1 to 8, and the rest are applied at their start
              // values. tune_oncc9=30 at 127 gives 30 cents, cutoff_oncc11=1200 at 127 doubles
              // 1000 Hz to 2000, amplitude_oncc12=50 on the square curve gives 0.5·(64/127)², and
              // volume by the note's velocity is dropped.
              EXPECT_EQ (r.controllerModulation[7].controller, 8);
              EXPECT_FLOAT_EQ (r.tuneCents, 30.0f);
              EXPECT_FLOAT_EQ (r.filterCutoffHz, 2000.0f);
              // Half the amplitude, times the square of the controller.
              EXPECT_NEAR (r.volumeDb, 20.0 * std::log10 (0.5 * (64.0 / 127.0) * (64.0 / 127.0)), 1e-4);
          } },
        { "other filter types go to the nearest", "<region> sample=a.wav cutoff=500 fil_type=hpf_4p",
          "fil_type hpf_4p approximated by the nearest 1- or 2-pole filter",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.filterType, KVoiceFilter::HighPass2); } },
        { "filter opcodes without a cutoff", "<region> sample=a.wav fil_type=hpf_2p resonance=3",
          "filter opcodes without a cutoff ignored",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.filterType, KVoiceFilter::None); } },
        { "extreme cutoff and resonance are clamped", "<region> sample=a.wav cutoff=99999999 resonance=500",
          "opcode cutoff out of range, clamped",
          [] (const KZoneRecord& r) { EXPECT_FLOAT_EQ (r.filterCutoffHz, 40000.0f); EXPECT_FLOAT_EQ (r.filterResonanceDb, 40.0f); } },
        { "fileg and pitcheg with different stages: pitcheg's times",
          "<region> sample=a.wav fileg_attack=1 fileg_depth=100 pitcheg_attack=0.2 pitcheg_depth=50",
          "fileg and pitcheg with different stages share one envelope: pitcheg's kept",
          [] (const KZoneRecord& r) {
              // pitcheg's 0.2 s attack is kept, and fileg still adds its 100-cent depth on the
              // shared envelope.
              EXPECT_FLOAT_EQ (r.modAttackMs, 200.0f);
              EXPECT_FLOAT_EQ (r.modEnvToCutoffCents, 100.0f);
              EXPECT_FLOAT_EQ (r.modEnvToPitchCents, 50.0f);
          } },
        { "amplfo and fillfo at different rates: amplfo's", "<region> sample=a.wav amplfo_freq=2 fillfo_freq=7",
          "amplfo and fillfo with different rates share one LFO: amplfo's kept",
          [] (const KZoneRecord& r) { EXPECT_FLOAT_EQ (r.modLfoHz, 2.0f); } },
        { "an amp_velcurve point out of the velocity range", "<region> sample=a.wav amp_velcurve_200=1 amp_velcurve_10=0.5",
          "opcode amp_velcurve_N not understood",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.velocityGain[10], 32768); } },
        { "note_polyphony beyond the voices is clamped", "<region> sample=a.wav note_polyphony=100000",
          "opcode note_polyphony out of range, clamped",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.notePolyphony, 128); } },
        { "xf_velcurve and xf_keycurve disagreeing", "<region> sample=a.wav xf_velcurve=gain xf_keycurve=power",
          "xf_velcurve and xf_keycurve differ: one curve for both, xf_velcurve's kept",
          [] (const KZoneRecord& r) { EXPECT_EQ (r.crossfadeCurve, KCrossfadeCurve::Gain); } },
    });
}

TEST (SfzNotes, NamesAndNumbers)
{
    // c4 is 60 and each octave is 12, so a0 is 21, c-1 is 0 and g9 is 127; bb3, B flat, is 58.
    const std::pair<const char*, int> cases[] = { { "60", 60 }, { "c4", 60 }, { "C4", 60 }, { "c#4", 61 }, { "db4", 61 },
                                                  { "b3", 59 }, { "a0", 21 }, { "c-1", 0 }, { "g9", 127 }, { "bb3", 58 } };
    for (const auto& [text, note] : cases)
        EXPECT_EQ (parseSfzNote (text), note) << text;
    // Rejected: empty text, a letter outside a to g, a name without its octave, c10 (beyond 127)
    // and a fraction.
    for (const char* bad : { "", "h4", "c", "c#", "c10", "x", "c4.5" })
        EXPECT_FALSE (parseSfzNote (bad).has_value()) << bad;
}

} // namespace hwimport::test
