// Time on the performance counter, and waits that end at a deadline on it:
// never before the deadline, and as close after it as the platform allows,
// without keeping a core busy for the wait.
#pragma once

#include <chrono>

#include <windows.h>

namespace winsupport {

// Time on the performance counter, from an arbitrary start.
inline std::chrono::nanoseconds PerformanceNow() noexcept
{
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f{};
        ::QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER counter{};
    ::QueryPerformanceCounter(&counter);
    // In two parts, so that the product cannot overflow.
    const LONGLONG seconds = counter.QuadPart / frequency;
    const LONGLONG rest = counter.QuadPart % frequency;
    return std::chrono::seconds(seconds) +
           std::chrono::nanoseconds(rest * 1'000'000'000 / frequency);
}

// Sleeps the calling thread for about `length`, never much less: on a
// high-resolution waitable timer where the system has one, else on Sleep
// (whole milliseconds, rounded down).
void SleepFor(std::chrono::nanoseconds length) noexcept;

// How long before a deadline a wait stops sleeping and spins on the counter:
// about what a wake-up is late on the sleep that SleepFor uses (a fraction
// of a millisecond on a high-resolution timer, the old millisecond on Sleep).
std::chrono::nanoseconds WaitSpinTail() noexcept;

// The wait of WaitUntil on a clock and a sleep of the caller's: sleeps while
// more than `spinTail` is left, then spins on `now` to the deadline.
template <typename Now, typename Sleep>
void WaitUntilOn(std::chrono::nanoseconds deadline, Now&& now, Sleep&& sleepFor,
                 std::chrono::nanoseconds spinTail)
{
    for (;;) {
        const std::chrono::nanoseconds left = deadline - now();
        if (left <= std::chrono::nanoseconds::zero()) {
            return;
        }
        if (left > spinTail) {
            sleepFor(left - spinTail);
        } else {
            YieldProcessor();
        }
    }
}

// Returns once PerformanceNow() has reached `deadline`.
inline void WaitUntil(std::chrono::nanoseconds deadline) noexcept
{
    WaitUntilOn(deadline, PerformanceNow, SleepFor, WaitSpinTail());
}

} // namespace winsupport
