/*
 * Turns pointer-sized slots into slim system locks and condition variables by casting their
 * address, with the size check guarding that cast. The recursive mutex adds an owner id and a
 * depth to a plain one, so only the outermost lock and the last unlock reach the system lock. The
 * condition variable sleeps on the same slot that the caller's lock guards.
 */
#include "winsupport/SlimLock.h"

#include <windows.h>

namespace winsupport {

static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

namespace {
PSRWLOCK Srw(void*& slot) noexcept
{
    return reinterpret_cast<PSRWLOCK>(&slot);
}
} // namespace

void SlimMutex::lock() noexcept
{
    ::AcquireSRWLockExclusive(Srw(lock_));
}

bool SlimMutex::try_lock() noexcept
{
    return ::TryAcquireSRWLockExclusive(Srw(lock_)) != FALSE;
}

void SlimMutex::unlock() noexcept
{
    ::ReleaseSRWLockExclusive(Srw(lock_));
}

void SlimRecursiveMutex::lock() noexcept
{
    const DWORD self = ::GetCurrentThreadId();
    // Relaxed order is enough: only this thread stores its own id, so a match means it already
    // holds the lock.
    if (__atomic_load_n(&owner_, __ATOMIC_RELAXED) == self) {
        ++depth_;
        return;
    }
    mutex_.lock();
    __atomic_store_n(&owner_, self, __ATOMIC_RELAXED);
    depth_ = 1;
}

bool SlimRecursiveMutex::try_lock() noexcept
{
    const DWORD self = ::GetCurrentThreadId();
    if (__atomic_load_n(&owner_, __ATOMIC_RELAXED) == self) {
        ++depth_;
        return true;
    }
    if (!mutex_.try_lock()) {
        return false;
    }
    __atomic_store_n(&owner_, self, __ATOMIC_RELAXED);
    depth_ = 1;
    return true;
}

void SlimRecursiveMutex::unlock() noexcept
{
    if (--depth_ == 0) {
        // Cleared while the lock is still held; afterwards the store could wipe out the next
        // holder's id.
        __atomic_store_n(&owner_, 0UL, __ATOMIC_RELAXED);
        mutex_.unlock();
    }
}

void SlimConditionVariable::notify_one() noexcept
{
    ::WakeConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&variable_));
}

void SlimConditionVariable::notify_all() noexcept
{
    ::WakeAllConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&variable_));
}

void SlimConditionVariable::WaitMs(std::unique_lock<SlimMutex>& lock,
                                   unsigned long milliseconds) noexcept
{
    // Wakes spuriously or on time-out alike: callers re-check their condition.
    ::SleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(&variable_),
                                Srw(lock.mutex()->lock_), milliseconds, 0);
}

} // namespace winsupport
