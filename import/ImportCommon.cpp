/*
 * Shared pieces of every import: a warning tally keyed by text that keeps first-occurrence order,
 * the instrument record each importer starts from, small text helpers, and writeImported, which
 * turns an ImportedInstrument into WAV files plus the instrument file. writeImported validates the
 * plan, writes each sample through a temporary name and a rename, and writes the instrument last.
 * On any failure its undo list removes, newest first, the folders and previously absent files this
 * call created.
 */
#include "ImportCommon.h"

#include "Config.h"
#include "WavWriter.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace hwimport
{

// A text seen for the first time is appended to order, which lines and entries follow; later adds
// only raise its count. Adding with times 0 still registers the kind.
void Warnings::add (const std::string& text, int times)
{
    auto [it, isNew] = counts.try_emplace (text, 0);
    if (isNew)
        order.push_back (text);
    it->second += times;
}

// Example: adding "loop ignored" three times and "no key" once gives "loop ignored (3 times)" then
// "no key". Only a count of exactly 1 drops the suffix.
std::vector<std::string> Warnings::lines() const
{
    std::vector<std::string> out;
    for (const auto& text : order)
    {
        const int n = counts.at (text);
        out.push_back (n == 1 ? text : text + " (" + std::to_string (n) + " times)");
    }
    return out;
}

std::vector<std::pair<std::string, int>> Warnings::entries() const
{
    std::vector<std::pair<std::string, int>> out;
    for (const auto& text : order)
        out.emplace_back (text, counts.at (text));
    return out;
}

int Warnings::count (const std::string& text) const
{
    auto it = counts.find (text);
    return it == counts.end() ? 0 : it->second;
}

// rfind from position 0 can only match at the start, so this is a prefix test; an empty prefix
// sums every count.
int Warnings::countStartingWith (const std::string& prefix) const
{
    int n = 0;
    for (const auto& [text, c] : counts)
        if (text.rfind (prefix, 0) == 0)
            n += c;
    return n;
}

// Each setting is written to its live and its stored field with the same value. A --preload of 10,
// for example, becomes 64.
KInstrumentRecord importedInstrumentRecord (const Options& options, bool sixteenBit)
{
    KInstrumentRecord r = kse::defaultInstrumentRecord();
    r.sixteenBit = r.storedSixteenBit = sixteenBit ? 1 : 0;
    // Whole samples in memory unless asked otherwise: imported libraries are mostly
    // short samples, and streaming can be switched on per instrument.
    const bool streaming = options.streaming.value_or (false);
    r.diskStreaming = r.storedDiskStreaming = streaming ? 1 : 0;
    if (options.preloadFrames)
        r.preloadFrames = r.storedPreloadFrames = std::clamp (*options.preloadFrames, 64, kse::config::maxPreloadFrames);
    // Sampled instruments from other players expect more voices than the player's 32.
    r.polyphony = r.storedPolyphony = std::clamp (options.polyphony.value_or (128), 1, kse::config::maxPolyphony);
    // The library says what the modulation wheel and pressure do (a vibrato of its
    // own, a crossfade between dynamics...): the player's own LFO stays still until
    // the user gives it a depth.
    r.lfoDepthSource = KLfoDepthSource::None;
    r.lfoDepth = 0.0f;
    return r;
}

// Surrounding whitespace is trimmed and one leading '+' skipped, since from_chars does not take
// it; the rest must parse completely and be finite. " 2.5 " gives 2.5 and "1e3" gives 1000, while
// "3dB", a lone "+", "inf" and blank text give nullopt.
std::optional<double> parseNumber (const std::string& text)
{
    size_t a = 0, b = text.size();
    while (a < b && std::isspace ((unsigned char) text[a]))
        ++a;
    while (b > a && std::isspace ((unsigned char) text[b - 1]))
        --b;
    if (a == b)
        return std::nullopt;
    if (text[a] == '+')
        ++a;
    double value = 0;
    auto [end, ec] = std::from_chars (text.data() + a, text.data() + b, value);
    if (ec != std::errc() || end != text.data() + b || ! std::isfinite (value))
        return std::nullopt;
    return value;
}

// Bytes from 0x80 up are kept, so UTF-8 names pass through, while slashes, colons and other
// punctuation become '_'. Leading and trailing spaces and dots are stripped: "Pad: Warm/Soft."
// gives "Pad_ Warm_Soft", and "..." gives "Untitled".
std::string safeFileName (const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        const unsigned char u = (unsigned char) c;
        out += (std::isalnum (u) || c == ' ' || c == '-' || c == '_' || c == '.' || c == '(' || c == ')' || u >= 0x80) ? c : '_';
    }
    while (! out.empty() && (out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    while (! out.empty() && (out.front() == ' ' || out.front() == '.'))
        out.erase (out.begin());
    if (out.size() > 120)
        out.resize (120);
    return out.empty() ? "Untitled" : out;
}

std::string lowerCase (std::string text)
{
    for (auto& c : text)
        c = (char) std::tolower ((unsigned char) c);
    return text;
}

namespace
{
    // For "/out/a.wav" in process 1234 this gives "/out/.a.wav.part-1234": a hidden name in the
    // target's own folder, so the rename below does not cross file systems.
    std::string temporaryNameFor (const fs::path& path)
    {
        return (path.parent_path() / ("." + path.filename().string() + ".part-" + std::to_string (getpid()))).string();
    }

    bool writeAtomically (const fs::path& path, const std::vector<uint8_t>& bytes, std::string& error)
    {
        const std::string temporary = temporaryNameFor (path);
        if (! kse::writeFileBytes (temporary, bytes, error))
            return false;
        std::error_code ec;
        fs::rename (temporary, path, ec);
        if (ec)
        {
            fs::remove (temporary, ec);
            error = path.string() + ": cannot write the file";
            return false;
        }
        return true;
    }
}

bool writeImported (const ImportedInstrument& imported, const std::string& path, std::vector<std::string>& written,
                    std::string& error)
{
    // Validation comes before anything touches the disk, so an invalid plan leaves no files or
    // folders behind.
    error = kse::validateKse (imported.plan);
    if (! error.empty())
    {
        error = path + ": " + error;
        return false;
    }
    const fs::path target (path);
    const fs::path folder = target.parent_path().empty() ? fs::path (".") : target.parent_path();
    std::vector<std::string> createdHere;
    // Deletes in reverse order of creation, so files go before the folders holding them; removal
    // errors are ignored. It returns false so a failure can simply return undo().
    auto undo = [&] {
        std::error_code ec;
        for (auto it = createdHere.rbegin(); it != createdHere.rend(); ++it)
            fs::remove (*it, ec);
        return false;
    };
    std::error_code ec;
    if (! fs::is_directory (folder, ec))
    {
        if (! fs::create_directories (folder, ec) || ec)
        {
            error = folder.string() + ": cannot create the folder";
            return false;
        }
        createdHere.push_back (folder.string());
    }
    for (const auto& sample : imported.samples)
    {
        const fs::path samplePath = folder / sample.relativePath;
        if (! fs::is_directory (samplePath.parent_path(), ec))
        {
            fs::create_directories (samplePath.parent_path(), ec);
            if (ec)
            {
                error = samplePath.parent_path().string() + ": cannot create the folder";
                return undo();
            }
            createdHere.push_back (samplePath.parent_path().string());
        }
        kse::WavExtras extras;
        kse::WavSampler sampler;
        sampler.midiUnityNote = (uint32_t) std::clamp (sample.rootKey, 0, 127);
        if (sample.hasLoop)
        {
            kse::WavLoop loop;
            loop.start = (uint32_t) std::max<int64_t> (0, sample.loopStart);
            loop.end = (uint32_t) std::max<int64_t> (0, sample.loopEndInclusive);
            sampler.loops.push_back (loop);
        }
        extras.sampler = sampler;
        kse::WavFormat format;
        format.bitsPerSample = sample.bitsPerSample;
        const auto bytes = kse::encodeWav (sample.data.frames, sample.data.channels, sample.data.sampleRate, format, extras);
        // Checked before writing: a file that was already there is not put on the undo list, so a
        // later failure does not delete it.
        const bool existed = fs::exists (samplePath, ec);
        if (! writeAtomically (samplePath, bytes, error))
            return undo();
        if (! existed)
            createdHere.push_back (samplePath.string());
        written.push_back (samplePath.string());
    }
    // The instrument file comes last, so it only appears once every sample it refers to is in
    // place.
    if (! writeAtomically (target, kse::encodeKse (imported.plan), error))
        return undo();
    written.push_back (target.string());
    return true;
}

} // namespace hwimport
