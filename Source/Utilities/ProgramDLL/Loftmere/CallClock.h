// The clock the pod operations wait on: the performance counter, with waits
// that end at their deadline, never before it. Tests hand an operation a
// clock of their own.
#pragma once

#include <chrono>

class CallClock {
public:
    using Duration = std::chrono::nanoseconds;

    virtual ~CallClock() = default;
    // Time from an arbitrary start.
    virtual Duration Now();
    // Returns at `deadline` (on Now) or as soon after it as the platform allows.
    virtual void WaitUntil(Duration deadline);
    // Waits `length` from now: call it when the transfer the wait follows has ended.
    void Wait(Duration length) { WaitUntil(Now() + length); }

    // The clock of real time, shared by every operation.
    static CallClock& RealTime();
};
