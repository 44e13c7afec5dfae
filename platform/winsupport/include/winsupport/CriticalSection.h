// A critical section and its scoped locks: one waited for without a time-out,
// one that takes the section only when it is free; both re-entrant on the
// owning thread.
#pragma once

#include <windows.h>

namespace winsupport {

class CriticalSection {
public:
    CriticalSection() noexcept { ::InitializeCriticalSection(&section_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    ~CriticalSection() { ::DeleteCriticalSection(&section_); }

    void Enter() noexcept { ::EnterCriticalSection(&section_); }
    bool TryEnter() noexcept { return ::TryEnterCriticalSection(&section_) != FALSE; }
    void Leave() noexcept { ::LeaveCriticalSection(&section_); }

private:
    CRITICAL_SECTION section_;
};

class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CriticalSection& section) noexcept : section_(section)
    {
        section_.Enter();
    }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;
    ~CriticalSectionLock() { section_.Leave(); }

private:
    CriticalSection& section_;
};

// Holds the section when it was free at construction; never waits.
class CriticalSectionTryLock {
public:
    explicit CriticalSectionTryLock(CriticalSection& section) noexcept
        : section_(section), owns_(section.TryEnter())
    {
    }
    CriticalSectionTryLock(const CriticalSectionTryLock&) = delete;
    CriticalSectionTryLock& operator=(const CriticalSectionTryLock&) = delete;
    ~CriticalSectionTryLock()
    {
        if (owns_) {
            section_.Leave();
        }
    }
    bool Owns() const noexcept { return owns_; }

private:
    CriticalSection& section_;
    bool owns_;
};

} // namespace winsupport
