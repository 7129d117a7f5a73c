/*
 * Wraps the POSIX services the engine uses: a counting semaphore capped at a maximum, a steady
 * millisecond clock, real-time scheduling, the open-files limit and the containing module's path.
 * Only the semaphore keeps state. Its atomic count decides whether a release is accepted, and the
 * POSIX semaphore does the waiting; the count is raised before each post and lowered after each
 * successful take.
 */
#include "Platform.h"

#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

namespace kse
{
KSemaphore::KSemaphore (int initialCount, int maximumCount)
    : value (initialCount < 0 ? 0 : (initialCount > maximumCount ? maximumCount : initialCount)),
      maximum (maximumCount)
{
    sem_init (&handle, 0, (unsigned int) value.load());
}

KSemaphore::~KSemaphore()
{
    sem_destroy (&handle);
}

bool KSemaphore::release()
{
    int current = value.load (std::memory_order_relaxed);
    do
    {
        // When the race is lost, compare_exchange_weak reloads current and the cap is checked
        // again, so with maximum 2 and count 2 nothing is posted.
        if (current >= maximum)
            return false;
    } while (! value.compare_exchange_weak (current, current + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
    sem_post (&handle);
    return true;
}

void KSemaphore::acquire()
{
    while (sem_wait (&handle) != 0)
    {
        // Interrupted by a signal: wait again.
    }
    value.fetch_sub (1, std::memory_order_acq_rel);
}

bool KSemaphore::tryAcquire()
{
    if (sem_trywait (&handle) != 0)
        return false;
    value.fetch_sub (1, std::memory_order_acq_rel);
    return true;
}

int KSemaphore::count() const
{
    return value.load (std::memory_order_acquire);
}

double tickMs()
{
    using namespace std::chrono;
    return duration<double, std::milli> (steady_clock::now().time_since_epoch()).count();
}

bool takeStreamingPriority()
{
    sched_param parameters {};
    parameters.sched_priority = sched_get_priority_min (SCHED_FIFO);
    // sched_get_priority_min returns -1 on failure, and the request is then skipped.
    return parameters.sched_priority >= 0 && pthread_setschedparam (pthread_self(), SCHED_FIFO, &parameters) == 0;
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
        // The result of setrlimit is ignored; reading the limit back gives what is actually in
        // force, so asking for 4096 under a hard limit of 2048 returns 2048.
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
        // realpath given nullptr returns malloc'd memory, which is freed once it has been copied.
        free (resolved);
        return path;
    }
    return info.dli_fname;
}
} // namespace kse
