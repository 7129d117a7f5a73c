/*
 * Reads sample files for the importers through libsndfile. probeSample gathers format, loop and
 * root key without decoding audio, and readSampleFrames decodes every frame to interleaved floats.
 * findIgnoringCase resolves a path whose letter case does not match the disk, and generatedSource
 * makes the built-in "*" waveforms. For WAV files the probe relies on the player's own WAV reader,
 * so the read-in-place verdict and the loop points match what the player will see.
 */
#include "SampleFiles.h"

#include "WavReader.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <memory>

namespace hwimport
{

namespace
{
    // Only plain files: a name such as /dev/stdin in an SFZ must not block the import.
    SNDFILE* openPlainFile (const std::string& path, SF_INFO& info)
    {
        std::error_code ec;
        if (! std::filesystem::is_regular_file (path, ec))
            return nullptr;
        return sf_open (path.c_str(), SFM_READ, &info);
    }

    struct SndCloser { void operator() (SNDFILE* f) const { sf_close (f); } };
    using SndFile = std::unique_ptr<SNDFILE, SndCloser>;

    int bitsOf (int format)
    {
        switch (format & SF_FORMAT_SUBMASK)
        {
            case SF_FORMAT_PCM_S8:
            case SF_FORMAT_PCM_U8: return 8;
            case SF_FORMAT_PCM_16: return 16;
            default: return 24; // 24- and 32-bit integers, floats and lossy codecs
        }
    }
}

bool probeSample (const std::string& path, SampleInfo& info, std::string& error)
{
    // info is reset first, so any field the file does not supply keeps its SampleInfo default, on
    // failure too.
    info = SampleInfo {};
    SF_INFO sfInfo {};
    SndFile file (openPlainFile (path, sfInfo));
    if (file == nullptr)
    {
        // With a null handle, sf_strerror gives libsndfile's message for the most recent failed
        // open.
        error = path + ": cannot read the sample (" + sf_strerror (nullptr) + ")";
        return false;
    }
    if (sfInfo.channels < 1 || sfInfo.samplerate < 1 || sfInfo.frames < 0)
    {
        error = path + ": not a usable sample (channels or rate missing)";
        return false;
    }
    info.channels = sfInfo.channels;
    info.sampleRate = sfInfo.samplerate;
    info.frames = sfInfo.frames;
    info.bitsPerSample = bitsOf (sfInfo.format);

    // A WAV's own header decides whether the player can read it in place; its "smpl"
    // chunk gives the loop (end inclusive) and unity note as the player would take them.
    if ((sfInfo.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV)
    {
        kse::WavInfo wav;
        std::string wavError;
        // If the player's reader rejects the header, the probe still succeeds with libsndfile's
        // values alone. A WAV never falls through to the instrument data below.
        if (kse::readWav (path, wav, wavError, false))
        {
            const bool depthTaken = wav.bitsPerSample == 8 || wav.bitsPerSample == 16 || wav.bitsPerSample == 24;
            // Only plain PCM of 8, 16 or 24 bits in one or two channels qualifies; a 32-bit float
            // WAV, for instance, stays false.
            info.playerReadsInPlace = wav.isPlainPcm() && depthTaken && (wav.channels == 1 || wav.channels == 2);
            info.hasLoop = wav.hasLoop;
            info.loopStart = wav.loopStart;
            info.loopEndInclusive = wav.loopEnd;
            if (wav.hasSampler)
                info.rootKey = std::clamp (wav.rootKey, 0, 127);
        }
        return true;
    }

    // Other formats: libsndfile's instrument data (AIFF "INST"/"MARK"), loop end
    // exclusive there.
    SF_INSTRUMENT instrument {};
    if (sf_command (file.get(), SFC_GET_INSTRUMENT, &instrument, sizeof instrument) == SF_TRUE)
    {
        if (instrument.basenote > 0) // a signed char: 1 ... 127
            info.rootKey = instrument.basenote;
        // The first loop is taken only if it has a mode and a positive length. libsndfile's end is
        // exclusive, so start 100 and end 200 give loopEndInclusive 199.
        if (instrument.loop_count > 0 && instrument.loops[0].mode != SF_LOOP_NONE
            && instrument.loops[0].end > instrument.loops[0].start)
        {
            info.hasLoop = true;
            info.loopStart = instrument.loops[0].start;
            info.loopEndInclusive = (int64_t) instrument.loops[0].end - 1;
        }
    }
    return true;
}

bool readSampleFrames (const std::string& path, kse::SampleData& data, std::string& error)
{
    SF_INFO sfInfo {};
    SndFile file (openPlainFile (path, sfInfo));
    if (file == nullptr || sfInfo.channels < 1 || sfInfo.samplerate < 1 || sfInfo.frames < 0)
    {
        error = path + ": cannot read the sample";
        return false;
    }
    data.channels = sfInfo.channels;
    data.sampleRate = sfInfo.samplerate;
    data.frames.clear();
    // Read in pieces: a header may promise more frames than the file holds.
    std::vector<float> piece ((size_t) 65536 * (size_t) sfInfo.channels);
    for (;;)
    {
        const sf_count_t got = sf_readf_float (file.get(), piece.data(), 65536);
        // A count of zero or less ends the loop; sf_error below tells a decode error apart from
        // the end of the file.
        if (got <= 0)
            break;
        data.frames.insert (data.frames.end(), piece.begin(), piece.begin() + (long) got * sfInfo.channels);
    }
    if (sf_error (file.get()) != SF_ERR_NO_ERROR)
    {
        error = path + ": cannot decode the sample (" + sf_strerror (file.get()) + ")";
        return false;
    }
    return true;
}

// Each existing component is kept as written; otherwise its folder is scanned for the first entry
// whose lower-cased name matches, so "Samples/PIANO.wav" may resolve to "samples/piano.wav". The
// result is nullopt when a component has no match, a folder cannot be listed, or the end is not a
// regular file.
std::optional<std::string> findIgnoringCase (const std::string& path)
{
    namespace fs = std::filesystem;
    auto lower = [] (std::string s) {
        for (auto& c : s)
            c = (char) std::tolower ((unsigned char) c);
        return s;
    };
    const fs::path wanted = fs::path (path).lexically_normal();
    fs::path current = wanted.has_root_path() ? wanted.root_path() : fs::path (".");
    std::error_code ec;
    for (const auto& part : wanted.relative_path())
    {
        const std::string name = part.string();
        // These parts are appended unchanged, so a leading ".." of a relative path still climbs
        // out of the starting folder.
        if (name.empty() || name == "." || name == "..")
        {
            current /= part;
            continue;
        }
        if (fs::exists (current / part, ec))
        {
            current /= part;
            continue;
        }
        const std::string target = lower (name);
        std::optional<fs::path> match;
        for (fs::directory_iterator it (current, ec), end; ! ec && it != end; it.increment (ec))
            if (lower (it->path().filename().string()) == target)
            {
                match = it->path();
                break;
            }
        if (! match)
            return std::nullopt;
        current = *match;
    }
    if (! fs::is_regular_file (current, ec))
        return std::nullopt;
    return wanted.has_root_path() ? current.string() : current.lexically_normal().string();
}

bool generatedSource (const std::string& name, kse::SampleData& data)
{
    data = kse::SampleData {};
    data.channels = 1;
    // One cycle of generatedCycleFrames frames is middle C (261.626 Hz).
    data.sampleRate = (int32_t) std::lround (generatedCycleFrames * 440.0 * std::pow (2.0, -9.0 / 12.0));
    const int n = generatedCycleFrames;
    auto cycle = [&] (auto shape) {
        // There are n + 1 frames: the last is computed at i % n = 0, so it repeats frame 0 and the
        // cycle closes on itself.
        data.frames.resize ((size_t) n + 1);
        for (int i = 0; i <= n; ++i)
            data.frames[(size_t) i] = (float) shape ((double) (i % n) / n);
    };
    // The saw rises from 0 to 1 over the first half, jumps to -1 and rises back to 0. The triangle
    // passes 0, 1, -1 and 0 at x = 0, 0.25, 0.75 and 1.
    if (name == "*sine")
        cycle ([] (double x) { return std::sin (2.0 * M_PI * x); });
    else if (name == "*saw")
        cycle ([] (double x) { return x < 0.5 ? 2.0 * x : 2.0 * x - 2.0; });
    else if (name == "*square")
        cycle ([] (double x) { return x < 0.5 ? 1.0 : -1.0; });
    else if (name == "*triangle" || name == "*tri")
        cycle ([] (double x) { return x < 0.25 ? 4.0 * x : x < 0.75 ? 2.0 - 4.0 * x : 4.0 * x - 4.0; });
    else if (name == "*silence")
        data.frames.assign ((size_t) n + 1, 0.0f);
    else if (name == "*noise")
    {
        // A fixed sequence (the same file every import), long enough not to be heard
        // as a pitch when it loops.
        data.sampleRate = 44100;
        data.frames.resize (32768);
        // An xorshift generator with a fixed seed, so every import yields identical noise. Each
        // state is mapped from 0...4294967295 to -1...1 and then halved, to a peak of 0.5.
        uint32_t state = 0x12345678u;
        for (auto& v : data.frames)
        {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            v = (float) ((double) state / 4294967295.0 * 2.0 - 1.0) * 0.5f;
        }
    }
    else
        return false;
    return true;
}

} // namespace hwimport
