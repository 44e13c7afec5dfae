// Time on the performance counter, and waits that end at a deadline on it:
// never before the deadline, and as close after it as the platform allows,
// without keeping a core busy for the wait.
#pragma once

#include <algorithm>
#include <atomic>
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
// about as long as wake-ups from SleepFor have lately come late, so that a
// wait ends close after its deadline and spins little. A busy machine wakes
// sleepers later; the tail follows, within [floor, ceiling]. Shared by the
// threads that wait; its figures are plain atomics, a lost update does no harm.
class SpinTail {
public:
    // `grain`: the step a sleep's length is taken in where the platform's
    // timer rounds a due time up to its next tick (0: none): such a sleep
    // asks for whole steps and the rest of the wait is spun, since a sleep of
    // a fraction of a step would wake up to a whole step late.
    constexpr SpinTail(std::chrono::nanoseconds floor, std::chrono::nanoseconds ceiling,
                       std::chrono::nanoseconds grain = {}) noexcept
        : floor_(floor.count()), ceiling_(ceiling.count()), grain_(grain), late_(floor.count() / 2),
          spread_(floor.count() / 4)
    {
    }

    std::chrono::nanoseconds Grain() const noexcept { return grain_; }

    std::chrono::nanoseconds Length() const noexcept
    {
        const long long length = late_.load(std::memory_order_relaxed) +
                                 2 * spread_.load(std::memory_order_relaxed);
        return std::chrono::nanoseconds(std::clamp(length, floor_, ceiling_));
    }

    // A sleep ended `late` after the time it was asked to end at.
    void Woke(std::chrono::nanoseconds late) noexcept
    {
        // Moving averages of the lateness and of its spread, as round-trip
        // estimators keep them (weights 1/8 and 1/4). A wake-up later than
        // the ceiling (the thread was not scheduled) counts as the ceiling:
        // one such must not make every following wait spin.
        const long long sample = std::clamp<long long>(late.count(), 0, ceiling_);
        const long long average = late_.load(std::memory_order_relaxed);
        const long long spread = spread_.load(std::memory_order_relaxed);
        const long long error = sample - average;
        late_.store(average + error / 8, std::memory_order_relaxed);
        spread_.store(spread + ((error < 0 ? -error : error) - spread) / 4,
                      std::memory_order_relaxed);
    }

private:
    long long floor_;
    long long ceiling_;
    std::chrono::nanoseconds grain_;
    std::atomic<long long> late_;
    std::atomic<long long> spread_;
};

// The tail of the waits of WaitUntil: from 100 us up to 700 us on a
// high-resolution timer, so that a busy poll's 1 ms wait always sleeps a
// part, whose lateness keeps the tail current; the old millisecond on Sleep.
// Where the timer proves to round due times up to whole milliseconds (Wine's
// does: a 4.3 ms sleep wakes after about 5.2 ms), sleeps take whole
// milliseconds.
SpinTail& WaitSpinTail() noexcept;

// The wait of WaitUntil on a clock, a sleep and a tail of the caller's:
// sleeps while more than the tail is left, then spins on `now` to the
// deadline; each sleep's lateness goes to the tail.
template <typename Now, typename Sleep>
void WaitUntilOn(std::chrono::nanoseconds deadline, Now&& now, Sleep&& sleepFor, SpinTail& tail)
{
    const std::chrono::nanoseconds grain = tail.Grain();
    bool slept = false;
    std::chrono::nanoseconds current = now();
    while (current < deadline) {
        const std::chrono::nanoseconds left = deadline - current;
        const std::chrono::nanoseconds margin = tail.Length();
        std::chrono::nanoseconds length = left > margin ? left - margin : std::chrono::nanoseconds{};
        if (grain > std::chrono::nanoseconds::zero()) {
            // Whole steps; what is left after them is spun. A wait shorter
            // than a step (a busy poll's) still sleeps its fraction once.
            length = length >= grain ? length - length % grain
                     : slept         ? std::chrono::nanoseconds{}
                                     : length;
        }
        if (length > std::chrono::nanoseconds::zero()) {
            const std::chrono::nanoseconds wake = current + length;
            sleepFor(length);
            slept = true;
            current = now();
            tail.Woke(current - wake);
        } else {
            YieldProcessor();
            current = now();
        }
    }
}

// Returns once PerformanceNow() has reached `deadline`.
inline void WaitUntil(std::chrono::nanoseconds deadline) noexcept
{
    WaitUntilOn(deadline, PerformanceNow, SleepFor, WaitSpinTail());
}

} // namespace winsupport
