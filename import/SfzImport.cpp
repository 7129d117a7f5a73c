/*
 * Turns a parsed SFZ document into an ImportedInstrument plan. Mapper::run first fixes
 * instrument-wide values (the keyswitch default, controller start values and the bend range), then
 * maps each region into a PlannedZone filed under a GroupKey, so regions asking for equal group
 * settings share one group. SFZ 2's numbered LFOs and envelopes are first rewritten into the fixed
 * opcodes the rest of the mapping reads. Once every region is planned it decides on embedding,
 * prepares samples, swaps final sample paths into the zones and assigns exclusive groups, then
 * emits one group per key in first-seen order. Most problems only add a warning; the import fails
 * when no region gives a zone or a sample cannot be read for writing or embedding.
 */
#include "SfzImport.h"

#include "KInstrument.h"
#include "SampleFiles.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <tuple>

namespace fs = std::filesystem;

namespace hwimport
{

// A number is taken as a note number, rounded. Otherwise the text needs a letter a-g, an optional
// # or b, and a whole octave from -1 to 9, with C4 = 60: "c#4" gives 1 + 12 × 5 = 61 and "eb2"
// gives 3 + 36 = 39. The result is not clamped ("b9" gives 131, "cb-1" gives -1); callers clamp
// it. Empty or other text gives none.
std::optional<int> parseSfzNote (const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    if (auto number = parseNumber (text))
        return (int) std::lround (*number);
    const std::string t = lowerCase (text);
    // Semitones above C for each letter, indexed by the letter minus 'a'.
    static const int semitone[7] = { 9, 11, 0, 2, 4, 5, 7 }; // a b c d e f g
    if (t[0] < 'a' || t[0] > 'g')
        return std::nullopt;
    int note = semitone[t[0] - 'a'];
    size_t i = 1;
    // A 'b' counts as a flat only when more text follows it, so "b3" is the note B, read with its
    // octave.
    if (i < t.size() && t[i] == '#')
        ++note, ++i;
    else if (i < t.size() && t[i] == 'b' && i + 1 < t.size())
        --note, ++i;
    const auto octave = parseNumber (t.substr (i));
    // Octaves that are not whole, such as "c4.5", are refused.
    if (! octave || *octave != std::floor (*octave) || *octave < -1 || *octave > 9)
        return std::nullopt;
    return note + 12 * ((int) *octave + 1);
}

namespace
{
    // The group settings a region asks for; regions with equal keys share a group.
    struct GroupKey
    {
        int32_t triggerMode = KTriggerMode::Always;
        int32_t triggerChannel = 0;
        int32_t keyswitchNote = 0;
        int32_t triggerController = 1;
        int32_t controllerLow = 0;
        int32_t controllerHigh = 0;
        int32_t playMode = KPlayMode::Stack;
        int32_t releaseTrigger = 0;
        int32_t output = 0;
        int32_t sequenceLength = 0;
        int32_t programRange = 0, programLow = 0, programHigh = 127;
        int32_t layer = 0; // round robin regions sounding together (see add)
        float releaseDecayDb = 0.0f;
        int32_t startsByController = 0, startController = 0, startLow = 0, startHigh = 127;
        // Controller conditions beyond the trigger mode's: (controller, low, high), in
        // the order the region names them.
        std::vector<std::array<int32_t, 3>> gates;

        // Every field, gates included, takes part in the order; a field left out of tie would let
        // regions that differ only in that field share one group.
        auto tie() const
        {
            return std::tie (triggerMode, triggerChannel, keyswitchNote, triggerController, controllerLow, controllerHigh,
                             playMode, releaseTrigger, output, sequenceLength, programRange, programLow, programHigh, layer,
                             releaseDecayDb, startsByController, startController, startLow, startHigh, gates);
        }
        // A strict weak order for std::map, lexicographic over tie().
        bool operator< (const GroupKey& o) const { return tie() < o.tie(); }
    };

    // A zone waiting for its group. sequencePosition is the region's seq_position (1 ...
    // seq_length), while sfzGroup and offBy are its raw group and off_by numbers, which
    // assignStopGroups turns into stop groups.
    struct PlannedZone
    {
        kse::ZoneSpec zone;
        int sequencePosition = 0;
        int sfzGroup = 0, offBy = 0;
    };

    // What one sample source resolved to, shared by every region that names it. found false with
    // storedPath set is a missing file kept for the player; found false with storedPath empty
    // means its regions are skipped.
    struct SampleEntry
    {
        bool found = false;
        SampleInfo info;
        std::string storedPath;          // what the zones store
        bool convert = false;            // decoded and written again (or embedded)
        std::optional<kse::SampleData> data;
        std::string source;              // the file read (the name's letter case may differ)
        bool generated = false;          // "*sine" and the like: `data` made here
    };

    // The loudest a zone's volume goes: a region's volume with its headers', its
    // amplitudes and crossfades.
    constexpr double loudestZoneDb = 48.0;

    // Holds all state of one import: it is built for one document and run once, and the member
    // functions below share its warnings, sample table and groups.
    class Mapper
    {
    public:
        Mapper (const SfzDocument& d, const std::string& path, const Options& o, const SfzTarget& t, Warnings& w)
            : document (d), sfzPath (path), options (o), target (t), warnings (w)
        {
            // outputFolder can be empty when the output path has no folder; sampleFor then takes
            // paths relative to the current folder.
            sfzFolder = fs::path (sfzPath).parent_path();
            outputFolder = fs::path (target.outputPath).parent_path();
        }

        // Runs the mapping once, in an order the steps depend on. Where several regions name
        // sw_default, each overwrites switchDefault, so the last in document order wins.
        bool run (ImportedInstrument& imported, std::string& error)
        {
            // A keyswitch default named anywhere holds for the instrument.
            for (const auto& region : document.regions)
                if (const auto* op = region.find ("sw_default"))
                    if (auto note = parseSfzNote (op->value))
                        switchDefault = std::clamp (*note + region.noteShift, 0, 127);

            // Controller start values and the bend range must be known before any region is
            // mapped, since folded modulations, crossfades and lfoN/egN times by a controller all
            // read startValue.
            gatherControllerStarts();
            for (const auto& region : document.regions)
                mapRegion (region);

            // Every zone added puts its key into groupOrder, so an empty groupOrder means every
            // region was skipped.
            if (groupOrder.empty())
            {
                error = sfzPath + ": no region could be imported";
                return false;
            }
            // A player target with any found sample it cannot read in place embeds every sample,
            // not only those; the target's embed setting does the same. This is decided before
            // prepareSamples, which reads every sample's frames when embedding.
            if (target.forPlayer && std::any_of (samples.begin(), samples.end(), [] (const auto& s) { return s.second.found && s.second.convert; }))
                embedAll = true;
            if (target.embed)
                embedAll = true;
            if (! prepareSamples (imported, error))
                return false;
            // Runs after all regions are planned, because an off_by can name a group whose regions
            // come later in the file.
            assignStopGroups();

            auto& plan = imported.plan;
            plan.embedded = embedAll;
            plan.name = fs::path (sfzPath).stem().string();
            plan.vendor = "";
            plan.extraText = "Imported from " + fs::path (sfzPath).filename().string();
            plan.layoutXml = KInstrument::defaultLayoutXml();
            // ! deepSamples tells the record whether every found sample has 16 or fewer bits per
            // sample.
            plan.record = importedInstrumentRecord (options, ! deepSamples);
            // A start value is stored as value + 1, so 0 becomes 1 and 127 becomes 128, and a zero
            // entry stays apart from any set value. Controllers 7, 10 and 11 are skipped with a
            // warning each, their start values having been folded into the regions.
            for (size_t cc = 0; cc < 128; ++cc)
                if (controllerStart[cc] >= 0)
                {
                    if (playersOwnController ((long) cc))
                        warnings.add ("set_cc7, 10 and 11 taken into the regions only: the player's own volume, pan and expression stay as they are");
                    else
                        plan.record.controllerStart[cc] = (uint8_t) (controllerStart[cc] + 1);
                }

            // Groups come out in the order their keys first appeared, which follows the order of
            // the regions.
            for (const auto& key : groupOrder)
            {
                auto& planned = groups[key];
                kse::GroupSpec group;
                group.name = groupName (key);
                group.record = kse::defaultGroupRecord();
                group.record.triggerMode = key.triggerMode;
                group.record.triggerChannel = key.triggerChannel;
                group.record.keyswitchNote = key.keyswitchNote;
                group.record.triggerController = key.triggerController;
                group.record.controllerLow = key.controllerLow;
                group.record.controllerHigh = key.controllerHigh;
                group.record.playMode = key.playMode;
                group.record.releaseTrigger = key.releaseTrigger;
                group.record.output = key.output;
                group.record.active = startsActive (key) ? 1 : 0;
                group.record.programRange = key.programRange;
                group.record.programLow = key.programLow;
                group.record.programHigh = key.programHigh;
                group.record.releaseDecayDbPerSecond = key.releaseDecayDb;
                group.record.startsByController = key.startsByController;
                group.record.startController = key.startController;
                group.record.startControllerLow = key.startLow;
                group.record.startControllerHigh = key.startHigh;
                // mapRegion already caps the gates at the record's number; this bound keeps the
                // copy inside the array whatever the key holds.
                for (size_t g = 0; g < key.gates.size() && g < std::size (group.record.controllerGates); ++g)
                    group.record.controllerGates[g] = { 1, (uint8_t) key.gates[g][0], (uint8_t) key.gates[g][1], (uint8_t) key.gates[g][2] };

                // Example with seq_length 3 and zones at positions 1, 2 and 3: the sort key is
                // position mod 3, giving 1, 2 and 0, so the order becomes 3, 1, 2. The stable sort
                // keeps file order among zones of one position.
                if (key.playMode == KPlayMode::RoundRobin && key.sequenceLength > 1)
                {
                    // The group's pick goes to the next index first: with the zone of the
                    // last position in front, position 1 plays first.
                    const int n = key.sequenceLength;
                    std::stable_sort (planned.begin(), planned.end(), [n] (const PlannedZone& a, const PlannedZone& b) {
                        return a.sequencePosition % n < b.sequencePosition % n;
                    });
                }
                for (auto& p : planned)
                    group.zones.push_back (std::move (p.zone));
                plan.groups.push_back (std::move (group));
            }
            return true;
        }

    private:
        const SfzDocument& document;
        std::string sfzPath;
        const Options& options;
        const SfzTarget& target;
        Warnings& warnings;
        fs::path sfzFolder, outputFolder;
        // -1 while no region names sw_default. Keyswitch notes are always 0 ... 127, so none
        // equals -1, and startsActive then starts every keyswitch group off.
        int switchDefault = -1;
        // Set by run before prepareSamples; when true, zones carry their frames and zones without
        // frames are dropped.
        bool embedAll = false;
        // Set when any found sample has more than 16 bits per sample.
        bool deepSamples = false;
        // Keyed by the normalized resolved path, or by a generated name such as "*sine". Zone
        // sample paths hold this key until prepareSamples replaces it with the stored path.
        std::map<std::string, SampleEntry> samples;       // by resolved source path
        std::vector<GroupKey> groupOrder;
        // Zones per group key in region order; groupOrder keeps the keys in first-seen order,
        // since the map itself is sorted.
        std::map<GroupKey, std::vector<PlannedZone>> groups;
        std::array<int, 128> controllerStart {};          // -1: not set
        // Start values for SFZ controller numbers above 127 from set_cc/set_hdcc; a controller
        // absent here starts at 0, through beyondMidiStartValue.
        std::map<int, int> beyondMidiStart;                // controllers 128 ... 511 that set_cc names

        // Values ---------------------------------------------------------------------
        std::optional<double> number (const SfzRegion& region, const char* name, double low, double high)
        {
            // A missing opcode gives none with no warning; text that is not a number warns and
            // gives none; a value outside low ... high warns and is clamped, so "volume=60" with
            // -144 ... 48 gives 48. Each call warns again, so an opcode read twice can warn twice.
            const auto* op = region.find (name);
            if (op == nullptr)
                return std::nullopt;
            auto v = parseNumber (op->value);
            if (! v)
            {
                warnings.add ("opcode " + std::string (name) + " with a value that is not a number ignored");
                return std::nullopt;
            }
            if (*v < low || *v > high)
            {
                warnings.add ("opcode " + std::string (name) + " out of range, clamped");
                v = std::clamp (*v, low, high);
            }
            return v;
        }

        // Note opcodes are shifted by the region's noteShift and then clamped to 0 ... 127 with a
        // warning: "c4" with a shift of 12 gives 72, and "g9" with the same shift gives 139,
        // clamped to 127. A -1 before the shift stays -1 only for names containing "key", so the
        // shift never turns "no key" into a note.
        std::optional<int> note (const SfzRegion& region, const char* name)
        {
            const auto* op = region.find (name);
            if (op == nullptr)
                return std::nullopt;
            auto n = parseSfzNote (op->value);
            if (! n)
            {
                warnings.add ("opcode " + std::string (name) + " with a value that is not a note ignored");
                return std::nullopt;
            }
            int shifted = *n + region.noteShift;
            if (*n == -1 && std::string (name).find ("key") != std::string::npos)
                return -1; // "no key": the region answers no note
            if (shifted < 0 || shifted > 127)
            {
                warnings.add ("opcode " + std::string (name) + " out of range, clamped");
                shifted = std::clamp (shifted, 0, 127);
            }
            return shifted;
        }

        // Samples --------------------------------------------------------------------
        SampleEntry* sampleFor (const SfzRegion& region, const std::string& sampleText)
        {
            // The same resolution that mapRegion uses for the zone's samplePath: default_path
            // prefixed, backslashes turned to slashes, relative paths taken from the SFZ file's
            // folder, then normalized. The two must stay identical, or prepareSamples cannot find
            // the zone's entry.
            std::string relative = region.defaultPath + sampleText;
            std::replace (relative.begin(), relative.end(), '\\', '/');
            const fs::path resolved = fs::path (relative).is_absolute() ? fs::path (relative) : (sfzFolder / relative);
            const std::string key = resolved.lexically_normal().string();
            auto [it, isNew] = samples.try_emplace (key);
            SampleEntry& entry = it->second;
            // A source already seen returns its entry as it stands, so each file is probed and
            // warned about once however many regions name it.
            if (! isNew)
                return &entry;
            std::string error;
            entry.source = key;
            std::error_code ec;
            // A case-insensitive match is tried only when the exact path is missing; relative is
            // then rebuilt from the match, so stored and reported paths use the file's own letter
            // case.
            if (! fs::exists (key, ec))
                if (auto other = findIgnoringCase (key))
                {
                    warnings.add ("sample found under a different letter case: " + relative);
                    entry.source = *other;
                    relative = fs::path (*other).lexically_relative (sfzFolder).generic_string();
                }
            entry.found = probeSample (entry.source, entry.info, error);
            // More than two channels is refused even though the file reads; storedPath is cleared
            // so mapRegion skips its regions.
            if (entry.found && entry.info.channels > 2)
            {
                warnings.add ("sample with more than two channels, its regions skipped: " + relative);
                entry.found = false;
                entry.storedPath.clear();
                return &entry;
            }
            if (! entry.found)
            {
                // For the player target, an absent file is kept with no warning and its path
                // stored so the zone still points at it; a file that exists but does not read
                // warns either way. For any other target, or when the file exists, storedPath
                // stays empty and the regions are skipped.
                if (! target.forPlayer || fs::exists (key, ec))
                    warnings.add ((fs::exists (key, ec) ? "sample not readable, its regions skipped: " : "sample not found, its regions skipped: ")
                                  + relative);
                if (target.forPlayer && ! fs::exists (key, ec))
                    entry.storedPath = relative; // the player's missing-sample search looks for it
                return &entry;
            }
            // Samples the player cannot read in place are decoded and written again, or embedded,
            // by prepareSamples.
            entry.convert = ! entry.info.playerReadsInPlace;
            if (entry.info.bitsPerSample > 16)
                deepSamples = true;
            if (target.forPlayer)
                entry.storedPath = relative;
            else
            {
                std::error_code ec;
                // Other targets store the path relative to the output's folder, or the full source
                // path when no relative path comes out.
                auto rel = fs::relative (entry.source, outputFolder.empty() ? fs::path (".") : outputFolder, ec);
                entry.storedPath = (ec || rel.empty()) ? entry.source : rel.generic_string();
            }
            return &entry;
        }

        // "*sine" and the other generated sources: a looped sample made here.
        SampleEntry* generatedFor (const std::string& name)
        {
            // Generated sources share the samples table under their own name, leading '*'
            // included. An unknown name leaves its entry with found false, so later regions naming
            // it are skipped with no second warning.
            auto [it, isNew] = samples.try_emplace (name);
            SampleEntry& entry = it->second;
            if (! isNew)
                return entry.found ? &entry : nullptr;
            kse::SampleData data;
            if (! generatedSource (lowerCase (name), data))
            {
                warnings.add ("generated sample " + name + " not known, its regions skipped");
                return nullptr;
            }
            entry.found = true;
            entry.generated = true;
            entry.convert = true;
            entry.source = name;
            entry.info.channels = 1;
            entry.info.sampleRate = data.sampleRate;
            entry.info.frames = data.frameCount();
            entry.info.hasLoop = true;
            entry.info.loopStart = 0;
            // The whole generated buffer is its loop: a sample of N frames loops over frames 0 ...
            // N - 1.
            entry.info.loopEndInclusive = data.frameCount() - 1;
            entry.data = std::move (data);
            return &entry;
        }

        // Runs once every region is planned. With embedAll, each found sample's frames are read
        // into its entry (generated ones already hold theirs); otherwise only entries marked
        // convert are read and queued as WAV files under Samples/. A failed read fails the import
        // with the error readSampleFrames set.
        bool prepareSamples (ImportedInstrument& imported, std::string& error)
        {
            std::set<std::string> usedNames;
            for (auto& [path, entry] : samples)
            {
                if (! entry.found)
                    continue;
                if (embedAll)
                {
                    if (entry.generated)
                        continue;
                    kse::SampleData data;
                    if (! readSampleFrames (entry.source, data, error))
                        return false;
                    entry.data = std::move (data);
                    continue;
                }
                if (! entry.convert)
                    continue;
                // Written again as a WAV the player reads, in "Samples/" beside the instrument.
                kse::SampleData data;
                if (entry.generated)
                    data = *entry.data;
                else if (! readSampleFrames (entry.source, data, error))
                    return false;
                // Generated names lose their leading '*' ("*sine" becomes "generated sine"); files
                // keep their stem.
                std::string stem = entry.generated ? "generated " + safeFileName (path.substr (1)) : safeFileName (fs::path (path).stem().string());
                std::string name = "Samples/" + stem + ".wav";
                // Names are compared in lower case, so stems that differ only in letter case still
                // get separate files: "Samples/Kick.wav", then "Samples/kick_2.wav", then
                // "Samples/kick_3.wav".
                for (int n = 2; usedNames.count (lowerCase (name)) != 0; ++n)
                    name = "Samples/" + stem + "_" + std::to_string (n) + ".wav";
                usedNames.insert (lowerCase (name));
                SampleToWrite out;
                out.relativePath = name;
                out.data = std::move (data);
                // Samples deeper than 16 bits are written as 24-bit, the rest as 16-bit; a sample
                // without a root key gets 60.
                out.bitsPerSample = entry.info.bitsPerSample > 16 ? 24 : 16;
                out.hasLoop = entry.info.hasLoop;
                out.loopStart = entry.info.loopStart;
                out.loopEndInclusive = entry.info.loopEndInclusive;
                out.rootKey = entry.info.rootKey >= 0 ? entry.info.rootKey : 60;
                imported.samples.push_back (std::move (out));
                entry.storedPath = name;
            }
            // Zones were planned before the stored paths were final: fill them in now.
            for (auto& [key, planned] : groups)
            {
                for (auto& p : planned)
                {
                    // A zone whose path is not a samples key keeps the path it has.
                    auto it = samples.find (p.zone.samplePath);
                    if (it == samples.end())
                        continue;
                    p.zone.samplePath = it->second.storedPath;
                    // Only embedded entries with frames give the zone its data; a missing sample
                    // kept for the player has none, so the erase below drops its zones.
                    if (embedAll && it->second.data)
                        p.zone.sample = *it->second.data;
                }
                // An embedded instrument cannot wait for a missing sample to be found.
                if (embedAll)
                    std::erase_if (planned, [] (const PlannedZone& p) { return ! p.zone.sample.has_value(); });
            }
            return true;
        }

        // Controllers' start values -----------------------------------------------------
        // <control>'s set_cc / set_hdcc first, then those of the regions: one value per
        // controller for the whole instrument, the first one named.
        void gatherControllerStarts()
        {
            // document.initialControllers holds <control>'s values, -1 where unset; the regions
            // below only fill controllers that are still unset.
            controllerStart = document.initialControllers;
            beyondMidiStart = document.initialBeyondMidi;
            bool disagree = false;
            for (const auto& region : document.regions)
                for (const auto& op : region.opcodes)
                {
                    // Only names beginning with set_cc or set_hdcc are read here;
                    // parseSetController gives the controller number and value, and a failed parse
                    // is reported by the opcode's name.
                    if (op.name.rfind ("set_cc", 0) != 0 && op.name.rfind ("set_hdcc", 0) != 0)
                        continue;
                    int cc = 0, value = 0;
                    if (! parseSetController (op.name, op.value, cc, value))
                    {
                        warnings.add (setControllerProblem (op.name));
                        continue;
                    }
                    if (cc >= 128)
                    {
                        // Above 127 the first value is kept as well; a different later one only
                        // sets disagree.
                        if (auto [it, isNew] = beyondMidiStart.try_emplace (cc, value); ! isNew && it->second != value)
                            disagree = true;
                    }
                    else if (controllerStart[(size_t) cc] < 0)
                        controllerStart[(size_t) cc] = value;
                    else if (controllerStart[(size_t) cc] != value)
                        disagree = true;
                }
            if (disagree)
                warnings.add ("set_cc values that differ between regions: the first is kept for the instrument");
            // Runs last, because a set_cc6 gathered above takes precedence over bend_up/bend_down.
            gatherBendRange();
        }

        // The pitch wheel's range: bend_up / bend_down (cents; 200 and -200 when not
        // named) become the start value of controller 6, whose value the player takes
        // as its bend range in semitones. One range both ways for the whole instrument:
        // the first region's, the wider of its two directions.
        void gatherBendRange()
        {
            // semitones stays -1 until some region names bend_up or bend_down; regions naming
            // neither are skipped, and within a region a direction not named counts as 200 or -200
            // cents.
            int semitones = -1;
            bool disagree = false, uneven = false, rounded = false;
            for (const auto& region : document.regions)
            {
                double up = 200.0, down = -200.0;
                bool named = false;
                for (const auto& op : region.opcodes)
                    if (op.name == "bend_up" || op.name == "bend_down")
                        if (const auto cents = parseNumber (op.value); cents && std::isfinite (*cents))
                        {
                            (op.name == "bend_up" ? up : down) = *cents;
                            named = true;
                        }
                if (! named)
                    continue;
                // Example: bend_up=1200 with bend_down=-700 is uneven, its widest 1200 gives a
                // range of 12. bend_up=250 alone gives a widest of 250, which lround makes 3, so
                // rounded is set. A widest of 0 still gives a range of 1 after the clamp.
                uneven = uneven || std::abs (up) != std::abs (down);
                const double widest = std::max (std::abs (up), std::abs (down));
                const int range = (int) std::clamp (std::lround (widest / 100.0), 1L, 127L);
                rounded = rounded || widest != range * 100.0;
                if (semitones < 0)
                    semitones = range;
                else if (semitones != range)
                    disagree = true;
            }
            if (semitones < 0)
                return;
            if (uneven)
                warnings.add ("bend_up and bend_down of different sizes: the wider range is used both ways");
            if (rounded)
                warnings.add ("bend_up / bend_down rounded to whole semitones (from 1 to 127)");
            if (disagree)
                warnings.add ("bend ranges that differ between regions: the first is kept for the instrument");
            // set_cc6 takes precedence: the bend opcodes then only warn, and only when they would
            // give another range.
            if (controllerStart[6] >= 0)
            {
                if (controllerStart[6] != semitones)
                    warnings.add ("bend_up / bend_down not imported: set_cc6 gives the bend range");
                return;
            }
            // A range of 2 leaves controller 6 unset.
            if (semitones != 2)
                controllerStart[6] = semitones;
        }

        // The player's own volume, pan and expression: controllers 7, 10 and 11 move
        // the player's settings, so a file's regions do not take them as modulations;
        // what the file does with them is taken at their start values, which default
        // to the MIDI ones (100, 64, 127) as SFZ players start them.
        static bool playersOwnController (long cc) { return cc == 7 || cc == 10 || cc == 11; }
        // SFZ's controllers above 127 that the player does not follow (not the
        // pressures, velocity, key or key distance): their set_cc value, else 0.
        int beyondMidiStartValue (int cc) const
        {
            const auto it = beyondMidiStart.find (cc);
            return it != beyondMidiStart.end() ? it->second : 0;
        }
        // Expects cc below 128. A controller that set_cc did not set starts at 0, except 7, 10 and
        // 11, which start at 100, 64 and 127.
        int startValue (size_t cc) const
        {
            if (controllerStart[cc] >= 0)
                return controllerStart[cc];
            return cc == 7 ? 100 : cc == 10 ? 64 : cc == 11 ? 127 : 0;
        }

        // Velocity ---------------------------------------------------------------------
        // amp_velcurve_N points (linear between them; velocity 0 gives 0 and 127 gives 1
        // unless named) or SFZ's own square law, then amp_veltrack: t ≥ 0 gives
        // 1 − t·(1 − curve), t < 0 gives |t|·(1 − curve).
        // The value of SFZ curve `index` at controller value x (0 ... 1): a <curve>'s
        // own table, else the built-in curve of that number (linear when none).
        double curveValue (int index, double x) const
        {
            // A <curve> table is read at the nearest of its 128 points: x = 0.5 reads point
            // lround(63.5) = 64.
            if (auto it = document.curves.find (index); it != document.curves.end())
                return it->second[(size_t) std::clamp ((int) std::lround (x * 127.0), 0, 127)];
            return builtInCurve (index, x);
        }

        // SFZ's built-in curves 0 ... 6 (any other index without a <curve>: linear),
        // and the engine's curve for each.
        static double builtInCurve (int curve, double x)
        {
            // For x from 0 to 1: curve 1 runs -1 ... 1, curve 2 runs 1 ... 0, curve 3 runs 1 ...
            // -1, curve 4 is x², curve 5 is √x and curve 6 is √(1 − x).
            switch (curve)
            {
                case 1: return 2 * x - 1;
                case 2: return 1 - x;
                case 3: return 1 - 2 * x;
                case 4: return x * x;
                case 5: return std::sqrt (x);
                case 6: return std::sqrt (1 - x);
                default: return x;
            }
        }
        // Indexed by SFZ curve number 0 ... 6, in the same order as builtInCurve's cases;
        // modulationCurve relies on that order.
        static constexpr uint8_t builtInCurves[] = { KModCurve::Linear, KModCurve::Bipolar, KModCurve::Inverse,
                                                     KModCurve::InverseBipolar, KModCurve::Square, KModCurve::SquareRoot,
                                                     KModCurve::InverseSquareRoot };

        // What the opcodes `prefix`N (the last of each name) add at their controllers'
        // start values: amount × curve (start / 127), the curve from `curvePrefix`N;
        // nothing when the region names none. Used where a setting does not follow its
        // controller once the note plays; `family` names the opcodes in the warnings.
        std::optional<double> atControllerStarts (const SfzRegion& region, const std::string& prefix, const std::string& curvePrefix,
                                   const std::string& family)
        {
            // Keeps the last opcode of each full name, in first-seen order, so a region's value
            // replaces its header's for the same controller.
            std::vector<std::pair<std::string, const SfzOpcode*>> latest;
            for (const auto& op : region.opcodes)
            {
                if (op.name.rfind (prefix, 0) != 0)
                    continue;
                auto it = std::find_if (latest.begin(), latest.end(), [&] (const auto& e) { return e.first == op.name; });
                if (it != latest.end())
                    it->second = &op;
                else
                    latest.emplace_back (op.name, &op);
            }
            double sum = 0.0;
            for (const auto& [name, op] : latest)
            {
                const auto cc = parseNumber (name.substr (prefix.size()));
                const auto amount = parseNumber (op->value);
                // The controller must be a whole number 0 ... 127 and the amount finite; anything
                // else warns and adds nothing.
                if (! cc || ! amount || *cc < 0 || *cc > 127 || *cc != std::floor (*cc) || ! std::isfinite (*amount))
                {
                    warnings.add ("opcode " + family + " not understood");
                    continue;
                }
                const int controller = (int) *cc;
                int curve = 0;
                if (const auto* c = region.find (curvePrefix + std::to_string (controller)))
                    curve = (int) parseNumber (c->value).value_or (0);
                // Example: amp_veltrack_oncc1=50 with controller 1 starting at 64 and the linear
                // curve adds 50 × 64 / 127 ≈ 25.2. Each opcode taken warns once.
                const double start = startValue ((size_t) controller) / 127.0;
                // Amounts beyond a million (percent or frames) count as a million, and
                // the sum stays a number.
                sum += std::clamp (*amount, -1.0e6, 1.0e6) * curveValue (curve, start);
                warnings.add (family + " taken at its controller's start value");
            }
            // None when the region names no such opcode, so callers can tell an opcode never named
            // from an amount of 0.
            if (latest.empty())
                return std::nullopt;
            return std::isfinite (sum) ? sum : 0.0;
        }

        // amp_veltrack with amp_veltrack_onccN added at each controller's start value
        // (a zone's velocity response does not follow a controller).
        std::optional<double> velocityTracking (const SfzRegion& region)
        {
            // Example: with no amp_veltrack (counted as 100) and amp_veltrack_oncc1=-50 with
            // controller 1 at 127, the tracking is 100 - 50 = 50. The sum is clamped to -100 ...
            // 100; with no controller opcode the plain value, or none, comes back.
            auto track = number (region, "amp_veltrack", -100, 100);
            if (const auto added = atControllerStarts (region, "amp_veltrack_oncc", "amp_veltrack_curvecc", "amp_veltrack_onccN"))
                track = std::clamp (track.value_or (100) + *added, -100.0, 100.0);
            return track;
        }

        // Fills the 128-entry gain table only when the zone's velocity response differs from the
        // engine's own. No curve and a tracking of 100, or none, leaves the record as it is; no
        // curve with tracking 0 only marks the zone as ignoring velocity.
        void mapVelocityResponse (const SfzRegion& region, KZoneRecord& r)
        {
            const auto track = velocityTracking (region);
            std::array<std::optional<double>, 128> points {};
            bool haveCurve = false;
            for (const auto& op : region.opcodes)
            {
                if (op.name.rfind ("amp_velcurve_", 0) != 0)
                    continue;
                // The velocity is the part of the name after "amp_velcurve_", which is 13
                // characters.
                const auto velocity = parseNumber (op.name.substr (13));
                const auto value = parseNumber (op.value);
                if (! velocity || *velocity < 0 || *velocity > 127 || *velocity != std::floor (*velocity) || ! value)
                {
                    warnings.add ("opcode amp_velcurve_N not understood");
                    continue;
                }
                if (*value < 0 || *value > 1)
                    warnings.add ("opcode amp_velcurve_N out of range, clamped");
                points[(size_t) *velocity] = std::clamp (*value, 0.0, 1.0);
                haveCurve = true;
            }
            if (! haveCurve && (! track || *track == 100))
                return;
            if (! haveCurve && *track == 0)
            {
                r.ignoreVelocity = 1;
                return;
            }
            std::array<double, 128> curve {};
            if (haveCurve)
            {
                // Endpoints not named are 0 and 1, so the loop below always ends on a point at 127
                // and fills every entry.
                if (! points[0]) points[0] = 0.0;
                if (! points[127]) points[127] = 1.0;
                int previous = 0;
                // Straight lines between the named points: with only amp_velcurve_64=0.5, velocity
                // 32 gets 0.25 and velocity 96 about 0.75.
                for (int k = 1; k < 128; ++k)
                {
                    if (! points[(size_t) k])
                        continue;
                    for (int j = previous; j <= k; ++j)
                        curve[(size_t) j] = *points[(size_t) previous]
                                            + (*points[(size_t) k] - *points[(size_t) previous]) * (j - previous) / (double) (k - previous);
                    previous = k;
                }
            }
            else
                for (int v = 0; v < 128; ++v)
                    curve[(size_t) v] = (v / 127.0) * (v / 127.0);
            // Example: tracking 50 (t = 0.5) with a curve value of 0.25 gives 1 - 0.5 × 0.75 =
            // 0.625, stored as lround(0.625 × 65535) = 40959. With t = -1 the gain is 1 - c,
            // louder for softer notes.
            const double t = track.value_or (100) / 100.0;
            for (int v = 0; v < 128; ++v)
            {
                const double c = curve[(size_t) v];
                const double gain = std::clamp (t >= 0 ? 1.0 - t * (1.0 - c) : -t * (1.0 - c), 0.0, 1.0);
                r.velocityGain[(size_t) v] = (uint16_t) std::lround (gain * 65535.0);
            }
            r.zoneFlags |= KZoneFlags::VelocityTable;
        }

        // Filter, envelopes, LFOs, crossfades, triggers --------------------------------
        static bool anyWithPrefix (const SfzRegion& region, const char* prefix)
        {
            // True when any opcode name starts with prefix, whatever follows it.
            const size_t n = std::strlen (prefix);
            return std::any_of (region.opcodes.begin(), region.opcodes.end(),
                                [&] (const SfzOpcode& op) { return op.name.compare (0, n, prefix) == 0; });
        }

        // Seconds, clamped to 0 ... 100, turned into milliseconds; fallbackSeconds is used when
        // the opcode is absent or not a number.
        float ms (const SfzRegion& region, const std::string& name, double fallbackSeconds = 0)
        {
            return (float) (1000.0 * number (region, name.c_str(), 0, 100).value_or (fallbackSeconds));
        }

        // Fills the zone's amp delay and hold, its cut-off behaviour, polyphony, filter,
        // modulation envelope, LFOs and key and velocity crossfades; mapRegion sets the amp
        // attack, decay, sustain and release.
        void mapVoiceShaping (const SfzRegion& region, KZoneRecord& r)
        {
            r.ampDelayMs = ms (region, "ampeg_delay");
            r.ampHoldMs = ms (region, "ampeg_hold");
            // What a cut by an exclusive group (off_by) does to the voice: off_mode=fast,
            // the default, its short fade; off_mode=normal its own release; an off_time
            // (off_mode=time, or the time alone) a release of that time.
            const auto* offMode = region.find ("off_mode");
            const std::string offModeText = offMode != nullptr ? lowerCase (offMode->value) : std::string();
            // off_mode=normal takes ampeg_release (1 ms when absent); any mode other than fast,
            // the empty one included, takes off_time when one is named; otherwise the record keeps
            // its own value. Both chosen times are kept above 0.
            if (offModeText == "normal")
                r.offTimeMs = std::max (0.001f, ms (region, "ampeg_release", 0.001));
            else if (offModeText != "fast" && region.find ("off_time") != nullptr)
                r.offTimeMs = std::max (0.001f, ms (region, "off_time"));
            // note_polyphony is clamped to 1 ... 128.
            if (auto v = number (region, "note_polyphony", 1, 128))
                r.notePolyphony = (int32_t) *v;

            // Filter: present when a cutoff is given.
            if (auto cutoff = number (region, "cutoff", 1, 40000))
            {
                // Without fil_type, a cutoff gives the 2-pole low-pass.
                r.filterType = KVoiceFilter::LowPass2;
                if (const auto* op = region.find ("fil_type"))
                {
                    const std::string t = lowerCase (op->value);
                    if (t == "lpf_2p") r.filterType = KVoiceFilter::LowPass2;
                    else if (t == "hpf_2p") r.filterType = KVoiceFilter::HighPass2;
                    else if (t == "bpf_2p") r.filterType = KVoiceFilter::BandPass2;
                    else if (t == "lpf_1p") r.filterType = KVoiceFilter::LowPass1;
                    else if (t == "hpf_1p") r.filterType = KVoiceFilter::HighPass1;
                    else
                    {
                        // Other names go by their prefix with a warning: "hpf_4p" becomes the
                        // 2-pole high-pass, any "bpf" name the band-pass, anything else the 2-pole
                        // low-pass.
                        if (t.rfind ("hpf", 0) == 0) r.filterType = KVoiceFilter::HighPass2;
                        else if (t.rfind ("bpf", 0) == 0) r.filterType = KVoiceFilter::BandPass2;
                        else r.filterType = KVoiceFilter::LowPass2;
                        warnings.add ("fil_type " + t + " approximated by the nearest 1- or 2-pole filter");
                    }
                }
                r.filterCutoffHz = (float) *cutoff;
                r.filterResonanceDb = (float) number (region, "resonance", 0, 40).value_or (0);
                r.filterKeyTrackCents = (float) number (region, "fil_keytrack", -1200, 1200).value_or (0);
                // fil_keycenter takes note names and the region's note shift, 60 when absent.
                r.filterKeyCenter = note (region, "fil_keycenter").value_or (60);
                r.filterVelocityCents = (float) number (region, "fil_veltrack", -12000, 12000).value_or (0);
            }
            else if (anyWithPrefix (region, "fil_") || region.find ("resonance") != nullptr)
                warnings.add ("filter opcodes without a cutoff ignored");

            // One modulation envelope for fileg_* and pitcheg_*.
            const bool filterEnvelope = anyWithPrefix (region, "fileg_");
            const bool pitchEnvelope = anyWithPrefix (region, "pitcheg_");
            if (filterEnvelope || pitchEnvelope)
            {
                auto times = [&] (const std::string& p) {
                    return std::array<float, 6> { ms (region, p + "delay"), ms (region, p + "attack"), ms (region, p + "hold"),
                                                  ms (region, p + "decay"),
                                                  (float) (number (region, (p + "sustain").c_str(), 0, 100).value_or (0) / 100.0),
                                                  ms (region, p + "release") };
                };
                const auto f = times ("fileg_"), p = times ("pitcheg_");
                // With both families named, pitcheg's stages win; the comparison covers all six
                // stage values, so equal stages pass without a warning.
                const auto& use = pitchEnvelope ? p : f;
                if (filterEnvelope && pitchEnvelope && f != p)
                    warnings.add ("fileg and pitcheg with different stages share one envelope: pitcheg's kept");
                r.modDelayMs = use[0];
                r.modAttackMs = use[1];
                r.modHoldMs = use[2];
                r.modDecayMs = use[3];
                r.modSustain = use[4];
                r.modReleaseMs = use[5];
                // All three depths are read whichever family is present, so fileg_depth still
                // applies when only pitcheg_ stages are named.
                r.modEnvToPitchCents = (float) number (region, "pitcheg_depth", -12000, 12000).value_or (0);
                r.modEnvToCutoffCents = (float) number (region, "fileg_depth", -12000, 12000).value_or (0);
                r.modEnvToCutoffVelocityCents = (float) number (region, "fileg_vel2depth", -12000, 12000).value_or (0);
            }

            // One modulation LFO for amplfo_* and fillfo_*.
            const bool amplitudeLfo = anyWithPrefix (region, "amplfo_");
            const bool filterLfo = anyWithPrefix (region, "fillfo_");
            if (amplitudeLfo || filterLfo)
            {
                auto shape = [&] (const std::string& p) {
                    return std::array<float, 3> { ms (region, p + "delay"),
                                                  (float) number (region, (p + "freq").c_str(), 0, 100).value_or (0),
                                                  ms (region, p + "fade") };
                };
                const auto a = shape ("amplfo_"), f = shape ("fillfo_");
                // amplfo's delay, rate and fade win when both are present; withFlexLfos writes one
                // shape under both names so the two match.
                const auto& use = amplitudeLfo ? a : f;
                if (amplitudeLfo && filterLfo && a != f)
                    warnings.add ("amplfo and fillfo with different rates share one LFO: amplfo's kept");
                r.modLfoDelayMs = use[0];
                r.modLfoHz = use[1];
                r.modLfoFadeMs = use[2];
                r.modLfoToVolumeDb = (float) number (region, "amplfo_depth", -48, 48).value_or (0);
                r.modLfoToCutoffCents = (float) number (region, "fillfo_depth", -12000, 12000).value_or (0);
            }
            // The vibrato LFO is separate and only set when some pitchlfo_ opcode is named.
            if (anyWithPrefix (region, "pitchlfo_"))
            {
                r.vibLfoDelayMs = ms (region, "pitchlfo_delay");
                r.vibLfoHz = (float) number (region, "pitchlfo_freq", 0, 100).value_or (0);
                r.vibLfoFadeMs = ms (region, "pitchlfo_fade");
                r.vibLfoToPitchCents = (float) number (region, "pitchlfo_depth", -12000, 12000).value_or (0);
            }

            // Crossfades: SFZ's defaults fade nothing (in over 0 ... 0, out over 127 ... 127).
            auto range = [&] (uint8_t* out, const char* lo, const char* hi, int fallback, bool isKey) {
                // A crossfade is set only when either of its two opcodes is named, and the other
                // end takes the fallback: xfin_hivel=64 alone fades in over 0 ... 64.
                if (region.find (lo) == nullptr && region.find (hi) == nullptr)
                    return;
                if (isKey)
                {
                    // Keys go through note(), so note names and the note shift apply, and a -1
                    // ends up as 0 after the clamp.
                    out[0] = (uint8_t) std::clamp (note (region, lo).value_or (fallback), 0, 127);
                    out[1] = (uint8_t) std::clamp (note (region, hi).value_or (fallback), 0, 127);
                }
                else
                {
                    out[0] = (uint8_t) number (region, lo, 0, 127).value_or (fallback);
                    out[1] = (uint8_t) number (region, hi, 0, 127).value_or (fallback);
                }
            };
            range (r.crossfadeInVelocity, "xfin_lovel", "xfin_hivel", 0, false);
            range (r.crossfadeOutVelocity, "xfout_lovel", "xfout_hivel", 127, false);
            range (r.crossfadeInKey, "xfin_lokey", "xfin_hikey", 0, true);
            range (r.crossfadeOutKey, "xfout_lokey", "xfout_hikey", 127, true);
            auto curveOf = [&] (const char* name) -> std::optional<int32_t> {
                const auto* op = region.find (name);
                if (op == nullptr)
                    return std::nullopt;
                const auto v = lowerCase (op->value);
                if (v == "power") return KCrossfadeCurve::Power;
                if (v == "gain") return KCrossfadeCurve::Gain;
                warnings.add (std::string (name) + " " + v + " not understood, power used");
                return KCrossfadeCurve::Power;
            };
            const auto velocityCurve = curveOf ("xf_velcurve"), keyCurve = curveOf ("xf_keycurve");
            if (velocityCurve && keyCurve && *velocityCurve != *keyCurve)
                warnings.add ("xf_velcurve and xf_keycurve differ: one curve for both, xf_velcurve's kept");
            // One curve for all four crossfades: xf_velcurve's when named, else xf_keycurve's,
            // else power.
            r.crossfadeCurve = velocityCurve ? *velocityCurve : keyCurve.value_or (KCrossfadeCurve::Power);
        }

        // Controller modulation --------------------------------------------------------
        struct ModulationOpcode
        {
            const char* stem;         // the name without the controller number
            const char* curveStem;    // its curve opcode's stem
            // target is a KModTarget; scale turns the SFZ unit into the engine's, percent to a
            // fraction for pan and width and seconds to milliseconds for envelope times.
            uint8_t target;
            double scale, low, high;  // SFZ value × scale, clamped to low ... high
        };

        // Each target appears under its SFZ 1 and SFZ 2 spellings, such as amplitude_cc and
        // amplitude_oncc. modulationOf matches a stem exactly, so the list's order does not
        // matter; the function-local static is built once.
        static const std::vector<ModulationOpcode>& modulationOpcodes()
        {
            static const std::vector<ModulationOpcode> list {
                { "amplitude_oncc", "amplitude_curvecc", KModTarget::AmplitudePercent, 1, 0, 100 },
                { "amplitude_cc", "amplitude_curvecc", KModTarget::AmplitudePercent, 1, 0, 100 },
                { "volume_oncc", "volume_curvecc", KModTarget::VolumeDb, 1, -144, 48 },
                { "gain_cc", "volume_curvecc", KModTarget::VolumeDb, 1, -144, 48 },
                { "pan_oncc", "pan_curvecc", KModTarget::Pan, 0.01, -2, 2 },
                { "tune_oncc", "tune_curvecc", KModTarget::TuneCents, 1, -9600, 9600 },
                { "pitch_oncc", "pitch_curvecc", KModTarget::TuneCents, 1, -9600, 9600 },
                { "tune_cc", "tune_curvecc", KModTarget::TuneCents, 1, -9600, 9600 },
                { "pitch_cc", "pitch_curvecc", KModTarget::TuneCents, 1, -9600, 9600 },
                { "cutoff_oncc", "cutoff_curvecc", KModTarget::CutoffCents, 1, -9600, 9600 },
                { "cutoff_cc", "cutoff_curvecc", KModTarget::CutoffCents, 1, -9600, 9600 },
                { "ampeg_attack_oncc", "ampeg_attack_curvecc", KModTarget::AttackMs, 1000, -100000, 100000 },
                { "ampeg_attackcc", "ampeg_attack_curvecc", KModTarget::AttackMs, 1000, -100000, 100000 },
                { "ampeg_hold_oncc", "ampeg_hold_curvecc", KModTarget::HoldMs, 1000, -100000, 100000 },
                { "ampeg_holdcc", "ampeg_hold_curvecc", KModTarget::HoldMs, 1000, -100000, 100000 },
                { "ampeg_decay_oncc", "ampeg_decay_curvecc", KModTarget::DecayMs, 1000, -100000, 100000 },
                { "ampeg_decaycc", "ampeg_decay_curvecc", KModTarget::DecayMs, 1000, -100000, 100000 },
                { "ampeg_release_oncc", "ampeg_release_curvecc", KModTarget::ReleaseMs, 1000, -100000, 100000 },
                { "ampeg_releasecc", "ampeg_release_curvecc", KModTarget::ReleaseMs, 1000, -100000, 100000 },
                { "pitchlfo_depthcc", "pitchlfo_depth_curvecc", KModTarget::VibratoCents, 1, -12000, 12000 },
                { "pitchlfo_depth_oncc", "pitchlfo_depth_curvecc", KModTarget::VibratoCents, 1, -12000, 12000 },
                { "width_oncc", "width_curvecc", KModTarget::Width, 0.01, -2, 2 },
                { "amplfo_depthcc", "amplfo_depth_curvecc", KModTarget::ModLfoVolumeDb, 1, -96, 96 },
                { "amplfo_depth_oncc", "amplfo_depth_curvecc", KModTarget::ModLfoVolumeDb, 1, -96, 96 },
                { "fillfo_depthcc", "fillfo_depth_curvecc", KModTarget::ModLfoCutoffCents, 1, -9600, 9600 },
                { "fillfo_depth_oncc", "fillfo_depth_curvecc", KModTarget::ModLfoCutoffCents, 1, -9600, 9600 },
                { "pitchlfo_freqcc", "pitchlfo_freq_curvecc", KModTarget::VibratoHz, 1, -100, 100 },
                { "pitchlfo_freq_oncc", "pitchlfo_freq_curvecc", KModTarget::VibratoHz, 1, -100, 100 },
                { "amplfo_freqcc", "amplfo_freq_curvecc", KModTarget::ModLfoHz, 1, -100, 100 },
                { "amplfo_freq_oncc", "amplfo_freq_curvecc", KModTarget::ModLfoHz, 1, -100, 100 },
                { "fillfo_freqcc", "fillfo_freq_curvecc", KModTarget::ModLfoHz, 1, -100, 100 },
                { "fillfo_freq_oncc", "fillfo_freq_curvecc", KModTarget::ModLfoHz, 1, -100, 100 },
                { "pitcheg_depthcc", "pitcheg_depth_curvecc", KModTarget::ModEnvPitchCents, 1, -9600, 9600 },
                { "pitcheg_depth_oncc", "pitcheg_depth_curvecc", KModTarget::ModEnvPitchCents, 1, -9600, 9600 },
                { "fileg_depthcc", "fileg_depth_curvecc", KModTarget::ModEnvCutoffCents, 1, -9600, 9600 },
                { "fileg_depth_oncc", "fileg_depth_curvecc", KModTarget::ModEnvCutoffCents, 1, -9600, 9600 },
            };
            return list;
        }

        // "stemN" → the stem's entry and N (any digits; a number above 127 is reported).
        static const ModulationOpcode* modulationOf (const std::string& name, long& controller)
        {
            // Trailing digits name the controller; a name with none, or with more than six, is not
            // a modulation opcode. "volume_oncc7" gives the volume_oncc entry and 7, while
            // "pan_oncc" gives none.
            size_t digits = name.size();
            while (digits > 0 && std::isdigit ((unsigned char) name[digits - 1]))
                --digits;
            if (digits == name.size() || name.size() - digits > 6)
                return nullptr;
            const std::string stem = name.substr (0, digits);
            for (const auto& m : modulationOpcodes())
                if (stem == m.stem)
                {
                    controller = std::stol (name.substr (digits));
                    return &m;
                }
            return nullptr;
        }

        static bool isModulationCurve (const std::string& name)
        {
            // True for names like "volume_curvecc7": some entry's curve stem followed by at least
            // one digit.
            size_t digits = name.size();
            while (digits > 0 && std::isdigit ((unsigned char) name[digits - 1]))
                --digits;
            const std::string stem = name.substr (0, digits);
            return digits < name.size() && std::any_of (modulationOpcodes().begin(), modulationOpcodes().end(),
                                                         [&] (const ModulationOpcode& m) { return stem == m.curveStem; });
        }

        // An SFZ curve index → KModCurve: 0 ... 6 are SFZ's built-in curves; a <curve>
        // goes to the built-in one nearest to it.
        uint8_t modulationCurve (int index)
        {
            // A <curve> table takes precedence over the built-in numbers, so a <curve> numbered 2
            // replaces the inverse curve.
            constexpr int builtIns = (int) std::size (builtInCurves);
            auto it = document.curves.find (index);
            if (it == document.curves.end())
            {
                if (index >= 0 && index < builtIns)
                    return builtInCurves[index];
                warnings.add ("controller curve not defined by a <curve>, linear used");
                return KModCurve::Linear;
            }
            // The nearest curve is the one with the smallest sum of squared differences over the
            // 128 points, and the 1e-9 margin keeps the lower curve number on ties. A best sum
            // above 1e-6 means no built-in curve matches, which is reported.
            int best = 0;
            double bestError = std::numeric_limits<double>::max();
            for (int c = 0; c < builtIns; ++c)
            {
                double error = 0;
                for (int v = 0; v < 128; ++v)
                {
                    const double d = it->second[(size_t) v] - builtInCurve (c, v / 127.0);
                    error += d * d;
                }
                if (error < bestError - 1e-9)
                    best = c, bestError = error;
            }
            if (bestError > 1e-6)
                warnings.add ("controller curve from a <curve> approximated by the nearest built-in curve");
            return builtInCurves[best];
        }

        // xfin_loccN/xfin_hiccN and xfout_loccN/xfout_hiccN: a controller slot each
        // (the zone's gain follows the controller), in the slots the controller
        // modulations leave; xf_cccurve power (the default) or gain. Ranges as the
        // velocity and key crossfades': a fade in is silent below its low end and whole
        // from its high end, a fade out the other way; one of no length does nothing.
        // Fades beyond the slots are taken at their controllers' start values, as a
        // level on the zone.
        void mapControllerCrossfades (const SfzRegion& region, KZoneRecord& r)
        {
            // controller and in identify one fade; low and high are its ends, rounded into 0 ...
            // 127.
            struct Fade
            {
                int controller;
                bool in;
                double low, high;
            };
            std::vector<Fade> fades;
            for (const auto& op : region.opcodes)
            {
                // Only xfin_loccN, xfin_hiccN, xfout_loccN and xfout_hiccN are taken; the other
                // xfin_/xfout_ names are left to mapVoiceShaping.
                const bool in = op.name.rfind ("xfin_", 0) == 0;
                if (! in && op.name.rfind ("xfout_", 0) != 0)
                    continue;
                const std::string rest = op.name.substr (in ? 5 : 6);
                const bool low = rest.rfind ("locc", 0) == 0;
                if (! low && rest.rfind ("hicc", 0) != 0)
                    continue;
                const auto cc = parseNumber (rest.substr (4));
                const auto value = parseNumber (op.value);
                if (! cc || *cc != std::floor (*cc) || *cc < 0 || ! value)
                {
                    warnings.add ("opcode " + std::string (in ? "xfin_" : "xfout_") + (low ? "locc" : "hicc") + "N not understood");
                    continue;
                }
                if (*cc > 127)
                {
                    warnings.add ("controller crossfade by a controller above 127 ignored");
                    continue;
                }
                // A fade seen for the first time starts with both ends at 0 for a fade in or 127
                // for a fade out, and each opcode then sets one end: xfout_locc1=64 alone fades
                // out over 64 ... 127.
                auto it = std::find_if (fades.begin(), fades.end(), [&] (const Fade& f) { return f.controller == (int) *cc && f.in == in; });
                if (it == fades.end())
                    it = fades.insert (fades.end(), Fade { (int) *cc, in, in ? 0.0 : 127.0, in ? 0.0 : 127.0 });
                (low ? it->low : it->high) = std::round (std::clamp (*value, 0.0, 127.0));
            }
            if (fades.empty())
                return;
            int curve = KCrossfadeCurve::Power;
            if (const auto* op = region.find ("xf_cccurve"))
            {
                const auto v = lowerCase (op->value);
                if (v == "gain")
                    curve = KCrossfadeCurve::Gain;
                else if (v != "power")
                    warnings.add ("xf_cccurve " + v + " not understood, power used");
            }
            double gain = 1.0;
            bool beyondSlots = false;
            for (const Fade& f : fades)
            {
                // An end at or below the start gives no fade and takes no slot.
                if (f.high <= f.low)
                    continue;
                // The first slot with no target; the non-rate modulations have already taken
                // theirs by the time this runs.
                auto* slot = std::find_if (std::begin (r.controllerModulation), std::end (r.controllerModulation),
                                           [] (const KControllerModulation& m) { return m.target == KModTarget::None; });
                // The slot's last two values are the fade's low and high ends.
                if (slot != std::end (r.controllerModulation))
                {
                    *slot = { f.in ? KModTarget::CrossfadeIn : KModTarget::CrossfadeOut, (uint8_t) f.controller, (uint8_t) curve,
                              (uint8_t) f.low, (float) f.high };
                    continue;
                }
                beyondSlots = true;
                const int at = startValue ((size_t) f.controller);
                // Each fade without a slot contributes its gain at the controller's start value;
                // the gains multiply, and the product is added to volumeDb below as
                // 20·log10(gain), or set to -144 dB at 0.
                gain *= f.in ? kse::crossfadeInGain ((int) f.low, (int) f.high, at, curve) : kse::crossfadeOutGain ((int) f.low, (int) f.high, at, curve);
            }
            if (! beyondSlots)
                return;
            warnings.add ("controller crossfade beyond the 8 controller slots taken at its controller's start value");
            r.volumeDb = gain <= 0.0 ? -144.0f : (float) std::clamp (r.volumeDb + 20.0 * std::log10 (gain), -144.0, loudestZoneDb);
        }

        // A modulation of `amount` at curve value c, added to the region's own settings
        // (as the engine adds a slot's to the voice's).
        static void foldAtStart (KZoneRecord& r, uint8_t target, double amount, double c)
        {
            // by is amount × curve value; each target adds it to the zone field a slot would move,
            // clamped to that field's range.
            const double by = amount * c;
            const auto add = [by] (float& field, double low, double high) { field = (float) std::clamp (field + by, low, high); };
            switch (target)
            {
                case KModTarget::AmplitudePercent:
                {
                    // Amplitude uses SFZ's rule, gain 1 − amount/100 × (1 − c): amount 100 with
                    // the controller at 0 (c = 0) gives gain 0, -144 dB, and at c = 0.5 gives gain
                    // 0.5, about -6 dB.
                    const double gain = std::max (0.0, 1.0 - std::clamp (amount, -100.0, 100.0) / 100.0 * (1.0 - c));
                    r.volumeDb = gain <= 0.0 ? -144.0f : (float) std::clamp (r.volumeDb + 20.0 * std::log10 (gain), -144.0, loudestZoneDb);
                    break;
                }
                case KModTarget::VolumeDb: add (r.volumeDb, -144.0, loudestZoneDb); break;
                case KModTarget::Pan: add (r.pan, -1.0, 1.0); break;
                case KModTarget::TuneCents: add (r.tuneCents, -9600.0, 9600.0); break;
                case KModTarget::CutoffCents:
                    // Cents scale the cutoff: 1200 cents doubles it and -1200 halves it.
                    r.filterCutoffHz = (float) std::clamp (r.filterCutoffHz * std::exp2 (by / 1200.0), 0.0, 1.0e6);
                    break;
                case KModTarget::AttackMs: add (r.attackMs, 0.0, 100000.0); break;
                case KModTarget::HoldMs: add (r.ampHoldMs, 0.0, 100000.0); break;
                case KModTarget::DecayMs: add (r.decayMs, 0.0, 100000.0); break;
                case KModTarget::ReleaseMs: add (r.releaseMs, 0.0, 100000.0); break;
                case KModTarget::VibratoCents: add (r.vibLfoToPitchCents, -1200.0, 1200.0); break;
                case KModTarget::Width:
                    // A zone with no width yet starts at 1 before the amount is added.
                    if ((r.zoneFlags & KZoneFlags::StereoWidth) == 0)
                        r.stereoWidth = 1.0f;
                    r.zoneFlags |= KZoneFlags::StereoWidth;
                    add (r.stereoWidth, -1.0, 1.0);
                    break;
                case KModTarget::ModLfoVolumeDb: add (r.modLfoToVolumeDb, -96.0, 96.0); break;
                case KModTarget::ModLfoCutoffCents: add (r.modLfoToCutoffCents, -9600.0, 9600.0); break;
                case KModTarget::ModEnvPitchCents: add (r.modEnvToPitchCents, -9600.0, 9600.0); break;
                case KModTarget::ModEnvCutoffCents: add (r.modEnvToCutoffCents, -9600.0, 9600.0); break;
                case KModTarget::VibratoHz: add (r.vibLfoHz, 0.0, 100.0); break;
                case KModTarget::ModLfoHz: add (r.modLfoHz, 0.0, 100.0); break;
                default: break;
            }
        }

        // The modulations other than LFO rates (`rates` false) or the LFO rates, into the
        // slots still free.
        void mapControllerModulation (const SfzRegion& region, KZoneRecord& r, bool rates)
        {
            // The last value of each opcode wins (a region's own after its group's).
            std::vector<std::pair<std::string, const SfzOpcode*>> latest;
            // Collects the last opcode of each modulation name; both passes (rates false, then
            // true) build the same list and each takes only its own targets.
            for (const auto& op : region.opcodes)
            {
                long controller = 0;
                if (modulationOf (op.name, controller) == nullptr)
                    continue;
                auto it = std::find_if (latest.begin(), latest.end(), [&] (const auto& e) { return e.first == op.name; });
                if (it != latest.end())
                    it->second = &op;
                else
                    latest.emplace_back (op.name, &op);
            }
            size_t slot = 0;
            // Starts at the first free slot, since the first pass and the crossfades may already
            // have filled some.
            while (slot < std::size (r.controllerModulation) && r.controllerModulation[slot].target != KModTarget::None)
                ++slot;
            bool playersOwn = false;
            for (const auto& [name, op] : latest)
            {
                long controller = 0;
                const auto* m = modulationOf (name, controller);
                if ((m->target == KModTarget::VibratoHz || m->target == KModTarget::ModLfoHz) != rates)
                    continue;
                // Beyond MIDI's controllers: the pressures, and the note's velocity and key;
                // the other numbers SFZ names stay at their start values.
                const bool followed = KModSource::known ((int) std::min (controller, 255L));
                if (! followed && controller > maxSfzController)
                {
                    warnings.add ("controller modulation by a controller above 511 ignored (" + std::string (m->stem) + ")");
                    continue;
                }
                // The one modulation LFO runs at amplfo's rate where the region has both.
                if (m->target == KModTarget::ModLfoHz && std::string (m->stem).rfind ("fillfo_", 0) == 0
                    && anyWithPrefix (region, "amplfo_"))
                    continue;
                auto value = parseNumber (op->value);
                if (! value)
                {
                    warnings.add ("opcode " + std::string (m->stem) + "N with a value that is not a number ignored");
                    continue;
                }
                double amount = *value * m->scale;
                // Example: amplitude_oncc1=50 adds 20·log10(0.5) ≈ -6 dB to the zone and becomes
                // an amount of 100, so the controller sweeps the whole gain from the lowered
                // level; amounts above 10000 count as 10000 for the level.
                if (m->target == KModTarget::AmplitudePercent && amount > 0 && amount != 100)
                {
                    // The amplitude is the amount (percent) times the controller: the
                    // whole gain follows the controller, and the amount is a level.
                    r.volumeDb = (float) std::clamp (r.volumeDb + 20.0 * std::log10 (std::min (amount, 10000.0) / 100.0), -144.0, loudestZoneDb);
                    amount = 100;
                }
                if (amount < m->low || amount > m->high)
                {
                    warnings.add ("opcode " + std::string (m->stem) + "N out of range, clamped");
                    amount = std::clamp (amount, m->low, m->high);
                }
                // A zero amount does nothing and takes no slot.
                if (amount == 0)
                    continue;
                // The curve its *_curveccN names (SFZ's numbering), if any that is understood.
                std::optional<int> curveIndex;
                if (const auto* c = region.find (m->curveStem + std::to_string (controller)))
                {
                    const auto index = parseNumber (c->value);
                    // Curve numbers must be whole and within 0 ... 255; any other value warns and
                    // the slot uses the linear curve.
                    if (! index || *index < 0 || *index > 255 || *index != std::floor (*index))
                        warnings.add ("opcode " + std::string (m->curveStem) + "N not understood, linear used");
                    else
                        curveIndex = (int) *index;
                }
                // For a controller the engine does not follow, only what the modulation gives at
                // its set_cc start value (0 when none) is kept, added into the zone's fields.
                if (! followed)
                {
                    const double at = beyondMidiStartValue ((int) controller) / 127.0;
                    foldAtStart (r, m->target, amount, curveValue (curveIndex.value_or (0), at));
                    warnings.add ("controller modulation by a controller above 127 other than 129, 130, 131, 133 and 140 taken at its "
                                  "start value (" + std::string (m->stem) + ")");
                    continue;
                }
                // Amplitude, volume and pan by 7, 10 or 11 are folded in at the controller's start
                // value (100, 64 and 127 unless set), leaving those controllers to the player's
                // own settings; other targets on these controllers still take slots.
                if (playersOwnController (controller)
                    && (m->target == KModTarget::AmplitudePercent || m->target == KModTarget::VolumeDb || m->target == KModTarget::Pan))
                {
                    const double c = curveValue (curveIndex.value_or (0), startValue ((size_t) controller) / 127.0);
                    if (m->target == KModTarget::AmplitudePercent)
                    {
                        const double gain = std::max (0.0, 1.0 - amount / 100.0 * (1.0 - c));
                        r.volumeDb = gain <= 0.0 ? -144.0f : (float) std::clamp (r.volumeDb + 20.0 * std::log10 (gain), -144.0, loudestZoneDb);
                    }
                    else if (m->target == KModTarget::VolumeDb)
                        r.volumeDb = (float) std::clamp (r.volumeDb + amount * c, -144.0, loudestZoneDb);
                    else
                        r.pan = (float) std::clamp (r.pan + amount * c, -1.0, 1.0);
                    playersOwn = true;
                    continue;
                }
                // With every slot used, a modulation by velocity or key is dropped, since neither
                // has a start value; the key distance is taken at curve value 0, and other
                // controllers at their start values (0 above 127).
                if (slot >= std::size (r.controllerModulation))
                {
                    // No slot left: the region keeps what the modulation gives at its
                    // controller's start value (a note's velocity and key have none).
                    if (controller == KModSource::NoteVelocity || controller == KModSource::NoteNumber)
                        warnings.add ("more than 8 controller modulations on a region: one by the note's velocity or key ignored");
                    else
                    {
                        const int at = controller < 128 ? startValue ((size_t) controller) : 0;
                        foldAtStart (r, m->target, amount, controller == KModSource::KeyDelta ? 0.0 : curveValue (curveIndex.value_or (0), at / 127.0));
                        warnings.add ("more than 8 controller modulations on a region: the rest taken at their controllers' start values");
                    }
                    continue;
                }
                auto& out = r.controllerModulation[slot++];
                out.target = m->target;
                out.controller = (uint8_t) controller;
                // Without a curve opcode the slot uses the linear curve.
                out.curve = curveIndex ? modulationCurve (*curveIndex) : (uint8_t) KModCurve::Linear;
                out.amount = (float) amount;
            }
            if (playersOwn)
                warnings.add ("amplitude, volume and pan by controllers 7, 10 and 11 taken at their start values: "
                              "the player's own volume, pan and expression follow them");
        }

        // Regions --------------------------------------------------------------------
        void warnUnsupported (const SfzRegion& region)
        {
            // Opcodes read by exact name elsewhere in this file; the prefixed and numbered
            // families are checked below. A name the mapping reads but this set lacks would be
            // reported as not supported.
            static const std::set<std::string> mapped {
                "sample", "lokey", "hikey", "key", "lovel", "hivel", "pitch_keycenter", "pitch_keytrack", "tune",
                "transpose", "volume", "group_volume", "master_volume", "global_volume", "amplitude", "group_amplitude",
                "master_amplitude", "global_amplitude", "pan", "width", "phase", "offset", "end", "loop_mode", "loop_start", "loop_end", "ampeg_attack",
                "ampeg_decay", "ampeg_sustain", "ampeg_release", "ampeg_delay", "ampeg_hold", "trigger", "seq_length",
                "seq_position", "lorand", "hirand", "sw_lokey", "sw_hikey", "sw_last", "sw_default", "lochan", "hichan",
                "group", "off_by", "output", "amp_veltrack", "rt_decay", "region_label", "group_label", "master_label", "global_label",
                "sw_label", "off_time", "off_mode", "note_polyphony", "loprog", "hiprog", "bend_up", "bend_down", "cutoff", "resonance", "fil_type",
                "fil_keytrack", "fil_keycenter", "fil_veltrack", "fileg_delay", "fileg_attack", "fileg_hold", "fileg_decay",
                "fileg_sustain", "fileg_release", "fileg_depth", "fileg_vel2depth", "pitcheg_delay", "pitcheg_attack", "pitcheg_hold",
                "pitcheg_decay", "pitcheg_sustain", "pitcheg_release", "pitcheg_depth", "amplfo_delay", "amplfo_freq",
                "amplfo_fade", "amplfo_depth", "fillfo_delay", "fillfo_freq", "fillfo_fade", "fillfo_depth",
                "pitchlfo_delay", "pitchlfo_freq", "pitchlfo_fade", "pitchlfo_depth", "xfin_lovel", "xfin_hivel",
                "xfout_lovel", "xfout_hivel", "xfin_lokey", "xfin_hikey", "xfout_lokey", "xfout_hikey", "xf_velcurve", "xf_cccurve",
                "xf_keycurve" };
            std::set<std::string> seen;
            for (const auto& op : region.opcodes)
            {
                // Each name is reported once per region, however often it repeats.
                if (! seen.insert (op.name).second || mapped.count (op.name) != 0)
                    continue;
                long controller = 0;
                if (op.name.rfind ("locc", 0) == 0 || op.name.rfind ("hicc", 0) == 0 || op.name.rfind ("set_cc", 0) == 0
                    || op.name.rfind ("set_hdcc", 0) == 0 || op.name.rfind ("amp_velcurve_", 0) == 0
                    || op.name.rfind ("amp_veltrack_oncc", 0) == 0 || op.name.rfind ("amp_veltrack_curvecc", 0) == 0
                    || op.name.rfind ("ampeg_sustain_oncc", 0) == 0 || op.name.rfind ("ampeg_sustaincc", 0) == 0
                    || op.name.rfind ("ampeg_sustain_curvecc", 0) == 0 || op.name.rfind ("offset_oncc", 0) == 0
                    || op.name.rfind ("offset_cc", 0) == 0 || op.name.rfind ("offset_curvecc", 0) == 0
                    || op.name.rfind ("xfin_locc", 0) == 0 || op.name.rfind ("xfin_hicc", 0) == 0
                    || op.name.rfind ("xfout_locc", 0) == 0 || op.name.rfind ("xfout_hicc", 0) == 0
                    || controllerStartOpcode (op.name) || modulationOf (op.name, controller) != nullptr || isModulationCurve (op.name))
                    continue;
                // ampeg_start=0 is not reported; any other value of it is.
                if (op.name == "ampeg_start" && parseNumber (op.value).value_or (1) == 0)
                    continue;
                warnings.add ("opcode " + op.name + " not supported");
            }
        }

        // on_loccN / on_hiccN (and their other names start_loccN / start_hiccN): the
        // region starts when controller N moves into lo ... hi (either end alone: the
        // other at 0 or 127).
        static bool controllerStartOpcode (const std::string& name)
        {
            // Prefix matches only; startingController reads the controller number.
            for (const char* prefix : { "on_locc", "on_hicc", "start_locc", "start_hicc" })
                if (name.rfind (prefix, 0) == 0)
                    return true;
            return false;
        }
        // A controller and the low and high ends, within 0 ... 127, of the range that starts the
        // region.
        struct ControllerStart
        {
            int controller, low, high;
        };
        // Controller 130 (KModSource::KeyPressure) is the only one above 127 accepted. The first
        // controller named wins, and each opcode of another controller warns. For the one kept,
        // on_ names take precedence over start_ ones, and a missing end is 0 or 127: on_hicc64=100
        // alone gives 0 ... 100.
        std::optional<ControllerStart> startingController (const SfzRegion& region)
        {
            std::optional<ControllerStart> found;
            for (const auto& op : region.opcodes)
            {
                if (! controllerStartOpcode (op.name))
                    continue;
                // The controller number is everything from the first digit on: "on_locc64" gives
                // 64.
                const size_t digits = op.name.find_first_of ("0123456789");
                const auto cc = digits == std::string::npos ? std::nullopt : parseNumber (op.name.substr (digits));
                if (! cc || *cc < 0 || *cc != std::floor (*cc))
                {
                    warnings.add ("opcode " + op.name + " not understood");
                    continue;
                }
                // Beyond MIDI's controllers, the key's own pressure (polyphonic aftertouch):
                // a cymbal's choke by gripping it.
                if (*cc > 127 && *cc != (double) KModSource::KeyPressure)
                {
                    warnings.add ("on_locc/on_hicc of a controller above 127 other than 130 (the key's pressure) not supported");
                    continue;
                }
                if (found && found->controller != (int) *cc)
                {
                    warnings.add ("a region started by more than one controller: the first is kept");
                    continue;
                }
                if (! found)
                {
                    const std::string n = std::to_string ((int) *cc);
                    const auto end = [&] (const std::string& name, int fallback) {
                        const std::string onName = "on_" + name + n;
                        const std::string startName = "start_" + name + n;
                        const std::string& used = region.find (onName.c_str()) != nullptr ? onName : startName;
                        return (int) number (region, used.c_str(), 0, 127).value_or (fallback);
                    };
                    found = ControllerStart { (int) *cc, end ("locc", 0), end ("hicc", 127) };
                }
            }
            return found;
        }

        // "lfo03_pitch" → 3 and "pitch": SFZ 2's numbered opcodes (at most `digits`
        // digits after the prefix, then "_" and the rest); none for other names.
        static std::optional<std::pair<int, std::string>> numberedOpcode (const std::string& name, const char* prefix, size_t digits)
        {
            // Example with prefix "eg" and 6 digits: "eg12_time3" gives (12, "time3"), while
            // "eg_time3", "eg12time3" and "eg1234567_time" give none.
            const size_t start = std::strlen (prefix);
            if (name.compare (0, start, prefix) != 0)
                return std::nullopt;
            size_t end = start;
            while (end < name.size() && std::isdigit ((unsigned char) name[end]))
                ++end;
            if (end == start || end > start + digits || end >= name.size() || name[end] != '_')
                return std::nullopt;
            return std::pair { std::stoi (name.substr (start, end - start)), name.substr (end + 1) };
        }
        // A depth opcode (`stem`, `stem_onccN`, `stem_curveccN`) of a numbered opcode's
        // rest kept as (suffix after the stem, value), in order; false for other rests.
        static bool collectDepth (const std::string& rest, const std::string& stem, const std::string& value,
                                  std::vector<std::pair<std::string, std::string>>& into)
        {
            // Example with stem "pitch": "pitch" gives the suffix "", "pitch_oncc1" gives "_oncc1"
            // and "pitch_curvecc1" gives "_curvecc1"; "pitchx" is refused.
            if (rest != stem && rest.rfind (stem + "_oncc", 0) != 0 && rest.rfind (stem + "_curvecc", 0) != 0)
                return false;
            into.emplace_back (rest.substr (stem.size()), value);
            return true;
        }

        // A region's translation starts as its opcodes but the ones `taken`; the
        // translated ones are added at the region's place in its file.
        static SfzRegion withoutTaken (const SfzRegion& region, const std::vector<bool>& taken)
        {
            // Copies the region's other fields and keeps the opcodes not taken, in their order.
            SfzRegion out = region;
            out.opcodes.clear();
            for (size_t i = 0; i < region.opcodes.size(); ++i)
                if (! taken[i])
                    out.opcodes.push_back (region.opcodes[i]);
            return out;
        }
        // The new opcode carries the region's own file and line and goes after every opcode
        // already there.
        static void addOpcode (SfzRegion& out, const SfzRegion& region, const std::string& name, const std::string& value)
        {
            SfzOpcode op;
            op.name = name;
            op.value = value;
            op.file = region.file;
            op.line = region.line;
            out.opcodes.push_back (std::move (op));
        }
        // A number as an opcode's value, to its last digit.
        static std::string exactText (double v)
        {
            // 17 significant digits, enough for a double to read back as the same value.
            std::ostringstream s;
            s.precision (17);
            s << v;
            return s.str();
        }

        // SFZ 2's numbered LFOs (lfoN_*) onto the voice's two: the first with a pitch
        // depth becomes the vibrato LFO (pitchlfo_*), the first with a volume or cutoff
        // depth the modulation LFO (amplfo_* and fillfo_*), unless the region has those
        // of its own. Their depths and the depths' controllers (lfoN_pitch, _volume,
        // _cutoff and their _onccN, _curveccN) and the rate's controllers carry over;
        // the delay and fade by a controller are taken at its start value; waves other than the triangle and
        // the sine are played as the triangle. What does not carry over stays as it is
        // and is reported as not supported. None when the region has no lfoN_ opcode.
        std::optional<SfzRegion> withFlexLfos (const SfzRegion& region)
        {
            // freq, delay and fade in Hz and seconds; the depth lists keep (suffix, value) pairs
            // so the translation carries over each controller and curve opcode.
            struct Lfo
            {
                double freq = 0, delay = 0, fade = 0;
                std::vector<std::pair<std::string, std::string>> pitch, volume, cutoff, rate; // (suffix, value), in order
            };
            // Sorted by LFO number, so "first" below means the lowest number.
            std::map<int, Lfo> lfos;
            std::vector<bool> taken (region.opcodes.size(), false);
            bool byController = false, otherWave = false;
            for (size_t i = 0; i < region.opcodes.size(); ++i)
            {
                const auto& op = region.opcodes[i];
                const auto numbered = numberedOpcode (op.name, "lfo", 6);
                if (! numbered)
                    continue;
                const std::string& rest = numbered->second;
                // Any lfoN_ name creates its LFO here, even when the opcode itself is not taken.
                Lfo& lfo = lfos[numbered->first];
                const auto value = parseNumber (op.value);
                // Example: lfo1_delay_oncc2=2 with controller 2 at 127 adds 2 s. A controller
                // outside 0 ... 127, or a value that is not a number, gives none, and the opcode
                // falls through to the other branches.
                const auto startOf = [&] (const std::string& stem) -> std::optional<double> {
                    // stem_onccN: the amount at the controller's start value.
                    if (rest.rfind (stem + "_oncc", 0) != 0)
                        return std::nullopt;
                    const auto cc = parseNumber (rest.substr (stem.size() + 5));
                    if (! cc || *cc < 0 || *cc > 127 || ! value)
                        return std::nullopt;
                    byController = true;
                    return *value * startValue ((size_t) *cc) / 127.0;
                };
                const auto target = [&] (const char* stem, std::vector<std::pair<std::string, std::string>>& into) {
                    return collectDepth (rest, stem, op.value, into);
                };
                bool used = true;
                // A freq that is not a number falls through to the depth branch as lfoN_freq with
                // no suffix, which rates() then leaves out.
                if (rest == "freq" && value)
                    lfo.freq = *value;
                else if (rest == "delay" && value)
                    lfo.delay = *value;
                else if (rest == "fade" && value)
                    lfo.fade = *value;
                else if (const auto d = startOf ("delay"))
                    lfo.delay += *d;
                else if (const auto d = startOf ("fade"))
                    lfo.fade += *d;
                else if (rest == "wave")
                    otherWave = otherWave || ! value || (*value != 0 && *value != 1);
                else if (target ("pitch", lfo.pitch) || target ("volume", lfo.volume) || target ("cutoff", lfo.cutoff)
                         || target ("cutoff1", lfo.cutoff) || target ("freq", lfo.rate))
                    ;
                else
                    used = false;
                // Opcodes not taken stay in the region, where warnUnsupported reports them.
                taken[i] = used;
            }
            if (lfos.empty())
                return std::nullopt;

            // -1 while no LFO has been chosen for that role.
            int vibrato = -1, modulation = -1;
            for (const auto& [n, lfo] : lfos)
            {
                if (vibrato < 0 && ! lfo.pitch.empty())
                    vibrato = n;
                if (modulation < 0 && (! lfo.volume.empty() || ! lfo.cutoff.empty()))
                    modulation = n;
            }
            // A region's own pitchlfo_, amplfo_ or fillfo_ opcodes keep their LFO; a numbered LFO
            // meant for that role is then counted as unplaced below.
            if (anyWithPrefix (region, "pitchlfo_"))
                vibrato = -1;
            if (anyWithPrefix (region, "amplfo_") || anyWithPrefix (region, "fillfo_"))
                modulation = -1;

            SfzRegion out = withoutTaken (region, taken);
            const auto add = [&] (const std::string& name, const std::string& value) { addOpcode (out, region, name, value); };
            // Inside this function, number names exactText, not the member number().
            const auto number = exactText;
            // Rates and times within what the voice's LFOs take (0 ... 100 Hz or s),
            // reported under the numbered LFO's names.
            for (auto& [n, lfo] : lfos)
                for (auto [value, name] : { std::pair { &lfo.freq, "freq" }, { &lfo.delay, "delay" }, { &lfo.fade, "fade" } })
                    if (! (*value >= 0.0 && *value <= 100.0))
                    {
                        // NaN and infinities become 0; other values outside the range are clamped
                        // to 0 ... 100.
                        warnings.add (std::string ("opcode lfoN_") + name + " out of range, clamped");
                        *value = std::isfinite (*value) ? std::clamp (*value, 0.0, 100.0) : 0.0;
                    }
            // The modulation LFO's shape is written under both amplfo_ and fillfo_, so
            // mapVoiceShaping finds equal shapes and warns nothing.
            const auto shape = [&] (const Lfo& lfo, const std::string& prefix) {
                add (prefix + "freq", number (lfo.freq));
                add (prefix + "delay", number (lfo.delay));
                add (prefix + "fade", number (lfo.fade));
            };
            // Depths within what the translated opcodes take (the zone's own, and by a
            // controller), reported under the numbered LFO's names.
            const auto depths = [&] (const std::vector<std::pair<std::string, std::string>>& from, const std::string& stem,
                                     const char* what, double own, double byController) {
                for (const auto& [suffix, value] : from)
                {
                    const bool curve = suffix.rfind ("_curvecc", 0) == 0;
                    std::string text = value;
                    // The limits match what mapVoiceShaping and modulationOpcodes take: a zone's
                    // own depth against own, a depth by a controller against byController; curve
                    // opcodes are copied as they are.
                    const double limit = suffix.empty() ? own : byController;
                    if (const auto v = parseNumber (value); v && ! curve && ! (std::abs (*v) <= limit))
                    {
                        warnings.add (std::string ("opcode lfoN_") + what + (suffix.empty() ? "" : "_onccN") + " out of range, clamped");
                        text = number (std::isfinite (*v) ? std::clamp (*v, -limit, limit) : 0.0);
                    }
                    // Suffixes map back onto the new stem: "" gives the stem itself, "_oncc3"
                    // gives stem + "_oncc3" and "_curvecc3" gives stem + "_curvecc3".
                    add (stem + (suffix.empty() ? "" : curve ? "_curvecc" + suffix.substr (8) : "_oncc" + suffix.substr (5)), text);
                }
            };
            // Rates by controllers: a slot each (the modulation LFO's once, as amplfo_'s).
            const auto rates = [&] (const Lfo& lfo, const std::string& stem) {
                // Only rates by a controller, those with a suffix, carry over; the plain rate
                // already went into freq.
                std::vector<std::pair<std::string, std::string>> byControllers;
                for (const auto& e : lfo.rate)
                    if (! e.first.empty())
                        byControllers.push_back (e);
                depths (byControllers, stem, "freq", 100, 100);
            };
            bool unplaced = false;
            for (const auto& [n, lfo] : lfos)
            {
                if (n == vibrato)
                {
                    shape (lfo, "pitchlfo_");
                    depths (lfo.pitch, "pitchlfo_depth", "pitch", 12000, 12000);
                    rates (lfo, "pitchlfo_freq");
                }
                else if (! lfo.pitch.empty())
                    unplaced = true;
                if (n == modulation)
                {
                    shape (lfo, "amplfo_");
                    shape (lfo, "fillfo_");
                    // Volume depths allow ±48 dB for the zone's own depth and ±96 by a controller;
                    // cutoff depths ±12000 and ±9600 cents.
                    depths (lfo.volume, "amplfo_depth", "volume", 48, 96);
                    depths (lfo.cutoff, "fillfo_depth", "cutoff", 12000, 9600);
                    rates (lfo, "amplfo_freq");
                }
                else if (! lfo.volume.empty() || ! lfo.cutoff.empty())
                    unplaced = true;
            }
            // A pitch depth on an LFO other than the vibrato one, or a volume or cutoff depth on
            // an LFO other than the modulation one, is reported once for the region.
            if (unplaced)
                warnings.add ("lfoN depths beyond the voice's vibrato and modulation LFOs ignored");
            if (byController)
                warnings.add ("lfoN_delay and _fade by a controller taken at its start value");
            if (otherWave)
                warnings.add ("lfoN_wave other than triangle or sine played as a triangle");
            return out;
        }

        // SFZ 2's flexible envelopes (egN_*) onto the voice's modulation envelope (as
        // pitcheg_* and fileg_*): the first that moves pitch or cutoff, when the region
        // has neither of those of its own and its points fit the envelope's stages.
        // The envelope starts at 0; point 0 is its peak (the attack's end); point 1 at
        // the peak's level is a hold; the sustain point (egN_sustain, 0 ... 2) ends the
        // decay, its level over the peak's the sustain level (0 ... 1); a point after
        // it at level 0, the last, is the release (none: the envelope ends at the
        // note-off). The peak's level scales the depths (egN_pitch, egN_cutoff and
        // their _onccN with _curveccN; by the key distance, 140, too). Times by a
        // controller are taken at its start value, curved segments are played straight
        // (warned). What does not fit is reported, and the envelope left out. None
        // when the region has no egN_ opcode.
        std::optional<SfzRegion> withFlexEnvelopes (const SfzRegion& region)
        {
            // Times and levels by point number, where times add up (a fixed time plus its
            // controller parts); sustain is the point that ends the decay.
            struct Envelope
            {
                std::map<int, double> time, level;
                int sustain = 0;
                std::vector<std::pair<std::string, std::string>> pitch, cutoff; // (suffix, value), in order
            };
            std::map<int, Envelope> envelopes;
            std::vector<bool> taken (region.opcodes.size(), false);
            bool byController = false, curved = false;
            for (size_t i = 0; i < region.opcodes.size(); ++i)
            {
                const auto& op = region.opcodes[i];
                const auto numbered = numberedOpcode (op.name, "eg", 6);
                if (! numbered)
                    continue;
                Envelope& eg = envelopes[numbered->first];
                const std::string& rest = numbered->second;
                const auto value = parseNumber (op.value);
                // "timeK", "levelK", "shapeK" (K up to 2 digits), and "timeK_onccN".
                const auto point = [&] (const char* stem, std::string* tail = nullptr) -> int {
                    // Matches stem plus 1 or 2 digits: "time1" gives 1. Without tail the name must
                    // end after the digits; with tail, what follows goes into it, so "time1_oncc3"
                    // gives 1 and "_oncc3".
                    const size_t n = std::strlen (stem);
                    if (rest.compare (0, n, stem) != 0)
                        return -1;
                    size_t k = n;
                    while (k < rest.size() && std::isdigit ((unsigned char) rest[k]))
                        ++k;
                    if (k == n || k > n + 2 || (tail == nullptr && k != rest.size()))
                        return -1;
                    if (tail != nullptr)
                        *tail = rest.substr (k);
                    return std::stoi (rest.substr (n, k - n));
                };
                const auto target = [&] (const char* stem, std::vector<std::pair<std::string, std::string>>& into) {
                    return collectDepth (rest, stem, op.value, into);
                };
                std::string tail;
                bool used = true;
                // A time adds to its point's time, while a level replaces an earlier level of its
                // point.
                if (const int k = point ("time"); k >= 0 && value)
                    eg.time[k] += *value;
                else if (const int k = point ("level"); k >= 0 && value)
                    eg.level[k] = *value;
                else if (const int k = point ("shape"); k >= 0)
                    curved = curved || ! value || *value != 0;
                else if (const int k = point ("time", &tail); k >= 0 && tail.rfind ("_oncc", 0) == 0 && value)
                {
                    // The time at the controller's start value.
                    const auto cc = parseNumber (tail.substr (5));
                    // The controller part is added at its start value: time1_oncc3=1 with
                    // controller 3 at 64 adds about 0.5 s. A controller outside 0 ... 127 adds
                    // nothing but still sets the warning.
                    if (cc && *cc >= 0 && *cc <= 127)
                        eg.time[k] += *value * startValue ((size_t) *cc) / 127.0;
                    byController = true;
                }
                else if (rest == "sustain" && value)
                    eg.sustain = (int) std::clamp (*value, -1.0, 99.0);
                else if (rest == "dynamic")
                    ;
                else if (target ("pitch", eg.pitch) || target ("cutoff", eg.cutoff))
                    ;
                else
                    used = false;
                taken[i] = used;
            }
            if (envelopes.empty())
                return std::nullopt;

            SfzRegion out = withoutTaken (region, taken);
            const auto add = [&] (const std::string& name, const std::string& value) { addOpcode (out, region, name, value); };
            const auto text = exactText;

            // The first envelope on pitch or cutoff whose points fit; the others are
            // left out.
            struct Fit
            {
                const Envelope* eg = nullptr;
                double peak = 0, attack = 0, hold = 0, decay = 0, sustain = 0, release = 0;
            } fit;
            bool unplaced = false, unfit = false;
            // envelopes is sorted by number, so the envelope kept is the lowest-numbered one on
            // pitch or cutoff that fits.
            for (const auto& entry : envelopes)
            {
                const Envelope& eg = entry.second;
                if (eg.pitch.empty() && eg.cutoff.empty())
                    continue;
                if (fit.eg != nullptr)
                {
                    unplaced = true;
                    continue;
                }
                // The points, 0 ... last, with times clamped to 0 ... 100 s.
                int last = -1;
                // last is the highest point number named by any time or level, -1 when none is
                // named.
                for (const auto* m : { &eg.time, &eg.level })
                    if (! m->empty())
                        last = std::max (last, m->rbegin()->first);
                const auto timeOf = [&eg] (int k) {
                    const auto it = eg.time.find (k);
                    const double t = it != eg.time.end() ? it->second : 0.0;
                    return std::isfinite (t) ? std::clamp (t, 0.0, 100.0) : 0.0;
                };
                const auto levelOf = [&eg] (int k) {
                    const auto it = eg.level.find (k);
                    return it != eg.level.end() && std::isfinite (it->second) ? std::clamp (it->second, -1.0, 1.0) : 0.0;
                };
                // Example: level0=1, time0=0.01, sustain=1, level1=0.5, time1=0.2, time2=0.3,
                // level2=0. Then last is 2, the peak 1 and the sustain level 0.5, and the point
                // after the sustain is at 0, so it fits as attack 0.01, no hold, decay 0.2,
                // sustain 0.5 and release 0.3.
                const int k = eg.sustain;
                const double peak = levelOf (0);
                // A sustain at point 2 fits only when point 1 holds the peak's level, which makes
                // time1 a hold.
                const bool hold = k == 2 && levelOf (1) == peak;
                const double sustain = peak != 0.0 ? levelOf (k) / peak : 0.0;
                // A peak of 0 cannot scale the depths and is refused. A negative peak fits, and
                // then inverts the depths, since the sustain level is a ratio to the peak's.
                const bool fits = last >= 0 && peak != 0.0 && k >= 0 && k <= std::min (last, 2) && (k < 2 || hold)
                                  && sustain >= 0.0 && sustain <= 1.0 && (last == k || (last == k + 1 && levelOf (last) == 0.0));
                if (! fits)
                {
                    unfit = true;
                    continue;
                }
                // With the sustain at point 0 there is no decay, and there is a release time only
                // when one point follows the sustain.
                fit = { &eg, peak, timeOf (0), hold ? timeOf (1) : 0.0, k == 0 ? 0.0 : timeOf (k), sustain, last > k ? timeOf (last) : 0.0 };
            }

            // An envelope of no time that sustains at 0 is 0 from the first sample on:
            // nothing to place (its times by a controller are still reported).
            const bool idle = fit.eg != nullptr && fit.attack == 0 && fit.hold == 0 && fit.decay == 0 && fit.sustain == 0;
            if (idle)
                fit.eg = nullptr;

            // The region's own envelope keeps the voice's, unless it only steps to its
            // sustain level (no delay, attack, hold or decay, no depth by a controller):
            // held, that is a fixed offset of cutoff (with its velocity part) or tune,
            // which the region then takes instead; its release is not followed.
            bool folded = false;
            if (fit.eg != nullptr)
            {
                // Values of the region's own opcodes, 0 when absent, not a number or not finite.
                const auto valueOf = [&region] (const std::string& name) {
                    const auto* op = region.find (name);
                    const auto v = op != nullptr ? parseNumber (op->value) : std::nullopt;
                    return v && std::isfinite (*v) ? *v : 0.0;
                };
                bool own = false, steps = true;
                // own is set when the region names any pitcheg_ or fileg_ opcode. steps stays true
                // while each of them is a depth, sustain, release or fileg_vel2depth, or a delay,
                // attack, hold or decay of 0.
                for (const std::string prefix : { "pitcheg_", "fileg_" })
                    for (const auto& op : region.opcodes)
                    {
                        if (op.name.compare (0, prefix.size(), prefix) != 0)
                            continue;
                        own = true;
                        const std::string rest = op.name.substr (prefix.size());
                        const bool timed = rest == "delay" || rest == "attack" || rest == "hold" || rest == "decay";
                        const bool kept = rest == "depth" || rest == "sustain" || rest == "release" || (prefix == "fileg_" && rest == "vel2depth");
                        steps = steps && (kept || (timed && valueOf (op.name) == 0.0));
                    }
                // A region envelope with real timing keeps the voice's envelope; the egN is then
                // dropped and reported.
                if (own && ! steps)
                {
                    unplaced = true;
                    fit.eg = nullptr;
                }
                else if (own)
                {
                    // Every pitcheg_ and fileg_ opcode is removed, and the level each holds
                    // becomes a fixed setting: fileg_depth=1200 with fileg_sustain=50 and
                    // cutoff=1000 gives 600 cents, a cutoff of 1000 × 2^0.5 ≈ 1414 Hz.
                    folded = true;
                    std::vector<SfzOpcode> kept;
                    for (auto& op : out.opcodes)
                        if (op.name.rfind ("pitcheg_", 0) != 0 && op.name.rfind ("fileg_", 0) != 0)
                            kept.push_back (std::move (op));
                    out.opcodes = std::move (kept);
                    const double fileg = valueOf ("fileg_sustain") / 100.0, pitcheg = valueOf ("pitcheg_sustain") / 100.0;
                    // The cutoff offset needs the region to name a cutoff, since without one
                    // mapVoiceShaping sets no filter.
                    if (const double cents = valueOf ("fileg_depth") * fileg; cents != 0.0 && region.find ("cutoff") != nullptr)
                        add ("cutoff", text (valueOf ("cutoff") * std::exp2 (cents / 1200.0)));
                    if (const double cents = valueOf ("fileg_vel2depth") * fileg; cents != 0.0)
                        add ("fil_veltrack", text (valueOf ("fil_veltrack") + cents));
                    if (const double cents = valueOf ("pitcheg_depth") * pitcheg; cents != 0.0)
                        add ("tune", text (valueOf ("tune") + cents));
                }
            }
            if (fit.eg != nullptr)
            {
                // The envelope starts at once (delay 0), and the sustain goes back to percent.
                const auto stages = [&] (const std::string& prefix) {
                    add (prefix + "delay", "0");
                    add (prefix + "attack", text (fit.attack));
                    add (prefix + "hold", text (fit.hold));
                    add (prefix + "decay", text (fit.decay));
                    add (prefix + "sustain", text (100.0 * fit.sustain));
                    add (prefix + "release", text (fit.release));
                };
                // The depths, times the peak's level.
                const auto depths = [&] (const std::vector<std::pair<std::string, std::string>>& from, const std::string& prefix) {
                    for (const auto& [suffix, value] : from)
                    {
                        const bool curve = suffix.rfind ("_curvecc", 0) == 0;
                        const auto v = parseNumber (value);
                        // Curve opcodes and values that are not numbers are copied unchanged;
                        // other depths are multiplied by the peak's level, so eg1_pitch=1200 with
                        // level0=0.5 gives pitcheg_depth=600.
                        const std::string scaled = curve || ! v ? value : text (*v * fit.peak);
                        add (prefix + "depth" + (suffix.empty() ? "" : curve ? "_curvecc" + suffix.substr (8) : "_oncc" + suffix.substr (5)),
                             scaled);
                    }
                };
                // When the egN has both depths, pitcheg_ and fileg_ get the same stages, so
                // mapVoiceShaping finds them equal.
                if (! fit.eg->pitch.empty())
                {
                    stages ("pitcheg_");
                    depths (fit.eg->pitch, "pitcheg_");
                }
                if (! fit.eg->cutoff.empty())
                {
                    stages ("fileg_");
                    depths (fit.eg->cutoff, "fileg_");
                }
            }
            const bool placed = fit.eg != nullptr;
            if (folded)
                warnings.add ("a pitcheg/fileg that only holds its sustain level taken as a fixed tune or cutoff, its release not "
                              "followed, for an egN");
            if (unplaced)
                warnings.add ("egN on pitch or cutoff beyond the voice's one modulation envelope ignored");
            if (unfit)
                warnings.add ("egN with points beyond attack, hold, decay, sustain and release ignored");
            // Times by a controller are reported only for an envelope that was placed or was idle.
            if (byController && (placed || idle))
                warnings.add ("egN_timeN by a controller taken at its start value");
            if (curved && placed)
                warnings.add ("egN_shapeN curved segments played straight");
            return out;
        }

        // Maps one region into a PlannedZone and adds it to its group; each reason to skip warns
        // and returns with nothing added. Numbered LFOs are translated before flexible envelopes,
        // so the envelope step sees the LFOs' output.
        void mapRegion (const SfzRegion& original)
        {
            // Regions with numbered LFOs and flexible envelopes are mapped as their
            // translation.
            const std::optional<SfzRegion> lfoTranslated = withFlexLfos (original);
            const SfzRegion& withLfos = lfoTranslated ? *lfoTranslated : original;
            const std::optional<SfzRegion> translated = withFlexEnvelopes (withLfos);
            const SfzRegion& region = translated ? *translated : withLfos;
            // Runs after translation, so taken lfoN_/egN_ opcodes are not reported.
            warnUnsupported (region);
            const auto* sampleOp = region.find ("sample");
            if (sampleOp == nullptr || sampleOp->value.empty())
            {
                warnings.add ("region without a sample skipped");
                return;
            }
            const bool generated = sampleOp->value[0] == '*';
            SampleEntry* sample = generated ? generatedFor (sampleOp->value) : sampleFor (region, sampleOp->value);
            // Skipped for an unknown generated source, or a sample neither found nor kept for the
            // player.
            if (sample == nullptr || (! sample->found && sample->storedPath.empty()))
                return;

            PlannedZone planned;
            KZoneRecord& r = planned.zone.record;
            const int64_t frames = sample->found ? sample->info.frames : 0;
            // The default record covers the whole sample, 0 frames for a missing one.
            r = kse::defaultZoneRecord (frames);
            if (! sample->found)
                r.sampleEnd = r.loopEnd = std::numeric_limits<uint32_t>::max(); // the player clamps to the file found later
            // Filled in with the stored path once the samples are prepared.
            if (generated)
                planned.zone.samplePath = sampleOp->value;
            else
            {
                // Must match sampleFor's resolution exactly: this path is the samples key that
                // prepareSamples looks up.
                std::string relative = region.defaultPath + sampleOp->value;
                std::replace (relative.begin(), relative.end(), '\\', '/');
                const fs::path resolved = fs::path (relative).is_absolute() ? fs::path (relative) : (sfzFolder / relative);
                planned.zone.samplePath = resolved.lexically_normal().string();
            }

            // Keys and velocities.
            // "key" sets all three; whichever of them comes later (the region's own
            // after the group's) wins.
            int lokey = 0, hikey = 127, keycenter = 60;
            // Opcode pointers compare by their place in region.opcodes, so afterKey tells whether
            // lokey or hikey comes after key. Example: a group's lokey=36 followed by the region's
            // key=60 gives 60 ... 60, while key=60 followed by hikey=72 gives 60 ... 72.
            const SfzOpcode* keyOp = region.find ("key");
            auto afterKey = [&] (const char* name) { const auto* op = region.find (name); return op != nullptr && (keyOp == nullptr || op > keyOp); };
            if (auto k = note (region, "key"))
                lokey = hikey = keycenter = *k;
            if (afterKey ("lokey"))
                if (auto k = note (region, "lokey")) lokey = *k;
            if (afterKey ("hikey"))
                if (auto k = note (region, "hikey")) hikey = *k;
            const auto startedBy = startingController (region);
            // A lokey or hikey of -1 ("no key") keeps the region only when a controller starts it.
            if ((lokey < 0 || hikey < 0) && ! startedBy)
            {
                warnings.add ("region answering no key skipped");
                return;
            }
            if (const auto* op = region.find ("pitch_keycenter"); op != nullptr && (keyOp == nullptr || op > keyOp))
            {
                // pitch_keycenter=sample takes the sample file's root key, or 60 when there is
                // none or the sample is missing.
                if (lowerCase (op->value) == "sample")
                    keycenter = sample->found && sample->info.rootKey >= 0 ? sample->info.rootKey : 60;
                else if (auto k = note (region, "pitch_keycenter"))
                    keycenter = *k;
            }
            // A region a controller starts and no key plays keeps a range no key is in.
            r.keyLow = lokey < 0 || hikey < 0 ? 127 : lokey;
            r.keyHigh = lokey < 0 || hikey < 0 ? 0 : hikey;
            r.rootKey = keycenter;
            r.velocityLow = (int32_t) number (region, "lovel", 0, 127).value_or (0);
            r.velocityHigh = (int32_t) number (region, "hivel", 0, 127).value_or (127);
            if ((r.keyLow > r.keyHigh || r.velocityLow > r.velocityHigh) && ! startedBy)
                warnings.add ("region with an empty key or velocity range (plays no note)");

            // Pitch.
            const double tune = number (region, "tune", -9600, 9600).value_or (0);
            const double transpose = number (region, "transpose", -127, 127).value_or (0);
            r.tuneCents = (float) (tune + 100.0 * transpose);
            if (auto track = number (region, "pitch_keytrack", -1200, 1200))
            {
                // pitch_keytrack=0 plays every key at the root pitch; 100 is SFZ's default and
                // sets nothing; any other value, within -1200 ... 1200, goes into the record with
                // its flag.
                if (*track == 0)
                    r.fixedPitch = 1;
                else if (*track != 100)
                {
                    r.zoneFlags |= KZoneFlags::PitchKeyTrack;
                    r.pitchKeyTrackCents = (float) *track;
                }
            }
            if (lowerCase (sampleOp->value) == "*noise")
                r.fixedPitch = 1;

            // Level.
            // The region's volume and those its group, master and global headers set
            // (each an opcode of its own, inherited as any other) add up; the
            // amplitudes (percent) multiply. Up to +48 dB, as players take them
            // (libraries lift their quietest layers by 30 dB and more).
            double volumeDb = 0.0;
            // Example: volume=-6 and group_volume=-3 give -9 dB; amplitude=50 then adds
            // 20·log10(0.5) ≈ -6.02, and amplitude=0 would add -144. Each opcode is clamped by
            // itself before the sum is clamped.
            for (const char* name : { "volume", "group_volume", "master_volume", "global_volume" })
                volumeDb += number (region, name, -144, loudestZoneDb).value_or (0);
            for (const char* name : { "amplitude", "group_amplitude", "master_amplitude", "global_amplitude" })
                if (auto percent = number (region, name, 0, 10000))
                    volumeDb += *percent > 0.0 ? 20.0 * std::log10 (*percent / 100.0) : -144.0;
            if (volumeDb < -144.0 || volumeDb > loudestZoneDb)
                warnings.add ("volume and amplitude beyond -144 ... +48 dB together, clamped");
            r.volumeDb = (float) std::clamp (volumeDb, -144.0, loudestZoneDb);
            // pan -100 ... 100 becomes -1 ... 1.
            r.pan = (float) (number (region, "pan", -100, 100).value_or (0) / 100.0);
            // A stereo sample's width (percent; 100: as recorded). Mono samples have none.
            if (const auto width = number (region, "width", -100, 100); width && *width != 100.0
                && (! sample->found || sample->info.channels == 2))
            {
                r.zoneFlags |= KZoneFlags::StereoWidth;
                r.stereoWidth = (float) (*width / 100.0);
            }
            // phase=invert: the sample's polarity turned over (a microphone facing the other way).
            if (const auto* op = region.find ("phase"))
            {
                const auto value = lowerCase (op->value);
                if (value == "invert")
                    r.zoneFlags |= KZoneFlags::InvertPolarity;
                else if (value != "normal")
                    warnings.add ("phase " + op->value + " not understood, normal used");
            }
            mapVelocityResponse (region, r);

            // Sample points.
            const double maxFrame = 4294967295.0;
            // offset_onccN (SFZ 1's offset_ccN) at the controllers' start values: a note
            // starts where they put it then.
            const auto offset = number (region, "offset", 0, maxFrame);
            const auto byController = atControllerStarts (region, "offset_oncc", "offset_curvecc", "offset_onccN");
            const auto byControllerOld = atControllerStarts (region, "offset_cc", "offset_curvecc", "offset_onccN");
            // offset and the offset_onccN / offset_ccN amounts add up, then the sum is rounded and
            // clamped: offset=1000 with offset_oncc1=2000 and controller 1 at 127 on the linear
            // curve starts at frame 3000.
            if (offset || byController || byControllerOld)
                r.sampleStart = (uint64_t) std::clamp (
                    std::round (offset.value_or (0) + byController.value_or (0) + byControllerOld.value_or (0)), 0.0, maxFrame);
            if (const auto* endOp = region.find ("end"))
            {
                const auto end = parseNumber (endOp->value);
                // end is parsed before any clamp, so end=0 and end=-1 can be told apart from a
                // clamped value; either one skips the region.
                if (end && *end <= 0)
                {
                    warnings.add ("region with end=0 or end=-1 (silent) skipped");
                    return;
                }
                if (auto e = number (region, "end", 0, maxFrame))
                    r.sampleEnd = (uint64_t) *e;
            }

            // Loop.
            int32_t loopMode = sample->found && sample->info.hasLoop ? KLoopMode::Loop : KLoopMode::None;
            if (const auto* op = region.find ("loop_mode"))
            {
                const auto mode = lowerCase (op->value);
                if (mode == "no_loop") loopMode = KLoopMode::None;
                else if (mode == "one_shot") loopMode = KLoopMode::OneShot;
                else if (mode == "loop_continuous" || mode == "loop_sustain") loopMode = KLoopMode::Loop;
                else warnings.add ("loop_mode " + op->value + " not understood, ignored");
            }
            r.loopMode = loopMode;
            // With no sample loop the loop spans the played part, sampleStart ... sampleEnd; with
            // one, it takes the sample's points.
            r.loopStart = sample->found && sample->info.hasLoop ? (uint64_t) std::max<int64_t> (0, sample->info.loopStart) : r.sampleStart;
            // The player's loop end is the frame where playback jumps back: one past the
            // last looped frame that SFZ and WAV loops name.
            r.loopEnd = sample->found && sample->info.hasLoop ? (uint64_t) std::max<int64_t> (0, sample->info.loopEndInclusive + 1) : r.sampleEnd;
            if (auto v = number (region, "loop_start", 0, maxFrame))
                r.loopStart = (uint64_t) *v;
            // SFZ's loop_end names the last looped frame and the record's end is one past it:
            // loop_end=999 gives 1000.
            if (auto v = number (region, "loop_end", 0, maxFrame))
                r.loopEnd = (uint64_t) *v + 1;
            if (sample->found)
            {
                // Clamping needs the frame count, so zones of missing samples keep their values.
                // sampleEnd is capped at the last frame and sampleStart at sampleEnd; loopEnd is
                // then capped at sampleEnd and loopStart kept below loopEnd.
                const uint64_t last = frames > 0 ? (uint64_t) frames - 1 : 0;
                if (r.sampleEnd > last || r.sampleStart > last)
                    warnings.add ("offset or end beyond the sample, clamped");
                r.sampleEnd = std::min (r.sampleEnd, last);
                r.sampleStart = std::min (r.sampleStart, r.sampleEnd);
                if (r.loopMode == KLoopMode::Loop && (r.loopEnd > r.sampleEnd + 1 || r.loopStart >= r.loopEnd))
                    warnings.add ("loop outside the sample, clamped");
                r.loopEnd = std::min (r.loopEnd, r.sampleEnd);
                r.loopStart = std::min (r.loopStart, r.loopEnd > 0 ? r.loopEnd - 1 : 0);
            }

            // Envelope (seconds and percent in SFZ; milliseconds and dB here). SFZ's own
            // defaults: instant attack and decay, full sustain, 1 ms release.
            r.attackMs = (float) (1000.0 * number (region, "ampeg_attack", 0, 100).value_or (0));
            r.decayMs = (float) (1000.0 * number (region, "ampeg_decay", 0, 100).value_or (0));
            r.releaseMs = (float) (1000.0 * number (region, "ampeg_release", 0, 100).value_or (0.001));
            // ampeg_sustain_onccN (SFZ 1's ampeg_sustainccN) at the controllers' start
            // values: the sustain level does not follow a controller.
            const double sustain = std::clamp (
                number (region, "ampeg_sustain", 0, 100).value_or (100)
                    + atControllerStarts (region, "ampeg_sustain_oncc", "ampeg_sustain_curvecc", "ampeg_sustain_onccN").value_or (0)
                    + atControllerStarts (region, "ampeg_sustaincc", "ampeg_sustain_curvecc", "ampeg_sustain_onccN").value_or (0),
                0.0, 100.0);
            // The sustain is ampeg_sustain (100 when absent) plus both controller forms at their
            // start values, clamped to 0 ... 100, then put in dB: 50 gives 20·log10(0.5) ≈ -6.02
            // dB, and 0 gives -144.
            r.sustainDb = sustain <= 0 ? -144.0f : (float) (20.0 * std::log10 (sustain / 100.0));

            // Voice shaping comes first: it sets the cutoff and the LFO and envelope depths that
            // folded modulations later add to.
            mapVoiceShaping (region, r);
            // LFO rates by controllers take the slots the rest leave, last.
            mapControllerModulation (region, r, false);
            // Controller crossfades take their slots after the other modulations and before the
            // LFO rates.
            mapControllerCrossfades (region, r);
            mapControllerModulation (region, r, true);

            // Exclusive classes are assigned once every region is known.
            planned.sfzGroup = (int) number (region, "group", -2147483648.0, 2147483647.0).value_or (0);
            // group and off_by stay raw numbers, 0 when absent; assignStopGroups matches them
            // across all regions.
            planned.offBy = (int) number (region, "off_by", -2147483648.0, 2147483647.0).value_or (0);

            // Group settings.
            GroupKey key;
            // trigger=release goes into the group key, so release regions get groups of their own;
            // first and legato stay on the zone and share groups with attack regions.
            if (const auto* op = region.find ("trigger"))
            {
                const auto t = lowerCase (op->value);
                if (t == "release")
                {
                    key.releaseTrigger = 1;
                    // rt_decay: the release's level falls by this much a second held.
                    key.releaseDecayDb = (float) number (region, "rt_decay", 0, 100).value_or (0);
                }
                else if (t == "first")
                    r.zoneTrigger = KZoneTrigger::First;
                else if (t == "legato")
                    r.zoneTrigger = KZoneTrigger::Legato;
                else if (t != "attack")
                    warnings.add ("trigger=" + t + " not supported, imported as trigger=attack");
            }
            // An output above 0 also shows as "Aux N" in the group's name.
            key.output = (int32_t) number (region, "output", 0, 15).value_or (0);
            if (startedBy)
            {
                key.startsByController = 1;
                key.startController = startedBy->controller;
                key.startLow = startedBy->low;
                key.startHigh = startedBy->high;
            }
            // A program range of 0 ... 127 is no condition, so such regions share groups with
            // regions that name none.
            if (region.find ("loprog") != nullptr || region.find ("hiprog") != nullptr)
            {
                key.programRange = 1;
                key.programLow = (int32_t) number (region, "loprog", 0, 127).value_or (0);
                key.programHigh = (int32_t) number (region, "hiprog", 0, 127).value_or (127);
                if (key.programLow == 0 && key.programHigh == 127)
                    key.programRange = 0;
            }

            // A seq_position above seq_length is taken as seq_length.
            const int seqLength = (int) number (region, "seq_length", 1, 100).value_or (1);
            const int seqPosition = (int) number (region, "seq_position", 1, 100).value_or (1);
            const double loRand = number (region, "lorand", 0, 1).value_or (0);
            const double hiRand = number (region, "hirand", 0, 1).value_or (1);
            if (seqLength > 1)
            {
                key.playMode = KPlayMode::RoundRobin;
                key.sequenceLength = seqLength;
                planned.sequencePosition = std::min (seqPosition, seqLength);
                // With a sequence, lorand/hirand are dropped; without one, any narrower random
                // range makes the group random.
                if (loRand > 0 || hiRand < 1)
                    warnings.add ("lorand/hirand together with seq_length: the round robin is kept");
            }
            else if (loRand > 0 || hiRand < 1)
                key.playMode = KPlayMode::TotalRandom;

            // Conditions: a keyswitch, a channel range or the lowest controller's range
            // is the group's trigger mode; the other controller ranges are its gates,
            // which each note checks (up to four). The same conditions in any order give
            // the same group.
            bool haveCondition = false;
            // sw_last goes through note(), so note names and the note shift apply.
            if (auto sw = note (region, "sw_last"))
            {
                key.triggerMode = KTriggerMode::Note;
                key.keyswitchNote = *sw;
                haveCondition = true;
            }
            const int loChan = (int) number (region, "lochan", 1, 16).value_or (1);
            const int hiChan = (int) number (region, "hichan", 1, 16).value_or (16);
            // lochan/hichan lie within 1 ... 16, and any range narrower than all 16 channels
            // counts as a condition.
            const bool byChannel = loChan > 1 || hiChan < 16;
            if (byChannel && haveCondition)
                warnings.add ("a keyswitch and a channel range on one region: the keyswitch is kept");
            bool tooManyGates = false;
            std::set<int> controllers, beyondMidi;
            // Controller numbers go into sets, so each is handled once and in ascending order: the
            // lowest controller below 128 with a real range becomes the trigger, whatever order
            // the opcodes came in.
            for (const auto& op : region.opcodes)
            {
                if (op.name.rfind ("locc", 0) != 0 && op.name.rfind ("hicc", 0) != 0)
                    continue;
                const auto cc = parseNumber (op.name.substr (4));
                if (! cc || *cc < 0 || *cc != std::floor (*cc) || *cc > 65535)
                    warnings.add ("opcode " + op.name + " not understood");
                else
                    (*cc > 127 ? beyondMidi : controllers).insert ((int) *cc);
            }
            // Conditions on SFZ's controllers above 127: the pressures (129 the channel's,
            // 130 the key's) are gates; the note's velocity (131) and key (133) narrow the
            // region's ranges; the others are taken at their set_cc start values: a
            // region whose range leaves that out stays silent until they move, which
            // nothing here does, and is left out.
            for (const int cc : beyondMidi)
            {
                const std::string n = std::to_string (cc);
                const int lo = (int) number (region, ("locc" + n).c_str(), 0, 127).value_or (0);
                const int hi = (int) number (region, ("hicc" + n).c_str(), 0, 127).value_or (127);
                KZoneRecord& z = planned.zone.record;
                // 129 and 130 (channel and key pressure) become gates when their range is narrower
                // than 0 ... 127.
                if (cc == KModSource::ChannelPressure || cc == KModSource::KeyPressure)
                {
                    if (lo == 0 && hi == 127)
                        continue;
                    if (key.gates.size() < std::size (KGroupRecord {}.controllerGates))
                        key.gates.push_back ({ cc, lo, hi });
                    else
                        tooManyGates = true;
                }
                else if (cc == KModSource::NoteVelocity)
                    z.velocityLow = std::max (z.velocityLow, lo), z.velocityHigh = std::min (z.velocityHigh, hi);
                else if (cc == KModSource::NoteNumber)
                    z.keyLow = std::max (z.keyLow, lo), z.keyHigh = std::min (z.keyHigh, hi);
                else if (const int at = beyondMidiStartValue (cc); at < lo || at > hi)
                {
                    warnings.add ("region silent until a controller above 127 moves skipped");
                    return;
                }
                else if (lo > 0 || hi < 127)
                    warnings.add ("locc/hicc of a controller above 127 taken at its start value");
                // Checked after each controller, so the first one that empties a range skips the
                // region.
                if (z.velocityLow > z.velocityHigh || z.keyLow > z.keyHigh)
                {
                    warnings.add ("region whose velocity or key conditions leave no note skipped");
                    return;
                }
            }
            for (const int cc : controllers)
            {
                const std::string n = std::to_string (cc);
                const int lo = (int) number (region, ("locc" + n).c_str(), 0, 127).value_or (0);
                const int hi = (int) number (region, ("hicc" + n).c_str(), 0, 127).value_or (127);
                if (lo == 0 && hi == 127)
                    continue;
                // When a keyswitch or channel range is already the condition, every further
                // controller range becomes a gate.
                if (! haveCondition && ! byChannel)
                {
                    key.triggerMode = KTriggerMode::Controller;
                    key.triggerController = cc;
                    key.controllerLow = lo;
                    key.controllerHigh = hi;
                    haveCondition = true;
                }
                else if (key.gates.size() < std::size (KGroupRecord {}.controllerGates))
                    key.gates.push_back ({ cc, lo, hi });
                else
                    tooManyGates = true;
            }
            if (tooManyGates)
                warnings.add ("more than four controller conditions beside a region's trigger: the rest ignored");
            // Example: lochan=1, hichan=3 adds three copies of the zone, to groups for channels 0,
            // 1 and 2. A keyswitch takes precedence, and the channel range is then dropped.
            if (byChannel && key.triggerMode != KTriggerMode::Note)
            {
                // A Channel group answers one channel: the region goes into one group per channel.
                for (int channel = loChan; channel <= hiChan; ++channel)
                {
                    GroupKey perChannel = key;
                    perChannel.triggerMode = KTriggerMode::Channel;
                    perChannel.triggerChannel = channel - 1;
                    add (perChannel, planned);
                }
                return;
            }
            add (key, planned);
        }

        // Layers are tried upward from the key's own until one has no overlapping zone at this
        // position. Example: two regions at seq_position 1 of a 4-step sequence over overlapping
        // keys and velocities: the first goes to layer 0, the second finds it taken and goes to
        // layer 1, a group named "Round Robin 4 layer 2".
        void add (GroupKey key, const PlannedZone& planned)
        {
            // A round robin group plays one of the zones under a note, in turn; SFZ plays
            // every region of the sequence's position there (a second microphone, a
            // layer). Regions of one position that overlap go to groups of their own
            // (layers), which step through their positions together.
            if (key.playMode == KPlayMode::RoundRobin)
            {
                const KZoneRecord& z = planned.zone.record;
                const auto overlaps = [&] (const PlannedZone& o) {
                    const KZoneRecord& r = o.zone.record;
                    return o.sequencePosition == planned.sequencePosition && r.keyLow <= z.keyHigh && z.keyLow <= r.keyHigh
                           && r.velocityLow <= z.velocityHigh && z.velocityLow <= r.velocityHigh;
                };
                for (;;)
                {
                    const auto it = groups.find (key);
                    if (it == groups.end() || std::none_of (it->second.begin(), it->second.end(), overlaps))
                        break;
                    ++key.layer;
                }
            }
            // A new key is appended to groupOrder, which fixes the group's place in the output.
            auto [it, isNew] = groups.try_emplace (key);
            if (isNew)
                groupOrder.push_back (key);
            it->second.push_back (planned);
        }

        // A keyswitch group starts on when its note is sw_default; a controller group when the
        // controller's start value lies in its range (controller 1 at 0 with range 64 ... 127
        // starts off); a channel group only for the first channel; any other group starts on.
        bool startsActive (const GroupKey& key) const
        {
            switch (key.triggerMode)
            {
                case KTriggerMode::Note: return key.keyswitchNote == switchDefault;
                case KTriggerMode::Controller:
                {
                    const int v = startValue ((size_t) std::clamp (key.triggerController, 0, 127));
                    return v >= key.controllerLow && v <= key.controllerHigh;
                }
                case KTriggerMode::Channel: return key.triggerChannel == 0;
                default: return true;
            }
        }

        // 60 gives "C4" and 21 gives "A0"; expects n of 0 or more.
        static std::string noteName (int n)
        {
            static const char* names[12] = { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
            return std::string (names[n % 12]) + std::to_string (n / 12 - 1);
        }

        // Parts come in a fixed order, joined by ", ": a keyswitch at 36 in a 3-step round robin,
        // second layer, gives "Keyswitch C2, Round Robin 3 layer 2", and no part at all gives
        // "Main".
        std::string groupName (const GroupKey& key) const
        {
            std::string name;
            auto part = [&] (const std::string& p) { name += (name.empty() ? "" : ", ") + p; };
            if (key.triggerMode == KTriggerMode::Note) part ("Keyswitch " + noteName (key.keyswitchNote));
            if (key.triggerMode == KTriggerMode::Controller)
                part ("CC" + std::to_string (key.triggerController) + " " + std::to_string (key.controllerLow) + "-"
                      + std::to_string (key.controllerHigh));
            if (key.triggerMode == KTriggerMode::Channel) part ("Channel " + std::to_string (key.triggerChannel + 1));
            for (const auto& [cc, low, high] : key.gates)
                part ("CC" + std::to_string (cc) + " " + std::to_string (low) + "-" + std::to_string (high));
            if (key.releaseTrigger) part ("Release");
            if (key.playMode == KPlayMode::RoundRobin)
                part ("Round Robin " + std::to_string (key.sequenceLength) + (key.layer > 0 ? " layer " + std::to_string (key.layer + 1) : ""));
            if (key.playMode == KPlayMode::TotalRandom) part ("Random");
            if (key.output > 0) part ("Aux " + std::to_string (key.output));
            if (key.programRange) part ("Program " + std::to_string (key.programLow) + "-" + std::to_string (key.programHigh));
            return name.empty() ? "Main" : name;
        }

        // SFZ's group/off_by says which groups silence which, one way: a zone's
        // stopGroup is its group where some region names that group in off_by, and its
        // stoppedByGroup its own off_by.
        void assignStopGroups()
        {
            // Example: one region with group=2 off_by=1 and one with group=1. Then 1 is a stopper,
            // so the group 1 zone gets stopGroup 1 and the group 2 zone stoppedByGroup 1; group
            // 2's stopGroup stays unset, since no off_by names 2. When no region names off_by,
            // nothing changes.
            std::set<int> stoppers;
            for (const auto& [key, planned] : groups)
                for (const auto& p : planned)
                    if (p.offBy != 0)
                        stoppers.insert (p.offBy);
            if (stoppers.empty())
                return;
            for (auto& [key, planned] : groups)
                for (auto& p : planned)
                {
                    if (p.sfzGroup != 0 && stoppers.count (p.sfzGroup) != 0)
                        p.zone.record.stopGroup = p.sfzGroup;
                    p.zone.record.stoppedByGroup = p.offBy;
                }
        }
    };
}

bool buildSfzInstrument (const SfzDocument& document, const std::string& sfzPath, const Options& options,
                         const SfzTarget& target, ImportedInstrument& imported, Warnings& warnings, std::string& error)
{
    // Starts from an empty ImportedInstrument so nothing from an earlier use remains; warnings are
    // added to, never cleared.
    imported = ImportedInstrument {};
    Mapper mapper (document, sfzPath, options, target, warnings);
    return mapper.run (imported, error);
}

bool importSfz (const std::string& sfzPath, const Options& options, const SfzTarget& target, ImportedInstrument& imported,
                Warnings& warnings, std::string& error)
{
    SfzDocument document;
    // A parse failure returns with the error parseSfzFile set, and nothing is built.
    if (! parseSfzFile (sfzPath, document, warnings, error))
        return false;
    return buildSfzInstrument (document, sfzPath, options, target, imported, warnings, error);
}

} // namespace hwimport
