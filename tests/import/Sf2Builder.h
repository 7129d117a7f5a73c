/*
 * Builds the bytes of a RIFF "sfbk" file in memory from plain vectors of presets, instruments and
 * samples. build writes the INFO list (version 2, or 3 when any sample is compressed), then sdta
 * with the sample data, then pdta, whose preset and instrument tables come from one generic
 * routine. Bag, generator and modulator indices are numbered in the order zones appear, so vector
 * order is file order; indices that generators carry (instrument, sample) are written as given and
 * never checked. findChunk finds a chunk in the result so tests can corrupt it.
 */
#pragma once
// Writes small SoundFont 2 files for tests and fuzz seeds: presets, instruments and
// samples as described, each sample followed by the 46 zero points the format asks
// for. Fields can be set to values a well-formed file never has. Samples given as
// compressed bytes (an Ogg Vorbis stream) make a SoundFont 3 file: "smpl" holds the
// streams, sample start and end are byte offsets, loop points frames of the sample.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace hwimport::test
{

struct Sf2Build
{
    // amount is kept as raw 16 bits; signed and two-byte range values are packed by gen and range.
    struct Gen { uint16_t oper; uint16_t amount; };
    // A modulator record: source, destination, amount, amount source, transform.
    struct Mod { uint16_t source; uint16_t destination; int16_t amount; uint16_t amountSource = 0; uint16_t transform = 0; };
    // `modulators` copies of the velocity → attenuation modulator, then `mods`.
    struct Zone { std::vector<Gen> gens; int modulators = 0; std::vector<Mod> mods = {}; };
    struct Preset { std::string name; uint16_t program = 0, bank = 0; std::vector<Zone> zones; };
    struct Instrument { std::string name; std::vector<Zone> zones; };
    struct Sample
    {
        std::string name;
        std::vector<int16_t> points;
        uint32_t loopStart = 0, loopEnd = 0;   // relative to the sample's first point
        uint32_t rate = 44100;
        uint8_t pitch = 60;
        int8_t correction = 0;
        uint16_t link = 0, type = 1;
        // Absolute values written instead of the computed ones (malformed files).
        int64_t startOverride = -1, endOverride = -1;
        std::vector<uint8_t> compressed;       // an Ogg Vorbis stream instead of the points
    };

    std::vector<Preset> presets;
    std::vector<Instrument> instruments;
    std::vector<Sample> samples;
    std::string name = "Test Font";

    // Negative values keep their two's-complement bits: -1200 becomes 0xFB50.
    static Gen gen (uint16_t oper, int value) { return { oper, (uint16_t) (int16_t) value }; }
    // Low end in the low byte, high end in the high byte: a range of 40 to 100 packs to 40 | 100
    // << 8 = 0x6428.
    static Gen range (uint16_t oper, int low, int high) { return { oper, (uint16_t) (low | (high << 8)) }; }
    // `count` points of a sine, `step` radians a point, at `amplitude`.
    static std::vector<int16_t> sine (size_t count, double step, double amplitude)
    {
        std::vector<int16_t> points (count);
        for (size_t i = 0; i < count; ++i)
            points[i] = (int16_t) (std::sin ((double) i * step) * amplitude);
        return points;
    }

    std::vector<uint8_t> build() const
    {
        // All numbers are written little-endian, as RIFF requires.
        auto u16 = [] (std::vector<uint8_t>& b, uint32_t v) { b.push_back ((uint8_t) v); b.push_back ((uint8_t) (v >> 8)); };
        auto u32 = [&] (std::vector<uint8_t>& b, uint32_t v) { u16 (b, v & 0xFFFF); u16 (b, v >> 16); };
        // Fixed-width and zero-padded, keeping at most n - 1 characters so the field always ends
        // in a zero; a 25-character name in a 20-byte field keeps 19.
        auto text = [] (std::vector<uint8_t>& b, const std::string& s, size_t n) {
            for (size_t i = 0; i < n; ++i)
                b.push_back (i < s.size() && i + 1 < n ? (uint8_t) s[i] : 0);
        };
        // Id, payload size (without the pad), payload, then a pad byte for an odd size: an 11-byte
        // payload gives size 11 and 20 bytes in all.
        auto chunk = [&] (const char* id, const std::vector<uint8_t>& payload) {
            std::vector<uint8_t> b (id, id + 4);
            u32 (b, (uint32_t) payload.size());
            b.insert (b.end(), payload.begin(), payload.end());
            if (payload.size() & 1)
                b.push_back (0);
            return b;
        };
        // A LIST chunk whose payload begins with the four-byte list type.
        auto list = [&] (const char* type, const std::vector<std::vector<uint8_t>>& chunks) {
            std::vector<uint8_t> payload (type, type + 4);
            for (const auto& c : chunks)
                payload.insert (payload.end(), c.begin(), c.end());
            return chunk ("LIST", payload);
        };

        std::vector<uint8_t> inam;
        // Two bytes beyond the name leave the whole name with at least one terminating zero.
        text (inam, name, name.size() + 2);
        bool compressed = false;
        for (const auto& s : samples)
            compressed = compressed || ! s.compressed.empty();
        std::vector<uint8_t> ifil;
        u16 (ifil, compressed ? 3 : 2), u16 (ifil, 1);
        const auto info = list ("INFO", { chunk ("ifil", ifil), chunk ("INAM", inam) });

        std::vector<uint8_t> smpl, shdr;
        for (const auto& s : samples)
        {
            uint32_t start = 0, end = 0, loopBase = 0;
            // Compressed samples use byte offsets into smpl; loopBase stays 0, so loop points
            // remain frames of the sample itself.
            if (! s.compressed.empty())
            {
                start = (uint32_t) smpl.size();
                smpl.insert (smpl.end(), s.compressed.begin(), s.compressed.end());
                end = (uint32_t) smpl.size();
            }
            else
            {
                // Plain samples count 16-bit points, hence the halved size, and loop points become
                // absolute: after a first sample of 1000 points plus the 46 zeros the next starts
                // at 1046.
                start = loopBase = (uint32_t) (smpl.size() / 2);
                for (int16_t p : s.points)
                    u16 (smpl, (uint16_t) p);
                for (int i = 0; i < 46; ++i)
                    u16 (smpl, 0);
                // End stops before the 46 zeros.
                end = start + (uint32_t) s.points.size();
            }
            text (shdr, s.name, 20);
            // The overrides replace only start and end; loop points are still computed from
            // loopBase.
            u32 (shdr, s.startOverride >= 0 ? (uint32_t) s.startOverride : start);
            u32 (shdr, s.endOverride >= 0 ? (uint32_t) s.endOverride : end);
            u32 (shdr, loopBase + s.loopStart);
            u32 (shdr, loopBase + s.loopEnd);
            u32 (shdr, s.rate);
            shdr.push_back (s.pitch);
            shdr.push_back ((uint8_t) s.correction);
            u16 (shdr, s.link);
            u16 (shdr, s.type);
        }
        // The closing record: 20 name bytes and 26 zeros, the same 46 bytes as every sample
        // header.
        text (shdr, "EOS", 20);
        shdr.resize (shdr.size() + 26, 0);
        const auto sdta = list ("sdta", { chunk ("smpl", smpl) });

        // Headers, bags, generators and modulators of presets or instruments.
        auto tables = [&] (const auto& headers, bool presetsWanted, std::vector<uint8_t>& hdr, std::vector<uint8_t>& bag,
                           std::vector<uint8_t>& mod, std::vector<uint8_t>& gen) {
            uint32_t bagIndex = 0, genIndex = 0, modIndex = 0;
            for (const auto& h : headers)
            {
                text (hdr, h.name, 20);
                if constexpr (requires { h.program; })
                    u16 (hdr, h.program), u16 (hdr, h.bank);
                // Index of this header's first bag; its zones run up to the next header's index.
                u16 (hdr, bagIndex);
                if (presetsWanted)
                    u32 (hdr, 0), u32 (hdr, 0), u32 (hdr, 0);
                for (const auto& z : h.zones)
                {
                    u16 (bag, genIndex), u16 (bag, modIndex);
                    ++bagIndex;
                    for (const auto& g : z.gens)
                        u16 (gen, g.oper), u16 (gen, g.amount), ++genIndex;
                    // Each copy writes the same fixed five-field record.
                    for (int m = 0; m < z.modulators; ++m)
                    {
                        u16 (mod, 0x0502), u16 (mod, 48), u16 (mod, 960), u16 (mod, 0), u16 (mod, 0);
                        ++modIndex;
                    }
                    for (const auto& m : z.mods)
                    {
                        u16 (mod, m.source), u16 (mod, m.destination), u16 (mod, (uint16_t) m.amount);
                        u16 (mod, m.amountSource), u16 (mod, m.transform);
                        ++modIndex;
                    }
                }
            }
            // Closing records: a header pointing one past the last bag, a bag pointing one past
            // the last generator and modulator, a 10-byte zero modulator and a 4-byte zero
            // generator.
            text (hdr, presetsWanted ? "EOP" : "EOI", 20);
            if (presetsWanted)
                u16 (hdr, 0), u16 (hdr, 0);
            u16 (hdr, bagIndex);
            if (presetsWanted)
                u32 (hdr, 0), u32 (hdr, 0), u32 (hdr, 0);
            u16 (bag, genIndex), u16 (bag, modIndex);
            mod.resize (mod.size() + 10, 0);
            u16 (gen, 0), u16 (gen, 0);
        };
        std::vector<uint8_t> phdr, pbag, pmod, pgen, inst, ibag, imod, igen;
        tables (presets, true, phdr, pbag, pmod, pgen);
        tables (instruments, false, inst, ibag, imod, igen);
        const auto pdta = list ("pdta", { chunk ("phdr", phdr), chunk ("pbag", pbag), chunk ("pmod", pmod), chunk ("pgen", pgen),
                                          chunk ("inst", inst), chunk ("ibag", ibag), chunk ("imod", imod), chunk ("igen", igen),
                                          chunk ("shdr", shdr) });
        // The form type comes first, then the INFO, sdta and pdta lists in that order.
        std::vector<uint8_t> form ({ 's', 'f', 'b', 'k' });
        for (const auto* part : { &info, &sdta, &pdta })
            form.insert (form.end(), part->begin(), part->end());
        return chunk ("RIFF", form);
    }
};

// Offset of the first chunk with that identifier (its id), or npos.
inline size_t findChunk (const std::vector<uint8_t>& bytes, const char* id)
{
    // Starts after the 12-byte RIFF header and form type and scans byte by byte, so four matching
    // bytes inside chunk data would also count. At the returned offset, +4 is the size and +8 the
    // payload.
    for (size_t i = 12; i + 8 <= bytes.size(); ++i)
        if (std::memcmp (bytes.data() + i, id, 4) == 0)
            return i;
    return std::string::npos;
}

} // namespace hwimport::test
