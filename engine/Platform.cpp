#include "Platform.h"

#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/resource.h>

namespace kse
{
KSemaphore::KSemaphore (int initialCount, int maximumCount)
    : value (initialCount), maximum (maximumCount)
{
}

bool KSemaphore::release()
{
    {
        std::lock_guard<std::mutex> lock (mutex);
        if (value >= maximum)
            return false;
        ++value;
    }
    available.notify_one();
    return true;
}

void KSemaphore::acquire()
{
    std::unique_lock<std::mutex> lock (mutex);
    available.wait (lock, [this] { return value > 0; });
    --value;
}

bool KSemaphore::tryAcquire()
{
    std::lock_guard<std::mutex> lock (mutex);
    if (value <= 0)
        return false;
    --value;
    return true;
}

int KSemaphore::count() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return value;
}

double tickMs()
{
    using namespace std::chrono;
    return duration<double, std::milli> (steady_clock::now().time_since_epoch()).count();
}

long raiseOpenFilesLimit (long wanted)
{
    rlimit limit {};
    if (getrlimit (RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur != RLIM_INFINITY && (long) limit.rlim_cur < wanted)
    {
        rlim_t target = (rlim_t) wanted;
        if (limit.rlim_max != RLIM_INFINITY && target > limit.rlim_max)
            target = limit.rlim_max;
        limit.rlim_cur = target;
        setrlimit (RLIMIT_NOFILE, &limit);
        getrlimit (RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? wanted : (long) limit.rlim_cur;
}

std::string ownModulePath()
{
    Dl_info info {};
    if (dladdr (reinterpret_cast<const void*> (&ownModulePath), &info) == 0 || info.dli_fname == nullptr)
        return {};
    // The loader may report the name as it was asked for; make it absolute.
    if (char* resolved = realpath (info.dli_fname, nullptr))
    {
        std::string path (resolved);
        free (resolved);
        return path;
    }
    return info.dli_fname;
}
} // namespace kse
