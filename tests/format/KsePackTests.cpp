/*
 * Tests the path from a JSON description to packed bytes. buildSpecFromJson turns the description
 * text into a PackOutcome, encodeKse serializes its plan, and mapKse walks the bytes back so each
 * record field can be checked at its offset. Helpers write deterministic WAV files into a
 * ScratchDir, so sample paths resolve relative to the description's folder. The error cases
 * require every message to start with the description path and to name the JSON location at fault.
 * The last test runs the kse-pack program through the shell on the README example and checks its
 * exit statuses and stderr.
 */
#include "KInstrument.h"
#include "KsePack.h"
#include "RecordFields.h"
#include "TestSupport.h"
#include "WavWriter.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

using namespace kse;
using namespace kse::test;
using json = nlohmann::json;

namespace
{
    // Produces frames*channels interleaved values from ((i*37)%200-100)/128, so each lies in
    // [-100/128, 99/128]. For example, i=3 gives 111%200-100 = 11, which is 11/128. Because every
    // value is a small integer over 128, tests can compare the samples read back with exact float
    // equality.
    std::vector<float> tone (int channels, int frames)
    {
        std::vector<float> v;
        for (int i = 0; i < frames * channels; ++i)
            v.push_back ((float) ((i * 37) % 200 - 100) / 128.0f); // exact in 16 bits
        return v;
    }

    // Creates the parent folders first, because some tests put samples in subfolders such as
    // Samples/. On failure, ASSERT_TRUE returns only from this helper, and the test records the
    // failure but keeps running.
    void makeWav (const fs::path& file, int channels, int frames, WavFormat format = {}, WavExtras extras = {})
    {
        fs::create_directories (file.parent_path());
        std::string error;
        ASSERT_TRUE (writeWav (file.string(), tone (channels, frames), channels, 44100, format, extras, error)) << error;
    }

    // Builds the description in memory, as if it were dir/desc.json packed to dir/out.kse.
    bool build (const ScratchDir& dir, const std::string& text, PackOutcome& outcome, std::string& error)
    {
        // The desc.json path gives relative sample paths their base folder and becomes the prefix
        // of every error. Stored relative paths are computed against the out.kse path.
        return buildSpecFromJson (text, (dir / "desc.json").string(), (dir / "out.kse").string(), outcome, error);
    }

    // Runs the kse-pack program; returns its exit status, stderr in `output`.
    int runPack (const std::vector<std::string>& args, std::string& output, const fs::path& scratch)
    {
        // Each argument is wrapped in single quotes, so paths containing spaces reach the program
        // as one word.
        std::string command = KSE_PACK_PROGRAM;
        for (const auto& a : args)
            command += " '" + a + "'";
        const auto log = scratch / "stderr.txt";
        // std::system returns no output, so stdout is discarded and stderr goes to a file in the
        // scratch folder, which is read back below.
        command += " >/dev/null 2>'" + log.string() + "'";
        const int status = std::system (command.c_str());
        const auto bytes = readAll (log);
        output.assign (bytes.begin(), bytes.end());
        // -1 means the program did not exit normally, for example it was killed by a signal. This
        // keeps that case apart from the 0, 1 and 2 statuses the tests expect.
        return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    }
}

// Each malformed description must fail to build. The error must begin with "<dir>/desc.json: " and
// contain the expected fragment. Matching is by substring, so some cases check only the start of a
// longer message.
TEST (KsePack, DescriptionErrorsNameTheirPlace)
{
    ScratchDir dir;
    makeWav (dir / "a.wav", 1, 10);
    // The float file, which later cases expect to be refused unless embedded.
    makeWav (dir / "f.wav", 1, 10, { 32, true });
    makeWav (dir / "quad.wav", 4, 10);
    const std::string zoneA = R"({"sample":"a.wav"})";
    // Wraps zone JSON in a single group. `top` is inserted before "groups" to add instrument-level
    // keys, so it must end with a comma.
    auto withZone = [] (const std::string& zone, const std::string& top = "") {
        return R"({"name":"x",)" + top + R"("groups":[{"zones":[)" + zone + "]}]}";
    };
    struct Case { std::string json, message; };
    const std::vector<Case> cases {
        { "{\"name\": \"x\",\n \"groups\": [}", "not valid JSON" },
        { R"({"groups":[]})", "name: missing" },
        { R"({"name":"x"})", "groups: missing" },
        { R"({"name":"x","groups":{}})", "groups: expected an array, got an object" },
        { R"({"name":"x","nmae":"y","groups":[]})", "nmae: unknown key" },
        { R"({"name":7,"groups":[]})", "name: expected a string, got an integer" },
        { R"({"name":"x","version":199,"groups":[]})", "version: the player refuses versions below 200" },
        { R"({"name":"x","record":{"gainDB":1},"groups":[]})", "record.gainDB: unknown record field" },
        { R"({"name":"x","record":{"polyphony":"64"},"groups":[]})", "record.polyphony: expected an integer (int32), got a string" },
        { R"({"name":"x","record":{"polyphony":1.5},"groups":[]})", "record.polyphony: expected an integer (int32), got a number" },
        { R"({"name":"x","record":{"polyphony":2147483648},"groups":[]})", "record.polyphony: 2147483648 is out of range of int32" },
        { R"({"name":"x","record":{"gainDb":1e39},"groups":[]})", "record.gainDb: out of range of float" },
        { R"({"name":"x","record":{"gainDb":"loud"},"groups":[]})", "record.gainDb: expected a number, got a string" },
        { R"({"name":"x","record":{"themeColour":4294967296},"groups":[]})", "record.themeColour: 4294967296 is out of range of uint32" },
        { R"({"name":"x","record":{"themeColour":"0xGG"},"groups":[]})", "record.themeColour: \"0xGG\" is not a hexadecimal" },
        { R"({"name":"x","record":{"reserved320":[1,256]},"groups":[]})", "record.reserved320[1]: 256 is out of range of a byte" },
        { R"({"name":"x","groups":[{"record":{"playMode":-2147483649}}]})", "groups[0].record.playMode: -2147483649 is out of range of int32" },
        { withZone (R"({"sample":"a.wav","record":{"sampleStart":-1}})"), "groups[0].zones[0].record.sampleStart: -1 is out of range of uint64" },
        { withZone (R"({"sample":"a.wav","recrod":{}})"), "groups[0].zones[0].recrod: unknown key" },
        { withZone (R"({"record":{}})"), "groups[0].zones[0].sample: missing" },
        { withZone (R"({"sample":"missing.wav"})"), "groups[0].zones[0].sample: sample file " },
        { withZone (R"({"sample":"f.wav"})"), "groups[0].zones[0].sample: " },
        { withZone (R"({"sample":"quad.wav","embed":true})"), "4 channels; an embedded sample has 1 or 2" },
        { withZone (zoneA + R"(,{"sample":"a.wav","embed":false})", R"("embed":true,)"), "groups[0].zones[1].embed: the instrument embeds" },
        { withZone (R"({"sample":"a.wav","embed":false},{"sample":"a.wav","embed":true})"), "groups[0].zones[0].embed: the instrument embeds" },
        { withZone (zoneA, R"("layout":"nothere.xml",)"), "layout: " },
        { withZone (zoneA, R"("layout":"a.wav","layoutText":"x",)"), "layoutText: give either" },
        { withZone (zoneA, "\"vendor\":\"" + std::string (1024, 'v') + "\","), "vendor: 1024 bytes, at most 1023 fit" },
        { withZone (zoneA, R"("layoutText":"a\u0000b",)"), "layoutText: contains a NUL" },
        { withZone (R"({"sample":"a.wav","storedPath":"s"},{"sample":"f.wav","storedPath":"s"})", R"("embed":true,)"),
          "groups[0].zones[1].storedPath: the stored text \"s\" already names the embedded sample" },
    };
    for (const auto& c : cases)
    {
        // The trace is truncated to 120 characters because the vendor case carries 1024 of them.
        SCOPED_TRACE (c.json.substr (0, 120));
        PackOutcome outcome;
        std::string error;
        EXPECT_FALSE (build (dir, c.json, outcome, error));
        const std::string prefix = (dir / "desc.json").string() + ": ";
        // rfind(prefix, 0) can only match at position 0, so equality with 0 means "starts with".
        EXPECT_EQ (error.rfind (prefix, 0), 0u) << error;
        EXPECT_NE (error.find (c.message), std::string::npos) << error;
    }
    // The float file is refused for what it is, and the reason says what to do.
    PackOutcome outcome;
    std::string error;
    EXPECT_FALSE (build (dir, withZone (R"({"sample":"f.wav"})"), outcome, error));
    EXPECT_NE (error.find ("this one has tag 3: embed it or convert it"), std::string::npos) << error;
    // ... and embedded it builds.
    EXPECT_TRUE (build (dir, withZone (R"({"sample":"f.wav","embed":true})"), outcome, error)) << error;
}

// Every field of the three records can be set by name and lands at its offset.
TEST (KsePack, EveryRecordFieldIsAddressable)
{
    // Sets every named field of the instrument, group and zone records through JSON. It then reads
    // the encoded bytes at each field's table offset and checks that the value landed there.
    ScratchDir dir;
    makeWav (dir / "a.wav", 1, 10);
    json instrument = json::object(), group = json::object(), zone = json::object();
    // Gives each field a value from its running index n, starting at base+1. The bases 0, 100 and
    // 200 keep the three records' values apart. For example, the third instrument field gets -3 if
    // Int32 or 3.25 if Float32. UInt32 values carry the top bits (0xF0000003) to exercise unsigned
    // parsing beyond int32. UInt64 values shift n by 33 so they need more than 32 bits.
    auto fill = [] (json& object, std::span<const RecordField> fields, int base) {
        int n = base;
        for (const auto& f : fields)
        {
            ++n;
            switch (f.type)
            {
                case FieldType::Int32: object[std::string (f.name)] = -n; break;
                case FieldType::UInt32: object[std::string (f.name)] = 0xF0000000u + (unsigned) n; break;
                case FieldType::Float32: object[std::string (f.name)] = n + 0.25; break;
                case FieldType::UInt64: object[std::string (f.name)] = (uint64_t) n << 33; break;
                case FieldType::Bytes:
                {
                    // As many of these as the field holds (pairs hold two).
                    const std::vector<int> values { n % 256, 255, 0, 1 };
                    // Gives min(size, 4) bytes. A two-byte field gets {n%256, 255}, and the rest
                    // of a longer field is left for the packer to zero.
                    object[std::string (f.name)] = std::vector<int> (values.begin(), values.begin() + (long) std::min<size_t> (f.size, 4));
                    break;
                }
            }
        }
    };
    fill (instrument, instrumentRecordFields(), 0);
    fill (group, groupRecordFields(), 100);
    fill (zone, zoneRecordFields(), 200);
    const json desc = { { "name", "all" }, { "record", instrument },
                        { "groups", { { { "record", group }, { "zones", { { { "sample", "a.wav" }, { "record", zone } } } } } } } };
    PackOutcome outcome;
    std::string error;
    ASSERT_TRUE (build (dir, desc.dump(), outcome, error)) << error;
    const auto bytes = encodeKse (outcome.plan);
    const auto m = mapKse (bytes);
    auto check = [&] (size_t recordAt, std::span<const RecordField> fields, int base) {
        int n = base;
        for (const auto& f : fields)
        {
            ++n;
            SCOPED_TRACE (std::string (f.name));
            // f.offset is relative to the record start that mapKse found, so this checks both the
            // table and the record's placement.
            const size_t at = recordAt + f.offset;
            switch (f.type)
            {
                case FieldType::Int32: EXPECT_EQ ((int32_t) rd32 (bytes, at), -n); break;
                case FieldType::UInt32: EXPECT_EQ (rd32 (bytes, at), 0xF0000000u + (unsigned) n); break;
                // Exact float equality holds because n + 0.25 with n below a few hundred is
                // exactly representable.
                case FieldType::Float32: EXPECT_EQ (rdf (bytes, at), (float) n + 0.25f); break;
                case FieldType::UInt64: EXPECT_EQ (rd64 (bytes, at), (uint64_t) n << 33); break;
                case FieldType::Bytes:
                {
                    // The trailing 0 checks that the byte after the four given values was
                    // zero-filled. Resizing to min(size, 5) keeps the check inside short fields.
                    // For fields longer than 4, the last byte is also checked to be zero.
                    std::vector<uint8_t> wanted { (uint8_t) (n % 256), 255, 0, 1, 0 };
                    wanted.resize (std::min<size_t> (f.size, 5));
                    EXPECT_EQ (slice (bytes, at, wanted.size()), wanted);
                    if (f.size > 4)
                        EXPECT_EQ (bytes.at (at + f.size - 1), 0);
                    break;
                }
            }
        }
    };
    check (m.recordAt, instrumentRecordFields(), 0);
    ASSERT_EQ (m.groups.size(), 1u);
    check (m.groups[0].recordAt, groupRecordFields(), 100);
    ASSERT_EQ (m.groups[0].zones.size(), 1u);
    check (m.groups[0].zones[0].recordAt, zoneRecordFields(), 200);
}

// Checks what the packer fills in when the description omits a value. It also checks how sample
// paths are stored relative to the output file, and how WAV metadata seeds zone records.
TEST (KsePack, DefaultsStoredPathsAndStoredSettings)
{
    ScratchDir dir;
    WavExtras extras;
    WavSampler smpl;
    smpl.midiUnityNote = 69;
    // A sampler chunk with unity note 69 and a loop from frame 10 to 90. The A4 zone is expected
    // to pick these up as rootKey, loopStart and loopEnd.
    smpl.loops = { { 0, 0, 10, 90, 0, 0 } };
    extras.sampler = smpl;
    makeWav (dir / "Samples" / "A4.wav", 2, 100, {}, extras);
    makeWav (dir / "plain.wav", 1, 50);
    // A 32-bit integer file, not a float one. It builds, but it produces the single warning
    // checked below.
    makeWav (dir / "int32.wav", 1, 5, { 32, false });
    const std::string absolute = (dir / "plain.wav").string();
    // The zones cover three path forms: a relative one, an absolute one, and one with an explicit
    // storedPath that replaces the stored text.
    const std::string text = R"({"name":"n","record":{"polyphony":64,"storedDiskStreaming":0},
        "groups":[{"zones":[{"sample":"Samples/A4.wav"},{"sample":")" + absolute + R"("},
                            {"sample":"plain.wav","storedPath":"C:\\Lib\\x.wav","record":{"keyLow":12}}]},
                  {"name":"two","zones":[{"sample":"int32.wav"}]}]})";
    PackOutcome outcome;
    std::string error;
    // Written into a sub-folder: relative sample paths climb out of it.
    ASSERT_TRUE (buildSpecFromJson (text, (dir / "desc.json").string(), (dir / "Out" / "i.kse").string(), outcome, error)) << error;
    const auto& plan = outcome.plan;
    EXPECT_FALSE (plan.embedded);
    EXPECT_EQ (plan.vendor, "");
    EXPECT_EQ (plan.layoutXml, std::string (KInstrument::defaultLayoutXml()));
    EXPECT_EQ (plan.record.polyphony, 64);
    // storedPolyphony follows polyphony when it is not given. Giving storedDiskStreaming 0 also
    // yields diskStreaming 0, and storedSixteenBit defaults to 1.
    EXPECT_EQ (plan.record.storedPolyphony, 64);
    EXPECT_EQ (plan.record.storedDiskStreaming, 0);
    EXPECT_EQ (plan.record.diskStreaming, 0);
    EXPECT_EQ (plan.record.storedSixteenBit, 1);
    ASSERT_EQ (plan.groups.size(), 2u);
    // An unnamed group is named "Group " plus its 1-based index.
    EXPECT_EQ (plan.groups[0].name, "Group 1");
    EXPECT_EQ (plan.groups[1].name, "two");
    EXPECT_EQ (recordBytes (plan.groups[1].record), recordBytes (defaultGroupRecord()));
    // 32-bit integer samples build, with a warning: 16-bit storage plays them silent.
    ASSERT_EQ (outcome.warnings.size(), 1u);
    EXPECT_NE (outcome.warnings[0].find ("groups[1].zones[0]: 32-bit integer samples play silent"), std::string::npos);
    ASSERT_EQ (plan.groups[0].zones.size(), 3u);
    const auto& a4 = plan.groups[0].zones[0];
    // The output lives in Out/, so the stored path climbs one level back to reach dir/Samples.
    EXPECT_EQ (a4.samplePath, "../Samples/A4.wav");
    EXPECT_EQ (a4.record.rootKey, 69);
    EXPECT_EQ (a4.record.loopMode, 2);
    EXPECT_EQ (a4.record.loopStart, 10u);
    EXPECT_EQ (a4.record.loopEnd, 90u);
    // sampleEnd is the last frame index, frames - 1 = 99. The key and velocity ranges default to
    // the full 0..127.
    EXPECT_EQ (a4.record.sampleEnd, 99u);
    EXPECT_EQ (a4.record.keyHigh, 127);
    EXPECT_EQ (a4.record.velocityHigh, 127);
    EXPECT_FLOAT_EQ (a4.record.releaseMs, 100.0f);
    const auto& plain = plan.groups[0].zones[1];
    // An absolute sample path is stored unchanged.
    EXPECT_EQ (plain.samplePath, absolute);
    // Without a sampler chunk, the root key is 60, looping is off, and loopEnd is 50 - 1 = 49.
    EXPECT_EQ (plain.record.rootKey, 60);
    EXPECT_EQ (plain.record.loopMode, 0);
    EXPECT_EQ (plain.record.loopEnd, 49u);
    EXPECT_EQ (plan.groups[0].zones[2].samplePath, "C:\\Lib\\x.wav");
    EXPECT_EQ (plan.groups[0].zones[2].record.keyLow, 12);
    // A non-embedded plan carries no audio, only paths.
    EXPECT_FALSE (a4.sample.has_value());
}

// Three embedded zones: a.wav twice and b.wav given as "./b.wav". The stored text is normalized to
// "b.wav", and the repeated a.wav text gets no block of its own.
TEST (KsePack, EmbeddedSamplesShareBlocksByText)
{
    ScratchDir dir;
    makeWav (dir / "a.wav", 2, 40);
    makeWav (dir / "b.wav", 1, 7, { 24, false });
    const std::string text = R"({"name":"e","embed":true,"record":{"sixteenBit":0},
        "groups":[{"zones":[{"sample":"a.wav"},{"sample":"./b.wav"},{"sample":"a.wav","record":{"keyLow":5}}]}]})";
    PackOutcome outcome;
    std::string error;
    ASSERT_TRUE (build (dir, text, outcome, error)) << error;
    const auto bytes = encodeKse (outcome.plan);
    const auto m = mapKse (bytes);
    EXPECT_TRUE (m.embedded);
    EXPECT_EQ (m.end, bytes.size());
    const auto& zones = m.groups.at (0).zones;
    ASSERT_EQ (zones.size(), 3u);
    EXPECT_EQ (zones[0].path, "a.wav");
    EXPECT_EQ (zones[1].path, "b.wav");
    EXPECT_TRUE (zones[0].hasBlock && zones[1].hasBlock && ! zones[2].hasBlock);
    // The block header holds the format at +0, channels at +8 and frame count at +16, with samples
    // starting at +24.
    EXPECT_EQ (rd32 (bytes, zones[0].blockAt), 4u); // float blocks: storedSixteenBit followed sixteenBit
    EXPECT_EQ (rd32 (bytes, zones[0].blockAt + 8), 2u);
    EXPECT_EQ (rd64 (bytes, zones[0].blockAt + 16), 40u);
    const auto expected = tone (2, 40);
    // Float storage keeps the exact tone values, so each sample is compared bit-exactly.
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ (rdf (bytes, zones[0].blockAt + 24 + 4 * i), expected[i]) << i;
    EXPECT_EQ (rd64 (bytes, zones[1].blockAt + 16), 7u);
    EXPECT_EQ ((int32_t) rd32 (bytes, zones[2].recordAt + offsetof (KZoneRecord, keyLow)), 5);
    EXPECT_FALSE (outcome.plan.groups[0].zones[2].sample.has_value()); // the audio is held once
}

// The README's example packs with the program, and the file holds what it says.
TEST (KsePack, ReadmeExampleThroughTheProgram)
{
    // Packs the first ```json block of the README with the real program. It supplies the layout,
    // picture and sample files that the block names.
    ScratchDir dir;
    const auto readme = readAll (KSE_PACK_README);
    const std::string text (readme.begin(), readme.end());
    const size_t start = text.find ("```json\n");
    ASSERT_NE (start, std::string::npos);
    const size_t end = text.find ("```", start + 8);
    // start + 8 skips the 8 characters of the fence "```json\n".
    const json desc = json::parse (text.substr (start + 8, end - start - 8));
    writeText (dir / "piano.json", desc.dump (2));
    const std::string layout = "<?xml version=\"1.0\"?>\n<player width=\"600\" height=\"300\"><images/></player>";
    writeText (dir / desc["layout"].get<std::string>(), layout);
    // The length is given explicitly because the bytes contain NULs, which would otherwise end the
    // string early.
    const std::string picture ("\x89PNG\r\n\x1a\n\0\0rest", 14);
    writeText (dir / desc["picture"].get<std::string>(), picture);
    int zoneCount = 0;
    for (const auto& g : desc["groups"])
        for (const auto& z : g["zones"])
        {
            // Each zone gets 100 + k frames, so zones differ in length. The second zone has 101
            // frames, which the sampleEnd check of 100 below relies on.
            makeWav (dir / z["sample"].get<std::string>(), 1, 100 + zoneCount);
            ++zoneCount;
        }

    std::string output;
    const auto out = dir / "piano.kse";
    // Arguments are the description path and the output path. On a nonzero status the captured
    // stderr is printed.
    ASSERT_EQ (runPack ({ (dir / "piano.json").string(), out.string() }, output, dir.path), 0) << output;
    const auto bytes = readAll (out);
    const auto m = mapKse (bytes);
    EXPECT_EQ (m.end, bytes.size());
    EXPECT_EQ (m.version, 200);
    EXPECT_FALSE (m.embedded);
    EXPECT_EQ (m.name, desc["name"].get<std::string>());
    EXPECT_EQ (m.vendor, desc["vendor"].get<std::string>());
    EXPECT_EQ (m.layout, layout);
    EXPECT_EQ (m.picture, std::vector<uint8_t> (picture.begin(), picture.end()));
    EXPECT_EQ (rd32 (bytes, m.recordAt + offsetof (KInstrumentRecord, polyphony)), 64u);
    EXPECT_EQ (rd32 (bytes, m.recordAt + offsetof (KInstrumentRecord, storedPolyphony)), 64u);
    EXPECT_EQ (rd32 (bytes, m.recordAt + offsetof (KInstrumentRecord, themeColour)), 0xff336699u);
    EXPECT_EQ (rdf (bytes, m.recordAt + offsetof (KInstrumentRecord, gainDb)), -3.5f);
    ASSERT_EQ (m.groups.size(), desc["groups"].size());
    EXPECT_EQ (m.groups[0].name, "Sustain");
    EXPECT_EQ (rd32 (bytes, m.groups[0].recordAt + offsetof (KGroupRecord, playMode)), 1u);
    EXPECT_EQ (rd32 (bytes, m.groups[0].recordAt + offsetof (KGroupRecord, active)), 1u);
    ASSERT_EQ (m.groups[0].zones.size(), 2u);
    EXPECT_EQ (m.groups[0].zones[1].path, "Samples/E4.wav");
    EXPECT_EQ (rd32 (bytes, m.groups[0].zones[1].recordAt + offsetof (KZoneRecord, keyLow)), 64u);
    EXPECT_EQ (rd32 (bytes, m.groups[0].zones[1].recordAt + offsetof (KZoneRecord, loopCrossfade)), 1u);
    EXPECT_EQ (rd64 (bytes, m.groups[0].zones[1].recordAt + offsetof (KZoneRecord, sampleEnd)), 100u); // 101 frames
    EXPECT_EQ (rd32 (bytes, m.groups[1].recordAt + offsetof (KGroupRecord, releaseTrigger)), 1u);

    // Failures: exit status 1 with the message, no file; wrong arguments: 2.
    writeText (dir / "bad.json", R"({"name":"x","groups":[{"zones":[{"sample":"none.wav"}]}]})");
    // A missing sample makes the program exit with 1, print the error with the description's file
    // name, and leave no output file.
    EXPECT_EQ (runPack ({ (dir / "bad.json").string(), (dir / "bad.kse").string() }, output, dir.path), 1);
    EXPECT_NE (output.find ("bad.json: groups[0].zones[0].sample: sample file"), std::string::npos) << output;
    EXPECT_FALSE (fs::exists (dir / "bad.kse"));
    // A single argument is a usage error with status 2.
    EXPECT_EQ (runPack ({ "only-one-argument" }, output, dir.path), 2);
}
