// Interrupt levels, spin locks, events, waits, deferred procedure calls and
// the DISPATCH_LEVEL thread that runs them with the host's timers.
#include <algorithm>
#include <thread>
#include <utility>

#include "HostState.h"
#include "LockRules.h"

using namespace kernelhost::detail;
using kernelhost::core::Ticks;

namespace {

// The interrupt level belongs to the thread: raising it on one thread leaves the others where they
// are.
thread_local KIRQL tIrql = PASSIVE_LEVEL;
// Set only on the thread that StartDpcThread starts, so that RunDue can tell when it is called
// from there.
thread_local bool tDpcThread = false;

constexpr UCHAR kThreadObject = 6;

void Note(const std::source_location& place)
{
    kernelhost::core::NoteLastPlace(place);
}

void SpinAcquire(PKSPIN_LOCK lock, const std::source_location& place)
{
    // When the lock rules turn the call down, the lock word is not touched.
    if (!NoteSpinLockAcquire(lock, place)) {
        return;
    }
    // The lock is taken when the exchange returns 0, meaning that nobody held it. Acquire order
    // pairs with the release in SpinRelease, so the new holder sees what the last one wrote.
    while (__atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE) != 0) {
        std::this_thread::yield();
    }
}

void SpinRelease(PKSPIN_LOCK lock, const std::source_location& place)
{
    if (!NoteSpinLockRelease(lock)) {
        return;
    }
    // An old value of 0 means that the lock was already free.
    if (__atomic_exchange_n(lock, 0, __ATOMIC_RELEASE) == 0) {
        Report("spin lock released twice", "", place);
    }
}

// Runs as the condition of a wait, with the scheduler's mutex held, so testing and taking are one
// step. A synchronization event is used up by the one waiter that takes it; other types stay
// signalled for all.
bool TryTakeObject(DISPATCHER_HEADER* header)
{
    if (header->SignalState <= 0) {
        return false;
    }
    if (header->Type == SynchronizationEvent) {
        header->SignalState = 0;
    }
    return true;
}

} // namespace

namespace kernelhost::detail {

void SetCurrentIrql(KIRQL irql) noexcept
{
    tIrql = irql;
}

// due is an absolute scheduler time, not a delay. The new version number ends the deferred-call
// thread's current wait, so a timer due at 200 is noticed even if that thread was waiting for 500.
std::uint64_t AddTimer(Ticks due, std::function<void()> fire)
{
    HostState& state = State();
    std::lock_guard lock(state.scheduler.Mutex());
    const std::uint64_t id = state.nextTimerId++;
    state.timers.push_back({due, id, std::move(fire)});
    ++state.timersVersion;
    state.scheduler.Changed();
    return id;
}

// A timer leaves the list before its function runs, so false can also mean that it is running now
// or has finished. The deferred-call thread may still wake at the old deadline; it then finds
// nothing due and waits again.
bool CancelTimer(std::uint64_t id)
{
    HostState& state = State();
    std::lock_guard lock(state.scheduler.Mutex());
    auto it = std::find_if(state.timers.begin(), state.timers.end(),
                           [id](const Timer& timer) { return timer.id == id; });
    if (it == state.timers.end()) {
        return false;
    }
    state.timers.erase(it);
    return true;
}

void RunDue(HostState& state)
{
    // The deferred-call thread would wait here for work that only it can finish.
    if (tDpcThread) {
        return;
    }
    std::unique_lock lock(state.scheduler.Mutex());
    state.scheduler.Wait(
        lock,
        [&state] {
            const Ticks now = state.scheduler.NowLocked();
            // Calls and timers leave their lists before they run, so the two running flags are
            // needed to cover work in progress. Timers due later are not waited for.
            return state.stopping ||
                   (state.dpcQueue.empty() && !state.dpcRunning && !state.timerRunning &&
                    std::none_of(state.timers.begin(), state.timers.end(),
                                 [now](const Timer& timer) { return timer.due <= now; }));
        },
        std::nullopt);
}

// Finds a queued call whose object starts in the block from start up to, but not including, start
// + size; null when there is none.
PKDPC QueuedDpcWithin(const void* start, std::size_t size)
{
    HostState& state = State();
    std::lock_guard lock(state.scheduler.Mutex());
    const char* begin = static_cast<const char*>(start);
    for (PKDPC dpc : state.dpcQueue) {
        const char* at = reinterpret_cast<const char*>(dpc);
        if (at >= begin && at < begin + size) {
            return dpc;
        }
    }
    return nullptr;
}

// The DISPATCH_LEVEL thread: queued deferred calls first, then due timers,
// one at a time, each with the scheduler's lock released.
void StartDpcThread(HostState& state)
{
    state.scheduler.StartThread([&state] {
        tIrql = DISPATCH_LEVEL;
        tDpcThread = true;
        std::unique_lock lock(state.scheduler.Mutex());
        for (;;) {
            // Searched anew at each use because the list changes whenever the lock is released.
            // Timers due at the same time fire in the order they were added, as ids only grow.
            auto dueTimer = [&] {
                return std::min_element(state.timers.begin(), state.timers.end(),
                                        [](const Timer& a, const Timer& b) {
                                            return a.due != b.due ? a.due < b.due : a.id < b.id;
                                        });
            };
            std::optional<Ticks> deadline;
            if (!state.timers.empty()) {
                deadline = dueTimer()->due;
            }
            // Read under the same lock that the wait starts with, so a timer added from here on
            // changes the number and is not missed.
            const std::uint64_t timersSeen = state.timersVersion;
            state.scheduler.Wait(
                lock,
                [&] {
                    return state.stopping || !state.dpcQueue.empty() ||
                           state.timersVersion != timersSeen;
                },
                deadline, true);
            if (!state.dpcQueue.empty()) {
                PKDPC dpc = state.dpcQueue.front();
                state.dpcQueue.pop_front();
                // Cleared before the routine runs, so that the routine can queue the same object
                // again.
                dpc->DpcData = nullptr;
                // Everything needed is copied while the lock is held: once it is released, the
                // object may be queued again with other arguments.
                const PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
                PVOID context = dpc->DeferredContext;
                PVOID argument1 = dpc->SystemArgument1;
                PVOID argument2 = dpc->SystemArgument2;
                // Set before the lock is released; otherwise RunDue could see an empty queue while
                // the routine has yet to run.
                state.dpcRunning = true;
                lock.unlock();
                routine(dpc, context, argument1, argument2);
                if (HeldSpinLocks() != 0 || tIrql != DISPATCH_LEVEL) {
                    Report(
                        "deferred procedure call returned holding a spin lock or at another level",
                        ReleaseSpinLocksBeyond(0), core::LastPlace());
                    // The next deferred call or timer must start at DISPATCH_LEVEL, whatever this
                    // routine left behind.
                    tIrql = DISPATCH_LEVEL;
                }
                lock.lock();
                state.dpcRunning = false;
                state.scheduler.Changed();
                // Back to the top, so the whole queue empties before a timer gets its turn.
                continue;
            }
            if (!state.timers.empty()) {
                auto timer = dueTimer();
                // The wait may have ended for a new timer or a stop, so the earliest timer need
                // not be due yet.
                if (timer->due <= state.scheduler.NowLocked()) {
                    // The function is moved out and its entry erased before the lock is released,
                    // because firing may add or cancel timers and so make the iterator invalid.
                    std::function<void()> fire = std::move(timer->fire);
                    state.timers.erase(timer);
                    state.timerRunning = true;
                    lock.unlock();
                    {
                        // Timers are the bus and the managers at work.
                        const core::HostTouch touch;
                        fire();
                    }
                    lock.lock();
                    state.timerRunning = false;
                    state.scheduler.Changed();
                    continue;
                }
            }
            // Reached only with no queued call and no due timer left, so that work is finished
            // before the thread ends. Timers due later do not fire.
            if (state.stopping) {
                return;
            }
        }
    });
}

} // namespace kernelhost::detail

KIRQL KeGetCurrentIrql()
{
    return tIrql;
}

void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql, std::source_location place)
{
    Note(place);
    *oldIrql = tIrql;
    // The wrong direction is reported, but the level is still set as asked.
    if (newIrql < tIrql) {
        Report("KeRaiseIrql to a lower level", "", place);
    }
    tIrql = newIrql;
}

void KeLowerIrql(KIRQL newIrql, std::source_location place)
{
    Note(place);
    if (newIrql > tIrql) {
        Report("KeLowerIrql to a higher level", "", place);
    }
    // Checked while the old level is still in force, before the thread drops to the new one.
    CheckLevelKeepsLocks(newIrql, place);
    tIrql = newIrql;
}

void KeInitializeSpinLock(PKSPIN_LOCK lock)
{
    ForgetSpinLock(lock);
    *lock = 0;
}

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql, std::source_location place)
{
    Note(place);
    *oldIrql = tIrql;
    // The level goes up before the lock is tried, so the thread already runs at DISPATCH_LEVEL
    // when it becomes the holder.
    tIrql = DISPATCH_LEVEL;
    SpinAcquire(lock, place);
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql, std::source_location place)
{
    Note(place);
    // The lock is given up before the check, so that it no longer counts as held at the new level.
    // The level drops last.
    SpinRelease(lock, place);
    CheckLevelKeepsLocks(newIrql, place);
    tIrql = newIrql;
}

// Leaves the level alone and returns no old one, so the caller must already be at DISPATCH_LEVEL
// and pair it with KeReleaseSpinLockFromDpcLevel. A call from below is reported, yet the lock is
// still taken.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock, std::source_location place)
{
    Note(place);
    if (tIrql < DISPATCH_LEVEL) {
        Report("spin lock taken at DPC level below DISPATCH_LEVEL", "", place);
    }
    SpinAcquire(lock, place);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock, std::source_location place)
{
    Note(place);
    SpinRelease(lock, place);
}

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state)
{
    HostState& host = State();
    std::lock_guard lock(host.scheduler.Mutex());
    // TryTakeObject reads this type to decide whether a wait uses up the signal.
    event->Header.Type = static_cast<UCHAR>(type);
    event->Header.SignalState = state ? 1 : 0;
    InitializeListHead(&event->Header.WaitListHead);
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait)
{
    (void)increment;
    (void)wait;
    HostState& host = State();
    std::lock_guard lock(host.scheduler.Mutex());
    const LONG previous = event->Header.SignalState;
    // The state is a flag and not a count: setting a synchronization event twice before anyone
    // waits lets only one wait through. The scheduler is told so that waiters test their condition
    // again.
    event->Header.SignalState = 1;
    host.scheduler.Changed();
    return previous;
}

void KeClearEvent(PRKEVENT event)
{
    HostState& host = State();
    std::lock_guard lock(host.scheduler.Mutex());
    event->Header.SignalState = 0;
}

LONG KeResetEvent(PRKEVENT event)
{
    HostState& host = State();
    std::lock_guard lock(host.scheduler.Mutex());
    // Unlike KeClearEvent, this returns the earlier state, read and cleared under one lock.
    return std::exchange(event->Header.SignalState, 0);
}

LONG KeReadStateEvent(PRKEVENT event)
{
    HostState& host = State();
    std::lock_guard lock(host.scheduler.Mutex());
    return event->Header.SignalState;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout,
                               std::source_location place)
{
    (void)reason;
    (void)mode;
    (void)alertable;
    Note(place);
    const bool polls = timeout && timeout->QuadPart == 0;
    bool poll = polls;
    // A wait that could block here is reported and then turned into a poll, so the thread does not
    // sleep with a spin lock held or at a raised level. A time-out of zero is a poll already and
    // is allowed.
    if (HeldSpinLocks() > 0 && !polls) {
        Report("wait while holding a spin lock", "", place);
        poll = true;
    } else if (tIrql >= DISPATCH_LEVEL && !polls) {
        Report("wait with a time-out at DISPATCH_LEVEL",
               timeout ? "a time-out of " + std::to_string(-timeout->QuadPart) + " x 100 ns"
                       : "a wait without limit",
               place);
        poll = true;
    }
    HostState& host = State();
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    std::unique_lock lock(host.scheduler.Mutex());
    std::optional<Ticks> deadline;
    if (poll) {
        deadline = host.scheduler.NowLocked();
    } else if (timeout) {
        // A negative time-out is relative and a positive one absolute, in units of 100 ns. With
        // -10000, subtracting gives now + 10000, one millisecond ahead. No time-out leaves the
        // deadline empty.
        deadline = timeout->QuadPart < 0 ? host.scheduler.NowLocked() - timeout->QuadPart
                                         : timeout->QuadPart;
    }
    const bool taken = host.scheduler.Wait(
        lock, [header] { return TryTakeObject(header); }, deadline);
    return taken ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context)
{
    // This also clears the queued mark, so the object must not be in the queue at this point.
    std::memset(dpc, 0, sizeof *dpc);
    dpc->Type = 0x13;
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = context;
}

BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID argument1, PVOID argument2, std::source_location place)
{
    Note(place);
    HostState& host = State();
    std::lock_guard lock(host.scheduler.Mutex());
    // A non-null DpcData means already queued. The second insert changes nothing, and the call
    // runs once with the arguments of the first.
    if (dpc->DpcData) {
        return FALSE;
    }
    dpc->DpcData = dpc;
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    host.dpcQueue.push_back(dpc);
    host.scheduler.Changed();
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC dpc)
{
    HostState& host = State();
    std::lock_guard lock(host.scheduler.Mutex());
    auto it = std::find(host.dpcQueue.begin(), host.dpcQueue.end(), dpc);
    // The call is not waiting in the queue; its routine may still be running.
    if (it == host.dpcQueue.end()) {
        return FALSE;
    }
    host.dpcQueue.erase(it);
    dpc->DpcData = nullptr;
    return TRUE;
}

namespace {

// Inserts under the caller's lock; the entry that was first (or last) before.
PLIST_ENTRY InsertLocked(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock, bool atHead,
                         const std::source_location& place)
{
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql, place);
    // Read before the insert, since afterwards the neighbour would be the new entry itself. Null
    // tells the caller that the list was empty.
    PLIST_ENTRY before = IsListEmpty(head) ? nullptr : (atHead ? head->Flink : head->Blink);
    (atHead ? InsertHeadList : InsertTailList)(head, entry);
    KeReleaseSpinLock(lock, irql, place);
    return before;
}

} // namespace

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock,
                                        std::source_location place)
{
    return InsertLocked(head, entry, lock, true, place);
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock,
                                        std::source_location place)
{
    return InsertLocked(head, entry, lock, false, place);
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock,
                                        std::source_location place)
{
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql, place);
    // The emptiness test and the removal share one hold of the lock, so two threads cannot get the
    // same entry. An empty list gives null.
    PLIST_ENTRY first = IsListEmpty(head) ? nullptr : RemoveHeadList(head);
    KeReleaseSpinLock(lock, irql, place);
    return first;
}
