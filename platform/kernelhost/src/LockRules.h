// The level and lock rules the host checks beyond single calls: which spin
// locks each thread holds (a second acquire by the holder, two locks taken
// in both orders, locks still held when a routine returns) and the routines
// that run at PASSIVE_LEVEL only.
#pragma once

#include <source_location>
#include <string>

#include "kernelhost/Kernel.h"

namespace kernelhost::detail {

// Before a spin lock is taken. Reports a second acquire by the thread that
// holds it (false: the lock must not be taken again, or the thread would
// spin for ever) and an order of two locks that contradicts an earlier one.
bool NoteSpinLockAcquire(PKSPIN_LOCK lock, const std::source_location& place);
// After a spin lock is released; false when the release only undoes a
// reported second acquire (the lock stays taken).
bool NoteSpinLockRelease(PKSPIN_LOCK lock);
// A lock being initialised is a new lock: the orders seen for it go.
void ForgetSpinLock(PKSPIN_LOCK lock);
// Forgets every lock order (a new host).
void ResetLockRules();

bool HoldsSpinLock(PKSPIN_LOCK lock) noexcept;
// Where the thread took the locks it holds beyond the first count ones.
std::string HeldSpinLockPlaces(int beyond);
// Releases the locks the thread took beyond the first count ones, as a
// routine that returned holding them should have; answers where each was taken.
std::string ReleaseSpinLocksBeyond(int count);
// Reports a move of the level below DISPATCH_LEVEL while the thread holds a
// spin lock (as a release in the order of taking does with the last one's level).
void CheckLevelKeepsLocks(KIRQL newIrql, const std::source_location& place);

// The check at the entry of every routine that runs at PASSIVE_LEVEL only.
void RequirePassive(const char* routine, const std::source_location& place);

} // namespace kernelhost::detail
