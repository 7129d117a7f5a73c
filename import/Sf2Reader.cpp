/*
 * Parses a SoundFont 2 or 3 image held in memory into an Sf2File. readSf2 hands the bytes to a
 * Reader, which walks the RIFF "sfbk" container and splits its INFO, sdta and pdta lists into
 * sub-chunks. It then copies the sample data and decodes the nine pdta tables into samples,
 * instruments and presets with their zones. Every size and index is checked against the bytes
 * present before use, and the first failed check writes a message through Reader::fail and stops
 * the read. decodeCompressedSample is called separately, per sample, on a file already read: it
 * runs libsndfile over a MemoryStream to turn one Ogg stream in compressedData into 16-bit points.
 */
#include "Sf2Reader.h"

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace hwimport
{

namespace sf2
{
    // Indexes a table that holds every generator number below generatorCount, the unused and
    // reserved ones included, so a name's position equals its number; any number below 0 or at
    // generatorCount and above gives "unknown".
    const char* generatorName (int oper)
    {
        static const char* names[generatorCount] = {
            "startAddrsOffset", "endAddrsOffset", "startloopAddrsOffset", "endloopAddrsOffset", "startAddrsCoarseOffset",
            "modLfoToPitch", "vibLfoToPitch", "modEnvToPitch", "initialFilterFc", "initialFilterQ", "modLfoToFilterFc",
            "modEnvToFilterFc", "endAddrsCoarseOffset", "modLfoToVolume", "unused1", "chorusEffectsSend",
            "reverbEffectsSend", "pan", "unused2", "unused3", "unused4", "delayModLFO", "freqModLFO", "delayVibLFO",
            "freqVibLFO", "delayModEnv", "attackModEnv", "holdModEnv", "decayModEnv", "sustainModEnv", "releaseModEnv",
            "keynumToModEnvHold", "keynumToModEnvDecay", "delayVolEnv", "attackVolEnv", "holdVolEnv", "decayVolEnv",
            "sustainVolEnv", "releaseVolEnv", "keynumToVolEnvHold", "keynumToVolEnvDecay", "instrument", "reserved1",
            "keyRange", "velRange", "startloopAddrsCoarseOffset", "keynum", "velocity", "initialAttenuation",
            "reserved2", "endloopAddrsCoarseOffset", "coarseTune", "fineTune", "sampleID", "sampleModes", "reserved3",
            "scaleTuning", "exclusiveClass", "overridingRootKey", "unused5", "endOper" };
        return oper >= 0 && oper < generatorCount ? names[oper] : "unknown";
    }

    // Only these generators default to something other than 0. keyRange and velRange get 0x7F00,
    // which Sf2Generator::low and high read as low 0 and high 127, the whole range; every other
    // number, including any outside the enum, gives 0.
    int16_t generatorDefault (int oper)
    {
        switch (oper)
        {
            case initialFilterFc: return 13500;
            case delayModLFO: case delayVibLFO: case delayModEnv: case attackModEnv: case holdModEnv:
            case decayModEnv: case releaseModEnv: case delayVolEnv: case attackVolEnv: case holdVolEnv:
            case decayVolEnv: case releaseVolEnv: return -12000;
            case keyRange: case velRange: return (int16_t) 0x7F00;
            case keynum: case velocity: case overridingRootKey: return -1;
            case scaleTuning: return 100;
            default: return 0;
        }
    }
}

// Linear search over the zone's generators. zones() keeps at most one generator per number, so the
// first match is the only one; the pointer stays valid only while the zone's generators vector is
// left unchanged.
const Sf2Generator* Sf2Zone::find (uint16_t oper) const
{
    for (const auto& g : generators)
        if (g.oper == oper)
            return &g;
    return nullptr;
}

namespace
{
    // Little-endian reads from unaligned bytes: the bytes 0x34, 0x12 give 0x1234. Callers check
    // beforehand that 2 or 4 bytes are there.
    uint16_t le16 (const uint8_t* p) { return (uint16_t) (p[0] | (p[1] << 8)); }
    uint32_t le32 (const uint8_t* p) { return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24); }

    // Text of a fixed-width field, up to its first zero byte, or all n bytes when none is zero, so
    // a 20-byte name with no terminator is kept whole and never read past.
    std::string fixedText (const uint8_t* p, size_t n)
    {
        size_t len = 0;
        while (len < n && p[len] != 0)
            ++len;
        return std::string ((const char*) p, len);
    }

    // A view of bytes inside the caller's buffer. It owns nothing, so each Span is valid only
    // while those bytes are, and read copies out whatever Sf2File keeps.
    struct Span
    {
        const uint8_t* data = nullptr;
        size_t size = 0;
    };

    // Holds the file's name for messages and a reference to the caller's error string; each check
    // reports through fail, and the whole read stops at the first one.
    class Reader
    {
    public:
        Reader (const std::string& s, std::string& e) : source (s), error (e) {}

        // Always returns false, so a check can end its caller with return fail (...); the message
        // reads "source: chunk pdta/pbag: what".
        bool fail (const std::string& chunk, const std::string& what)
        {
            error = source + ": chunk " + chunk + ": " + what;
            return false;
        }

        // The sub-chunks of a LIST payload (after its 4-byte type).
        bool chunks (Span list, const std::string& where, std::map<std::string, Span>& out)
        {
            size_t at = 0;
            while (at < list.size)
            {
                // Fewer than 8 bytes left cannot hold a 4-byte id and a 4-byte size.
                if (list.size - at < 8)
                    return fail (where, "a chunk header is cut off");
                const std::string id ((const char*) list.data + at, 4);
                const uint32_t size = le32 (list.data + at + 4);
                // The size is compared with the bytes left after the header, a subtraction that
                // cannot underflow here, rather than by adding at + 8 + size, which could wrap.
                if (size > list.size - at - 8)
                    return fail (where + "/" + id, "size " + std::to_string (size) + " runs past the end of " + where);
                // try_emplace keeps the first chunk of an id; a later duplicate is stepped over.
                out.try_emplace (id, Span { list.data + at + 8, size });
                // RIFF pads odd-sized chunks to an even length: a size of 5 moves on by 8 + 5 + 1
                // = 14 bytes.
                at += 8 + (size_t) size + (size & 1);
            }
            return true;
        }

        // Looks up one pdta table and checks it divides into records: a 12-byte pbag gives 3
        // records of 4 bytes. A count of 0 fails because every table ends in a terminal record,
        // which later code reads as the record after the last real one.
        bool table (const std::map<std::string, Span>& pdta, const char* id, size_t recordSize, Span& out, size_t& count)
        {
            auto it = pdta.find (id);
            if (it == pdta.end())
                return fail (std::string ("pdta/") + id, "missing");
            out = it->second;
            if (out.size % recordSize != 0)
                return fail (std::string ("pdta/") + id, "size " + std::to_string (out.size) + " is not a whole number of "
                                                             + std::to_string (recordSize) + "-byte records");
            count = out.size / recordSize;
            if (count < 1)
                return fail (std::string ("pdta/") + id, "no terminal record");
            return true;
        }

        // Zones of one header: bags [firstBag, nextBag) with their generators and
        // modulators, indices checked.
        bool zones (size_t firstBag, size_t nextBag, Span bags, size_t bagCount, size_t genCount, size_t modCount, Span gens,
                    Span mods, const std::string& bagId, const std::string& genId, uint16_t terminalOper,
                    size_t terminalLimit, std::vector<Sf2Zone>& out, bool& hasGlobal)
        {
            // nextBag is the next header's first bag. Because each bag b also reads bag b + 1 for
            // its end indices, nextBag may reach the terminal bag (bagCount - 1) but not go past
            // it; firstBag equal to nextBag gives a header with no zones.
            if (nextBag < firstBag || nextBag > bagCount - 1)
                return fail (bagId, "bag indices out of order or past the table");
            for (size_t b = firstBag; b < nextBag; ++b)
            {
                // A bag holds two 16-bit indices, the first generator and the first modulator; the
                // following bag's indices end this bag's ranges.
                const size_t genStart = le16 (bags.data + 4 * b), modStart = le16 (bags.data + 4 * b + 2);
                const size_t genEnd = le16 (bags.data + 4 * (b + 1)), modEnd = le16 (bags.data + 4 * (b + 1) + 2);
                // The same rule one level down: the end indices may reach each table's terminal
                // record but not pass it.
                if (genEnd < genStart || genEnd > genCount - 1 || modEnd < modStart || modEnd > modCount - 1)
                    return fail (bagId, "generator or modulator indices out of order or past their tables");
                Sf2Zone zone;
                // Counts the records as read, before duplicates are merged, so it can exceed
                // modulators.size().
                zone.modulatorCount = (int) (modEnd - modStart);
                for (size_t m = modStart; m < modEnd; ++m)
                {
                    // A modulator record is 10 bytes: source, destination, signed amount, amount
                    // source and transform, in that order.
                    const uint8_t* p = mods.data + 10 * m;
                    Sf2Modulator mod { le16 (p), le16 (p + 2), (int16_t) le16 (p + 4), le16 (p + 6), le16 (p + 8) };
                    // A later modulator of the same kind in one zone replaces the earlier one.
                    bool replaced = false;
                    for (auto& existing : zone.modulators)
                        if (existing.sameKind (mod))
                            existing = mod, replaced = true;
                    if (! replaced)
                        zone.modulators.push_back (mod);
                }
                bool terminated = false;
                // The loop stops right after the terminal generator; that generator itself is
                // still stored by the merge below.
                for (size_t g = genStart; g < genEnd && ! terminated; ++g)
                {
                    Sf2Generator gen { le16 (gens.data + 4 * g), le16 (gens.data + 4 * g + 2) };
                    if (gen.oper == terminalOper)
                    {
                        // terminalLimit is the referenced table's count without its terminal
                        // record, so an index equal to it already points past the last real
                        // instrument or sample.
                        if (gen.amount >= terminalLimit)
                            return fail (genId, std::string (terminalOper == sf2::instrument ? "instrument" : "sample")
                                                    + " index " + std::to_string (gen.amount) + " past the table");
                        terminated = true; // generators after the terminal one are ignored
                    }
                    // A later generator of the same kind replaces the earlier one.
                    bool replaced = false;
                    for (auto& existing : zone.generators)
                        if (existing.oper == gen.oper)
                            existing = gen, replaced = true;
                    if (! replaced)
                        zone.generators.push_back (gen);
                }
                // A zone ending in its instrument or sample is kept in order. A first zone without
                // one becomes the header's global zone at the front, and any later zone without
                // one is dropped.
                if (terminated)
                    out.push_back (std::move (zone));
                else if (b == firstBag && ! hasGlobal)
                {
                    hasGlobal = true;
                    out.insert (out.begin(), std::move (zone));
                }
                // Other zones without an instrument or sample are ignored, as the format says.
            }
            return true;
        }

        bool read (const uint8_t* bytes, size_t size, Sf2File& file)
        {
            // Starts from an empty Sf2File; on failure, file keeps whatever was filled in before
            // the failing check.
            file = Sf2File {};
            // The first 12 bytes are "RIFF", the size and the form type "sfbk".
            if (size < 12 || std::memcmp (bytes, "RIFF", 4) != 0 || std::memcmp (bytes + 8, "sfbk", 4) != 0)
                return fail ("RIFF", "not a SoundFont 2 file");
            const uint32_t riffSize = le32 (bytes + 4);
            // The RIFF size counts from byte 8, so it may be at most size - 8; at least 4 covers
            // the form type.
            if (riffSize < 4 || riffSize > size - 8)
                return fail ("RIFF", "size " + std::to_string (riffSize) + " runs past the end of the file (truncated?)");
            std::map<std::string, Span> top;
            {
                size_t at = 12;
                // One past the RIFF payload, which the check above keeps inside the buffer.
                const size_t end = 8 + (size_t) riffSize;
                while (at < end)
                {
                    // Each top-level chunk needs 12 bytes here, enough for a LIST header and its
                    // type.
                    if (end - at < 12)
                        return fail ("RIFF", "a chunk header is cut off");
                    const std::string id ((const char*) bytes + at, 4);
                    const uint32_t chunkSize = le32 (bytes + at + 4);
                    if (chunkSize > end - at - 8)
                        return fail (id, "size " + std::to_string (chunkSize) + " runs past the end of the file");
                    // Only LIST chunks are kept, keyed by their 4-byte type (such as INFO, sdta or
                    // pdta), with the Span starting after the type; other top-level chunks are
                    // stepped over, and for a repeated type the first is kept.
                    if (id == "LIST" && chunkSize >= 4)
                        top.try_emplace (std::string ((const char*) bytes + at + 8, 4), Span { bytes + at + 12, chunkSize - 4u });
                    at += 8 + (size_t) chunkSize + (chunkSize & 1);
                }
            }
            // All three lists must be present, though any of them may hold no sub-chunks.
            for (const char* list : { "INFO", "sdta", "pdta" })
                if (top.count (list) == 0)
                    return fail (list, "missing");

            std::map<std::string, Span> info, sdta, pdta;
            // top[...] only finds existing entries here, since each key was checked above.
            if (! chunks (top["INFO"], "INFO", info) || ! chunks (top["sdta"], "sdta", sdta) || ! chunks (top["pdta"], "pdta", pdta))
                return false;
            if (auto it = info.find ("INAM"); it != info.end())
                file.name = fixedText (it->second.data, it->second.size);
            // Only the major version is read; a file without ifil, or with one shorter than 4
            // bytes, stays at version 2.
            if (auto it = info.find ("ifil"); it != info.end() && it->second.size >= 4)
                file.versionMajor = le16 (it->second.data);

            if (auto it = sdta.find ("smpl"); it != sdta.end())
            {
                // From version 3 on, smpl is kept as raw bytes for decodeCompressedSample; earlier
                // versions become 16-bit little-endian points with an odd last byte dropped, so 9
                // bytes give 4 points.
                if (file.versionMajor >= 3)
                    file.compressedData.assign (it->second.data, it->second.data + it->second.size);
                else
                {
                    const size_t points = it->second.size / 2;
                    file.sampleData.resize (points);
                    for (size_t i = 0; i < points; ++i)
                        file.sampleData[i] = (int16_t) le16 (it->second.data + 2 * i);
                }
            }
            // Records only whether sm24 is present; its bytes are not kept.
            file.has24BitData = sdta.count ("sm24") != 0;

            Span phdr, pbag, pmod, pgen, inst, ibag, imod, igen, shdr;
            size_t nPhdr, nPbag, nPmod, nPgen, nInst, nIbag, nImod, nIgen, nShdr;
            // Record sizes per table: phdr 38, inst 22 and shdr 46 bytes, modulators 10, bags and
            // generators 4.
            if (! table (pdta, "phdr", 38, phdr, nPhdr) || ! table (pdta, "pbag", 4, pbag, nPbag)
                || ! table (pdta, "pmod", 10, pmod, nPmod) || ! table (pdta, "pgen", 4, pgen, nPgen)
                || ! table (pdta, "inst", 22, inst, nInst) || ! table (pdta, "ibag", 4, ibag, nIbag)
                || ! table (pdta, "imod", 10, imod, nImod) || ! table (pdta, "igen", 4, igen, nIgen)
                || ! table (pdta, "shdr", 46, shdr, nShdr))
                return false;
            // Each of these tables needs at least one real record besides its terminal one.
            if (nPhdr < 2 || nInst < 2 || nShdr < 2)
                return fail ("pdta", "no presets, instruments or samples");

            // s + 1 < nShdr leaves the terminal record out. Field offsets: name 0-19, start 20,
            // end 24, loop start 28, loop end 32, rate 36, original pitch 40, correction 41, link
            // 42, type 44.
            for (size_t s = 0; s + 1 < nShdr; ++s)
            {
                const uint8_t* p = shdr.data + 46 * s;
                Sf2Sample sample;
                sample.name = fixedText (p, 20);
                sample.start = le32 (p + 20);
                sample.end = le32 (p + 24);
                sample.startLoop = le32 (p + 28);
                sample.endLoop = le32 (p + 32);
                sample.sampleRate = le32 (p + 36);
                sample.originalPitch = p[40];
                sample.pitchCorrection = (int8_t) p[41];
                sample.sampleLink = le16 (p + 42);
                sample.sampleType = le16 (p + 44);
                file.samples.push_back (std::move (sample));
            }
            for (size_t i = 0; i + 1 < nInst; ++i)
            {
                const uint8_t* p = inst.data + 22 * i;
                Sf2Instrument instrument;
                instrument.name = fixedText (p, 20);
                // The bag range runs from this record's bag index (offset 20) to the next record's
                // (22 + 20); for the last real record that next record is the terminal one, which
                // is why the loop stops one short. Each zone's sampleID must be below nShdr - 1.
                if (! zones (le16 (p + 20), le16 (p + 22 + 20), ibag, nIbag, nIgen, nImod, igen, imod, "pdta/ibag", "pdta/igen",
                             sf2::sampleID, nShdr - 1, instrument.zones, instrument.hasGlobalZone))
                    return false;
                file.instruments.push_back (std::move (instrument));
            }
            for (size_t i = 0; i + 1 < nPhdr; ++i)
            {
                const uint8_t* p = phdr.data + 38 * i;
                Sf2Preset preset;
                preset.name = fixedText (p, 20);
                preset.program = le16 (p + 20);
                preset.bank = le16 (p + 22);
                // Presets work the same way: program at 20, bank at 22, bag index at 24 of each
                // 38-byte record and the next record's at 38 + 24, with zones ending in an
                // instrument below nInst - 1.
                if (! zones (le16 (p + 24), le16 (p + 38 + 24), pbag, nPbag, nPgen, nPmod, pgen, pmod, "pdta/pbag", "pdta/pgen",
                             sf2::instrument, nInst - 1, preset.zones, preset.hasGlobalZone))
                    return false;
                file.presets.push_back (std::move (preset));
            }
            return true;
        }

    private:
        std::string source;
        std::string& error;
    };
}

namespace
{
    // libsndfile's virtual I/O over one byte range held in memory.
    struct MemoryStream
    {
        const uint8_t* data = nullptr;
        // at is the read position, kept within 0 ... size by seek and read.
        sf_count_t size = 0, at = 0;

        static sf_count_t length (void* user) { return static_cast<MemoryStream*> (user)->size; }
        static sf_count_t tell (void* user) { return static_cast<MemoryStream*> (user)->at; }
        static sf_count_t seek (sf_count_t offset, int whence, void* user)
        {
            auto* s = static_cast<MemoryStream*> (user);
            // SEEK_CUR counts from at, SEEK_END from size, and SEEK_SET (or any other whence) from
            // 0; a target outside 0 ... size returns -1 and leaves at unchanged.
            const sf_count_t base = whence == SEEK_CUR ? s->at : whence == SEEK_END ? s->size : 0;
            const sf_count_t to = base + offset;
            if (to < 0 || to > s->size)
                return -1;
            return s->at = to;
        }
        static sf_count_t read (void* out, sf_count_t count, void* user)
        {
            auto* s = static_cast<MemoryStream*> (user);
            // Near the end this gives fewer bytes than asked and at the end 0; a negative count
            // reads nothing.
            const sf_count_t n = std::clamp<sf_count_t> (count, 0, s->size - s->at);
            std::memcpy (out, s->data + s->at, (size_t) n);
            s->at += n;
            return n;
        }
        // The stream is opened for reading only; a write stores nothing and reports 0 bytes.
        static sf_count_t write (const void*, sf_count_t, void*) { return 0; }
    };
}

bool decodeCompressedSample (const Sf2File& file, const Sf2Sample& sample, std::vector<int16_t>& points, std::string& error)
{
    // Cleared first, so a failure found before decoding leaves points empty.
    points.clear();
    // start and end are byte offsets into compressedData here; an empty or reversed range, or one
    // past the data, fails before libsndfile sees it.
    if (sample.end <= sample.start || sample.end > file.compressedData.size())
    {
        error = "compressed sample outside the sample data";
        return false;
    }
    // The stream covers only this sample's bytes, so libsndfile sees one Ogg file beginning at
    // offset 0.
    MemoryStream stream { file.compressedData.data() + sample.start, (sf_count_t) (sample.end - sample.start), 0 };
    SF_VIRTUAL_IO io { &MemoryStream::length, &MemoryStream::seek, &MemoryStream::read, &MemoryStream::write, &MemoryStream::tell };
    SF_INFO info {};
    SNDFILE* handle = sf_open_virtual (&io, SFM_READ, &info, &stream);
    if (handle == nullptr)
    {
        // sf_strerror with a null handle gives the error of the last failed open.
        error = std::string ("compressed sample that does not decode (") + sf_strerror (nullptr) + ")";
        return false;
    }
    // Any other format libsndfile recognises in the bytes is refused.
    if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_OGG)
    {
        sf_close (handle);
        error = "compressed sample that is not an Ogg stream";
        return false;
    }
    // A stream decodes to at most what its bytes can describe; a header claiming more
    // (or an unknown length) is read block by block up to a bound.
    constexpr sf_count_t maxFrames = 1 << 26;
    // At least one channel keeps the block non-empty; each frame is channels interleaved shorts.
    const int channels = std::max (1, info.channels);
    std::vector<short> block ((size_t) (4096 * channels));
    for (;;)
    {
        // Up to 4096 frames per call; a result of 0 or less ends the stream.
        const sf_count_t got = sf_readf_short (handle, block.data(), 4096);
        if (got <= 0)
            break;
        // Keeps the first channel of each frame only: with 2 channels, shorts 0, 2, 4 ... of the
        // block.
        for (sf_count_t i = 0; i < got; ++i)
            points.push_back (block[(size_t) (i * channels)]);
        // Checked after each block, so the result can exceed maxFrames (1 << 26 = 67,108,864
        // points) by less than 4096.
        if ((sf_count_t) points.size() >= maxFrames)
            break;
    }
    sf_close (handle);
    // A stream that opens but yields no frame fails.
    if (points.empty())
    {
        error = "compressed sample without frames";
        return false;
    }
    return true;
}

bool readSf2 (const uint8_t* bytes, size_t size, const std::string& source, Sf2File& file, std::string& error)
{
    // The Reader lives only for this call; error is written only when a check fails.
    Reader reader (source, error);
    return reader.read (bytes, size, file);
}

} // namespace hwimport
