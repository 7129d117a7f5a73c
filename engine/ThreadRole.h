#pragma once
// Debug-build checks of the thread marks on the engine's public operations ([audio],
// [message], "[audio] or [off]" ...; see the legend at the top of KInstrument.h).
//
// Every thread has a role, unknown until the code that owns the thread names it: the
// engine thread is `engine` for its whole life; the processor makes its message thread
// `message`, runs processBlock as `audio` and its loader jobs as `loader` (scoped, as
// those threads also run code that is not ours). A marked operation starts with
// KSE_EXPECT_THREAD and the roles its mark allows. The check fails (a line on stderr
// naming the operation and the role, then abort) only when the calling thread has a
// known role that the mark does not allow: a thread nobody named (a test's main
// thread, a command-line tool) may call anything, so what the checks see is exactly
// what the owners declared.
//
// The role is one byte of thread-local storage in the initial-exec model: a check is
// a load, a mask and a branch, and no thread (the host's audio thread in a plug-in
// loaded at run time included) ever allocates its storage lazily. Release builds
// (NDEBUG) compile the checks, the role and the scopes to nothing.

#include <cstdint>

namespace kse
{
// One bit per role, so that a mark's allowed roles are a mask.
enum class ThreadRole : uint8_t
{
    unknown = 0,
    audio = 1,
    message = 2,
    loader = 4,
    engine = 8,
};

// The roles each mark allows.
namespace threads
{
    inline constexpr unsigned audio = (unsigned) ThreadRole::audio;
    // [message] also allows the loading thread, which runs while processing is suspended.
    inline constexpr unsigned message = (unsigned) ThreadRole::message | (unsigned) ThreadRole::loader;
    // "[audio] or [off]", "[audio] or [message]" and "[audio] or the settings thread":
    // anything but the engine thread.
    inline constexpr unsigned audioOrOff = audio | message;
} // namespace threads

#ifndef NDEBUG
namespace detail
{
    inline thread_local uint8_t threadRole __attribute__ ((tls_model ("initial-exec"))) = 0;
    [[noreturn]] void wrongThread (const char* operation, unsigned allowed, unsigned role);
} // namespace detail

// Names the calling thread's role for the rest of its life.
inline void setThreadRole (ThreadRole role) noexcept { detail::threadRole = (uint8_t) role; }
inline ThreadRole currentThreadRole() noexcept { return (ThreadRole) detail::threadRole; }

// Names the calling thread's role until the end of the scope, then restores the one it had.
class ScopedThreadRole
{
public:
    explicit ScopedThreadRole (ThreadRole role) noexcept : previous (detail::threadRole) { detail::threadRole = (uint8_t) role; }
    ~ScopedThreadRole() { detail::threadRole = previous; }
    ScopedThreadRole (const ScopedThreadRole&) = delete;
    ScopedThreadRole& operator= (const ScopedThreadRole&) = delete;

private:
    const uint8_t previous;
};

#define KSE_EXPECT_THREAD(allowed)                            \
    ((::kse::detail::threadRole & ~(unsigned) (allowed)) == 0 \
         ? (void) 0                                           \
         : ::kse::detail::wrongThread (__PRETTY_FUNCTION__, (allowed), ::kse::detail::threadRole))
#else
inline void setThreadRole (ThreadRole) noexcept {}
inline ThreadRole currentThreadRole() noexcept { return ThreadRole::unknown; }

class ScopedThreadRole
{
public:
    explicit ScopedThreadRole (ThreadRole) noexcept {}
    ScopedThreadRole (const ScopedThreadRole&) = delete;
    ScopedThreadRole& operator= (const ScopedThreadRole&) = delete;
};

#define KSE_EXPECT_THREAD(allowed) ((void) 0)
#endif
} // namespace kse
