// The main function of every GoogleTest program, with the check that keeps the
// `threads` label honest.
//
// The build labels every test `threads` (scripts/test.sh runs that label under
// ThreadSanitizer) except those of the suites a program lists as single-threaded
// (hw_discover_tests in cmake/Tests.cmake). ctest runs each test with the argument
// --hw-expect-thread-label and tells it which it is through HW_TEST_THREADS, "yes" or
// "no". This check fails
//   - a test run with that argument but without HW_TEST_THREADS: one that the
//     labelling did not reach; in every build;
//   - a test marked "no" that ran beside a second thread of this process (one started
//     during the test, or alive when it began or ended), in builds without
//     sanitizers: there this program counts the threads started by wrapping
//     pthread_create (the sanitizers wrap it themselves, and their runtimes may keep
//     threads of their own). The main build runs every test, so a single-threaded
//     suite that comes to use threads fails there until it leaves the list.
// Run by hand without the argument, nothing is checked.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

#if HW_THREAD_GUARD
#include <dlfcn.h>
#include <pthread.h>

namespace
{
std::atomic<long> threadsStarted { 0 };

// The number of threads the process has now.
long liveThreads()
{
    std::ifstream status ("/proc/self/status");
    std::string line;
    while (std::getline (status, line))
        if (line.rfind ("Threads:", 0) == 0)
            return std::strtol (line.c_str() + std::strlen ("Threads:"), nullptr, 10);
    return -1;
}
} // namespace

// Every thread of the process starts here: std::thread (from libstdc++, through the
// dynamic symbol this program exports), JUCE's threads and the engine thread.
int pthread_create (pthread_t* thread, const pthread_attr_t* attributes, void* (*start) (void*), void* argument) noexcept
{
    using Create = int (*) (pthread_t*, const pthread_attr_t*, void* (*) (void*), void*);
    static const auto next = reinterpret_cast<Create> (dlsym (RTLD_NEXT, "pthread_create"));
    threadsStarted.fetch_add (1, std::memory_order_relaxed);
    return next (thread, attributes, start, argument);
}
#endif

namespace
{
class ThreadLabelCheck : public testing::EmptyTestEventListener
{
public:
    explicit ThreadLabelCheck (std::string labelIn) : label (std::move (labelIn)) {}

    void OnTestStart (const testing::TestInfo&) override
    {
#if HW_THREAD_GUARD
        startedBefore = threadsStarted.load();
        liveAtStart = liveThreads();
#endif
    }

    void OnTestEnd (const testing::TestInfo& test) override
    {
        if (label.empty())
        {
            ADD_FAILURE() << test.test_suite_name() << "." << test.name()
                          << " has no thread label: the labelling in cmake/Tests.cmake did not reach it"
                             " (gtest_discover_tests leaves names with brackets out of its list)";
            return;
        }
#if HW_THREAD_GUARD
        if (label != "no")
            return;
        const long started = threadsStarted.load() - startedBefore;
        const long liveAtEnd = liveThreads();
        if (started > 0 || liveAtStart > 1 || liveAtEnd > 1)
            ADD_FAILURE() << "suite " << test.test_suite_name() << " is listed as single-threaded, but "
                          << test.name() << " ran beside another thread (" << started << " started during it, "
                          << liveAtStart << " alive at its start, " << liveAtEnd
                          << " at its end): take the suite off SINGLE_THREADED in its CMakeLists.txt, so that"
                             " it runs under ThreadSanitizer";
#endif
    }

private:
    const std::string label;
    long startedBefore = 0;
    long liveAtStart = 0;
};
} // namespace

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    bool labelExpected = false;
    for (int i = 1; i < argc; ++i)
        labelExpected = labelExpected || std::strcmp (argv[i], "--hw-expect-thread-label") == 0;
    if (labelExpected)
    {
        const char* label = std::getenv ("HW_TEST_THREADS");
        // Ahead of the printer, so that a failure shows in the test's own result line.
        auto& listeners = testing::UnitTest::GetInstance()->listeners();
        auto* printer = listeners.Release (listeners.default_result_printer());
        listeners.Append (new ThreadLabelCheck (label != nullptr ? label : ""));
        if (printer != nullptr)
            listeners.Append (printer);
    }
    return RUN_ALL_TESTS();
}
