/*
 * Picks the SFZ or SoundFont 2 importer for a source and drives it, either writing files for the
 * command-line tool or making instrument bytes in memory for the player. For SoundFonts, runImport
 * selects presets, builds each one, keeps sample files and file names unique across the run, and
 * writes through writeImported; a failed write removes everything the run wrote. Preset paths
 * ("file#bank:program") let a single SoundFont preset be addressed like a file, and
 * loadInstrumentOrImport dispatches on them, on SoundFont names and on the .sfz extension.
 */
#include "Importer.h"

#include "Sf2Import.h"
#include "SfzImport.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace hwimport
{

namespace
{
    // True when the first 12 bytes hold "RIFF" at 0 and "sfbk" at 8. Otherwise the ".sf2"
    // extension decides, so an .sf2 name with other content still goes to the SF2 reader. A file
    // that cannot be opened counts as SFZ, and .sf3 is recognised only by content here.
    bool looksLikeSf2 (const std::string& path)
    {
        std::FILE* f = std::fopen (path.c_str(), "rb");
        if (f == nullptr)
            return false;
        char head[12] = {};
        const size_t n = std::fread (head, 1, 12, f);
        std::fclose (f);
        if (n == 12 && std::memcmp (head, "RIFF", 4) == 0 && std::memcmp (head + 8, "sfbk", 4) == 0)
            return true;
        return lowerCase (fs::path (path).extension().string()) == ".sf2";
    }

    // Zones naming the same sample path count as one sample. bytes sums only the files in written,
    // so samples an earlier preset of the run already wrote are not counted again.
    MadeInstrument describe (const ImportedInstrument& imported, const std::string& path, const std::vector<std::string>& written)
    {
        MadeInstrument made;
        made.path = path;
        made.groups = imported.plan.groups.size();
        std::set<std::string> sampleTexts;
        for (const auto& g : imported.plan.groups)
        {
            made.zones += g.zones.size();
            for (const auto& z : g.zones)
                sampleTexts.insert (z.samplePath);
        }
        made.samples = sampleTexts.size();
        std::error_code ec;
        for (const auto& file : written)
            made.bytes += (uint64_t) fs::file_size (file, ec);
        return made;
    }

    void removeAll (const std::vector<std::string>& files)
    {
        std::error_code ec;
        for (auto it = files.rbegin(); it != files.rend(); ++it)
            fs::remove (*it, ec);
    }
}

bool runImport (const std::string& source, const Options& options, ImportReport& report, std::string& error)
{
    std::error_code ec;
    if (! fs::is_regular_file (source, ec))
    {
        error = source + ": no such file";
        return false;
    }
    const fs::path sourcePath (source);

    if (! looksLikeSf2 (source))
    {
        // Either option on a non-SoundFont source is an error rather than being ignored.
        if (options.bank || options.allPresets)
        {
            error = source + ": --preset and --all-presets are for SoundFont 2 files";
            return false;
        }
        // Example: /lib/Piano.sfz with no -o gives /lib/Piano.kse, and -o naming an existing
        // folder /out gives /out/Piano.kse. Any other -o is taken as the file path.
        fs::path out = options.output.empty() ? sourcePath.parent_path() / (sourcePath.stem().string() + ".kse") : fs::path (options.output);
        if (fs::is_directory (out, ec))
            out /= sourcePath.stem().string() + ".kse";
        SfzTarget target;
        target.outputPath = out.string();
        target.embed = options.embed;
        ImportedInstrument imported;
        if (! importSfz (source, options, target, imported, report.warnings, error))
            return false;
        std::vector<std::string> written;
        if (! writeImported (imported, out.string(), written, error))
            return false;
        report.made.push_back (describe (imported, out.string(), written));
        return true;
    }

    Sf2Importer importer;
    if (! importer.open (source, error))
        return false;
    if (importer.file().presets.empty())
    {
        error = source + ": chunk pdta/phdr: no presets";
        return false;
    }

    std::vector<int> chosen;
    // --all-presets takes every preset in presetOrder, and a bank and a program both given pick
    // that preset. Otherwise, including when only one of the two is set, the first preset in
    // presetOrder is used.
    if (options.allPresets)
        chosen = importer.presetOrder();
    else if (options.bank && options.program)
    {
        const int index = importer.findPreset (*options.bank, *options.program);
        if (index < 0)
        {
            error = source + ": no preset " + std::to_string (*options.bank) + ":" + std::to_string (*options.program);
            return false;
        }
        chosen.push_back (index);
    }
    else
        chosen.push_back (importer.presetOrder().front());

    fs::path folder;
    fs::path single;
    // --all-presets writes into a folder, by default one named after the source beside it
    // (/lib/GM.sf2 gives /lib/GM/). A single preset is placed the way an SFZ result is.
    if (options.allPresets)
        folder = options.output.empty() ? sourcePath.parent_path() / sourcePath.stem() : fs::path (options.output);
    else
    {
        single = options.output.empty() ? sourcePath.parent_path() / (sourcePath.stem().string() + ".kse") : fs::path (options.output);
        if (fs::is_directory (single, ec))
            single /= sourcePath.stem().string() + ".kse";
    }

    std::vector<std::string> writtenByRun;
    std::set<std::string> samplesWritten, namesUsed;
    for (int index : chosen)
    {
        ImportedInstrument imported;
        Warnings presetWarnings;
        if (! importer.buildPreset (index, options, imported, presetWarnings, error))
        {
            // In --all-presets mode the failed preset's own warnings are dropped and only the skip
            // line with its error is kept. In single-preset mode the error ends the run.
            if (options.allPresets)
            {
                // One preset with nothing to play does not spoil the library.
                report.warnings.add ("preset skipped: " + error);
                error.clear();
                continue;
            }
            return false;
        }
        fs::path path = single;
        if (options.allPresets)
        {
            std::string name = imported.suggestedFileName;
            const auto& preset = importer.file().presets[(size_t) index];
            // Names are compared lower-cased, so two presets differing only in case cannot take
            // the same file. A second "Piano" at bank 8 program 0 becomes "Piano (8-0)".
            if (! namesUsed.insert (lowerCase (name)).second)
            {
                name += " (" + std::to_string (preset.bank) + "-" + std::to_string (preset.program) + ")";
                namesUsed.insert (lowerCase (name));
            }
            path = folder / (name + ".kse");
        }
        // Samples shared by several presets are written once.
        std::erase_if (imported.samples, [&] (const SampleToWrite& s) { return samplesWritten.count (s.relativePath) != 0; });
        // The erase above runs first, so only samples new to this run are recorded. Later presets
        // that use them keep zones pointing at the file already written.
        for (const auto& s : imported.samples)
            samplesWritten.insert (s.relativePath);
        std::vector<std::string> written;
        if (! writeImported (imported, path.string(), written, error))
        {
            // A write failure undoes the whole run: files written for earlier presets are removed
            // and the report lists nothing made, though warnings merged so far stay in it.
            removeAll (writtenByRun);
            report.made.clear();
            return false;
        }
        writtenByRun.insert (writtenByRun.end(), written.begin(), written.end());
        report.made.push_back (describe (imported, path.string(), written));
        // Warnings of this preset, merged into the run's tally.
        for (const auto& [text, times] : presetWarnings.entries())
            report.warnings.add (text, times);
    }
    // Nothing made can only happen here when every preset was skipped in --all-presets mode.
    if (report.made.empty())
    {
        error = source + ": no preset could be imported";
        return false;
    }
    return true;
}

// outputPath is the SFZ itself, so sample paths stay relative to its folder. Validation and
// encoding then happen in memory, and nothing is written to disk.
bool importSfzToMemory (const std::string& sfzPath, std::vector<uint8_t>& instrumentBytes, Warnings& warnings,
                        std::string& error)
{
    SfzTarget target;
    target.outputPath = sfzPath;
    target.forPlayer = true;
    ImportedInstrument imported;
    if (! importSfz (sfzPath, Options {}, target, imported, warnings, error))
        return false;
    error = kse::validateKse (imported.plan);
    if (! error.empty())
    {
        error = sfzPath + ": " + error;
        return false;
    }
    instrumentBytes = kse::encodeKse (imported.plan);
    return true;
}

} // namespace hwimport

#include "KInstrument.h"

namespace hwimport
{

// The importer's message is discarded, so callers learn only success or failure.
bool loadInstrumentOrSfz (KInstrument& instrument, const std::string& path)
{
    std::string error;
    return loadInstrumentOrImport (instrument, path, error);
}

std::string presetPath (const std::string& file, int bank, int program)
{
    return file + "#" + std::to_string (bank) + ":" + std::to_string (program);
}

bool isSoundFontName (const std::string& path)
{
    const auto extension = lowerCase (fs::path (path).extension().string());
    return extension == ".sf2" || extension == ".sf3";
}

// The last '#' separates, so "/x/a#b.sf2#0:5" gives file "/x/a#b.sf2", bank 0 and program 5. The
// numbers must be digits on both sides of exactly one colon, 12 characters at most, and the file
// needs an .sf2 or .sf3 name. "/x/a.sf2#0", "/x/a.sf2#-1:0" and "/x/a.kse#0:1" all give false.
bool splitPresetPath (const std::string& path, std::string& file, int& bank, int& program)
{
    const auto hash = path.rfind ('#');
    if (hash == std::string::npos)
        return false;
    const auto numbers = path.substr (hash + 1);
    const auto colon = numbers.find (':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= numbers.size()
        || numbers.find_first_not_of ("0123456789:") != std::string::npos || numbers.find (':', colon + 1) != std::string::npos
        || numbers.size() > 12)
        return false;
    file = path.substr (0, hash);
    if (! isSoundFontName (file))
        return false;
    bank = std::stoi (numbers.substr (0, colon));
    program = std::stoi (numbers.substr (colon + 1));
    return true;
}

bool listSoundFontPresets (const std::string& path, std::vector<PresetName>& presets, std::string& error)
{
    Sf2Importer importer;
    if (! importer.open (path, error))
        return false;
    presets.clear();
    for (int index : importer.presetOrder())
    {
        const auto& preset = importer.file().presets[(size_t) index];
        presets.push_back ({ preset.name, preset.bank, preset.program });
    }
    // A file that opens but has no presets still fails, with the same message runImport gives.
    if (presets.empty())
    {
        error = path + ": chunk pdta/phdr: no presets";
        return false;
    }
    return true;
}

bool loadInstrumentOrImport (KInstrument& instrument, const std::string& path, std::string& error)
{
    error.clear();
    std::string file;
    int bank = 0, program = 0;
    const bool preset = splitPresetPath (path, file, bank, program);
    // A bare SoundFont name recurses once with its first preset's path: "/x/GM.sf2" becomes
    // "/x/GM.sf2#0:0" when that preset is bank 0, program 0. The second call splits as a preset,
    // so it cannot recurse again.
    if (! preset && isSoundFontName (path))
    {
        // A SoundFont file by itself: its first preset.
        std::vector<PresetName> presets;
        if (! listSoundFontPresets (path, presets, error))
            return false;
        return loadInstrumentOrImport (instrument, presetPath (path, presets.front().bank, presets.front().program), error);
    }
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    Warnings warnings;
    if (preset)
    {
        Sf2Importer importer;
        if (! importer.open (file, error))
            return false;
        const int index = importer.findPreset (bank, program);
        if (index < 0)
        {
            error = file + ": no preset " + std::to_string (bank) + ":" + std::to_string (program);
            return false;
        }
        Options options;
        // Embedded, so the instrument holds its samples and needs no files beside it.
        options.embed = true;
        ImportedInstrument imported;
        if (! importer.buildPreset (index, options, imported, warnings, error))
            return false;
        error = kse::validateKse (imported.plan);
        if (! error.empty())
        {
            error = file + ": " + error;
            return false;
        }
        *bytes = kse::encodeKse (imported.plan);
        return instrument.loadFromMemory (std::move (bytes), file);
    }
    // Any other name that is not .sfz, such as an instrument file, goes straight to the instrument
    // reader.
    if (lowerCase (fs::path (path).extension().string()) != ".sfz")
        return instrument.loadFromFile (path);
    if (! importSfzToMemory (path, *bytes, warnings, error))
        return false;
    return instrument.loadFromMemory (std::move (bytes), path);
}

} // namespace hwimport
