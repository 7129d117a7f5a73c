// hearthwood-import as a command, and the sample formats: WAV referenced in place,
// FLAC and Ogg Vorbis (written here through libsndfile) converted into "Samples/",
// --embed; failures leave nothing behind.

#include "ImportTestSupport.h"
#include "Importer.h"
#include "SampleFiles.h"
#include "SfzImport.h"
#include "WavReader.h"

#include <sndfile.h>

#include <cstdio>

namespace hwimport::test
{

namespace
{
    // Exit status and combined stdout and stderr of one run; status -1 means the pipe did not open
    // or the program did not exit normally.
    struct ProgramRun
    {
        int status = -1;
        std::string output;
    };

    ProgramRun runProgram (const std::string& arguments)
    {
        ProgramRun run;
        // HW_IMPORT_PROGRAM names the program; 2>&1 folds stderr into the captured text so error
        // and warning messages can be searched.
        const std::string command = std::string (HW_IMPORT_PROGRAM) + " " + arguments + " 2>&1";
        std::FILE* pipe = popen (command.c_str(), "r");
        if (pipe == nullptr)
            return run;
        char buffer[4096];
        size_t n;
        // Reads to the end of output before pclose, so the child never blocks on a full pipe.
        while ((n = std::fread (buffer, 1, sizeof buffer, pipe)) > 0)
            run.output.append (buffer, n);
        const int status = pclose (pipe);
        run.status = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
        return run;
    }

    // Single quotes keep a path with spaces as one shell word.
    std::string quoted (const fs::path& p) { return "'" + p.string() + "'"; }

    // A sound file in any format libsndfile writes.
    void writeSoundFile (const fs::path& path, int format, const std::vector<float>& frames, int channels, int rate)
    {
        // Parent folders are created, so fixtures can sit in nested library folders.
        fs::create_directories (path.parent_path());
        SF_INFO info {};
        info.channels = channels;
        info.samplerate = rate;
        info.format = format;
        SNDFILE* f = sf_open (path.string().c_str(), SFM_WRITE, &info);
        // An ASSERT inside a void helper returns from the helper only; the calling test carries
        // on.
        ASSERT_NE (f, nullptr) << sf_strerror (nullptr);
        // frames holds interleaved samples, so the frame count is its size over channels: 44100
        // stereo values are 22050 frames.
        EXPECT_EQ (sf_writef_float (f, frames.data(), (sf_count_t) (frames.size() / (size_t) channels)),
                   (sf_count_t) (frames.size() / (size_t) channels));
        sf_close (f);
    }

    double rms (const std::vector<float>& v)
    {
        double sum = 0;
        for (float x : v)
            sum += (double) x * x;
        // Empty input gives 0 instead of dividing by zero.
        return v.empty() ? 0 : std::sqrt (sum / (double) v.size());
    }
}

TEST (ImportCommand, WavInPlaceFlacAndOggConvertedIntoSamples)
{
    ScratchDir dir;
    writeWavFixture (dir / "lib/wav/plain.wav", 4410, 2);
    const auto tone = sine (22050, 440.0, 44100, 2, 0.25f);
    // The same tone in three sources that need converting (16-bit FLAC, Ogg Vorbis, float WAV)
    // beside the fixture WAV, which is referenced in place.
    writeSoundFile (dir / "lib/flac/tone.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, tone, 2, 44100);
    writeSoundFile (dir / "lib/ogg/tone.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, tone, 2, 44100);
    writeSoundFile (dir / "lib/float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, tone, 2, 44100);
    writeText (dir / "lib/set.sfz",
               "<region> sample=wav/plain.wav key=60\n<region> sample=flac/tone.flac key=61\n"
               "<region> sample=ogg/tone.ogg key=62\n<region> sample=float.wav key=63\n");

    const ProgramRun run = runProgram (quoted (dir / "lib/set.sfz") + " -o " + quoted (dir / "out/set.kse"));
    ASSERT_EQ (run.status, 0) << run.output;
    // The command's summary line reports one group and one zone and one sample for each of the
    // four regions.
    EXPECT_NE (run.output.find ("wrote " + (dir / "out/set.kse").string() + " (1 groups, 4 zones, 4 samples"), std::string::npos) << run.output;

    ImportedInstrument imported;
    Warnings warnings;
    std::string error;
    SfzTarget target;
    target.outputPath = dir.str ("out/set.kse");
    ASSERT_TRUE (importSfz (dir.str ("lib/set.sfz"), Options {}, target, imported, warnings, error)) << error;
    const auto& zones = imported.plan.groups.at (0).zones;
    ASSERT_EQ (zones.size(), 4u);
    // Paths are relative to the output's folder: from out/set.kse, the source sits at
    // ../lib/wav/plain.wav.
    EXPECT_EQ (zones[0].samplePath, "../lib/wav/plain.wav") << "a WAV the player reads stays where it is";
    EXPECT_EQ (zones[1].samplePath, "Samples/tone.wav");
    // Both compressed sources are named tone, so the second conversion gets a _2 suffix instead of
    // overwriting the first.
    EXPECT_EQ (zones[2].samplePath, "Samples/tone_2.wav");
    EXPECT_EQ (zones[3].samplePath, "Samples/float.wav") << "float WAVs are not what the player reads in place";

    // The converted files: plain PCM WAVs the player reads, with the source's frames.
    for (const char* name : { "Samples/tone.wav", "Samples/tone_2.wav", "Samples/float.wav" })
    {
        kse::WavInfo info;
        ASSERT_TRUE (kse::readWav ((dir / "out" / name).string(), info, error)) << error;
        EXPECT_TRUE (info.isPlainPcm()) << name;
        EXPECT_EQ (info.channels, 2) << name;
        EXPECT_EQ (info.frames, 22050) << name;
        // Compared by overall level, not sample by sample, which holds for the lossy Ogg as well.
        EXPECT_NEAR (rms (info.samples), rms (tone), 0.01) << name;
    }
    kse::WavInfo flac;
    ASSERT_TRUE (kse::readWav (dir.str ("out/Samples/tone.wav"), flac, error));
    EXPECT_EQ (flac.bitsPerSample, 16) << "a 16-bit source stays 16-bit";
    // Lossless 16-bit FLAC must give back each of the first 1000 samples to within one 16-bit step
    // (1/32768) plus rounding slack.
    for (size_t i = 0; i < 1000; ++i)
        ASSERT_NEAR (flac.samples[i], tone[i], 1.0 / 32768 + 1e-6) << "FLAC is lossless: sample " << i;
    kse::WavInfo ogg;
    ASSERT_TRUE (kse::readWav (dir.str ("out/Samples/tone_2.wav"), ogg, error));
    EXPECT_EQ (ogg.bitsPerSample, 24) << "a lossy source keeps its resolution";
}

TEST (ImportCommand, EmbedPutsEverySampleIntoTheInstrument)
{
    ScratchDir dir;
    writeWavFixture (dir / "a.wav", 1000);
    writeSoundFile (dir / "b.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, sine (500, 300, 44100), 1, 44100);
    writeText (dir / "x.sfz", "<region> sample=a.wav key=60\n<region> sample=b.flac key=61\n");
    // No -o, so the output goes beside the source; with --embed no Samples folder may appear.
    const ProgramRun run = runProgram (quoted (dir / "x.sfz") + " --embed --streaming on --preload 4096");
    ASSERT_EQ (run.status, 0) << run.output;
    EXPECT_TRUE (fs::exists (dir / "x.kse")) << "the default output is the source's name beside it";
    EXPECT_FALSE (fs::exists (dir / "Samples"));

    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE (kse::readFileBytes (dir.str ("x.kse"), bytes, error));
    // Byte 8 of the written file is checked as the embedded flag.
    EXPECT_EQ (bytes.at (8), 1) << "embedded flag";
    ImportedInstrument imported;
    Warnings warnings;
    SfzTarget target;
    target.outputPath = dir.str ("x.kse");
    target.embed = true;
    Options options;
    options.streaming = true;
    options.preloadFrames = 4096;
    ASSERT_TRUE (importSfz (dir.str ("x.sfz"), options, target, imported, warnings, error));
    EXPECT_EQ (imported.plan.record.storedDiskStreaming, 1);
    EXPECT_EQ (imported.plan.record.storedSixteenBit, 0) << "a 24-bit source is held as float";
    // Comparing whole files ties the command to the library's encoder: the same plan must give the
    // same bytes.
    EXPECT_EQ (bytes, kse::encodeKse (imported.plan)) << "the command writes exactly what the importer plans";
}

TEST (ImportCommand, FailuresExitOneAndLeaveNothingBehind)
{
    ScratchDir dir;
    writeText (dir / "letter.sfz", "Dear reader,\nthis is no instrument.\n");
    writeText (dir / "cycle.sfz", "<region> sample=a.wav\n#include \"cycle.sfz\"\n");
    writeText (dir / "font.sf2", "RIFF\x10\0\0\0sfbkLIST");
    struct Case { const char* args; const char* message; int status; };
    // Bad input files exit with 1 and bad command-line use with 2, each with its own message.
    const Case cases[] = {
        { "letter.sfz", "letter.sfz:1: not an SFZ file", 1 },
        { "cycle.sfz", "cycle.sfz:2: #include cycle", 1 },
        { "font.sf2", "font.sf2: chunk RIFF", 1 },
        { "nothing.sfz", "nothing.sfz: no such file", 1 },
        { "letter.sfz --preset 0:0", "--preset and --all-presets are for SoundFont 2 files", 1 },
        { "letter.sfz --preset x", "--preset wants BANK:PROGRAM", 2 },
        { "letter.sfz --streaming maybe", "--streaming wants on or off", 2 },
        { "", "usage:", 2 },
    };
    for (const auto& c : cases)
    {
        std::string args = c.args;
        // Only the first word is a file name, made absolute and quoted; anything after the first
        // space is appended unchanged, so "letter.sfz --preset x" becomes the quoted full path
        // followed by " --preset x". An empty entry leaves only -o, which is the usage case.
        if (! args.empty())
            args = quoted (dir / args.substr (0, args.find (' '))) + (args.find (' ') == std::string::npos ? "" : args.substr (args.find (' ')));
        const ProgramRun run = runProgram (args + " -o " + quoted (dir / "out.kse"));
        EXPECT_EQ (run.status, c.status) << c.args << ": " << run.output;
        EXPECT_NE (run.output.find (c.message), std::string::npos) << c.args << ": " << run.output;
    }
    // After every failure, only the three fixtures remain: no out.kse and no Samples folder.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator (dir.path))
        left.push_back (e.path().filename().string());
    std::sort (left.begin(), left.end());
    EXPECT_EQ (left, (std::vector<std::string> { "cycle.sfz", "font.sf2", "letter.sfz" }));
}

TEST (ImportCommand, WarningsComeOneLinePerKindWithTheirCount)
{
    ScratchDir dir;
    writeWavFixture (dir / "a.wav", 100);
    // eq1_gain appears in two regions and eq1_freq in one, so only the first warning carries a
    // count; the missing sample drops its region, leaving two zones that share one sample.
    writeText (dir / "w.sfz", "<region> sample=a.wav eq1_gain=1 eq1_freq=2\n<region> sample=a.wav eq1_gain=3\n<region> sample=gone.wav\n");
    const ProgramRun run = runProgram (quoted (dir / "w.sfz"));
    ASSERT_EQ (run.status, 0) << run.output;
    EXPECT_NE (run.output.find ("warning: opcode eq1_gain not supported (2 times)\n"), std::string::npos) << run.output;
    EXPECT_NE (run.output.find ("warning: opcode eq1_freq not supported\n"), std::string::npos) << run.output;
    EXPECT_NE (run.output.find ("warning: sample not found, its regions skipped: gone.wav\n"), std::string::npos) << run.output;
    EXPECT_NE (run.output.find ("(1 groups, 2 zones, 1 samples"), std::string::npos) << run.output;
}

} // namespace hwimport::test
