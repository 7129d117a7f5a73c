// SFZ texts → the groups and zones they must give, loops, envelopes and pitch, the
// warnings for what does not map, and the failures for text that is not SFZ.

#include "ImportTestSupport.h"
#include "SfzImport.h"
#include "SfzParser.h"

#include <map>

namespace hwimport::test
{

namespace
{
    // a.wav: 1000 frames, no sampler chunk; b.wav: 2000 frames, unity 57, loop 100 ... 1499;
    // c.wav: 500 frames; sub/dir/d.wav: 300 frames.
    class SfzFixture : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            writeWavFixture (dir / "a.wav", 1000);
            writeWavFixture (dir / "b.wav", 2000, 1, 16, 57, 100, 1499);
            writeWavFixture (dir / "c.wav", 500);
            writeWavFixture (dir / "sub/dir/d.wav", 300);
        }

        bool import (const std::string& text, ImportedInstrument& imported, Warnings& warnings, std::string& error,
                     const std::string& name = "test.sfz")
        {
            writeText (dir / name, text);
            SfzTarget target;
            target.outputPath = dir.str ("out/test.kse");
            return importSfz (dir.str (name), Options {}, target, imported, warnings, error);
        }

        std::string summaryOf (const std::string& text)
        {
            ImportedInstrument imported;
            Warnings warnings;
            std::string error;
            if (! import (text, imported, warnings, error))
                return "error: " + error;
            return summary (imported.plan);
        }

        const KZoneRecord& onlyZone (const ImportedInstrument& imported)
        {
            EXPECT_EQ (imported.plan.groups.size(), 1u);
            EXPECT_EQ (imported.plan.groups.at (0).zones.size(), 1u);
            return imported.plan.groups.at (0).zones.at (0).record;
        }

        ScratchDir dir;
    };
}

struct MappingCase
{
    const char* what;
    const char* sfz;
    const char* expected;
};

TEST_F (SfzFixture, TextsGiveTheirGroupsAndZones)
{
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
        { "group/off_by: self-choking and linked groups share an exclusive class; others none",
          "<region> sample=a.wav group=1 off_by=1\n<region> sample=b.wav group=2 off_by=3\n<region> sample=c.wav group=3\n<region> sample=c.wav group=4\n",
          "Main{always,play0,on}:[0-127/0-127 r60 a.wav x1][0-127/0-127 r60 b.wav x2][0-127/0-127 r60 c.wav x2][0-127/0-127 r60 c.wav]" },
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
    for (const auto& c : cases)
        EXPECT_EQ (summaryOf (c.sfz), c.expected) << c.what;
}

TEST_F (SfzFixture, SampleNamesWithSpaces)
{
    writeWavFixture (dir / "My Samples/piano C4 soft.wav", 100);
    EXPECT_EQ (summaryOf ("<region> sample=My Samples\\piano C4 soft.wav lokey=1 hikey=2\n"),
               "Main{always,play0,on}:[1-2/0-127 r60 piano C4 soft.wav]");
}

struct RecordCase
{
    const char* what;
    const char* sfz;
    std::function<void (const KZoneRecord&)> check;
};

TEST_F (SfzFixture, LoopsPointsPitchLevelAndEnvelope)
{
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
        { "envelope in seconds and percent", "<region> sample=a.wav ampeg_attack=0.5 ampeg_decay=1 ampeg_sustain=50 ampeg_release=1.2",
          [] (const KZoneRecord& r) {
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
    for (const auto& c : cases)
    {
        ImportedInstrument imported;
        Warnings warnings;
        std::string error;
        ASSERT_TRUE (import (c.sfz, imported, warnings, error)) << c.what << ": " << error;
        SCOPED_TRACE (c.what);
        c.check (onlyZone (imported));
    }
}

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
        { "off_by across groups is approximated", "<region> sample=a.wav group=1 off_by=2\n<region> sample=c.wav group=2\n",
          "off_by between different groups imported as one exclusive class (each stops the other)", 1,
          "Main{always,play0,on}:[0-127/0-127 r60 a.wav x1][0-127/0-127 r60 c.wav x1]" },
    };
    for (const auto& c : cases)
    {
        ImportedInstrument imported;
        Warnings warnings;
        std::string error;
        ASSERT_TRUE (import (c.sfz, imported, warnings, error)) << c.what << ": " << error;
        EXPECT_EQ (warnings.count (c.warning), c.times) << c.what << "; warnings: " << ::testing::PrintToString (warnings.lines());
        EXPECT_EQ (summary (imported.plan), c.expected) << c.what;
    }
}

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
        EXPECT_FALSE (import (c.text, imported, warnings, error)) << c.what;
        EXPECT_NE (error.find (c.messagePart), std::string::npos) << c.what << ": " << error;
    }
}

TEST_F (SfzFixture, IncludesAreRelativeToTheirFileAndCyclesAndDepthFail)
{
    writeText (dir / "parts/keys.sfz", "<region> sample=a.wav key=60\n#include \"more.sfz\"\n");
    writeText (dir / "parts/more.sfz", "<region> sample=c.wav key=61\n");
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
    writeText (dir / "deep20.sfz", "<region> sample=a.wav\n");
    {
        ImportedInstrument imported;
        Warnings warnings;
        std::string error;
        EXPECT_FALSE (import ("#include \"deep0.sfz\"\n", imported, warnings, error));
        EXPECT_NE (error.find ("nested more than 16 levels"), std::string::npos) << error;
    }
}

TEST (SfzNotes, NamesAndNumbers)
{
    const std::pair<const char*, int> cases[] = { { "60", 60 }, { "c4", 60 }, { "C4", 60 }, { "c#4", 61 }, { "db4", 61 },
                                                  { "b3", 59 }, { "a0", 21 }, { "c-1", 0 }, { "g9", 127 }, { "bb3", 58 } };
    for (const auto& [text, note] : cases)
        EXPECT_EQ (parseSfzNote (text), note) << text;
    for (const char* bad : { "", "h4", "c", "c#", "c10", "x", "c4.5" })
        EXPECT_FALSE (parseSfzNote (bad).has_value()) << bad;
}

} // namespace hwimport::test
