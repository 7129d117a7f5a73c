#pragma once
// Portable stand-ins for the operating-system services the engine uses: a counting
// semaphore with a maximum count, a steady millisecond clock, the streaming thread's
// priority, the process's limit of open files, and the path of the module this code
// was loaded from.
//
// Thread notes: every function here is safe from any thread.

#include <atomic>
#include <cstdint>
#include <semaphore.h>
#include <string>

namespace kse
{
// A counting semaphore whose count never exceeds `maximum`: a release that would
// go beyond it is dropped, so a burst of wake-ups costs at most `maximum` passes.
//
// release() is called by streaming voices on the audio thread, so it takes no lock:
// the count is kept in an atomic (which enforces the maximum) in front of a POSIX
// semaphore (which does the waiting). sem_post only enters the kernel when a thread
// is asleep on the semaphore. The atomic count is never below the POSIX one, so the
// POSIX count never exceeds the maximum either.
class KSemaphore
{
public:
    KSemaphore (int initialCount, int maximum);
    ~KSemaphore();
    KSemaphore (const KSemaphore&) = delete;
    KSemaphore& operator= (const KSemaphore&) = delete;

    // Adds one to the count unless it is at the maximum; returns false when dropped.
    // Never blocks.
    bool release();
    // Waits without time-out until the count is above zero, then takes one.
    void acquire();
    // Takes one if the count is above zero; never waits.
    bool tryAcquire();
    // The count (releases not yet taken).
    int count() const;

private:
    sem_t handle;
    std::atomic<int> value;
    const int maximum;
};

// Milliseconds from a steady clock; used for note-on times and file access times.
double tickMs();

// Gives the calling thread the lowest real-time priority (SCHED_FIFO 1): above every
// ordinary thread, so that compilers or a busy desktop cannot hold it off for longer
// than a stream half lasts, and below the audio threads of hosts and sound servers.
// Where the system refuses (no real-time rights), the thread keeps its priority.
// Returns whether the priority was taken.
bool takeStreamingPriority();

// Raises the soft limit of open file descriptors to at least `wanted`, as far as the
// hard limit allows. Returns the soft limit in force afterwards.
long raiseOpenFilesLimit (long wanted);

// Full path of the shared object (or executable) that contains this code.
std::string ownModulePath();
} // namespace kse
