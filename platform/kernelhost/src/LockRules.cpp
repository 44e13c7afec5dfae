// Spin-lock ownership and order, and the PASSIVE_LEVEL rule of routines.
#include "LockRules.h"

#include <map>
#include <mutex>
#include <utility>

#include "HostState.h"

namespace kernelhost::detail {

namespace {

// The locks a thread holds, in the order it took them. Plain values only:
// thread-local storage with destructors is not safe with this toolchain.
constexpr int kMaxHeld = 32;
// One entry of a thread's held-lock list. The place is kept so that a later report can name where
// the lock was taken.
struct HeldLock {
    PKSPIN_LOCK lock;
    std::source_location place;
    // Second acquires reported and not taken, undone by the next releases.
    int reportedAgain;
};
// Each thread has its own list, so it is read and changed without a mutex. Only the first
// tHeldCount entries are meaningful; those past it are stale.
thread_local HeldLock tHeld[kMaxHeld];
thread_local int tHeldCount = 0;

// First seen: lock a held while lock b was taken, and where.
struct Orders {
    // Guards seen, which all threads share, unlike the per-thread lists.
    winsupport::SlimMutex mutex;
    std::map<std::pair<PKSPIN_LOCK, PKSPIN_LOCK>, std::string> seen;
};

Orders& LockOrders()
{
    // Built on first use, which C++ makes safe when several threads get here at once.
    static Orders orders;
    return orders;
}

// The pointer is good only until the next release, which may shift the entries.
HeldLock* Find(PKSPIN_LOCK lock) noexcept
{
    for (int i = 0; i < tHeldCount; ++i) {
        if (tHeld[i].lock == lock) {
            return &tHeld[i];
        }
    }
    return nullptr;
}

std::string LevelName(KIRQL irql)
{
    switch (irql) {
    case PASSIVE_LEVEL:
        return "PASSIVE_LEVEL";
    case APC_LEVEL:
        return "APC_LEVEL";
    case DISPATCH_LEVEL:
        return "DISPATCH_LEVEL";
    default:
        return "IRQL " + std::to_string(irql);
    }
}

} // namespace

bool NoteSpinLockAcquire(PKSPIN_LOCK lock, const std::source_location& place)
{
    if (HeldLock* held = Find(lock)) {
        Report("spin lock acquired twice on one thread",
               "first acquired at " + Place(held->place) + "; the thread would spin for ever",
               place);
        ++held->reportedAgain;
        return false;
    }
    Orders& orders = LockOrders();
    {
        std::lock_guard guard(orders.mutex);
        // Every lock already held is paired with the new one. Holding A and B while taking C looks
        // for {C, A} and {C, B}, and records {A, C} and {B, C} if those are absent.
        for (int i = 0; i < tHeldCount; ++i) {
            PKSPIN_LOCK first = tHeld[i].lock;
            auto reverse = orders.seen.find({lock, first});
            if (reverse != orders.seen.end()) {
                Report("spin locks taken in both orders",
                       "this one while holding the lock taken at " + Place(tHeld[i].place) +
                           ", which was taken before while holding this one (" + reverse->second +
                           "); two threads can deadlock",
                       place);
                // The contradicting pair is not recorded, so the table never has both orders of
                // two locks and the first one seen stays the reference.
                continue;
            }
            // try_emplace leaves an existing entry alone, so the place reported later is the first
            // one seen.
            orders.seen.try_emplace({first, lock}, "at " + Place(place));
        }
    }
    // With the list full the lock is still granted but not recorded; its release then finds no
    // entry and answers true.
    if (tHeldCount < kMaxHeld) {
        tHeld[tHeldCount++] = {lock, place, 0};
    }
    return true;
}

bool NoteSpinLockRelease(PKSPIN_LOCK lock)
{
    for (int i = tHeldCount - 1; i >= 0; --i) {
        if (tHeld[i].lock != lock) {
            continue;
        }
        // After one real acquire and one reported one, the first release only lowers the count
        // from 1 to 0 and answers false; the second drops the entry and answers true.
        if (tHeld[i].reportedAgain > 0) {
            --tHeld[i].reportedAgain;
            return false;
        }
        // Locks may be released out of order. Closing the gap keeps the rest in taking order: A,
        // B, C without A becomes B, C.
        for (int j = i; j + 1 < tHeldCount; ++j) {
            tHeld[j] = tHeld[j + 1];
        }
        --tHeldCount;
        return true;
    }
    return true;
}

void ForgetSpinLock(PKSPIN_LOCK lock)
{
    Orders& orders = LockOrders();
    std::lock_guard guard(orders.mutex);
    // The lock may stand on either side of a pair, so both are tested. A stale pair would
    // otherwise blame a new lock at the same address.
    std::erase_if(orders.seen, [lock](const auto& entry) {
        return entry.first.first == lock || entry.first.second == lock;
    });
}

void ResetLockRules()
{
    Orders& orders = LockOrders();
    std::lock_guard guard(orders.mutex);
    orders.seen.clear();
    // Clears the calling thread's list only; the order table above is cleared for all threads.
    tHeldCount = 0;
}

bool HoldsSpinLock(PKSPIN_LOCK lock) noexcept
{
    return Find(lock) != nullptr;
}

int HeldSpinLocks() noexcept
{
    return tHeldCount;
}

std::string HeldSpinLockPlaces(int beyond)
{
    std::string places;
    // Newest first, down to index beyond: with three locks held and beyond 1, the third and then
    // the second are named.
    for (int i = tHeldCount - 1; i >= beyond; --i) {
        places += (places.empty() ? "taken at " : ", ") + Place(tHeld[i].place);
    }
    return places;
}

std::string ReleaseSpinLocksBeyond(int count)
{
    // Built before the loop, which drops the entries it reads from.
    const std::string places = HeldSpinLockPlaces(count);
    for (; tHeldCount > count; --tHeldCount) {
        // Zero marks the lock as free. The release ordering makes this thread's earlier writes
        // visible to whoever takes the lock next.
        __atomic_store_n(tHeld[tHeldCount - 1].lock, 0, __ATOMIC_RELEASE);
    }
    return places;
}

void CheckLevelKeepsLocks(KIRQL newIrql, const std::source_location& place)
{
    if (newIrql < DISPATCH_LEVEL && tHeldCount > 0) {
        Report("interrupt level lowered below DISPATCH_LEVEL while a spin lock is held",
               "to " + LevelName(newIrql) + " with the lock " + HeldSpinLockPlaces(0) +
                   " (release spin locks in the reverse order of taking them)",
               place);
    }
}

void RequirePassive(const char* routine, const std::source_location& place)
{
    const KIRQL irql = KeGetCurrentIrql();
    // APC_LEVEL is already too high here, whereas CheckLevelKeepsLocks draws its line at
    // DISPATCH_LEVEL.
    if (irql > PASSIVE_LEVEL) {
        Report("routine that must run at PASSIVE_LEVEL called at " + LevelName(irql),
               std::string(routine), place);
    }
}

} // namespace kernelhost::detail
