#include "KCabinet.h"

#include "KCabinetImpulse.h"

KCabinet::KCabinet()
    : impulse (kCabinetImpulse, kCabinetImpulse + kCabinetImpulseLength)
{
    convolver.setup (blockSize, impulse.data(), (int) impulse.size());
}
