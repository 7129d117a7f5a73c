#include "KGroup.h"

#include <cstring>
#include <utility>

KGroup::KGroup (std::string groupName)
    : record (defaultRecord()), name (std::move (groupName))
{
}

KGroupRecord KGroup::defaultRecord()
{
    KGroupRecord r;
    std::memset (&r, 0, sizeof (r));
    r.triggerController = 1;
    r.attackScale = 1.0f;
    r.decayScale = 1.0f;
    r.sustainScale = 1.0f;
    r.releaseScale = 1.0f;
    r.keyHigh = 127;
    r.velocityHigh = 127;
    return r;
}
