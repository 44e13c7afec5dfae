// The host's threads, waits and virtual clock.
#include "core/Scheduler.h"

#include <algorithm>

namespace kernelhost::core {

namespace {
// Nesting depth of Enter on this thread; only the outermost Enter and Leave change the participant
// count.
thread_local int tParticipantDepth = 0;
} // namespace

Scheduler::Scheduler() = default;

Scheduler::~Scheduler()
{
    // The threads use this object's mutex and counters until they end, so they must be gone before
    // the members are destroyed.
    JoinThreads();
}

bool Scheduler::IsParticipant() noexcept
{
    return tParticipantDepth > 0;
}

void Scheduler::Enter()
{
    if (tParticipantDepth++ > 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    ++participants_;
}

void Scheduler::Leave()
{
    if (--tParticipantDepth > 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    --participants_;
    // With this thread gone, those left may all be waiting, and no other event would move the
    // clock for them.
    MaybeAdvance();
}

// Called with the scheduler's lock held. tryTake both tests and takes, and may later run on
// another thread inside Changed. The deadline is an absolute time; one not after now_ makes this a
// single try. Answers false only on a timeout.
bool Scheduler::Wait(Lock& lock, std::function<bool()> tryTake,
                     std::optional<Ticks> deadline, bool timerThread)
{
    if (tryTake()) {
        return true;
    }
    if (deadline && *deadline <= now_) {
        return false;
    }
    // A thread that never entered counts as a participant for the length of its wait, since
    // AllWaiting compares waiters with participants.
    const bool visitor = tParticipantDepth == 0;
    if (visitor) {
        ++participants_;
    }
    Waiter waiter;
    waiter.tryTake = std::move(tryTake);
    waiter.deadline = deadline;
    waiter.timerThread = timerThread;
    waiters_.push_back(&waiter);
    // May finish this very waiter before it sleeps; the wait's predicate sees done, so the early
    // notification is not lost.
    MaybeAdvance();
    waiter.wake.wait(lock, [&] { return waiter.done; });
    waiters_.remove(&waiter);
    if (visitor) {
        --participants_;
        MaybeAdvance();
    }
    return !waiter.timedOut;
}

// The caller holds the lock. Waiters are tried in order of arrival, so what one takes is no longer
// there for the next.
void Scheduler::Changed()
{
    for (Waiter* waiter : waiters_) {
        if (!waiter->done && waiter->tryTake()) {
            waiter->done = true;
            waiter->wake.notify_one();
        }
    }
}

bool Scheduler::AllWaiting() const
{
    // A waiter that is done but has not yet run counts as running, which holds the clock until it
    // has acted.
    const auto waiting = std::count_if(waiters_.begin(), waiters_.end(),
                                       [](const Waiter* waiter) { return !waiter->done; });
    return participants_ > 0 && waiting == participants_;
}

// Every participant waits: move the clock to the earliest deadline and wake
// the waiters due then, the timer thread or the others first by tie order.
void Scheduler::MaybeAdvance()
{
    if (!AllWaiting()) {
        return;
    }
    std::optional<Ticks> earliest;
    for (const Waiter* waiter : waiters_) {
        if (!waiter->done && waiter->deadline) {
            earliest = earliest ? std::min(*earliest, *waiter->deadline) : *waiter->deadline;
        }
    }
    if (!earliest) {
        return;
    }
    // The clock never goes back, even for a deadline already passed.
    now_ = std::max(now_, *earliest);
    const bool timersFirst = tieOrder_ == TieOrder::TimersFirst;
    bool dueTimer = false;
    bool dueOther = false;
    for (const Waiter* waiter : waiters_) {
        if (!waiter->done && waiter->deadline && *waiter->deadline <= now_) {
            (waiter->timerThread ? dueTimer : dueOther) = true;
        }
    }
    // One group wakes per call. With a timer and another waiter both due at 500, TimersFirst wakes
    // the timer; the other wakes at the same 500 once all participants wait again.
    const bool wakeTimers = timersFirst ? dueTimer : !dueOther;
    for (Waiter* waiter : waiters_) {
        if (!waiter->done && waiter->deadline && *waiter->deadline <= now_ &&
            waiter->timerThread == wakeTimers) {
            waiter->done = true;
            waiter->timedOut = true;
            waiter->wake.notify_one();
        }
    }
}

Ticks Scheduler::Now() const
{
    std::lock_guard lock(mutex_);
    return now_;
}

// Moves the clock without asking whether all wait, and wakes both groups together regardless of
// tie order.
void Scheduler::Advance(Ticks by)
{
    std::lock_guard lock(mutex_);
    now_ += by;
    for (Waiter* waiter : waiters_) {
        if (!waiter->done && waiter->deadline && *waiter->deadline <= now_) {
            waiter->done = true;
            waiter->timedOut = true;
            waiter->wake.notify_one();
        }
    }
}

void Scheduler::SetTieOrder(TieOrder order)
{
    std::lock_guard lock(mutex_);
    tieOrder_ = order;
}

void Scheduler::StartThread(std::function<void()> body)
{
    {
        std::lock_guard lock(mutex_);
        // Counted before the thread exists, or the clock could advance while it is starting. The
        // thread therefore sets its depth to 1 itself instead of calling Enter.
        ++participants_;
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard threadsLock(threadsMutex_);
    // Threads that ended are joined here, so a long run keeps few of them.
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (*it->finished) {
            it->thread.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
    threads_.push_back({std::thread([this, finished, body = std::move(body)] {
                            tParticipantDepth = 1;
                            body();
                            tParticipantDepth = 0;
                            std::lock_guard lock(mutex_);
                            --participants_;
                            MaybeAdvance();
                            *finished = true;
                        }),
                        finished});
}

void Scheduler::JoinThreads()
{
    for (;;) {
        // Joined outside threadsMutex_, because a body still running may call StartThread, which
        // needs it. The loop repeats until no thread was added meanwhile.
        std::list<HostThread> threads;
        {
            std::lock_guard lock(threadsMutex_);
            threads.swap(threads_);
        }
        if (threads.empty()) {
            return;
        }
        for (HostThread& entry : threads) {
            entry.thread.join();
        }
    }
}

} // namespace kernelhost::core
