#include "KVoice.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

KDSVoice::KDSVoice (int framesPerHalf, bool sixteenBit)
    : halfFrames (framesPerHalf > 0 ? framesPerHalf : 0), sixteenBitData (sixteenBit)
{
    const size_t bytesPerFrame = sixteenBit ? 2 * sizeof (int16_t) : 2 * sizeof (float);
    for (auto& half : halves)
        half = std::calloc ((size_t) halfFrames + 1, bytesPerFrame);
}

KDSVoice::~KDSVoice()
{
    for (auto* half : halves)
        std::free (half);
}
