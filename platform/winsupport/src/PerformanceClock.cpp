// The sleep of the deadline waits: a high-resolution waitable timer where the
// system has one (a plain timer or Sleep ends on the system's timer tick,
// up to 15.6 ms late on Windows), else Sleep.
#include "winsupport/PerformanceClock.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "winsupport/SlimLock.h"
#include "winsupport/UniqueHandle.h"

namespace winsupport {
namespace {

// The flag's value as the platform defines it; older headers lack the name.
constexpr DWORD kHighResolutionTimer = 0x00000002;

using Timer = UniqueHandle<KernelHandleTraits>;

// Timers not in use, so that a wait costs no timer creation; as many as
// threads ever waited at once. They live as long as the process.
class TimerPool {
public:
    // A timer for one wait, or none when the system has no high-resolution
    // timer.
    Timer Take() noexcept
    {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                Timer timer = std::move(free_.back());
                free_.pop_back();
                return timer;
            }
        }
        return Timer(::CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer,
                                              TIMER_ALL_ACCESS));
    }

    void Give(Timer timer) noexcept
    {
        std::lock_guard lock(mutex_);
        try {
            free_.push_back(std::move(timer));
        } catch (...) {
            // Out of memory: the timer is closed instead of kept.
        }
    }

private:
    SlimMutex mutex_;
    std::vector<Timer> free_;
};

TimerPool& Pool() noexcept
{
    static TimerPool pool;
    return pool;
}

// Whether the system has high-resolution timers; asked once.
bool HighResolutionTimers() noexcept
{
    static const bool available = [] {
        Timer timer = Pool().Take();
        const bool made = static_cast<bool>(timer);
        if (made) {
            Pool().Give(std::move(timer));
        }
        return made;
    }();
    return available;
}

// Sleeps on a high-resolution timer; false when none could be had.
bool SleepOnTimer(std::chrono::nanoseconds length) noexcept
{
    Timer timer = Pool().Take();
    if (!timer) {
        return false;
    }
    LARGE_INTEGER due{};
    due.QuadPart = -std::max<LONGLONG>(1, length.count() / 100); // relative, in 100 ns
    const bool waited = ::SetWaitableTimer(timer.Get(), &due, 0, nullptr, nullptr, FALSE) &&
                        ::WaitForSingleObject(timer.Get(), INFINITE) == WAIT_OBJECT_0;
    Pool().Give(std::move(timer));
    return waited;
}

// Whether the timer wakes a sleep of a fraction of a millisecond at the next
// whole one: three sleeps of 1.4 ms that all wake 0.45 ms late or more.
bool TimerRoundsToMilliseconds() noexcept
{
    using namespace std::chrono;
    for (int i = 0; i < 3; ++i) {
        const nanoseconds start = PerformanceNow();
        if (!SleepOnTimer(microseconds(1400)) ||
            PerformanceNow() - start < microseconds(1400 + 450)) {
            return false;
        }
    }
    return true;
}

} // namespace

SpinTail& WaitSpinTail() noexcept
{
    using namespace std::chrono;
    static SpinTail tail = !HighResolutionTimers() ? SpinTail(milliseconds(1), milliseconds(1))
                           : TimerRoundsToMilliseconds()
                               ? SpinTail(microseconds(100), microseconds(700), milliseconds(1))
                               : SpinTail(microseconds(100), microseconds(700));
    return tail;
}

void SleepFor(std::chrono::nanoseconds length) noexcept
{
    if (HighResolutionTimers() && SleepOnTimer(length)) {
        return;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(length).count();
    ::Sleep(ms > 0 ? static_cast<DWORD>(ms) : 0);
}

} // namespace winsupport
