// The host's threads, waits and virtual clock, without kernel names. Every
// thread that runs driver code is a participant; the clock moves only when
// every participant waits, and then jumps to the earliest deadline.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "winsupport/SlimLock.h"

namespace kernelhost::core {

// Virtual time in units of 100 ns since the host started.
using Ticks = std::int64_t;
inline constexpr Ticks kTicksPerSecond = 10'000'000;
inline constexpr Ticks kTicksPerMillisecond = 10'000;

// Which of several deadlines due at one instant wakes first: the timer
// thread (device timers, so a completion lands before a time-out) or the
// other waiters (so a time-out is seen before the completion).
enum class TieOrder { TimersFirst, WaitsFirst };

class Scheduler {
public:
    Scheduler();
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // The lock over every dispatcher object's state and every waiter.
    using Lock = std::unique_lock<winsupport::SlimMutex>;
    winsupport::SlimMutex& Mutex() noexcept { return mutex_; }

    // The calling thread runs driver code until the matching Leave.
    void Enter();
    void Leave();
    static bool IsParticipant() noexcept;

    // Waits (lock held) until tryTake answers true or the deadline passes.
    // tryTake runs under the lock and may take what it waits for (an
    // auto-reset event). A thread that is no participant counts as one while
    // it waits. timerThread marks the timer thread for the tie order.
    bool Wait(Lock& lock, std::function<bool()> tryTake, std::optional<Ticks> deadline,
              bool timerThread = false);
    // Re-checks every waiter after a state change (lock held).
    void Changed();

    Ticks Now() const;
    // The clock, for a caller that holds the lock.
    Ticks NowLocked() const noexcept { return now_; }
    void Advance(Ticks by);
    void SetTieOrder(TieOrder order);

    // A participant thread, counted from before it starts until it ends.
    void StartThread(std::function<void()> body);
    // Waits for every thread started here (none may be blocked for good).
    void JoinThreads();

private:
    struct Waiter {
        std::function<bool()> tryTake;
        std::optional<Ticks> deadline;
        bool timerThread = false;
        bool done = false;
        bool timedOut = false;
        winsupport::SlimConditionVariable wake;
    };

    void MaybeAdvance();
    bool AllWaiting() const;

    mutable winsupport::SlimMutex mutex_;
    Ticks now_ = 0;
    int participants_ = 0;
    std::list<Waiter*> waiters_;
    TieOrder tieOrder_ = TieOrder::TimersFirst;
    struct HostThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex threadsMutex_;
    std::list<HostThread> threads_;
};

// Enter/Leave for a scope.
class ParticipantScope {
public:
    explicit ParticipantScope(Scheduler& scheduler) : scheduler_(scheduler) { scheduler_.Enter(); }
    ~ParticipantScope() { scheduler_.Leave(); }
    ParticipantScope(const ParticipantScope&) = delete;
    ParticipantScope& operator=(const ParticipantScope&) = delete;

private:
    Scheduler& scheduler_;
};

} // namespace kernelhost::core
