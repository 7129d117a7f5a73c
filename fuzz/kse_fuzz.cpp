// Fuzz target: an instrument file as a whole (embedded samples, or external samples
// that are missing). Reads the header as the library browser does, loads the file with
// a delegate that finds no missing sample, and reads every zone that loaded.
#include "KseReader.h"
#include "FuzzCommon.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeInput ("input.kse", data, size);

    std::string text;
    kse::KseReader::peekHeader (path, text, false);
    kse::KseReader::peekHeader (path, text, true);

    fuzz::loadAndExercise (path);
    return 0;
}
