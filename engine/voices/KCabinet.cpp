/*
 * Copies the built-in response and splits it into 64-tap head and 512-tap tail partitions.
 */
#include "KCabinet.h"

#include "KCabinetImpulse.h"

KCabinet::KCabinet()
    : impulse (kCabinetImpulse, kCabinetImpulse + kCabinetImpulseLength)
{
    KSE_EXPECT_THREAD (kse::threads::message);
    convolver.setup (headSize, tailSize, impulse.data(), (int) impulse.size());
}
