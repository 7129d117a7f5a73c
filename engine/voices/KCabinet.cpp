#include "KCabinet.h"

#include "KCabinetImpulse.h"

KCabinet::KCabinet()
    : impulse (kCabinetImpulse, kCabinetImpulse + kCabinetImpulseLength)
{
    convolver.setup (headSize, tailSize, impulse.data(), (int) impulse.size());
}
