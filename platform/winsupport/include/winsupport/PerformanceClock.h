// Time on the performance counter, and waits that end at a deadline on it:
// never before the deadline, and as close after it as the platform allows.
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

// Returns once PerformanceNow() has reached `deadline`. Sleep ends up to a
// fraction of a millisecond late, so it sleeps only while more than a
// millisecond is left, and spins on the counter for the rest.
inline void WaitUntil(std::chrono::nanoseconds deadline) noexcept
{
    using namespace std::chrono;
    constexpr nanoseconds kSpinMargin = milliseconds(1);
    for (;;) {
        const nanoseconds left = deadline - PerformanceNow();
        if (left <= nanoseconds::zero()) {
            return;
        }
        const auto sleepMs = duration_cast<milliseconds>(left - kSpinMargin).count();
        if (sleepMs > 0) {
            ::Sleep(static_cast<DWORD>(sleepMs));
        } else {
            YieldProcessor();
        }
    }
}

} // namespace winsupport
