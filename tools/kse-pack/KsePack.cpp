/*
 * Turns a JSON description of an instrument into a plan held in PackOutcome, checks the plan with
 * validateKse, and writes it with writeKse. packInstrument reads the JSON file and
 * buildSpecFromJson parses it. A one-use Builder then walks the top level, the groups and the
 * zones. Each record starts from its defaults and is overwritten field by field through the
 * RecordField tables. WAV headers or full samples come through a per-Builder cache. Every fault in
 * the description throws a DescriptionError carrying a dotted JSON path, and the top level turns
 * it into one error string. Samples are embedded for the whole instrument or for none of it.
 */
#include "KsePack.h"

#include "KInstrument.h"
#include "RecordFields.h"
#include "WavReader.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>

namespace kse
{

namespace
{
    namespace fs = std::filesystem;
    using json = nlohmann::json;

    // A fault in the description: where in the JSON, and what.
    struct DescriptionError
    {
        // where is a dotted JSON location such as "groups[0].zones[2].sample"; what is the message
        // shown after it.
        std::string where, what;
    };

    // Throwing lets a fault found at any depth of groups and zones abort the whole build at once;
    // buildSpecFromJson catches it.
    [[noreturn]] void fail (const std::string& where, const std::string& what) { throw DescriptionError { where, what }; }

    // Chooses the article for error texts: an integer gives "an integer", an array "an array", a
    // string "a string".
    std::string typeName (const json& v)
    {
        if (v.is_number_integer()) return "an integer";
        if (v.is_number_float()) return "a number";
        if (v.is_object() || v.is_array()) return std::string ("an ") + v.type_name();
        return std::string ("a ") + v.type_name();
    }

    // Fails on a value that is not an object, and on the first key outside allowed. Missing keys
    // are not checked here; callers test contains() themselves.
    void checkKeys (const json& object, const std::string& where, std::initializer_list<const char*> allowed)
    {
        if (! object.is_object())
            fail (where.empty() ? "(top level)" : where, "expected an object, got " + typeName (object));
        for (const auto& [key, value] : object.items())
        {
            bool known = false;
            for (const char* a : allowed)
                known = known || key == a;
            if (! known)
                fail (where.empty() ? key : where + "." + key, "unknown key");
        }
    }

    // Builds the dotted location: join("", "name") is "name", join("groups[0]", "name") is
    // "groups[0].name".
    std::string join (const std::string& where, const std::string& key) { return where.empty() ? key : where + "." + key; }

    // A text that goes into the file as a NUL-terminated string of at most limit bytes.
    std::string getText (const json& v, const std::string& where, size_t limit)
    {
        if (! v.is_string())
            fail (where, "expected a string, got " + typeName (v));
        std::string s = v.get<std::string>();
        // An inner NUL would cut the text short once it is stored NUL-terminated.
        if (s.find ('\0') != std::string::npos)
            fail (where, "contains a NUL character");
        // The limit counts the terminator. With a limit of 64, at most 63 bytes pass and the
        // message says so.
        if (s.size() + 1 > limit)
            fail (where, std::to_string (s.size()) + " bytes, at most " + std::to_string (limit - 1) + " fit");
        return s;
    }

    bool getBool (const json& v, const std::string& where)
    {
        if (! v.is_boolean())
            fail (where, "expected true or false, got " + typeName (v));
        return v.get<bool>();
    }

    // An integer within [lo, hi]; JSON numbers with a fraction are refused.
    int64_t getInteger (const json& v, const std::string& where, int64_t lo, int64_t hi, const std::string& typeText)
    {
        // Numbers the parser stored as unsigned are compared as uint64_t. A value above INT64_MAX
        // is therefore reported as out of range instead of wrapping when read as int64_t.
        if (v.is_number_unsigned())
        {
            const auto u = v.get<uint64_t>();
            if (u > (uint64_t) hi)
                fail (where, std::to_string (u) + " is out of range of " + typeText);
            return (int64_t) u;
        }
        // A float such as 2.0 is not number_integer and is refused here, even though its value is
        // whole.
        if (! v.is_number_integer())
            fail (where, "expected an integer (" + typeText + "), got " + typeName (v));
        const auto i = v.get<int64_t>();
        if (i < lo || i > hi)
            fail (where, std::to_string (i) + " is out of range of " + typeText);
        return i;
    }

    // Writes one JSON value into the record's raw bytes at field.offset, with the width of
    // field.type. memcpy avoids any alignment demand on the offset.
    void setField (uint8_t* recordBytes, const RecordField& field, const json& v, const std::string& where)
    {
        uint8_t* p = recordBytes + field.offset;
        switch (field.type)
        {
            case FieldType::Int32:
            {
                // Int32 fields also take true or false, stored as 1 or 0.
                const int32_t i = v.is_boolean() ? (v.get<bool>() ? 1 : 0)
                                                 : (int32_t) getInteger (v, where, INT32_MIN, INT32_MAX, "int32");
                std::memcpy (p, &i, 4);
                break;
            }
            case FieldType::UInt32:
            {
                uint32_t u;
                if (v.is_string())
                {
                    // Colours read best as hexadecimal: "0xAARRGGBB" or "#AARRGGBB".
                    std::string s = v.get<std::string>();
                    // rfind(prefix, 0) == 0 is a prefix test. "#ff336699" and "0xff336699" both
                    // give "ff336699". Unprefixed text gives no digits and is refused. At most 8
                    // hex digits always fit in 32 bits.
                    std::string digits = s.rfind ("0x", 0) == 0 || s.rfind ("0X", 0) == 0 ? s.substr (2)
                                         : s.rfind ("#", 0) == 0                          ? s.substr (1)
                                                                                          : std::string();
                    if (digits.empty() || digits.size() > 8 || digits.find_first_not_of ("0123456789abcdefABCDEF") != std::string::npos)
                        fail (where, "\"" + s + "\" is not a hexadecimal uint32 such as \"0xff336699\"");
                    u = (uint32_t) std::stoul (digits, nullptr, 16);
                }
                else
                    u = (uint32_t) getInteger (v, where, 0, UINT32_MAX, "uint32");
                std::memcpy (p, &u, 4);
                break;
            }
            case FieldType::Float32:
            {
                if (! v.is_number())
                    fail (where, "expected a number, got " + typeName (v));
                const double d = v.get<double>();
                // NaN, infinities and magnitudes beyond the largest float are refused. Finite
                // values inside that range are rounded to float precision.
                if (! std::isfinite (d) || std::fabs (d) > (double) std::numeric_limits<float>::max())
                    fail (where, "out of range of float");
                const float f = (float) d;
                std::memcpy (p, &f, 4);
                break;
            }
            case FieldType::UInt64:
            {
                // The upper bound stops at INT64_MAX because getInteger works in int64_t.
                const auto u = (uint64_t) getInteger (v, where, 0, INT64_MAX, "uint64 (0 ... 2^63 - 1)");
                std::memcpy (p, &u, 8);
                break;
            }
            case FieldType::Bytes:
            {
                if (! v.is_array())
                    fail (where, "expected an array of byte values, got " + typeName (v));
                // Shorter arrays are zero-padded, since the field is cleared first: [1, 2] in a
                // 4-byte field becomes 1, 2, 0, 0.
                if (v.size() > field.size)
                    fail (where, std::to_string (v.size()) + " bytes, the field holds " + std::to_string (field.size));
                std::memset (p, 0, field.size);
                for (size_t i = 0; i < v.size(); ++i)
                    p[i] = (uint8_t) getInteger (v[i], where + "[" + std::to_string (i) + "]", 0, 255, "a byte");
                break;
            }
        }
    }

    // Applies every key of object to the record and returns the names set, which
    // mirrorStoredSettings needs. The first unknown name or bad value aborts.
    template <typename Record>
    std::set<std::string> applyRecord (Record& record, std::span<const RecordField> fields, const json& object,
                                       const std::string& where)
    {
        if (! object.is_object())
            fail (where, "expected an object of record fields, got " + typeName (object));
        std::set<std::string> names;
        for (const auto& [key, value] : object.items())
        {
            const RecordField* field = findField (fields, key);
            if (field == nullptr)
                fail (join (where, key), "unknown record field");
            setField (reinterpret_cast<uint8_t*> (&record), *field, value, join (where, key));
            names.insert (key);
        }
        return names;
    }

    // The four engine settings exist twice in the instrument record: the value in
    // effect and the stored one, which the player puts into effect when it loads.
    // Setting either one in a description sets both unless both are given.
    void mirrorStoredSettings (KInstrumentRecord& r, const std::set<std::string>& given)
    {
        // With {"polyphony": 32} alone, storedPolyphony also becomes 32. If both names are given,
        // each keeps its own value. If neither is given, the defaults stay.
        auto mirror = [&] (int32_t& live, int32_t& stored, const char* liveName, const char* storedName)
        {
            const bool hasLive = given.count (liveName) != 0, hasStored = given.count (storedName) != 0;
            if (hasLive && ! hasStored)
                stored = live;
            else if (hasStored && ! hasLive)
                live = stored;
        };
        mirror (r.preloadFrames, r.storedPreloadFrames, "preloadFrames", "storedPreloadFrames");
        mirror (r.sixteenBit, r.storedSixteenBit, "sixteenBit", "storedSixteenBit");
        mirror (r.diskStreaming, r.storedDiskStreaming, "diskStreaming", "storedDiskStreaming");
        mirror (r.polyphony, r.storedPolyphony, "polyphony", "storedPolyphony");
    }

    // Reports a failed read at the JSON key that named the file.
    std::vector<uint8_t> readBinary (const fs::path& file, const std::string& where)
    {
        std::vector<uint8_t> bytes;
        std::string error;
        if (! readFileBytes (file.string(), bytes, error))
            fail (where, error);
        return bytes;
    }

    class Builder
    {
    public:
        // Relative sample, layout and picture names resolve against baseDir, the JSON file's
        // folder. Stored external paths are made relative to outputDir, the output's folder.
        // weakly_canonical also works for an output file that does not exist yet.
        Builder (const std::string& jsonPath, const std::string& outputPath)
            : baseDir (fs::absolute (fs::path (jsonPath)).parent_path()),
              outputDir (fs::weakly_canonical (fs::absolute (fs::path (outputPath))).parent_path())
        {
        }

        // The top-level settings come first and groups last. The embed decision and
        // blockIsSixteenBit must both be known before buildZone runs.
        void build (const json& root, PackOutcome& outcome)
        {
            checkKeys (root, "", { "name", "vendor", "extraText", "version", "embed", "record", "layout", "layoutText",
                                   "picture", "ignoredStrings", "groups" });
            auto& plan = outcome.plan;
            // buildZone appends warnings through this pointer, so it must be set before any group
            // is built.
            warnings = &outcome.warnings;

            if (! root.contains ("name"))
                fail ("name", "missing (the instrument's name)");
            plan.name = getText (root["name"], "name", kStringLimit);
            plan.vendor = root.contains ("vendor") ? getText (root["vendor"], "vendor", kStringLimit) : std::string();
            plan.extraText = root.contains ("extraText") ? getText (root["extraText"], "extraText", kStringLimit) : std::string();
            if (root.contains ("version"))
            {
                plan.version = (int32_t) getInteger (root["version"], "version", INT32_MIN, INT32_MAX, "int32");
                if (plan.version < kFormatVersion)
                    fail ("version", "the player refuses versions below " + std::to_string (kFormatVersion));
            }

            plan.record = defaultInstrumentRecord();
            if (root.contains ("record"))
                mirrorStoredSettings (plan.record, applyRecord (plan.record, instrumentRecordFields(), root["record"], "record"));

            if (root.contains ("layout") && root.contains ("layoutText"))
                fail ("layoutText", "give either \"layout\" (a file) or \"layoutText\", not both");
            if (root.contains ("layout"))
            {
                const auto bytes = readBinary (resolve (root["layout"], "layout"), "layout");
                // The layout file's bytes are wrapped in a JSON string so that getText applies the
                // same NUL and length rules as layoutText.
                plan.layoutXml = getText (json (std::string (bytes.begin(), bytes.end())), "layout", kLayoutLimit);
            }
            else if (root.contains ("layoutText"))
                plan.layoutXml = getText (root["layoutText"], "layoutText", kLayoutLimit);
            else
                plan.layoutXml = KInstrument::defaultLayoutXml();

            if (root.contains ("picture"))
            {
                plan.picture = readBinary (resolve (root["picture"], "picture"), "picture");
                // The picture must stay within the int32_t range.
                if (plan.picture.size() > (size_t) INT32_MAX)
                    fail ("picture", "larger than 2^31 - 1 bytes");
            }

            if (root.contains ("ignoredStrings"))
            {
                const json& list = root["ignoredStrings"];
                if (! list.is_array())
                    fail ("ignoredStrings", "expected an array of strings, got " + typeName (list));
                for (size_t i = 0; i < list.size(); ++i)
                    plan.ignoredStrings.push_back (getText (list[i], "ignoredStrings[" + std::to_string (i) + "]", kStringLimit));
            }

            if (! root.contains ("groups"))
                fail ("groups", "missing (an array of groups)");
            const json& groups = root["groups"];
            if (! groups.is_array())
                fail ("groups", "expected an array, got " + typeName (groups));

            // The file embeds all its samples or none.
            if (root.contains ("embed"))
                plan.embedded = getBool (root["embed"], "embed");
            else
                for (const auto& g : groups)
                    if (g.is_object() && g.contains ("zones") && g["zones"].is_array())
                        for (const auto& z : g["zones"])
                            if (z.is_object() && z.contains ("embed") && z["embed"] == true)
                                plan.embedded = true;
            // The stored setting is read after mirroring, so it already reflects either name given
            // in the description. It only decides whether 32-bit PCM draws a warning.
            blockIsSixteenBit = plan.record.storedSixteenBit != 0;

            for (size_t g = 0; g < groups.size(); ++g)
                plan.groups.push_back (buildGroup (groups[g], "groups[" + std::to_string (g) + "]", g, plan.embedded));
        }

    private:
        fs::path baseDir, outputDir;
        std::vector<std::string>* warnings = nullptr;
        bool blockIsSixteenBit = true;
        // The key is the resolved path string. An entry read without samples is replaced once
        // samples are needed.
        std::map<std::string, WavInfo> wavCache; // by absolute path, with samples when read for embedding
        // Lets zones with equal stored texts share one embedded block, and catches equal texts
        // that name different files.
        std::map<std::string, fs::path> embeddedTexts; // stored text -> the file whose block it names

        fs::path resolve (const json& v, const std::string& where)
        {
            if (! v.is_string())
                fail (where, "expected a file name, got " + typeName (v));
            const fs::path p (v.get<std::string>());
            if (p.empty())
                fail (where, "empty file name");
            // Normalizing makes "a/../b.wav" and "b.wav" the same key for wavCache and the same
            // file for the embeddedTexts comparison.
            return (p.is_absolute() ? p : baseDir / p).lexically_normal();
        }

        const WavInfo& wav (const fs::path& file, bool withSamples, const std::string& where)
        {
            const std::string key = file.string();
            auto it = wavCache.find (key);
            // A cached entry is reused when samples are not needed, or when it already holds
            // frames × channels samples. A header-only entry is read again with samples.
            if (it != wavCache.end() && (! withSamples || it->second.samples.size() == (size_t) (it->second.frames * it->second.channels)))
                return it->second;
            if (! fs::exists (file))
                fail (where, "sample file " + key + " does not exist");
            WavInfo info;
            std::string error;
            if (! readWav (key, info, error, withSamples))
                fail (where, error);
            // The returned reference stays valid, since inserting into a std::map does not move
            // existing elements.
            return wavCache[key] = std::move (info);
        }

        GroupSpec buildGroup (const json& object, const std::string& where, size_t index, bool embedded)
        {
            checkKeys (object, where, { "name", "record", "zones" });
            GroupSpec group;
            group.name = object.contains ("name") ? getText (object["name"], join (where, "name"), kStringLimit)
                                                  : "Group " + std::to_string (index + 1);
            group.record = defaultGroupRecord();
            if (object.contains ("record"))
                applyRecord (group.record, groupRecordFields(), object["record"], join (where, "record"));
            if (object.contains ("zones"))
            {
                const json& zones = object["zones"];
                if (! zones.is_array())
                    fail (join (where, "zones"), "expected an array, got " + typeName (zones));
                for (size_t z = 0; z < zones.size(); ++z)
                    group.zones.push_back (buildZone (zones[z], join (where, "zones") + "[" + std::to_string (z) + "]", embedded));
            }
            return group;
        }

        ZoneSpec buildZone (const json& object, const std::string& where, bool embedded)
        {
            checkKeys (object, where, { "sample", "storedPath", "embed", "record" });
            // A zone may repeat the instrument's embed choice but never contradict it.
            if (object.contains ("embed") && getBool (object["embed"], join (where, "embed")) != embedded)
                fail (join (where, "embed"), embedded ? "the instrument embeds its samples: every zone is embedded"
                                                      : "the instrument keeps its samples in files: no zone can be embedded");
            if (! object.contains ("sample"))
                fail (join (where, "sample"), "missing (the zone's WAV file)");
            const std::string sampleWhere = join (where, "sample");
            const fs::path file = resolve (object["sample"], sampleWhere);
            // The text exactly as written, before resolving, is what the stored path is derived
            // from.
            const std::string written = object["sample"].get<std::string>();

            ZoneSpec zone;
            const WavInfo& info = wav (file, embedded, sampleWhere);
            if (embedded)
            {
                if (info.channels > 2)
                    fail (sampleWhere, std::to_string (info.channels) + " channels; an embedded sample has 1 or 2");
                zone.sample = SampleData { info.samples, info.channels, info.sampleRate };
                // Equal texts share one block, so the text names the file as written.
                const fs::path text (written);
                // A relative text is normalized, so "./a/../b.wav" is stored as "b.wav". An
                // absolute text is kept as written, with "/" separators.
                zone.samplePath = (text.is_absolute() ? text : text.lexically_normal()).generic_string();
            }
            else
            {
                if (! info.isPlainPcm())
                    fail (sampleWhere, "the player reads only integer PCM WAV files (format tag 1), this one has tag "
                                           + std::to_string (info.declaredFormatTag) + ": embed it or convert it");
                if (info.channels > 2)
                    fail (sampleWhere, std::to_string (info.channels) + " channels; the player plays 1 or 2");
                // Only a warning: the zone is still built.
                if (info.bitsPerSample == 32 && blockIsSixteenBit)
                    warnings->push_back (where + ": 32-bit integer samples play silent with 16-bit storage (sixteenBit)");
                zone.samplePath = storedExternalPath (written, file);
            }
            // storedPath replaces the derived path. It then goes through the same length check and
            // the same rule for sharing blocks.
            if (object.contains ("storedPath"))
                zone.samplePath = getText (object["storedPath"], join (where, "storedPath"), kStringLimit);
            // Checked after any override, because a derived path is not length-checked by getText.
            if (zone.samplePath.size() + 1 > kStringLimit)
                fail (sampleWhere, "the stored path is longer than " + std::to_string (kStringLimit - 1) + " bytes");
            if (embedded)
            {
                // Only the first zone of a text carries the audio; the others play its block.
                auto [it, isNew] = embeddedTexts.emplace (zone.samplePath, file);
                if (! isNew)
                {
                    if (it->second != file)
                        fail (object.contains ("storedPath") ? join (where, "storedPath") : sampleWhere,
                              "the stored text \"" + zone.samplePath + "\" already names the embedded sample "
                                  + it->second.string() + "; equal texts share one sample");
                    zone.sample.reset();
                }
            }

            // What the player itself sets when it opens the sample the first time.
            zone.record = defaultZoneRecord (info.frames);
            if (info.hasSampler)
                zone.record.rootKey = (int8_t) (uint8_t) info.rootKey;
            if (info.hasLoop)
            {
                zone.record.loopMode = KLoopMode::Loop;
                // Negative loop points are clamped to 0 before the unsigned conversion.
                zone.record.loopStart = (uint64_t) std::max<int64_t> (info.loopStart, 0);
                zone.record.loopEnd = (uint64_t) std::max<int64_t> (info.loopEnd, 0);
            }
            if (object.contains ("record"))
                applyRecord (zone.record, zoneRecordFields(), object["record"], join (where, "record"));
            return zone;
        }

        // An absolute name stays absolute; a relative one is stored relative to the
        // instrument's folder, with "/" separators.
        std::string storedExternalPath (const std::string& written, const fs::path& file) const
        {
            if (fs::path (written).is_absolute())
                return fs::path (written).lexically_normal().generic_string();
            const fs::path canonicalFile = fs::weakly_canonical (file);
            // For an output in /x, the file /x/Samples/a.wav is stored as "Samples/a.wav", and a
            // file elsewhere gets a "../" path. When no relative path exists, lexically_relative
            // returns empty and the absolute canonical path is stored.
            const fs::path relative = canonicalFile.lexically_relative (outputDir);
            return relative.empty() ? canonicalFile.generic_string() : relative.generic_string();
        }
    };
}

bool buildSpecFromJson (const std::string& jsonText, const std::string& jsonPath, const std::string& outputPath,
                        PackOutcome& outcome, std::string& error)
{
    // Resetting means a reused outcome carries no plan or warnings from an earlier call, even when
    // this call fails.
    outcome = PackOutcome {};
    json root;
    try
    {
        root = json::parse (jsonText);
    }
    catch (const json::parse_error& e)
    {
        // e.what() names the line and column.
        error = jsonPath + ": not valid JSON: " + e.what();
        return false;
    }
    try
    {
        // A fresh Builder for each call, so its WAV cache and embedded-text map start empty.
        Builder (jsonPath, outputPath).build (root, outcome);
    }
    catch (const DescriptionError& e)
    {
        error = jsonPath + ": " + e.where + ": " + e.what;
        return false;
    }
    catch (const std::exception& e)
    {
        error = jsonPath + ": " + e.what();
        return false;
    }
    // validateKse checks the finished plan as a whole; an empty string means it passed.
    const std::string invalid = validateKse (outcome.plan);
    if (! invalid.empty())
    {
        error = jsonPath + ": " + invalid;
        return false;
    }
    return true;
}

// Reads the description, builds and checks the plan, and writes only when all of that succeeded.
// Warnings stay in outcome for the caller.
bool packInstrument (const std::string& jsonPath, const std::string& outputPath, PackOutcome& outcome, std::string& error)
{
    std::vector<uint8_t> text;
    if (! readFileBytes (jsonPath, text, error))
        return false;
    if (! buildSpecFromJson (std::string (text.begin(), text.end()), jsonPath, outputPath, outcome, error))
        return false;
    return writeKse (outcome.plan, outputPath, error);
}

} // namespace kse
