// Fuzz target: a WAV file. Opens it directly as a sample source and reads it in both
// sample types, then opens it as a zone's sample in each of the four storage modes
// (memory or streaming, 16-bit or float) and reads the zone as playback does.
#include "FuzzCommon.h"

namespace
{
void readSource (KWaveFile& source)
{
    if (! source.isOpen())
        return;
    std::vector<int16_t> ints (256 * 2);
    std::vector<float> floats (256 * 2);
    const int64_t frames = source.frameCount();
    const int64_t positions[] = { 0, frames / 3, frames - 1, frames, frames + 100, -5 };
    for (int64_t at : positions)
    {
        source.seek (at);
        source.readInt16 (ints.data(), 256);
        source.seek (at);
        source.readFloat (floats.data(), 256);
    }
    source.close();
    source.reopen();
    source.seek (0);
    int64_t total = 0;
    for (int64_t got = 1; got > 0 && total <= frames;)
        total += got = source.readFloat (floats.data(), 256);
}

void openAsZone (const std::string& path, bool streaming, bool sixteenBit)
{
    KInstrument& instrument = fuzz::freshInstrument(); // only the settings below reach a zone
    instrument.record.diskStreaming = streaming ? 1 : 0;
    instrument.record.sixteenBit = sixteenBit ? 1 : 0;
    instrument.record.preloadFrames = 512;
    KZone zone (instrument);
    if (! zone.openSound (path, nullptr, 0, streaming))
        return;
    // The points a stored record may hold, past and inside the sample.
    zone.record.sampleEnd = ~0ull;
    zone.record.loopStart = zone.record.loopStart + 3;
    zone.record.loopMode = KLoopMode::Loop;
    zone.record.loopCrossfade = 1;
    zone.clampPoints();
    if (! streaming)
        zone.loadWholeSample();
    std::lock_guard<std::mutex> lock (instrument.instrumentLock);
    fuzz::exerciseZone (zone);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeInput ("input.wav", data, size);
    {
        KWaveFile source;
        if (source.open (path, nullptr, 0))
            readSource (source);
    }
    for (int mode = 0; mode < 4; ++mode)
        openAsZone (path, (mode & 1) != 0, (mode & 2) != 0);
    return 0;
}
