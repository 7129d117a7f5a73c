/*
 * Reads the sections of a .kse instrument file in the order the caller walks them, each method
 * starting where the one before stopped on the shared KFile. Each count is checked against the
 * bytes still in the file, using the smallest size one counted item can take, before anything is
 * sized, skipped or looped over. Strings are read byte by byte up to a limit. Embedded sample
 * blocks are found through blockPositions, which maps each stored path to the position of the
 * block first seen for it, so later zones naming that path reuse it.
 */
#include "KseReader.h"

#include <algorithm>
#include <cstring>

namespace kse
{

namespace
{
// Smallest possible sections, to bound counts by the bytes that follow them.
constexpr int64_t minimumGroupBytes = 1 + (int64_t) sizeof (KGroupRecord) + 4; // name NUL, record, zone count
constexpr int64_t minimumZoneBytes = 1 + (int64_t) sizeof (KZoneRecord);       // path NUL, record

bool hasDriveLetter (const std::string& path)
{
    return path.size() >= 2 && path[1] == ':';
}

// Reads a count; a file that ends here gives 0.
int32_t readCount (KFile& file)
{
    // A failed read leaves the 0, because a short readExact copies nothing.
    int32_t count = 0;
    file.readValue (count);
    return count;
}

bool countFits (int32_t count, int64_t bytesEach, const KFile& file)
{
    // Dividing the bytes left, instead of multiplying the count, keeps the test free of overflow.
    // Example: a count of 3 at 10 bytes each with 25 bytes left gives 25 / 10 = 2, so it does not
    // fit. A negative count never fits.
    return count >= 0 && (int64_t) count <= file.remaining() / bytesEach;
}
} // namespace

std::optional<std::string> KseReader::readString (KFile& file, size_t limit)
{
    std::string text;
    // The limit includes the NUL. With a limit of 4, "abc" followed by a NUL returns "abc", while
    // four bytes with no NUL return none.
    for (size_t read = 0; read < limit; ++read)
    {
        const int c = file.readByte();
        // EOF ends the string like a NUL does and yields the bytes read so far.
        if (c == 0 || c == EOF)
            return text;
        text.push_back ((char) c);
    }
    return std::nullopt;
}

KseReader::Result KseReader::readHeader (Header& header, KInstrumentRecord& record)
{
    char magic[4];
    if (! file.readExact (magic, 4) || std::memcmp (magic, "KSE ", 4) != 0)
        return Result::NotAnInstrument;
    file.readValue (header.version);
    if (header.version < 200)
        return Result::NotAnInstrument;

    // Starting at 1 makes a file that ends before the flag read as embedded.
    uint8_t embeddedFlag = 1;
    file.readValue (embeddedFlag);
    header.embedded = embeddedFlag != 0;

    auto text = readString (file, stringLimit);
    if (! text)
        return Result::Malformed;
    header.name = std::move (*text);
    if (! (text = readString (file, stringLimit)))
        return Result::Malformed;
    header.vendor = std::move (*text);
    // The record is read into a local copy so the caller's record changes only when the whole
    // record arrived.
    KInstrumentRecord stored;
    if (file.readValue (stored))
        record = stored;
    if (! (text = readString (file, stringLimit)))
        return Result::Malformed;
    header.extraText = std::move (*text);

    const int32_t pictureBytes = readCount (file);
    if (! countFits (pictureBytes, 1, file))
        return Result::Malformed;
    // The buffer is sized only after countFits, so a huge stored size cannot allocate more than
    // the file's length.
    header.picture.assign ((size_t) pictureBytes, 0);
    if (pictureBytes > 0)
        file.readExact (header.picture.data(), (size_t) pictureBytes);
    if (! (text = readString (file, layoutLimit)))
        return Result::Malformed;
    header.layoutXml = std::move (*text);

    // Each ignored string takes at least its NUL, hence 1 byte each in the check. Their text is
    // read and thrown away.
    const int32_t ignoredStrings = readCount (file);
    if (! countFits (ignoredStrings, 1, file))
        return Result::Malformed;
    for (int32_t i = 0; i < ignoredStrings; ++i)
        if (! readString (file, stringLimit))
            return Result::Malformed;
    return Result::Read;
}

KseReader::Result KseReader::readGroupCount (int32_t& groups)
{
    groups = readCount (file);
    return countFits (groups, minimumGroupBytes, file) ? Result::Read : Result::Malformed;
}

KseReader::Result KseReader::readGroupHead (std::string& name, KGroupRecord& record, int32_t& zones)
{
    auto text = readString (file, stringLimit);
    if (! text)
        return Result::Malformed;
    name = std::move (*text);
    KGroupRecord stored;
    if (file.readValue (stored))
        record = stored;
    zones = readCount (file);
    return countFits (zones, minimumZoneBytes, file) ? Result::Read : Result::Malformed;
}

KseReader::Result KseReader::readZonePath (std::string& storedPath)
{
    auto text = readString (file, stringLimit);
    if (! text)
        return Result::Malformed;
    storedPath = std::move (*text);
    return Result::Read;
}

KseReader::Result KseReader::locateSampleBlock (const std::string& storedPath, bool sixteenBit, SampleBlock& block)
{
    const int64_t sampleBytes = sixteenBit ? 2 : 4;
    const int64_t here = file.position();
    block.position = here;
    block.recordPosition = here;
    // For a path already seen, no block is read here. The file position is already the zone
    // record's, so recordPosition stays at here.
    const auto known = blockPositions.find (storedPath);
    if (known != blockPositions.end())
        block.position = known->second;
    else
    {
        // The block's size follows from its header and the instrument's sample
        // format; it must lie inside the file.
        uint8_t header[sampleBlockHeaderBytes];
        if (! file.readExact (header, sizeof (header)))
            return Result::Malformed;
        int32_t channels;
        int64_t frames;
        // The offsets follow the block header layout: channels at byte 8 and frames at byte 16.
        std::memcpy (&channels, header + 8, 4);
        std::memcpy (&frames, header + 16, 8);
        const int64_t room = file.remaining();
        // Dividing avoids overflow of frames times channels times bytes. Example: stereo 16-bit
        // with 4000 bytes after the header allows at most 4000 / (2 * 2) = 1000 frames.
        if (channels < 1 || channels > 2 || frames < 0 || frames > room / (channels * sampleBytes))
            return Result::Malformed;
        blockPositions.emplace (storedPath, here);
        // The zone's record follows the block's samples.
        block.recordPosition = here + sampleBlockHeaderBytes + frames * channels * sampleBytes;
    }
    // A block whose own format differs from the instrument's cannot be read as the
    // instrument's samples.
    int32_t blockFormat = 0;
    // For a known path this seeks back to the earlier block's header. The seek to recordPosition
    // afterwards leaves readZoneRecord at the right place.
    file.seek (block.position);
    file.readValue (blockFormat);
    block.matchesFormat = blockFormat == sampleBytes;
    file.seek (block.recordPosition);
    return Result::Read;
}

int64_t KseReader::readZoneRecord (KZoneRecord& record)
{
    KZoneRecord stored;
    if (file.readValue (stored))
        record = stored;
    return file.position();
}

void KseReader::skipZoneRecord()
{
    file.skip ((int64_t) sizeof (KZoneRecord));
}

// Example: stored "..\snd\a.wav" for "/lib/inst/x.kse" becomes "../snd/a.wav"; one climb leaves
// "snd/a.wav", the folder "/lib/inst" climbs to "/lib", and the result is "/lib/snd/a.wav".
std::string KseReader::resolveSamplePath (const std::string& storedPath, const std::string& instrumentPath)
{
    // A drive letter means a path of another system: it stays as it is (and will not
    // open here, so the missing-sample path takes over).
    if (storedPath.empty() || hasDriveLetter (storedPath))
        return storedPath;
    std::string relative = storedPath;
    std::replace (relative.begin(), relative.end(), '\\', '/');
    if (instrumentPath.starts_with (".") || relative.starts_with ("/"))
        return relative;

    // Each "../" climbs one folder; what follows the last one is the rest of the path.
    int climbs = 0;
    size_t after = 0;
    // Every "../" found anywhere in the path counts as a climb, and everything up to the end of
    // the last one is dropped.
    for (size_t found = relative.find ("../"); found != std::string::npos; found = relative.find ("../", after))
    {
        ++climbs;
        after = found + 3;
    }
    if (climbs > 0)
        relative = relative.substr (after);

    const auto lastSeparator = instrumentPath.rfind ('/');
    std::string folder = lastSeparator == std::string::npos ? instrumentPath : instrumentPath.substr (0, lastSeparator);
    for (int i = 0; i < climbs; ++i)
    {
        const auto separator = folder.rfind ('/');
        // A folder with no separator left stops the climbing. For "/x.kse" the folder is "", so
        // the result is "/" followed by the rest.
        if (separator == std::string::npos)
            break;
        folder.resize (separator);
    }
    return folder + "/" + relative;
}

int32_t KseReader::peekHeader (const std::string& path, std::string& text, bool vendorWanted)
{
    // The file is opened only for this peek and closes when the function returns.
    auto file = KFile::open (path);
    char magic[4];
    if (file == nullptr || ! file->readExact (magic, 4) || std::memcmp (magic, "KSE ", 4) != 0)
        return 0;
    int32_t version = 0;
    uint8_t embedded = 1;
    file->readValue (version);
    file->readValue (embedded);
    const auto name = readString (*file, stringLimit);
    // The vendor is read only after the name was read.
    const auto vendor = name ? readString (*file, stringLimit) : std::nullopt;
    if (! name || ! vendor)
        return 0;
    // The record is zeroed first, so a file that ends inside it gives a theme colour of 0.
    KInstrumentRecord header {};
    file->readValue (header);
    text = vendorWanted ? *vendor : *name;
    return (int32_t) header.themeColour;
}

} // namespace kse
