#include "SfzImport.h"

#include "KInstrument.h"
#include "SampleFiles.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <tuple>

namespace fs = std::filesystem;

namespace hwimport
{

std::optional<int> parseSfzNote (const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    if (auto number = parseNumber (text))
        return (int) std::lround (*number);
    const std::string t = lowerCase (text);
    static const int semitone[7] = { 9, 11, 0, 2, 4, 5, 7 }; // a b c d e f g
    if (t[0] < 'a' || t[0] > 'g')
        return std::nullopt;
    int note = semitone[t[0] - 'a'];
    size_t i = 1;
    if (i < t.size() && t[i] == '#')
        ++note, ++i;
    else if (i < t.size() && t[i] == 'b' && i + 1 < t.size())
        --note, ++i;
    const auto octave = parseNumber (t.substr (i));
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

        auto tie() const
        {
            return std::tie (triggerMode, triggerChannel, keyswitchNote, triggerController, controllerLow, controllerHigh,
                             playMode, releaseTrigger, output, sequenceLength);
        }
        bool operator< (const GroupKey& o) const { return tie() < o.tie(); }
    };

    struct PlannedZone
    {
        kse::ZoneSpec zone;
        int sequencePosition = 0;
        int sfzGroup = 0, offBy = 0;
    };

    struct SampleEntry
    {
        bool found = false;
        SampleInfo info;
        std::string storedPath;          // what the zones store
        bool convert = false;            // decoded and written again (or embedded)
        std::optional<kse::SampleData> data;
    };

    class Mapper
    {
    public:
        Mapper (const SfzDocument& d, const std::string& path, const Options& o, const SfzTarget& t, Warnings& w)
            : document (d), sfzPath (path), options (o), target (t), warnings (w)
        {
            sfzFolder = fs::path (sfzPath).parent_path();
            outputFolder = fs::path (target.outputPath).parent_path();
        }

        bool run (ImportedInstrument& imported, std::string& error)
        {
            // A keyswitch default named anywhere holds for the instrument.
            for (const auto& region : document.regions)
                if (const auto* op = region.find ("sw_default"))
                    if (auto note = parseSfzNote (op->value))
                        switchDefault = std::clamp (*note + region.noteShift, 0, 127);

            for (const auto& region : document.regions)
                mapRegion (region);

            if (groupOrder.empty())
            {
                error = sfzPath + ": no region could be imported";
                return false;
            }
            if (target.forPlayer && std::any_of (samples.begin(), samples.end(), [] (const auto& s) { return s.second.found && s.second.convert; }))
                embedAll = true;
            if (target.embed)
                embedAll = true;
            if (! prepareSamples (imported, error))
                return false;
            assignExclusiveClasses();

            auto& plan = imported.plan;
            plan.embedded = embedAll;
            plan.name = fs::path (sfzPath).stem().string();
            plan.vendor = "";
            plan.extraText = "Imported from " + fs::path (sfzPath).filename().string();
            plan.layoutXml = KInstrument::defaultLayoutXml();
            plan.record = importedInstrumentRecord (options, ! deepSamples);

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
        int switchDefault = -1;
        bool embedAll = false;
        bool deepSamples = false;
        std::map<std::string, SampleEntry> samples;       // by resolved source path
        std::vector<GroupKey> groupOrder;
        std::map<GroupKey, std::vector<PlannedZone>> groups;

        // Values ---------------------------------------------------------------------
        std::optional<double> number (const SfzRegion& region, const char* name, double low, double high)
        {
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
            std::string relative = region.defaultPath + sampleText;
            std::replace (relative.begin(), relative.end(), '\\', '/');
            const fs::path resolved = fs::path (relative).is_absolute() ? fs::path (relative) : (sfzFolder / relative);
            const std::string key = resolved.lexically_normal().string();
            auto [it, isNew] = samples.try_emplace (key);
            SampleEntry& entry = it->second;
            if (! isNew)
                return &entry;
            std::string error;
            entry.found = probeSample (key, entry.info, error);
            if (entry.found && entry.info.channels > 2)
            {
                warnings.add ("sample with more than two channels, its regions skipped: " + relative);
                entry.found = false;
                entry.storedPath.clear();
                return &entry;
            }
            if (! entry.found)
            {
                std::error_code ec;
                if (! target.forPlayer || fs::exists (key, ec))
                    warnings.add ((fs::exists (key, ec) ? "sample not readable, its regions skipped: " : "sample not found, its regions skipped: ")
                                  + relative);
                if (target.forPlayer && ! fs::exists (key, ec))
                    entry.storedPath = relative; // the player's missing-sample search looks for it
                return &entry;
            }
            entry.convert = ! entry.info.playerReadsInPlace;
            if (entry.info.bitsPerSample > 16)
                deepSamples = true;
            if (target.forPlayer)
                entry.storedPath = relative;
            else
            {
                std::error_code ec;
                auto rel = fs::relative (key, outputFolder.empty() ? fs::path (".") : outputFolder, ec);
                entry.storedPath = (ec || rel.empty()) ? key : rel.generic_string();
            }
            return &entry;
        }

        bool prepareSamples (ImportedInstrument& imported, std::string& error)
        {
            std::set<std::string> usedNames;
            for (auto& [path, entry] : samples)
            {
                if (! entry.found)
                    continue;
                if (embedAll)
                {
                    kse::SampleData data;
                    if (! readSampleFrames (path, data, error))
                        return false;
                    entry.data = std::move (data);
                    continue;
                }
                if (! entry.convert)
                    continue;
                // Written again as a WAV the player reads, in "Samples/" beside the instrument.
                kse::SampleData data;
                if (! readSampleFrames (path, data, error))
                    return false;
                std::string stem = safeFileName (fs::path (path).stem().string());
                std::string name = "Samples/" + stem + ".wav";
                for (int n = 2; usedNames.count (lowerCase (name)) != 0; ++n)
                    name = "Samples/" + stem + "_" + std::to_string (n) + ".wav";
                usedNames.insert (lowerCase (name));
                SampleToWrite out;
                out.relativePath = name;
                out.data = std::move (data);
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
                    auto it = samples.find (p.zone.samplePath);
                    if (it == samples.end())
                        continue;
                    p.zone.samplePath = it->second.storedPath;
                    if (embedAll && it->second.data)
                        p.zone.sample = *it->second.data;
                }
                // An embedded instrument cannot wait for a missing sample to be found.
                if (embedAll)
                    std::erase_if (planned, [] (const PlannedZone& p) { return ! p.zone.sample.has_value(); });
            }
            return true;
        }

        // Regions --------------------------------------------------------------------
        void warnUnsupported (const SfzRegion& region)
        {
            static const std::set<std::string> mapped {
                "sample", "lokey", "hikey", "key", "lovel", "hivel", "pitch_keycenter", "pitch_keytrack", "tune",
                "transpose", "volume", "pan", "offset", "end", "loop_mode", "loop_start", "loop_end", "ampeg_attack",
                "ampeg_decay", "ampeg_sustain", "ampeg_release", "trigger", "seq_length", "seq_position", "lorand",
                "hirand", "sw_lokey", "sw_hikey", "sw_last", "sw_default", "lochan", "hichan", "group", "off_by",
                "output", "amp_veltrack", "region_label", "group_label", "master_label", "global_label", "sw_label" };
            std::set<std::string> seen;
            for (const auto& op : region.opcodes)
            {
                if (! seen.insert (op.name).second || mapped.count (op.name) != 0)
                    continue;
                if (op.name.rfind ("locc", 0) == 0 || op.name.rfind ("hicc", 0) == 0)
                    continue;
                if ((op.name == "ampeg_hold" || op.name == "ampeg_delay" || op.name == "ampeg_start")
                    && parseNumber (op.value).value_or (1) == 0)
                    continue;
                warnings.add ("opcode " + op.name + " not supported");
            }
        }

        void mapRegion (const SfzRegion& region)
        {
            warnUnsupported (region);
            const auto* sampleOp = region.find ("sample");
            if (sampleOp == nullptr || sampleOp->value.empty())
            {
                warnings.add ("region without a sample skipped");
                return;
            }
            if (sampleOp->value[0] == '*')
            {
                warnings.add ("generated sample " + sampleOp->value + " not supported, region skipped");
                return;
            }
            SampleEntry* sample = sampleFor (region, sampleOp->value);
            if (! sample->found && sample->storedPath.empty())
                return;

            PlannedZone planned;
            KZoneRecord& r = planned.zone.record;
            const int64_t frames = sample->found ? sample->info.frames : 0;
            r = kse::defaultZoneRecord (frames);
            if (! sample->found)
                r.sampleEnd = r.loopEnd = std::numeric_limits<uint32_t>::max(); // the player clamps to the file found later
            // Filled in with the stored path once the samples are prepared.
            {
                std::string relative = region.defaultPath + sampleOp->value;
                std::replace (relative.begin(), relative.end(), '\\', '/');
                const fs::path resolved = fs::path (relative).is_absolute() ? fs::path (relative) : (sfzFolder / relative);
                planned.zone.samplePath = resolved.lexically_normal().string();
            }

            // Keys and velocities.
            // "key" sets all three; whichever of them comes later (the region's own
            // after the group's) wins.
            int lokey = 0, hikey = 127, keycenter = 60;
            const SfzOpcode* keyOp = region.find ("key");
            auto afterKey = [&] (const char* name) { const auto* op = region.find (name); return op != nullptr && (keyOp == nullptr || op > keyOp); };
            if (auto k = note (region, "key"))
                lokey = hikey = keycenter = *k;
            if (afterKey ("lokey"))
                if (auto k = note (region, "lokey")) lokey = *k;
            if (afterKey ("hikey"))
                if (auto k = note (region, "hikey")) hikey = *k;
            if (lokey < 0 || hikey < 0)
            {
                warnings.add ("region answering no key skipped");
                return;
            }
            if (const auto* op = region.find ("pitch_keycenter"); op != nullptr && (keyOp == nullptr || op > keyOp))
            {
                if (lowerCase (op->value) == "sample")
                    keycenter = sample->found && sample->info.rootKey >= 0 ? sample->info.rootKey : 60;
                else if (auto k = note (region, "pitch_keycenter"))
                    keycenter = *k;
            }
            r.keyLow = lokey;
            r.keyHigh = hikey;
            r.rootKey = keycenter;
            r.velocityLow = (int32_t) number (region, "lovel", 0, 127).value_or (0);
            r.velocityHigh = (int32_t) number (region, "hivel", 0, 127).value_or (127);
            if (r.keyLow > r.keyHigh || r.velocityLow > r.velocityHigh)
                warnings.add ("region with an empty key or velocity range (plays no note)");

            // Pitch.
            const double tune = number (region, "tune", -9600, 9600).value_or (0);
            const double transpose = number (region, "transpose", -127, 127).value_or (0);
            r.tuneCents = (float) (tune + 100.0 * transpose);
            if (auto track = number (region, "pitch_keytrack", -1200, 1200))
            {
                if (*track == 0)
                    r.fixedPitch = 1;
                else if (*track != 100)
                    warnings.add ("pitch_keytrack other than 0 or 100 imported as 100");
            }

            // Level.
            r.volumeDb = (float) number (region, "volume", -144, 6).value_or (0);
            r.pan = (float) (number (region, "pan", -100, 100).value_or (0) / 100.0);
            if (auto track = number (region, "amp_veltrack", -100, 100))
            {
                if (*track == 0)
                    r.ignoreVelocity = 1;
                else if (*track != 100)
                    warnings.add ("amp_veltrack other than 0 or 100 imported as 100");
            }

            // Sample points.
            const double maxFrame = 4294967295.0;
            if (auto offset = number (region, "offset", 0, maxFrame))
                r.sampleStart = (uint64_t) *offset;
            if (const auto* endOp = region.find ("end"))
            {
                const auto end = parseNumber (endOp->value);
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
            r.loopStart = sample->found && sample->info.hasLoop ? (uint64_t) std::max<int64_t> (0, sample->info.loopStart) : r.sampleStart;
            // The player's loop end is the frame where playback jumps back: one past the
            // last looped frame that SFZ and WAV loops name.
            r.loopEnd = sample->found && sample->info.hasLoop ? (uint64_t) std::max<int64_t> (0, sample->info.loopEndInclusive + 1) : r.sampleEnd;
            if (auto v = number (region, "loop_start", 0, maxFrame))
                r.loopStart = (uint64_t) *v;
            if (auto v = number (region, "loop_end", 0, maxFrame))
                r.loopEnd = (uint64_t) *v + 1;
            if (sample->found)
            {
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
            const double sustain = number (region, "ampeg_sustain", 0, 100).value_or (100);
            r.sustainDb = sustain <= 0 ? -144.0f : (float) (20.0 * std::log10 (sustain / 100.0));

            // Exclusive classes are assigned once every region is known.
            planned.sfzGroup = (int) number (region, "group", -2147483648.0, 2147483647.0).value_or (0);
            planned.offBy = (int) number (region, "off_by", -2147483648.0, 2147483647.0).value_or (0);

            // Group settings.
            GroupKey key;
            if (const auto* op = region.find ("trigger"))
            {
                const auto t = lowerCase (op->value);
                if (t == "release")
                    key.releaseTrigger = 1;
                else if (t != "attack")
                    warnings.add ("trigger=" + t + " not supported, imported as trigger=attack");
            }
            key.output = (int32_t) number (region, "output", 0, 15).value_or (0);

            const int seqLength = (int) number (region, "seq_length", 1, 100).value_or (1);
            const int seqPosition = (int) number (region, "seq_position", 1, 100).value_or (1);
            const double loRand = number (region, "lorand", 0, 1).value_or (0);
            const double hiRand = number (region, "hirand", 0, 1).value_or (1);
            if (seqLength > 1)
            {
                key.playMode = KPlayMode::RoundRobin;
                key.sequenceLength = seqLength;
                planned.sequencePosition = std::min (seqPosition, seqLength);
                if (loRand > 0 || hiRand < 1)
                    warnings.add ("lorand/hirand together with seq_length: the round robin is kept");
            }
            else if (loRand > 0 || hiRand < 1)
                key.playMode = KPlayMode::TotalRandom;

            // Conditions: one trigger mode per group.
            bool haveCondition = false;
            if (auto sw = note (region, "sw_last"))
            {
                key.triggerMode = KTriggerMode::Note;
                key.keyswitchNote = *sw;
                haveCondition = true;
            }
            for (const auto& op : region.opcodes)
            {
                if (op.name.rfind ("locc", 0) != 0 && op.name.rfind ("hicc", 0) != 0)
                    continue;
                const auto cc = parseNumber (op.name.substr (4));
                if (! cc || *cc < 0 || *cc > 127)
                {
                    warnings.add ("opcode " + op.name + " not understood");
                    continue;
                }
                const std::string n = std::to_string ((int) *cc);
                const int lo = (int) number (region, ("locc" + n).c_str(), 0, 127).value_or (0);
                const int hi = (int) number (region, ("hicc" + n).c_str(), 0, 127).value_or (127);
                if (lo == 0 && hi == 127)
                    continue;
                if (haveCondition && ! (key.triggerMode == KTriggerMode::Controller && key.triggerController == (int) *cc))
                {
                    warnings.add ("more than one keyswitch, controller or channel condition on a region: only the first is kept");
                    continue;
                }
                key.triggerMode = KTriggerMode::Controller;
                key.triggerController = (int) *cc;
                key.controllerLow = lo;
                key.controllerHigh = hi;
                haveCondition = true;
            }
            const int loChan = (int) number (region, "lochan", 1, 16).value_or (1);
            const int hiChan = (int) number (region, "hichan", 1, 16).value_or (16);
            if (loChan > 1 || hiChan < 16)
            {
                if (haveCondition)
                    warnings.add ("more than one keyswitch, controller or channel condition on a region: only the first is kept");
                else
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
            }
            add (key, planned);
        }

        void add (const GroupKey& key, const PlannedZone& planned)
        {
            auto [it, isNew] = groups.try_emplace (key);
            if (isNew)
                groupOrder.push_back (key);
            it->second.push_back (planned);
        }

        bool startsActive (const GroupKey& key) const
        {
            switch (key.triggerMode)
            {
                case KTriggerMode::Note: return key.keyswitchNote == switchDefault;
                case KTriggerMode::Controller:
                {
                    const int v = document.initialControllers[(size_t) std::clamp (key.triggerController, 0, 127)];
                    return v >= key.controllerLow && v <= key.controllerHigh;
                }
                case KTriggerMode::Channel: return key.triggerChannel == 0;
                default: return true;
            }
        }

        static std::string noteName (int n)
        {
            static const char* names[12] = { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
            return std::string (names[n % 12]) + std::to_string (n / 12 - 1);
        }

        std::string groupName (const GroupKey& key) const
        {
            std::string name;
            auto part = [&] (const std::string& p) { name += (name.empty() ? "" : ", ") + p; };
            if (key.triggerMode == KTriggerMode::Note) part ("Keyswitch " + noteName (key.keyswitchNote));
            if (key.triggerMode == KTriggerMode::Controller)
                part ("CC" + std::to_string (key.triggerController) + " " + std::to_string (key.controllerLow) + "-"
                      + std::to_string (key.controllerHigh));
            if (key.triggerMode == KTriggerMode::Channel) part ("Channel " + std::to_string (key.triggerChannel + 1));
            if (key.releaseTrigger) part ("Release");
            if (key.playMode == KPlayMode::RoundRobin) part ("Round Robin " + std::to_string (key.sequenceLength));
            if (key.playMode == KPlayMode::TotalRandom) part ("Random");
            if (key.output > 0) part ("Aux " + std::to_string (key.output));
            return name.empty() ? "Main" : name;
        }

        // SFZ's group/off_by says which groups silence which; the model has one number
        // per zone whose voices a new zone of the same number stops. Groups linked by
        // off_by share one number; a link between different groups becomes mutual.
        void assignExclusiveClasses()
        {
            std::map<int, int> parent;
            std::function<int (int)> root = [&] (int x) { return parent[x] == x ? x : parent[x] = root (parent[x]); };
            auto ensure = [&] (int x) { parent.try_emplace (x, x); };
            bool approximated = false;
            for (const auto& [key, planned] : groups)
                for (const auto& p : planned)
                    if (p.offBy != 0)
                    {
                        ensure (p.sfzGroup);
                        ensure (p.offBy);
                        parent[root (p.sfzGroup)] = root (p.offBy);
                        if (p.offBy != p.sfzGroup)
                            approximated = true;
                    }
            if (parent.empty())
                return;
            std::map<int, int> classOf;
            for (auto& [key, planned] : groups)
                for (auto& p : planned)
                {
                    if (parent.count (p.sfzGroup) == 0)
                        continue;
                    const int r = root (p.sfzGroup);
                    auto [it, isNew] = classOf.try_emplace (r, (int) classOf.size() + 1);
                    p.zone.record.exclusiveGroup = it->second;
                }
            if (approximated)
                warnings.add ("off_by between different groups imported as one exclusive class (each stops the other)");
        }
    };
}

bool buildSfzInstrument (const SfzDocument& document, const std::string& sfzPath, const Options& options,
                         const SfzTarget& target, ImportedInstrument& imported, Warnings& warnings, std::string& error)
{
    imported = ImportedInstrument {};
    Mapper mapper (document, sfzPath, options, target, warnings);
    return mapper.run (imported, error);
}

bool importSfz (const std::string& sfzPath, const Options& options, const SfzTarget& target, ImportedInstrument& imported,
                Warnings& warnings, std::string& error)
{
    SfzDocument document;
    if (! parseSfzFile (sfzPath, document, warnings, error))
        return false;
    return buildSfzInstrument (document, sfzPath, options, target, imported, warnings, error);
}

} // namespace hwimport
