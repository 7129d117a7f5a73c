// Fuzz target: an instrument file with external samples together with its WAV file.
// The input is the instrument, the separator below, then the WAV; the WAV is written
// next to the instrument as "s.wav", which the seeds' zones name (the fuzzer may
// rename them). Without a separator the whole input is the instrument.
#include "KseReader.h"
#include "FuzzCommon.h"

#include <algorithm>
#include <cstring>

namespace
{
constexpr char separator[] = "\n--HW-WAV--\n";
constexpr size_t separatorBytes = sizeof (separator) - 1;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const uint8_t* end = data + size;
    const uint8_t* split = std::search (data, end, separator, separator + separatorBytes);
    const std::string path = fuzz::writeInput ("input.kse", data, (size_t) (split - data));
    const uint8_t* wav = split == end ? end : split + separatorBytes;
    fuzz::writeInput ("s.wav", wav, (size_t) (end - wav));

    std::string text;
    kse::KseReader::peekHeader (path, text, true);

    fuzz::loadAndExercise (path);
    return 0;
}
