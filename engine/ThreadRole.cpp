/*
 * In debug builds only, reports a failed thread check on stderr, naming the operation, the
 * caller's role and each role the mask allows, then aborts.
 */
#include "ThreadRole.h"

#ifndef NDEBUG
#include <cstdio>
#include <cstdlib>

namespace kse::detail
{
namespace
{
    const char* roleName (unsigned role)
    {
        switch ((ThreadRole) role)
        {
            case ThreadRole::audio: return "audio";
            case ThreadRole::message: return "message";
            case ThreadRole::loader: return "loader";
            case ThreadRole::engine: return "engine";
            case ThreadRole::unknown: break;
        }
        return "unknown";
    }
} // namespace

void wrongThread (const char* operation, unsigned allowed, unsigned role)
{
    std::fprintf (stderr, "%s called on the %s thread; its thread mark allows:", operation, roleName (role));
    // Tests each one-bit role from audio up to engine; a mask of 6 prints " message loader".
    for (unsigned bit = 1; bit <= (unsigned) ThreadRole::engine; bit <<= 1)
        if ((allowed & bit) != 0)
            std::fprintf (stderr, " %s", roleName (bit));
    std::fprintf (stderr, "\n");
    std::fflush (stderr);
    std::abort();
}
} // namespace kse::detail
#endif
