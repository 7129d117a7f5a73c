#pragma once
// Portable stand-ins for the operating-system services the engine uses: a counting
// semaphore with a maximum count, a steady millisecond clock, the process's limit of
// open files, and the path of the module this code was loaded from.
//
// Thread notes: every function here is safe from any thread.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace kse
{
// A counting semaphore whose count never exceeds `maximum`: a release that would
// go beyond it is dropped, so a burst of wake-ups costs at most `maximum` passes.
class KSemaphore
{
public:
    KSemaphore (int initialCount, int maximum);

    // Adds one to the count unless it is at the maximum; returns false when dropped.
    bool release();
    // Waits without time-out until the count is above zero, then takes one.
    void acquire();
    // Takes one if the count is above zero; never waits.
    bool tryAcquire();
    int count() const;

private:
    mutable std::mutex mutex;
    std::condition_variable available;
    int value;
    const int maximum;
};

// Milliseconds from a steady clock; used for note-on times and file access times.
double tickMs();

// Raises the soft limit of open file descriptors to at least `wanted`, as far as the
// hard limit allows. Returns the soft limit in force afterwards.
long raiseOpenFilesLimit (long wanted);

// Full path of the shared object (or executable) that contains this code.
std::string ownModulePath();
} // namespace kse
